#pragma once
// Function elements: each evaluates one piece of a function object on one
// geometry element (value, vector value, derivative, inverse, x values).
//
// Type ids: 1 CConst1dElem, 2 CHaar1dElem, 3 CLinear1dElem, 4 CSpec1dLinearElem,
// 5 CSpec1dConstElem, 6 CSpec1dCubicSplineElem, 7 CSpec1dIntPolynomElemXAll,
// 8 CSpec1dIntPolynomElemXCopyExt, 9 CSpec1dRealPolynomElemXDerivExt,
// 10 CSpec1dIntPolynomElemHPCExt, 11 CSpec1dAkimaElem, 12 CSpec1dAkimaPosConstrainedElem.

#include "vexo/math/splines.hpp"

#include <memory>
#include <vector>

namespace vexo::math {

class CFunctionImp;

class CFuncBaseElem {
public:
    explicit CFuncBaseElem(int geomIndex, std::vector<unsigned> coeffIndices = {})
        : m_geomIndex(geomIndex), m_coeffIndices(std::move(coeffIndices)) {}
    CFuncBaseElem(const CFuncBaseElem&) = default;
    virtual ~CFuncBaseElem() = default;

    /// Copies geometry index and coefficient indices; classes copy their own data
    /// when the source has the same type id.
    virtual CFuncBaseElem& operator=(const CFuncBaseElem& other);
    virtual CFuncBaseElem* Clone() const = 0;
    /// Vector value: ys resized to the size of xs.
    virtual void operator()(const CFunctionImp& f, const std::vector<double>& xs, std::vector<double>& ys,
                            int mode) const;
    virtual double operator()(const CFunctionImp& f, double x, int mode) const = 0;
    /// Central difference (f(x + 1e-6) - f(x - 1e-6)) / 2e-6 unless overridden.
    virtual double Derivative(const CFunctionImp& f, double x, int mode) const;
    /// Safeguarded Newton search on [lo, hi]; found = 0 when y is not bracketed or
    /// |f(x) - y| > 1e-6. Never throws.
    virtual double Inverse(const CFunctionImp& f, double y, double start, double lo, double hi, int& found,
                           double& residual, int mode) const;
    /// Each inversion starts from the previous solution; outputs resized to ys.
    virtual void Inverse(const CFunctionImp& f, const std::vector<double>& ys, std::vector<double>& xs, double start,
                         double lo, double hi, std::vector<int>& found, std::vector<double>& residuals, int mode) const;
    virtual void GetXValues(const CFunctionImp& f, std::vector<double>& xs) const;
    virtual int GetTypeId() const = 0;

    int IsInside(const CFunctionImp& f, double x) const;
    int GetGeomIndex() const { return m_geomIndex; }
    const std::vector<unsigned>& GetCoeffIndices() const { return m_coeffIndices; }

protected:
    int m_geomIndex;
    std::vector<unsigned> m_coeffIndices;
};

/// c / sqrt(L) on a bar of index length L.
class CConst1dElem : public CFuncBaseElem {
public:
    CConst1dElem(int geomIndex, unsigned coeffIndex) : CFuncBaseElem(geomIndex, {coeffIndex}) {}
    CConst1dElem* Clone() const override { return new CConst1dElem(*this); }
    using CFuncBaseElem::operator();
    double operator()(const CFunctionImp& f, double x, int mode) const override;
    int GetTypeId() const override { return 1; }
};

/// +-c / sqrt(L), negative right of the sign change (mode 2: c on both sides).
class CHaar1dElem : public CFuncBaseElem {
public:
    CHaar1dElem(int geomIndex, unsigned coeffIndex) : CFuncBaseElem(geomIndex, {coeffIndex}) {}
    CHaar1dElem* Clone() const override { return new CHaar1dElem(*this); }
    using CFuncBaseElem::operator();
    double operator()(const CFunctionImp& f, double x, int mode) const override;
    int GetTypeId() const override { return 2; }
};

/// (1 - t) c0 + t c1 along the bar.
class CLinear1dElem : public CFuncBaseElem {
public:
    CLinear1dElem(int geomIndex, unsigned coeff0, unsigned coeff1) : CFuncBaseElem(geomIndex, {coeff0, coeff1}) {}
    CLinear1dElem* Clone() const override { return new CLinear1dElem(*this); }
    using CFuncBaseElem::operator();
    double operator()(const CFunctionImp& f, double x, int mode) const override;
    int GetTypeId() const override { return 3; }
};

/// Per-thread cached table interval of the table elements.
class ThreadIntervalCache;

/// Shared parts of the linear and step tables: knots, values and a per-thread interval.
class CSpec1dTableElemBase : public CFuncBaseElem {
public:
    CSpec1dTableElemBase(int geomIndex, const std::vector<double>& x, const std::vector<double>& y);
    CSpec1dTableElemBase(const CSpec1dTableElemBase& other);
    ~CSpec1dTableElemBase() override;
    CFuncBaseElem& operator=(const CFuncBaseElem& other) override;
    void GetXValues(const CFunctionImp& f, std::vector<double>& xs) const override;

protected:
    /// Interval i with X[i] <= x < X[i + 1] searched from start (two passes), or
    /// -1 for x >= X[n-1], -2 for x < X[0], -3 when nothing fits.
    long Locate(double x, std::size_t& start) const;
    std::size_t& CachedInterval() const;

