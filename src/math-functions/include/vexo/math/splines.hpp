#pragma once
// Curve evaluators of the spline elements: the cubic spline (knots, values,
// second derivatives) and the Akima-type Hermite curve (knots, values, slopes).

#include <vector>

namespace vexo::math {

class CCubicSpline {
public:
    /// Value at x; false (value 0) when X and Y differ in size or are empty.
    /// Outside the knots the end interval's cubic continues.
    bool CalcInterpolation(const std::vector<double>& X, const std::vector<double>& Y, const std::vector<double>& Y2,
                           double x, double& value) const;
    /// Values at many x, equal to the single-x form; values must hold one entry per
    /// x. Empty inputs give zeros and false.
    bool CalcInterpolation(const std::vector<double>& X, const std::vector<double>& Y, const std::vector<double>& Y2,
                           const std::vector<double>& xs, std::vector<double>& values) const;
};

class CAkima {
public:
    /// Hermite value and derivative at x. mode 0: no clamping; mode >= 1: no value
    /// below the smaller knot value of the interval; mode < 0: none above the larger.
    /// Throws std::invalid_argument when Y and X differ in size.
    void CalcInterpolation(double x, double& value, double& derivative, const std::vector<double>& X,
                           const std::vector<double>& Y, const std::vector<double>& S, int mode) const;
    /// The same at many x; values and derivatives are resized to the size of xs.
    void CalcInterpolation(const std::vector<double>& xs, std::vector<double>& values, std::vector<double>& derivatives,
                           const std::vector<double>& X, const std::vector<double>& Y, const std::vector<double>& S,
                           int mode) const;
};

}  // namespace vexo::math
