/*
 * Evaluates, differentiates and inverts a function of one variable given by points x and values y.
 * CFunction turns a strategy number into an implementation, fills it through InitElements and
 * forwards calls to it, or answers 0 while it has none. CSpec1dElementFunction hands the work to a
 * single element for the whole range, while CFixedElementFunction searches for the elements that
 * contain x, in one layer or in a Haar hierarchy. Its elements refer to points, geometry and
 * coefficients by index, so the lists must be complete before the first evaluation and keep their
 * order.
 */
#include "vexo/math/cfunction.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <tbb/enumerable_thread_specific.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace vexo::math {

// ---------------------------------------------------------------- CFunctionImp

CFunctionImp::~CFunctionImp() = default;

// Clones points, geometry and function elements in their old order, so the indices that link them
// stay valid in the copy. Elements get the function they work for passed in with each call, so the
// clones need no rewiring.
CFunctionImp::CFunctionImp(const CFunctionImp& other)
    : m_levelCount(other.m_levelCount), m_params(other.m_params), m_coefficients(other.m_coefficients) {
    m_points.reserve(other.m_points.size());
    for (const auto& p : other.m_points) m_points.emplace_back(p->Clone());
    m_geomElems.reserve(other.m_geomElems.size());
    for (const auto& g : other.m_geomElems) m_geomElems.emplace_back(g->Clone());
    m_vFuncElems.reserve(other.m_vFuncElems.size());
    for (const auto& e : other.m_vFuncElems) m_vFuncElems.emplace_back(e->Clone());
}

void CFunctionImp::Init(const std::vector<double>& x, const std::vector<double>& y, const std::vector<int>& params) {
    // Stored first because InitElements may read them: type 9 takes its two ratios from m_params.
    m_params = params;
    InitElements(x, y);
}

void CFunctionImp::operator()(const std::vector<double>& xs, std::vector<double>& ys) const {
    // ys is not resized here; entries beyond the shorter length keep their old values.
    const std::size_t n = std::min(xs.size(), ys.size());
    for (std::size_t i = 0; i < n; ++i) ys[i] = (*this)(xs[i], 1);
}

// Central difference with a fixed step of 1e-6 to either side, whatever the size of x. For x * x
// at 3 it gives about (9.000006 - 8.999994) / 2e-6 = 6. At an end of the range one of the two
// samples lies outside it.
double CFunctionImp::Derivative(double x, int mode) const {
    return ((*this)(x + 1e-6, mode) - (*this)(x - 1e-6, mode)) / 2e-6;
}

// Solves f(x) = y between lo and hi, by Newton-Raphson first and by bisection if that leaves the
// bracket, meets a flat spot or runs out of steps. The residual is f(x) - y at the returned x,
// also when nothing was found.
double CFunctionImp::Inverse(double y, double start, double lo, double hi, int& found, double& residual) const {
    // Relative to y: for y = 50 a residual of up to 5e-9 is accepted.
    const double tol = std::fabs(y) * 1e-10;
    double fLo = (*this)(lo, 1) - y;
    const double fHi = (*this)(hi, 1) - y;
    // Equal signs at both ends guarantee no crossing between them, so no search is made and start
    // comes back with its own residual. A product of zero, where an end already meets y, goes on.
    if (fLo * fHi > 0.0) {
        found = 0;
        residual = (*this)(start, 1) - y;
        return start;
    }
    // Newton-Raphson from start.
    double x = start;
    double r = (*this)(x, 1) - y;
    double d = Derivative(x, 1);
    for (int step = 0; step < 1000; ++step) {
        if (std::fabs(r) <= tol) {
            found = 1;
            residual = r;
            return x;
        }
        // Negating the comparison makes a NaN derivative count as flat too. x then stays put,
        // which avoids a division by almost zero, and bisection takes over.
        const bool flat = !(std::fabs(d) > 1e-18);
        if (!flat) x -= r / d;
        r = (*this)(x, 1) - y;
        d = Derivative(x, 1);
        // A step that lands on an end or beyond it also gives up on Newton. lo and hi are still
        // untouched here, so bisection gets the full bracket.
        if (x <= lo || x >= hi || flat) break;
    }
    // Bisection on the whole bracket.
    x = (lo + hi) * 0.5;
    r = (*this)(x, 1) - y;
    // The cap ends the loop when lo and hi can no longer be split and the tolerance is still not
    // met.
    for (int halvings = 0; std::fabs(r) > tol && halvings < 10000; ++halvings) {
        x = (lo + hi) * 0.5;
        r = (*this)(x, 1) - y;
        // The end with the same sign as the midpoint is replaced, so the sign change stays inside.
        // With f(x) = x, y = 3, lo = 0 and hi = 8, x = 4 gives r = 1 and hi = 4, x = 2 gives r =
        // -1 and lo = 2, and x = 3 hits.
        if ((r < 0.0 && fLo < 0.0) || (r > 0.0 && fLo > 0.0)) {
            lo = x;
            fLo = r;
        } else {
            hi = x;
        }
    }
    residual = r;
    found = std::fabs(r) < tol ? 1 : 0;
    return x;
}

