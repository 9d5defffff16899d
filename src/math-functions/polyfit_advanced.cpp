/*
 * Fits a weighted least-squares polynomial by accumulating power sums over the points, moving held
 * coefficients to the right-hand side and solving the remaining normal equations directly or by
 * SVD. Set_Data comes first, because it resets the weights and sizes the flag and coefficient
 * arrays that the other setters index. EvalCoefficients leaves coefficients, residuals and a
 * polynomial CFunction in the members, and m_fitted tells whether that function belongs to the
 * current data and weights. IterateEvalCoefficients runs the same fit repeatedly, turning the
 * residuals of one pass into the weights of the next.
 */
#include "vexo/math/polyfit_advanced.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/math/cfunction.hpp"
#include "vexo/math/vendor_kit.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace vexo::math {

PolyFitAdvanced::PolyFitAdvanced() = default;
// Defined here because unique_ptr needs the complete CFunction type to delete it, and the header
// only forward-declares it.
PolyFitAdvanced::~PolyFitAdvanced() = default;

void PolyFitAdvanced::Set_Data(const std::vector<double>& x, const std::vector<double>& y, unsigned degree) {
    if (x.size() != y.size()) VEXO_THROW(std::runtime_error("Array-size mismatch."));
    if (x.empty()) VEXO_THROW(std::runtime_error("Must specify at least one data point."));
    // With an unchanged degree the flags and held values survive, so a new data set can be fitted
    // under the same constraints.
    if (m_coefficients.size() != degree + 1u || m_fitFlags.size() != degree + 1u) {
        m_coefficients.assign(degree + 1u, 0.0);
        m_fitFlags.assign(degree + 1u, 1);
    }
    m_degree = degree;
    m_fitted = 0;
    m_x = x;
    m_y = y;
    // Weights go back to 1 on every call, so Set_Weights has to follow Set_Data.
    m_weights.assign(x.size(), 1.0);
    double maxAbs = 0.0;
    for (double v : x) maxAbs = std::max(maxAbs, std::fabs(v));
    m_scale = maxAbs > 0.0 ? 1.0 / maxAbs : 1.0;
}

void PolyFitAdvanced::Set_Weights(const std::vector<double>& w) {
    // The size is not checked until a fit runs. Clearing m_fitted makes Get_FunctionValues return
    // zeros until then.
    m_weights = w;
    m_fitted = 0;
}

int PolyFitAdvanced::Set_ParameterFree(int flag, unsigned index) {
    // The second test matters before Set_Data: m_degree is 0 then, so index 0 passes the first
    // test although the flag list is still empty.
    if (index > m_degree || index >= m_fitFlags.size()) return 0;
    m_fitFlags[index] = flag;
    return 1;
}

int PolyFitAdvanced::Set_ParameterValue(double value, unsigned index) {
    if (index > m_degree || index >= m_coefficients.size()) return 0;
    // Only a held coefficient keeps this value; the next fit overwrites a free one.
    m_coefficients[index] = value;
    return 1;
}

