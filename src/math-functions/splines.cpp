/*
 * Evaluates piecewise cubic curves from knot data the caller supplies: CCubicSpline works from
 * values and second derivatives, CAkima from values and slopes. A call checks the sizes, finds the
 * knot interval that holds x and passes it to a cubic formula; no state is kept between calls. The
 * vector forms remember the interval of the previous point and try its neighbours before searching
 * again, so runs of nearby x stay cheap while the intervals match the single-point forms. Knots
 * must be ascending, which the caller has to guarantee. Beyond the knots CCubicSpline continues
 * its end cubic, whereas CAkima with three or more knots holds the end value.
 */
#include "vexo/math/splines.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vexo::math {

namespace {

/// Binary search: X[lo] <= x < X[lo + 1] inside, lo = 0 below, lo = n - 2 above.
std::size_t splineInterval(const std::vector<double>& X, double x) {
    // Needs at least two knots, because the result is used together with lo + 1. With X = {0, 1,
    // 2, 4} and x = 1, mid = 1 moves lo to 1, then mid = 2 moves hi to 2, giving interval 1: a
    // knot belongs to the interval on its right.
    std::size_t lo = 0, hi = X.size() - 1;
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        if (x >= X[mid]) lo = mid;
        else hi = mid;
    }
    return lo;
}

/// Whether the binary search above would return lo for x (X ascending).
bool isSplineInterval(const std::vector<double>& X, std::size_t lo, double x) {
    const std::size_t n = X.size();
    // The end intervals are open towards the outside, so with four knots lo = 2 accepts x from
    // X[2] upwards. The comparisons must agree with those of the search, otherwise the vector form
    // could pick another cubic at a knot.
    return (lo == 0 || x >= X[lo]) && (lo + 2 == n || x < X[lo + 1]);
}

// Blends the two knot values with weights A + B = 1, then adds a bend from the second derivatives
// that vanishes at both knots. For X = {0, 2}, Y = {0, 4}, Y2 = {0, 6} and x = 1, the line gives
// 2, the bend is -0.375 * 6 * 4 / 6 = -1.5, and the result is 0.5.
double cubicValue(const std::vector<double>& X, const std::vector<double>& Y, const std::vector<double>& Y2,
                  std::size_t lo, double x) {
    const std::size_t hi = lo + 1;
    const double h = X[hi] - X[lo];
    const double A = (X[hi] - x) / h;
    const double B = (x - X[lo]) / h;
    return A * Y[lo] + B * Y[hi] + ((A * A * A - A) * Y2[lo] + (B * B * B - B) * Y2[hi]) * (h * h) / 6.0;
}

void checkAkimaSizes(const std::vector<double>& X, const std::vector<double>& Y, const std::vector<double>& S) {
    if (Y.size() != X.size()) {
        VEXO_THROW(std::invalid_argument("CalcInterpolation failed because y.size() " + std::to_string(Y.size()) +
                                         "!= x.size() " + std::to_string(X.size())));
    }
    // S may be longer than X, in which case the surplus is ignored; Y has to match exactly.
    if (S.size() < X.size()) {
        VEXO_THROW(std::invalid_argument("CalcInterpolation failed because s.size() " + std::to_string(S.size()) +
                                         "< x.size() " + std::to_string(X.size())));
    }
}

// Limits an overshooting cubic by the two knot values of its interval: mode >= 1 keeps it from
// falling below the smaller, mode < 0 from rising above the larger, and 0 leaves it alone. Where
// the limit replaces the value the curve is flat, so the derivative becomes 0 too.
void applyMode(int mode, double y0, double y1, double& value, double& derivative) {
    if (mode >= 1) {
        const double m = std::min(y0, y1);
        if (value < m) {
            value = m;
            derivative = 0.0;
        }
    } else if (mode < 0) {
        const double m = std::max(y0, y1);
        if (value > m) {
            value = m;
            derivative = 0.0;
        }
    }
}

/// Hermite value on interval (i - 1, i), n >= 3 and x inside [X[0], X[n-1]].
void hermite(std::size_t i, double x, const std::vector<double>& X, const std::vector<double>& Y,
             const std::vector<double>& S, int mode, double& value, double& derivative) {
    const double h = X[i] - X[i - 1];
    const double t = x - X[i - 1];
    const double m = (Y[i] - Y[i - 1]) / h;
    // c2 and c3 follow from requiring Y[i] and S[i] at the right knot. Going from 1 to 0 over h =
    // 1 with slopes 0 and 5, m = -1, c2 = -8 and c3 = 7, so t = 0.5 gives 1 - 2 + 0.875 = -0.125,
    // which mode 1 lifts to 0.
    const double c2 = (3.0 * m - 2.0 * S[i - 1] - S[i]) / h;
    const double c3 = (S[i - 1] + S[i] - 2.0 * m) / (h * h);
    value = Y[i - 1] + S[i - 1] * t + c2 * t * t + c3 * t * t * t;
    derivative = S[i - 1] + 2.0 * c2 * t + 3.0 * c3 * t * t;
    applyMode(mode, Y[i - 1], Y[i], value, derivative);
}

