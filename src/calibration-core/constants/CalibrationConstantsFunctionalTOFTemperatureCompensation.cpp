/*
 * Adds measured temperatures, correction factors and a compensation mode to TOF1 and TOF2
 * constants, and derives coefficients from a reference measured at other temperatures. The TOF1
 * variant holds its coefficients in a separate object behind tof_, whereas the TOF2 variant
 * inherits them. In both, SetTemperatures marks the object as not adapted, and AdaptToReference
 * then computes a divisor from the temperature differences, scales the reference coefficients and
 * sets the mode. The text consists of the plain TOF part followed by a compensation part, and the
 * readers parse both before storing either.
 */
#include <vexo/calibration/constants/CalibrationConstantsFunctionalTOFTemperatureCompensation.hpp>

#include <vexo/calibration/utilities/VectorSerialization.hpp>

#include "text_io.hpp"

#include <sstream>

namespace vexo::calibration::Constants {

namespace {

using Mode = ICalibrationConstantsFunctionalTemperatureCompensation::ENUM_TEMPERATURE_COMPENSATION_MODE;

// Gives "20, 22.5" for the values 20 and 22.5, and an empty string for an empty vector.
std::string joined(const std::vector<double>& values) {
    std::ostringstream os;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) os << ", ";
        os << values[i];
    }
    return os.str();
}

/// The compensation part of the text: mode, zeros, temperatures, factors, a0 a1 a2, active flag.
std::string compensationText(Mode mode, const std::vector<double>& temperatures, const std::vector<double>& factors,
                             const ICalibrationConstantsFunctionalComputationQuadratic& view, bool active) {
    std::ostringstream os;
    os << static_cast<int>(mode) << ' ';
    // Writes one zero per temperature. parseCompensation reads this vector before the
    // temperatures, so leaving it out would shift the vectors behind it.
    SerializeVector(std::vector<double>(temperatures.size(), 0.0), os);
    SerializeVector(temperatures, os);
    SerializeVector(factors, os);
    // The view supplies a0, a1 and a2, because the compensated classes pass themselves here.
    // parseCompensation stops before these values, so they open the rest it returns.
    os << view.GetA0() << ' ' << view.GetA1() << ' ' << view.GetA2() << ' ' << (active ? 1 : 0) << ' ';
    return os.str();
}

// Collects the parsed values apart from the target object, so that callers can store them after
// parsing has finished. The rest begins behind the factors, with a0, a1, a2 and the active flag.
struct CompensationPart {
    int mode = 0;
    std::vector<double> temperatures;
    std::vector<double> factors;
    std::string rest;
};

// Expects the text that is left once the TOF coefficients and their mode have been read, so it
// must run after the TOF reader. The order of reads mirrors compensationText.
CompensationPart parseCompensation(const std::string& text, const char* className) {
    std::istringstream is(text);
    CompensationPart part;
    is >> part.mode;
    if (is.fail()) {
        VEXO_CALIB_THROW_MALFORMED(className);
    }
    // Read just to move the stream past the zeros; the values are dropped.
    std::vector<double> zeros;
    DeserializeVector(zeros, is);
    DeserializeVector(part.temperatures, is);
    DeserializeVector(part.factors, is);
    part.rest = detail::restOfLine(is);
    return part;
}

// One temperature gives SINGLE, and two or more give MULTIPLE. Zero would also give MULTIPLE, so
// callers reject an empty vector beforehand.
Mode modeForCount(std::size_t n) {
    return n == 1 ? Mode::TEMPERATURE_COMPENSATION_SINGLE : Mode::TEMPERATURE_COMPENSATION_MULTIPLE;
}

// The counts are passed in the order measured, reference, factors, which is the order the message
// prints them.
std::string sizeMessage(const char* className, std::size_t n, std::size_t r, std::size_t f) {
    return std::string(className) +
           "::AdaptToReference: Parameter vectors have inappropriate size: \t\t\t\t\t\t\t\t\t\t\t m_measTemp.size() "
           "= " +
           std::to_string(n) + ", referenceTemperatures.size() = " + std::to_string(r) +
           ", temperatureFactors.size() = " + std::to_string(f);
}

// Sums (reference - measured) * factor and turns the sum from millionths into a divisor near 1.
// Measured 25, reference 30 and factor 100 give 5 * 100 = 500, hence 1.0005. Equal temperatures
// give exactly 1 for finite factors, which leaves the coefficients unscaled. The loop runs over
// measured, so the other two vectors must be at least as long; both callers check that the sizes
// are equal.
double temperatureDivisor(const std::vector<double>& measured, const std::vector<double>& reference,
                          const std::vector<double>& factors) {
    double s = 0.0;
    for (std::size_t i = 0; i < measured.size(); ++i) {
        s += (reference[i] - measured[i]) * factors[i];
    }
    return s / 1000000 + 1;
}

}  // namespace

