#pragma once
// Outcome codes of the mass and mobility recalibration and their names: the step of the
// calibrant search that matched, and the failure codes recorded in the characteristics.
// The failure names are the names of the processing events of the same kind; the reports
// and the host-suite client take them from here.

#include <cstdint>
#include <string>

namespace vexo::algorithm {

/// The step of the calibrant-search ladder that found the calibrants.
enum class PeakMatchingConstraints : std::int32_t {
    BasePeakCalibrantAndNormalMZTolerance = 0,
    NoBasePeakCalibrantAndNormalMZTolerance = 1,
    BasePeakCalibrantAndEnlargedMZTolerance = 2,
    NoBasePeakCalibrantAndEnlargedMZTolerance = 3,
};

/// Failure codes of the LC-MS mass recalibration.
enum class LcmsCalibrationError : std::int32_t {
    CalibrantSpectraRTWindowInvalid = 0,
    NoReferenceMZLists = 1,
    NotEnoughCalibrants = 2,
    CalibrationNotPossibleForNumericalReasons = 3,
    TemperatureCompensationNotPossible = 4,
    ReferenceMZListsGroupIDMismatch = 5,
    ReferenceMzToRtMissmatch = 6,
    ReferenceRtMissMatch = 7,
    NoReferenceRtLists = 8,
};

/// Failure codes of the mobility recalibration.
enum class MobilityCalibrationErrorCode : std::int32_t {
    NoReferenceMZLists = 0,
    NoReferenceCCSLists = 1,
    NoReferenceChargeLists = 2,
    NotEnoughCalibrants = 3,
    CalibrantRegionTooSmall = 4,
    ReferenceListsDontMatch = 5,
    UnsupportedCalibrationStrategy = 6,
    WeirdCalibrationData = 7,
    MultipleMobilityTrafosUnsupported = 8,
};

// The name functions are thread-safe and never throw (apart from allocation); a value outside
// its table has the empty name.

/// "BasePeakCalibrantAndNormalMZTolerance", ...
std::string peakMatchingConstraintsToString(PeakMatchingConstraints constraints);

/// The processing-event name of an LC-MS calibration failure ("NotEnoughCalibrants", ...).
std::string lcmsCalibrationErrorToString(LcmsCalibrationError code);

/// The name of a mobility calibration failure ("CalibrantRegionTooSmall", ...).
std::string mobilityCalibrationErrorToString(MobilityCalibrationErrorCode code);

}  // namespace vexo::algorithm
