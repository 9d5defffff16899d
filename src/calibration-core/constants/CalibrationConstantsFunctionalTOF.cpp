/*
 * Provides copying, comparing, printing and text conversion for TOF1 constants with three
 * coefficients and TOF2 constants with five. Both write their calibration mode behind the
 * coefficients, and both readers return what follows it, so another reader can carry on from
 * there. Values are parsed into locals and stored after the last check, which keeps an object
 * unchanged when its text is refused. The TOF2 comparison and parser are separate helpers that the
 * temperature-compensated TOF2 constants use as well.
 */
#include <vexo/calibration/constants/CalibrationConstantsFunctionalTOF.hpp>

#include "text_io.hpp"

#include <sstream>

namespace vexo::calibration::Constants {

std::unique_ptr<ICloneable> CalibrationConstantsFunctionalTOF1::Clone() const {
    return std::make_unique<CalibrationConstantsFunctionalTOF1>(*this);
}

bool CalibrationConstantsFunctionalTOF1::IsEqual(ICalibrationConstantsFunctionalPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(other);
    if (!o) return false;
    return detail::equalWithinTolerance(GetC0(), o->GetC0()) && detail::equalWithinTolerance(GetC1(), o->GetC1()) &&
           detail::equalWithinTolerance(GetC2(), o->GetC2()) && GetCalibMode() == o->GetCalibMode();
}

std::string CalibrationConstantsFunctionalTOF1::ToString() const {
    std::ostringstream os;
    // The a1 in brackets is derived from c1 and not stored: c1 = 2e6 prints a1 = 500000.
    os << "\tCalibrationConstantsFunctionalTOF1[ "
       << "c0 = " << c0_ << ", c1 = " << c1_ << ", c2 = " << c2_ << ", calibMode = " << calibMode_
       << " (corresponding to a1 = " << 1e12 / c1_ << ")] " << std::endl;
    return os.str();
}

void CalibrationConstantsFunctionalTOF1::SerializeToString(std::string& text) const {
    auto os = detail::preciseStream();
    os << c0_ << ' ' << c1_ << ' ' << c2_ << ' ' << calibMode_ << ' ';
    text += os.str();
}

std::string CalibrationConstantsFunctionalTOF1::DeserializeFromString(std::string text) {
    std::istringstream is(text);
    // The mode is read as a double and then cut to an int, so text such as "2.0" is consumed
    // whole. Reading an int directly would stop at the dot and leave ".0" at the front of the
    // returned rest.
    double c0 = 0, c1 = 0, c2 = 0, mode = 0;
    is >> c0 >> c1 >> c2 >> mode;
    int calibMode = 0;
    if (is.fail() || !detail::truncateToInt(mode, calibMode)) {
        VEXO_CALIB_THROW_MALFORMED("CalibrationConstantsFunctionalTOF1");
    }
    SetC0(c0);
    SetC1(c1);
    SetC2(c2);
    calibMode_ = calibMode;
    return detail::restOfLine(is);
}

std::unique_ptr<ICloneable> CalibrationConstantsFunctionalTOF2::Clone() const {
    return std::make_unique<CalibrationConstantsFunctionalTOF2>(*this);
}

// Takes the interface by reference, so the caller has to rule out null first, as IsEqual does with
// its short-circuit.
bool CalibrationConstantsFunctionalTOF2::tof2Equal(const ICalibrationConstantsFunctionalTOF2& o) const {
    return detail::equalWithinTolerance(GetC0(), o.GetC0()) && detail::equalWithinTolerance(GetC1(), o.GetC1()) &&
           detail::equalWithinTolerance(GetC2(), o.GetC2()) && detail::equalWithinTolerance(GetC3(), o.GetC3()) &&
           detail::equalWithinTolerance(GetShift(), o.GetShift()) && GetCalibMode() == o.GetCalibMode();
}

bool CalibrationConstantsFunctionalTOF2::IsEqual(ICalibrationConstantsFunctionalPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF2>(other);
    return o && tof2Equal(*o);
}

std::string CalibrationConstantsFunctionalTOF2::ToString() const {
    std::ostringstream os;
    os.precision(15);
    os << "\tCalibrationConstantsFunctionalTOF2[ "
       << "c0 = " << c0_ << ", c1 = " << c1_ << ", c2 = " << c2_ << ", c3 = " << c3_ << ", c4 = " << c4_
       << ", calibMode = " << calibMode_ << "] " << std::endl;
    return os.str();
}

void CalibrationConstantsFunctionalTOF2::SerializeToString(std::string& text) const {
    auto os = detail::preciseStream();
    os << c0_ << ' ' << c1_ << ' ' << c2_ << ' ' << c3_ << ' ' << c4_ << ' ' << calibMode_ << ' ';
    text += os.str();
}

// Fills the target only after six numbers were read and the mode fitted an int. The class name is
// a parameter so that an error names the type being read, not this helper's class.
std::string CalibrationConstantsFunctionalTOF2::parseTof2(const std::string& text,
                                                          CalibrationConstantsFunctionalTOF2& into,
                                                          const char* className) {
    std::istringstream is(text);
    double c[5] = {0, 0, 0, 0, 0};
    double mode = 0;
    is >> c[0] >> c[1] >> c[2] >> c[3] >> c[4] >> mode;
    int calibMode = 0;
    if (is.fail() || !detail::truncateToInt(mode, calibMode)) {
        VEXO_CALIB_THROW_MALFORMED(className);
    }
    into.c0_ = c[0];
    into.c1_ = c[1];
    into.c2_ = c[2];
    into.c3_ = c[3];
    into.c4_ = c[4];
    into.calibMode_ = calibMode;
    return detail::restOfLine(is);
}

std::string CalibrationConstantsFunctionalTOF2::DeserializeFromString(std::string text) {
    // Parsing goes into a copy, and the members are taken over once parseTof2 has returned without
    // throwing.
    CalibrationConstantsFunctionalTOF2 read(*this);
    std::string rest = parseTof2(text, read, "CalibrationConstantsFunctionalTOF2");
    c0_ = read.c0_;
    c1_ = read.c1_;
    c2_ = read.c2_;
    c3_ = read.c3_;
    c4_ = read.c4_;
    calibMode_ = read.calibMode_;
    return rest;
}

}  // namespace vexo::calibration::Constants
