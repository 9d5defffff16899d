#pragma once
// One-dimensional function objects y = f(x), chosen by a strategy id and built
// from x and y data (and optional integer parameters).
//
// Strategies: 1 step table, 2 linear table, 3 cubic spline, 4 polynomial,
// 5 polynomial inside a range (identity outside), 6 real-exponent polynomial
// (tangent outside), 7 piecewise linear elements, 8 Haar hierarchy,
// 9 HPC correction polynomial, 10 Akima curve, 11 Akima curve without undershoot.
//
//   CFunction f;
//   f.Init(4, {lo, hi}, {c0, c1, c2});
//   double y = f(x, 1);
//   bool found; double residual;
//   double x0 = f.Inverse(y, lo, hi, found, residual);

#include "vexo/math/function_elements.hpp"
#include "vexo/math/geometry_elements.hpp"

#include <memory>
#include <vector>

namespace vexo::math {

/// The implementation behind a CFunction: points, geometry elements, function
/// elements and one shared coefficient list.
class CFunctionImp {
public:
    CFunctionImp() = default;
    CFunctionImp& operator=(const CFunctionImp&) = delete;
    virtual ~CFunctionImp();

    virtual CFunctionImp* Clone() const = 0;
    /// Stores params, then InitElements(x, y).
    virtual void Init(const std::vector<double>& x, const std::vector<double>& y, const std::vector<int>& params);
    virtual void InitElements(const std::vector<double>& x, const std::vector<double>& y) = 0;
    virtual double operator()(double x, int mode) const = 0;
    /// ys[i] = f(xs[i], 1) for i below min(xs.size(), ys.size()); ys is not resized.
    virtual void operator()(const std::vector<double>& xs, std::vector<double>& ys) const;
    /// Central difference with step 1e-6.
    virtual double Derivative(double x, int mode) const;
    /// Newton-Raphson from start, then bisection on [lo, hi]; found is 1 or 0.
    virtual double Inverse(double y, double start, double lo, double hi, int& found, double& residual) const;
    /// Inverts ys[i] for i below min(ys.size(), xs.size()), each starting from the
    /// previous solution; xs is not resized, found and residuals are.
    virtual void Inverse(const std::vector<double>& ys, std::vector<double>& xs, double start, double lo, double hi,
                         std::vector<int>& found, std::vector<double>& residuals) const;
    /// The coordinate of every point, in point order.
    virtual void GetXValues(std::vector<double>& xs) const;
    /// 1 for CSpec1dElementFunction, 2 for CFixedElementFunction.
    virtual int GetFunctionType() const = 0;

    double GetPointCoordinate(unsigned j) const { return m_points[j]->GetCoordinate(); }
    const CGeomBaseElem& GetGeomElem(int i) const { return *m_geomElems[static_cast<std::size_t>(i)]; }
    double GetCoefficient(unsigned k) const { return m_coefficients[k]; }
    const std::vector<double>& GetCoefficients() const { return m_coefficients; }
    const std::vector<int>& GetParameters() const { return m_params; }
    int GetLevelCount() const { return m_levelCount; }
    std::size_t GetNumPoints() const { return m_points.size(); }
    std::size_t GetNumGeomElems() const { return m_geomElems.size(); }
    std::size_t GetNumFuncElems() const { return m_vFuncElems.size(); }
    const CFuncBaseElem& GetFuncElem(std::size_t i) const { return *m_vFuncElems[i]; }

protected:
    CFunctionImp(const CFunctionImp& other);

