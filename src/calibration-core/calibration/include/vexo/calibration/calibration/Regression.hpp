#pragma once
// Closed-form least-squares lines and parabolas, and the ICR recalibration built on them.

#include <vexo/calibration/calibration/CalibrationData.hpp>

#include <vector>

namespace vexo::calibration {

namespace detail {
/// Where the regressions are declared; their error texts name it.
inline constexpr const char* kRegressionHeader = __FILE__;
}  // namespace detail

/// Straight line y = intercept + slope x. Lists of different length throw std::runtime_error; a
/// degenerate abscissa sets both outputs to 0, reports on stderr and returns false.
bool linearRegression(std::vector<double> x, std::vector<double> y, double* intercept, double* slope);

/// Fits y = c0 + c1 x over 1/m of the calibrants, as a parabola (c0 + c1 x + c2 x^2) when `quadratic`.
/// Loads q0 = c0 (negated for a line), q1 = c1, q2 = c2 (0 for a line) and clears `flag`; false on a
/// numerical failure.
bool calibrateIcr(bool quadratic, const std::vector<double>& rawValues, const std::vector<double>& referenceMasses,
                  double& q2, double& q0, double& q1, bool& flag);

/// Refits the functional constants of an ICR transformator in mode 3 (line), 23 (parabola), 8 (scale)
/// or 9 (offset); an empty pointer when the fit fails numerically.
boost::shared_ptr<ICalibrationTransformator> recalibrateIcr(const ICalibrationTransformator& transformator,
                                                            const std::vector<double>& rawValues,
                                                            const std::vector<double>& referenceMasses,
                                                            ICalibrationMode::ModeId mode);

}  // namespace vexo::calibration

namespace vexo::math {
/// Parabola y = c0 + c1 x + c2 x^2 through at least three points.
void quadraticRegression(const std::vector<double>& x, const std::vector<double>& y, double* c0, double* c1,
                         double* c2);
}  // namespace vexo::math
