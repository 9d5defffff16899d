/*
 * Evaluates, differentiates and inverts the one-dimensional pieces from which a function is
 * assembled: constants, steps, lines, tables, splines and polynomials. The base element supplies
 * generic fallbacks built on the scalar call operator, so a numeric derivative and a Newton
 * inverse work for a piece that defines its value alone. Simple pieces read coefficients and point
 * coordinates from the CFunctionImp passed to each call, while table, spline and polynomial pieces
 * carry their own data, split out of the x and y vectors in their constructors. Table lookups
 * share a per-thread memory of the last interval. Assignment goes through the base reference, and
 * type-specific data is copied when the type ids match.
 */
#include "vexo/math/function_elements.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/math/cfunction.hpp"

#include <boost/math/tools/roots.hpp>
#include <tbb/enumerable_thread_specific.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vexo::math {

namespace {
constexpr double kHuge = 8.98846567431158e307;  // 2^1023
}

// ---------------------------------------------------------------- base element

CFuncBaseElem& CFuncBaseElem::operator=(const CFuncBaseElem& other) {
    // Both index fields are copied whatever the concrete type of other is. Derived operators call
    // this first and then add their own data if the type ids agree, so a mismatch changes the
    // indices alone.
    m_geomIndex = other.m_geomIndex;
    m_coeffIndices = other.m_coeffIndices;
    return *this;
}

void CFuncBaseElem::operator()(const CFunctionImp& f, const std::vector<double>& xs, std::vector<double>& ys,
                               int mode) const {
    ys.resize(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) ys[i] = (*this)(f, xs[i], mode);
}

// Central difference with step 1e-6: the two samples lie 2e-6 apart, hence the divisor. It samples
// on both sides of x, so near a boundary one sample may fall into the extension or the
// neighbouring branch.
double CFuncBaseElem::Derivative(const CFunctionImp& f, double x, int mode) const {
    return ((*this)(f, x + 1e-6, mode) - (*this)(f, x - 1e-6, mode)) / 2e-6;
}

// Solves f(x) = y on [lo, hi]. On failure before or during the search it returns start with the
// residual there; otherwise it returns the last iterate, and found tells whether that iterate is
// acceptable.
double CFuncBaseElem::Inverse(const CFunctionImp& f, double y, double start, double lo, double hi, int& found,
                              double& residual, int mode) const {
    const double fLo = (*this)(f, lo, mode) - y;
    const double fHi = (*this)(f, hi, mode) - y;
    // A positive product means both ends lie on the same side of y, so no crossing is guaranteed
    // and the search is skipped. A product of zero passes, because one end already solves the
    // equation.
    if (fHi * fLo > 0.0) {
        found = 0;
        residual = (*this)(f, start, mode) - y;
        return start;
    }
    const std::uintmax_t maxIterations = 2600;
    // Boost takes the limit through this variable and overwrites it with the number of iterations
    // used, which is why the limit is also kept in a separate constant for the final check.
    std::uintmax_t iterations = maxIterations;
    double x = start;
    try {
        x = boost::math::tools::newton_raphson_iterate(
            [&](double v) { return std::make_pair((*this)(f, v, mode) - y, Derivative(f, v, mode)); }, start, lo, hi,
            53, iterations);
    } catch (const std::exception&) {
        // The search gave up (for example at a flat stretch): report not found.
        found = 0;
        residual = (*this)(f, start, mode) - y;
        return start;
    }
    residual = (*this)(f, x, mode) - y;
    // Convergence in x is not enough: the value must match y within 1e-6, and a search that used
    // up its iterations counts as not found even if the residual is small.
    found = (std::fabs(residual) > 1e-6 || iterations >= maxIterations) ? 0 : 1;
    return x;
}

