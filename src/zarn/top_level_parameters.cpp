// The top-level keys, their forwarding onto the nodes, and the task id.

#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"

#include "vexo/nupf/parameters/constraints.hpp"
#include "vexo/sys/time_text.hpp"

#include <boost/any.hpp>

namespace vexo::zarn {

void TopLevelZarnWorkflow::addOwnParameters(nupf::ParameterSet& set) {
    set.addParameter("analysisDirectory", "The .d directory containing the data to be processed.",
                     boost::any(std::string()), true);
    const std::string w = featureFinderName();
    const std::string doRecalibration = recalibrationModeDoRecalibration_;
    set.addParameter("recalibMode", "if set, use transformators from calibration.sqlite file",
                     boost::any(doRecalibration), false,
                     std::make_shared<nupf::ValuesConstraint<std::string>>(
                         std::vector<std::string>{doRecalibration, "off", "first", "last", "uuid"}));
    set.addParameter("recalibModeParameter",
                     "optional parameter to choose the recalibration state, required if recalib mode 'uuid', optional "
                     "if recalib mode 'first' or 'last'. Ignored if mode is 'off' or 'doRecalibration'.",
                     boost::any(std::string()), false);
    // A new recalibration uses no stored calibration state.
    set.mapParameter("recalibMode", "InputInfoSource.calibrationState", [doRecalibration](boost::any value) {
        const auto mode = boost::any_cast<std::string>(value);
        return boost::any(mode == doRecalibration ? std::string("off") : mode);
    });
    set.mapParameter("recalibModeParameter", "InputInfoSource.calibrationStateParameter");
    set.mapParameter("recalibMode", w + ".Ms.Calibration.DecideCalibrationPath.enableRecalibration",
                     [doRecalibration](boost::any value) {
                         return boost::any(boost::any_cast<std::string>(value) == doRecalibration);
                     });
    set.addParameter("useCalibrationSegment",
                     "if set, detect the first calibration segment in the analysis and set its rt range for the "
                     "recalibration. Ignored if retentionTimeInSecondsStart or End have been set manually, or "
                     "recalibMode is not \"doRecalibration\"",
                     boost::any(false), false);
    set.addParameter("enableDenoising",
                     "set to enable lcms denoising. Will only denoise if the data has not been denoised already during "
                     "acquisition.",
                     boost::any(true), false);
    if (is4d_ == 0) {
        set.mapParameter("enableDenoising", "ZarnWorkflow.Ms.ReadMsData.enableDenoising");
    } else if (is4d_ == 1) {
        set.mapParameter("enableDenoising", "MerleWorkflow.Ms.ReadTimsData.enableDenoising");
    }
    set.addParameter("fillStrategy", "Defines how non-deconvoluted peaks are filled up.",
                     boost::any(std::string("topN")), false);
    set.addParameter("fillNonDeconvolutedValue", "Parameter for filling the msms spectra with non-deconvoluted peaks",
                     boost::any(150.0), false);
    for (const char* sink : {"MGFOutput", "MsmsSqliteOutput"}) {
        set.mapParameter("fillStrategy", std::string(sink) + ".fillStrategy");
        set.mapParameter("fillNonDeconvolutedValue", std::string(sink) + ".fillNonDeconvolutedValue");
    }
    if (hostSuiteOutputs_) {
        set.mapParameter("fillStrategy", "MsmsVantorOutput.fillStrategy");
        set.mapParameter("fillNonDeconvolutedValue", "MsmsVantorOutput.fillNonDeconvolutedValue");
        set.addParameter("taskId", "TaskId for result context", boost::any(std::string()), true);
        for (const char* sink :
             {"FeaturesVantorOutput", "AnnounceVantorOutput", "CalibrationVantorOutput", "MsmsVantorOutput"}) {
            set.mapParameter("taskId", std::string(sink) + ".taskId");
        }
        set.setParameterValueAndHide("MsmsVantorOutput.enable", boost::any(true));
    } else {
        // The host-suite MS/MS sink stays in the graph, inactive and without a task id.
        set.setParameterValueAndHide("MsmsVantorOutput.enable", boost::any(false));
        set.setParameterValueAndHide("MsmsVantorOutput.taskId", boost::any(std::string()));
    }
    for (const std::string& key :
         {std::string("InputInfoSource.filename"), std::string("InputInfoSource.dataFormat"),
          w + ".Ms.ClusterDeisotoping.polarity", w + ".Ms.IsotopeClustersOutput.allParameters"}) {
        set.hideParameter(key);
    }
    if (is4d_ == 0) {
        for (const char* key : {"ZarnWorkflow.MSMSDeisotoping.instrumentType", "ZarnWorkflow.MsmsSource.filename",
                                "ZarnWorkflow.numberMsmsSpectra"}) {
            set.hideParameter(key);
        }
    }
    set.addParameter("noFeatureFinding",
                     "if set, no MS data are used, precursor m/z for MSMS peaklists are taken from wmx file (precursor "
                     "selection).",
                     boost::any(false), false);
    set.propagateOptionalDefaultValues();
}

void TopLevelZarnWorkflow::setOwnParameters(const nupf::ParameterSet& set) {
    if (!hostSuiteOutputs_) return;
    const auto text = set.getParameterValue<std::string>("taskId");
    taskId_ = sys::native_to_utf16(text.data(), text.data() + text.size());
}

}  // namespace vexo::zarn
