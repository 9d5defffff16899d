#pragma once
// Points and geometry elements of function objects: a point carries one
// coordinate; a geometry element groups points by their indices in the owning
// function object's point list.

#include <vector>

namespace vexo::math {

class CFunctionImp;

class CGeomBasePoint {
public:
    explicit CGeomBasePoint(int dimension = 0) : m_dimension(dimension) {}
    CGeomBasePoint(const CGeomBasePoint&) = default;
    virtual ~CGeomBasePoint() = default;
    virtual CGeomBasePoint& operator=(const CGeomBasePoint& other);
    virtual CGeomBasePoint* Clone() const = 0;
    virtual double GetCoordinate() const = 0;

    int GetDimension() const { return m_dimension; }

protected:
    int m_dimension;
};

class CGeomPoint1d : public CGeomBasePoint {
public:
    explicit CGeomPoint1d(double x = 0.0) : CGeomBasePoint(1), m_x(x) {}
    CGeomPoint1d(const CGeomPoint1d&) = default;
    CGeomPoint1d& operator=(const CGeomBasePoint& other) override;
    CGeomPoint1d* Clone() const override { return new CGeomPoint1d(*this); }
    double GetCoordinate() const override { return m_x; }

private:
    double m_x;
};

class CGeomBaseElem {
public:
    CGeomBaseElem() = default;
    CGeomBaseElem(const CGeomBaseElem&) = default;
    virtual ~CGeomBaseElem() = default;
    virtual CGeomBaseElem* Clone() const = 0;
    /// 1 when x lies inside, else 0.
    virtual int IsInside(const CFunctionImp& function, double x) const = 0;
    /// Coordinate length.
    virtual double GetLength(const CFunctionImp& function) const = 0;
    /// Length in point-index units.
    virtual double GetIndexLength() const = 0;
    virtual unsigned GetPointIndex(unsigned i) const = 0;
    virtual int GetNumPoints() const = 0;
    virtual int GetTypeId() const = 0;
    /// Number of point indices held (a Haar bar holds a third, its sign change).
    virtual int GetNumIndices() const { return GetNumPoints(); }

protected:
    CGeomBaseElem& operator=(const CGeomBaseElem&) = default;
};

/// A bar between two points, optionally with a third (the Haar sign-change point).
class CBar1dElem : public CGeomBaseElem {
public:
    CBar1dElem(unsigned first, unsigned last) : m_indices{first, last} {}
    CBar1dElem(unsigned first, unsigned last, unsigned third) : m_indices{first, last, third} {}
    CBar1dElem(const CBar1dElem&) = default;
    virtual CBar1dElem& operator=(const CGeomBaseElem& other);

    CBar1dElem* Clone() const override { return new CBar1dElem(*this); }
    int IsInside(const CFunctionImp& function, double x) const override;
    double GetLength(const CFunctionImp& function) const override;
    double GetIndexLength() const override;
    unsigned GetPointIndex(unsigned i) const override { return i < m_indices.size() ? m_indices[i] : 0; }
    int GetNumPoints() const override { return 2; }
    int GetTypeId() const override { return 1; }
    int GetNumIndices() const override { return static_cast<int>(m_indices.size()); }

private:
    std::vector<unsigned> m_indices;
};

/// The whole support: the function object's points 0 and 1.
class CSpec1dElem : public CGeomBaseElem {
public:
    CSpec1dElem() = default;
    CSpec1dElem(const CSpec1dElem&) = default;
    virtual CSpec1dElem& operator=(const CGeomBaseElem&) { return *this; }

    CSpec1dElem* Clone() const override { return new CSpec1dElem(*this); }
    int IsInside(const CFunctionImp& function, double x) const override;
    double GetLength(const CFunctionImp& function) const override;
    double GetIndexLength() const override { return 1.0; }
    unsigned GetPointIndex(unsigned i) const override { return i < 2 ? i : 0; }
    int GetNumPoints() const override { return 2; }
    int GetTypeId() const override { return 2; }
};

}  // namespace vexo::math
