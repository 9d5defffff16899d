/*
 * Writes a calibration transformator as text separated by blanks, and reads the HPC and simple
 * polynomial parts back. SerializeTransformatorTemplate writes the header, lets SerializeHPCData
 * write the HPC block and strip that layer, and then asks the remaining transformator for its own
 * data. The HPC block is written even without a correction, so the fields keep their order.
 */
#include <vexo/calibration/transformation/serialization/TransformatorSerializationHelpers.hpp>

#include <vexo/calibration/transformation/CalibrationPolynomialSimple.hpp>
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>
#include <vexo/calibration/utilities/CalibrationUtilities.hpp>
#include <vexo/calibration/utilities/VectorSerialization.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <climits>
#include <cmath>
#include <cstdint>

namespace vexo::calibration {

namespace {
/// x + 0.5 truncated toward zero, saturated to the int range; NaN gives 0.
long long envelopeInt(double x) {
    // NaN would pass both range checks below, and converting it to an integer is undefined, so it
    // is handled first.
    if (std::isnan(x)) return 0;
    // Adding 0.5 rounds positive values to the nearest integer, but truncation moves negative ones
    // towards zero: 2.7 gives 3 and -2.7 gives -2.
    const double y = x + 0.5;
    if (y >= 2147483647.0) return INT_MAX;
    if (y <= -2147483648.0) return INT_MIN;
    return static_cast<long long>(y);
}
}  // namespace

ICalibrationPolynomialHPCPtr deserializeFromStringHPC(std::istringstream& stream, bool& use) {
    std::string word;
    stream >> word;
    if (word != "V1.0CHPCData") {
        use = false;
        VEXO_THROW(std::runtime_error(
            "vexo::calibration::CalibrationTransformatorFactorySerialization::DeserializeFromStringHPC: Hpc "
            "Deserialization failed: wrong version number. Should be 'V1.0CHPCData', but is " +
            word));
    }
    std::string label;
    int order = 0;
    std::vector<double> coefficients;
    double c2 = 0, c0 = 0, minMass = 0, maxMass = 0;
    bool flag = false;
    // The labels are read only to step over them and are not checked; the closing word is what
    // shows whether the fields were aligned.
    stream >> label >> order >> label;
    if (stream) DeserializeVector(coefficients, stream);
    stream >> label >> c2 >> label >> c0 >> label >> minMass >> label >> maxMass >> label >> flag;
    std::string end;
    stream >> end;
    // After a failed read of a field the stream stays failed and end stays empty, so this single
    // test also catches truncated or malformed numbers.
    if (end != "endCHPCData") {
        VEXO_THROW(std::runtime_error(
            "vexo::calibration::CalibrationTransformatorFactorySerialization::DeserializeFromStringHPC: Hpc "
            "Deserialization failed: suffix ID. Expected 'endCHPCData', but read '" +
            end + "'."));
    }
    use = flag;
    // Order 0 gives a null pointer, although use has already been set from the flag. The order is
    // one less than the number of coefficients, so a single coefficient also counts as 0.
    if (order == 0) return ICalibrationPolynomialHPCPtr();
    // The text holds c2 before c0, but the factory is given c0 first.
    return makeCalibrationPolynomialHPC(coefficients, c0, c2, minMass, maxMass);
}

namespace Transformation {

void writeHpcBlock(std::ostream& os, const ICalibrationPolynomialHPC& polynomial, bool use) {
    const std::vector<double> coefficients = polynomial.GetCoefficients();
    // The empty case is handled separately because 0 - 1 would wrap around in unsigned arithmetic.
    // Four coefficients give order 3.
    const std::uint64_t order = coefficients.empty() ? 0 : coefficients.size() - 1;
    os.precision(18);
    os << " V1.0CHPCData "
       << " Order " << order << " vCoeff ";
    SerializeVector(coefficients, os);
    os << " c2 " << polynomial.GetC2() << " c0 " << polynomial.GetC0() << " minMass " << polynomial.GetMinMass()
       << " maxMass " << polynomial.GetMaxMass() << " bUse " << (use ? 1 : 0) << " endCHPCData ";
}

// Writes the HPC block and returns the transformator whose data is still to be written: the
// argument itself if it has no HPC layer, otherwise the one inside that layer. An HPC layer must
// hold a polynomial, as it is dereferenced without a test.
const ICalibrationTransformator& SerializeHPCData(const ICalibrationTransformator& transformator, std::ostream& os) {
    const Utilities::CalibrationUtilities utilities;
    const ICalibrationTransformatorHPC* hpc = utilities.getHPC(&transformator);
    if (hpc == nullptr) {
        os << " V1.0CHPCData  Order 0 vCoeff V1.0VectorDouble 0  c2 0 c0 0 minMass 0 maxMass 0 bUse 0 endCHPCData ";
        return transformator;
    }
    writeHpcBlock(os, *hpc->GetPolynomial(), hpc->GetUseHpc());
    const ICalibrationTransformator* inner = hpc->GetDecoratedTransformator();
    if (inner == nullptr) {
        VEXO_THROW(std::invalid_argument("remaining transformer does not offer serialization interface"));
    }
    return *inner;
}

void SerializeTransformatorTemplate(const ICalibrationTransformator& transformator, std::string& text) {
    std::ostringstream os;
    os << "V3.0CCalibrator " << transformator.GetTransformatorType() << " 1 "
       << envelopeInt(transformator.GetIndexOffset()) << ' ';
    if (const auto* bounds = dynamic_cast<const ICalibrationTransformatorIndexBoundsChecker*>(&transformator)) {
        os << 1 << ' ' << envelopeInt(bounds->GetLowerBound()) << ' ' << envelopeInt(bounds->GetUpperBound()) << ' ';
    } else {
        // Without a bounds checker the flag is 0 and the full int range fills the two limit
        // fields, so the number of fields stays the same.
        os << 0 << ' ' << INT_MIN << ' ' << INT_MAX << ' ';
    }
    const ICalibrationTransformator& remaining = SerializeHPCData(transformator, os);
    const auto* serialization = dynamic_cast<const ICalibrationSerializationTransformators*>(&remaining);
    if (serialization == nullptr) {
        VEXO_THROW(std::invalid_argument("remaining transformer does not offer serialization interface"));
    }
    std::string block;
    serialization->SerializeDataToString(block);
    os << block;
    // The result is assigned only at the end, so text keeps its old content if a step above
    // throws. Unlike the SerializeToString calls, this replaces the text.
    text = os.str();
}

// Writes the tag, then the physical and then the functional constants. All casts are checked
// before anything is written, so a rejected transformator leaves the stream unchanged.
void SerializePraefixAndConstants(ICalibrationTransformatorPtr transformator, std::ostringstream& os) {
    auto serialization = boost::dynamic_pointer_cast<ICalibrationSerializationTransformators>(transformator);
    if (!serialization) {
        VEXO_THROW(std::invalid_argument(
            "vexo::calibration::Transformation::SerializePraefixAndConstants(ICalibrationTransformatorPtr transformer, "
            "std::ostringstream &  os):\n" +
            std::string(12, '\t') + "transformator does not offer ICalibrationSerializationTransformatorsPtr"));
    }
    auto physical =
        boost::dynamic_pointer_cast<ICalibrationSerializationConstants>(transformator->GetPhysicalConstants());
    auto functional =
        boost::dynamic_pointer_cast<ICalibrationSerializationConstants>(transformator->GetFunctionalConstants());
    if (!physical || !functional) {
        VEXO_THROW(std::invalid_argument(
            "vexo::calibration::Transformation::SerializePraefixAndConstants( "
            "vexo::calibration::ICalibrationTransformatorPtr "
            "transformer, std::ostringstream &  os ):\n" +
            std::string(12, '\t') + "transformator does not hold valid physical and functional constants"));
    }
    std::string text = serialization->GetConstantsTag() + " ";
    physical->SerializeToString(text);
    functional->SerializeToString(text);
    os << text;
}

ICalibrationPolynomialSimplePtr DeserializePolynomialSimple(std::istringstream& stream) {
    std::string tag;
    stream >> tag;
    std::vector<double> coefficients;
    double parentMass = 0, minArg = 0, maxArg = 0;
    if (tag == "V1.0CCalibPolynomial") {
        DeserializeVector(coefficients, stream);
        stream >> parentMass >> minArg >> maxArg;
    }
    // A wrong tag and missing or unreadable numbers end in the same error. The numbers are read
    // only after the tag has matched, since another format could arrange them differently.
    if (tag != "V1.0CCalibPolynomial" || stream.fail()) {
        VEXO_THROW(std::invalid_argument(
            "DeserializePolynomialSimple: Invalid polynomial string:  was data written with a newer software?"));
    }
    return makeCalibrationPolynomialSimple(coefficients, parentMass, minArg, maxArg);
}

}  // namespace Transformation
}  // namespace vexo::calibration
