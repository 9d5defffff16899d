/*
 * Implements copying, comparing, printing and text conversion for two Dravik types, one with three
 * functional coefficients and one with a raw mass scale and its start. Writers append
 * blank-separated numbers to a shared string, and readers take them back in the same order. The
 * functional reader returns the text behind its numbers, while the physical reader returns its
 * whole input, so a caller that chains readers has to treat the two results differently.
 */
#include <vexo/calibration/constants/CalibrationConstantsDravik.hpp>

#include "text_io.hpp"

namespace vexo::calibration::Constants {

std::unique_ptr<ICloneable> CalibrationConstantsFunctionalDravik::Clone() const {
    return std::make_unique<CalibrationConstantsFunctionalDravik>(*this);
}

// Coefficients are compared with ==, without the tolerance the physical constants use, so a
// difference in the last bit makes two objects unequal. A null or foreign other fails the cast and
// gives false.
bool CalibrationConstantsFunctionalDravik::IsEqual(ICalibrationConstantsFunctionalPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalDravik>(other);
    if (!o) return false;
    return GetC0() == o->GetC0() && GetC1() == o->GetC1() && GetC2() == o->GetC2() && calibMode_ == o->GetCalibMode();
}

std::string CalibrationConstantsFunctionalDravik::ToString() const {
    std::ostringstream os;
    os << "\tCalibrationConstantsFunctionalDravik[ "
       << "c0 = " << GetC0() << ", c1 = " << GetC1() << ", c2 = " << GetC2() << ", calibMode = " << calibMode_ << "] "
       << std::endl;
    return os.str();
}

// Writes the three coefficients but not calibMode_, and the reader leaves that member as it is.
void CalibrationConstantsFunctionalDravik::SerializeToString(std::string& text) const {
    auto os = detail::preciseStream();
    os << GetC0() << ' ' << GetC1() << ' ' << GetC2() << ' ';
    text += os.str();
}

std::string CalibrationConstantsFunctionalDravik::DeserializeFromString(std::string text) {
    std::istringstream is(text);
    double c0 = 0, c1 = 0, c2 = 0;
    is >> c0 >> c1 >> c2;
    if (is.fail()) {
        VEXO_CALIB_THROW_MALFORMED("CalibrationConstantsFunctionalDravik");
    }
    SetC0(c0);
    SetC1(c1);
    SetC2(c2);
    return detail::restOfLine(is);
}

std::unique_ptr<ICloneable> CalibrationConstantsPhysicalDravik::Clone() const {
    return std::make_unique<CalibrationConstantsPhysicalDravik>(*this);
}

bool CalibrationConstantsPhysicalDravik::IsEqual(ICalibrationConstantsPhysicalPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalDravik>(other);
    if (!o) return false;
    return detail::equalWithinTolerance(measurementsPerRawMass_, o->GetMeasurementsPerRawMass()) &&
           detail::equalWithinTolerance(beginRawMass_, o->GetBeginRawMass());
}

// For nonzero m the sum equals m * raw up to rounding, and each check then shifts it by one if raw
// lies outside v / m to (v + 1) / m. With m = 10, begin 5 and raw 2.5, v is 5 + (25 - 5) = 25;
// neither check applies, so begin becomes 25.
void CalibrationConstantsPhysicalDravik::SetRawStart(double raw, double, double) {
    const double m = measurementsPerRawMass_;
    double v = beginRawMass_ + (m * raw - beginRawMass_);
    if (raw > (v + 1) / m) v += 1;
    if (v / m > raw) v -= 1;
    beginRawMass_ = v;
}

std::string CalibrationConstantsPhysicalDravik::ToString() const {
    std::ostringstream os;
    os << "\tCalibrationConstantsPhysicalDravik[ "
       << "measurements per raw mass = " << measurementsPerRawMass_ << ", begin raw mass = " << beginRawMass_ << "] "
       << std::endl;
    return os.str();
}

void CalibrationConstantsPhysicalDravik::SerializeToString(std::string& text) const {
    auto os = detail::preciseStream();
    os << beginRawMass_ << ' ' << measurementsPerRawMass_ << ' ';
    text += os.str();
}

std::string CalibrationConstantsPhysicalDravik::DeserializeFromString(std::string text) {
    // The ion-trap physical constants hand the whole text back, their two numbers included.
    std::istringstream is(text);
    double begin = 0, perRawMass = 0;
    is >> begin >> perRawMass;
    if (is.fail()) {
        VEXO_CALIB_THROW_MALFORMED("CalibrationConstantsPhysicalDravik");
    }
    beginRawMass_ = begin;
    measurementsPerRawMass_ = perRawMass;
    return text;
}

}  // namespace vexo::calibration::Constants
