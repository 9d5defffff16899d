#pragma once
// The 'TCA' blob: the byte form in which mobility transformators are passed
// around, stored and compared for sharing.
//
// Type 2 (written): "TCA" 0x02, ndelay u16, ncycles u16, vstart, vend, transit
// time, degree u16 (1), c0, c1, vmin, vmax; 66 bytes, little-endian.
// Type 1 (read only): "TCA" 0x01, ndelay u16, ncycles u16, A, B, C, transit time,
// degree u16, c0, c1, vmin, vmax with vstart = A - B and vend = A - C.

#include "vexo/calibration/tims/transformator.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

namespace vexo::calibration::tims {

/// A blob that cannot be read as a mobility transformator.
class CantInterpretBlobError : public std::runtime_error {
public:
    explicit CantInterpretBlobError(const std::string& message) : std::runtime_error(message) {}
};

/// The type-2 blob of a linear-voltage-ramp transformator. Throws
/// std::invalid_argument for other strategies and std::runtime_error when the
/// ramp's scan numbers do not fit 16 bits.
std::vector<unsigned char> serializeToBlob(const ITransformator& transformator);

/// Reads a type-1 or type-2 blob. Throws CantInterpretBlobError for an
/// unreadable blob and std::invalid_argument for an invalid ramp or coefficients.
std::unique_ptr<ITransformator> deserializeFromBlob(const std::vector<unsigned char>& blob);

}  // namespace vexo::calibration::tims