void CFunctionImp::Inverse(const std::vector<double>& ys, std::vector<double>& xs, double start, double lo, double hi,
                           std::vector<int>& found, std::vector<double>& residuals) const {
    const std::size_t m = std::min(ys.size(), xs.size());
    found.resize(m);
    residuals.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        // Each result is the start for the next target, which saves steps when neighbouring ys lie
        // close together. A target without a sign change returns the start it was given, so that
        // one is carried on.
        xs[i] = Inverse(ys[i], i == 0 ? start : xs[i - 1], lo, hi, found[i], residuals[i]);
    }
}

// Reads the stored points, so after a Haar setup the mirrored ones are included: 4 input points
// come back as 5.
void CFunctionImp::GetXValues(std::vector<double>& xs) const {
    xs.resize(m_points.size());
    for (std::size_t i = 0; i < m_points.size(); ++i) xs[i] = m_points[i]->GetCoordinate();
}

// ---------------------------------------------------------------- CSpec1dElementFunction

void CSpec1dElementFunction::InitElements(const std::vector<double>& x, const std::vector<double>& y) {
    InitSpec1dElem(x, y);
}

// Expects a new object. The lists are appended to, and Element() would go on using the first
// element after a second run.
void CSpec1dElementFunction::InitSpec1dElem(const std::vector<double>& x, const std::vector<double>& y) {
    // Has to precede front() and back(), which are undefined on an empty vector.
    if (x.empty()) VEXO_THROW(std::invalid_argument("not initialized correctly, MakeEmptyContainer"));
    m_levelCount = 1;
    m_points.emplace_back(std::make_unique<CGeomPoint1d>(x.front()));
    m_points.emplace_back(std::make_unique<CGeomPoint1d>(x.back()));
    m_geomElems.emplace_back(std::make_unique<CSpec1dElem>());
    const int g = static_cast<int>(m_geomElems.size()) - 1;

    std::unique_ptr<CFuncBaseElem> e;
    // Type 4 has no case of its own and reaches the linear element through the default.
    switch (m_typeId) {
        case 5: e = std::make_unique<CSpec1dConstElem>(g, x, y); break;
        case 6: e = std::make_unique<CSpec1dCubicSplineElem>(g, x, y); break;
        case 7: e = std::make_unique<CSpec1dIntPolynomElemXAll>(g, y); break;
        case 8: e = std::make_unique<CSpec1dIntPolynomElemXCopyExt>(g, x, y); break;
        case 9: {
            double b = 0.0, a = 1.0;
            // The parameters are two fractions, each as numerator and denominator: {1, 4, 3, 2}
            // gives b = 0.25 and a = 1.5. The casts prevent integer division. A denominator of
            // zero or less keeps 0 for b or 1 for a, and so do fewer than four values.
            if (m_params.size() >= 4) {
                b = m_params[1] > 0 ? static_cast<double>(m_params[0]) / m_params[1] : 0.0;
                a = m_params[3] > 0 ? static_cast<double>(m_params[2]) / m_params[3] : 1.0;
            }
            e = std::make_unique<CSpec1dRealPolynomElemXDerivExt>(g, x, y, b, a);
            break;
        }
        case 10: e = std::make_unique<CSpec1dIntPolynomElemHPCExt>(g, x, y); break;
        case 11: e = std::make_unique<CSpec1dAkimaElem>(g, x, y); break;
        case 12: e = std::make_unique<CSpec1dAkimaPosConstrainedElem>(g, x, y); break;
        default: e = std::make_unique<CSpec1dLinearElem>(g, x, y); break;
    }
    m_vFuncElems.push_back(std::move(e));
    m_coefficients = y;
}