// ---------------------------------------------------------------- TOF1 variant

CalibrationConstantsFunctionalTOF1TemperatureCompensation::CalibrationConstantsFunctionalTOF1TemperatureCompensation(
    double c0, double c1, double c2, const std::vector<double>& temperatures,
    const std::vector<double>& correctionFactors, int mode)
    : tof_(new CalibrationConstantsFunctionalTOF1(c0, c1, c2)),
      temperatures_(temperatures),
      correctionFactors_(correctionFactors),
      mode_(static_cast<Mode>(mode)) {}

// Starts with no correction factors and passes 2 as the compensation mode.
CalibrationConstantsFunctionalTOF1TemperatureCompensation::CalibrationConstantsFunctionalTOF1TemperatureCompensation(
    double c0, double c1, double c2, const std::vector<double>& temperatures)
    : CalibrationConstantsFunctionalTOF1TemperatureCompensation(c0, c1, c2, temperatures, {}, 2) {}

// Leaves the correction factors empty while the caller chooses the mode.
CalibrationConstantsFunctionalTOF1TemperatureCompensation::CalibrationConstantsFunctionalTOF1TemperatureCompensation(
    double c0, double c1, double c2, const std::vector<double>& temperatures, int mode)
    : CalibrationConstantsFunctionalTOF1TemperatureCompensation(c0, c1, c2, temperatures, {}, mode) {}

// Clones the object behind tof_ instead of copying the pointer. With a shared one,
// DeserializeFromString on a copy would also rewrite the coefficients of its source. Clone relies
// on this constructor, and a member added to the class has to be added to this list too.
CalibrationConstantsFunctionalTOF1TemperatureCompensation::CalibrationConstantsFunctionalTOF1TemperatureCompensation(
    const CalibrationConstantsFunctionalTOF1TemperatureCompensation& other)
    : ICloneable(other),
      tof_(cloneShared(other.tof_)),
      temperatures_(other.temperatures_),
      correctionFactors_(other.correctionFactors_),
      mode_(other.mode_) {}

std::unique_ptr<ICloneable> CalibrationConstantsFunctionalTOF1TemperatureCompensation::Clone() const {
    return std::make_unique<CalibrationConstantsFunctionalTOF1TemperatureCompensation>(*this);
}

// New temperatures make an earlier adaptation out of date, so the mode is reset. The coefficients
// keep their old values until AdaptToReference runs.
void CalibrationConstantsFunctionalTOF1TemperatureCompensation::SetTemperatures(const std::vector<double>& t) {
    temperatures_ = t;
    mode_ = Mode::TEMPERATURE_COMPENSATION_NOT_ADAPTED;
}

bool CalibrationConstantsFunctionalTOF1TemperatureCompensation::IsEqual(
    ICalibrationConstantsFunctionalPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(other);
    if (!o) return false;
    // The original pointer is handed on, so other must also pass as TOF1 constants there. That
    // call compares the coefficients and the calibration mode.
    if (!tof_->IsEqual(other)) return false;
    // Temperatures are compared exactly, element by element, while the coefficients above may
    // differ within the tolerance.
    return mode_ == o->GetCompensationMode() && temperatures_ == o->GetTemperatures();
}

std::string CalibrationConstantsFunctionalTOF1TemperatureCompensation::ToString() const {
    std::ostringstream os;
    os << tof_->ToString();
    os << "\tCalibrationConstantsFunctionalTOF1TemperatureCompensation[ compensation mode = " << static_cast<int>(mode_)
       << ", temperatures: (" << joined(temperatures_) << "), correction factors: (" << joined(correctionFactors_)
       << ")] " << std::endl;
    return os.str();
}

