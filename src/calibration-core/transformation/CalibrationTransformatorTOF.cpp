/*
 * Builds, copies, prints and serializes the linear and quadratic TOF transformators and works out
 * the mass range on which their calibration function is monotonic. Both read TOF1 functional
 * constants and share the range helper, the blob code and the blob block. They differ in degree,
 * and the quadratic one narrows its range further by trial conversions. The blob code is not
 * stored but derived from the constants and the measurement mode info when asked for.
 */
#include <vexo/calibration/transformation/CalibrationTransformatorTOF.hpp>

#include <vexo/calibration/interfaces/constants/functional_temperaturecompensation.hpp>
#include <vexo/calibration/transformation/monotonic_range.hpp>
#include <vexo/calibration/transformation/serialization/TransformatorSerializationHelpers.hpp>
#include <vexo/calibration/transformation/serialization/blob.hpp>

namespace vexo::calibration::Transformation {

namespace {

// Builds p(s) = C0 + sqrt(1e12 / C1) * s, plus C2 * s^2 in the quadratic case, where s is the
// square root of the mass, and asks for the monotonic range around massInside. C1 = 1e6 gives a
// slope of sqrt(1e6) = 1000. C1 has to be positive: zero makes the slope infinite and a negative
// value makes it NaN.
std::pair<double, double> tof1Range(const ICalibrationTransformator& t, double massInside, bool quadratic) {
    auto tof = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(t.GetFunctionalConstants());
    if (!tof) {
        VEXO_THROW(std::invalid_argument(
            "monotonicMassRange: the functional constants are not of type ICalibrationConstantsFunctionalTOF1"));
    }
    // The first argument is the order, so the linear polynomial has slots 0 and 1, and p[2] exists
    // in the quadratic case alone.
    vigra::Polynomial<double> p(quadratic ? 2u : 1u, 1e-14);
    p[0] = tof->GetC0();
    p[1] = std::sqrt(1e12 / tof->GetC1());
    if (quadratic) p[2] = tof->GetC2();
    return monotonicPolyShiftedSqrtRange(p, massInside, 0.0);
}

}  // namespace

// Without measurement mode info the code is 1, or 3 with temperature compensation; with it the
// code is 4, or 2 with compensation. The compensated code is the higher one in the first pair and
// the lower one in the second.
std::uint16_t tof1BlobType(const ICalibrationTransformator& transformator) {
    const bool mode = static_cast<bool>(transformator.GetMeasurementModeInfo());
    const bool compensated =
        static_cast<bool>(boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
            transformator.GetFunctionalConstants()));
    if (!mode) return compensated ? 3 : 1;
    return compensated ? 2 : 4;
}

// ---------------------------------------------------------------- linear

CalibrationTransformatorTOFLinear::CalibrationTransformatorTOFLinear(ICalibrationConstantsFunctionalTOF1Ptr functional,
                                                                     ICalibrationConstantsPhysicalTOFPtr physical)
    : Transformator(functional, physical), TransformatorFunctionalDegree(1) {}

// The measurement mode info has to travel along because tof1BlobType reads it: a copy without it
// would report 1 or 3 where the source reports 4 or 2.
CalibrationTransformatorTOFLinear::CalibrationTransformatorTOFLinear(const CalibrationTransformatorTOFLinear& other)
    : ICloneable(other),
      Transformator(other.GetFunctionalConstants(), other.GetPhysicalConstants(), other.GetIndexOffset(),
                    other.GetMeasurementModeInfo()),
      TransformatorFunctionalDegree(1) {}

std::unique_ptr<ICloneable> CalibrationTransformatorTOFLinear::Clone() const {
    return std::make_unique<CalibrationTransformatorTOFLinear>(*this);
}

std::pair<double, double> CalibrationTransformatorTOFLinear::monotonicMassRange(double massInside) const {
    return tof1Range(*this, massInside, false);
}

// The second argument is ignored; the usable range equals the monotonic one.
std::pair<double, double> CalibrationTransformatorTOFLinear::usableMassRange(double massInside, double) const {
    return monotonicMassRange(massInside);
}

std::string CalibrationTransformatorTOFLinear::Print() const {
    return printFrame<ICalibrationConstantsFunctionalTOF1, ICalibrationConstantsPhysicalTOF>(
        "CalibrationTransformatorTOFLinear", "\n\t]\n");
}

void CalibrationTransformatorTOFLinear::SerializeToBlob(std::vector<unsigned char>& blob) const {
    CCOConversionUtil::appendTof1Block(*this, blob);
}
std::uint16_t CalibrationTransformatorTOFLinear::GetBlobTransformatorType() const { return tof1BlobType(*this); }
void CalibrationTransformatorTOFLinear::SerializeToText(std::string& out) const {
    SerializeTransformatorTemplate(*this, out);
}

// ---------------------------------------------------------------- quadratic

CalibrationTransformatorTOFQuadratic::CalibrationTransformatorTOFQuadratic(
    ICalibrationConstantsFunctionalTOF1Ptr functional, ICalibrationConstantsPhysicalTOFPtr physical)
    : Transformator(functional, physical), TransformatorFunctionalDegree(2) {}

CalibrationTransformatorTOFQuadratic::CalibrationTransformatorTOFQuadratic(
    const CalibrationTransformatorTOFQuadratic& other)
    : ICloneable(other),
      Transformator(other.GetFunctionalConstants(), other.GetPhysicalConstants(), other.GetIndexOffset(),
                    other.GetMeasurementModeInfo()),
      TransformatorFunctionalDegree(2) {}

std::unique_ptr<ICloneable> CalibrationTransformatorTOFQuadratic::Clone() const {
    return std::make_unique<CalibrationTransformatorTOFQuadratic>(*this);
}

// Starts from the monotonic range of the polynomial and moves an end inwards if a round trip from
// mass to raw and back throws there. The linear form returns its polynomial range as it is.
std::pair<double, double> CalibrationTransformatorTOFQuadratic::monotonicMassRange(double massInside) const {
    return restrictToConvertibleRange(*this, tof1Range(*this, massInside, true));
}

std::pair<double, double> CalibrationTransformatorTOFQuadratic::usableMassRange(double massInside, double) const {
    return monotonicMassRange(massInside);
}

std::string CalibrationTransformatorTOFQuadratic::Print() const {
    return printFrame<ICalibrationConstantsFunctionalTOF1, ICalibrationConstantsPhysicalTOF>(
        "CalibrationTransformatorTOFQuadratic", "\n\t]\n");
}

void CalibrationTransformatorTOFQuadratic::SerializeToBlob(std::vector<unsigned char>& blob) const {
    CCOConversionUtil::appendTof1Block(*this, blob);
}
// Gives the same codes as the linear form, so this number does not tell the two degrees apart.
std::uint16_t CalibrationTransformatorTOFQuadratic::GetBlobTransformatorType() const { return tof1BlobType(*this); }
void CalibrationTransformatorTOFQuadratic::SerializeToText(std::string& out) const {
    SerializeTransformatorTemplate(*this, out);
}

}  // namespace vexo::calibration::Transformation