void CFuncBaseElem::Inverse(const CFunctionImp& f, const std::vector<double>& ys, std::vector<double>& xs, double start,
                            double lo, double hi, std::vector<int>& found, std::vector<double>& residuals,
                            int mode) const {
    xs.resize(ys.size());
    found.resize(ys.size());
    residuals.resize(ys.size());
    for (std::size_t i = 0; i < ys.size(); ++i) {
        // Each search starts from the previous result, which saves iterations when neighbouring ys
        // are close. After a failed bracket test the previous result is its own start value, so
        // the guess is simply carried on.
        xs[i] = Inverse(f, ys[i], i == 0 ? start : xs[i - 1], lo, hi, found[i], residuals[i], mode);
    }
}

void CFuncBaseElem::GetXValues(const CFunctionImp& f, std::vector<double>& xs) const {
    const CGeomBaseElem& g = f.GetGeomElem(m_geomIndex);
    xs.resize(static_cast<std::size_t>(g.GetNumPoints()));
    for (int i = 0; i < g.GetNumPoints(); ++i) {
        xs[static_cast<std::size_t>(i)] = f.GetPointCoordinate(g.GetPointIndex(static_cast<unsigned>(i)));
    }
}

int CFuncBaseElem::IsInside(const CFunctionImp& f, double x) const { return f.GetGeomElem(m_geomIndex).IsInside(f, x); }

// ---------------------------------------------------------------- fixed-element pieces

double CConst1dElem::operator()(const CFunctionImp& f, double, int) const {
    // Dividing by the root of the index length keeps the sum of squares over the covered indices
    // equal to the squared coefficient. With coefficient 6 and index length 4 the value is 6 / 2 =
    // 3.
    return f.GetCoefficient(m_coeffIndices[0]) / std::sqrt(f.GetGeomElem(m_geomIndex).GetIndexLength());
}

// Step function with the value +c/sqrt(length) up to and including the split point and the
// negative of it beyond. Mode 2 bypasses position and scaling and returns the raw coefficient.
double CHaar1dElem::operator()(const CFunctionImp& f, double x, int mode) const {
    const double c = f.GetCoefficient(m_coeffIndices[0]);
    if (mode == 2) return c;
    const CGeomBaseElem& g = f.GetGeomElem(m_geomIndex);
    // A third point index, if present, sets the split position; otherwise it is the midpoint of
    // the two end points.
    const double m = g.GetNumIndices() > 2
                         ? f.GetPointCoordinate(g.GetPointIndex(2))
                         : 0.5 * (f.GetPointCoordinate(g.GetPointIndex(0)) + f.GetPointCoordinate(g.GetPointIndex(1)));
    const double v = c / std::sqrt(g.GetIndexLength());
    return x <= m ? v : -v;
}

double CLinear1dElem::operator()(const CFunctionImp& f, double x, int) const {
    const CGeomBaseElem& g = f.GetGeomElem(m_geomIndex);
    // t is not clamped, so the line continues beyond both points. With points at 2 and 6, x = 3
    // gives t = 0.25 and x = 8 gives t = 1.5. The first point has to be the left one, because the
    // bar and special elements return an absolute length.
    const double t = (x - f.GetPointCoordinate(g.GetPointIndex(0))) / g.GetLength(f);
    return (1.0 - t) * f.GetCoefficient(m_coeffIndices[0]) + t * f.GetCoefficient(m_coeffIndices[1]);
}

// ---------------------------------------------------------------- tables (types 4 and 5)

class ThreadIntervalCache {
public:
    // One slot per thread, starting at interval 0, so concurrent const evaluations do not
    // overwrite each other's search position.
    tbb::enumerable_thread_specific<std::size_t> interval{std::size_t{0}};
};

CSpec1dTableElemBase::CSpec1dTableElemBase(int geomIndex, const std::vector<double>& x, const std::vector<double>& y)
    : CFuncBaseElem(geomIndex), m_X(x), m_Y(y), m_cache(std::make_unique<ThreadIntervalCache>()) {}

// The copy gets a fresh cache instead of sharing the source's, since the cache is owned through a
// unique pointer and belongs to one table.
CSpec1dTableElemBase::CSpec1dTableElemBase(const CSpec1dTableElemBase& other)
    : CFuncBaseElem(other), m_X(other.m_X), m_Y(other.m_Y), m_cache(std::make_unique<ThreadIntervalCache>()) {}

