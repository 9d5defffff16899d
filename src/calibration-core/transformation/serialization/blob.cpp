/*
 * Converts calibration transformators to and from a binary blob of legacy calibration blocks. On
 * reading, a 4-byte header gives a type code and an HPC flag; the type selects a block reader, an
 * HPC block may then wrap the result, and trailing extension blocks may replace modes and
 * temperature data. The readers share one cursor, so each part has to be consumed before the next
 * one is read. On writing, the append functions fill a fixed-size byte buffer at the same offsets
 * and append it with its arrays; they write neither the type code nor the HPC flag. Array offsets
 * inside a block count from the start of that block, not from the start of the blob.
 */
#include <vexo/calibration/transformation/serialization/blob.hpp>

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/serialization/CalibrationBlocks.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/MeasurementModeInfo.hpp>
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>
#include <vexo/calibration/transformation/psd/CalibrationTransformatorPSD.hpp>
#include <vexo/calibration/transformation/vorp/CalibrationTransformatorVORP.hpp>
#include <vexo/calibration/utilities/TransformationFunctors.hpp>
#include <vexo/diag/stack_trace.hpp>
#include <vexo/logging/logger.hpp>

#include <boost/make_shared.hpp>

#include <cmath>
#include <iostream>

namespace vexo::calibration {

using namespace qellegacy::CALIBRATION;

namespace {

// Built on the first call and shared from then on; C++ guarantees that the initialisation of a
// local static runs once, even with concurrent callers.
const Transformation::CalibrationTransformatorFactory& factory() {
    static const Transformation::CalibrationTransformatorFactory instance;
    return instance;
}

// Gives a null pointer when the constants are of another kind, so callers have to test the result
// before using it.
template <class I>
boost::shared_ptr<I> as(const ICalibrationConstantsFunctionalPtr& f) {
    return boost::dynamic_pointer_cast<I>(f);
}
template <class I>
boost::shared_ptr<I> as(const ICalibrationConstantsPhysicalPtr& p) {
    return boost::dynamic_pointer_cast<I>(p);
}

// Being noreturn, it lets a writer test a pointer, call this, and go on to dereference the pointer
// without an else branch.
[[noreturn]] void invalid(const std::string& message) { VEXO_THROW(std::invalid_argument(message)); }

/// An array length as the 16-bit count of a block; a longer array cannot be stored.
std::uint16_t count16(std::size_t n, const char* what) {
    // 65535 still passes; 65536 would wrap to 0 in the cast below and the block would claim an
    // empty array.
    if (n > 0xFFFF)
        invalid(std::string("CCOConversionUtil::MapCCO2RUV: too many ") + what + " for a calibration block");
    return static_cast<std::uint16_t>(n);
}

/// Transformator type codes of the blob header, one per legacy block.
enum class BlockType : std::uint16_t {
    // These values are stored in blobs, so changing one makes existing data unreadable. The
    // numbering has gaps, for example at 5, and a code in a gap is treated as unknown.
    Tof = 1,
    TofTempRef = 2,
    TofCorr = 3,
    TofRef = 4,
    Psd = 6,
    Vorp1 = 7,
    Vorp2 = 8,
    Tof2 = 9,
    Tof2TempCorr = 10,
    Tof2Ref = 11,
    Tof2TempCorrRef = 12,
    Ftms = 257,
    IonTrap = 4097,
    Linear = 4098,
};

// Field offsets of the fixed parts the readers take apart.
namespace tof {
// Five consecutive doubles, 40 bytes in total. PSD and VORP blocks open with the same five, which
// is why their own fields start at 40.
constexpr std::size_t kTimeDelay = 0, kTimeBase = 8, kC0 = 16, kC1 = 24, kC2 = 32;
constexpr std::size_t kCompensationMode = 40;                                            // types 2 and 3
// Byte 44 means different things by type: in type 3 a double starts here, while type 2 keeps four
// measurement-mode bytes here and its temperature at 48. The double is not 8-byte aligned, so the
// layout cannot be replaced by a plain struct with default packing.
constexpr std::size_t kCorrTemperature = 44;                                             // type 3
constexpr std::size_t kTempRefMode = 44, kTempRefTemperature = 48, kTempRefFactor = 56;  // type 2
}  // namespace tof
namespace tof2 {
// Time delay and time base sit at 0 and 8 as in the TOF1 part and are read with the tof offsets.
// The shift ends at byte 56, where the fields specific to types 10 and 12 begin.
constexpr std::size_t kC0 = 16, kC1 = 24, kC2 = 32, kC3 = 40, kShift = 48;
constexpr std::size_t kCorrMode = 56, kCorrTemperaturesAt = 60, kCorrTemperatureCount = 64;  // type 10
// The mode bytes take 56 to 59 and the compensation mode starts at 64; bytes 60 to 63 are not
// read.
constexpr std::size_t kRefMode = 56, kRefCompensationMode = 64, kRefTemperaturesAt = 68, kRefFactorsAt = 72,
                      kRefTemperatureCount = 76, kRefFactorCount = 78;  // type 12
}  // namespace tof2
namespace ftms {
// The 4-byte mode is followed directly by doubles at 4, 12 and 20, so these fields are packed
// without alignment padding.
constexpr std::size_t kMode = 0, kAlpha = 4, kBeta = 12, kFreqHigh = 20, kQuadratic = 28, kSize = 32, kRawMode = 36,
                      kFreqLow = 40, kFreqWidth = 48;
}  // namespace ftms
namespace iontrap {
constexpr std::size_t kC0 = 0, kC1 = 8, kC2 = 16, kBeginRawMass = 24, kMeasurementsPerRawMass = 32;
}  // namespace iontrap
namespace linear {
constexpr std::size_t kC0 = 0, kC1 = 8;
}  // namespace linear
namespace psd {
// Three array offsets of 4 bytes (84, 88, 92) come first, then their three 2-byte counts in the
// same order (96, 98, 100).
constexpr std::size_t kURefFull = 40, kUSegment = 48, kParentMass = 56, kCalibrationMass = 64, kMinArg = 72,
                      kMaxArg = 76, kMode = 80, kReservedAt = 84, kSpcAt = 88, kOcpAt = 92, kReservedCount = 96,
                      kSpcCount = 98, kOcpCount = 100;
}  // namespace psd
namespace vorp1 {
// The bounds flag is a single byte at 96 and the coefficient offset starts at 98, so byte 97 is a
// gap that must be kept.
constexpr std::size_t kCalibrationParentMass = 40, kCalibTimeMin = 48, kCalibTimeMax = 56, kParentMass = 64,
                      kVorpTime = 72, kCorrectionTime = 80, kFirstIndex = 88, kLastIndex = 92, kIgnoreBounds = 96,
                      kCoefficientsAt = 98, kCoefficientCount = 102;
}  // namespace vorp1
namespace vorp2 {
// Here the two counts (84, 86) come before the three offsets (88, 92, 96), the reverse of the PSD
// block. The global polynomial has an offset but no count, because there is exactly one.
constexpr std::size_t kMeasuredParentMass = 40, kVorpTime = 48, kCorrectionTime = 56, kInterpolationMode = 64,
                      kFirstIndex = 72, kLastIndex = 76, kIgnoreBounds = 80, kParentCount = 84, kVc0Count = 86,
                      kGlobalAt = 88, kParentsAt = 92, kVc0At = 96;
// One polynomial record.
constexpr std::size_t kRecordParentMass = 0, kRecordMinArg = 8, kRecordMaxArg = 16, kRecordCount = 26,
                      kRecordCoefficientsAt = 28;
}  // namespace vorp2
/// Offset of the measurement-mode bytes behind a TOF1 (type 4) or TOF2 (type 11) part.
constexpr std::size_t kModeBytes = 4;

// ---------------------------------------------------------------- parts shared by several blocks

ICalibrationConstantsPhysicalPtr tofPhysical(const Bytes& b) {
    // Works for TOF1 and TOF2 parts alike, since both keep these two doubles at 0 and 8.
    return makeConstantsPhysicalTOF(b.d(tof::kTimeDelay), b.d(tof::kTimeBase));
}

/// The TOF1 transformator of the 40-byte TOF part that opens the TOF1, PSD and VORP blocks.
ICalibrationTransformatorPtr tof1FromBytes(const Bytes& b) {
    return factory().createTransformator(makeConstantsFunctionalTOF1(b.d(tof::kC0), b.d(tof::kC1), b.d(tof::kC2)),
                                         tofPhysical(b));
}

// The blob order differs from the argument order of makeMeasurementModeInfo: within each pair the
// bytes are swapped. Stored bytes 1, 2, 3, 4 are passed as 2, 1, 4, 3. The stored order is
// polarity, acquisition mode, MS/MS level, scan mode, as modeInfoToBytes writes it.
void modeInfoFromBytes(const ICalibrationTransformatorPtr& t, const Bytes& b, std::size_t off) {
    t->SetMeasurementModeInfo(makeMeasurementModeInfo(b.u8(off + 1), b.u8(off), b.u8(off + 3), b.u8(off + 2)));
}

// Counterpart of modeInfoFromBytes; a change to the byte order has to be made in both. It fills
// four bytes of an existing buffer from off onwards.
void modeInfoToBytes(const IMeasurementModeInfo& info, Bytes& b, std::size_t off) {
    b.u8(off, info.GetPolarity());
    b.u8(off + 1, info.GetAcquisitionMode());
    b.u8(off + 2, info.GetMSMSLevel());
    b.u8(off + 3, info.GetScanMode());
}

/// What a part writer throws when the transformator's physical or functional constants are not of
/// the part's kind. Most blocks share the texts of their plain part; a few have their own.
struct PartErrors {
    std::string physical;
    std::string functional;
};

// Returned by reference to a static, which makes it usable as the default argument of
// tofPartToBytes.
const PartErrors& tofPartErrors() {
    static const PartErrors errors{
        "vexo::calibration::CCOConversionUtil::MapCCO2RUV: transformer-GetPhysicalConstants() is not of type "
        "ICalibrationConstantsPhysicalTOF.",
        "vexo::calibration::CCOConversionUtil::MapCCO2RUV: transformer.GetFunctionalConstants() is not of type "
        "ICalibrationConstantsFunctionalTOF1Ptr."};
    return errors;
}

/// The TOF reference block (type 4).
const PartErrors& tofRefErrors() {
    static const std::string head = "vexo::calibration::CCOConversionUtil::MapCCO2RUV(" + std::string(62, ' ') +
                                    "TOFCalibrationRefBlock& constantsRUV, ICalibrationTransformatorConstPtr "
                                    "transformer ):" +
                                    std::string(62, ' ');
    // Both texts are built from head, so head has to be declared first: local statics are
    // initialised in the order in which control reaches them.
    static const PartErrors errors{head + "transformer.GetPhysicalConstants(): not a TOF calibrator",
                                   head + "transformer.GetFunctionalConstants(): not a TOF calibrator"};
    return errors;
}

// Kept apart because the plain, the temperature-compensated and the reference TOF2 error sets all
// use this text for wrong functional constants.
const std::string& tof2FunctionalError() {
    static const std::string text =
        "vexo::calibration::CCOConversionUtil::MapCCO2RUV(TOF2CalibrationBlock& constantsRUV, "
        "ICalibrationTransformatorConstPtr transformer): transformer.GetFunctionalConstants() is not of type "
        "ICalibrationConstantsFunctionalTOF2";
    return text;
}

const PartErrors& tof2PartErrors() {
    static const PartErrors errors{
        "vexo::calibration::CCOConversionUtil::MapCCO2RUV(TOF2CalibrationBlock& constantsRUV, "
        "ICalibrationTransformatorConstPtr transformer): transformer.GetPhysicalConstants() is not of type "
        "ICalibrationConstantsPhysicalTOF",
        tof2FunctionalError()};
    return errors;
}

/// The TOF2 temperature-compensated block (type 10).
const PartErrors& tof2TempCorrErrors() {
    static const PartErrors errors{
        "vexo::calibration::CCOConversionUtil::MapCCO2RUV(Tof2TempCorrCalibrationBlock& constantsRUV, "
        "ICalibrationTransformatorConstPtr transformer)" +
            std::string(61, ' ') +
            "transformer.GetPhysicalConstants() is not of type ICalibrationConstantsPhysicalTOF" +
            std::string(61, ' ') + "(not a TOF transformer)",
        tof2FunctionalError()};
    return errors;
}

/// The TOF2 reference block (type 11).
const PartErrors& tof2RefErrors() {
    static const PartErrors errors{
        "CCOConversionUtil::MapCCO2RUV(TOF2CalibrationRefBlock& constantsRUV, ICalibrationTransformatorConstPtr "
        "transformer): not a TOF calibrator (dynamic cast of physConsts to ICalibrationConstantsPhysicalTOF failed).",
        tof2FunctionalError()};
    return errors;
}

// Fills the first 40 bytes of b and leaves the rest alone, so callers may set their own fields
// before or after it. Both casts are checked before the first store, hence a transformator of the
// wrong kind throws with b unchanged. Temperature-compensated TOF1 constants pass through here too
// and must therefore also offer the ICalibrationConstantsFunctionalTOF1 interface.
void tofPartToBytes(const ICalibrationTransformator& t, Bytes& b, const PartErrors& errors = tofPartErrors()) {
    auto p = as<ICalibrationConstantsPhysicalTOF>(t.GetPhysicalConstants());
    if (!p) invalid(errors.physical);
    auto f = as<ICalibrationConstantsFunctionalTOF1>(t.GetFunctionalConstants());
    if (!f) invalid(errors.functional);
    b.d(0, p->GetTimeDelay());
    b.d(8, p->GetTimeBase());
    b.d(16, f->GetC0());
    b.d(24, f->GetC1());
    b.d(32, f->GetC2());
}

// Same scheme as tofPartToBytes with two more doubles, c3 and the shift, so it fills 56 bytes. The
// caller chooses the error texts to match the block it is writing.
void tof2PartToBytes(const ICalibrationTransformator& t, Bytes& b, const PartErrors& errors = tof2PartErrors()) {
    auto p = as<ICalibrationConstantsPhysicalTOF>(t.GetPhysicalConstants());
    if (!p) invalid(errors.physical);
    auto f = as<ICalibrationConstantsFunctionalTOF2>(t.GetFunctionalConstants());
    if (!f) invalid(errors.functional);
    b.d(0, p->GetTimeDelay());
    b.d(8, p->GetTimeBase());
    b.d(16, f->GetC0());
    b.d(24, f->GetC1());
    b.d(32, f->GetC2());
    b.d(40, f->GetC3());
    b.d(48, f->GetShift());
}

// ---------------------------------------------------------------- block readers

ICalibrationTransformatorPtr readTof(CalibBlobReadAccess& access, bool withMode) {
    // Serves type 1 and type 4. They differ only in the four mode bytes, which follow the TOF part
    // as a separate piece; with withMode false these bytes stay unread, and the cursor stands on
    // whatever comes next.
    const Bytes b = readFixed(access, kTofPart);
    if (!withMode) return tof1FromBytes(b);
    const Bytes m = readFixed(access, kModeBytes);
    auto t = tof1FromBytes(b);
    modeInfoFromBytes(t, m, 0);
    return t;
}

// Type 3 has room for one temperature, which is passed on as a one-element list. The block holds
// no correction factors, so the overload without them is used.
ICalibrationTransformatorPtr readTofCorr(CalibBlobReadAccess& access) {
    const Bytes b = readFixed(access, kTofCorr);
    auto f = makeConstantsFunctionalTOF1TemperatureCompensation(
        b.d(tof::kC0), b.d(tof::kC1), b.d(tof::kC2), {b.d(tof::kCorrTemperature)},
        CCOConversionUtil::legacyToCompensationMode(b.i32(tof::kCompensationMode)));
    return factory().createTransformator(f, tofPhysical(b));
}

// Type 2 carries one temperature and one correction factor, each turned into a one-element list.
// Its mode bytes lie inside the fixed block at 44, unlike type 4, where they are read separately.
ICalibrationTransformatorPtr readTofTempRef(CalibBlobReadAccess& access) {
    const Bytes b = readFixed(access, kTofTempRef);
    auto f = makeConstantsFunctionalTOF1TemperatureCompensation(
        b.d(tof::kC0), b.d(tof::kC1), b.d(tof::kC2), {b.d(tof::kTempRefTemperature)}, {b.d(tof::kTempRefFactor)},
        CCOConversionUtil::legacyToCompensationMode(b.i32(tof::kCompensationMode)));
    auto t = Transformation::CalibrationTransformatorFactory().createTransformator(f, tofPhysical(b));
    modeInfoFromBytes(t, b, tof::kTempRefMode);
    return t;
}

// Serves type 9 and type 11. The mode bytes are read after the 56-byte part because
// appendTof2Block writes them behind it.
ICalibrationTransformatorPtr readTof2(CalibBlobReadAccess& access, bool withMode) {
    const Bytes b = readFixed(access, kTof2Part);
    auto t = factory().createTransformator(
        makeConstantsFunctionalTOF2(b.d(tof2::kC0), b.d(tof2::kC1), b.d(tof2::kC2), b.d(tof2::kC3), b.d(tof2::kShift)),
        tofPhysical(b));
    if (withMode) modeInfoFromBytes(t, readFixed(access, kModeBytes), 0);
    return t;
}

// start is the position of the block's first byte, taken before this function reads anything; the
// temperature offset is relative to it.
ICalibrationTransformatorPtr readTof2TempCorr(CalibBlobReadAccess& access, std::int64_t start) {
    const Bytes b = readFixed(access, kTof2TempCorr);
    const auto temperatures =
        readArray(access, start, b.u32(tof2::kCorrTemperaturesAt), b.u16(tof2::kCorrTemperatureCount));
    // Type 10 stores the compensation mode as its own number, matching the direct cast in
    // appendTof2Block. The other compensated blocks store the legacy code, so
    // legacyToCompensationMode must not be applied here: it would turn a stored 2 into 0.
    const int mode =
        ICalibrationConstantsFunctionalTemperatureCompensation::compensationModeFromInt(b.i32(tof2::kCorrMode));
    auto f = makeConstantsFunctionalTOF2TemperatureCompensation(b.d(tof2::kC0), b.d(tof2::kC1), b.d(tof2::kC2),
                                                                b.d(tof2::kC3), b.d(tof2::kShift), temperatures, mode);
    return Transformation::CalibrationTransformatorFactory().createTransformator(f, tofPhysical(b));
}

// Temperatures and correction factors have separate offsets and counts, and the two lengths are
// not compared here.
ICalibrationTransformatorPtr readTof2TempCorrRef(CalibBlobReadAccess& access, std::int64_t start) {
    const Bytes b = readFixed(access, kTof2TempCorrRef);
    const auto temperatures =
        readArray(access, start, b.u32(tof2::kRefTemperaturesAt), b.u16(tof2::kRefTemperatureCount));
    const auto factors = readArray(access, start, b.u32(tof2::kRefFactorsAt), b.u16(tof2::kRefFactorCount));
    auto f = makeConstantsFunctionalTOF2TemperatureCompensation(
        b.d(tof2::kC0), b.d(tof2::kC1), b.d(tof2::kC2), b.d(tof2::kC3), b.d(tof2::kShift), temperatures, factors,
        CCOConversionUtil::legacyToCompensationMode(b.i32(tof2::kRefCompensationMode)));
    auto t = Transformation::CalibrationTransformatorFactory().createTransformator(f, tofPhysical(b));
    modeInfoFromBytes(t, b, tof2::kRefMode);
    return t;
}

ICalibrationTransformatorPtr readFtms(CalibBlobReadAccess& access) {
    const Bytes b = readFixed(access, kFtms);
    const int mode = b.i32(ftms::kMode);
    // Logged before the checks, so a rejected mode also shows up in the trace.
    VEXO_LOG_TRACE(logging::Logger::getLogger("vexo.calibration_core.CCOConversionUtil.MapRUV2CCO"))
        << "Mapping FTMS calibration constants CalibMode " << mode;
    // A value outside 0 to 6 raises std::invalid_argument, whereas 2, 3 and 6 are in range but
    // raise std::runtime_error. Only modes 0, 1, 4 and 5 get past these checks.
    if (mode < 0 || mode > 6)
        invalid("Invalid FTMS Mode: 0, 1, 2, 3, 4, 5 and 6 are possible, got " + std::to_string(mode));
    if (mode == 2) VEXO_THROW(std::runtime_error("MapRUV2CCO: CalibMode 2 not implemented."));
    if (mode == 3 || mode == 6) VEXO_THROW(std::runtime_error("MapRUV2CCO: CalibMode 3 and 6 not implemented."));
    auto p = makeDefaultConstantsPhysicalFTMS();
    p->SetSize(b.i32(ftms::kSize));
    p->SetFreqLow(b.d(ftms::kFreqLow));
    p->SetFreqWidth(b.d(ftms::kFreqWidth));
    boost::shared_ptr<ICalibrationConstantsFunctionalFTMS> f;
    // Modes 0 and 4 use neither alpha nor the quadratic flag, so those two fields of the block are
    // ignored for them.
    if (mode == 0 || mode == 4) {
        f = makeConstantsFunctionalFTMS04(b.d(ftms::kBeta), b.d(ftms::kFreqHigh));
    } else {
        // After the checks above, just modes 1 and 5 arrive here. The quadratic flag is set
        // through q, before q is handed over to the more general pointer f.
        auto q = makeConstantsFunctionalFTMS1356(b.d(ftms::kAlpha), b.d(ftms::kBeta), b.d(ftms::kFreqHigh), mode);
        q->SetQuadraticFlag(b.i32(ftms::kQuadratic) != 0);
        f = q;
    }
    f->SetCalibMode(mode);
    f->SetFtmsRawMode(b.i32(ftms::kRawMode));
    return factory().createTransformator(f, p);
}

// Both constants objects start from their defaults and get every field the block has: three
// coefficients on the functional side, two values on the physical side.
ICalibrationTransformatorPtr readIonTrap(CalibBlobReadAccess& access) {
    const Bytes b = readFixed(access, kIonTrap);
    auto f = makeDefaultConstantsFunctionalDravik();
    f->SetC0(b.d(iontrap::kC0));
    f->SetC1(b.d(iontrap::kC1));
    f->SetC2(b.d(iontrap::kC2));
    auto p = makeDefaultConstantsPhysicalDravik();
    p->SetBeginRawMass(b.d(iontrap::kBeginRawMass));
    p->SetMeasurementsPerRawMass(b.d(iontrap::kMeasurementsPerRawMass));
    return factory().createTransformator(f, p);
}

// The block holds two coefficients and nothing physical, so the physical constants are the
// defaults. Physical constants of a linear transformator therefore do not survive a round trip.
ICalibrationTransformatorPtr readLinear(CalibBlobReadAccess& access) {
    const Bytes b = readFixed(access, kLinear);
    auto f = makeDefaultConstantsFunctionalLinear();
    f->SetC0(b.d(linear::kC0));
    f->SetC1(b.d(linear::kC1));
    return makeTransformatorLinear(f, makeDefaultConstantsPhysicalLinear());
}

ICalibrationTransformatorPtr readPsd(CalibBlobReadAccess& access, std::int64_t start) {
    const Bytes b = readFixed(access, kPsd);
    auto base = tof1FromBytes(b);
    readArray(access, start, b.u32(psd::kReservedAt), b.u16(psd::kReservedCount));  // read, not used
    const auto spc = readArray(access, start, b.u32(psd::kSpcAt), b.u16(psd::kSpcCount));
    const auto ocp = readArray(access, start, b.u32(psd::kOcpAt), b.u16(psd::kOcpCount));
    // Stays null for every mode except 2; mode 1 throws, while 0 and other values lead to a PSD
    // transformator built with a null polynomial.
    ICalibrationPolynomialPSDPtr polynomial;
    const std::int32_t mode = b.i32(psd::kMode);
    if (mode == 0) {
        std::cout << "warning: CCOConversionUtil::MapRUV2CCO: unknown psd mode." << std::endl;
    } else if (mode == 1) {
        VEXO_THROW(
            std::runtime_error("CCOConversionUtil::MapRUV2CCO: classic psd mode (mode 1) is not supported any more."));
    } else if (mode == 2) {
        polynomial = makeCalibrationPolynomialPSDZELB(
            spc, ocp, b.d(psd::kURefFull), b.d(psd::kUSegment), b.d(psd::kParentMass), b.d(psd::kCalibrationMass),
            static_cast<double>(b.i32(psd::kMinArg)), static_cast<double>(b.i32(psd::kMaxArg)));
    }
    return makeTransformatorPSD(base, polynomial);
}

// The base transformator takes its coefficients from the block. Blocks written by appendVorp1Block
// contain 0, 1, 0 there, so for these only time delay and time base carry information about the
// instrument.
ICalibrationTransformatorPtr readVorp1(CalibBlobReadAccess& access, std::int64_t start) {
    const Bytes b = readFixed(access, kVorp1);
    auto base = tof1FromBytes(b);
    const auto coefficients = readArray(access, start, b.u32(vorp1::kCoefficientsAt), b.u16(vorp1::kCoefficientCount));
    auto polynomial = makeCalibrationPolynomialVORP1();
    polynomial->SetVorpCoefficients(coefficients);
    polynomial->SetCalibrationParentMass(b.d(vorp1::kCalibrationParentMass));
    polynomial->SetCalibTimeMin(b.d(vorp1::kCalibTimeMin));
    polynomial->SetCalibTimeMax(b.d(vorp1::kCalibTimeMax));
    polynomial->SetParentMass(b.d(vorp1::kParentMass));
    polynomial->SetVorpTime(b.d(vorp1::kVorpTime));
    polynomial->SetFirstIndex(b.i32(vorp1::kFirstIndex));
    polynomial->SetLastIndex(b.i32(vorp1::kLastIndex));
    // Any non-zero byte counts as true; the writer stores 0 or 1.
    polynomial->SetIgnoreIndexBounds(b.u8(vorp1::kIgnoreBounds) != 0);
    polynomial->SetCorrectionTime(b.d(vorp1::kCorrectionTime));
    return makeTransformatorVORP1(base, polynomial);
}

/// One polynomial record at the cursor: its head, then its coefficients at record start + their offset.
ICalibrationPolynomialSimplePtr readVorp2Record(CalibBlobReadAccess& access) {
    // Taken before the head is read, because the coefficient offset counts from the record and not
    // from the VORP block. With a record at 200 and a stored offset of 32, the coefficients start
    // at 232.
    const std::int64_t recordStart = access.Offset();
    const Bytes head = readFixed(access, kVorp2Record);
    VORP2PolynomialRecord record;
    record.parentMass = head.d(vorp2::kRecordParentMass);
    record.minArg = head.d(vorp2::kRecordMinArg);
    record.maxArg = head.d(vorp2::kRecordMaxArg);
    record.coefficients =
        readArray(access, recordStart, head.u32(vorp2::kRecordCoefficientsAt), head.u16(vorp2::kRecordCount));
    // The maker returns a more general pointer type, hence the cast. Throwing on null means that
    // readVorp2 never has to test a record.
    auto p = boost::dynamic_pointer_cast<ICalibrationPolynomialSimple>(makeParentPolynomialFromRecord(record));
    if (!p) VEXO_THROW(std::runtime_error("vexo::calibration::DeserializeFromBlob: cannot create a polynomial"));
    return p;
}

// The fixed block holds offsets to three areas: the global polynomial, the parent polynomials and
// the VC0 coefficients. They are read in the order in which appendVorp2Block lays them out, which
// leaves the VC0 array as the last thing read.
ICalibrationTransformatorPtr readVorp2(CalibBlobReadAccess& access, std::int64_t start) {
    const Bytes b = readFixed(access, kVorp2);
    auto base = tof1FromBytes(b);
    auto polynomial = makeCalibrationPolynomialVORP2();
    polynomial->SetMeasuredParentMass(b.d(vorp2::kMeasuredParentMass));
    polynomial->SetCorrectionTime(b.d(vorp2::kCorrectionTime));
    polynomial->SetVorpTime(b.d(vorp2::kVorpTime));
    polynomial->SetIgnoreIndexBounds(b.u8(vorp2::kIgnoreBounds) != 0);
    polynomial->SetInterpolationMode(b.i32(vorp2::kInterpolationMode));
    polynomial->SetLastIndex(b.i32(vorp2::kLastIndex));
    polynomial->SetFirstIndex(b.i32(vorp2::kFirstIndex));
    const std::uint16_t parentCount = b.u16(vorp2::kParentCount);
    const std::uint16_t vc0Count = b.u16(vorp2::kVc0Count);
    // Seek takes a blob position, so the block-relative offset has to be added to start.
    access.Seek(start + b.u32(vorp2::kGlobalAt));
    ICalibrationPolynomialSimplePtr global = readVorp2Record(access);
    ICalibrationPolynomialVORP2::Polynomials parents;
    // With no parents the writer stores 0 as their offset, which would point back at the block
    // itself, so the offset is used only when the count is non-zero.
    if (parentCount != 0) {
        access.Seek(start + b.u32(vorp2::kParentsAt));
        // There is one seek for the whole list. Records vary in length with their coefficient
        // count, so each one is found from where the previous read left the cursor, and the
        // records must lie back to back.
        for (std::uint16_t i = 0; i < parentCount; ++i) parents.push_back(readVorp2Record(access));
    }
    const auto vc0 = readArray(access, start, b.u32(vorp2::kVc0At), vc0Count);
    polynomial->SetParentPolynomials(parents);
    polynomial->SetGlobalPolynomial(global);
    polynomial->SetVC0Coefficients(vc0);
    // The constructor takes the polynomial first and the base second, the opposite of
    // makeTransformatorVORP1.
    return ICalibrationTransformatorPtr(new Transformation::CalibrationTransformatorVORP2(polynomial, base));
}

ICalibrationTransformatorPtr readType(std::uint16_t type, CalibBlobReadAccess& access) {
    // Must be taken before a reader moves the cursor: it is the origin for the array offsets of
    // types 6, 7, 8, 10 and 12.
    const std::int64_t start = access.Offset();
    // The enum has a fixed 16-bit underlying type, so casting an unlisted number is well defined;
    // it matches no case and falls through to the null return.
    switch (static_cast<BlockType>(type)) {
        case BlockType::Tof: return readTof(access, false);
        case BlockType::TofRef: return readTof(access, true);
        case BlockType::TofCorr: return readTofCorr(access);
        case BlockType::TofTempRef: return readTofTempRef(access);
        case BlockType::Tof2: return readTof2(access, false);
        case BlockType::Tof2Ref: return readTof2(access, true);
        case BlockType::Tof2TempCorr: return readTof2TempCorr(access, start);
        case BlockType::Tof2TempCorrRef: return readTof2TempCorrRef(access, start);
        case BlockType::Ftms: return readFtms(access);
        case BlockType::IonTrap: return readIonTrap(access);
        case BlockType::Linear: return readLinear(access);
        case BlockType::Psd: return readPsd(access, start);
        case BlockType::Vorp1: return readVorp1(access, start);
        case BlockType::Vorp2: return readVorp2(access, start);
    }
    return ICalibrationTransformatorPtr();
}

// Has to list the same types as readType. A code listed here but not there would give a null
// transformator that a following HPC block would still wrap. Leaving out a default case lets
// compilers warn when a new enumerator is not handled.
bool isKnownType(std::uint16_t type) {
    switch (static_cast<BlockType>(type)) {
        case BlockType::Tof:
        case BlockType::TofTempRef:
        case BlockType::TofCorr:
        case BlockType::TofRef:
        case BlockType::Psd:
        case BlockType::Vorp1:
        case BlockType::Vorp2:
        case BlockType::Tof2:
        case BlockType::Tof2TempCorr:
        case BlockType::Tof2Ref:
        case BlockType::Tof2TempCorrRef:
        case BlockType::Ftms:
        case BlockType::IonTrap:
        case BlockType::Linear: return true;
    }
    return false;
}

// These are the four types that carry measurement-mode bytes: 2, 4, 11 and 12. Their trailing data
// is read as a reference extension, which has another magic number and also holds correction
// factors.
bool isReferenceType(std::uint16_t type) {
    const auto t = static_cast<BlockType>(type);
    return t == BlockType::TofTempRef || t == BlockType::TofRef || t == BlockType::Tof2Ref ||
           t == BlockType::Tof2TempCorrRef;
}

// Throws instead of returning null, so an extension behind a transformator without temperature
// compensation is an error. The reader argument only names the calling function in the message.
ICalibrationConstantsFunctionalTemperatureCompensationPtr compensatedConstants(const ICalibrationTransformatorPtr& t,
                                                                               const char* reader) {
    auto f = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
        t->GetFunctionalConstants());
    if (!f) {
        VEXO_THROW(std::runtime_error(std::string("vexo::calibration::") + reader +
                                      ": transformator holds no temperature-compensation functional constants"));
    }
    return f;
}

// The value at 4 goes to the outermost transformator, the value at 8 to the innermost one. An HPC
// wrapper is peeled off first, so with HPC around a decorator around TOF the second value is given
// to that decorator. If the target is no decorator, the second value is dropped. The transformator
// must not be null.
void applyModes(const ICalibrationTransformatorPtr& t, const Bytes& info) {
    t->SetCalibrationMode(info.i32(4));
    ICalibrationTransformator* target = t.get();
    if (auto* hpc = dynamic_cast<ICalibrationTransformatorHPC*>(target)) target = hpc->GetDecoratedTransformator();
    if (auto* decorator = dynamic_cast<ICalibrationTransformatorDecorator*>(target)) {
        decorator->SetInnermostCalibrationMode(info.i32(8));
    }
}

// Reads an info block with the two modes, then an extension block whose temperatures replace those
// from the main block. Having no data left is normal and changes nothing. The modes are applied
// before the second magic number is checked, so after an exception the transformator may already
// be changed and should be discarded.
void DeserializeExtension(const ICalibrationTransformatorPtr& t, CalibBlobReadAccess& access) {
    if (access.AtEnd()) return;
    const Bytes info = readFixed(access, kExtensionInfo);
    if (info.u16(0) != CALIB_EXTENSION_BLOCK_INFO_MAGIC) {
        VEXO_THROW(std::runtime_error("vexo::calibration::DeserializeExtension: invalid serialization: id unknown"));
    }
    applyModes(t, info);
    // Taken behind the info block, because the offsets in the extension header count from the
    // extension block itself.
    const std::int64_t start = access.Offset();
    const Bytes header = readFixed(access, kExtension);
    if (header.u16(0) != TOF_COR_CALIB_EXTENSION_BLOCK_MAGIC) {
        VEXO_THROW(std::runtime_error(
            "VerifyExtensionInfoHeader(const CALIB_EXTENSION_BLOCK_INFO& header): Magic number is not "
            "TOF_COR_CALIB_EXTENSION_BLOCK_MAGIC. Expected 53152 but m_Data.stHeader.usMagicNumber = " +
            std::to_string(header.u16(0))));
    }
    const auto temperatures = readArray(access, start, header.u32(12), header.u16(16));
    // The number at 4 is the distance from the start of this block to its end. This must come
    // after readArray, which works elsewhere in the blob. With start at 100 and a stored 40 the
    // cursor moves to 140, and the check below demands that the blob ends there.
    access.Seek(start + header.u32(4));
    auto f = compensatedConstants(t, "DeserializeExtension");
    f->SetTemperatures(temperatures);
    // The changed constants are handed back, so the result does not depend on whether the getter
    // gave out the transformator's own object.
    t->SetFunctionalConstants(f);
    if (!access.AtEnd()) {
        VEXO_THROW(
            std::runtime_error("vexo::calibration::DeserializeExtension: Invalid serialization: data invalid. Was data "
                               "written with newer software?"));
    }
}

// Reference counterpart of DeserializeExtension with the same sequence of steps: info block,
// modes, extension block, seek to its end, end check. It additionally replaces the correction
// factors and the compensation mode.
void DeserializeRefExtension(const ICalibrationTransformatorPtr& t, CalibBlobReadAccess& access) {
    if (access.AtEnd()) return;
    const Bytes info = readFixed(access, kExtensionInfo);
    if (info.u16(0) != CALIB_EXTENSION_BLOCK_INFO_MAGIC) {
        VEXO_THROW(std::runtime_error(
            "vexo::calibration::DeserializeRefExtension: invalid serialization: id unknown: Should be "
            "CALIB_EXTENSION_BLOCK_INFO_MAGIC (49068) but is " +
            std::to_string(info.u16(0)) + "."));
    }
    applyModes(t, info);
    const std::int64_t start = access.Offset();
    const Bytes header = readFixed(access, kRefExtension);
    if (header.u16(0) != TOF_COR_CALIB_REF_EXTENSION_BLOCK_MAGIC) {
        VEXO_THROW(std::runtime_error(
            "Read(FileAccessPolicy& FileAccess): Magic number is not TOF_COR_CALIB_REF_EXTENSION_BLOCK_MAGIC. Expected "
            "53153 but m_Data.stHeader.usMagicNumber = " +
            std::to_string(header.u16(0))));
    }
    // Both offsets (16, 20) come before both counts (24, 26) in this header, so the pairs are 16
    // with 24 and 20 with 26.
    const auto temperatures = readArray(access, start, header.u32(16), header.u16(24));
    const auto factors = readArray(access, start, header.u32(20), header.u16(26));
    access.Seek(start + header.u32(4));
    auto f = compensatedConstants(t, "DeserializeRefExtension");
    f->SetCorrectionFactors(factors);
    f->SetTemperatures(temperatures);
    // The extension holds the mode's own number, not the legacy code, so it is cast without
    // legacyToCompensationMode. This allows it to restore mode 3, which the legacy code of the
    // main block cannot tell from mode 1.
    f->SetCompensationMode(
        static_cast<ICalibrationConstantsFunctionalTemperatureCompensation::ENUM_TEMPERATURE_COMPENSATION_MODE>(
            header.i32(12)));
    t->SetFunctionalConstants(f);
    if (!access.AtEnd()) {
        VEXO_THROW(
            std::runtime_error("vexo::calibration::DeserializeRefExtension: Invalid serialization: data invalid. Was "
                               "data written with newer "
                               "software?"));
    }
}

}  // namespace

