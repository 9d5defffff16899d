#pragma once
// f(x) = sum a[j] x^j inside [lo, hi]; outside, x plus the correction reached at the nearer end,
// damped by exp(-k (x - b)^2). The decorated mass of a precise mass x is f(x).

#include <cmath>
#include <vector>

namespace vexo::calibration::Transformation {

class HpcCorrectionFunction {
public:
    HpcCorrectionFunction(std::vector<double> coefficients, double lo, double hi, double k);

    double operator()(double x) const {
        if (lo_ - 1e-10 <= x && x <= hi_ + 1e-10) return polynomial(x);
        const double b = x < lo_ ? lo_ : hi_;
        const double d = x - b;
        return x + (polynomial(b) - b) * std::exp(-k_ * d * d);
    }
    double derivative(double x) const;

    /// Solves f(x) = y on [lo, hi] from (lo + hi) / 2: bracketed Newton steps with bisection fallback.
    /// found is false when f(lo) - y and f(hi) - y have the same sign, the final residual exceeds 1e-6
    /// or the iteration limit is reached.
    double Inverse(double y, double lo, double hi, bool& found, double& residual) const;

private:
    double polynomial(double x) const {
        double v = 0.0;
        for (auto it = a_.rbegin(); it != a_.rend(); ++it) v = v * x + *it;
        return v;
    }

    std::vector<double> a_;
    double lo_;
    double hi_;
    double k_;
};

}  // namespace vexo::calibration::Transformation