CSpec1dTableElemBase::~CSpec1dTableElemBase() = default;

CFuncBaseElem& CSpec1dTableElemBase::operator=(const CFuncBaseElem& other) {
    CFuncBaseElem::operator=(other);
    // Equal type ids are what makes the static_cast below valid. The cache is replaced along with
    // the knots because remembered intervals refer to the old table.
    if (other.GetTypeId() == GetTypeId()) {
        const auto& o = static_cast<const CSpec1dTableElemBase&>(other);
        m_X = o.m_X;
        m_Y = o.m_Y;
        m_cache = std::make_unique<ThreadIntervalCache>();
    }
    return *this;
}

void CSpec1dTableElemBase::GetXValues(const CFunctionImp&, std::vector<double>& xs) const { xs = m_X; }

// Returns a reference into the calling thread's slot, so Locate stores its new position by writing
// through it.
std::size_t& CSpec1dTableElemBase::CachedInterval() const { return m_cache->interval.local(); }

// Finds k with X[k] <= x < X[k+1], searching upward from i and leaving i at the hit for the next
// call. Returns -1 at or beyond the last knot and -2 below the first. Knots must ascend and number
// at least two, or n - 2 would wrap around.
long CSpec1dTableElemBase::Locate(double x, std::size_t& i) const {
    const std::size_t n = m_X.size();
    if (i > n - 2) i = 0;  // a cached interval from another table size is not trusted
    // The second pass covers intervals before the starting one. With X = {0, 1, 2, 3}, i = 2 and x
    // = 0.5, the first pass fails in the last interval, resets i to 0, and the second pass hits
    // interval 0 at once.
    for (int pass = 0; pass < 2; ++pass) {
        for (;;) {
            if (m_X[i] <= x && x < m_X[i + 1]) return static_cast<long>(i);
            if (i < n - 2) {
                ++i;
                continue;
            }
            if (x >= m_X[n - 1]) return -1;
            // Strictly below: x == X[0] lies in interval 0, whichever interval the
            // search started from (the slope there must not depend on the cache).
            if (x < m_X[0]) return -2;
            i = 0;
            break;
        }
    }
    // Reached when all comparisons fail in both passes, as they do for a NaN x; the callers turn
    // this code into 0.
    return -3;
}

namespace {
void checkTable(const char* what, const std::vector<double>& x, const std::vector<double>& y, std::size_t minY) {
    if (x.size() < 2 || y.size() < minY) {
        VEXO_THROW(std::invalid_argument(std::string(what) + ": needs at least 2 knots and " + std::to_string(minY) +
                                         " values, got x.size() = " + std::to_string(x.size()) +
                                         " and y.size() = " + std::to_string(y.size())));
    }
}
}  // namespace

CSpec1dLinearElem::CSpec1dLinearElem(int geomIndex, const std::vector<double>& x, const std::vector<double>& y)
    : CSpec1dTableElemBase(geomIndex, x, y) {
    checkTable("CSpec1dLinearElem", x, y, x.size());
}

// Interpolates between knots and holds the end values outside them. With X = {0, 2}, Y = {1, 5}
// and x = 0.5, t is 0.25 and the result is 0.75 * 1 + 0.25 * 5 = 2.
double CSpec1dLinearElem::ValueAt(double x, std::size_t& i) const {
    const long r = Locate(x, i);
    if (r >= 0) {
        const auto k = static_cast<std::size_t>(r);
        const double t = (x - m_X[k]) / (m_X[k + 1] - m_X[k]);
        return (1.0 - t) * m_Y[k] + t * m_Y[k + 1];
    }
    if (r == -1) return m_Y[m_X.size() - 1];
    if (r == -2) return m_Y[0];
    return 0.0;
}

double CSpec1dLinearElem::operator()(const CFunctionImp&, double x, int) const { return ValueAt(x, CachedInterval()); }