PolyFitAdvanced::ERRORCODE PolyFitAdvanced::EvalCoefficients() {
    const std::size_t n = m_x.size();
    const unsigned d = m_degree;
    if (m_y.size() != n || m_weights.size() != n || n == 0 || m_coefficients.size() != d + 1u ||
        m_fitFlags.size() != d + 1u) {
        VEXO_THROW(std::runtime_error("PolyFitAdvanced::EvalCoefficients(): array-size mismatch."));
    }
    m_fitted = 0;
    unsigned F = 0;
    for (int f : m_fitFlags) F += f > 0 ? 1 : 0;
    // With everything held, no system is solved: the previous error code is returned and m_fitted
    // stays 0.
    if (F == 0) return m_errorCode;
    if (n < F) VEXO_THROW(std::runtime_error("PolyFitAdvanced::EvalCoefficients(): iNumPara > size."));

    // p[k] is m_scale^k. Solving for z[m] = c[m] / p[m] and multiplying row j by p[j] turns each
    // matrix entry into S[j + m] * p[j + m], which keeps high powers from dwarfing low ones. For x
    // = {0, 2, 4}, unit weights and degree 2, the scale is 0.25 and S[4] = 16 + 256 = 272 becomes
    // 272 / 256 = 1.0625.
    std::vector<double> p(2 * d + 1);
    p[0] = 1.0;
    for (unsigned k = 1; k <= 2 * d; ++k) p[k] = p[k - 1] * m_scale;

    m_S.assign(2 * d + 1, 0.0);
    m_T.assign(d + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // wx runs through w * x^k, so one pass fills both S[k] = sum of w x^k and T[k] = sum of w
        // x^k y. S needs 2d + 1 entries because j + m reaches 2d.
        double wx = m_weights[i];
        for (unsigned k = 0; k <= 2 * d; ++k) {
            m_S[k] += wx;
            if (k <= d) m_T[k] += wx * m_y[i];
            wx *= m_x[i];
        }
    }

    m_reducedMatrix.clear();
    m_reducedMatrix.reserve(static_cast<std::size_t>(F) * F);
    std::vector<double> rhs;
    rhs.reserve(F);
    // Rows and columns exist for free coefficients only, in ascending power and row-major order.
    // With degree 2 and c2 held at 0.5, the system is 2 x 2 and row 0 has the right-hand side T[0]
    // - 0.5 * S[2]. Held values are in original units, so they are subtracted before the row is
    // scaled by p[j].
    for (unsigned j = 0; j <= d; ++j) {
        if (m_fitFlags[j] <= 0) continue;
        double b = m_T[j];
        for (unsigned m = 0; m <= d; ++m) {
            if (m_fitFlags[m] > 0) m_reducedMatrix.push_back(m_S[j + m] * p[j + m]);
            else b -= m_S[j + m] * m_coefficients[m];
        }
        rhs.push_back(b * p[j]);
    }

    std::vector<double> z(F, 0.0);
    const ERRORCODE code = SolveNormalEquations(m_reducedMatrix, rhs, F, z);
    // z has one entry per free coefficient, hence the separate index i; multiplying by p[m] undoes
    // the scaling. This also runs after a failed solve, where z is all zeros, so free coefficients
    // become 0 and held ones stay.
    for (unsigned m = 0, i = 0; m <= d; ++m) {
        if (m_fitFlags[m] > 0) {
            m_coefficients[m] = z[i] * p[m];
            ++i;
        }
    }
    if (code != SUCCESS) {
        // No fitted function: the caller sees the code and zeros from Get_FunctionValues.
        m_function.reset();
        m_errorCode = code;
        return code;
    }

    auto function = std::make_unique<CFunction>();
    int status = 0;
    try {
        // The coefficients are passed lowest power first. The two x values are the first and last
        // points in input order, not the minimum and maximum.
        status = function->Init(4, {m_x.front(), m_x.back()}, m_coefficients);
    } catch (const std::exception&) {
        status = 0;
    }
    if (status != 1) {
        VEXO_THROW(std::runtime_error("PolyFitAdvanced::EvalCoefficients: failed to initialize polynomial CFunction."));
    }
    // The old function is replaced only once the new one is built; if building throws, m_fitted is
    // still 0 and the old one is not used.
    m_function = std::move(function);
    m_errorCode = SUCCESS;
    m_residuals.resize(n);
    // Residuals are unweighted, which the robust loop relies on when it derives new weights from
    // them.
    for (std::size_t i = 0; i < n; ++i) m_residuals[i] = m_y[i] - (*m_function)(m_x[i], 1);
    m_fitted = 1;
    return SUCCESS;
}

PolyFitAdvanced::ERRORCODE PolyFitAdvanced::EvalCoefficients(std::vector<double>& coefficients) {
    const ERRORCODE code = EvalCoefficients();
    // The caller's vector is left untouched on any other code.
    if (code == SUCCESS) coefficients = m_coefficients;
    return code;
}

PolyFitAdvanced::ERRORCODE PolyFitAdvanced::EvalCoefficients(const std::vector<double>& x, const std::vector<double>& y,
                                                             unsigned degree, std::vector<double>& coefficients) {
    Set_Data(x, y, degree);
    return EvalCoefficients(coefficients);
}

