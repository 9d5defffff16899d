#pragma once
// The run of equal values around one sample of a curve (a saturated apex).

#include <cstdint>
#include <vector>

namespace vexo::algorithm::utils {

/// Finds the run of values equal to y[iPoi] around iPoi. Writes its first and last
/// sample into `first` and `last` (the walk to the left never examines sample 0,
/// so `first` is 0 only for iPoi 0) and, for a run of more than one sample, its
/// centre (x[first] + x[last]) / 2 into `centre`; returns whether such a run exists.
/// Empty x: false, outputs untouched.
/// Throws std::invalid_argument "x.size() != y.size()" or "i_poi >= x.size()".
/// Thread safety: pure function.
bool characterizeSaturationPlateau(const std::vector<double>& x, const std::vector<double>& y, std::uint64_t iPoi,
                                   double& centre, std::uint64_t& first, std::uint64_t& last);

}  // namespace vexo::algorithm::utils