// Evaluation, derivative and inverse all fetch the element here, so a call before InitElements
// throws instead of reading an empty list.
const CFuncBaseElem& CSpec1dElementFunction::Element() const {
    if (m_vFuncElems.empty()) VEXO_THROW(std::invalid_argument("not initialized correctly, m_vFuncElems empty"));
    return *m_vFuncElems.front();
}

double CSpec1dElementFunction::operator()(double x, int mode) const { return Element()(*this, x, mode); }

void CSpec1dElementFunction::operator()(const std::vector<double>& xs, std::vector<double>& ys) const {
    Element()(*this, xs, ys, 1);
}

// Asks the element instead of using the difference quotient of the base class; the inverses below
// bypass the base class search in the same way.
double CSpec1dElementFunction::Derivative(double x, int mode) const { return Element().Derivative(*this, x, mode); }

double CSpec1dElementFunction::Inverse(double y, double start, double lo, double hi, int& found,
                                       double& residual) const {
    return Element().Inverse(*this, y, start, lo, hi, found, residual, 1);
}

void CSpec1dElementFunction::Inverse(const std::vector<double>& ys, std::vector<double>& xs, double start, double lo,
                                     double hi, std::vector<int>& found, std::vector<double>& residuals) const {
    Element().Inverse(*this, ys, xs, start, lo, hi, found, residuals, 1);
}

void CSpec1dElementFunction::GetXValues(std::vector<double>& xs) const { Element().GetXValues(*this, xs); }

// ---------------------------------------------------------------- CFixedElementFunction

struct FixedSearchState {
    std::size_t current = 0;
    // False in a record that a thread has just been given; its first evaluation then fills
    // levelCache.
    bool initialised = false;
    // One entry per level, each an index into the whole element list.
    std::vector<std::size_t> levelCache;
};

// One record per thread that evaluated this object; all are freed with the object.
class FixedElementSearchCache {
public:
    tbb::enumerable_thread_specific<FixedSearchState> states;
};

CFixedElementFunction::CFixedElementFunction(int elementKind)
    : m_elementKind(elementKind), m_search(std::make_unique<FixedElementSearchCache>()) {}

// The copy gets an empty search cache. The positions are only hints for where to start, so each
// thread finds its own again.
CFixedElementFunction::CFixedElementFunction(const CFixedElementFunction& other)
    : CFunctionImp(other),
      m_elementKind(other.m_elementKind),
      m_levelStarts(other.m_levelStarts),
      m_search(std::make_unique<FixedElementSearchCache>()) {}

// Defined here because unique_ptr needs the complete FixedElementSearchCache type to delete it.
CFixedElementFunction::~CFixedElementFunction() = default;

void CFixedElementFunction::InitElements(const std::vector<double>& x, const std::vector<double>& y) {
    if (m_elementKind == 2) InitHaar(x, y);
    else InitLevels(x, y);
}

// n points give n - 1 elements, so one point or none leaves no element and evaluation returns 0.
// Surplus y values are dropped. m_levelStarts stays empty, since a level count of 1 selects the
// plain search.
void CFixedElementFunction::InitLevels(const std::vector<double>& x, const std::vector<double>& y) {
    if (y.size() < x.size()) {
        VEXO_THROW(
            std::invalid_argument("CFixedElementFunction: y must hold at least as many values as x, got "
                                  "x.size() = " +
                                  std::to_string(x.size()) + " and y.size() = " + std::to_string(y.size())));
    }
    const std::size_t n = x.size();
    m_levelCount = 1;
    for (double v : x) m_points.emplace_back(std::make_unique<CGeomPoint1d>(v));
    m_coefficients.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t j = 1; j < n; ++j) {
        m_geomElems.emplace_back(std::make_unique<CBar1dElem>(static_cast<unsigned>(j - 1), static_cast<unsigned>(j)));
        const int g = static_cast<int>(m_geomElems.size()) - 1;
        // Kind 1 is given only the coefficient of the left point, the others those of both ends.
        if (m_elementKind == 1) {
            m_vFuncElems.emplace_back(std::make_unique<CConst1dElem>(g, static_cast<unsigned>(j - 1)));
        } else {
            m_vFuncElems.emplace_back(
                std::make_unique<CLinear1dElem>(g, static_cast<unsigned>(j - 1), static_cast<unsigned>(j)));
        }
    }
}

