#pragma once
// What a calibration workflow did for one acquisition: which calibration the data carries from
// here on (the instrument's own, a stored calibration state, or a new state written after
// recalibration), whether recalibration was asked for, and its diagnostics; and the two bodies
// that make it in the LC-MS calibration graph.

#include "vexo/algorithm/lcms-calibration/characteristics.hpp"
#include "vexo/algorithm/lcms-calibration/lcms_calibration_diagnostics.hpp"
#include "vexo/io/calibration/calibration_state_selector.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/nodes/type_list.hpp"

#include <boost/optional.hpp>

#include <string>

namespace vexo::nupf_calibration {

/// A copyable value; made once per acquisition and read-only afterwards (readers share it).
class CalibrationResult {
public:
    bool usedInstrumentCalibration = true;
    bool recalibrationRequested = false;
    bool usedExistingCalibrationState = false;
    /// The state the data carries from here on; equal to the choice of the MsInputInfo that
    /// travels with this result.
    boost::optional<io::calibration::CalibrationStateSelector> calibrationState;
    boost::optional<LcmsCalibrationDiagnostics> lcmsDiagnostics;  ///< after recalibration only
    boost::optional<algorithm::CalibrationCharacteristicsMobility> mobilityCharacteristics;  ///< ion-mobility only

    /// The uuid of a state chosen by uuid; empty otherwise.
    std::string calibrationStateUuid() const;
    /// The multi-line text form (the host suite logs it).
    std::string toString() const;
};

/// Body of "NoRecalibrationResult": the data keeps the calibration it was read with. A stored
/// state was used when the input names one by uuid (the input source pins "first" and "last" to
/// the uuid of the state its reader found); a "first" or "last" left unpinned fell back to the
/// instrument calibration. The result's state stays the input's choice either way.
class MakeCalibrationResultNoRecalibration {
public:
    using input_typelist = nupf::TypeList<io::MsInputInfo>;
    using output_typelist = nupf::TypeList<CalibrationResult>;

    MakeCalibrationResultNoRecalibration();
    void process(const io::MsInputInfo& input, CalibrationResult& result);

private:
    logging::Logger logger_;
};

/// Body of "MakeReCalibrationResult": the result after mass recalibration and calibration
/// writing; the state is the one the writer's MsInputInfo names (or none).
class MakeReCalibrationResult {
public:
    using input_typelist = nupf::TypeList<io::MsInputInfo, LcmsCalibrationDiagnostics>;
    using output_typelist = nupf::TypeList<CalibrationResult>;

    MakeReCalibrationResult();
    void process(const io::MsInputInfo& input, const LcmsCalibrationDiagnostics& diagnostics,
                 CalibrationResult& result);

private:
    logging::Logger logger_;
};

}  // namespace vexo::nupf_calibration