PolyFitAdvanced::ERRORCODE PolyFitAdvanced::SolveNormalEquations(const std::vector<double>& A,
                                                                 const std::vector<double>& b, unsigned F,
                                                                 std::vector<double>& z) const {
    // Zeros are set first so that every failure return hands back a zero solution.
    z.assign(F, 0.0);
    auto a = [&](unsigned r, unsigned c) { return A[static_cast<std::size_t>(r) * F + c]; };
    bool solved = false;
    if (F == 1) {
        if (std::fabs(a(0, 0)) > 1e-16) {
            z[0] = b[0] / a(0, 0);
            solved = true;
        }
    } else if (F == 2) {
        // A NaN determinant fails the comparison below and is therefore reported as singular.
        const double det = a(0, 0) * a(1, 1) - a(1, 0) * a(0, 1);
        if (std::fabs(det) > 1e-16) {
            z[1] = (a(0, 0) * b[1] - a(1, 0) * b[0]) / det;
            // Back-substitutes through the row with the larger first entry, so a tiny or zero a(0,
            // 0) is not used as divisor.
            z[0] = std::fabs(a(0, 0)) > std::fabs(a(1, 0)) ? (b[0] - z[1] * a(0, 1)) / a(0, 0)
                                                           : (b[1] - z[1] * a(1, 1)) / a(1, 0);
            solved = true;
        }
    } else if (F == 3) {
        // Elimination on the first row, without pivoting.
        const double aa = a(0, 0);
        // Rows are combined by cross-multiplication instead of division: bb * z1 + e * z2 = w is
        // row 1 with z0 eliminated, and o is the factor left on z2 once z1 is eliminated from row
        // 2 as well.
        const double bb = aa * a(1, 1) - a(0, 1) * a(1, 0);
        const double e = aa * a(1, 2) - a(0, 2) * a(1, 0);
        const double h = aa * a(2, 1) - a(2, 0) * a(0, 1);
        const double o = (aa * a(2, 2) - a(2, 0) * a(0, 2)) * bb - h * e;
        if (std::fabs(aa) > 1e-16 && std::fabs(bb) > 1e-16 && std::fabs(o) > 1e-16) {
            const double w = aa * b[1] - b[0] * a(1, 0);
            z[2] = ((aa * b[2] - b[0] * a(2, 0)) * bb - w * h) / o;
            z[1] = (w - e * z[2]) / bb;
            z[0] = (b[0] - a(0, 2) * z[2] - a(0, 1) * z[1]) / aa;
            solved = true;
        }
    } else {
        // Thin SVD of the F x F system (column-major copy of the row-major matrix).
        Matrix work{F, F, std::vector<double>(static_cast<std::size_t>(F) * F)};
        for (unsigned r = 0; r < F; ++r)
            for (unsigned c = 0; c < F; ++c) work.data[static_cast<std::size_t>(c) * F + r] = a(r, c);
        for (double v : work.data) {
            if (!std::isfinite(v)) return NON_FINITE_RESULT;
        }
        for (double v : b) {
            if (!std::isfinite(v)) return NON_FINITE_RESULT;
        }
        Matrix U{F, F, std::vector<double>(static_cast<std::size_t>(F) * F)};
        Matrix Vt{F, F, std::vector<double>(static_cast<std::size_t>(F) * F)};
        std::vector<double> s(F);
        const int info = kit::dgesvdThin(static_cast<int>(F), static_cast<int>(F), work.data.data(), s.data(),
                                         U.data.data(), Vt.data.data());
        if (info != 0) return SINGULAR_SYSTEM;
        // SvdSolve divides by each singular value, so an exact zero has to be caught here.
        for (double sv : s) {
            if (sv == 0.0) return SINGULAR_SYSTEM;
        }
        z = SvdSolve(U, s, Vt, b);
        solved = true;
    }
    if (!solved) return SINGULAR_SYSTEM;
    for (double v : z) {
        if (!std::isfinite(v)) {
            z.assign(F, 0.0);
            return NON_FINITE_RESULT;
        }
    }
    return SUCCESS;
}

std::vector<double> PolyFitAdvanced::SvdSolve(const Matrix& U, const std::vector<double>& s, const Matrix& Vt,
                                              const std::vector<double>& b) {
    if (s.size() != U.cols || Vt.rows != U.cols || Vt.cols != U.cols || b.size() != U.rows) {
        VEXO_THROW(std::invalid_argument("Invalid dimensions:\nU=(" + std::to_string(U.rows) + "," +
                                         std::to_string(U.cols) + ")\nS=(" + std::to_string(s.size()) + ")\nVtrans=(" +
                                         std::to_string(Vt.rows) + ", " + std::to_string(Vt.cols) +
                                         ")\nb=" + std::to_string(b.size())));
    }
    const std::size_t k = U.cols;
    std::vector<double> t(k, 0.0);
    // t = diag(1 / s) U^T b; the second loop then forms V t by reading Vt down its columns.
    for (std::size_t j = 0; j < k; ++j) {
        double sum = 0.0;
        for (std::size_t r = 0; r < U.rows; ++r) sum += U(r, j) * b[r];
        t[j] = sum / s[j];
    }
    std::vector<double> z(Vt.cols, 0.0);
    for (std::size_t c = 0; c < Vt.cols; ++c) {
        double sum = 0.0;
        for (std::size_t j = 0; j < k; ++j) sum += Vt(j, c) * t[j];
        z[c] = sum;
    }
    return z;
}

