/*
 * Copies, compares, prints and converts to text a pair of linear coefficients with a calibration
 * mode. The text holds just c0 and c1, so reading it back leaves the mode of the receiving object
 * alone.
 */
#include <vexo/calibration/constants/CalibrationConstantsFunctionalLinear.hpp>

#include "text_io.hpp"

namespace vexo::calibration::Constants {

std::unique_ptr<ICloneable> CalibrationConstantsFunctionalLinear::Clone() const {
    return std::make_unique<CalibrationConstantsFunctionalLinear>(*this);
}

// Coefficients may differ within the tolerance, but the mode must match exactly. A null pointer or
// another kind of constants gives false.
bool CalibrationConstantsFunctionalLinear::IsEqual(ICalibrationConstantsFunctionalPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalLinear>(other);
    if (!o) return false;
    return detail::equalWithinTolerance(GetC0(), o->GetC0()) && detail::equalWithinTolerance(GetC1(), o->GetC1()) &&
           calibMode_ == o->GetCalibMode();
}

std::string CalibrationConstantsFunctionalLinear::ToString() const {
    std::ostringstream os;
    os << "\tCalibrationConstantsFunctionalLinear[ "
       << "c0 = " << GetC0() << ", c1 = " << GetC1() << ", calibMode = " << calibMode_ << "] " << std::endl;
    return os.str();
}

void CalibrationConstantsFunctionalLinear::SerializeToString(std::string& text) const {
    auto os = detail::preciseStream();
    os << GetC0() << ' ' << GetC1() << ' ';
    text += os.str();
}

std::string CalibrationConstantsFunctionalLinear::DeserializeFromString(std::string text) {
    // The linear constants read their two numbers and hand the whole text back.
    std::istringstream is(text);
    double c0 = 0, c1 = 0;
    is >> c0 >> c1;
    // Reaching the end of the text right after c1 is not a failure; a missing or unreadable number
    // is. The setters come after this check, so refused text changes nothing.
    if (is.fail()) {
        VEXO_CALIB_THROW_MALFORMED("CalibrationConstantsFunctionalLinear");
    }
    SetC0(c0);
    SetC1(c1);
    return text;
}

}  // namespace vexo::calibration::Constants
