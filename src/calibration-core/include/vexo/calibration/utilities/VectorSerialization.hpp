#pragma once
// The text form of a list of doubles inside calibration texts, and the shifted square root.

#include <iosfwd>
#include <sstream>
#include <vector>

namespace vexo::calibration {

/// Writes "V1.0VectorDouble ", the count, " ", then every element (18 significant digits) and a blank.
/// The stream keeps the precision of 18.
void SerializeVector(const std::vector<double>& values, std::ostream& os);

/// Reads one list (or a single bare number of the older form) into `values`.
/// Throws std::runtime_error "vector deserialization" when no list can be read.
void DeserializeVector(std::vector<double>& values, std::istringstream& is);

namespace detail {
/// sqrt(values[i] + shift) for every element; throws std::invalid_argument "c4 too small." for a negative sum.
std::vector<double> sqrtVector(const std::vector<double>& values, double shift);
}  // namespace detail

}  // namespace vexo::calibration
