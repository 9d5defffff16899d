#pragma once
// The coefficient fits of the TOF calibrators. Each procedure refits some of the working coefficients
// of t = c0 + s x + c2 x^2 + c3 x^3 (x = sqrt(m), shifted by c4 in the second-generation model) and
// leaves the others alone. k1 enters as s^2 where a procedure keeps the slope (it then uses sqrt(k1))
// and leaves as s where a procedure refits the slope. A fit result is taken only when its linear
// coefficient is clearly non-zero.

#include <vexo/calibration/interfaces/transformator.hpp>

#include <vector>

namespace vexo::calibration::Calibration {

using Values = std::vector<double>;

/// Offset only, slope (sqrt(k1)), c2 (and c3 with degree 3) held.
void fitOffsetOnly(unsigned degree, double& c0, double& k1, double& c2, double& c3, const Values& x, const Values& y);
/// Slope only, by the closed-form projection; `cubic` includes the c3 term.
void fitSlopeOnly(bool cubic, double& c0, double& k1, double& c2, double& c3, const Values& x, const Values& y);
/// Straight line; c2 becomes 0.
void fitLine(double& c0, double& k1, double& c2, const Values& x, const Values& y);
/// Straight line by closed-form regression (one or two calibrants); c2 becomes 0.
void fitLineByRegression(double& c0, double& k1, double& c2, const Values& x, const Values& y);
/// Parabola by closed-form regression; an ill-defined system gives its zeros without an exception.
void fitQuadraticByRegression(double& c0, double& k1, double& c2, const Values& x, const Values& y);
/// Offset and slope with c2 (and c3) held.
void fitOffsetAndSlope(unsigned degree, double& c0, double& k1, double& c2, double& c3, const Values& x,
                       const Values& y);
/// Offset and slope with c2 held at 0; a cubic term of degree 3 is fitted and dropped.
void fitOffsetAndSlopeFreeCubic(unsigned degree, double& c0, double& k1, double& c2, double& c3, const Values& x,
                                const Values& y);
void fitQuadratic(double& c0, double& k1, double& c2, const Values& x, const Values& y);
void fitQuadraticRobust(double& c0, double& k1, double& c2, const Values& x, const Values& y);
void fitQuadraticStepwise(double& c0, double& k1, double& c2, const Values& x, const Values& y);
void fitSlopeAndQuadratic(double& c0, double& k1, double& c2, const Values& x, const Values& y);
void fitQuadraticHoldingCubic(double& c0, double& k1, double& c2, double& c3, const Values& x, const Values& y);
void fitQuadraticRobustHoldingCubic(double& c0, double& k1, double& c2, double& c3, const Values& x, const Values& y);
void fitQuadraticStepwiseCubic(double& c0, double& k1, double& c2, double& c3, const Values& x, const Values& y);
void fitSlopeAndQuadraticCubic(double& c0, double& k1, double& c2, double& c3, const Values& x, const Values& y);
/// Like the cubic-holding quadratic fit, but on x = sqrt(m) with the shift c4 set to 0.
void fitQuadraticUnshifted(double& c0, double& k1, double& c2, double& c3, double& c4, const Values& masses,
                           const Values& y);

/// Quadratic model with the shift fitted from four calibrants on.
void fitWithShiftQuadratic(double& c0, double& k1, double& c2, double& c4, const Values& masses, const Values& y,
                           const Values& weights);
/// Cubic model with the shift fitted from five calibrants on, else the quadratic one without c3.
void fitWithShift(double& c0, double& k1, double& c2, double& c3, double& c4, const Values& masses, const Values& y,
                  const Values& weights);

/// Moves c0 by the mean difference between measured and computed raw values.
void adjustOffset(double& c0, const Values& masses, const Values& y, const ICalibrationTransformator& transformator);
/// Scales the slope (k1 enters as s^2, leaves as s) by the ratio of measured to computed mean raw value.
void adjustSlope(double& k1, const Values& masses, const Values& y, const ICalibrationTransformator& transformator);
/// Moves c4 by the weighted mean difference between y and the transformator's mass of x.
void adjustShift(double& c4, const Values& x, const Values& y, const Values& weights,
                 const ICalibrationTransformator& transformator);

}  // namespace vexo::calibration::Calibration
