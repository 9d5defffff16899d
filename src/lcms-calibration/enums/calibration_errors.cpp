/*
 * Turns three kinds of outcome codes into text by using the code as an index into a constant name
 * table. The public functions differ only in the table they hand to one shared template, which
 * takes the bound from the table's own size. The order of the entries must therefore follow the
 * enumerator values.
 */
#include "vexo/algorithm/lcms-calibration/calibration_errors.hpp"

#include <array>
#include <string_view>

namespace vexo::algorithm {
namespace {

template <class Enum, std::size_t N>
std::string nameOf(Enum value, const std::array<std::string_view, N>& names) {
    // Widening to a signed type keeps negative codes negative for the check below. With nine
    // names, 8 gives the last one, while -1 and 9 give the empty string.
    const auto raw = static_cast<std::int64_t>(value);
    if (raw < 0 || raw >= static_cast<std::int64_t>(N)) return {};
    return std::string(names[static_cast<std::size_t>(raw)]);
}

constexpr std::array<std::string_view, 4> kPeakMatchingNames{
    "BasePeakCalibrantAndNormalMZTolerance",
    "NoBasePeakCalibrantAndNormalMZTolerance",
    "BasePeakCalibrantAndEnlargedMZTolerance",
    "NoBasePeakCalibrantAndEnlargedMZTolerance",
};

constexpr std::array<std::string_view, 9> kLcmsErrorNames{
    "CalibrantSpectraRTWindowInvalid",
    "NoReferenceMZLists",
    "NotEnoughCalibrants",
    "CalibrationNotPossibleForNumericalReasons",
    "TemperatureCompensationNotPossible",
    "ReferenceMZListsGroupIDMismatch",
    "ReferenceMzToRtMissmatch",
    "ReferenceRtMissMatch",
    "NoReferenceRtLists",
};

// Not interchangeable with the LC-MS table: "NotEnoughCalibrants" stands at 3 here and at 2 there.
constexpr std::array<std::string_view, 9> kMobilityErrorNames{
    "NoReferenceMZLists",
    "NoReferenceCCSLists",
    "NoReferenceChargeLists",
    "NotEnoughCalibrants",
    "CalibrantRegionTooSmall",
    "ReferenceListsDontMatch",
    "UnsupportedCalibrationStrategy",
    "WeirdCalibrationData",
    "MultipleMobilityTrafosUnsupported",
};

}  // namespace

std::string peakMatchingConstraintsToString(PeakMatchingConstraints constraints) {
    return nameOf(constraints, kPeakMatchingNames);
}

std::string lcmsCalibrationErrorToString(LcmsCalibrationError code) { return nameOf(code, kLcmsErrorNames); }

std::string mobilityCalibrationErrorToString(MobilityCalibrationErrorCode code) {
    return nameOf(code, kMobilityErrorNames);
}

}  // namespace vexo::algorithm
