/*
 * Holds the descriptions and checks that surround a calibration fit. A mode is an id from which
 * the kind, name and calibrant counts are looked up, and the data objects carry the instrument
 * constants next to the calibrants. ValidateData guards the input before a fit, and
 * returnTrafoIfMonotonic guards the result after it. The functions at the end create these objects
 * behind their interfaces.
 */
#include <vexo/calibration/calibration/CalibrationData.hpp>

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/diag/stack_trace.hpp>
#include <vexo/logging/logger.hpp>

#include <algorithm>

namespace vexo::calibration {

// Carries a fixed message and derives from std::runtime_error, so a caller that wants to treat
// this case separately must catch it before the general type.
NonMonotonicCalibrationError::NonMonotonicCalibrationError()
    : std::runtime_error(
          "Unusual calibration data: the fitted calibration curve is not strictly monotonically increasing "
          "everywhere inside the calibrant range.") {}

namespace Calibration {

// ---------------------------------------------------------------- modes

CalibrationMode::CalibrationMode(int id) { SetModeID(id); }

std::unique_ptr<ICloneable> CalibrationMode::Clone() const { return std::make_unique<CalibrationMode>(*this); }

// Switches to another id and derives the dependent fields anew. For an unknown id it throws and
// goes back to the previous id, so an existing object stays consistent.
void CalibrationMode::SetModeID(int id) {
    const int old = modeId_;
    // The id has to be stored first, because SetDataFromModeID() reads it from the member.
    modeId_ = id;
    try {
        SetDataFromModeID();
    } catch (const std::exception&) {
        modeId_ = old;
        try {
            SetDataFromModeID();
        } catch (const std::exception&) {
            // Only a construction with an unknown id gets here; the object is discarded anyway.
        }
        // The inner handler has ended by now, so this rethrows the first exception, the one about
        // the requested id.
        throw;
    }
}

// Lookup table from id to kind, name, and lower and upper count. Mode 4, for example, gets kind 3
// and the counts 1 and 10. Ids 0 to 22 are known except 10.
void CalibrationMode::SetDataFromModeID() {
    static const std::string tof = "time of flight";
    auto set = [this](int kind, const std::string& name, int lower, int upper) {
        kind_ = kind;
        name_ = name;
        lowerCount_ = lower;
        upperCount_ = upper;
    };
    switch (modeId_) {
        case 0:
        case 19:
        case 22: set(3, tof, 1, 4); break;
        case 1:
        case 2:
        case 18: set(3, tof, 1, 1); break;
        case 3: set(1, "linear", 1, 2); break;
        case 4: set(3, tof, 1, 10); break;
        case 5:
        case 6:
        case 7:
        case 21: set(3, tof, 3, 4); break;
        case 8:
        case 9: set(4, "icr/ftms", 3, 4); break;
        case 11: set(1, "linear", 2, 2); break;
        case 12:
        case 13: set(3, tof, 1, 2); break;
        case 14:
        case 15:
        case 17: set(3, tof, 4, 5); break;
        case 16: set(3, tof, 5, 6); break;
        case 20: set(3, tof, 2, 4); break;
        // Thrown before any field has been assigned, so the old kind, name and counts are still in
        // place.
        default: VEXO_THROW(std::runtime_error("Unknown calibration mode"));
    }
    // Reached for known ids only; texts that belonged to the previous mode are dropped.
    text1_.clear();
    text2_.clear();
}

// ---------------------------------------------------------------- calibrant data

CalibrationDataTOF::CalibrationDataTOF() : physical_(makeDefaultConstantsPhysicalTOF()) {}

std::unique_ptr<ICloneable> CalibrationDataTOF::Clone() const { return std::make_unique<CalibrationDataTOF>(*this); }

// Gives TOF access to the generic constants pointer. Constants of another type and a null pointer
// both end in the exception. The result shares ownership of the same object.
ICalibrationConstantsPhysicalTOFPtr CalibrationDataTOF::physicalTof() const {
    auto tof = boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalTOF>(physical_);
    if (!tof) {
        VEXO_THROW(std::invalid_argument("calibration data: the physical constants are not TOF constants"));
    }
    return tof;
}

double CalibrationDataTOF::GetTimeDelay() const { return physicalTof()->GetTimeDelay(); }
// Changes the object behind physical_ in place, so whoever else holds that pointer sees the new
// value.
void CalibrationDataTOF::SetTimeDelay(double value) { physicalTof()->SetTimeDelay(value); }
double CalibrationDataTOF::GetTimeBase() const { return physicalTof()->GetTimeBase(); }
void CalibrationDataTOF::SetTimeBase(double value) { physicalTof()->SetTimeBase(value); }

std::unique_ptr<ICloneable> CalibrationDataHPC::Clone() const { return std::make_unique<CalibrationDataHPC>(*this); }

// ---------------------------------------------------------------- checks

void CheckPositiveness(const std::vector<double>& values) {
    // Zero is accepted; only values below zero are refused.
    if (std::any_of(values.begin(), values.end(), [](double v) { return v < 0.0; })) {
        VEXO_THROW(std::invalid_argument(
            "vexo::calibration::Calibration::CheckPositiveness: Invalid calibration data: values: times negative"));
    }
}

// Refuses data in which all values are exactly equal: {5, 5} fails, {5, 5, 7} passes. A single
// value passes, so that fits with one calibrant remain possible.
void CheckDiversity(const std::vector<double>& values) {
    if (values.size() >= 2 &&
        std::all_of(values.begin(), values.end(), [&](double v) { return v == values.front(); })) {
        VEXO_THROW(std::invalid_argument(
            "vexo::calibration::Calibration::CheckDiversity: data must contain at least two different values"));
    }
}

// The checks run in a fixed order that decides which error is reported: empty masses, then the
// values of the masses, then those of the raw values, and the lengths last. The mode has no
// influence.
void ValidateData(const std::vector<double>& referenceMasses, const std::vector<double>& rawValues,
                  boost::shared_ptr<ICalibrationMode> /*mode*/) {
    if (referenceMasses.empty()) {
        VEXO_THROW(std::invalid_argument("vexo::calibration::Calibration::ValidateData: empty dataset"));
    }
    CheckPositiveness(referenceMasses);
    CheckDiversity(referenceMasses);
    CheckPositiveness(rawValues);
    CheckDiversity(rawValues);
    // Also catches empty raw values, which pass the two checks above.
    if (referenceMasses.size() != rawValues.size()) {
        VEXO_THROW(std::invalid_argument(
            "vexo::calibration::Calibration::ValidateData: unequal number of reference masses and raw values"));
    }
}

// Hands the transformator back unchanged if its curve rises strictly over the whole calibrant
// range, and throws otherwise.
boost::shared_ptr<ICalibrationTransformator> returnTrafoIfMonotonic(
    const boost::shared_ptr<ICalibrationTransformator>& transformator, const std::vector<double>& referenceMasses) {
    if (!transformator) {
        VEXO_THROW(std::invalid_argument("Expected non-zero trafo ptr."));
    }
    const auto [lowest, highest] = math::range(referenceMasses);
    std::pair<double, double> monotonic;
    try {
        // The lowest calibrant is the starting point, so the result is the monotonic stretch
        // around it.
        monotonic = transformator->monotonicMassRange(lowest);
    } catch (const std::exception& e) {
        static const logging::Logger logger =
            logging::Logger::getLogger("vexo.calibration_core.returnTrafoIfMonotonic");
        VEXO_LOG_INFO(logger) << "Caught exception in monotonicMassRange(): " << e.what();
        // A range that cannot be determined is treated like one that is too small. The original
        // reason survives in the log only.
        VEXO_THROW(NonMonotonicCalibrationError());
    }
    // The calibrants must lie strictly inside the monotonic range. For calibrants from 100 to
    // 1000, the range 50 to 2000 is accepted, while 100 to 2000 and 50 to 1000 are refused.
    if (monotonic.first >= lowest || highest >= monotonic.second) {
        VEXO_THROW(NonMonotonicCalibrationError());
    }
    return transformator;
}

}  // namespace Calibration

// Throws for an unknown id, so a returned pointer refers to a usable mode.
boost::shared_ptr<ICalibrationMode> makeCalibrationMode(int id) {
    return boost::shared_ptr<ICalibrationMode>(new Calibration::CalibrationMode(id));
}

boost::shared_ptr<ICalibrationDataTOF> makeCalibrationDataTOF() {
    return boost::shared_ptr<ICalibrationDataTOF>(new Calibration::CalibrationDataTOF());
}

boost::shared_ptr<ICalibrationDataHPC> makeCalibrationDataHPC() {
    return boost::shared_ptr<ICalibrationDataHPC>(new Calibration::CalibrationDataHPC());
}

}  // namespace vexo::calibration
