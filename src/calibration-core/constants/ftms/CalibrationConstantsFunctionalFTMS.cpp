/*
 * Implements the functional FTMS constants for calibration modes 1, 3, 5 and 6 in one class and
 * for modes 0 and 4 in another. Their writers emit four numbers without the calibration mode or
 * raw mode. Their readers take both modes from the physical FTMS text, which must therefore follow
 * in the same string. That physical part is returned unconsumed, so the functional constants have
 * to be read first and the physical ones from the result.
 */
#include <vexo/calibration/constants/ftms/CalibrationConstantsFunctionalFTMS.hpp>

#include "../text_io.hpp"

namespace vexo::calibration::Constants {

namespace {
[[noreturn]] void throwInvalid1356(const char* message) { VEXO_THROW(std::invalid_argument(message)); }

// Used by the setter and the reader alike, so a bad mode in a text is also reported under
// SetCalibMode.
const char* const kSetMode1356 =
    "CalibrationConstantsFunctionalFTMS1356::SetCalibMode: Invalid FTMS Mode: 1, 3, 5 and 6 are valid";
const char* const kSetMode04 =
    "CalibrationConstantsFunctionalFTMS04::SetCalibMode: Invalid FTMS mode: 0 or 4 are possible";

// For FTMS1356 the three doubles are alpha, beta and freq high. FTMS04 uses the second and third
// and ignores the first and the flag.
struct FtmsLine {
    double d1 = 0, d2 = 0, d3 = 0;
    int flag = 0;
    int mode = 0;
    int rawMode = 0;
    std::string rest;
};

/// Four functional numbers, then (from the rest of the line) size, calib mode and raw mode.
FtmsLine readFtmsLine(const std::string& text, const char* className) {
    FtmsLine line;
    std::istringstream is(text);
    is >> line.d1 >> line.d2 >> line.d3 >> line.flag;
    if (is.fail()) {
        VEXO_CALIB_THROW_MALFORMED(className);
    }
    // The rest is kept whole and a second stream looks ahead into it, so the physical constants
    // can still read their own numbers. For "0.5 2 1000 1 4096 3 0 10 20", the rest starts at
    // 4096, the mode is 3 and the raw mode is 0.
    line.rest = detail::restOfLine(is);
    std::istringstream physical(line.rest);
    // Read to get past the first physical number; the size itself is not passed on.
    int size = 0;
    physical >> size >> line.mode >> line.rawMode;
    if (physical.fail()) {
        VEXO_CALIB_THROW_MALFORMED(className);
    }
    return line;
}
}  // namespace

// ---------------------------------------------------------------- FTMS1356

CalibrationConstantsFunctionalFTMS1356::CalibrationConstantsFunctionalFTMS1356() {
    // Starts without the quadratic flag, whereas the constructor with values derives it from the
    // mode.
    QuadraticFunctionalConstants::SetQuadraticFlag(false);
}

CalibrationConstantsFunctionalFTMS1356::CalibrationConstantsFunctionalFTMS1356(double alpha, double beta,
                                                                               double freqHigh, int calibMode)
    : CalibrationConstantsFunctionalFTMS1356(alpha, beta, freqHigh, calibMode, 0) {}

CalibrationConstantsFunctionalFTMS1356::CalibrationConstantsFunctionalFTMS1356(double alpha, double beta,
                                                                               double freqHigh, int calibMode,
                                                                               int ftmsRawMode)
    : ftmsRawMode_(ftmsRawMode) {
    if (!isValidMode(calibMode)) {
        throwInvalid1356("CalibrationConstantsFunctionalFTMS1356 c'tor: Invalid FTMS Mode: 1, 3, 5 and 6 are valid");
    }
    calibMode_ = calibMode;
    // Alpha is stored as a2, beta as a0 and freq high as a1, so the order of the arguments is not
    // the order of the coefficients.
    SetA2(alpha);
    SetA0(beta);
    SetA1(freqHigh);
    // The flag is set for modes 3 and 6 and cleared for 1 and 5.
    QuadraticFunctionalConstants::SetQuadraticFlag(calibMode == 3 || calibMode == 6);
}

std::unique_ptr<ICloneable> CalibrationConstantsFunctionalFTMS1356::Clone() const {
    return std::make_unique<CalibrationConstantsFunctionalFTMS1356>(*this);
}

// Changes the mode alone; the quadratic flag keeps its value. A refused mode throws before the
// assignment.
void CalibrationConstantsFunctionalFTMS1356::SetCalibMode(const int& mode) {
    if (!isValidMode(mode)) {
        throwInvalid1356(kSetMode1356);
    }
    calibMode_ = mode;
}

bool CalibrationConstantsFunctionalFTMS1356::IsEqual(ICalibrationConstantsFunctionalPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalFTMS1356>(other);
    if (!o) return false;
    // The three coefficients are compared within the tolerance, while both modes and the quadratic
    // flag must match exactly.
    return detail::equalWithinTolerance(GetAlpha(), o->GetAlpha()) &&
           detail::equalWithinTolerance(GetBeta(), o->GetBeta()) &&
           detail::equalWithinTolerance(GetFreqHigh(), o->GetFreqHigh()) && ftmsRawMode_ == o->GetFtmsRawMode() &&
           calibMode_ == o->GetCalibMode() && IsQuadraticFlagSet() == o->IsQuadraticFlagSet();
}

std::string CalibrationConstantsFunctionalFTMS1356::ToString() const {
    std::ostringstream os;
    os << "\tCalibrationConstantsFunctionalFTMS1356[ " << std::endl
       << "\t\talpha = " << GetAlpha() << ", beta = " << GetBeta() << ", freq high = " << GetFreqHigh()
       << ", calib mode = " << calibMode_ << ", ftms raw mode = " << ftmsRawMode_ << "\t] " << std::endl;
    return os.str();
}

void CalibrationConstantsFunctionalFTMS1356::SerializeToString(std::string& text) const {
    std::ostringstream os;  // six significant digits, unlike the other constants
    // With six digits, 1234567 is written as 1.23457e+06. The modes are left out because the
    // reader finds them in the physical part.
    os << GetAlpha() << ' ' << GetBeta() << ' ' << GetFreqHigh() << ' ' << (IsQuadraticFlagSet() ? 1 : 0) << ' ';
    text += os.str();
}

std::string CalibrationConstantsFunctionalFTMS1356::DeserializeFromString(std::string text) {
    FtmsLine line = readFtmsLine(text, "CalibrationConstantsFunctionalFTMS1356");
    // The mode is checked before anything is stored, so a refused line leaves the object as it was.
    if (!isValidMode(line.mode)) {
        throwInvalid1356(kSetMode1356);
    }
    SetAlpha(line.d1);
    SetBeta(line.d2);
    SetFreqHigh(line.d3);
    // Exactly 1 sets the flag; another integer clears it. It comes from the text and is not
    // derived from the mode as in the constructor.
    SetQuadraticFlag(line.flag == 1);
    calibMode_ = line.mode;
    ftmsRawMode_ = line.rawMode;
    return line.rest;
}

// ---------------------------------------------------------------- FTMS04

CalibrationConstantsFunctionalFTMS04::CalibrationConstantsFunctionalFTMS04() = default;

CalibrationConstantsFunctionalFTMS04::CalibrationConstantsFunctionalFTMS04(double beta, double freqHigh)
    : CalibrationConstantsFunctionalFTMS04(beta, freqHigh, 0, 0) {}

// The raw mode defaults to 0, and the shorter constructor above sets the calib mode to 0 as well.
CalibrationConstantsFunctionalFTMS04::CalibrationConstantsFunctionalFTMS04(double beta, double freqHigh, int calibMode)
    : CalibrationConstantsFunctionalFTMS04(beta, freqHigh, calibMode, 0) {}

// Beta goes to the linear base with its sign reversed, so a beta of 3 is passed on as -3, while
// freq high is passed unchanged.
CalibrationConstantsFunctionalFTMS04::CalibrationConstantsFunctionalFTMS04(double beta, double freqHigh, int calibMode,
                                                                           int ftmsRawMode)
    : LinearFunctionalConstants(-beta, freqHigh), ftmsRawMode_(ftmsRawMode), calibMode_(calibMode) {}

std::unique_ptr<ICloneable> CalibrationConstantsFunctionalFTMS04::Clone() const {
    return std::make_unique<CalibrationConstantsFunctionalFTMS04>(*this);
}

void CalibrationConstantsFunctionalFTMS04::SetCalibMode(const int& mode) {
    if (!isValidMode(mode)) {
        VEXO_THROW(std::invalid_argument(kSetMode04));
    }
    calibMode_ = mode;
}

// Beta and freq high may differ within the tolerance, but both modes have to be identical.
bool CalibrationConstantsFunctionalFTMS04::IsEqual(ICalibrationConstantsFunctionalPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalFTMS04>(other);
    if (!o) return false;
    return detail::equalWithinTolerance(GetBeta(), o->GetBeta()) &&
           detail::equalWithinTolerance(GetFreqHigh(), o->GetFreqHigh()) && calibMode_ == o->GetCalibMode() &&
           ftmsRawMode_ == o->GetFtmsRawMode();
}

std::string CalibrationConstantsFunctionalFTMS04::ToString() const {
    std::ostringstream os;
    os << "\tCalibrationConstantsFunctionalFTMS04[ " << std::endl
       << "\t\tbeta = " << GetBeta() << ", freq high = " << GetFreqHigh() << ", calib mode = " << calibMode_
       << ", ftms raw mode = " << ftmsRawMode_ << std::endl
       << "\t] " << std::endl;
    return os.str();
}

void CalibrationConstantsFunctionalFTMS04::SerializeToString(std::string& text) const {
    auto os = detail::preciseStream();
    // The first and fourth values fill the places that alpha and the quadratic flag have in the
    // FTMS1356 text. This lets both classes share readFtmsLine; dropping one would shift the
    // numbers behind it.
    os << 0 << ' ' << GetBeta() << ' ' << GetFreqHigh() << ' ' << false << ' ';
    text += os.str();
}

std::string CalibrationConstantsFunctionalFTMS04::DeserializeFromString(std::string text) {
    FtmsLine line = readFtmsLine(text, "CalibrationConstantsFunctionalFTMS04");
    // Checked before the setters, so a line with another mode, such as 3, throws and leaves the
    // object unchanged.
    if (!isValidMode(line.mode)) {
        VEXO_THROW(std::invalid_argument(kSetMode04));
    }
    SetBeta(line.d2);
    SetFreqHigh(line.d3);
    calibMode_ = line.mode;
    ftmsRawMode_ = line.rawMode;
    return line.rest;
}

}  // namespace vexo::calibration::Constants
