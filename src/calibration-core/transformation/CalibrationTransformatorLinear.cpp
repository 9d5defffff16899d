/*
 * Builds, copies, prints and serializes the linear, Dravik linear and Dravik quadratic
 * transformators. One macro supplies copying, cloning, blob and text output, so the classes differ
 * in their degree, their constants interfaces and the arguments they give to the shared text
 * helper. The constants sit in the base as functional_ and physical_. Their text interface is
 * looked up when data is written, so constants that lack it pass construction and lead to an
 * exception in SerializeDataToString.
 */
#include <vexo/calibration/transformation/CalibrationTransformatorLinear.hpp>

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/serialization/TransformatorSerializationHelpers.hpp>
#include <vexo/calibration/transformation/serialization/blob.hpp>

namespace vexo::calibration::Transformation {

namespace {

// Casts across from ICloneable to the text interface, so the caller need not know the concrete
// constants type. A null pointer ends in the same exception as an object without that interface,
// because dynamic_cast of null gives null. className is there for the message.
const ICalibrationSerializationConstants& textOf(const ICloneable* object, const char* className) {
    const auto* text = dynamic_cast<const ICalibrationSerializationConstants*>(object);
    if (text == nullptr) {
        VEXO_THROW(std::invalid_argument(std::string(className) +
                                         "::SerializeDataToString: the constants offer no text form"));
    }
    return *text;
}

/// T F P C " " T F P C "  " (the linear form writes no P and "-1" for C).
void appendMassPolynomialData(std::string& out, const std::string& tag, const ICalibrationConstantsFunctionalPtr& f,
                              const ICalibrationConstantsPhysicalPtr& p, bool withPhysical, const char* className) {
    // Looked up ahead of the loop, so functional constants without a text form throw before out
    // has been touched.
    const auto& ft = textOf(f.get(), className);
    const std::string mode = withPhysical ? std::to_string(f->GetCalibMode()) : std::string("-1");
    // Example with tag T, functional text "1 2 " and no physical part: out gains "T 1 2 -1 T 1 2
    // -1  ", ending in two spaces. Nothing is put between the texts and the mode, so the texts
    // have to end in their own separator.
    for (int copy = 0; copy < 2; ++copy) {
        out += tag;
        out += ' ';
        ft.SerializeToString(out);
        if (withPhysical) textOf(p.get(), className).SerializeToString(out);
        out += mode;
        out += ' ';
    }
    out += ' ';
}

}  // namespace

// The degree is a macro argument because it is set anew in the copy and not read from other.
// SerializeToBlob picks the layout by GetBlobTransformatorType: 4098 gives the linear block, any
// other value the ion trap block.
#define VEXO_CALIB_COPY_CTOR(ClassName, Degree)                                                               \
    ClassName::ClassName(const ClassName& other)                                                              \
        : ICloneable(other),                                                                                  \
          Transformator(other.GetFunctionalConstants(), other.GetPhysicalConstants(), other.GetIndexOffset(), \
                        other.GetMeasurementModeInfo()),                                                      \
          TransformatorFunctionalDegree(Degree) {}                                                            \
    std::unique_ptr<ICloneable> ClassName::Clone() const { return std::make_unique<ClassName>(*this); }       \
    void ClassName::SerializeToBlob(std::vector<unsigned char>& blob) const {                                 \
        if (GetBlobTransformatorType() == 4098) {                                                             \
            CCOConversionUtil::appendLinearBlock(*this, blob);                                                \
        } else {                                                                                              \
            CCOConversionUtil::appendIonTrapBlock(*this, blob);                                               \
        }                                                                                                     \
    }                                                                                                         \
    void ClassName::SerializeToText(std::string& out) const { SerializeTransformatorTemplate(*this, out); }

// These degrees must match the ones in the ordinary constructors below; a clone goes through the
// copy constructor and would otherwise get another degree than its source.
VEXO_CALIB_COPY_CTOR(CalibrationTransformatorLinear, 1)
VEXO_CALIB_COPY_CTOR(CalibrationTransformatorDravikLinear, 1)
VEXO_CALIB_COPY_CTOR(CalibrationTransformatorDravikQuadratic, 2)
#undef VEXO_CALIB_COPY_CTOR

CalibrationTransformatorLinear::CalibrationTransformatorLinear()
    : Transformator(makeDefaultConstantsFunctionalLinear(), makeDefaultConstantsPhysicalLinear()),
      TransformatorFunctionalDegree(1) {}

CalibrationTransformatorLinear::CalibrationTransformatorLinear(ICalibrationConstantsFunctionalLinearPtr functional,
                                                               ICalibrationConstantsPhysicalLinearPtr physical)
    : Transformator(functional, physical), TransformatorFunctionalDegree(1) {}

std::string CalibrationTransformatorLinear::Print() const {
    return printFrame<ICalibrationConstantsFunctionalLinear, ICalibrationConstantsPhysicalLinear>(
        "CalibrationTransformatorLinear", "\n\t]\n");
}

// Passes false, so physical_ is handed over but not read, and -1 stands where the Dravik forms
// write the calibration mode.
void CalibrationTransformatorLinear::SerializeDataToString(std::string& out) const {
    appendMassPolynomialData(out, GetConstantsTag(), functional_, physical_, false, "CalibrationTransformatorLinear");
}

CalibrationTransformatorDravikLinear::CalibrationTransformatorDravikLinear(
    ICalibrationConstantsFunctionalDravikPtr functional, ICalibrationConstantsPhysicalDravikPtr physical)
    : Transformator(functional, physical), TransformatorFunctionalDegree(1) {}

std::string CalibrationTransformatorDravikLinear::Print() const {
    return printFrame<ICalibrationConstantsFunctionalDravik, ICalibrationConstantsPhysicalDravik>(
        "CalibrationTransformatorDravikLinear", "] \n");
}

void CalibrationTransformatorDravikLinear::SerializeDataToString(std::string& out) const {
    appendMassPolynomialData(out, GetConstantsTag(), functional_, physical_, true,
                             "CalibrationTransformatorDravikLinear");
}

CalibrationTransformatorDravikQuadratic::CalibrationTransformatorDravikQuadratic(
    ICalibrationConstantsFunctionalDravikPtr functional, ICalibrationConstantsPhysicalDravikPtr physical)
    : Transformator(functional, physical), TransformatorFunctionalDegree(2) {}

std::string CalibrationTransformatorDravikQuadratic::Print() const {
    return printFrame<ICalibrationConstantsFunctionalDravik, ICalibrationConstantsPhysicalDravik>(
        "CalibrationTransformatorDravikQuadratic", "] \n");
}

// Same layout as the Dravik linear form, with physical text and calibration mode. The degree 2
// gets no field of its own here.
void CalibrationTransformatorDravikQuadratic::SerializeDataToString(std::string& out) const {
    appendMassPolynomialData(out, GetConstantsTag(), functional_, physical_, true,
                             "CalibrationTransformatorDravikQuadratic");
}

}  // namespace vexo::calibration::Transformation
