#pragma once
// f(x) = sum a[j] x^j inside [lo, hi]; outside, x plus the correction reached at the nearer end,
// damped by exp(-k (x - b)^2). The decorated mass of a precise mass x is f(x).
// A function object of strategy 9 (one HPC polynomial element).
//
// Every peak of every frame goes through f once or twice, so the value is computed here inline, with
// the very operations and order of the strategy-9 element (Horner's scheme from the highest
// coefficient, the same range test and damping); the function object itself solves f(x) = y.

#include <vexo/math/cfunction.hpp>

#include <cmath>
#include <vector>

namespace vexo::calibration::Transformation {

class HpcCorrectionFunction {
public:
    HpcCorrectionFunction(const std::vector<double>& coefficients, double lo, double hi, double k);

    double operator()(double x) const {
        if (lo_ - 1e-10 <= x && x <= hi_ + 1e-10) return polynomial(x);
        const bool below = x < lo_;
        const double b = below ? lo_ : hi_;
        const double d = x - b;
        return ((below ? pLo_ : pHi_) - b) * std::exp(-k_ * d * d) + x;
    }

    /// Solves f(x) = y on [lo, hi] from (lo + hi) / 2; found is false when no unique solution was reached.
    double Inverse(double y, double lo, double hi, bool& found, double& residual) const {
        return function_.Inverse(y, lo, hi, found, residual);
    }

private:
    double polynomial(double x) const {
        std::size_t j = a_.size() - 1;
        double v = a_[j];
        while (j-- > 0) v = v * x + a_[j];
        return v;
    }

    math::CFunction function_;
    std::vector<double> a_;
    double lo_;
    double hi_;
    double k_;
    double pLo_;
    double pHi_;
};

}  // namespace vexo::calibration::Transformation
