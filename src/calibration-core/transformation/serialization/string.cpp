/*
 * Rebuilds calibration transformators from whitespace-separated text. One istringstream is shared
 * by every step: the header is read first, then a strategy number selects the reader for the body,
 * and each reader checks its own version tag before taking any values. Reads are strictly
 * positional, so fields that are not needed are still consumed to keep later ones aligned. Some
 * readers extract directly from the stream and can be nested inside others, while the rest take
 * the remainder of the line and let the constants objects parse it. The finished transformator may
 * then be wrapped for HPC and for index bounds, in that order.
 */
#include <vexo/calibration/transformation/serialization/string.hpp>

#include <vexo/calibration/constants/CalibrationConstantsDravik.hpp>
#include <vexo/calibration/constants/CalibrationConstantsFunctionalLinear.hpp>
#include <vexo/calibration/constants/CalibrationConstantsFunctionalTOF.hpp>
#include <vexo/calibration/constants/CalibrationConstantsFunctionalTOFTemperatureCompensation.hpp>
#include <vexo/calibration/constants/CalibrationConstantsPhysical.hpp>
#include <vexo/calibration/constants/ftms/CalibrationConstantsFunctionalFTMS.hpp>
#include <vexo/calibration/constants/ftms/CalibrationConstantsPhysicalFTMS.hpp>
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorBoundsChecker.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/ftms/CalibrationTransformatorFTMS.hpp>
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>
#include <vexo/calibration/transformation/psd/CalibrationTransformatorPSD.hpp>
#include <vexo/calibration/transformation/serialization/TransformatorSerializationHelpers.hpp>
#include <vexo/calibration/transformation/vorp/CalibrationTransformatorVORP.hpp>
#include <vexo/calibration/utilities/VectorSerialization.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <boost/make_shared.hpp>