void CSpec1dLinearElem::operator()(const CFunctionImp&, const std::vector<double>& xs, std::vector<double>& ys,
                                   int) const {
    ys.resize(xs.size());
    // A local position replaces the thread slot, so the per-thread lookup is avoided and ascending
    // xs walk the table just once.
    std::size_t i = 0;
    for (std::size_t k = 0; k < xs.size(); ++k) ys[k] = ValueAt(xs[k], i);
}

double CSpec1dLinearElem::Derivative(const CFunctionImp&, double x, int) const {
    const long r = Locate(x, CachedInterval());
    // Outside the knots the value is held constant, so the slope is 0. At an inner knot the slope
    // of the interval to its right is used.
    if (r < 0) return 0.0;
    const auto k = static_cast<std::size_t>(r);
    return (m_Y[k + 1] - m_Y[k]) / (m_X[k + 1] - m_X[k]);
}

CSpec1dConstElem::CSpec1dConstElem(int geomIndex, const std::vector<double>& x, const std::vector<double>& y)
    : CSpec1dTableElemBase(geomIndex, x, y) {
    // n knots bound n - 1 constant pieces, so one value fewer than knots is enough. The empty case
    // is handled apart because 0 - 1 would wrap to a huge size.
    checkTable("CSpec1dConstElem", x, y, x.empty() ? 1 : x.size() - 1);
}

double CSpec1dConstElem::operator()(const CFunctionImp&, double x, int) const {
    const long r = Locate(x, CachedInterval());
    if (r >= 0) return m_Y[static_cast<std::size_t>(r)];
    // Beyond the last knot the value of the last interval, at index n - 2, continues.
    if (r == -1) return m_Y[m_X.size() - 2];
    if (r == -2) return m_Y[0];
    return 0.0;
}

// ---------------------------------------------------------------- cubic spline (type 6)

CSpec1dCubicSplineElem::CSpec1dCubicSplineElem(int geomIndex, const std::vector<double>& x,
                                               const std::vector<double>& y)
    : CFuncBaseElem(geomIndex) {
    // y packs two arrays of equal length one after the other: for 3 knots, entries 0 to 2 go to
    // m_Y and 3 to 5 to m_Y2. The size must be checked before the iterator arithmetic below. Empty
    // x and y would pass this test, hence the separate minimum of 2.
    if (2 * x.size() != y.size()) {
        VEXO_THROW(std::invalid_argument("not initialized correctly, 2*xValues.size() != yValues.size()"));
    }
    if (x.size() < 2) {
        VEXO_THROW(std::invalid_argument("CSpec1dCubicSplineElem: needs at least 2 knots, got x.size() = " +
                                         std::to_string(x.size())));
    }
    m_X = x;
    m_Y.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(x.size()));
    m_Y2.assign(y.begin() + static_cast<std::ptrdiff_t>(x.size()), y.end());
}

CFuncBaseElem& CSpec1dCubicSplineElem::operator=(const CFuncBaseElem& other) {
    CFuncBaseElem::operator=(other);
    if (other.GetTypeId() == GetTypeId()) {
        const auto& o = static_cast<const CSpec1dCubicSplineElem&>(other);
        m_X = o.m_X;
        m_Y = o.m_Y;
        m_Y2 = o.m_Y2;
    }
    return *this;
}

double CSpec1dCubicSplineElem::operator()(const CFunctionImp&, double x, int) const {
    double v = 0.0;
    m_spline.CalcInterpolation(m_X, m_Y, m_Y2, x, v);
    return v;
}

void CSpec1dCubicSplineElem::operator()(const CFunctionImp&, const std::vector<double>& xs, std::vector<double>& ys,
                                        int) const {
    ys.resize(xs.size());
    m_spline.CalcInterpolation(m_X, m_Y, m_Y2, xs, ys);
}

void CSpec1dCubicSplineElem::GetXValues(const CFunctionImp&, std::vector<double>& xs) const { xs = m_X; }