    int m_levelCount = 0;
    std::vector<int> m_params;
    std::vector<std::unique_ptr<CGeomBasePoint>> m_points;
    std::vector<std::unique_ptr<CGeomBaseElem>> m_geomElems;
    std::vector<std::unique_ptr<CFuncBaseElem>> m_vFuncElems;
    std::vector<double> m_coefficients;
};

/// One function element over the whole support (strategies 1 to 6 and 9 to 11).
class CSpec1dElementFunction : public CFunctionImp {
public:
    explicit CSpec1dElementFunction(int elementTypeId) : m_typeId(elementTypeId) {}
    CSpec1dElementFunction* Clone() const override { return new CSpec1dElementFunction(*this); }
    void InitElements(const std::vector<double>& x, const std::vector<double>& y) override;
    void InitSpec1dElem(const std::vector<double>& x, const std::vector<double>& y);
    double operator()(double x, int mode) const override;
    void operator()(const std::vector<double>& xs, std::vector<double>& ys) const override;
    double Derivative(double x, int mode) const override;
    double Inverse(double y, double start, double lo, double hi, int& found, double& residual) const override;
    void Inverse(const std::vector<double>& ys, std::vector<double>& xs, double start, double lo, double hi,
                 std::vector<int>& found, std::vector<double>& residuals) const override;
    void GetXValues(std::vector<double>& xs) const override;
    int GetFunctionType() const override { return 1; }
    int GetElementTypeId() const { return m_typeId; }

private:
    CSpec1dElementFunction(const CSpec1dElementFunction&) = default;
    const CFuncBaseElem& Element() const;

    int m_typeId;
};

/// Per-thread search positions of a CFixedElementFunction.
class FixedElementSearchCache;

/// Many local elements: one level of bars (strategy 7, linear elements) or a Haar
/// hierarchy of levels (strategy 8).
class CFixedElementFunction : public CFunctionImp {
public:
    /// kind 1 constant, 2 Haar, anything else linear elements.
    explicit CFixedElementFunction(int elementKind);
    ~CFixedElementFunction() override;
    CFixedElementFunction* Clone() const override { return new CFixedElementFunction(*this); }
    void InitElements(const std::vector<double>& x, const std::vector<double>& y) override;
    void InitLevels(const std::vector<double>& x, const std::vector<double>& y);
    void InitHaar(const std::vector<double>& x, const std::vector<double>& y);
    double operator()(double x, int mode) const override;
    int GetFunctionType() const override { return 2; }
    int GetElementKind() const { return m_elementKind; }
    const std::vector<int>& GetLevelStarts() const { return m_levelStarts; }

private:
    CFixedElementFunction(const CFixedElementFunction& other);
    std::size_t firstContaining(std::size_t begin, std::size_t found, double x) const;

    int m_elementKind;
    std::vector<int> m_levelStarts;
    std::unique_ptr<FixedElementSearchCache> m_search;
};

/// Handle around a function implementation chosen by strategy id.
class CFunction {
public:
    /// No implementation, status 1.
    CFunction();
    CFunction(const CFunction& other);
    CFunction& operator=(const CFunction& other);
    CFunction(CFunction&&) noexcept;
    CFunction& operator=(CFunction&&) noexcept;
    /// Builds the strategy from x and y; status = 1, or 2101 with the exception rethrown.
    CFunction(int strategy, const std::vector<double>& x, const std::vector<double>& y, int& status);
    virtual ~CFunction();

    /// Replaces the implementation; returns 1. Errors are rethrown (status 2100
    /// and no implementation when the strategy is unsupported).
    int Init(int strategy, const std::vector<double>& x, const std::vector<double>& y);
    int Init(int strategy, const std::vector<double>& x, const std::vector<double>& y, const std::vector<int>& params);

    /// f(x); 0 without implementation. Every caller passes mode 1.
    double operator()(double x, int mode = 1) const;
    /// ys resized to xs; zeros without implementation.
    void operator()(const std::vector<double>& xs, std::vector<double>& ys) const;
    /// f'(x); 0 without implementation.
    double Derivative(double x, int mode = 1) const;
    /// The x in [lo, hi] with f(x) = y, searched from (lo + hi) / 2.
    double Inverse(double y, double lo, double hi, bool& found, double& residual) const;
    double Inverse(double y, double start, double lo, double hi, bool& found, double& residual) const;
    /// The support's x values (empty without implementation).
    void GetXValues(std::vector<double>& xs) const;

    int GetStatus() const { return m_status; }
    int GetStrategyId() const { return m_strategy; }
    const CFunctionImp* GetImplementation() const { return m_imp.get(); }

private:
    CFunctionImp* GetStrategy();

    int m_status = 1;
    std::unique_ptr<CFunctionImp> m_imp;
    int m_strategy = 0;
};

}  // namespace vexo::math
