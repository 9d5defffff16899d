#pragma once
// Mass range over which a square-root time model increases strictly.

#include <vigra/polynomial.hxx>

#include <utility>

namespace vexo::calibration {

/// `polynomial` gives the time as a function of s = sqrt(m + shift) (lowest order first); returns
/// the mass range around m0 over which the time increases strictly.
std::pair<double, double> monotonicPolyShiftedSqrtRange(const vigra::Polynomial<double>& polynomial, double m0,
                                                        double shift);

}  // namespace vexo::calibration
