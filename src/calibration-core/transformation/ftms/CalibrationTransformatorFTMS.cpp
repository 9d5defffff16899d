/*
 * Implements the FTMS04 and FTMS15 transformators: copying, printing, raw mode access and the blob
 * and text forms. Raw mode and FTMS flag live in the functional constants and are reached through
 * ftmsView, which checks the interface at each call. The two classes share blob codes and the blob
 * block but build their text data differently: FTMS04 lets the constants write themselves, FTMS15
 * writes single fields from the getters. Both text forms hold the data block twice and close with
 * a further space.
 */
#include <vexo/calibration/transformation/ftms/CalibrationTransformatorFTMS.hpp>

#include <sstream>
#include <vexo/calibration/transformation/serialization/TransformatorSerializationHelpers.hpp>
#include <vexo/calibration/transformation/serialization/blob.hpp>

namespace vexo::calibration::Transformation {

namespace {

// Returns a mutable reference although the pointer comes in as const, because SetFTMSRawMode
// writes through it. The reference points to the object held by f and must not outlive it. Null
// constants throw just like constants of another type; operation names the caller in the message.
ICalibrationConstantsFunctionalFTMS& ftmsView(const ICalibrationConstantsFunctionalPtr& f, const char* operation) {
    auto* view = dynamic_cast<ICalibrationConstantsFunctionalFTMS*>(f.get());
    if (view == nullptr) {
        VEXO_THROW(std::invalid_argument(
            std::string(operation) + ": the functional constants are not of type ICalibrationConstantsFunctionalFTMS"));
    }
    return *view;
}

// 258 stands for a set FTMS flag, 257 for a cleared one. The flag is read anew at each call, so a
// change in the constants shows at the next one.
std::uint16_t ftmsBlobType(const ICalibrationConstantsFunctionalPtr& f) {
    return ftmsView(f, "GetBlobTransformatorType").IsFtmsFlagSet() ? 258 : 257;
}

}  // namespace

// ---------------------------------------------------------------- FTMS04

CalibrationTransformatorFTMS04::CalibrationTransformatorFTMS04(ICalibrationConstantsFunctionalFTMS04Ptr functional,
                                                               ICalibrationConstantsPhysicalFTMSPtr physical)
    : Transformator(functional, physical) {}

CalibrationTransformatorFTMS04::CalibrationTransformatorFTMS04(const CalibrationTransformatorFTMS04& other)
    : ICloneable(other),
      Transformator(other.GetFunctionalConstants(), other.GetPhysicalConstants(), other.GetIndexOffset(),
                    other.GetMeasurementModeInfo()) {}

std::unique_ptr<ICloneable> CalibrationTransformatorFTMS04::Clone() const {
    return std::make_unique<CalibrationTransformatorFTMS04>(*this);
}

std::string CalibrationTransformatorFTMS04::Print() const {
    return printFrame<ICalibrationConstantsFunctionalFTMS04, ICalibrationConstantsPhysicalFTMS>(
        "CalibrationTransformatorFTMS04", "\n] \n");
}

int CalibrationTransformatorFTMS04::GetFTMSRawMode() const {
    return ftmsView(functional_, "GetFTMSRawMode").GetFtmsRawMode();
}
// Changes the constants object itself, so whoever shares that object sees the new mode too.
void CalibrationTransformatorFTMS04::SetFTMSRawMode(const int& mode) {
    ftmsView(functional_, "SetFTMSRawMode").SetFtmsRawMode(mode);
}

// The type is checked before appendFtmsBlock runs, so a mismatch leaves blob as it was.
void CalibrationTransformatorFTMS04::SerializeToBlob(std::vector<unsigned char>& blob) const {
    if (!boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalFTMS04>(functional_)) {
        VEXO_THROW(std::runtime_error(
            "CalibrationTransformatorFTMS04::SerializeToBlob: expected functional constants to be of type "
            "ICalibrationConstantsFunctionalFTMS04. Dynamic cast failed."));
    }
    CCOConversionUtil::appendFtmsBlock(*this, blob);
}
std::uint16_t CalibrationTransformatorFTMS04::GetBlobTransformatorType() const { return ftmsBlobType(functional_); }
void CalibrationTransformatorFTMS04::SerializeToText(std::string& out) const {
    SerializeTransformatorTemplate(*this, out);
}

void CalibrationTransformatorFTMS04::SerializeDataToString(std::string& out) const {
    const auto* f = dynamic_cast<const ICalibrationSerializationConstants*>(functional_.get());
    const auto* p = dynamic_cast<const ICalibrationSerializationConstants*>(physical_.get());
    // Both parts are checked ahead of the loop, so a missing text form throws before out is
    // changed.
    if (f == nullptr || p == nullptr) {
        VEXO_THROW(std::invalid_argument(
            "CalibrationTransformatorFTMS04::SerializeDataToString: the constants offer no text form"));
    }
    // The order is tag, functional text, physical text. No mode is added after them, and the texts
    // must bring their own separators.
    for (int copy = 0; copy < 2; ++copy) {
        out += GetConstantsTag();
        out += ' ';
        f->SerializeToString(out);
        p->SerializeToString(out);
    }
    out += ' ';
}

// ---------------------------------------------------------------- FTMS15

CalibrationTransformatorFTMS15::CalibrationTransformatorFTMS15(ICalibrationConstantsFunctionalFTMS1356Ptr functional,
                                                               ICalibrationConstantsPhysicalFTMSPtr physical)
    : Transformator(functional, physical) {}

CalibrationTransformatorFTMS15::CalibrationTransformatorFTMS15(const CalibrationTransformatorFTMS15& other)
    : ICloneable(other),
      Transformator(other.GetFunctionalConstants(), other.GetPhysicalConstants(), other.GetIndexOffset(),
                    other.GetMeasurementModeInfo()) {}

std::unique_ptr<ICloneable> CalibrationTransformatorFTMS15::Clone() const {
    return std::make_unique<CalibrationTransformatorFTMS15>(*this);
}

std::string CalibrationTransformatorFTMS15::Print() const {
    return printFrame<ICalibrationConstantsFunctionalFTMS1356, ICalibrationConstantsPhysicalFTMS>(
        "CalibrationTransformatorFTMS15", "\n] \n");
}

int CalibrationTransformatorFTMS15::GetFTMSRawMode() const {
    return ftmsView(functional_, "GetFTMSRawMode").GetFtmsRawMode();
}
void CalibrationTransformatorFTMS15::SetFTMSRawMode(const int& mode) {
    ftmsView(functional_, "SetFTMSRawMode").SetFtmsRawMode(mode);
}

void CalibrationTransformatorFTMS15::SerializeToBlob(std::vector<unsigned char>& blob) const {
    CCOConversionUtil::appendFtmsBlock(*this, blob);
}
// Uses the same two codes as FTMS04, so the blob type alone does not separate the classes.
std::uint16_t CalibrationTransformatorFTMS15::GetBlobTransformatorType() const { return ftmsBlobType(functional_); }
void CalibrationTransformatorFTMS15::SerializeToText(std::string& out) const {
    SerializeTransformatorTemplate(*this, out);
}

void CalibrationTransformatorFTMS15::SerializeDataToString(std::string& out) const {
    auto f = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalFTMS1356>(functional_);
    auto p = boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalFTMS>(physical_);
    if (!f || !p) {
        VEXO_THROW(
            std::invalid_argument("CalibrationTransformatorFTMS15::SerializeDataToString: the constants are not "
                                  "FTMS1356 and FTMS physical constants"));
    }
    std::ostringstream os;
    // 18 significant digits are more than the 17 a double needs to be read back exactly; 0.1
    // therefore appears as 0.100000000000000006.
    os.precision(18);
    // Physical fields are mixed in with functional ones: the size sits between the quadratic flag
    // and the calibration mode, and the low frequency and the width close the block. A space
    // follows each field, so two blocks can be joined directly.
    os << GetConstantsTag() << ' ' << f->GetAlpha() << ' ' << f->GetBeta() << ' ' << f->GetFreqHigh() << ' '
       << (f->IsQuadraticFlagSet() ? 1 : 0) << ' ' << p->GetSize() << ' ' << f->GetCalibMode() << ' '
       << f->GetFtmsRawMode() << ' ' << p->GetFreqLow() << ' ' << p->GetFreqWidth() << ' ';
    // Kept as one string, so the two copies cannot differ and out stays untouched until the text
    // is complete.
    const std::string block = os.str();
    out += block;
    out += block;
    out += ' ';
}

}  // namespace vexo::calibration::Transformation