// Returns null for an empty blob and for an unknown type code, while malformed content behind a
// known type throws, so callers have to be ready for both. The order of steps is fixed by the
// format: header, main block, optional HPC block, optional extension.
ICalibrationTransformatorPtr deserializeFromRuvBlob(const std::vector<unsigned char>& blob) {
    if (blob.empty()) return ICalibrationTransformatorPtr();
    CalibBlobReadAccess access(blob);
    const Bytes header = readFixed(access, 4);
    const std::uint16_t type = header.u16(0);
    if (!isKnownType(type)) return ICalibrationTransformatorPtr();
    ICalibrationTransformatorPtr result = readType(type, access);
    const std::uint16_t hpcFlag = header.u16(2);
    if (hpcFlag == 1) {
        // The HPC block has no position of its own; it starts where the main block's reader left
        // the cursor. Each reader must therefore finish at the end of its block.
        const Bytes hpc = readFixed(access, kHpc);
        const std::uint16_t n = hpc.u16(34);
        std::vector<double> coefficients;
        if (n != 0) {
            // The coefficients are taken directly behind the fixed part. The offset that
            // appendHpcBlock stores at 36 is not consulted, and it names that same place.
            const Bytes raw = readFixed(access, static_cast<std::size_t>(n) * 8);
            for (std::uint16_t i = 0; i < n; ++i) coefficients.push_back(raw.d(8 * static_cast<std::size_t>(i)));
        }
        auto polynomial = makeCalibrationPolynomialHPC(coefficients, hpc.d(0), hpc.d(8), hpc.d(16), hpc.d(24));
        auto decorator = boost::make_shared<Transformation::CalibrationTransformatorHPC>(polynomial);
        decorator->SetUseHpc(hpc.u8(32) != 0);
        // The decorator takes over the transformator read so far and then replaces it as the
        // result, so an extension below is applied to the wrapped object and reaches the inner one
        // through it.
        decorator->SetDecoratedTransformator(result);
        result = decorator;
    } else if (hpcFlag != 0) {
        // The flag must be exactly 0 or 1; for instance, 2 is rejected here after the main block
        // has already been read.
        VEXO_THROW(std::runtime_error(
            "vexo::calibration::DeserializeFromBlob: Invalid serialization: transformator type unknown."));
    }
    // Chosen by the type from the header, not by the object that was built. The reference branch
    // needs no end check of its own, because DeserializeRefExtension returns at once when nothing
    // is left.
    if (isReferenceType(type)) {
        DeserializeRefExtension(result, access);
    } else if (!access.AtEnd() && result) {
        DeserializeExtension(result, access);
    }
    return result;
}

