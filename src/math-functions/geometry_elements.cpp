/*
 * Describes the geometry beneath function pieces: points with a coordinate, bars between two
 * indexed points, and a special element fixed to points 0 and 1. Elements hold no coordinates of
 * their own but look them up in the CFunctionImp passed in, so a moved point takes effect at the
 * next call. Lengths are absolute, and containment accepts end points in either order.
 */
#include "vexo/math/geometry_elements.hpp"

#include "vexo/math/cfunction.hpp"

#include <cmath>

namespace vexo::math {

CGeomBasePoint& CGeomBasePoint::operator=(const CGeomBasePoint& other) {
    m_dimension = other.m_dimension;
    return *this;
}

CGeomPoint1d& CGeomPoint1d::operator=(const CGeomBasePoint& other) {
    CGeomBasePoint::operator=(other);
    m_x = other.GetCoordinate();
    return *this;
}

CBar1dElem& CBar1dElem::operator=(const CGeomBaseElem& other) {
    // The type id is tested before the cast; an element of another type leaves the indices
    // unchanged.
    if (other.GetTypeId() == 1) m_indices = static_cast<const CBar1dElem&>(other).m_indices;
    return *this;
}

int CBar1dElem::IsInside(const CFunctionImp& f, double x) const {
    const double a = f.GetPointCoordinate(m_indices[0]);
    const double b = f.GetPointCoordinate(m_indices[1]);
    // Ascending end points get a margin of 1e-8, so rounding at a shared boundary does not exclude
    // x: for 0 and 1, x = 1.000000005 still counts as inside. Descending end points are handled by
    // the next test with exact limits.
    if (a - 1e-8 <= x && x <= b + 1e-8) return 1;
    if (b <= x && x <= a) return 1;
    return 0;
}

double CBar1dElem::GetLength(const CFunctionImp& f) const {
    return std::fabs(f.GetPointCoordinate(m_indices[1]) - f.GetPointCoordinate(m_indices[0]));
}

double CBar1dElem::GetIndexLength() const {
    // Measures distance in indices, not coordinates. Converting before subtracting keeps the
    // difference signed: 3 and 7 give -4, then 4.
    return std::fabs(static_cast<double>(m_indices[1]) - static_cast<double>(m_indices[0]));
}

int CSpec1dElem::IsInside(const CFunctionImp& f, double x) const {
    const double a = f.GetPointCoordinate(0);
    const double b = f.GetPointCoordinate(1);
    return ((a <= x && x <= b) || (b <= x && x <= a)) ? 1 : 0;
}

double CSpec1dElem::GetLength(const CFunctionImp& f) const {
    return std::fabs(f.GetPointCoordinate(1) - f.GetPointCoordinate(0));
}

}  // namespace vexo::math
