#pragma once
// f(x) = sum a[j] x^j inside [lo, hi]; outside, x plus the correction reached at the nearer end,
// damped by exp(-k (x - b)^2). The decorated mass of a precise mass x is f(x).
// A function object of strategy 9 (one HPC polynomial element).

#include <vexo/math/cfunction.hpp>

#include <vector>

namespace vexo::calibration::Transformation {

class HpcCorrectionFunction {
public:
    HpcCorrectionFunction(const std::vector<double>& coefficients, double lo, double hi, double k);

    double operator()(double x) const { return function_(x, 1); }

    /// Solves f(x) = y on [lo, hi] from (lo + hi) / 2; found is false when no unique solution was reached.
    double Inverse(double y, double lo, double hi, bool& found, double& residual) const {
        return function_.Inverse(y, lo, hi, found, residual);
    }

private:
    math::CFunction function_;
};

}  // namespace vexo::calibration::Transformation
