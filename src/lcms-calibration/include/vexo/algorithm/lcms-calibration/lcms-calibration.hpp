#pragma once
// The LC-MS mass recalibration body: its parameters, the two drivers (calibration RT range and
// segment-free), the transformators by retention time, and the extraction of those.
//
//   LCMSCalibration<LCMSMap, LCMSMap, CalibrationCharacteristicsLCMS> body;   // node "Calibration"
//   body.setParameters(parameterSet);
//   body.process(map, referenceTransformator, recalibratedMap, characteristics);
//
// A failure appends its code to the characteristics, completes the output (an unchanged copy of
// the input, or the recalibrated map when only temperature compensation failed) and throws a
// nupf::ProcessingEvent named by the code, with an empty detail.

#include "vexo/algorithm/lcms-calibration/calibrant_search.hpp"
#include "vexo/algorithm/lcms-calibration/calibration_model.hpp"
#include "vexo/algorithm/lcms-calibration/characteristics.hpp"
#include "vexo/algorithm/lcms-calibration/tolerance_unit.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/nupf/vocabulary/algorithm_callback.hpp"
#include "vexo/nupf/vocabulary/type_list.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vexo::algorithm {

/// The mass transformator of the spectrum at each retention time (s); the first spectrum of
/// equal retention times keeps the entry.
using TrafoByRtMap = std::map<double, TrafoPtr>;

/// For each spectrum, in map order: its transformator and retention time (s).
struct LCMSCollection {
    std::vector<TrafoPtr> transformators;
    std::vector<double> retentionTimes;
};

/// The values of the mass-recalibration parameters, as read by setParameters.
struct LCMSCalibrationParameters {
    ToleranceUnit rawMassToleranceUnit = ToleranceUnit::Da;
    double rawMassTolerance = std::numeric_limits<double>::quiet_NaN();  ///< not a tolerance until read
    std::vector<std::vector<double>> refMZ;
    std::vector<std::vector<std::int32_t>> refMZGroupID;
    double retentionTimeInSecondsStart = 0.0;
    double retentionTimeInSecondsEnd = std::numeric_limits<double>::max();
    double intensityThreshold = 5000.0;
    double saturationIntensity = std::numeric_limits<double>::max();
    std::vector<CalibrationModel> calibrationModels{
        CalibrationModel::EnhancedQuadratic,    CalibrationModel::EnhancedCubic,
        CalibrationModel::HPCPolynomialDegree6, CalibrationModel::HPCPolynomialDegree7,
        CalibrationModel::HPCPolynomialDegree8, CalibrationModel::HPCPolynomialDegree9,
        CalibrationModel::HPCPolynomialDegree10};
    std::int32_t minimalFrequencyOfCalibrants = 4;
    std::int32_t minimalNumberOfMatchingSpectra = 5;
    std::vector<std::vector<float>> segmentFreeUpperRtBoundaries;
    std::vector<std::vector<float>> segmentFreeLowerRtBoundaries;
    bool segmentFreeCalibration = false;
    double segmentFreeMedianFilterMultiplicator = 3.0;
    double segmentFreePeakIntensityCutoff = 0.2;

    friend bool operator==(const LCMSCalibrationParameters&, const LCMSCalibrationParameters&) = default;
};

/// The mass recalibration of an LC-MS map. Holds its parameters and is stateless between items;
/// one body serves one item at a time (the node keeps a pool).
template <class InMap, class OutMap, class Characteristics>
class LCMSCalibration {
public:
    using input_typelist = nupf::TypeList<InMap, TrafoPtr>;
    using output_typelist = nupf::TypeList<OutMap, Characteristics>;

    LCMSCalibration();

    /// Adds the parameter keys with defaults, help texts and constraints.
    static void declareParameters(nupf::ParameterSet& set);
    /// The events the node lists.
    static void declareEvents(std::set<std::string>& events);

    /// Reads the parameters. Throws std::runtime_error for an unknown unit or model text, and
    /// nupf::ProcessingEvent "ReferenceMzToRtMissmatch" / "ReferenceRtMissMatch" for boundary
    /// lists that do not fit the reference lists in segment-free mode.
    void setParameters(const nupf::IParameterSet& set);

    /// One-line text of the parameters (for the debug log).
    std::string parametersToString() const;

    /// Recalibrates `in` into `out` with the driver the parameters choose.
    void process(const InMap& in, const TrafoPtr& reference, OutMap& out, Characteristics& characteristics);

    /// All calibrants in one RT window, best of several reference lists.
    void processWithTrafoAndRangeOutput(const InMap& in, const TrafoPtr& reference, LCMSCollection& collection,
                                        OutMap& out, Characteristics& characteristics,
                                        std::pair<std::int32_t, std::int32_t>& indices) const;

    /// One RT window per reference m/z of the first list.
    void processWithRtSegments(const InMap& in, const TrafoPtr& reference, LCMSCollection collection, OutMap& out,
                               Characteristics& characteristics) const;

    /// Ion-mobility use (characteristics CalibrationCharacteristicsMobility): runs only the
    /// calibrant search over `map` and writes the first and the last calibration spectrum into
    /// `block`. Needs at least 2 calibrants whatever the models. Throws nupf::ProcessingEvent
    /// "NoReferenceMZLists", "ReferenceMZListsGroupIDMismatch", "CalibrantSpectraRTWindowInvalid"
    /// or "NotEnoughCalibrants" (empty detail; `block` unchanged); records nothing. A cancellation
    /// returns with `block` unchanged.
    void determineCalibrantSpectra(const InMap& map, ClosedInterval<int>& block) const;

    const LCMSCalibrationParameters& parameters() const { return parameters_; }

    /// Set by the node for the item being processed; asked for cancellation at checkpoints.
    nupf::IAlgorithmCallback* callback = nullptr;

private:
    CalibrantSearchSettings searchSettings() const;
    bool cancelled() const;
    /// The two fits of the segment-free driver with the median filter between them.
    void calibrateSegmentFree(const InMap& in, const TrafoPtr& reference, const std::vector<double>& refMZ,
                              const SelectedCalibrants& selected, CalibrantPeakTable& summary,
                              std::vector<double>& measuredRts, std::size_t found, LCMSCollection& collection,
                              OutMap& out, Characteristics& characteristics) const;
    /// Removes the found calibrants whose standard error lies too far from the median; returns
    /// how many passed.
    std::size_t medianFilter(const std::vector<double>& stdErrors, CalibrantPeakTable& summary,
                             std::vector<double>& measuredRts) const;

    LCMSCalibrationParameters parameters_;
    logging::Logger logger_;
};

/// Body of "WrapTrafos": the transformators of a map by retention time.
struct ExtractTrafos {
    using input_typelist = nupf::TypeList<LCMSMap>;
    using output_typelist = nupf::TypeList<TrafoByRtMap>;
    void process(const LCMSMap& map, TrafoByRtMap& trafos);
};

extern template class LCMSCalibration<LCMSMap, LCMSMap, CalibrationCharacteristicsLCMS>;

}  // namespace vexo::algorithm
