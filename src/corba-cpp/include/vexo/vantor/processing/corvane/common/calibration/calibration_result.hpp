#pragma once
// What the calibration of one acquisition did, as the host suite receives it. Plain values;
// distinct from the calibration workflows' own result record.

#include "vexo/vantor/processing/corvane/common/features/feature.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexo::vantor::processing::corvane::common::calibration {

using features::DoublePair;

struct LcmsCalibrant {
    std::wstring name;  // always empty
    double averagedMass = 0.0;
    double refMass = 0.0;
    double oldMass = 0.0;
    double newMass = 0.0;
    double newDeviation = 0.0;
    double largestIntensity = 0.0;
    std::optional<DoublePair> expectedRetentionTimeInterval;  // never set
    std::optional<double> measuredRetentionTime;              // never set
};

struct LcmsCalibrationResult {
    std::wstring reservedText;    // always empty
    std::wstring failureReasons;  // failure-event names, concatenated; empty on success
    double standardDeviationPpm = 0.0;
    double standardDeviationDa = 0.0;
    std::optional<DoublePair> calibrantRtRange;  // [s]
    std::optional<std::int32_t> bestReferenceListIndex;
    std::wstring calibrationModel;
    bool successfulCalibration = false;
    std::vector<DoublePair> calibrationFunction;  // mass, deviation
    std::vector<LcmsCalibrant> calibrants;
};

struct MobilityReference {
    double mz = 0.0;
    double oneOverK0 = 0.0;
    std::int32_t charge = 0;
};

struct MobilityCalibrant {
    std::wstring name;  // always empty
    double refOneOverK0 = 0.0;
    double oldOneOverK0 = 0.0;
    double newOneOverK0 = 0.0;
    double intensity = 0.0;
    std::optional<MobilityReference> reference;
};

struct MobilityCalibrationResult {
    std::wstring reservedText;  // always empty
    std::wstring failureReasons;
    double standardDeviation = 0.0;  // 1/K0
    std::optional<DoublePair> calibrantRtRange;
    std::optional<std::int32_t> bestReferenceListIndex;
    std::wstring calibrationModel;
    bool successfulCalibration = false;
    std::vector<MobilityCalibrant> calibrants;
};

/// One measured spectrum per index: its retention time and the lock-mass deviation
/// (measured minus reference, NaN where the lock mass was not found).
struct LockmassDeviations {
    std::vector<float> retentionTimesInSeconds;
    std::vector<double> massDeviationsInDa;
};

struct LockmassCalibrationResult {
    double percentFound = 0.0;
    double lockMass = 0.0;
    std::optional<LockmassDeviations> deviations;
};

struct CalibrationResult {
    bool usedInstrumentCalibration = false;
    bool recalibrationRequested = false;
    bool usedExistingCalibrationState = false;
    std::wstring calibrationStateUuid;
    bool recalibrationSuccessful = false;
    std::optional<LcmsCalibrationResult> lcmsCalibration;
    std::optional<MobilityCalibrationResult> mobilityCalibration;
    std::vector<LockmassCalibrationResult> lockMassCalibrations;
};

}  // namespace vexo::vantor::processing::corvane::common::calibration
