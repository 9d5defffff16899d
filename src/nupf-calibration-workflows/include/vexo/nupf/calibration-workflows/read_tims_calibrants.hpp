#pragma once
// The calibrant reading of the ion-mobility calibration graph ("ReadTimsCalibrants"): reads the MS1
// frames of an ion-mobility acquisition with the instrument calibration, extracts the calibrant
// peaks of every frame into a calibrant map for the mass recalibration, records the frames'
// metadata, hands on the reference mass transformator and, when enabled, refits the mobility
// calibration of all frames.

#include "vexo/algorithm/lcms-calibration/characteristics.hpp"
#include "vexo/algorithm/lcms-calibration/lcms-mobility-calibration.hpp"
#include "vexo/datastructures/dataframe/dataframe.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/io/nupf/scan_metadata.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <boost/optional.hpp>

#include <set>
#include <string>
#include <vector>

namespace vexo::nupf {
class IAlgorithmCallback;
}

namespace vexo::io::nupf {

/// The settings of the calibrant reading, as setParameters read and checked them.
struct ReadTimsCalibrantsSettings {
    double rawMassTolerance = 0.05;
    std::string rawMassToleranceUnit = "Da";
    std::vector<std::vector<double>> referenceMassLists;
    double resolution = 15000.0;
    bool enableLockMass = false;
    double lockMass = 0.0;
    bool enableMobilityCalibration = false;
    std::vector<double> referenceMobilityMassList;
    std::vector<double> referenceMobilityCCSList;
    std::vector<int> referenceMobilityChargeList;
    double mobilityIntensityThreshold = 0.0;
    int minNumConsecutiveFrames = 3;
    double relativeOneOverK0Tolerance = 0.1;
    double rtMinInSeconds = 0.0;
    double rtMaxInSeconds = 1e11;
    double rtMinMobilityCalibrantsInSeconds = 0.0;
    double rtMaxMobilityCalibrantsInSeconds = 1e11;
};

/// Body of the serial node "ReadTimsCalibrants": one acquisition at a time.
class ReadTimsCalibrants {
public:
    using input_typelist = vexo::nupf::TypeList<MsInputInfo>;
    using output_typelist = vexo::nupf::TypeList<algorithm::LCMSMap, algorithm::TrafoPtr, std::vector<ScanMetaData>,
                                                 boost::optional<algorithm::CalibrationCharacteristicsMobility>>;

    ReadTimsCalibrants();

    static void declareParameters(vexo::nupf::ParameterSet& set);
    /// The twelve events of the reading and the three the mobility path and the reference check
    /// report ("ReferenceTransformatorMissing", "UnsupportedCalibrationStrategy",
    /// "CalibrantSpectraRTWindowInvalid").
    static void declareEvents(std::set<std::string>& events);
    /// Reads and checks the settings; throws vexo::nupf::ProcessingEvent "InvalidParameters"
    /// (detail naming the fault) and std::runtime_error for an unknown tolerance unit.
    void setParameters(const vexo::nupf::IParameterSet& set);
    /// The one-line text of the settings (written at DEBUG by setParameters).
    std::string parametersToString() const;

    /// Fills the four outputs (see the header comment). Failures of the reading raise
    /// "FrameDataMissing", "DataCorrupt" or "ReaderException"; "FileCannotOpen" and
    /// "ReferenceTransformatorMissing" are reported through `callback`.
    void process(const MsInputInfo& input, algorithm::LCMSMap& calibrantMap, algorithm::TrafoPtr& reference,
                 std::vector<ScanMetaData>& frames,
                 boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility);

    /// The block of frames with mobility calibrants (rows of the mobility calibrant map).
    algorithm::ClosedInterval<int> determineBestMobilityCalibrantRange(
        const algorithm::LCMSMap& mobilityCalibrantMap) const;
    /// The frames at positions block.lower..block.upper of `frames` summed scan by scan.
    algorithm::DataFrame<int, int> mergeFramesInRtRange(const std::string& directory,
                                                        const std::vector<ScanMetaData>& frames,
                                                        algorithm::ClosedInterval<int> block) const;

    const ReadTimsCalibrantsSettings& settings() const { return settings_; }

    vexo::nupf::IAlgorithmCallback* callback = nullptr;  ///< set by the node per item

private:
    void readAll(const std::string& directory, const MsInputInfo& input, algorithm::LCMSMap& calibrantMap,
                 algorithm::TrafoPtr& reference, std::vector<ScanMetaData>& frames,
                 boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility);
    void calibrateMobility(const std::string& directory, const MsInputInfo& input,
                           const algorithm::LCMSMap& mobilityMap, std::vector<ScanMetaData>& frames,
                           boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility);

    ReadTimsCalibrantsSettings settings_;
    logging::Logger logger_;
};

}  // namespace vexo::io::nupf
