/*
 * Implements the physical constants for TOF, linear and FTMS data, which relate raw positions to
 * time, a straight line or frequency. TOF can move its delay along its own time grid, and FTMS can
 * fold an index offset into its low frequency. FTMS derives a0 and a1 on request from its
 * frequencies and calibration mode, and refuses modes outside 0 to 6 at that point. The TOF and
 * FTMS readers return the text behind their own numbers.
 */
#include <vexo/calibration/constants/CalibrationConstantsPhysical.hpp>
#include <vexo/calibration/constants/ftms/CalibrationConstantsPhysicalFTMS.hpp>

#include "text_io.hpp"

namespace vexo::calibration::Constants {

// ---------------------------------------------------------------- TOF

std::unique_ptr<ICloneable> CalibrationConstantsPhysicalTOF::Clone() const {
    return std::make_unique<CalibrationConstantsPhysicalTOF>(*this);
}

bool CalibrationConstantsPhysicalTOF::IsEqual(ICalibrationConstantsPhysicalPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalTOF>(other);
    if (!o) return false;
    // Both values are compared within the tolerance, so small rounding differences do not make two
    // objects unequal.
    return detail::equalWithinTolerance(timeDelay_, o->GetTimeDelay()) &&
           detail::equalWithinTolerance(timeBase_, o->GetTimeBase());
}

// With delay 100, base 0.5 and raw 101.3, the quotient 2.6 is cut to 2 and the new delay is 101.
void CalibrationConstantsPhysicalTOF::SetRawStart(double raw, double, double) {
    // The grid point of the old delay and base at or just below raw (tolerance 1e-8 time units).
    // The quotient is truncated as a double, so quotients beyond the int range stay defined.
    const double k = std::trunc((raw - timeDelay_) / timeBase_);
    double d = k * timeBase_ + timeDelay_;
    // Steps up when raw lies more than 1e-8 beyond the next grid point.
    if (raw - 1e-8 > d + timeBase_) d = d + timeBase_;
    // Truncation goes toward zero, so a raw value before the delay can land one step too high.
    // With delay 100, base 0.5 and raw 99.3, -1.4 is cut to -1 and gives 99.5; this line lowers it
    // to 99.
    if (d > raw + 1e-8) d = d - timeBase_;
    // A zero base gives an infinite or NaN result, in which case the old delay is kept.
    if (std::isfinite(d)) {
        timeDelay_ = d;
    }
}

std::string CalibrationConstantsPhysicalTOF::ToString() const {
    std::ostringstream os;
    os << "\tCalibrationConstantsPhysicalTOF[ "
       << "time delay = " << timeDelay_ << ", time base = " << timeBase_ << "] " << std::endl;
    return os.str();
}

void CalibrationConstantsPhysicalTOF::SerializeToString(std::string& text) const {
    auto os = detail::preciseStream();
    os << timeDelay_ << ' ' << timeBase_ << ' ';
    text += os.str();
}

std::string CalibrationConstantsPhysicalTOF::DeserializeFromString(std::string text) {
    std::istringstream is(text);
    double delay = 0, base = 0;
    is >> delay >> base;
    if (is.fail()) {
        VEXO_CALIB_THROW_MALFORMED("CalibrationConstantsPhysicalTOF");
    }
    // Stored after both numbers were read, so malformed text leaves the old delay and base in
    // place.
    timeDelay_ = delay;
    timeBase_ = base;
    return detail::restOfLine(is);
}

// ---------------------------------------------------------------- Linear

std::unique_ptr<ICloneable> CalibrationConstantsPhysicalLinear::Clone() const {
    return std::make_unique<CalibrationConstantsPhysicalLinear>(*this);
}

bool CalibrationConstantsPhysicalLinear::IsEqual(ICalibrationConstantsPhysicalPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalLinear>(other);
    if (!o) return false;
    // Compares a0 and a1 through the getters, both within the tolerance.
    return detail::equalWithinTolerance(GetA0(), o->GetA0()) && detail::equalWithinTolerance(GetA1(), o->GetA1());
}

std::string CalibrationConstantsPhysicalLinear::ToString() const {
    std::ostringstream os;
    os << "\tCalibrationConstantsPhysicalLinear[ "
       << "a0 = " << a0_ << ", a1 = " << a1_ << "] " << std::endl;
    return os.str();
}

// ---------------------------------------------------------------- FTMS

namespace {
// Shared by the methods that depend on the mode; the operation name goes into the message to show
// which of them refused it.
[[noreturn]] void throwUnknownIcrMode(const char* operation, int mode) {
    VEXO_THROW(std::invalid_argument(std::string("CalibrationConstantsPhysicalFTMS::") + operation +
                                     "(): invalid calibration constants: icr mode unknown. Expected 0..6, but got " +
                                     std::to_string(mode)));
}
}  // namespace

std::unique_ptr<ICloneable> CalibrationConstantsPhysicalFTMS::Clone() const {
    return std::make_unique<CalibrationConstantsPhysicalFTMS>(*this);
}

bool CalibrationConstantsPhysicalFTMS::IsEqual(ICalibrationConstantsPhysicalPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalFTMS>(other);
    if (!o) return false;
    return detail::equalWithinTolerance(freqLow_, o->GetFreqLow()) &&
           detail::equalWithinTolerance(freqWidth_, o->GetFreqWidth()) && size_ == o->GetSize() &&
           calibMode_ == o->GetCalibMode() && ftmsRawMode_ == o->GetFtmsRawMode();
}

double CalibrationConstantsPhysicalFTMS::GetA0() const {
    if (calibMode_ < 0 || calibMode_ > 6) throwUnknownIcrMode("GetA0", calibMode_);
    // Mode 2 yields the identity line, a0 = 0 here and a1 = 1 in GetA1, whatever the frequencies
    // are.
    if (calibMode_ == 2) return 0.0;
    return freqWidth_ + base();
}

double CalibrationConstantsPhysicalFTMS::GetA1() const {
    if (calibMode_ < 0 || calibMode_ > 6) throwUnknownIcrMode("GetA1", calibMode_);
    if (calibMode_ == 2) return 1.0;
    // A positive width and divisor give a falling line: width 1000 and divisor 500 make a1 = -2.
    return (freqWidth_ * -1) / divisor();
}

// Moves the index offset into freqLow_ by adding offset * a1 to the base. With base 100, offset 4,
// width 1000 and divisor 500, freqLow_ becomes 100 - 8 = 92. The base is taken before any member
// is written, and an unknown mode throws with the object unchanged.
void CalibrationConstantsPhysicalFTMS::AssimilateIndexOffset(double indexOffset) {
    const double b = base();
    if (calibMode_ < 0 || calibMode_ > 6) throwUnknownIcrMode("AssimilateIndexOffset", calibMode_);
    // In mode 2 the offset is ignored and the raw mode is kept; freqLow_ just takes the base.
    if (calibMode_ == 2) {
        freqLow_ = b;
        return;
    }
    freqLow_ = b - indexOffset * freqWidth_ / divisor();
    ftmsRawMode_ = 0;
}

std::string CalibrationConstantsPhysicalFTMS::ToString() const {
    // Both getters run before any output is built, so an unknown mode throws here instead of
    // printing. GetA1 runs first and is the name in that error.
    const double a1 = GetA1();
    const double a0 = GetA0();
    std::ostringstream os;
    os << "\tCalibrationConstantsPhysicalFTMS[ " << std::endl
       << "\t\tfreq low = " << freqLow_ << ", freq width = " << freqWidth_ << ", size = " << size_ << std::endl
       << "\t\tcalib mode = " << calibMode_ << ", ftms raw mode = " << ftmsRawMode_ << std::endl
       << "\t\ta0 = " << a0 << ", a1 = " << a1 << std::endl
       << "\t] " << std::endl;
    return os.str();
}

void CalibrationConstantsPhysicalFTMS::SerializeToString(std::string& text) const {
    auto os = detail::preciseStream();
    // Size, calib mode and raw mode must stay in front in this order, because the FTMS functional
    // constants read them from the text that follows their own.
    os << size_ << ' ' << calibMode_ << ' ' << ftmsRawMode_ << ' ' << freqLow_ << ' ' << freqWidth_ << ' ';
    text += os.str();
}

std::string CalibrationConstantsPhysicalFTMS::DeserializeFromString(std::string text) {
    std::istringstream is(text);
    int size = 0, mode = 0, rawMode = 0;
    double low = 0, width = 0;
    is >> size >> mode >> rawMode >> low >> width;
    if (is.fail()) {
        VEXO_CALIB_THROW_MALFORMED("CalibrationConstantsPhysicalFTMS");
    }
    SetSize(size);
    SetCalibMode(mode);
    SetFtmsRawMode(rawMode);
    SetFreqLow(low);
    SetFreqWidth(width);
    return detail::restOfLine(is);
}

}  // namespace vexo::calibration::Constants