void PolyFitAdvanced::NormaliseWeights() {
    // Needs a nonzero sum. Weights made by the robust loop provide one, since points at or below
    // the median squared residual get at least 1 - sqrt(1/2), about 0.29.
    const double sum = std::accumulate(m_weights.begin(), m_weights.end(), 0.0);
    for (double& w : m_weights) w /= sum;
}

PolyFitAdvanced::ERRORCODE PolyFitAdvanced::IterateEvalCoefficients() {
    const std::size_t n = m_x.size();
    if (m_y.size() != n || m_weights.size() != n || n == 0) {
        VEXO_THROW(std::runtime_error("PolyFitAdvanced::IterateEvalCoefficients(): array-size mismatch."));
    }
    m_fitted = 0;
    m_iterations = 0;
    // With every coefficient held there is nothing to fit and no residuals to weigh.
    if (std::none_of(m_fitFlags.begin(), m_fitFlags.end(), [](int f) { return f > 0; })) return m_errorCode;

    std::vector<double> q(n), previous, sorted;
    while (m_iterations < m_maxIterations) {
        ++m_iterations;
        m_fitted = 0;
        // Saved before normalising, so the convergence test compares it with new weights that are
        // not normalised either.
        previous = m_weights;
        NormaliseWeights();
        if (EvalCoefficients() != SUCCESS) {
            VEXO_THROW(std::runtime_error("IterateEvalCoefficients(): EvalCoefficients() failed."));
        }
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            q[i] = m_residuals[i] * m_residuals[i];
            total += q[i];
        }
        // The median needs only the middle order statistics, not a full sort.
        sorted = q;
        const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(n / 2);
        std::nth_element(sorted.begin(), mid, sorted.end());
        // For even n the lower middle value is the largest element before mid: {9, 1, 4, 2} gives
        // 0.5 * (2 + 4) = 3.
        const double median = n % 2 == 1 ? *mid : 0.5 * (*std::max_element(sorted.begin(), mid) + *mid);
        const double limit = median * m_outlierFactor;
        for (double& v : q) {
            if (v < limit) v = 0.0;  // an inlier
        }
        // A practically exact fit stops here, before its rounding-level residuals are turned into
        // weights.
        if (total / static_cast<double>(n) <= 1e-16) break;
        for (std::size_t i = 0; i < n; ++i) {
            double w = 0.0;
            // Inliers were zeroed in q above, so they pass this test and get 1 - |r| /
            // sqrt(limit). Residuals 1, 2, 3 have median square 4 and limit 8, giving weights
            // 0.65, 0.29 and 0. The 1e-16 keeps the division defined when the median is 0; points
            // exactly on the curve then get weight 1.
            if (q[i] < 1e-6) w = 1.0 - std::sqrt(m_residuals[i] * m_residuals[i] / (std::fabs(limit) + 1e-16));
            m_weights[i] = w < 0.0 ? 0.0 : w;
        }
        double change = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // Sums relative changes; points whose previous weight was practically 0 are skipped,
            // as the ratio would blow up.
            if (std::fabs(previous[i]) > 1e-6) change += std::fabs(m_weights[i] / previous[i] - 1.0);
        }
        if (change / static_cast<double>(n) <= 1e-6) break;
    }
    // The loop may have changed the weights after its last fit, so one more fit brings
    // coefficients and residuals in line with them. Reaching m_maxIterations ends here too and is
    // not an error.
    NormaliseWeights();
    m_fitted = 0;
    if (EvalCoefficients() != SUCCESS) {
        VEXO_THROW(std::runtime_error(" IterateEvalCoefficients(): EvalCoefficients() failed."));
    }
    return SUCCESS;
}

int PolyFitAdvanced::Get_Coefficients(std::vector<double>& coefficients) const {
    coefficients = m_coefficients;
    return m_errorCode;
}

void PolyFitAdvanced::Get_FunctionValues(const std::vector<double>& xs, std::vector<double>& ys) const {
    // m_function can outlive its data, because Set_Data and Set_Weights only clear m_fitted; both
    // conditions are needed.
    if (m_function && m_fitted > 0) {
        (*m_function)(xs, ys);
    } else {
        ys.assign(xs.size(), 0.0);
    }
}

}  // namespace vexo::math
