/*
 * Finds polynomial roots as eigenvalues of a companion matrix and uses them to bound the stretch
 * around a point where a polynomial rises. polynomialRoots allocates the storage and leaves the
 * work to polynomialRootsImpl, which callers with their own buffers can use directly.
 * monotonicPolyRange differentiates its polynomial, checks the slope at the point, and takes the
 * nearest real roots of the derivative as limits.
 */
#include "vexo/math/polynomials.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/math/vendor_kit.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vexo::math {

void polynomialRoots(std::uint64_t n, const double* coefficients, std::vector<std::complex<double>>& roots) {
    // Must come before n - 1 is formed: n is unsigned, so n = 0 would wrap to a huge size for the
    // buffers below.
    if (n < 2) VEXO_THROW(std::out_of_range("Too few coefficients."));
    const std::uint64_t d = n - 1;
    std::vector<double> matrix(d * d), wr(d), wi(d), work(6 * d);
    detail::polynomialRootsImpl(n, coefficients, roots, matrix.data(), wr.data(), wi.data(), work.data());
}

namespace detail {

void polynomialRootsImpl(std::uint64_t n, const double* c, std::vector<std::complex<double>>& roots, double* matrix,
                         double* wr, double* wi, double* work) {
    if (n < 2) VEXO_THROW(std::out_of_range("Too few coefficients."));
    const double lead = c[n - 1];
    // Each entry of the last column is divided by this coefficient, and a zero would mean that the
    // degree is really lower than n - 1.
    if (lead == 0.0) VEXO_THROW(std::runtime_error("Highest-order coefficient must not be zero."));
    const std::uint64_t d = n - 1;
    std::fill(matrix, matrix + d * d, 0.0);
    // The matrix is stored by columns, so index i * d + (i + 1) is row i + 1 of column i.
    for (std::uint64_t i = 0; i + 1 < d; ++i) matrix[i * d + (i + 1)] = 1.0;       // subdiagonal
    // For 6 - 5x + x^2 the storage becomes {0, 1, -6, 5}: trace 5 and determinant 6, hence the
    // eigenvalues 2 and 3, which are the roots.
    for (std::uint64_t i = 0; i < d; ++i) matrix[(d - 1) * d + i] = -c[i] / lead;  // last column
    const int order = static_cast<int>(d);
    const int info = kit::dgeevEigenvalues(order, matrix, order, wr, wi, work, 6 * order);
    if (info != 0) VEXO_THROW(std::runtime_error("DGEEV failed."));
    roots.resize(d);
    for (std::uint64_t j = 0; j < d; ++j) roots[j] = std::complex<double>(wr[j], wi[j]);
}

}  // namespace detail

namespace {

void logCoefficients(vexo::logging::Logger& log, const char* title, const vigra::Polynomial<double>& p) {
    VEXO_LOG_TRACE(log) << title << [&] {
        std::ostringstream s;
        for (unsigned i = 0; i <= p.order(); ++i) s << p[i] << " ";
        return s.str();
    }();
}

}  // namespace

std::pair<double, double> monotonicPolyRange(const vigra::Polynomial<double>& f, double x0) {
    static vexo::logging::Logger log = vexo::logging::Logger::getLogger("vexo.math.monotonicPolyRange");
    const bool trace = log.isEnabled(vexo::logging::Level::TRACE);
    if (trace) logCoefficients(log, "f(x) poly: ", f);

    vigra::Polynomial<double> df(f);
    df.differentiate();
    if (trace) logCoefficients(log, "f'(x) poly: ", df);

    // Horner's scheme from the highest power down gives f'(x0). The negated comparison below also
    // rejects a NaN slope, which a plain slope <= 0 would let through.
    double slope = 0.0;
    for (int k = static_cast<int>(df.order()); k >= 0; --k) slope = slope * x0 + df[k];
    if (!(slope > 0.0)) {
        VEXO_THROW(std::runtime_error("Polynomial not strictly monotonously increasing at x0."));
    }

    // Drops leading zero coefficients, because polynomialRoots throws on them. If the order falls
    // to 0, the slope is constant and positive, there are no roots, and the range is unbounded.
    unsigned order = df.order();
    while (order > 0 && df[order] == 0.0) --order;

    std::vector<double> realRoots;
    if (order > 0) {
        std::vector<double> coeffs(order + 1);
        for (unsigned k = 0; k <= order; ++k) coeffs[k] = df[k];
        std::vector<std::complex<double>> roots;
        polynomialRoots(coeffs.size(), coeffs.data(), roots);
        for (const auto& r : roots) {
            // LAPACK reports a real eigenvalue with an imaginary part of exactly 0, so no
            // tolerance is used.
            if (r.imag() == 0.0) realRoots.push_back(r.real());
        }
    }
    if (trace) {
        std::ostringstream s;
        for (double r : realRoots) s << r << " ";
        VEXO_LOG_TRACE(log) << "Real roots: " << s.str();
    }

    constexpr double inf = std::numeric_limits<double>::infinity();
    if (realRoots.empty()) return {-inf, inf};
    std::sort(realRoots.begin(), realRoots.end());
    double lower = -inf, upper = inf;
    // The roots are ascending, so the first one above x0 is the nearest; the reverse loop does the
    // same below. For f = x^3 - 3x and x0 = 2, the slope is 9 and the roots of f' are -1 and 1.
    // None lies above, so the result is (1, infinity).
    for (double r : realRoots) {
        if (r > x0) {
            upper = r;
            break;
        }
    }
    for (auto it = realRoots.rbegin(); it != realRoots.rend(); ++it) {
        if (*it < x0) {
            lower = *it;
            break;
        }
    }
    return {lower, upper};
}

}  // namespace vexo::math