/// First index >= 1 with x < X[i] (n - 1 when there is none), by binary search
/// over the ascending knots; n >= 2.
std::size_t akimaInterval(const std::vector<double>& X, double x) {
    const std::size_t n = X.size();
    // Starting at knot 1 keeps the result at 1 or more, so i - 1 is a valid left knot. For X = {0,
    // 1, 2, 4}, x = 1 yields 2, while x = 4 finds no greater knot and falls back to 3.
    const auto i = static_cast<std::size_t>(std::upper_bound(X.begin() + 1, X.end(), x) - X.begin());
    return i >= n ? n - 1 : i;
}

/// Whether i is the first index >= 1 with x < X[i] (or n - 1 when there is none).
bool isAkimaInterval(const std::vector<double>& X, std::size_t i, double x) {
    const std::size_t n = X.size();
    return (i == 1 || x >= X[i - 1]) && (x < X[i] || i == n - 1);
}

}  // namespace

bool CCubicSpline::CalcInterpolation(const std::vector<double>& X, const std::vector<double>& Y,
                                     const std::vector<double>& Y2, double x, double& value) const {
    if (X.size() != Y.size() || X.empty() || Y2.size() < X.size()) {
        value = 0.0;
        return false;
    }
    if (X.size() == 1) {
        value = Y[0];
        return true;
    }
    value = cubicValue(X, Y, Y2, splineInterval(X, x), x);
    return true;
}

bool CCubicSpline::CalcInterpolation(const std::vector<double>& X, const std::vector<double>& Y,
                                     const std::vector<double>& Y2, const std::vector<double>& xs,
                                     std::vector<double>& values) const {
    // On success values is not resized: the caller must provide at least xs.size() entries, and
    // those beyond that count stay untouched. An empty xs also counts as failure.
    if (xs.empty() || values.empty() || X.empty() || Y.empty() || Y2.empty() || X.size() != Y.size() ||
        Y2.size() < X.size() || values.size() < xs.size()) {
        values.assign(xs.size(), 0.0);
        return false;
    }
    if (X.size() == 1) {
        std::fill(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(xs.size()), Y[0]);
        return true;
    }
    std::size_t lo = splineInterval(X, xs[0]);
    for (std::size_t k = 0; k < xs.size(); ++k) {
        const double x = xs[k];
        if (!isSplineInterval(X, lo, x)) {
            // The bounds tests keep lo within 0 to n - 2. A step to a neighbour covers sorted
            // input; larger jumps need the full search.
            if (lo + 2 < X.size() && isSplineInterval(X, lo + 1, x)) ++lo;
            else if (lo > 0 && isSplineInterval(X, lo - 1, x)) --lo;
            else lo = splineInterval(X, x);
        }
        values[k] = cubicValue(X, Y, Y2, lo, x);
    }
    return true;
}

void CAkima::CalcInterpolation(double x, double& value, double& derivative, const std::vector<double>& X,
                               const std::vector<double>& Y, const std::vector<double>& S, int mode) const {
    // Runs before the empty case, so an empty X with a non-empty Y throws instead of returning
    // zeros.
    checkAkimaSizes(X, Y, S);
    const std::size_t n = X.size();
    if (n == 0) {
        value = derivative = 0.0;
        return;
    }
    if (n == 1) {
        value = Y[0];
        derivative = 0.0;
        return;
    }
    if (n == 2) {
        // Two knots give a straight line with slope S[0]; S[1] is not used. There is no range
        // check, so the line extends past both knots unless mode limits it.
        value = (x - X[0]) * S[0] + Y[0];
        derivative = S[0];
        applyMode(mode, Y[0], Y[1], value, derivative);
        return;
    }
    // Strict comparisons leave the end knots to the cubic, so the derivative there is the knot's
    // slope and drops to 0 just outside.
    if (x < X[0]) {
        value = Y[0];
        derivative = 0.0;
        return;
    }
    if (x > X[n - 1]) {
        value = Y[n - 1];
        derivative = 0.0;
        return;
    }
    hermite(akimaInterval(X, x), x, X, Y, S, mode, value, derivative);
}

void CAkima::CalcInterpolation(const std::vector<double>& xs, std::vector<double>& values,
                               std::vector<double>& derivatives, const std::vector<double>& X,
                               const std::vector<double>& Y, const std::vector<double>& S, int mode) const {
    checkAkimaSizes(X, Y, S);
    values.resize(xs.size());
    derivatives.resize(xs.size());
    const std::size_t n = X.size();
    if (n <= 2) {
        for (std::size_t k = 0; k < xs.size(); ++k) CalcInterpolation(xs[k], values[k], derivatives[k], X, Y, S, mode);
        return;
    }
    // 0 means no interval found yet, since valid indices start at 1. Points outside the knots skip
    // the search and leave i as it was.
    std::size_t i = 0;
    for (std::size_t k = 0; k < xs.size(); ++k) {
        const double x = xs[k];
        if (x < X[0]) {
            values[k] = Y[0];
            derivatives[k] = 0.0;
            continue;
        }
        if (x > X[n - 1]) {
            values[k] = Y[n - 1];
            derivatives[k] = 0.0;
            continue;
        }
        if (i == 0) i = akimaInterval(X, x);
        else if (!isAkimaInterval(X, i, x)) {
            if (i + 1 < n && isAkimaInterval(X, i + 1, x)) ++i;
            else if (i > 1 && isAkimaInterval(X, i - 1, x)) --i;
            else i = akimaInterval(X, x);
        }
        hermite(i, x, X, Y, S, mode, values[k], derivatives[k]);
    }
}

}  // namespace vexo::math