// ---------------------------------------------------------------- polynomials (types 7 to 10)

CPolynomElemBase::CPolynomElemBase(int geomIndex, const std::vector<double>& coefficients)
    : CFuncBaseElem(geomIndex),
      m_coeffs(coefficients.empty() ? std::vector<double>{0.0} : coefficients),
      m_degree(static_cast<unsigned>(m_coeffs.size() - 1)) {}

CFuncBaseElem& CPolynomElemBase::operator=(const CFuncBaseElem& other) {
    CFuncBaseElem::operator=(other);
    if (other.GetTypeId() == GetTypeId()) {
        const auto& o = static_cast<const CPolynomElemBase&>(other);
        m_coeffs = o.m_coeffs;
        m_degree = o.m_degree;
    }
    return *this;
}

// Horner's scheme with coefficients in ascending powers. For {1, 2, 3} at x = 2: 3, then 3 * 2 + 2
// = 8, then 8 * 2 + 1 = 17. The k-- > 0 test lets the unsigned index reach 0 without wrapping.
double CPolynomElemBase::P(double x) const {
    double v = m_coeffs[m_degree];
    for (unsigned k = m_degree; k-- > 0;) v = v * x + m_coeffs[k];
    return v;
}

// Horner's scheme on the differentiated coefficients: {1, 2, 3} at x = 2 gives 6, then 6 * 2 + 1 *
// 2 = 14. Degree 0 must return early, since m_degree - 1 would wrap.
double CPolynomElemBase::DP(double x) const {
    if (m_degree == 0) return 0.0;
    double v = m_degree * m_coeffs[m_degree];
    for (unsigned k = m_degree - 1; k >= 1; --k) v = v * x + k * m_coeffs[k];
    return v;
}

CSpec1dIntPolynomElemXCopyExt::CSpec1dIntPolynomElemXCopyExt(int geomIndex, const std::vector<double>& x,
                                                             const std::vector<double>& y)
    : CPolynomElemBase(geomIndex, y), m_lo(x.size() >= 2 ? x[0] : -kHuge), m_hi(x.size() >= 2 ? x[1] : kHuge) {}

CFuncBaseElem& CSpec1dIntPolynomElemXCopyExt::operator=(const CFuncBaseElem& other) {
    CPolynomElemBase::operator=(other);
    if (other.GetTypeId() == GetTypeId()) {
        const auto& o = static_cast<const CSpec1dIntPolynomElemXCopyExt&>(other);
        m_lo = o.m_lo;
        m_hi = o.m_hi;
    }
    return *this;
}

double CSpec1dIntPolynomElemXCopyExt::operator()(const CFunctionImp&, double x, int) const {
    // Outside the bounds the input is passed through unchanged, with slope 1. The value is
    // continuous at a bound only if the polynomial maps that bound to itself.
    return Inside(x) ? P(x) : x;
}

double CSpec1dIntPolynomElemXCopyExt::Derivative(const CFunctionImp&, double x, int) const {
    return Inside(x) ? DP(x) : 1.0;
}

CSpec1dRealPolynomElemXDerivExt::CSpec1dRealPolynomElemXDerivExt(int geomIndex, const std::vector<double>& x,
                                                                 const std::vector<double>& y, double b, double a)
    : CPolynomElemBase(geomIndex, y), m_lo(1e-10), m_hi(1.0), m_b(b), m_a(a) {
    // The interval is replaced only by exactly two values; otherwise 1e-10 to 1 stays. Negative
    // bounds are raised to 0 to keep the real powers in their domain.
    if (x.size() == 2) {
        m_lo = x[0] < 0.0 ? 0.0 : x[0];
        m_hi = x[1] < 0.0 ? 0.0 : x[1];
    }
}

CFuncBaseElem& CSpec1dRealPolynomElemXDerivExt::operator=(const CFuncBaseElem& other) {
    CPolynomElemBase::operator=(other);
    if (other.GetTypeId() == GetTypeId()) {
        const auto& o = static_cast<const CSpec1dRealPolynomElemXDerivExt&>(other);
        m_lo = o.m_lo;
        m_hi = o.m_hi;
        m_b = o.m_b;
        m_a = o.m_a;
    }
    return *this;
}

