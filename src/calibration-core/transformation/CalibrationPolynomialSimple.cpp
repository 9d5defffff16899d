/*
 * Implements a polynomial described by its coefficients, a parent mass and an argument range, with
 * comparison, a readable dump and a one-line text form. The factories return instances already
 * held by a shared pointer, which the member serializer relies on when it asks the object for a
 * pointer to itself. That member then delegates to the free function at the end, which reads
 * values through the interface getters alone.
 */
#include <vexo/calibration/transformation/CalibrationPolynomialSimple.hpp>

#include <vexo/calibration/utilities/VectorSerialization.hpp>

#include <sstream>

namespace vexo::calibration {

namespace Transformation {

bool CalibrationPolynomialSimple::IsEqual(ICalibrationPolynomialPtr other) const {
    // A null argument and a polynomial of another kind both leave the cast empty, so either one
    // compares as unequal instead of failing.
    auto o = boost::dynamic_pointer_cast<ICalibrationPolynomialSimple>(other);
    if (!o) return false;
    if (!detail::equalWithinTolerance(minArg_, o->GetMinArg()) ||
        !detail::equalWithinTolerance(maxArg_, o->GetMaxArg()) ||
        !detail::equalWithinTolerance(parentMass_, o->GetParentMass())) {
        return false;
    }
    // Unlike the scalars above, coefficients get no tolerance: length, order and each value must
    // match, so (1,2) differs from (1,2,0).
    return coefficients_ == o->GetCoefficients();
}

std::string CalibrationPolynomialSimple::Print() const {
    std::ostringstream os;
    os << "\t\t\tCalibrationPolynomialSimple[ " << std::endl << "\t\t\t\tcoefficients = (";
    // The comma follows every value, the last included, so 1 and 2 print as (1,2,).
    for (double c : coefficients_) os << c << ",";
    os << ") " << std::endl
       << "\t\t\t\tparent mass = " << parentMass_ << std::endl
       << "\t\t\t\tArg range = [" << minArg_ << "," << maxArg_ << "]" << std::endl
       << "\t\t\t]" << std::endl;
    return os.str();
}

void CalibrationPolynomialSimple::SerializeToString(std::string& text) const {
    // shared_from_this() yields a const pointer in this const method, so constness is cast away to
    // fit the serializer's parameter, which only calls getters here. The object must already be
    // owned by a shared pointer.
    auto self = boost::dynamic_pointer_cast<ICalibrationPolynomialSimple>(
        boost::const_pointer_cast<ICalibrationPolynomial>(shared_from_this()));
    std::ostringstream os;
    SerializePolynomialSimple(self, os);
    // Appends, so whatever the caller already has in text is kept.
    text += os.str();
}

}  // namespace Transformation

ICalibrationPolynomialSimplePtr makeCalibrationPolynomialSimple() {
    return ICalibrationPolynomialSimplePtr(new Transformation::CalibrationPolynomialSimple());
}

ICalibrationPolynomialSimplePtr makeCalibrationPolynomialSimple(const std::vector<double>& coefficients,
                                                                double parentMass, double minArg, double maxArg) {
    return ICalibrationPolynomialSimplePtr(
        new Transformation::CalibrationPolynomialSimple(coefficients, parentMass, minArg, maxArg));
}

void SerializePolynomialSimple(boost::shared_ptr<ICalibrationPolynomialSimple> polynomial, std::ostream& os) {
    // The tag comes first and the field order is part of the format: coefficients, parent mass,
    // minimum, maximum, with a space after each scalar so that more text can follow directly.
    os << "V1.0CCalibPolynomial ";
    SerializeVector(polynomial->GetCoefficients(), os);
    os << polynomial->GetParentMass() << ' ' << polynomial->GetMinArg() << ' ' << polynomial->GetMaxArg() << ' ';
}

}  // namespace vexo::calibration