// Takes the coefficients from the reference and corrects them for the difference between its
// temperatures and the ones stored here. Entries at the same index in the three vectors belong
// together. With a divisor of 1.0005, a reference a1 of 1000.5 becomes 1000.
void CalibrationConstantsFunctionalTOF1TemperatureCompensation::AdaptToReference(
    ICalibrationConstantsFunctionalTemperatureCompensationPtr reference, std::vector<double> referenceTemperatures,
    std::vector<double> temperatureFactors) {
    auto ref = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(reference);
    // A null reference ends here as well, since the cast of a null pointer is null.
    if (!ref) {
        VEXO_THROW(std::invalid_argument(
            "vexo::calibration::Transformation::CalibrationConstantsFunctionalTOF1TemperatureCompensation::"
            "AdaptToReference: referenceConstants is not of type ICalibrationConstantsFunctionalTOF1"));
    }
    const std::size_t n = temperatures_.size();
    if (n == 0) {
        VEXO_THROW(std::runtime_error(
            "CalibrationConstantsFunctionalTOF1TemperatureCompensation::AdaptToReference: empty temperatures vector"));
    }
    // Sizes are checked before anything changes: a failed call leaves the object as it was.
    if (referenceTemperatures.size() != n || temperatureFactors.size() != n) {
        VEXO_THROW(std::runtime_error(sizeMessage("CalibrationConstantsFunctionalTOF1TemperatureCompensation", n,
                                                  referenceTemperatures.size(), temperatureFactors.size())));
    }
    mode_ = modeForCount(n);
    const double v = temperatureDivisor(temperatures_, referenceTemperatures, temperatureFactors);
    // a0 is taken over unscaled; the divisor applies to a1 and a2.
    SetA0(ref->GetA0());
    SetA1(ref->GetA1() / v);
    SetA2(ref->GetA2() / v);
}

void CalibrationConstantsFunctionalTOF1TemperatureCompensation::SerializeToString(std::string& text) const {
    // The text interface is looked up at run time on the object behind tof_. If it were not
    // implemented there, the TOF part would be left out and the compensation part would come
    // first.
    auto* tofText = dynamic_cast<const ICalibrationSerializationConstants*>(tof_.get());
    if (tofText != nullptr) tofText->SerializeToString(text);
    text += compensationText(mode_, temperatures_, correctionFactors_, *this, IsCompensationActive());
}

std::string CalibrationConstantsFunctionalTOF1TemperatureCompensation::DeserializeFromString(std::string text) {
    // A temporary takes the TOF part, so an error in the compensation mode behind it is raised
    // before tof_ has been touched.
    CalibrationConstantsFunctionalTOF1 tof;
    std::string rest = tof.DeserializeFromString(text);
    CompensationPart part = parseCompensation(rest, "CalibrationConstantsFunctionalTOF1TemperatureCompensation");
    tof_->SetC0(tof.GetC0());
    tof_->SetC1(tof.GetC1());
    tof_->SetC2(tof.GetC2());
    tof_->SetCalibMode(tof.GetCalibMode());
    mode_ = static_cast<Mode>(part.mode);
    temperatures_ = std::move(part.temperatures);
    correctionFactors_ = std::move(part.factors);
    return part.rest;
}

// ---------------------------------------------------------------- TOF2 variant

CalibrationConstantsFunctionalTOF2TemperatureCompensation::CalibrationConstantsFunctionalTOF2TemperatureCompensation(
    double c0, double c1, double c2, double c3, double c4, const std::vector<double>& temperatures,
    const std::vector<double>& correctionFactors, int mode)
    : CalibrationConstantsFunctionalTOF2(c0, c1, c2, c3, c4),
      temperatures_(temperatures),
      correctionFactors_(correctionFactors),
      mode_(static_cast<Mode>(mode)) {}

// Leaves the correction factors empty; the other arguments pass through to the full constructor.
CalibrationConstantsFunctionalTOF2TemperatureCompensation::CalibrationConstantsFunctionalTOF2TemperatureCompensation(
    double c0, double c1, double c2, double c3, double c4, const std::vector<double>& temperatures, int mode)
    : CalibrationConstantsFunctionalTOF2TemperatureCompensation(c0, c1, c2, c3, c4, temperatures, {}, mode) {}

std::unique_ptr<ICloneable> CalibrationConstantsFunctionalTOF2TemperatureCompensation::Clone() const {
    return std::make_unique<CalibrationConstantsFunctionalTOF2TemperatureCompensation>(*this);
}

// As in the TOF1 variant, the mode falls back to not adapted while the inherited coefficients stay
// as they were.
void CalibrationConstantsFunctionalTOF2TemperatureCompensation::SetTemperatures(const std::vector<double>& t) {
    temperatures_ = t;
    mode_ = Mode::TEMPERATURE_COMPENSATION_NOT_ADAPTED;
}