// ---------------------------------------------------------------- writers

namespace CCOConversionUtil {

// The legacy numbering is not the internal one: 0 becomes 2, 1 stays 1, and every other value,
// such as the 255 written for unsupported modes, becomes 0.
int legacyToCompensationMode(std::int32_t stored) {
    if (stored == 0) return 2;
    if (stored == 1) return 1;
    return 0;
}

// Inverse of legacyToCompensationMode for modes 0, 1 and 2: 2 is stored as 0 and read as 2 again,
// 0 is stored as 255 and read as 0 again. Mode 3 shares the code of mode 1 and comes back as 1.
std::int32_t compensationModeToLegacy(int mode) {
    if (mode == 1 || mode == 3) return 1;
    if (mode == 2) return 0;
    return 255;
}

// Picks one of four layouts from two facts: whether mode info is present and whether the
// functional constants are temperature compensated. Neither gives type 1, compensation alone type
// 3, mode info alone type 4, both type 2. The type code in the header has to agree with this
// choice, since the reader relies on it alone.
void appendTof1Block(const ICalibrationTransformator& t, std::vector<unsigned char>& blob) {
    CalibBlobWriteAccess access(blob);
    const auto info = t.GetMeasurementModeInfo();
    const auto compensated =
        boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(t.GetFunctionalConstants());
    if (!info && !compensated) {
        Bytes b(kTofPart);
        tofPartToBytes(t, b);
        writeBytes(access, b);
    } else if (!info) {
        Bytes b(kTofCorr);
        tofPartToBytes(t, b);
        // The literals in the writers are the offsets named at the top of the file, here
        // kCompensationMode; the two have to be changed together.
        b.i32(40, compensationModeToLegacy(static_cast<int>(compensated->GetCompensationMode())));
        const auto temperatures = compensated->GetTemperatures();
        // Only the first temperature fits this layout; further ones are not stored. An empty list
        // is accepted here, whereas the reference layout below throws on it.
        if (!temperatures.empty()) b.d(44, temperatures.front());
        writeBytes(access, b);
    } else if (!compensated) {
        Bytes b(kTofPart);
        tofPartToBytes(t, b, tofRefErrors());
        Bytes m(4);
        modeInfoToBytes(*info, m, 0);
        // The TOF part goes first and the mode bytes after it, the order in which readTof consumes
        // them.
        writeBytes(access, b);
        writeBytes(access, m);
    } else {
        Bytes b(kTofTempRef);
        modeInfoToBytes(*info, b, 44);
        tofPartToBytes(t, b);
        const auto temperatures = compensated->GetTemperatures();
        // A reference block needs a temperature and a factor, as its reader always takes one of
        // each. Both tests come before writeBytes, so a failing calibrator appends no block.
        if (temperatures.empty()) invalid("Invalid reference calibrator: no temperatures");
        const auto factors = compensated->GetCorrectionFactors();
        if (factors.empty()) invalid("Invalid reference calibrator: no correction factors");
        b.d(48, temperatures.front());
        b.d(56, factors.front());
        b.i32(40, compensationModeToLegacy(static_cast<int>(compensated->GetCompensationMode())));
        writeBytes(access, b);
    }
}

// Makes the same four-way choice as appendTof1Block, for types 9, 10, 11 and 12. The compensated
// layouts hold whole arrays instead of single values, so more than one temperature is kept.
void appendTof2Block(const ICalibrationTransformator& t, std::vector<unsigned char>& blob) {
    CalibBlobWriteAccess access(blob);
    const auto info = t.GetMeasurementModeInfo();
    const auto compensated =
        boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(t.GetFunctionalConstants());
    if (!info && !compensated) {
        Bytes b(kTof2Part);
        tof2PartToBytes(t, b);
        writeBytes(access, b);
    } else if (!info) {
        Bytes b(kTof2TempCorr);
        tof2PartToBytes(t, b, tof2TempCorrErrors());
        const auto temperatures = compensated->GetTemperatures();
        // Written as the mode's own number, because readTof2TempCorr does not translate it; the
        // reference layout further down uses the legacy code instead.
        b.i32(56, static_cast<std::int32_t>(compensated->GetCompensationMode()));
        // The array follows the fixed part directly, so its offset equals the size of that part.
        // An empty list gets offset 0 and count 0.
        b.u32(60, temperatures.empty() ? 0 : static_cast<std::uint32_t>(kTof2TempCorr));
        b.u16(64, count16(temperatures.size(), "temperatures"));
        writeBytes(access, b);
        writeArray(access, temperatures);
    } else if (!compensated) {
        Bytes b(kTof2Part);
        tof2PartToBytes(t, b, tof2RefErrors());
        Bytes m(4);
        modeInfoToBytes(*info, m, 0);
        writeBytes(access, b);
        writeBytes(access, m);
    } else {
        Bytes b(kTof2TempCorrRef);
        modeInfoToBytes(*info, b, 56);
        tof2PartToBytes(t, b);
        const auto temperatures = compensated->GetTemperatures();
        const auto factors = compensated->GetCorrectionFactors();
        if (temperatures.empty()) invalid("Invalid reference calibrator: no temperatures");
        if (factors.empty()) invalid("Invalid reference calibrator: no correction factors");
        b.i32(64, compensationModeToLegacy(static_cast<int>(compensated->GetCompensationMode())));
        b.u32(68, static_cast<std::uint32_t>(kTof2TempCorrRef));
        // The factors start behind the temperatures at 8 bytes each: three temperatures put them
        // 24 bytes after the end of the fixed part. The writes below have to keep this order.
        b.u32(72, static_cast<std::uint32_t>(kTof2TempCorrRef + 8 * temperatures.size()));
        b.u16(76, count16(temperatures.size(), "temperatures"));
        b.u16(78, count16(factors.size(), "correction factors"));
        writeBytes(access, b);
        writeArray(access, temperatures);
        writeArray(access, factors);
    }
}

// The mode comes from the transformator, and it decides which kind of functional constants is
// expected. The buffer is written only at the end, after the mode and both kinds of constants have
// been checked.
void appendFtmsBlock(const ICalibrationTransformatorFTMS& t, std::vector<unsigned char>& blob) {
    Bytes b(kFtms);
    const int mode = t.GetCalibrationMode();
    b.i32(0, mode);
    auto p = as<ICalibrationConstantsPhysicalFTMS>(t.GetPhysicalConstants());
    if (!p) {
        invalid(
            "CCOConversionUtil::MapCCO2RUV(FTMSCalibrationBlock& constantsRUV, ICalibrationTransformatorFTMSPtr "
            "transformer: not an FTMS transformator");
    }
    b.i32(36, t.GetFTMSRawMode());
    if (mode < 0 || mode > 6)
        invalid("MapCCO2RUV: Invalid FTMS Mode: 0, 1, 2, 3, 4, 5 and 6 are possible, got " + std::to_string(mode));
    if (mode == 2) VEXO_THROW(std::runtime_error("MapCCO2RUV: CalibMode 2 not implemented."));
    // Modes 0 and 4 go with FTMS04 constants, which supply only beta and the upper frequency;
    // alpha and the quadratic flag are not set for them. The remaining modes need FTMS1356
    // constants.
    if (mode == 0 || mode == 4) {
        auto f = as<ICalibrationConstantsFunctionalFTMS04>(t.GetFunctionalConstants());
        if (!f)
            invalid(
                "CCOConversionUtil::MapCCO2RUV(FTMSCalibrationBlock& constantsRUV, ICalibrationTransformatorFTMSPtr "
                "transformer: functional constants are not FTMS04 constants");
        b.d(12, f->GetBeta());
        b.d(20, f->GetFreqHigh());
    } else {
        auto f = as<ICalibrationConstantsFunctionalFTMS1356>(t.GetFunctionalConstants());
        if (!f)
            invalid(
                "CCOConversionUtil::MapCCO2RUV(FTMSCalibrationBlock& constantsRUV, ICalibrationTransformatorFTMSPtr "
                "transformer: functional constants are not FTMS1356 constants");
        b.d(4, f->GetAlpha());
        b.d(12, f->GetBeta());
        b.d(20, f->GetFreqHigh());
        b.i32(28, f->IsQuadraticFlagSet() ? 1 : 0);
    }
    b.i32(32, p->GetSize());
    b.d(40, p->GetFreqLow());
    b.d(48, p->GetFreqWidth());
    CalibBlobWriteAccess access(blob);
    writeBytes(access, b);
}

// Needs functional and physical constants of the Dravik kind; both are checked before the buffer
// is created, so a mismatch writes nothing.
void appendIonTrapBlock(const ICalibrationTransformator& t, std::vector<unsigned char>& blob) {
    auto f = as<ICalibrationConstantsFunctionalDravik>(t.GetFunctionalConstants());
    if (!f)
        invalid("CCOConversionUtil::MapCCO2RUV: transformer.GetFunctionalConstants() is not an Dravik transformator");
    auto p = as<ICalibrationConstantsPhysicalDravik>(t.GetPhysicalConstants());
    if (!p) invalid("CCOConversionUtil::MapCCO2RUV: transformer.GetPhysicalConstants() is not an Dravik transformator");
    Bytes b(kIonTrap);
    b.d(0, f->GetC0());
    b.d(8, f->GetC1());
    b.d(16, f->GetC2());
    b.d(24, p->GetBeginRawMass());
    b.d(32, p->GetMeasurementsPerRawMass());
    CalibBlobWriteAccess access(blob);
    writeBytes(access, b);
}

// Only the functional constants are looked at. The physical ones are neither checked nor stored,
// and readLinear fills in defaults.
void appendLinearBlock(const ICalibrationTransformator& t, std::vector<unsigned char>& blob) {
    auto f = as<ICalibrationConstantsFunctionalLinear>(t.GetFunctionalConstants());
    if (!f) {
        invalid(
            "vexo::calibration::CCOConversionUtil::MapCCO2RUV(LINEARCalibrationBlock& constantsRUV, "
            "ICalibrationTransformatorConstPtr transformer): transformer.GetFunctionalConstants() is not a linear "
            "transformator");
    }
    Bytes b(kLinear);
    b.d(0, f->GetC0());
    b.d(8, f->GetC1());
    CalibBlobWriteAccess access(blob);
    writeBytes(access, b);
}

namespace {

/// Time delay and time base of time-of-flight physical constants, and c0, c1, c2 = 0, 1, 0.
void MapTOFPhysicalConstants2RUV(const ICalibrationConstantsPhysicalPtr& physical, Bytes& b) {
    auto p = as<ICalibrationConstantsPhysicalTOF>(physical);
    if (!p) invalid("Physical constants not of type ICalibrationConstantsPhysicalTOF.");
    b.d(0, p->GetTimeDelay());
    b.d(8, p->GetTimeBase());
    // Makes the stored TOF part carry fixed coefficients in place of the transformator's own. On
    // reading, tof1FromBytes turns them into a base transformator with c0 = 0, c1 = 1 and c2 = 0.
    b.d(16, 0.0);
    b.d(24, 1.0);
    b.d(32, 0.0);
}

}  // namespace

// Accepts mode 2 with a ZELB polynomial and a decorated transformator, and throws otherwise.
// Unlike the VORP blocks, it stores the real TOF1 coefficients of the decorated transformator,
// which must therefore be of the TOF1 kind.
void appendPsdBlock(const ICalibrationTransformatorPSD& t, std::vector<unsigned char>& blob) {
    const std::int32_t mode = t.GetPSDMode();
    if (mode == 1) invalid("CCOConversionUtil::MapCCO2RUV: psd classic mode is not supported.");
    if (mode != 2) invalid("CCOConversionUtil::MapCCO2RUV: Invalid PSD Mode: psd zelb - MODE_SPCOCP (2) is valid");
    auto polynomial = boost::dynamic_pointer_cast<ICalibrationPolynomialPSDZELB>(t.GetPolynomial());
    if (!polynomial)
        invalid("CCOConversionUtil::MapCCO2RUV: the PSD polynomial is not of type ICalibrationPolynomialPSDZELB");
    const ICalibrationTransformator* decorated = t.GetDecoratedTransformator();
    if (decorated == nullptr)
        invalid("CCOConversionUtil::MapCCO2RUV: the PSD transformator decorates no transformator");
    Bytes b(kPsd);
    tofPartToBytes(*decorated, b);
    const auto spc = polynomial->GetSPCCoefficients();
    const auto ocp = polynomial->GetOCPCoefficients();
    b.d(40, polynomial->GetURefFull());
    b.d(48, polynomial->GetUSegment());
    b.d(56, polynomial->GetParentMass());
    b.d(64, polynomial->GetCalibrationMass());
    b.i32(72, calibration::detail::truncateInt32(polynomial->GetMinArg()));
    b.i32(76, calibration::detail::truncateInt32(polynomial->GetMaxArg()));
    b.i32(80, 2);
    // Running offset for the arrays behind the fixed part. With 3 SPC and 2 OCP coefficients, SPC
    // starts at kPsd and OCP at kPsd + 24. An empty SPC list gets offset 0 and does not advance
    // it, so OCP then starts at kPsd.
    std::uint32_t next = static_cast<std::uint32_t>(kPsd);
    b.u32(88, spc.empty() ? 0 : next);
    next += static_cast<std::uint32_t>(8 * spc.size());
    b.u32(92, ocp.empty() ? 0 : next);
    // The counts are checked before the first write, so a list that is too long leaves no
    // half-written block behind.
    b.u16(98, count16(spc.size(), "SPC coefficients"));
    b.u16(100, count16(ocp.size(), "OCP coefficients"));
    CalibBlobWriteAccess access(blob);
    writeBytes(access, b);
    writeArray(access, spc);
    writeArray(access, ocp);
}

// The TOF part comes from the physical constants alone; the functional coefficients are replaced
// by fixed values. The coefficients of the VORP polynomial follow the fixed part.
void appendVorp1Block(const ICalibrationTransformatorVORP& t, std::vector<unsigned char>& blob) {
    auto polynomial = boost::dynamic_pointer_cast<ICalibrationPolynomialVORP1>(t.GetPolynomial());
    if (!polynomial)
        invalid("CCOConversionUtil::MapCCO2RUV: the VORP polynomial is not of type ICalibrationPolynomialVORP1");
    Bytes b(kVorp1);
    MapTOFPhysicalConstants2RUV(t.GetPhysicalConstants(), b);
    const auto coefficients = polynomial->GetVorpCoefficients();
    b.d(40, polynomial->GetCalibrationParentMass());
    b.d(48, polynomial->GetCalibTimeMin());
    b.d(56, polynomial->GetCalibTimeMax());
    b.d(64, polynomial->GetParentMass());
    b.d(72, polynomial->GetVorpTime());
    b.d(80, polynomial->GetCorrectionTime());
    b.i32(88, polynomial->GetFirstIndex());
    b.i32(92, polynomial->GetLastIndex());
    b.u8(96, polynomial->GetIgnoreIndexBounds() ? 1 : 0);
    // Set even when the list is empty, unlike the offsets in the PSD block; the count then tells
    // that nothing follows.
    b.u32(98, static_cast<std::uint32_t>(kVorp1));
    b.u16(102, count16(coefficients.size(), "VORP coefficients"));
    CalibBlobWriteAccess access(blob);
    writeBytes(access, b);
    writeArray(access, coefficients);
}

// Lays out the fixed part, the global record with its coefficients, each parent record with its
// coefficients, and finally the VC0 array. The offsets are worked out before the fixed part is
// written, so the size calculation and the write sequence at the end have to stay in step. A
// global polynomial is required even when there are parents.
void appendVorp2Block(const ICalibrationTransformatorVORP& t, std::vector<unsigned char>& blob) {
    auto polynomial = boost::dynamic_pointer_cast<ICalibrationPolynomialVORP2>(t.GetPolynomial());
    if (!polynomial)
        invalid("CCOConversionUtil::MapCCO2RUV: the VORP polynomial is not of type ICalibrationPolynomialVORP2");
    Bytes b(kVorp2);
    MapTOFPhysicalConstants2RUV(t.GetPhysicalConstants(), b);
    const auto& parents = polynomial->GetParentPolynomials();
    const auto global = polynomial->GetGlobalPolynomial();
    const auto vc0 = polynomial->GetVC0Coefficients();
    b.d(40, polynomial->GetMeasuredParentMass());
    b.d(48, polynomial->GetVorpTime());
    b.d(56, polynomial->GetCorrectionTime());
    b.i32(64, polynomial->GetInterpolationMode());
    b.i32(68, t.GetCalibrationMode());
    b.i32(72, polynomial->GetFirstIndex());
    b.i32(76, polynomial->GetLastIndex());
    b.u8(80, polynomial->GetIgnoreIndexBounds() ? 1 : 0);
    b.u16(84, count16(parents.size(), "parent polynomials"));
    b.u16(86, count16(vc0.size(), "VC0 coefficients"));
    auto recordBytes = [](const ICalibrationPolynomialSimple& p, const std::vector<double>& c) {
        Bytes head(kVorp2Record);
        head.d(0, p.GetParentMass());
        head.d(8, p.GetMinArg());
        head.d(16, p.GetMaxArg());
        head.u16(26, count16(c.size(), "polynomial coefficients"));
        // Relative to the record and not to the block, so the value is the same for each record:
        // the coefficients start right behind the head.
        head.u32(28, static_cast<std::uint32_t>(kVorp2Record));
        return head;
    };
    const auto globalCoefficients = global->GetCoefficients();
    // Start of the first parent record, kept in 64 bits so that the sum can exceed the 32-bit
    // offset range and be caught below. With 3 global coefficients it is kVorp2 + kVorp2Record +
    // 24.
    std::uint64_t next = kVorp2 + kVorp2Record + 8 * globalCoefficients.size();
    b.u32(88, static_cast<std::uint32_t>(kVorp2));
    b.u32(92, parents.empty() ? 0 : static_cast<std::uint32_t>(next));
    std::vector<std::vector<double>> parentCoefficients;
    for (const auto& p : parents) {
        // The list is kept so that the size counted here and the data written later come from the
        // same copy. A parent with 2 coefficients advances the position by kVorp2Record + 16.
        parentCoefficients.push_back(p->GetCoefficients());
        next += kVorp2Record + 8 * parentCoefficients.back().size();
    }
    if (next > 0xFFFFFFFFu) invalid("CCOConversionUtil::MapCCO2RUV: second-generation VORP block too large");
    // After the loop, next points behind the last parent record, or behind the global one if there
    // are no parents; that is where the VC0 array begins.
    b.u32(96, vc0.empty() ? 0 : static_cast<std::uint32_t>(next));
    CalibBlobWriteAccess access(blob);
    writeBytes(access, b);
    writeBytes(access, recordBytes(*global, globalCoefficients));
    writeArray(access, globalCoefficients);
    // Parents go out in their list order, each directly followed by its own coefficients, because
    // readVorp2 walks them without individual offsets.
    for (std::size_t i = 0; i < parents.size(); ++i) {
        writeBytes(access, recordBytes(*parents[i], parentCoefficients[i]));
        writeArray(access, parentCoefficients[i]);
    }
    writeArray(access, vc0);
}

// deserializeFromRuvBlob expects this block straight behind the block of the decorated
// transformator and only looks for it when the header's HPC flag is 1. The decorated transformator
// itself is not written here. The values from GetC0 and GetC2 have their own fields, apart from
// the coefficient list behind the fixed part.
void appendHpcBlock(const ICalibrationTransformatorHPC& t, std::vector<unsigned char>& blob) {
    const auto polynomial = t.GetPolynomial();
    const auto coefficients = polynomial->GetCoefficients();
    Bytes b(kHpc);
    b.d(0, polynomial->GetC0());
    b.d(8, polynomial->GetC2());
    b.d(16, polynomial->GetMinMass());
    b.d(24, polynomial->GetMaxMass());
    b.u8(32, t.GetUseHpc() ? 1 : 0);
    b.u16(34, count16(coefficients.size(), "HPC coefficients"));
    b.u32(36, static_cast<std::uint32_t>(kHpc));
    CalibBlobWriteAccess access(blob);
    writeBytes(access, b);
    writeArray(access, coefficients);
}

}  // namespace CCOConversionUtil

}  // namespace vexo::calibration
