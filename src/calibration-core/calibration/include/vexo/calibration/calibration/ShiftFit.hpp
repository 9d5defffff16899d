#pragma once
// Fit of the mass shift c4 of the second-generation TOF model t = poly(sqrt(m + c4)): a bounded
// Brent minimisation of the weighted RMS residual over the shift.

#include <cstddef>
#include <vector>

/// A real function of one real variable with two spare parameters and an error code.
class CDoubleFunctor {
public:
    virtual ~CDoubleFunctor() = default;
    virtual double operator()(double x) const = 0;
    /// Resizes `values` to the length of `x` and stores the function value of each element.
    virtual void operator()(const std::vector<double>& x, std::vector<double>& values) const = 0;
    virtual void SetParameter1(double value) { parameter1_ = value; }
    virtual void SetParameter2(double value) { parameter2_ = value; }
    virtual double GetParameter1() const { return parameter1_; }
    virtual double GetParameter2() const { return parameter2_; }
    virtual int GetErrorCode() const { return errorCode_; }
    virtual void SetErrorCode(int code) const { errorCode_ = code; }

private:
    double parameter1_ = 0.0;
    double parameter2_ = 0.0;

protected:
    mutable int errorCode_ = 1;
};

namespace vexo::calibration::detail {

/// Score of a trial shift: the weighted RMS residual of a polynomial fit of the raw values over
/// sqrt(m + shift). Keeps the coefficients of its last successful fit.
class CDMFitFunctor : public CDoubleFunctor {
public:
    double operator()(double shift) const override;
    void operator()(const std::vector<double>& x, std::vector<double>& values) const override;

    mutable std::vector<double> coefficients;
    unsigned degree = 2;
    std::vector<double> masses;
    std::vector<double> rawValues;
    std::vector<double> weights;
};

/// Analytic start value of the shift; false when the lists differ in length or the fit fails.
bool estimateShift(const std::vector<double>& rawValues, const std::vector<double>& masses,
                   const std::vector<double>& weights, double& estimate);

/// Searches the shift around its estimate; leaves in `functor` the coefficients fitted at the result.
bool searchShift(CDMFitFunctor& functor, unsigned degree, double tolerance, double& shift, bool estimate,
                 const std::vector<double>& masses, const std::vector<double>& rawValues,
                 const std::vector<double>& weights);

}  // namespace vexo::calibration::detail

namespace vexo::calibration {

/// Brent's minimisation without derivatives of `f` on [a, b]; the functor is the search's own copy.
template <class F>
double findMinimumInRange(double a, double b, F f, double tol, unsigned maxIterations, unsigned* iterations = nullptr);

/// Cubic fit with shift: writes c0, k1 (the slope), c2, c3 and c4 on success.
bool fitShiftCubic(double& c0, double& k1, double& c2, double& c3, double& c4, const std::vector<double>& masses,
                   const std::vector<double>& rawValues, const std::vector<double>& weights);
/// Quadratic fit with shift: writes c0, k1 (the slope), c2 and c4 on success.
bool fitShiftQuadratic(double& c0, double& k1, double& c2, double& c4, const std::vector<double>& masses,
                       const std::vector<double>& rawValues, const std::vector<double>& weights);

}  // namespace vexo::calibration

#include <vexo/diag/stack_trace.hpp>

#include <cmath>
#include <stdexcept>

namespace vexo::calibration {

template <class F>
double findMinimumInRange(double a, double b, F f, double tol, unsigned maxIterations, unsigned* iterations) {
    unsigned localCounter = 0;
    unsigned& counter = iterations != nullptr ? *iterations : localCounter;
    const double eps = std::sqrt(std::ldexp(1.0, -52));
    const double c = (3.0 - std::sqrt(5.0)) / 2.0;
    counter = 0;
    if (tol < 0.0) VEXO_THROW(std::runtime_error("findMinimumInRange(): tol < 0."));
    if (a >= b) VEXO_THROW(std::runtime_error("findMinimumInRange(): b <= a."));

    double x = a + c * (b - a);
    double w = x, v = x;
    double fx = f(x);
    double fw = fx, fv = fx;
    while (counter < maxIterations) {
        const double mid = (a + b) / 2.0;
        const double tol1 = eps * std::fabs(x) + tol / 3.0;
        const double tol2 = 2.0 * tol1;
        if (std::fabs(x - mid) + (b - a) / 2.0 <= tol2) return x;
        double d = c * (x < mid ? b - x : a - x);
        if (std::fabs(x - w) >= tol1) {
            const double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) {
                p = -p;
            } else {
                q = -q;
            }
            if (std::fabs(p) < std::fabs(q * d) && p > q * (a - x + tol2) && p < q * (b - x - tol2)) d = p / q;
        }
        if (std::fabs(d) < tol1) d = d > 0.0 ? tol1 : -tol1;
        const double u = x + d;
        const double fu = f(u);
        if (fu <= fx) {
            if (u < x) {
                b = x;
            } else {
                a = x;
            }
            v = w;
            w = x;
            x = u;
            fv = fw;
            fw = fx;
            fx = fu;
        } else {
            if (u < x) {
                a = u;
            } else {
                b = u;
            }
            if (fu <= fw || w == x) {
                v = w;
                w = u;
                fv = fw;
                fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        }
        ++counter;
    }
    return x;
}

}  // namespace vexo::calibration