bool CalibrationConstantsFunctionalTOF2TemperatureCompensation::IsEqual(
    ICalibrationConstantsFunctionalPtr other) const {
    // The cast asks for this concrete class, so plain TOF2 constants with the same coefficients do
    // not count as equal. It also gives access to the private members compared below.
    auto o = boost::dynamic_pointer_cast<CalibrationConstantsFunctionalTOF2TemperatureCompensation>(other);
    if (!o) return false;
    return tof2Equal(*o) && mode_ == o->mode_ && temperatures_ == o->temperatures_ &&
           correctionFactors_ == o->correctionFactors_;
}

std::string CalibrationConstantsFunctionalTOF2TemperatureCompensation::ToString() const {
    std::ostringstream os;
    os << CalibrationConstantsFunctionalTOF2::ToString();
    os << "\tCalibrationConstantsFunctionalTOF2TemperatureCompensation[ compensation mode = " << static_cast<int>(mode_)
       << " temperatures: (" << joined(temperatures_) << "), correction factors: (" << joined(correctionFactors_)
       << ")] " << std::endl;
    return os.str();
}

void CalibrationConstantsFunctionalTOF2TemperatureCompensation::AdaptToReference(
    ICalibrationConstantsFunctionalTemperatureCompensationPtr reference, std::vector<double> referenceTemperatures,
    std::vector<double> temperatureFactors) {
    // a3 and shift keep these zeros when the reference is TOF1, which supplies just a0, a1 and a2.
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0, shift = 0;
    // Either kind of reference is accepted, with TOF2 tried first. A null reference fails both
    // casts and reaches the throw.
    if (auto tof2 = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF2>(reference)) {
        a0 = tof2->GetA0();
        a1 = tof2->GetA1();
        a2 = tof2->GetA2();
        a3 = tof2->GetA3();
        shift = tof2->GetShift();
    } else if (auto tof1 = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(reference)) {
        a0 = tof1->GetA0();
        a1 = tof1->GetA1();
        a2 = tof1->GetA2();
    } else {
        VEXO_THROW(std::invalid_argument(
            "vexo::calibration::Transformation::CalibrationConstantsFunctionalTOF2TemperatureCompensation::"
            "AdaptToReference:  is not of type ICalibrationConstantsFunctionalTOF1"));
    }
    const std::size_t n = temperatures_.size();
    if (n == 0) {
        VEXO_THROW(
            std::runtime_error("CalibrationConstantsFunctionalTOF2TemperatureCompensation::AdaptToReference: "
                               "Temperature vector is empty."));
    }
    // This is the last check before the object changes. temperatureDivisor indexes all three
    // vectors with the same counter and would read past the end of a shorter one.
    if (referenceTemperatures.size() != n || temperatureFactors.size() != n) {
        VEXO_THROW(std::runtime_error(sizeMessage("CalibrationConstantsFunctionalTOF2TemperatureCompensation", n,
                                                  referenceTemperatures.size(), temperatureFactors.size())));
    }
    mode_ = modeForCount(n);
    const double v = temperatureDivisor(temperatures_, referenceTemperatures, temperatureFactors);
    // The divisor scales a1, a2 and a3, whereas a0 and the shift are copied as they are. A TOF1
    // reference therefore sets a3 and the shift to zero, replacing earlier values.
    SetA0(a0);
    SetA1(a1 / v);
    SetA2(a2 / v);
    SetA3(a3 / v);
    SetShift(shift);
}

void CalibrationConstantsFunctionalTOF2TemperatureCompensation::SerializeToString(std::string& text) const {
    // The qualified call writes the plain TOF2 part. An unqualified one would call this method
    // again without end.
    CalibrationConstantsFunctionalTOF2::SerializeToString(text);
    text += compensationText(mode_, temperatures_, correctionFactors_, *this, IsCompensationActive());
}

std::string CalibrationConstantsFunctionalTOF2TemperatureCompensation::DeserializeFromString(std::string text) {
    CalibrationConstantsFunctionalTOF2 tof;
    // Calls the shared parser directly, so an error names this class and the untouched rest can go
    // on to parseCompensation.
    std::string rest = parseTof2(text, tof, "CalibrationConstantsFunctionalTOF2TemperatureCompensation");
    CompensationPart part = parseCompensation(rest, "CalibrationConstantsFunctionalTOF2TemperatureCompensation");
    // Assigns just the inherited part, coefficients and calibration mode together. The
    // compensation members are set separately below.
    static_cast<CalibrationConstantsFunctionalTOF2&>(*this) = tof;
    mode_ = static_cast<Mode>(part.mode);
    temperatures_ = std::move(part.temperatures);
    correctionFactors_ = std::move(part.factors);
    return part.rest;
}

}  // namespace vexo::calibration::Constants