// Computes u^b * P(u) with u = x^a. With a = 2, b = 1 and coefficients {1, 1}, x = 3 gives u = 9
// and 9 * 10 = 90. Non-positive x skips the powers and yields the constant term.
double CSpec1dRealPolynomElemXDerivExt::InsideValue(double x) const {
    if (x > 0.0) {
        const double u = std::pow(x, m_a);
        return std::pow(u, m_b) * P(u);
    }
    return P(0.0);
}

// Chain rule with g = du/dx, then product rule on u^b * P(u). For a = 2, b = 1, coefficients {1,
// 1} and x = 3: g = 6 and 6 * (10 + 9) = 114.
double CSpec1dRealPolynomElemXDerivExt::InsideDerivative(double x) const {
    if (x > 0.0) {
        const double u = std::pow(x, m_a);
        const double g = m_a * std::pow(x, m_a - 1.0);
        // For b = 0 the factor u^b is constant. Leaving early also avoids 0 * infinity, a NaN,
        // when u has underflowed to 0.
        if (m_b == 0.0) return g * DP(u);
        return g * (m_b * std::pow(u, m_b - 1.0) * P(u) + std::pow(u, m_b) * DP(u));
    }
    return m_a * DP(0.0);
}

double CSpec1dRealPolynomElemXDerivExt::operator()(const CFunctionImp&, double x, int) const {
    if (Inside(x)) return InsideValue(x);
    // Continues along the tangent at the nearer bound, so value and slope both join without a
    // jump.
    if (x <= m_lo) return InsideValue(m_lo) - (m_lo - x) * InsideDerivative(m_lo);
    return InsideValue(m_hi) + (x - m_hi) * InsideDerivative(m_hi);
}

double CSpec1dRealPolynomElemXDerivExt::Derivative(const CFunctionImp&, double x, int) const {
    if (Inside(x)) return InsideDerivative(x);
    return InsideDerivative(x <= m_lo ? m_lo : m_hi);
}

CSpec1dIntPolynomElemHPCExt::CSpec1dIntPolynomElemHPCExt(int geomIndex, const std::vector<double>& x,
                                                         const std::vector<double>& y)
    : CPolynomElemBase(geomIndex, y),
      m_lo(x.size() >= 2 ? x[0] : -kHuge),
      m_hi(x.size() >= 2 ? x[1] : kHuge),
      m_k(x.size() >= 3 ? x[2] : 1.0) {}

CFuncBaseElem& CSpec1dIntPolynomElemHPCExt::operator=(const CFuncBaseElem& other) {
    CPolynomElemBase::operator=(other);
    if (other.GetTypeId() == GetTypeId()) {
        const auto& o = static_cast<const CSpec1dIntPolynomElemHPCExt&>(other);
        m_lo = o.m_lo;
        m_hi = o.m_hi;
        m_k = o.m_k;
    }
    return *this;
}

// Adds to x the gap D between the polynomial and the identity at the nearer bound, fading with
// squared distance for positive m_k. With upper bound 1, P(1) = 1.5, m_k = 1 and x = 2, this is
// 0.5 * exp(-1) + 2, about 2.184. At the bound itself it equals the polynomial.
double CSpec1dIntPolynomElemHPCExt::Outside(double x, double pLo, double pHi) const {
    const bool below = x < m_lo;
    const double B = below ? m_lo : m_hi;
    const double D = (below ? pLo : pHi) - B;
    const double d = x - B;
    return D * std::exp(-m_k * d * d) + x;
}

double CSpec1dIntPolynomElemHPCExt::ValueWithExtension(double x) const {
    if (Inside(x)) return P(x);
    // Outside repeats the x < m_lo test and reads just the matching value, so the 0.0 for the
    // other side has no effect and one polynomial evaluation is saved.
    return Outside(x, x < m_lo ? P(m_lo) : 0.0, x < m_lo ? 0.0 : P(m_hi));
}

