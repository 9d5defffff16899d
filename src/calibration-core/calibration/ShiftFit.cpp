/*
 * Fits raw values as a polynomial in the square root of the shifted mass, where the shift itself
 * is unknown. For a fixed shift the polynomial is a linear fit, so CDMFitFunctor does that and
 * returns the remaining error, and searchShift looks for the shift that makes this error smallest.
 * estimateShift supplies the start value from which the search range is made. fitShiftCubic and
 * fitShiftQuadratic run the search with their degree and tolerance and hand out coefficients and
 * shift.
 */
#include <vexo/calibration/calibration/ShiftFit.hpp>

#include <vexo/calibration/utilities/VectorSerialization.hpp>
#include <vexo/math/polyfit_advanced.hpp>

#include <algorithm>
#include <iostream>
#include <limits>

namespace vexo::calibration {
namespace detail {

double CDMFitFunctor::operator()(double shift) const {
    if (masses.size() != rawValues.size() || masses.size() != weights.size()) {
        VEXO_THROW(std::domain_error("CDMFitFunctor::operator()"));
    }
    const std::vector<double> x = sqrtVector(masses, shift);
    math::PolyFitAdvanced fit;
    std::vector<double> fitted;
    if (!x.empty()) {
        fit.Set_Data(x, rawValues, degree);
        fit.Set_Weights(weights);
        const int code = fit.EvalCoefficients();
        // 1 means success. A failure code is stored and not set back by a later good fit, so after
        // many calls it still tells that one of them failed.
        if (code == 1) {
            fit.Get_Coefficients(coefficients);
        } else {
            SetErrorCode(code);
            std::cerr << "in CDMFitFunctor::operator(): "
                      << "cPoly.EvalCoefficients() failed with error code " << code << "." << std::endl;
        }
        fit.Get_FunctionValues(x, fitted);
    }
    double w = 0.0, s = 0.0;
    for (std::size_t i = 0; i < fitted.size(); ++i) {
        const double r = fitted[i] - rawValues[i];
        w += weights[i];
        s += weights[i] * r * r;
    }
    if (x.empty() || w == 0.0) {
        VEXO_THROW(std::logic_error("CDMFitFunctor::operator()"));
    }
    // The weighted root mean square of the residuals: residuals 2 and 0 with weights 1 and 3 give
    // sqrt(4 / 4) = 1.
    return std::sqrt(s / w);
}

void CDMFitFunctor::operator()(const std::vector<double>& x, std::vector<double>& values) const {
    values.resize(x.size());
    // Each element costs a whole fit, and the coefficients left behind belong to the last one.
    for (std::size_t i = 0; i < x.size(); ++i) values[i] = (*this)(x[i]);
}

// Uses sqrt(m + s) ≈ sqrt(m) + s / (2 sqrt(m)). Multiplied by sqrt(m), a term k sqrt(m + s)
// becomes k m + k s / 2, so in the polynomial for z the constant is k s / 2 and the second-order
// coefficient k, which gives s = 2 k[0] / k[2].
bool estimateShift(const std::vector<double>& rawValues, const std::vector<double>& masses,
                   const std::vector<double>& weights, double& estimate) {
    if (rawValues.size() != masses.size() || masses.size() != weights.size() || masses.empty()) return false;
    std::vector<double> x(masses.size()), z(masses.size());
    for (std::size_t i = 0; i < masses.size(); ++i) {
        x[i] = std::sqrt(masses[i]);
        z[i] = rawValues[i] * x[i];
    }
    math::PolyFitAdvanced fit;
    fit.Set_Data(x, z, masses.size() >= 5 ? 3u : 2u);
    fit.Set_Weights(weights);
    if (fit.EvalCoefficients() != 1) return false;
    std::vector<double> k;
    fit.Get_Coefficients(k);
    const double mMin = *std::min_element(masses.begin(), masses.end());
    double e = 2.0 * k[0] / k[2];
    // NaN would pass through std::min and std::max unchanged, so it is handled before the clamp to
    // a tenth of the smallest mass.
    if (std::isnan(e)) {
        e = 0.1 * mMin;
    } else {
        e = std::min(e, 0.1 * mMin);
        e = std::max(e, -0.1 * mMin);
    }
    estimate = e;
    return true;
}

bool searchShift(CDMFitFunctor& functor, unsigned degree, double tolerance, double& shift, bool estimate,
                 const std::vector<double>& masses, const std::vector<double>& rawValues,
                 const std::vector<double>& weights) {
    functor.masses = masses;
    functor.rawValues = rawValues;
    functor.weights = weights;
    functor.degree = degree;
    functor.coefficients.assign(degree + 1, 0.0);
    functor.SetErrorCode(1);
    if (estimate) {
        double e = 0.0;
        if (!estimateShift(rawValues, masses, weights, e)) return false;
        const double mMin = *std::min_element(masses.begin(), masses.end());
        // The range spans five times the estimate to both sides, and at least -0.1 to 0.1 for
        // masses above that. With a smallest mass of 500 and e = 50 it is -200 to 300. The bound
        // -mMin keeps mass plus shift from going negative.
        const double lower = std::max(-mMin, std::min(e - 5.0 * std::fabs(e), -0.1));
        const double upper = std::max(e + 5.0 * std::fabs(e), 0.1);
        // The search works on its own copy, so its error code is read through a reference to it.
        struct Probe {
            CDMFitFunctor* f;
            double operator()(double s) const { return (*f)(s); }
        };
        CDMFitFunctor searched = functor;
        shift = findMinimumInRange(lower, upper, Probe{&searched}, tolerance, 100);
        if (searched.GetErrorCode() != 1) shift = e;
        // A result at the edge of the range is no real minimum and counts as no shift; for -200 to
        // 300 that means below -198 or above 297.
        if (shift > 0.99 * upper || shift < 0.99 * lower) shift = 0.0;
        if (std::fabs(shift) > 0.3 * mMin) shift = 0.0;
    }
    // The trials left their coefficients in the copy, so this last fit is what fills those of
    // functor, and for the shift finally chosen.
    functor(shift);
    return true;
}

}  // namespace detail

bool fitShiftCubic(double& c0, double& k1, double& c2, double& c3, double& c4, const std::vector<double>& masses,
                   const std::vector<double>& rawValues, const std::vector<double>& weights) {
    detail::CDMFitFunctor functor;
    double shift = c4;
    // The outputs are written only after success, so a false return leaves the caller's values
    // alone.
    if (!detail::searchShift(functor, 3, 1e-12, shift, true, masses, rawValues, weights)) return false;
    c0 = functor.coefficients[0];
    k1 = functor.coefficients[1];
    c2 = functor.coefficients[2];
    c3 = functor.coefficients[3];
    c4 = shift;
    return true;
}

bool fitShiftQuadratic(double& c0, double& k1, double& c2, double& c4, const std::vector<double>& masses,
                       const std::vector<double>& rawValues, const std::vector<double>& weights) {
    detail::CDMFitFunctor functor;
    double shift = c4;
    if (!detail::searchShift(functor, 2, 1e-4, shift, true, masses, rawValues, weights)) return false;
    c0 = functor.coefficients[0];
    k1 = functor.coefficients[1];
    c2 = functor.coefficients[2];
    c4 = shift;
    return true;
}

}  // namespace vexo::calibration
