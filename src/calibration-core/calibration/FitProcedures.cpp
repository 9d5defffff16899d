/*
 * Fits the coefficients of a curve y = c0 + k1·x + c2·x² + c3·x³ to calibrant pairs, with a
 * different set of free coefficients per function. The coefficients come in as references that
 * hold the current values, so a term that is not fitted takes part with the value the caller
 * passed. Most functions choose by point count: a single point is solved directly, while larger
 * sets go through polyFit with some terms held. The functions taking masses first turn them into x
 * with detail::sqrtVector and the shift c4. The adjust functions at the end correct one
 * coefficient from the mean error of a finished transformator.
 */
#include <vexo/calibration/calibration/FitProcedures.hpp>

#include <vexo/calibration/calibration/Regression.hpp>
#include <vexo/calibration/calibration/ShiftFit.hpp>
#include <vexo/calibration/utilities/VectorSerialization.hpp>
#include <vexo/math/polyfit_advanced.hpp>

#include <cmath>
#include <initializer_list>
#include <numeric>
#include <string>

namespace vexo::calibration::Calibration {

namespace {

// Pins the coefficient of x^index to `value`; {2, c2} keeps the quadratic term at c2.
struct Hold {
    unsigned index;
    double value;
};

/// One polynomial fit of y over x with some coefficients held. `ok` is false when the solver
/// reported no success (the coefficients are then meaningless); `accepted` asks for a clear slope.
struct PolyFit {
    bool ok = false;
    // a[i] belongs to x^i. Terms above the fitted degree stay 0.
    double a[4] = {0.0, 0.0, 0.0, 0.0};
    // A NaN slope is turned down as well, because the comparison is then false.
    bool accepted() const { return ok && std::fabs(a[1]) > 1e-8; }
};

PolyFit polyFit(unsigned degree, const Values& x, const Values& y, std::initializer_list<Hold> holds,
                bool robust = false) {
    math::PolyFitAdvanced fit;
    fit.Set_Data(x, y, degree);
    for (const Hold& h : holds) {
        // The coefficient is taken out of the free set first and then given the value it keeps
        // during the fit.
        fit.Set_ParameterFree(0, h.index);
        fit.Set_ParameterValue(h.value, h.index);
    }
    PolyFit result;
    int code = 0;
    if (robust) {
        try {
            code = fit.IterateEvalCoefficients();
        } catch (const std::runtime_error& e) {
            // A singular system inside the robust iteration is a rejected fit, not an error.
            if (std::string(e.what()).find("EvalCoefficients() failed") == std::string::npos) throw;
            // `result` still has ok = false here, so the callers keep their old coefficients. A
            // runtime_error with another text has been rethrown above.
            return result;
        }
    } else {
        code = fit.EvalCoefficients();
    }
    std::vector<double> a;
    fit.Get_Coefficients(a);
    // The solver reports success with code 1; other codes leave the fit rejected.
    result.ok = code == 1;
    for (std::size_t i = 0; i < a.size() && i < 4; ++i) result.a[i] = a[i];
    return result;
}

/// Offset and slope of an accepted fit.
void takeLine(const PolyFit& f, double& c0, double& k1) {
    if (f.accepted()) {
        k1 = f.a[1];
        c0 = f.a[0];
    }
}

/// Offset, slope and quadratic term of an accepted fit.
void takeQuadratic(const PolyFit& f, double& c0, double& k1, double& c2) {
    if (f.accepted()) {
        c2 = f.a[2];
        k1 = f.a[1];
        c0 = f.a[0];
    }
}

// Empty input gives 0 instead of dividing 0 by 0.
double mean(const Values& v) {
    return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

}  // namespace

// The slope enters as sqrt(k1), not as k1 itself. For degree 2 and one point x = 2, y = 10 with k1
// = 9 and c2 = 0.5, c0 becomes 10 - 2 - 6 = 2.
void fitOffsetOnly(unsigned degree, double& c0, double& k1, double& c2, double& c3, const Values& x, const Values& y) {
    if (x.size() == 1) {
        const double xv = x[0], yv = y[0];
        // Written as a negation so that a NaN y also returns without touching c0.
        if (!(yv > 0.0)) return;
        if (degree == 2) {
            if (k1 > 1e-8) c0 = yv - c2 * xv * xv - std::sqrt(k1) * xv;
        } else if (k1 > 1e-8) {
            c0 = yv - std::sqrt(k1) * xv - c2 * xv * xv - c3 * xv * xv * xv;
        } else if (k1 == 0.0) {
            c0 = yv - c2 * xv * xv;
        }
        return;
    }
    PolyFit f;
    if (degree == 2) {
        if (!(std::fabs(k1) > 1e-8)) return;
        f = polyFit(2, x, y, {{1, std::sqrt(k1)}, {2, c2}});
    } else if (std::fabs(k1) > 1e-8) {
        f = polyFit(3, x, y, {{1, std::sqrt(k1)}, {2, c2}, {3, c3}});
    } else if (k1 == 0.0) {
        f = polyFit(3, x, y, {{1, 0.0}, {2, c2}, {3, c3}});
    } else {
        return;
    }
    // Tests ok and not accepted(), because the slope is held here and may be exactly 0, which
    // accepted() would turn down.
    if (f.ok) c0 = f.a[0];
}

// Least squares with the slope as the one unknown: the fixed terms are subtracted from y and the
// slope of the rest r is sum(r·x) / sum(x²). With x = 1, 2 and r = 3, 6 that is 15 / 5 = 3.
void fitSlopeOnly(bool cubic, double& c0, double& k1, double& c2, double& c3, const Values& x, const Values& y) {
    double s = 0.0, q = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double xi = x[i];
        double r = y[i] - c0 - c2 * xi * xi;
        if (cubic) r -= c3 * xi * xi * xi;
        s += r * xi;
        q += xi * xi;
    }
    // Empty input or x values all near 0 leave q too small to divide by, and k1 then stays as it
    // was.
    if (q > 1e-10 && std::fabs(s / q) > 1e-8) k1 = s / q;
}

// One point cannot fix a line, so c0 is kept and the slope goes through the point: c0 = 2, x = 3,
// y = 8 gives k1 = 2. With more points, a rejected fit leaves c2 untouched too.
void fitLine(double& c0, double& k1, double& c2, const Values& x, const Values& y) {
    if (x.size() == 1) {
        c2 = 0.0;
        if (y[0] > 0.0 && std::fabs(y[0] - c0) > 1e-8) k1 = (y[0] - c0) / x[0];
        return;
    }
    const PolyFit f = polyFit(1, x, y, {});
    if (f.accepted()) {
        c2 = 0.0;
        k1 = f.a[1];
        c0 = f.a[0];
    }
}

// Unlike fitLine, the result is taken over without a test for a clear slope.
void fitLineByRegression(double& c0, double& k1, double& c2, const Values& x, const Values& y) {
    if (x.size() == 1) {
        k1 = (y[0] - c0) / x[0];
        c2 = 0.0;
        return;
    }
    linearRegression(x, y, &c0, &k1);
    c2 = 0.0;
}

void fitQuadraticByRegression(double& c0, double& k1, double& c2, const Values& x, const Values& y) {
    try {
        math::quadraticRegression(x, y, &c0, &k1, &c2);
    } catch (const std::exception&) {
        // An ill-defined system leaves the regression's zeros.
    }
}

void fitOffsetAndSlope(unsigned degree, double& c0, double& k1, double& c2, double& c3, const Values& x,
                       const Values& y) {
    if (x.size() == 1) {
        const double xv = x[0];
        if (y[0] > 0.0) {
            const double b = y[0] - c0 - c2 * xv * xv - c3 * xv * xv * xv;
            if (std::fabs(b) > 1e-8) k1 = b / xv;
        }
        return;
    }
    // With c2 and c3 held, offset and slope are what the solver has left to find.
    takeLine(polyFit(degree, x, y, {{2, c2}, {3, c3}}), c0, k1);
}

// The cubic parameter is unnamed: a cubic coefficient found by the solver is not handed back, just
// offset and slope.
void fitOffsetAndSlopeFreeCubic(unsigned degree, double& c0, double& k1, double& c2, double& /*c3*/, const Values& x,
                                const Values& y) {
    if (x.size() == 1) {
        const double xv = x[0];
        if (y[0] > 0.0) {
            const double b = y[0] - c0 - c2 * xv * xv;
            if (std::fabs(b) > 1e-8) k1 = b / xv;
        }
        return;
    }
    takeLine(polyFit(degree, x, y, {{2, 0.0}}), c0, k1);
}

// Frees as many coefficients as the points can carry: the slope for one point, offset and slope
// for two with c2 held, and the three terms together from three points on.
void fitQuadratic(double& c0, double& k1, double& c2, const Values& x, const Values& y) {
    if (x.size() == 1) {
        const double xv = x[0];
        if (y[0] > 0.0 && std::fabs(xv) > 1e-8) k1 = (y[0] - c0 - c2 * xv * xv) / xv;
        return;
    }
    if (x.size() == 2) {
        takeLine(polyFit(2, x, y, {{2, c2}}), c0, k1);
        return;
    }
    takeQuadratic(polyFit(2, x, y, {}), c0, k1, c2);
}

void fitQuadraticRobust(double& c0, double& k1, double& c2, const Values& x, const Values& y) {
    takeQuadratic(polyFit(2, x, y, {}, true), c0, k1, c2);
}

// Differs from fitQuadratic for a single point, where the offset moves and the slope is kept.
void fitQuadraticStepwise(double& c0, double& k1, double& c2, const Values& x, const Values& y) {
    if (x.size() == 1) {
        const double xv = x[0];
        if (y[0] > 0.0 && k1 > 1e-8) c0 = y[0] - c2 * xv * xv - std::sqrt(k1) * xv;
        return;
    }
    fitQuadratic(c0, k1, c2, x, y);
}

void fitSlopeAndQuadratic(double& c0, double& k1, double& c2, const Values& x, const Values& y) {
    // Only two calibrants are fitted differently: with the offset held.
    if (x.size() == 2) {
        // Two points determine two unknowns, here slope and quadratic term, so c0 must stay fixed.
        const PolyFit f = polyFit(2, x, y, {{0, c0}});
        if (f.accepted()) {
            k1 = f.a[1];
            c2 = f.a[2];
        }
        return;
    }
    fitQuadratic(c0, k1, c2, x, y);
}

void fitQuadraticHoldingCubic(double& c0, double& k1, double& c2, double& c3, const Values& x, const Values& y) {
    if (x.size() == 1) {
        c2 = 0.0;
        c3 = 0.0;
        if (y[0] > 0.0 && std::fabs(x[0]) > 1e-8) k1 = (y[0] - c0) / x[0];
        return;
    }
    if (x.size() == 2) {
        c2 = 0.0;
        c3 = 0.0;
        // With both higher terms held at 0, the cubic fit reduces to a straight line.
        takeLine(polyFit(3, x, y, {{2, 0.0}, {3, 0.0}}), c0, k1);
        return;
    }
    takeQuadratic(polyFit(3, x, y, {{3, c3}}), c0, k1, c2);
}

void fitQuadraticRobustHoldingCubic(double& c0, double& k1, double& c2, double& c3, const Values& x, const Values& y) {
    // The held c3 is read by this fit, so it must not be cleared before it.
    takeQuadratic(polyFit(3, x, y, {{3, c3}}, true), c0, k1, c2);
    c3 = 0.0;
}

void fitQuadraticStepwiseCubic(double& c0, double& k1, double& c2, double& c3, const Values& x, const Values& y) {
    if (x.size() == 1) {
        const double xv = x[0];
        if (y[0] > 0.0) c0 = y[0] - c2 * xv * xv - std::sqrt(k1) * xv - c3 * xv * xv * xv;
        return;
    }
    // From two calibrants on: the cubic-holding fit, without its cubic term.
    fitQuadraticHoldingCubic(c0, k1, c2, c3, x, y);
    c3 = 0.0;
}

void fitSlopeAndQuadraticCubic(double& c0, double& k1, double& c2, double& c3, const Values& x, const Values& y) {
    if (x.size() == 2) {
        const PolyFit f = polyFit(3, x, y, {{0, c0}, {3, c3}});
        if (f.accepted()) {
            k1 = f.a[1];
            c2 = f.a[2];
        }
    } else {
        fitQuadraticHoldingCubic(c0, k1, c2, c3, x, y);
    }
    c3 = 0.0;
}

void fitQuadraticUnshifted(double& c0, double& k1, double& c2, double& c3, double& c4, const Values& masses,
                           const Values& y) {
    c4 = 0.0;
    // The shift 0.0 passed here has to agree with the c4 = 0 set above.
    fitQuadraticHoldingCubic(c0, k1, c2, c3, detail::sqrtVector(masses, 0.0), y);
    c3 = 0.0;
}

void fitWithShiftQuadratic(double& c0, double& k1, double& c2, double& c4, const Values& masses, const Values& y,
                           const Values& weights) {
    const std::size_t n = masses.size();
    // Four unknowns (c0, k1, c2 and c4) need at least four calibrants. Below that c4 is kept and
    // goes into x.
    if (n >= 4) {
        fitShiftQuadratic(c0, k1, c2, c4, masses, y, weights);
        return;
    }
    const Values x = detail::sqrtVector(masses, c4);
    if (n == 1) {
        c2 = 0.0;
        if (y[0] > 0.0 && std::fabs(y[0] - c0) > 1e-8) k1 = (y[0] - c0) / x[0];
    } else if (n == 2) {
        c2 = 0.0;
        takeLine(polyFit(1, x, y, {}), c0, k1);
    } else {
        fitQuadratic(c0, k1, c2, x, y);
    }
}

void fitWithShift(double& c0, double& k1, double& c2, double& c3, double& c4, const Values& masses, const Values& y,
                  const Values& weights) {
    // One unknown more than fitWithShiftQuadratic, hence five calibrants; with fewer the cubic
    // term is dropped.
    if (masses.size() >= 5) {
        fitShiftCubic(c0, k1, c2, c3, c4, masses, y, weights);
        return;
    }
    c3 = 0.0;
    fitWithShiftQuadratic(c0, k1, c2, c4, masses, y, weights);
}

// Moves the offset by the mean gap between measured and predicted raw values: c0 = 5, predicted
// mean 100 and measured mean 102 give 7.
void adjustOffset(double& c0, const Values& masses, const Values& y, const ICalibrationTransformator& transformator) {
    Values r;
    transformator.MassToRaw(masses, r);
    c0 = c0 - mean(r) + mean(y);
}

void adjustSlope(double& k1, const Values& masses, const Values& y, const ICalibrationTransformator& transformator) {
    Values r;
    transformator.MassToRaw(masses, r);
    k1 = std::sqrt(k1) * mean(y) / mean(r);
}

// Here x holds raw values and y masses. The weighted mean mass error is subtracted from c4: errors
// 0.2 and 0.4 with weights 1 and 3 give 1.4 / 4 = 0.35, so c4 drops by 0.35.
void adjustShift(double& c4, const Values& x, const Values& y, const Values& weights,
                 const ICalibrationTransformator& transformator) {
    double s = 0.0, w = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        s += weights[i] * (y[i] - transformator.RawToMass(x[i]));
        w += weights[i];
    }
    c4 = c4 - s / w;
}

}  // namespace vexo::calibration::Calibration