namespace vexo::calibration {

namespace {

// Built on the first call and then shared by the readers. Initialization of a function-local
// static is thread-safe, and the const reference limits callers to the factory's const operations.
const Transformation::CalibrationTransformatorFactory& factory() {
    static const Transformation::CalibrationTransformatorFactory instance;
    return instance;
}

// Being noreturn, this can end an `if (stream.fail())` branch without a return after it. The
// reader name becomes the message prefix, so an error shows which stage ran out of usable input.
[[noreturn]] void throwTruncated(const char* reader) {
    VEXO_THROW(
        std::runtime_error(std::string(reader) + ": Calibration deserialization failed: truncated calibration string"));
}

// Compares the whole tag, not just its start: with family "TOFCalibrationConstants",
// "V2.0CTOFCalibrationConstants" matches but "V1.0CTOF2CalibrationConstants" does not. The version
// that matched is not reported, so this suits readers whose layout is the same for all three.
bool oneOf(const std::string& tag, const char* family) {
    for (const char* version : {"V1.0C", "V2.0C", "V3.0C"}) {
        if (tag == std::string(version) + family) return true;
    }
    return false;
}

// Takes everything from the current position up to the next newline, including the blank left
// after the tag. Values on a later line are not included, so constants parsed from this text must
// stand on the same line as their tag. If nothing is left, the result is an empty string.
std::string restOfLine(std::istringstream& stream) {
    std::string rest;
    std::getline(stream, rest);
    return rest;
}

// Extracts its values straight from the stream and stops right after the mode, because the PSD and
// VORP readers call it for their embedded TOF block and carry on from that position. Taking the
// rest of the line here would swallow their fields.
ICalibrationTransformatorPtr DeserializeFromStringTOF(std::istringstream& stream) {
    std::string tag;
    stream >> tag;
    if (!oneOf(tag, "TOFCalibrationConstants")) {
        VEXO_THROW(std::runtime_error(
            "vexo::calibration::DeserializeFromStringTOF: Calibration deserialization failed: invalid calibration "
            "constants prefix string. Expected one of 'V1.0CTOFCalibrationConstants','V2.0CTOFCalibrationConstants',"
            "'V3.0CTOFCalibrationConstants', but read '" +
            tag + "'."));
    }
    double delay = 0, base = 0, c0 = 0, c1 = 0, c2 = 0;
    int mode = 0;
    stream >> delay >> base >> c0 >> c1 >> c2 >> mode;
    if (stream.fail()) throwTruncated("DeserializeFromStringTOF");
    // The text holds delay and base before the coefficients, whereas the factory takes the
    // functional constants first. For "100 0.5 1 2 3 1" the functional part gets c0=1, c1=2, c2=3,
    // mode=1 and the physical part gets delay=100, base=0.5.
    return factory().createTransformator(makeConstantsFunctionalTOF1(c0, c1, c2, mode),
                                         makeConstantsPhysicalTOF(delay, base));
}

ICalibrationTransformatorPtr DeserializeFromStringDravik(std::istringstream& stream) {
    std::string tag;
    stream >> tag;
    if (!oneOf(tag, "DravikCalibrationConstants")) {
        VEXO_THROW(std::runtime_error(
            "vexo::calibration::DeserializeFromStringDravik: Calibration deserialization failed: invalid calibration "
            "constants prefix string. Expected one of "
            "'V1.0CDravikCalibrationConstants','V2.0CDravikCalibrationConstants',"
            "'V3.0CDravikCalibrationConstants', but read '" +
            tag + "'."));
    }
    const std::string rest = restOfLine(stream);
    auto f = boost::make_shared<Constants::CalibrationConstantsFunctionalDravik>();
    auto p = boost::make_shared<Constants::CalibrationConstantsPhysicalDravik>();
    // The inner call runs first: the functional constants parse the text, and what that call
    // returns is the input for the physical constants. Swapping the two would hand each object the
    // other's fields.
    p->DeserializeFromString(f->DeserializeFromString(rest));
    return factory().createTransformator(f, p);
}

// The operation mode decides which functional constants class must parse the text, yet it comes
// sixth, after five reals. It is therefore read ahead from a second stream over a copy of the
// line, leaving `rest` whole for the real parse.
ICalibrationTransformatorPtr DeserializeFromStringFTMS(std::istringstream& stream) {
    std::string tag;
    stream >> tag;
    if (!oneOf(tag, "ICRCalibrationConstants")) {
        VEXO_THROW(
            std::invalid_argument("DeserializeFromStringFTMS: Calibration deserialization failed: invalid calibration "
                                  "constants prefix string. "
                                  "Expected 'V1.0CICRCalibrationConstants', 'V2.0CICRCalibrationConstants', or  "
                                  "'V3.0CICRCalibrationConstants', "
                                  "but found '" +
                                  tag + "'."));
    }
    const std::string rest = restOfLine(stream);
    std::istringstream numbers(rest);
    double skip = 0;
    int mode = 0;
    numbers >> skip >> skip >> skip >> skip >> skip >> mode;
    if (numbers.fail()) throwTruncated("DeserializeFromStringFTMS");
    // Modes outside 0 to 6 are unknown, while 2, 3 and 6 are recognized but refused with their own
    // messages. Past these checks only 0, 1, 4 and 5 remain.
    if (mode < 0 || mode > 6) {
        VEXO_THROW(
            std::runtime_error("DeserializeFromStringFTMS: unknown FTMS operation mode: " + std::to_string(mode)));
    }
    if (mode == 2) VEXO_THROW(std::runtime_error("DeserializeFromStringFTMS: mode 2 not supported."));
    if (mode == 3 || mode == 6) VEXO_THROW(std::runtime_error("DeserializeFromStringFTMS: mode 3 or 6 not supported."));
    auto p = boost::make_shared<Constants::CalibrationConstantsPhysicalFTMS>();
    // Modes 0 and 4 share one constants layout and transformator; 1 and 5 fall through to the
    // other pair. For example, "0 0 0 0 0 4" takes this branch.
    if (mode == 0 || mode == 4) {
        auto f = boost::make_shared<Constants::CalibrationConstantsFunctionalFTMS04>();
        p->DeserializeFromString(f->DeserializeFromString(rest));
        return ICalibrationTransformatorPtr(new Transformation::CalibrationTransformatorFTMS04(f, p));
    }
    auto f = boost::make_shared<Constants::CalibrationConstantsFunctionalFTMS1356>();
    p->DeserializeFromString(f->DeserializeFromString(rest));
    return ICalibrationTransformatorPtr(new Transformation::CalibrationTransformatorFTMS15(f, p));
}

ICalibrationTransformatorPtr DeserializeFromStringLinear(std::istringstream& stream) {
    std::string tag;
    stream >> tag;
    if (!oneOf(tag, "LinearCalibrationConstants")) {
        VEXO_THROW(std::runtime_error(
            "vexo::calibration::DeserializeFromStringLinear: Calibration deserialization failed: invalid calibration "
            "constants prefix string: Expected one of 'V1.0CLinearCalibrationConstants', "
            "'V2.0CLinearCalibrationConstants', 'V3.0CLinearCalibrationConstants', but read '" +
            tag + "'."));
    }
    const std::string rest = restOfLine(stream);
    auto p = boost::make_shared<Constants::CalibrationConstantsPhysicalLinear>();
    auto f = boost::make_shared<Constants::CalibrationConstantsFunctionalLinear>();
    // The physical constants come first in this format, the reverse of the Dravik and FTMS
    // readers, so the nesting of the two calls is reversed too.
    f->DeserializeFromString(p->DeserializeFromString(rest));
    return makeTransformatorLinear(f, p);
}

// Accepts a single tag version. As in the linear format, the physical constants are parsed first
// and the functional ones from what that call returns.
ICalibrationTransformatorPtr DeserializeFromStringTOF2(std::istringstream& stream) {
    std::string tag;
    stream >> tag;
    if (tag != "V1.0CTOF2CalibrationConstants") {
        VEXO_THROW(
            std::invalid_argument("DeserializeFromStringTOF2: Calibration deserialization failed: invalid calibration "
                                  "constants prefix string "
                                  "(expected 'V1.0CTOF2CalibrationConstants', but read " +
                                  tag + ")"));
    }
    const std::string rest = restOfLine(stream);
    auto p = boost::make_shared<Constants::CalibrationConstantsPhysicalTOF>();
    auto f = boost::make_shared<Constants::CalibrationConstantsFunctionalTOF2>();
    f->DeserializeFromString(p->DeserializeFromString(rest));
    return factory().createTransformator(f, p);
}

ICalibrationTransformatorPtr DeserializeFromStringTOF2TempComp(std::istringstream& stream) {
    std::string tag;
    stream >> tag;
    if (tag != "V1.0CTOF2TemperatureCompensatedCalibrationConstants") {
        VEXO_THROW(
            std::invalid_argument("DeserializeFromStringTOF2TempComp: Calibration deserialization failed: invalid "
                                  "calibration constants prefix "
                                  "string (expected 'V1.0CTOF2TemperatureCompensatedCalibrationConstants', but read " +
                                  tag + ")"));
    }
    // This format carries two tags in a row, its own and then the plain TOF2 one, and both must
    // match. If the text ends after the first, the extraction fails and `tag` keeps its old value,
    // which does not equal the second tag either, so the reader still throws.
    stream >> tag;
    if (tag != "V1.0CTOF2CalibrationConstants") {
        VEXO_THROW(
            std::invalid_argument("DeserializeFromStringTOF2TempComp: Calibration deserialization failed: invalid "
                                  "calibration constants prefix "
                                  "string (expected 'V1.0CTOF2CalibrationConstants', but read " +
                                  tag + ")"));
    }
    const std::string rest = restOfLine(stream);
    auto p = boost::make_shared<Constants::CalibrationConstantsPhysicalTOF>();
    auto f = boost::make_shared<Constants::CalibrationConstantsFunctionalTOF2TemperatureCompensation>();
    f->DeserializeFromString(p->DeserializeFromString(rest));
    return factory().createTransformator(f, p);
}

/// The TOF block inside the second-generation fragment-mode block: the calibration mode is read as a real.
ICalibrationTransformatorPtr DeserializeFromStringTOFModifiedStream(std::istringstream& stream) {
    std::string tag;
    stream >> tag;
    if (!oneOf(tag, "TOFCalibrationConstants")) {
        VEXO_THROW(
            std::runtime_error("DeserializeFromStringTOFModifiedStream: Calibration deserialization failed: invalid "
                               "calibration constants prefix string"));
    }
    // With an int target, a mode written as "1.0" would stop at the decimal point and leave ".0"
    // in the stream, which would break the polynomial count that the VORP2 reader extracts next. A
    // double consumes the whole token.
    double delay = 0, base = 0, c0 = 0, c1 = 0, c2 = 0, mode = 0;
    stream >> delay >> base >> c0 >> c1 >> c2 >> mode;
    if (stream.fail()) throwTruncated("DeserializeFromStringTOFModifiedStream");
    // The mode is stored truncated toward zero; a real beyond the int range has no int to become.
    if (!(mode > -2147483649.0 && mode < 2147483648.0)) {
        // The open bounds lie one beyond each end of the int range because truncation happens
        // afterwards: 2147483647.9 is accepted and becomes 2147483647, and -1.5 becomes -1.
        // Writing the test as a negated conjunction also rejects NaN, for which every comparison
        // is false.
        VEXO_THROW(
            std::runtime_error("DeserializeFromStringTOFModifiedStream: Calibration deserialization failed: "
                               "calibration mode out of range"));
    }
    auto p = makeDefaultConstantsPhysicalTOF();
    p->SetTimeDelay(delay);
    p->SetTimeBase(base);
    auto f = makeDefaultConstantsFunctionalTOF1();
    f->SetC0(c0);
    f->SetC1(c1);
    f->SetC2(c2);
    f->SetCalibMode(static_cast<int>(mode));
    return factory().createTransformator(f, p);
}

/// Reads one list of doubles; a failure leaves the stream failed.
std::vector<double> readVector(std::istringstream& stream) {
    std::vector<double> values;
    try {
        DeserializeVector(values, stream);
    } catch (const std::runtime_error&) {
        // Turns the exception into stream state, so a caller can read several lists and numbers in
        // a row and test `stream.fail()` once. Only std::runtime_error is converted; other
        // exceptions pass through. The returned list may be partly filled, so it must not be used
        // before that test.
        stream.setstate(std::ios::failbit);
    }
    return values;
}

// The version chosen from the tag determines which extension fields follow the common part. An
// embedded TOF block comes directly after the tag and supplies the functional and physical
// constants of the result.
ICalibrationTransformatorPtr DeserializeFromStringPSD(std::istringstream& stream) {
    std::string tag;
    stream >> tag;
    int version = 0;
    if (tag == "V1.0CPSDCalibrationConstants") version = 1;
    if (tag == "V2.0CPSDCalibrationConstants") version = 2;
    if (tag == "V3.0CPSDCalibrationConstants") version = 3;
    if (version == 0) {
        VEXO_THROW(
            std::invalid_argument("DeserializeFromStringPSD: Calibration deserialization failed: invalid calibration "
                                  "constants prefix string: "
                                  "Expected 'V1.0CPSDCalibrationConstants', 'V2.0CPSDCalibrationConstants', or "
                                  "'V3.0CPSDCalibrationConstants', "
                                  "but found " +
                                  tag + "' instead."));
    }
    ICalibrationTransformatorPtr tof = DeserializeFromStringTOF(stream);
    int psdType = 0;
    double uRefFull = 0, uSegment = 0, parentMass = 0, calibrationMass = 0, minArg = 0, maxArg = 0;
    stream >> psdType >> uRefFull >> uSegment >> parentMass >> calibrationMass >> minArg >> maxArg;
    // Four lists follow the scalars, and only the third and fourth are kept. The first two must
    // still be read, or their contents would be taken for `spc` and `ocp`.
    readVector(stream);
    readVector(stream);
    const std::vector<double> spc = readVector(stream);
    const std::vector<double> ocp = readVector(stream);
    // Failbit stays set once raised, and extractions on a failed stream do nothing, so this one
    // test covers the scalars and all four lists above.
    if (stream.fail()) throwTruncated("DeserializeFromStringPSD");
    int skipInt = 0;
    if (version == 1) {
        stream >> skipInt;
        if (stream.fail()) {
            VEXO_THROW(
                std::invalid_argument("DeserializeFromStringPSD: Unexpected calibration extension block, ignoring. "
                                      "Was data written with newer software?"));
        }
    } else if (version == 2) {
        double skip = 0;
        stream >> skipInt;
        readVector(stream);
        stream >> skip >> skip;
    }
    // Version 3 ends with the lists, while versions 1 and 2 close with a flag and an integer. The
    // test after them also catches a failure inside the version 2 extension, which has no check of
    // its own. Extracting a bool accepts only 0 or 1 here; another number sets failbit.
    if (version != 3) {
        bool flag = false;
        stream >> flag >> skipInt;
        if (stream.fail()) {
            VEXO_THROW(
                std::invalid_argument("DeserializeFromStringPSD: Invalid calibration string, ignoring. Was data "
                                      "written with newer software? Expected an int value here..."));
        }
    }
    // The type is judged only after the whole block has been read, so malformed text is reported
    // as such before an unsupported type is. Only type 2 gets past both tests.
    if (psdType == 1)
        VEXO_THROW(std::invalid_argument("DeserializeFromStringPSD: psd classic mode is no longer supported."));
    if (psdType != 2) {
        VEXO_THROW(
            std::invalid_argument("DeserializeFromStringPSD: Invalid calibration serialization: Unknown psd type."));
    }
    auto polynomial =
        makeCalibrationPolynomialPSDZELB(spc, ocp, uRefFull, uSegment, parentMass, calibrationMass, minArg, maxArg);
    // The transformator built from the embedded TOF block serves only as a carrier: its two
    // constants objects are passed on and combined with the polynomial into a new one.
    return factory().createTransformatorWithPolynomial(tof->GetFunctionalConstants(), tof->GetPhysicalConstants(),
                                                       polynomial);
}

ICalibrationTransformatorPtr DeserializeFromStringVORP(std::istringstream& stream) {
    std::string tag;
    stream >> tag;
    // The version is held as ten times its number so that 2.1 can be compared as an integer; zero
    // means that no tag matched.
    int version = 0;
    if (tag == "V1.0CVORPCalibrationConstants") version = 10;
    if (tag == "V2.0CVORPCalibrationConstants") version = 20;
    if (tag == "V2.1CVORPCalibrationConstants") version = 21;
    if (tag == "V3.0CVORPCalibrationConstants") version = 30;
    if (version == 0) {
        VEXO_THROW(std::runtime_error(
            "vexo::calibration::DeserializeFromStringVORP: Invalid calibration string, ignoring. Was data written with "
            "newer software? Details: Version ID was not one of 'V1.0CVORPCalibrationConstants', "
            "'V2.0CVORPCalibrationConstants', 'V2.1CVORPCalibrationConstants', 'V3.0CVORPCalibrationConstants'. "));
    }
    ICalibrationTransformatorPtr tof = DeserializeFromStringTOF(stream);
    int skipInt = 0, first = 0, last = 0, calibMode = 0;
    bool ignore = false;
    double tMin = 0, tMax = 0, vorpTime = 0, correctionTime = 0, calibrationParentMass = 0, parentMass = 0;
    stream >> skipInt >> first >> last;
    // The extra flag exists from version 2.1 on. Versions 1.0 and 2.0 go straight on to the times,
    // and `ignore` keeps its false default.
    if (version >= 21) stream >> ignore;
    stream >> tMin >> tMax >> vorpTime >> correctionTime >> calibrationParentMass >> parentMass;
    const std::vector<double> coefficients = readVector(stream);
    readVector(stream);
    stream >> skipInt >> skipInt >> calibMode;
    if (stream.fail()) {
        VEXO_THROW(
            std::runtime_error("vexo::calibration::DeserializeFromStringVORP: While reading calibMode: Invalid "
                               "calibration string, ignoring. Was data written with newer software?"));
    }
    // Consumes the version-specific extension. Versions 2.0 and 2.1 hold an integer, a list and
    // two reals; version 1.0 holds four lists and an integer; version 3.0 has none. A failure here
    // stays in the stream and is caught by the test after the closing flag and integer.
    if (version == 20 || version == 21) {
        double skip = 0;
        stream >> skipInt;
        readVector(stream);
        stream >> skip >> skip;
    } else if (version == 10) {
        for (int i = 0; i < 4; ++i) readVector(stream);
        stream >> skipInt;
    }
    if (version != 30) {
        bool flag = false;
        stream >> flag >> skipInt;
        if (stream.fail()) {
            VEXO_THROW(
                std::runtime_error("vexo::calibration::DeserializeFromStringVORP: While reading iDummy: Invalid "
                                   "calibration string, ignoring. Was data written with newer software?"));
        }
    }
    auto polynomial = makeCalibrationPolynomialVORP1();
    polynomial->SetVorpCoefficients(coefficients);
    polynomial->SetCalibrationParentMass(calibrationParentMass);
    polynomial->SetCalibTimeMin(tMin);
    polynomial->SetCalibTimeMax(tMax);
    polynomial->SetParentMass(parentMass);
    polynomial->SetVorpTime(vorpTime);
    polynomial->SetFirstIndex(first);
    polynomial->SetLastIndex(last);
    polynomial->SetIgnoreIndexBounds(ignore);
    polynomial->SetCorrectionTime(correctionTime);
    // Unlike the PSD reader, this passes on the TOF transformator itself together with the
    // polynomial, not just its constants.
    return makeTransformatorVORP1(tof, polynomial);
}

[[noreturn]] void throwVorp2Invalid() {
    VEXO_THROW(std::runtime_error(
        "DeserializeFromStringVORP2: Invalid calibration string, ignoring. Was data written with newer software?"));
}

}  // namespace

// Reads a TOF block whose mode is a real, a counted series of parent polynomials, a global
// polynomial and then the remaining settings. Nothing is put into the result until all fields have
// been read and checked.
ICalibrationTransformatorPtr DeserializeFromStringVORP2(std::istringstream& stream) {
    std::string tag;
    stream >> tag;
    if (tag != "V1.0CVorp2CalibrationConstants") throwVorp2Invalid();
    ICalibrationTransformatorPtr tof = DeserializeFromStringTOFModifiedStream(stream);
    int n = 0;
    stream >> n;
    // Zero is a valid count and leaves `parents` empty. A negative one is refused, since the loop
    // would otherwise skip silently and the following fields would be read as if no polynomials
    // had been announced.
    if (stream.fail() || n < 0) throwVorp2Invalid();
    ICalibrationPolynomialVORP2::Polynomials parents;
    // Read one by one: a count larger than the text holds ends at the first missing polynomial.
    for (int i = 0; i < n; ++i) parents.push_back(Transformation::DeserializePolynomialSimple(stream));
    ICalibrationPolynomialSimplePtr global = Transformation::DeserializePolynomialSimple(stream);
    const std::vector<double> vc0 = readVector(stream);
    int interpolationMode = 0, skipInt = 0, first = 0, last = 0, calibMode = 0;
    double vorpTime = 0, correctionTime = 0, measuredParentMass = 0;
    bool ignore = false;
    stream >> interpolationMode >> skipInt >> vorpTime >> correctionTime >> measuredParentMass;
    // Also covers the coefficient list read above, because readVector reports its errors through
    // failbit.
    if (stream.fail()) throwVorp2Invalid();
    // These two polynomials are parsed only to move past them; the index settings stand behind
    // them.
    Transformation::DeserializePolynomialSimple(stream);
    Transformation::DeserializePolynomialSimple(stream);
    stream >> first >> last >> ignore >> skipInt >> skipInt >> calibMode;
    if (stream.fail()) throwVorp2Invalid();
    auto polynomial = makeCalibrationPolynomialVORP2();
    polynomial->SetParentPolynomials(parents);
    polynomial->SetGlobalPolynomial(global);
    polynomial->SetVC0Coefficients(vc0);
    polynomial->SetInterpolationMode(interpolationMode);
    polynomial->SetVorpTime(vorpTime);
    polynomial->SetCorrectionTime(correctionTime);
    polynomial->SetMeasuredParentMass(measuredParentMass);
    polynomial->SetFirstIndex(first);
    polynomial->SetLastIndex(last);
    polynomial->SetIgnoreIndexBounds(ignore);
    auto result = boost::make_shared<Transformation::CalibrationTransformatorVORP2>(polynomial, tof);
    // In this format the calibration mode also appears as a separate field at the end of the
    // block, and that value is set on the finished transformator.
    result->SetCalibrationMode(calibMode);
    return result;
}

// Maps the leading word of the text to the header version, which decides which header fields
// follow. The match is exact, and an unknown word throws, so callers receive 1, 2 or 3.
int getStringVersionNumberOfStringPrefix(const std::string& praefix) {
    if (praefix == "V1.0CCalibrator") return 1;
    if (praefix == "V2.0CCalibrator") return 2;
    if (praefix == "V3.0CCalibrator") return 3;
    VEXO_THROW(std::runtime_error(
        "vexo::calibration::Transformation::GetStringVersionNumberOfStringPrefix: Version id not supported."));
}

// The stream must stand at the body's version tag. The strategy number selects the reader and that
// reader then checks the tag, so a number that disagrees with the body ends in an exception. For
// example, strategy 12 with a plain TOF tag is refused. Unlisted numbers such as 5 throw as well.
ICalibrationTransformatorPtr DeserializeFromString(std::istringstream& stream, int strategyId) {
    switch (strategyId) {
        case 1: return DeserializeFromStringTOF(stream);
        case 2: return DeserializeFromStringDravik(stream);
        case 3: return DeserializeFromStringFTMS(stream);
        case 4: return DeserializeFromStringLinear(stream);
        case 12: return DeserializeFromStringTOF2(stream);
        case 13: return DeserializeFromStringTOF2TempComp(stream);
        case 6: return DeserializeFromStringPSD(stream);
        case 7: return DeserializeFromStringVORP(stream);
        case 10: return DeserializeFromStringVORP2(stream);
        default:
            VEXO_THROW(std::runtime_error("Calibration deserialization failed: unknown calibration strategy: " +
                                          std::to_string(strategyId)));
    }
}

// Parses a complete string, header first. In "V2.0CCalibrator 1 1 5 1 0 1000
// V1.0CTOFCalibrationConstants 100 0.5 1 2 3 1" the header gives strategy 1, valid 1, index offset
// 5, bounds present, lowest 0 and highest 1000; the TOF reader takes the rest.
ICalibrationTransformatorPtr deserializeFromString(const std::string& text) {
    std::istringstream stream(text);
    std::string praefix;
    stream >> praefix;
    const int version = getStringVersionNumberOfStringPrefix(praefix);
    int strategy = 0, valid = 0;
    stream >> strategy >> valid;
    if (stream.fail()) throwTruncated("DeserializeFromString");
    if (valid != 1) {
        VEXO_THROW(std::runtime_error(
            "vexo::calibration::Transformation::DeserializeFromString: Error in serialization string."));
    }
    // Version 1 headers lack these four fields, so the zero defaults mean no offset and no bounds
    // check. From version 2 on all four must be there, even when `boundsPresent` says the limits
    // are unused.
    int indexOffset = 0, boundsPresent = 0, lowest = 0, highest = 0;
    if (version >= 2) {
        stream >> indexOffset >> boundsPresent >> lowest >> highest;
        if (stream.fail()) throwTruncated("DeserializeFromString");
    }
    ICalibrationPolynomialHPCPtr hpcPolynomial;
    bool useHpc = false;
    // The HPC block sits between the header and the strategy body, so it has to be consumed here
    // although its polynomial is not applied until the inner transformator exists.
    if (version == 3) hpcPolynomial = deserializeFromStringHPC(stream, useHpc);

    ICalibrationTransformatorPtr result = DeserializeFromString(stream, strategy);
    if (hpcPolynomial) {
        ICalibrationTransformatorPtr hpc = makeTransformatorHPC(result, hpcPolynomial);
        auto hpcView = boost::dynamic_pointer_cast<ICalibrationTransformatorHPC>(hpc);
        // The maker returns the general interface, while the switch for HPC is on the HPC one. The
        // cast yields null if the object does not implement it, which is reported before the
        // pointer is used.
        if (!hpcView) {
            VEXO_THROW(
                std::runtime_error("vexo::calibration::DeserializeFromString: failed to create hpcTransformator"));
        }
        hpcView->SetUseHpc(useHpc);
        result = hpc;
    }
    // Set on the outermost object so far, which is the HPC wrapper when there is one, and before
    // the bounds checker is added around it.
    result->SetIndexOffset(static_cast<double>(indexOffset));
    // Only the value 1 adds the checker. It becomes the outermost layer, so the caller receives
    // the checker, which holds the transformator built above as its decorated object.
    if (boundsPresent == 1) {
        auto checker = boost::make_shared<Transformation::CalibrationTransformatorIndexBoundsChecker>();
        checker->SetLowerBound(static_cast<double>(lowest));
        checker->SetUpperBound(static_cast<double>(highest));
        checker->SetDecoratedTransformator(result);
        result = checker;
    }
    return result;
}

}  // namespace vexo::calibration