double CSpec1dIntPolynomElemHPCExt::DerivativeWithExtension(double x) const {
    if (Inside(x)) return DP(x);
    const double B = x < m_lo ? m_lo : m_hi;
    const double D = P(B) - B;
    const double d = x - B;
    // Derivative of the fading term plus the 1 from x. Close to the bound d goes to 0 and the
    // slope to 1, whatever slope the polynomial has there.
    return 1.0 - D * 2.0 * m_k * d * std::exp(-m_k * d * d);
}

double CSpec1dIntPolynomElemHPCExt::operator()(const CFunctionImp&, double x, int) const {
    return ValueWithExtension(x);
}

double CSpec1dIntPolynomElemHPCExt::Derivative(const CFunctionImp&, double x, int) const {
    return DerivativeWithExtension(x);
}

void CSpec1dIntPolynomElemHPCExt::operator()(const CFunctionImp&, const std::vector<double>& xs,
                                             std::vector<double>& ys, int) const {
    ys.resize(xs.size());
    // The boundary values are the same for the whole batch, so they are computed once. Points
    // inside the bounds never use them.
    const double pLo = P(m_lo);
    const double pHi = P(m_hi);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        ys[i] = Inside(xs[i]) ? P(xs[i]) : Outside(xs[i], pLo, pHi);
    }
}

// ---------------------------------------------------------------- Akima (types 11 and 12)

CSpec1dAkimaElem::CSpec1dAkimaElem(int geomIndex, const std::vector<double>& x, const std::vector<double>& y)
    : CFuncBaseElem(geomIndex), m_lowerBound(DBL_MIN) {
    const std::size_t n = x.size();
    // y holds two arrays of n values, optionally followed by one lower bound. For 4 knots that
    // means 8 or 9 entries; without the ninth the bound stays DBL_MIN, the smallest positive
    // normal double, which keeps results above zero.
    if (y.size() != 2 * n && y.size() != 2 * n + 1) {
        VEXO_THROW(std::invalid_argument("2*xValues.size() " + std::to_string(n) + " != yValues.size() " +
                                         std::to_string(y.size())));
    }
    m_X = x;
    m_Y.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n));
    m_S.assign(y.begin() + static_cast<std::ptrdiff_t>(n), y.begin() + static_cast<std::ptrdiff_t>(2 * n));
    if (y.size() == 2 * n + 1) m_lowerBound = y[2 * n];
}

CFuncBaseElem& CSpec1dAkimaElem::operator=(const CFuncBaseElem& other) {
    CFuncBaseElem::operator=(other);
    if (other.GetTypeId() == GetTypeId()) {
        const auto& o = static_cast<const CSpec1dAkimaElem&>(other);
        m_X = o.m_X;
        m_Y = o.m_Y;
        m_S = o.m_S;
        m_lowerBound = o.m_lowerBound;
    }
    return *this;
}

double CSpec1dAkimaElem::operator()(const CFunctionImp&, double x, int) const {
    double v = 0.0, d = 0.0;
    m_akima.CalcInterpolation(x, v, d, m_X, m_Y, m_S, ConstraintMode());
    // The bound is applied after interpolation, because the curve may dip below it between knots.
    // The batch version repeats this clamp so both give the same floor.
    return v < m_lowerBound ? m_lowerBound : v;
}

void CSpec1dAkimaElem::operator()(const CFunctionImp&, const std::vector<double>& xs, std::vector<double>& ys,
                                  int) const {
    std::vector<double> derivatives;
    m_akima.CalcInterpolation(xs, ys, derivatives, m_X, m_Y, m_S, ConstraintMode());
    for (double& v : ys) {
        if (v < m_lowerBound) v = m_lowerBound;
    }
}

void CSpec1dAkimaElem::GetXValues(const CFunctionImp&, std::vector<double>& xs) const { xs = m_X; }

}  // namespace vexo::math
