#pragma once
// Mass/raw policies: the fitted model between m/z and raw value, fed by the functional constants.
// Every policy caches what its formulas need when constants are set, so a conversion is plain arithmetic.

#include <vexo/calibration/interfaces/constants.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

namespace vexo::calibration::Transformation {

struct SquareRoot {};
struct NoSquareRoot {};

namespace detail {
/// -sqrt(-x) below 0, sqrt(x) otherwise.
inline double ssqrt(double x) { return x < 0 ? -std::sqrt(-x) : std::sqrt(x); }
/// -(x * x) below 0, x * x otherwise.
inline double ssq(double x) { return x < 0 ? -(x * x) : x * x; }

[[noreturn]] void throwMissingView(const char* policy, const char* view);
[[noreturn]] void throwComplexSolution();

template <class View>
const View& requireView(const ICalibrationConstantsFunctionalPtr& f, const char* policy, const char* viewName) {
    const View* view = dynamic_cast<const View*>(f.get());
    if (view == nullptr) throwMissingView(policy, viewName);
    return *view;
}
}  // namespace detail

template <class Root>
class RMLinear;
template <class Root>
class RMQuadratic;
template <class Root>
class RMCubic;

/// raw = c0 + ssqrt(c1 x m)
template <>
class RMLinear<SquareRoot> {
public:
    void UpdateFunctionalConstants(const ICalibrationConstantsFunctionalPtr& f) {
        const auto& v = detail::requireView<ICalibrationConstantsFunctionalComputationLinear>(
            f, "RMLinear", "ICalibrationConstantsFunctionalComputationLinear");
        c0_ = v.GetA0();
        c1_ = v.GetA1();
    }
    double massToRaw(double m) const {
        const double x = m * c1_;
        return detail::ssqrt(x) + c0_;
    }
    double rawToMass(double t) const {
        const double x = t - c0_;
        return detail::ssq(x) / c1_;
    }

private:
    double c0_ = 0.0;
    double c1_ = 0.0;
};

/// raw = c0 + ssqrt(k x m) + c2 x m, inverted on the branch that continues the linear model.
template <>
class RMQuadratic<SquareRoot> {
public:
    void UpdateFunctionalConstants(const ICalibrationConstantsFunctionalPtr& f) {
        const auto& v = detail::requireView<ICalibrationConstantsFunctionalComputationQuadratic>(
            f, "RMQuadratic", "ICalibrationConstantsFunctionalComputationQuadratic");
        c0_ = v.GetA0();
        k_ = v.GetA1();
        c2_ = v.GetA2();
        sign_ = k_ < 0 ? -1.0 : 1.0;
        sk_ = detail::ssqrt(k_);
    }
    double massToRaw(double m) const { return (m * c2_ + detail::ssqrt(m * k_)) + c0_; }
    double rawToMass(double t) const {
        // Both sides of c0 give k + 4 |t - c0| c2 (c0 - t is the exact negation of t - c0).
        const double d = k_ + (std::abs(t - c0_) * 4) * c2_;
        if (d < 0) detail::throwComplexSolution();
        const double u = (c0_ - t) / ((std::sqrt(d) * sign_ + sk_) * (-0.5));
        return detail::ssq(u);
    }

private:
    double c0_ = 0.0;
    double k_ = 0.0;
    double c2_ = 0.0;
    double sign_ = 1.0;
    double sk_ = 0.0;
};

/// raw = T(s) = ((s c3 + c2) s + k) s + c0 with s = ssqrt(m); inverted by a quadratic seed and two Newton steps.
template <>
class RMCubic<SquareRoot> {
public:
    void UpdateFunctionalConstants(const ICalibrationConstantsFunctionalPtr& f) {
        const auto& v = detail::requireView<ICalibrationConstantsFunctionalComputationCubic>(
            f, "RMCubic", "ICalibrationConstantsFunctionalComputationCubic");
        c0_ = v.GetA0();
        a_ = v.GetA1();
        c2_ = v.GetA2();
        c3_ = v.GetA3();
        sign_ = a_ < 0 ? -1.0 : 1.0;
        k_ = detail::ssqrt(a_);
    }
    double timeAt(double s) const { return ((s * c3_ + c2_) * s + k_) * s + c0_; }
    double massToRaw(double m) const { return timeAt(detail::ssqrt(m)); }
    double rawToMass(double t) const {
        const double dt = c0_ > t ? c0_ - t : t - c0_;
        const double d = a_ + 4 * c2_ * dt;
        if (d < 0) detail::throwComplexSolution();
        double s = (c0_ - t) / (-0.5 * (sign_ * std::sqrt(d) + k_));
        if (s > 0 && !(c3_ == 0)) {
            const double h = timeAt(s);
            s = s * t / (h > 20.0 ? h : 20.0);
            const double g = (3 * c3_ * s + 2 * c2_) * s + k_;
            s = s - (timeAt(s) - t) / g;
            s = s - (timeAt(s) - t) / g;
        }
        return detail::ssq(s);
    }

private:
    double c0_ = 0.0;
    double c2_ = 0.0;
    double c3_ = 0.0;
    double sign_ = 1.0;
    double k_ = 0.0;
    double a_ = 0.0;
};

/// Applies the wrapped model to the shifted mass m + shift.
template <class RM>
class RMShift {
public:
    void UpdateFunctionalConstants(const ICalibrationConstantsFunctionalPtr& f) {
        const auto& v = detail::requireView<ICalibrationConstantsFunctionalComputationShift>(
            f, "RMShift", "ICalibrationConstantsFunctionalComputationShift");
        RM inner = inner_;
        inner.UpdateFunctionalConstants(f);
        shift_ = v.GetShift();
        inner_ = inner;
    }
    double massToRaw(double m) const { return inner_.massToRaw(m + shift_); }
    double rawToMass(double t) const { return inner_.rawToMass(t) - shift_; }
    const RM& inner() const { return inner_; }

private:
    double shift_ = 0.0;
    RM inner_;
};

/// raw = c0 + c1 u with u = 1 / m (FTMS, modes 0 and 4).
template <>
class RMLinear<NoSquareRoot> {
public:
    void UpdateFunctionalConstants(const ICalibrationConstantsFunctionalPtr& f) {
        const auto& v = detail::requireView<ICalibrationConstantsFunctionalComputationLinear>(
            f, "RMLinear", "ICalibrationConstantsFunctionalComputationLinear");
        c0_ = v.GetA0();
        c1_ = v.GetA1();
    }
    double c0() const { return c0_; }
    double c1() const { return c1_; }

private:
    double c0_ = 0.0;
    double c1_ = 0.0;
};

template <>
class RMQuadratic<NoSquareRoot> {
public:
    void UpdateFunctionalConstants(const ICalibrationConstantsFunctionalPtr& f) {
        const auto& v = detail::requireView<ICalibrationConstantsFunctionalComputationQuadratic>(
            f, "RMQuadratic", "ICalibrationConstantsFunctionalComputationQuadratic");
        c0_ = v.GetA0();
        c1_ = v.GetA1();
        c2_ = v.GetA2();
        s_ = c1_ < 0 ? -1.0 : 1.0;
        b_ = c1_;
        d_ = c1_ * c1_;
    }
    double c0() const { return c0_; }
    double c1() const { return c1_; }
    double c2() const { return c2_; }
    double s() const { return s_; }
    double b() const { return b_; }
    double d() const { return d_; }

private:
    double c0_ = 0.0;
    double c1_ = 0.0;
    double c2_ = 0.0;
    double s_ = 1.0;
    double b_ = 0.0;
    double d_ = 0.0;
};

/// raw = c0 + c1 u + c2 u^2 with u = 1 / m (FTMS, modes 1 and 5), inverted by the flipped continued solution.
class RMQuadraticTilt {
public:
    void UpdateFunctionalConstants(const ICalibrationConstantsFunctionalPtr& f) {
        const auto& v = detail::requireView<ICalibrationConstantsFunctionalComputationQuadratic>(
            f, "RMQuadraticTilt", "ICalibrationConstantsFunctionalComputationQuadratic");
        c0_ = v.GetA0();
        c1_ = v.GetA1();
        c2_ = v.GetA2();
    }
    double c0() const { return c0_; }
    double c1() const { return c1_; }
    double c2() const { return c2_; }

private:
    double c0_ = 0.0;
    double c1_ = 0.0;
    double c2_ = 0.0;
};

namespace detail {
/// u of b u^2 + a u + k = 0 when b is 0.
double solveFlippedContinuedQuadraticEquationDegenerate(double a, double k);

/// The root u of b u^2 + a u + k = 0 that continues the linear solution; beyond the extremum the
/// parabola mirrored at the extremum's value is solved instead.
inline double solveFlippedContinuedQuadraticEquation(double k, double a, double b) {
    if (b == 0) return solveFlippedContinuedQuadraticEquationDegenerate(a, k);
    const double d = a * a - (b * 4) * k;
    if (d >= 0) {
        if (a >= 0) return k / ((std::sqrt(d) + a) * (-0.5));
        return ((a - std::sqrt(d)) * (-0.5)) / b;
    }
    if (a <= 0) return (k - (a * a) / (b * 2)) / ((std::sqrt(-d) - a) * (-0.5));
    return -(((-a - std::sqrt(-d)) * (-0.5)) / b);
}
}  // namespace detail

/// Applies the wrapped polynomial to the reciprocal mass.
template <class RM>
class RMReciprocal;

template <>
class RMReciprocal<RMLinear<NoSquareRoot>> {
public:
    void UpdateFunctionalConstants(const ICalibrationConstantsFunctionalPtr& f) { rm_.UpdateFunctionalConstants(f); }
    double massToRaw(double m) const { return (1 / m) * rm_.c1() + rm_.c0(); }
    double rawToMass(double t) const { return 1 / ((t - rm_.c0()) / rm_.c1()); }

private:
    RMLinear<NoSquareRoot> rm_;
};

template <>
class RMReciprocal<RMQuadraticTilt> {
public:
    void UpdateFunctionalConstants(const ICalibrationConstantsFunctionalPtr& f) { rm_.UpdateFunctionalConstants(f); }
    double massToRaw(double m) const {
        const double u = 1 / m;
        return (u * u) * rm_.c2() + (u * rm_.c1() + rm_.c0());
    }
    double rawToMass(double t) const {
        return 1 / detail::solveFlippedContinuedQuadraticEquation(rm_.c0() - t, rm_.c1(), rm_.c2());
    }

private:
    RMQuadraticTilt rm_;
};

/// Exchanges the directions: the wrapped polynomial in the raw value gives the mass.
template <class RM>
class RMInverse;

template <>
class RMInverse<RMLinear<NoSquareRoot>> {
public:
    void UpdateFunctionalConstants(const ICalibrationConstantsFunctionalPtr& f) { rm_.UpdateFunctionalConstants(f); }
    double rawToMass(double r) const { return r * rm_.c1() + rm_.c0(); }
    double massToRaw(double m) const { return (m - rm_.c0()) / rm_.c1(); }

private:
    RMLinear<NoSquareRoot> rm_;
};

template <>
class RMInverse<RMQuadratic<NoSquareRoot>> {
public:
    void UpdateFunctionalConstants(const ICalibrationConstantsFunctionalPtr& f) { rm_.UpdateFunctionalConstants(f); }
    double rawToMass(double r) const { return (r * r * rm_.c2() + r * rm_.c1()) + rm_.c0(); }
    double massToRaw(double m) const {
        const double c0 = rm_.c0();
        const double disc = c0 > m ? rm_.d() - 4 * rm_.c2() * (m - c0) : rm_.d() - 4 * rm_.c2() * (c0 - m);
        if (disc < 0) detail::throwComplexSolution();
        return (c0 - m) / ((std::sqrt(disc) * rm_.s() + rm_.b()) * (-0.5));
    }

private:
    RMQuadratic<NoSquareRoot> rm_;
};

}  // namespace vexo::calibration::Transformation
