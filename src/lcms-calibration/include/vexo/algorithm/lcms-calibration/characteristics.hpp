#pragma once
// Outcome records of the mass and the mobility recalibration: success, quality, the calibrants
// found and the failures recorded, with their text reports.

#include "vexo/algorithm/lcms-calibration/calibration_errors.hpp"
#include "vexo/algorithm/lcms-calibration/calibration_model.hpp"
#include "vexo/datastructures/table/table.hpp"
#include "vexo/datastructures/table/tags.hpp"
#include "vexo/logging/logger.hpp"

#include <boost/optional.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vexo::algorithm {

/// The accepted peaks of one calibrant: m/z, intensity and retention time (s) per occurrence.
using CalibrantTrace =
    TableC<Attribute<tags::MZ, double>, Attribute<tags::Intensity, double>, Attribute<tags::RT, double>>;

/// What one LC-MS mass recalibration did. The per-calibrant vectors (refPeakMz, oldPeakMz,
/// newPeakMz, newPeakMzDeviationALC, stdDevAvgCalibrantMz, largestPeakIntensity and the two
/// optional retention-time vectors) are parallel over the found calibrants; the producers keep
/// them of equal length. A plain value type: not thread-safe for concurrent writes.
struct CalibrationCharacteristicsLCMS {
    bool successfulCalibration = false;
    bool temperatureCompensation = false;
    double standardDeviationPpm = std::numeric_limits<double>::quiet_NaN();  ///< bias corrected, ppm
    double standardDeviationDa = std::numeric_limits<double>::quiet_NaN();   ///< bias corrected, Da
    std::vector<double> stdDevAvgCalibrantMz;  ///< standard error of each calibrant's mean m/z, Da
    std::vector<double> refPeakMz;
    std::vector<double> referenceListMz;  ///< every m/z of the used reference list, found or not
    std::vector<double> oldPeakMz;
    std::vector<double> newPeakMz;
    std::vector<double> newPeakMzDeviationALC;  ///< new m/z minus the preliminary linear calibration's
    std::vector<double> peakGroupDeviationDa;
    std::vector<double> peakGroupDeviationPpm;
    std::vector<std::uint64_t> peakGroupIds;
    std::vector<double> largestPeakIntensity;
    std::vector<double> calibrationMasses;             ///< grid of calibrationFunctionDeviation
    std::vector<double> calibrationFunctionDeviation;  ///< new curve minus preliminary linear curve, Da
    boost::optional<std::vector<std::pair<float, float>>> expectedRetentionTimeInterval;  ///< s
    boost::optional<std::vector<double>> measuredRetentionTime;                           ///< s
    std::int32_t bestReferencePeakListIndex = -1;                                         ///< -1: no list used
    std::vector<CalibrantTrace> calibrantTraces;
    /// -1 (no model) until a fit sets it: the report prints the empty text for it.
    CalibrationModel calibrationModel;
    /// -1 until the calibrant search sets it.
    PeakMatchingConstraints peakMatchingConstraints = static_cast<PeakMatchingConstraints>(-1);
    std::vector<LcmsCalibrationError> processingEvents;

    /// (smallest, largest) RT over all rows of all traces; (DBL_MAX, -DBL_MAX) without rows.
    std::pair<double, double> getCalibrantRtRange() const;

    /// The multi-line report; every line but the first starts with `prefix`.
    std::string toString(const std::string& prefix) const;

    /// Writes toString(prefix) as one record when `logger` is enabled for `level`.
    void writeToLog(const logging::Logger& logger, logging::Level::type level, const std::string& prefix) const;
};

/// One reference calibrant of the mobility recalibration and, when found, its measurement.
struct MobilityCalibrant {
    struct Measurement {
        double oldPeakOneOverK0 = 0.0;
        double newPeakOneOverK0 = 0.0;
        double peakIntensity = 0.0;
    };

    double refPeakOneOverK0 = 0.0;
    double refPeakMZ = 0.0;
    std::int32_t refPeakCharge = 0;
    boost::optional<Measurement> measurement;
};

/// What one mobility recalibration did.
struct CalibrationCharacteristicsMobility {
    bool successfulCalibration = false;
    double standardDeviation = std::numeric_limits<double>::quiet_NaN();  ///< bias corrected, relative 1/K0
    std::vector<MobilityCalibrant> calibrants;
    double calibrantRtRangeStart = std::numeric_limits<double>::quiet_NaN();  ///< s
    double calibrantRtRangeEnd = std::numeric_limits<double>::quiet_NaN();    ///< s
    std::vector<MobilityCalibrationErrorCode> processingEvents;

    /// The multi-line mobility report.
    std::string toString() const;
};

}  // namespace vexo::algorithm