// Builds steps of each width from the whole range down to one interval, then one constant element.
// Geometry, function element and coefficient are appended together, so they share one index. Five
// points give the level starts 0, 1, 3 and 7 and eight elements.
void CFixedElementFunction::InitHaar(const std::vector<double>& xIn, const std::vector<double>& yIn) {
    const std::size_t n = xIn.size();
    if (n < 2 || yIn.size() < n) {
        VEXO_THROW(
            std::invalid_argument("CFixedElementFunction: the Haar hierarchy needs at least 2 points and as "
                                  "many values, got x.size() = " +
                                  std::to_string(n) + " and y.size() = " + std::to_string(yIn.size())));
    }
    // N is the smallest 2^k + 1 not below n, so the range can be halved down to single intervals.
    // Subtracting 1.5 keeps exact fits as they are: n = 5 gives log2(3.5) = 1.8, k = 2 and N = 5,
    // while n = 6 gives log2(4.5) = 2.17, k = 3 and N = 9.
    const int k = static_cast<int>(std::floor(std::log2(static_cast<double>(n) - 1.5))) + 1;
    const std::size_t N = (std::size_t{1} << k) + 1;
    std::vector<double> x(xIn.begin(), xIn.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<double> y(yIn.begin(), yIn.begin() + static_cast<std::ptrdiff_t>(n));
    x.resize(N);
    y.resize(N);
    // For n = 4 and x = 0, 1, 2, 3 the fifth point is 2 * 3 - x[2] = 4 and takes y[2]. The
    // mirrored index stays at 2 or above, because N is at most 2n - 3 whenever points are added.
    for (std::size_t i = n; i < N; ++i) {  // mirror about the last point
        x[i] = 2.0 * x[n - 1] - x[2 * n - 2 - i];
        y[i] = y[2 * n - 2 - i];
    }
    for (double v : x) m_points.emplace_back(std::make_unique<CGeomPoint1d>(v));

    // Both helpers read point i + 1, so i may be at most N - 2.
    auto yAt = [&](std::size_t i, double t) { return y[i] + t * (y[i + 1] - y[i]); };
    auto xAt = [&](std::size_t i, double t) { return x[i] + t * (x[i + 1] - x[i]); };

    m_levelCount = 0;
    for (std::size_t f = N - 1; f >= 1; f /= 2) {
        // Taken before the level's elements are appended; the next entry then marks where this
        // level ends.
        m_levelStarts.push_back(static_cast<int>(m_vFuncElems.size()));
        ++m_levelCount;
        const double h = 1.0 / std::sqrt(static_cast<double>(f));
        for (std::size_t s = 0; s + f <= N - 1; s += f) {
            // An element one interval wide has no grid point at its centre, so the midpoint is
            // computed and its bar gets no third index.
            const double m = f < 2 ? 0.5 * (x[s] + x[s + 1]) : x[s + f / 2];
            if (f < 2) {
                m_geomElems.emplace_back(
                    std::make_unique<CBar1dElem>(static_cast<unsigned>(s), static_cast<unsigned>(s + f)));
            } else {
                m_geomElems.emplace_back(std::make_unique<CBar1dElem>(
                    static_cast<unsigned>(s), static_cast<unsigned>(s + f), static_cast<unsigned>(s + f / 2)));
            }
            const int g = static_cast<int>(m_geomElems.size()) - 1;
            m_vFuncElems.emplace_back(std::make_unique<CHaar1dElem>(g, static_cast<unsigned>(m_coefficients.size())));
            double c = 0.0;
            for (std::size_t i = s; i < s + f; ++i) {
                // The samples at 0.25 and 0.75 are the means of the line over the two halves of
                // the interval. An interval counts as one unit whatever its width in x. For f = 1
                // and y from 2 to 4, h is 1 and c = 0.5 * 2.5 - 0.5 * 3.5 = -0.5.
                const double hq1 = xAt(i, 0.25) <= m ? h : -h;
                const double hq3 = xAt(i, 0.75) <= m ? h : -h;
                c += 0.5 * yAt(i, 0.25) * hq1 + 0.5 * yAt(i, 0.75) * hq3;
            }
            m_coefficients.push_back(c);
        }
        if (f == 1) break;
    }
    // Scaling level.
    ++m_levelCount;
    // This level must stay last and hold exactly one element: operator() has no next start to read
    // for it and assumes a length of 1.
    m_levelStarts.push_back(static_cast<int>(m_vFuncElems.size()));
    m_geomElems.emplace_back(std::make_unique<CBar1dElem>(0u, static_cast<unsigned>(N - 1)));
    const int g = static_cast<int>(m_geomElems.size()) - 1;
    m_vFuncElems.emplace_back(std::make_unique<CConst1dElem>(g, static_cast<unsigned>(m_coefficients.size())));
    double c0 = 0.0;
    for (std::size_t i = 0; i + 1 < N; ++i) c0 += 0.5 * (y[i] + y[i + 1]) / std::sqrt(static_cast<double>(N - 1));
    m_coefficients.push_back(c0);
}

// Neighbouring elements overlap at their common end, so a point there lies in two of them.
// The value must not depend on where this thread's search happened to start: the element
// that counts is always the first one (in element order) that contains x.
std::size_t CFixedElementFunction::firstContaining(std::size_t begin, std::size_t found, double x) const {
    while (found > begin && m_vFuncElems[found - 1]->IsInside(*this, x)) --found;
    return found;
}

// Const for the caller, yet it moves the search position of the calling thread. Threads do not
// share a record, so no lock is needed.
double CFixedElementFunction::operator()(double x, int mode) const {
    FixedSearchState& st = m_search->states.local();
    // levelCache gets its length from m_levelStarts once per thread, so the elements must be built
    // before that thread's first evaluation.
    if (!st.initialised) {
        st.current = 0;
        st.levelCache.assign(m_levelStarts.begin(), m_levelStarts.end());
        st.initialised = true;
    }
    const std::size_t total = m_vFuncElems.size();
    if (total == 0) return 0.0;

    if (m_levelCount <= 1) {
        // Start at the element found last on this thread, so ascending evaluations do not rescan.
        const std::size_t start = st.current < total ? st.current : 0;
        for (std::size_t c = 0; c < total; ++c) {
            std::size_t idx = start + c;
            // Wraps round so that each element is tried once: starting at 3 of 5, the order is 3,
            // 4, 0, 1, 2.
            if (idx >= total) idx -= total;
            if (m_vFuncElems[idx]->IsInside(*this, x)) {
                idx = firstContaining(0, idx, x);
                st.current = idx;
                return (*m_vFuncElems[idx])(*this, x, mode);
            }
        }
        return 0.0;
    }

    double sum = 0.0;
    const std::size_t levels = m_levelStarts.size();
    // Adds one element from each level, beginning with the constant one and then going from the
    // narrowest steps to the widest. A level where no element contains x adds nothing.
    for (std::size_t l = levels; l-- > 0;) {
        const auto begin = static_cast<std::size_t>(m_levelStarts[l]);
        const std::size_t end = l + 1 < levels ? static_cast<std::size_t>(m_levelStarts[l + 1]) : begin + 1;
        const std::size_t len = end - begin;
        std::size_t cached = st.levelCache[l];
        if (cached < begin || cached >= end) cached = begin;
        for (std::size_t c = 0; c < len; ++c) {
            std::size_t idx = cached + c;
            if (idx >= end) idx -= len;
            if (m_vFuncElems[idx]->IsInside(*this, x)) {
                // Stopping at begin matters, because the element before it belongs to another
                // level and must not stand in for this one.
                idx = firstContaining(begin, idx, x);
                sum += (*m_vFuncElems[idx])(*this, x, mode);
                st.levelCache[l] = idx;
                break;
            }
        }
    }
    return sum;
}

// ---------------------------------------------------------------- CFunction

CFunction::CFunction() = default;

CFunction::CFunction(const CFunction& other)
    : m_status(other.m_status), m_imp(other.m_imp ? other.m_imp->Clone() : nullptr), m_strategy(other.m_strategy) {}

CFunction& CFunction::operator=(const CFunction& other) {
    if (this != &other) {
        // Cloned into a local first, so if Clone throws, this object keeps its old function,
        // status and strategy.
        std::unique_ptr<CFunctionImp> imp(other.m_imp ? other.m_imp->Clone() : nullptr);
        m_imp = std::move(imp);
        m_status = other.m_status;
        m_strategy = other.m_strategy;
    }
    return *this;
}

// The source is left without an implementation and evaluates to 0 from then on.
CFunction::CFunction(CFunction&&) noexcept = default;
CFunction& CFunction::operator=(CFunction&&) noexcept = default;

// A throwing constructor leaves no object to query, so the outcome goes through the status
// argument: 1 on success, 2101 for a std::exception, even where GetStrategy had set m_status to
// 2100.
CFunction::CFunction(int strategy, const std::vector<double>& x, const std::vector<double>& y, int& status)
    : m_strategy(strategy) {
    try {
        GetStrategy();
        m_imp->InitElements(x, y);
        status = 1;
        m_status = 1;
    } catch (const std::exception&) {
        status = 2101;
        throw;
    }
}

CFunction::~CFunction() = default;

// Strategy numbers differ from the type ids passed on: strategy 2 makes type 4, which ends up as
// the linear element. The new implementation has no elements until InitElements runs.
CFunctionImp* CFunction::GetStrategy() {
    try {
        std::unique_ptr<CFunctionImp> imp;
        switch (m_strategy) {
            case 1: imp = std::make_unique<CSpec1dElementFunction>(5); break;
            case 2: imp = std::make_unique<CSpec1dElementFunction>(4); break;
            case 3: imp = std::make_unique<CSpec1dElementFunction>(6); break;
            case 4: imp = std::make_unique<CSpec1dElementFunction>(7); break;
            case 5: imp = std::make_unique<CSpec1dElementFunction>(8); break;
            case 6: imp = std::make_unique<CSpec1dElementFunction>(9); break;
            case 7: imp = std::make_unique<CFixedElementFunction>(3); break;
            case 8: imp = std::make_unique<CFixedElementFunction>(2); break;
            case 9: imp = std::make_unique<CSpec1dElementFunction>(10); break;
            case 10: imp = std::make_unique<CSpec1dElementFunction>(11); break;
            case 11: imp = std::make_unique<CSpec1dElementFunction>(12); break;
            default: VEXO_THROW(std::runtime_error("Unsupported CFunction strategy."));
        }
        // Reached only for a supported strategy, so a failed call leaves m_imp as it was.
        m_imp = std::move(imp);
        return m_imp.get();
    } catch (const std::exception&) {
        m_status = 2100;
        throw;
    }
}

int CFunction::Init(int strategy, const std::vector<double>& x, const std::vector<double>& y) {
    // The old function goes first, so an unsupported strategy leaves this one empty, evaluating to
    // 0, with m_status at 2100.
    m_imp.reset();
    m_strategy = strategy;
    GetStrategy();
    m_imp->InitElements(x, y);
    m_status = 1;
    return 1;
}

int CFunction::Init(int strategy, const std::vector<double>& x, const std::vector<double>& y,
                    const std::vector<int>& params) {
    m_imp.reset();
    m_strategy = strategy;
    GetStrategy();
    m_imp->Init(x, y, params);
    m_status = 1;
    return 1;
}

double CFunction::operator()(double x, int mode) const { return m_imp ? (*m_imp)(x, mode) : 0.0; }

void CFunction::operator()(const std::vector<double>& xs, std::vector<double>& ys) const {
    // Resized before the call because the base implementation fills only as many values as ys
    // already holds.
    ys.resize(xs.size());
    if (m_imp) (*m_imp)(xs, ys);
    else std::fill(ys.begin(), ys.end(), 0.0);
}

double CFunction::Derivative(double x, int mode) const { return m_imp ? m_imp->Derivative(x, mode) : 0.0; }

double CFunction::Inverse(double y, double lo, double hi, bool& found, double& residual) const {
    return Inverse(y, (lo + hi) * 0.5, lo, hi, found, residual);
}

double CFunction::Inverse(double y, double start, double lo, double hi, bool& found, double& residual) const {
    // Without an implementation the residual of 0 does not mean a hit; found has to be checked
    // first.
    if (!m_imp) {
        found = false;
        residual = 0.0;
        return 0.0;
    }
    int f = 0;
    const double x = m_imp->Inverse(y, start, lo, hi, f, residual);
    found = f != 0;
    return x;
}

void CFunction::GetXValues(std::vector<double>& xs) const {
    if (m_imp) m_imp->GetXValues(xs);
    else xs.clear();
}

}  // namespace vexo::math
