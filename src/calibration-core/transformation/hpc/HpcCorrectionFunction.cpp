#include <vexo/calibration/transformation/hpc/HpcCorrectionFunction.hpp>

#include <boost/math/tools/roots.hpp>

#include <cstdint>
#include <utility>

namespace vexo::calibration::Transformation {

HpcCorrectionFunction::HpcCorrectionFunction(std::vector<double> coefficients, double lo, double hi, double k)
    : a_(std::move(coefficients)), lo_(lo), hi_(hi), k_(k) {
    if (a_.empty()) a_.push_back(0.0);
}

double HpcCorrectionFunction::derivative(double x) const {
    if (lo_ - 1e-10 <= x && x <= hi_ + 1e-10) {
        double v = 0.0;
        for (std::size_t j = a_.size() - 1; j >= 1; --j) {
            v = v * x + static_cast<double>(j) * a_[j];
        }
        return v;
    }
    const double b = x < lo_ ? lo_ : hi_;
    const double d = x - b;
    return 1 - (polynomial(b) - b) * 2 * k_ * d * std::exp(-k_ * d * d);
}

double HpcCorrectionFunction::Inverse(double y, double lo, double hi, bool& found, double& residual) const {
    const double start = (lo + hi) / 2;
    if (((*this)(lo) - y) * ((*this)(hi) - y) > 0) {
        found = false;
        residual = (*this)(start) - y;
        return start;
    }
    constexpr std::uintmax_t kMaxIterations = 2600;
    std::uintmax_t iterations = kMaxIterations;
    double x = start;
    try {
        x = boost::math::tools::newton_raphson_iterate(
            [this, y](double v) { return std::make_pair((*this)(v) - y, derivative(v)); }, start, lo, hi, 53,
            iterations);
    } catch (const std::exception&) {
        found = false;
        residual = (*this)(x) - y;
        return x;
    }
    residual = (*this)(x) - y;
    found = !(std::fabs(residual) > 1e-6) && iterations < kMaxIterations;
    return x;
}

}  // namespace vexo::calibration::Transformation
