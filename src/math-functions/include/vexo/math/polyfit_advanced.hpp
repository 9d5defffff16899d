#pragma once
// Weighted least-squares polynomial fit y = c0 + c1 x + ... + cd x^d in which any
// coefficient can be held at a given value, with an optional robust re-weighting.
//
//   PolyFitAdvanced fit;
//   fit.Set_Data(x, y, 2);
//   fit.Set_ParameterFree(0, 2);        // hold c2 ...
//   fit.Set_ParameterValue(0.5, 2);     // ... at 0.5
//   if (fit.EvalCoefficients() == PolyFitAdvanced::SUCCESS) fit.Get_Coefficients(c);

#include <cstddef>
#include <memory>
#include <vector>

namespace vexo::math {

class CFunction;

class PolyFitAdvanced {
public:
    enum ERRORCODE {
        SUCCESS = 1,
        /// The reduced normal system is singular (a pivot or determinant at most
        /// 1e-16, or a zero singular value).
        SINGULAR_SYSTEM = 2,
        /// The solution is not finite.
        NON_FINITE_RESULT = 3,
    };

    /// Column-major dense matrix of the singular-value solve.
    struct Matrix {
        std::size_t rows = 0;
        std::size_t cols = 0;
        std::vector<double> data;
        double operator()(std::size_t r, std::size_t c) const { return data[c * rows + r]; }
    };

    PolyFitAdvanced();
    PolyFitAdvanced(const PolyFitAdvanced&) = delete;
    PolyFitAdvanced& operator=(const PolyFitAdvanced&) = delete;
    ~PolyFitAdvanced();

    /// Stores the points with weight 1 each and scale 1 / max |x| (1 when all x are
    /// 0). A new degree makes all degree + 1 coefficients free with value 0.
    void Set_Data(const std::vector<double>& x, const std::vector<double>& y, unsigned degree);
    /// One weight per point (checked by the fit).
    void Set_Weights(const std::vector<double>& w);
    /// flag > 0 frees coefficient index, otherwise holds it. 0 when index > degree, else 1.
    int Set_ParameterFree(int flag, unsigned index);
    /// The value of a held coefficient. 0 when index > degree, else 1.
    int Set_ParameterValue(double value, unsigned index);

    /// One weighted fit of the free coefficients. SUCCESS builds the fitted
    /// polynomial; a singular system returns another code, keeps the affected
    /// free coefficients at 0 and builds nothing.
    ERRORCODE EvalCoefficients();
    ERRORCODE EvalCoefficients(std::vector<double>& coefficients);
    ERRORCODE EvalCoefficients(const std::vector<double>& x, const std::vector<double>& y, unsigned degree,
                               std::vector<double>& coefficients);
    /// Robust fit: refits with weights from the residuals (points far above the
    /// median squared residual get weight 0) until the weights settle.
    ERRORCODE IterateEvalCoefficients();

    /// Copies the degree + 1 coefficients (lowest power first); returns the error code.
    int Get_Coefficients(std::vector<double>& coefficients) const;
    /// The fitted polynomial at xs; zeros when there is no valid fit.
    void Get_FunctionValues(const std::vector<double>& xs, std::vector<double>& ys) const;
    const std::vector<double>& Get_Residuals() const { return m_residuals; }
    const std::vector<double>& Get_Weights() const { return m_weights; }
    int Get_IterationCount() const { return m_iterations; }
    bool IsFitted() const { return m_fitted > 0; }

    /// z = V diag(1 / s) U^T b. Throws std::invalid_argument "Invalid dimensions:..."
    /// when the shapes do not fit.
    static std::vector<double> SvdSolve(const Matrix& U, const std::vector<double>& s, const Matrix& Vt,
                                        const std::vector<double>& b);

private:
    ERRORCODE SolveNormalEquations(const std::vector<double>& A, const std::vector<double>& b, unsigned F,
                                   std::vector<double>& z) const;
    void NormaliseWeights();

    std::vector<double> m_x, m_y, m_weights;
    std::vector<double> m_coefficients;
    std::vector<int> m_fitFlags;
    std::vector<double> m_S, m_T;
    std::vector<double> m_reducedMatrix;
    std::vector<double> m_residuals;
    double m_scale = 1.0;
    ERRORCODE m_errorCode = SUCCESS;
    unsigned m_degree = 0;
    int m_maxIterations = 100;
    int m_fitted = 0;
    double m_outlierFactor = 2.0;
    int m_iterations = 0;
    std::unique_ptr<CFunction> m_function;
};

}  // namespace vexo::math