    std::vector<double> m_X, m_Y;
    std::unique_ptr<ThreadIntervalCache> m_cache;
};

/// Linear table: one value per knot.
class CSpec1dLinearElem : public CSpec1dTableElemBase {
public:
    CSpec1dLinearElem(int geomIndex, const std::vector<double>& x, const std::vector<double>& y);
    CSpec1dLinearElem* Clone() const override { return new CSpec1dLinearElem(*this); }
    void operator()(const CFunctionImp& f, const std::vector<double>& xs, std::vector<double>& ys,
                    int mode) const override;
    double operator()(const CFunctionImp& f, double x, int mode) const override;
    double Derivative(const CFunctionImp& f, double x, int mode) const override;
    int GetTypeId() const override { return 4; }

private:
    double ValueAt(double x, std::size_t& interval) const;
};

/// Step table: one value per interval.
class CSpec1dConstElem : public CSpec1dTableElemBase {
public:
    CSpec1dConstElem(int geomIndex, const std::vector<double>& x, const std::vector<double>& y);
    CSpec1dConstElem* Clone() const override { return new CSpec1dConstElem(*this); }
    using CFuncBaseElem::operator();
    double operator()(const CFunctionImp& f, double x, int mode) const override;
    double Derivative(const CFunctionImp&, double, int) const override { return 0.0; }
    int GetTypeId() const override { return 5; }
};

class CSpec1dCubicSplineElem : public CFuncBaseElem {
public:
    /// y holds n values, then n second derivatives.
    CSpec1dCubicSplineElem(int geomIndex, const std::vector<double>& x, const std::vector<double>& y);
    CSpec1dCubicSplineElem* Clone() const override { return new CSpec1dCubicSplineElem(*this); }
    CFuncBaseElem& operator=(const CFuncBaseElem& other) override;
    void operator()(const CFunctionImp& f, const std::vector<double>& xs, std::vector<double>& ys,
                    int mode) const override;
    double operator()(const CFunctionImp& f, double x, int mode) const override;
    void GetXValues(const CFunctionImp& f, std::vector<double>& xs) const override;
    int GetTypeId() const override { return 6; }

private:
    std::vector<double> m_X, m_Y, m_Y2;
    CCubicSpline m_spline;
};

/// Coefficients c0..cd (lowest power first); an empty list is the zero polynomial.
class CPolynomElemBase : public CFuncBaseElem {
public:
    CPolynomElemBase(int geomIndex, const std::vector<double>& coefficients);
    CFuncBaseElem& operator=(const CFuncBaseElem& other) override;
    double P(double x) const;
    double DP(double x) const;
    const std::vector<double>& GetCoefficients() const { return m_coeffs; }
    unsigned GetDegree() const { return m_degree; }

protected:
    std::vector<double> m_coeffs;
    unsigned m_degree;
};

/// P(x) everywhere.
class CSpec1dIntPolynomElemXAll : public CPolynomElemBase {
public:
    CSpec1dIntPolynomElemXAll(int geomIndex, const std::vector<double>& y) : CPolynomElemBase(geomIndex, y) {}
    CSpec1dIntPolynomElemXAll* Clone() const override { return new CSpec1dIntPolynomElemXAll(*this); }
    using CFuncBaseElem::operator();
    double operator()(const CFunctionImp&, double x, int) const override { return P(x); }
    double Derivative(const CFunctionImp&, double x, int) const override { return DP(x); }
    int GetTypeId() const override { return 7; }
};

/// P(x) inside [lo, hi], x itself outside.
class CSpec1dIntPolynomElemXCopyExt : public CPolynomElemBase {
public:
    CSpec1dIntPolynomElemXCopyExt(int geomIndex, const std::vector<double>& x, const std::vector<double>& y);
    CSpec1dIntPolynomElemXCopyExt* Clone() const override { return new CSpec1dIntPolynomElemXCopyExt(*this); }
    CFuncBaseElem& operator=(const CFuncBaseElem& other) override;
    using CFuncBaseElem::operator();
    double operator()(const CFunctionImp& f, double x, int mode) const override;
    double Derivative(const CFunctionImp& f, double x, int mode) const override;
    int GetTypeId() const override { return 8; }
    double GetLo() const { return m_lo; }
    double GetHi() const { return m_hi; }

private:
    bool Inside(double x) const { return m_lo - 1e-10 <= x && x <= m_hi + 1e-10; }
    double m_lo, m_hi;
};

/// x^(a b) P(x^a) inside [lo, hi], continued by the tangent outside.
class CSpec1dRealPolynomElemXDerivExt : public CPolynomElemBase {
public:
    CSpec1dRealPolynomElemXDerivExt(int geomIndex, const std::vector<double>& x, const std::vector<double>& y, double b,
                                    double a);
    CSpec1dRealPolynomElemXDerivExt* Clone() const override { return new CSpec1dRealPolynomElemXDerivExt(*this); }
    CFuncBaseElem& operator=(const CFuncBaseElem& other) override;
    using CFuncBaseElem::operator();
    double operator()(const CFunctionImp& f, double x, int mode) const override;
    double Derivative(const CFunctionImp& f, double x, int mode) const override;
    int GetTypeId() const override { return 9; }
    double GetLo() const { return m_lo; }
    double GetHi() const { return m_hi; }

private:
    bool Inside(double x) const { return m_lo - 1e-10 <= x && x <= m_hi + 1e-10; }
    double InsideValue(double x) const;
    double InsideDerivative(double x) const;
    double m_lo, m_hi, m_b, m_a;
};

/// P(x) inside [lo, hi]; outside the correction P(B) - B fades into the identity
/// with a Gaussian of width factor k.
class CSpec1dIntPolynomElemHPCExt : public CPolynomElemBase {
public:
    CSpec1dIntPolynomElemHPCExt(int geomIndex, const std::vector<double>& x, const std::vector<double>& y);
    CSpec1dIntPolynomElemHPCExt* Clone() const override { return new CSpec1dIntPolynomElemHPCExt(*this); }
    CFuncBaseElem& operator=(const CFuncBaseElem& other) override;
    void operator()(const CFunctionImp& f, const std::vector<double>& xs, std::vector<double>& ys,
                    int mode) const override;
    double operator()(const CFunctionImp& f, double x, int mode) const override;
    double Derivative(const CFunctionImp& f, double x, int mode) const override;
    int GetTypeId() const override { return 10; }
    virtual double ValueWithExtension(double x) const;
    virtual double DerivativeWithExtension(double x) const;

private:
    bool Inside(double x) const { return m_lo - 1e-10 <= x && x <= m_hi + 1e-10; }
    double Outside(double x, double pLo, double pHi) const;
    double m_lo, m_hi, m_k;
};

/// max(lower bound, Hermite curve through knots, values and slopes).
class CSpec1dAkimaElem : public CFuncBaseElem {
public:
    /// y holds n values, n slopes and optionally the lower bound.
    CSpec1dAkimaElem(int geomIndex, const std::vector<double>& x, const std::vector<double>& y);
    CSpec1dAkimaElem* Clone() const override { return new CSpec1dAkimaElem(*this); }
    CFuncBaseElem& operator=(const CFuncBaseElem& other) override;
    void operator()(const CFunctionImp& f, const std::vector<double>& xs, std::vector<double>& ys,
                    int mode) const override;
    double operator()(const CFunctionImp& f, double x, int mode) const override;
    void GetXValues(const CFunctionImp& f, std::vector<double>& xs) const override;
    int GetTypeId() const override { return 11; }
    double GetLowerBound() const { return m_lowerBound; }

protected:
    virtual int ConstraintMode() const { return 0; }
    std::vector<double> m_X, m_Y, m_S;
    double m_lowerBound;
    CAkima m_akima;
};

/// As CSpec1dAkimaElem, without undershoot below the interval's smaller knot value.
class CSpec1dAkimaPosConstrainedElem : public CSpec1dAkimaElem {
public:
    using CSpec1dAkimaElem::CSpec1dAkimaElem;
    CSpec1dAkimaPosConstrainedElem* Clone() const override { return new CSpec1dAkimaPosConstrainedElem(*this); }
    int GetTypeId() const override { return 12; }

protected:
    int ConstraintMode() const override { return 1; }
};

}  // namespace vexo::math
