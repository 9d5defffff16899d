// The top-level keys, their forwarding onto the nodes, and the task id.

#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"

#include "vexo/nupf/parameters/constraints.hpp"
#include "vexo/nupf/parameters/forwarding.hpp"
#include "vexo/sys/time_text.hpp"

#include <boost/any.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vexo::zarn {

namespace {

using nupf::ForwardedParameter;
using nupf::ForwardTarget;

/// The key of the same name in each of the nodes.
std::vector<ForwardTarget> inEach(const std::vector<std::string>& nodes, const std::string& key) {
    // Joins node and key with a dot and keeps the order of the nodes: {"MGFOutput",
    // "MsmsSqliteOutput"} with "fillStrategy" gives "MGFOutput.fillStrategy", then
    // "MsmsSqliteOutput.fillStrategy". No nodes give no targets.
    std::vector<ForwardTarget> targets;
    for (const std::string& node : nodes) targets.emplace_back(node + "." + key);
    return targets;
}

/// The data set and how its calibration is chosen.
std::vector<ForwardedParameter> inputKeys(const std::string& doRecalibration, const std::string& finder) {
    // A new recalibration uses no stored calibration state.
    const auto storedState = [doRecalibration](boost::any value) {
        // The cast throws boost::bad_any_cast unless the value holds exactly a std::string. That
        // is why the text defaults below are wrapped in std::string() and not given as bare
        // literals.
        const auto mode = boost::any_cast<std::string>(value);
        // "first" stays "first", while the mode for a new recalibration becomes "off". The lambda
        // captures that mode by value because it lives on in the returned list after this function
        // has ended.
        return boost::any(mode == doRecalibration ? std::string("off") : mode);
    };
    // The same source value seen as a switch: true for a new recalibration, false for "off",
    // "first", "last" and "uuid".
    const auto recalibrate = [doRecalibration](boost::any value) {
        return boost::any(boost::any_cast<std::string>(value) == doRecalibration);
    };
    // A mode outside these five is refused when it is set, so the two conversions meet no other
    // text from that key.
    const auto modes = std::make_shared<nupf::ValuesConstraint<std::string>>(
        std::vector<std::string>{doRecalibration, "off", "first", "last", "uuid"});
    // Each entry gives key, description, default, targets, and then optionally the required flag
    // and a constraint. Empty targets declare a key without forwarding it, as for
    // analysisDirectory and useCalibrationSegment. recalibMode drives two targets, each with its
    // own conversion, and the finder's name forms the prefix of the second, so it must equal the
    // name of the child in the graph.
    return {
        {"analysisDirectory",
         "The .d directory containing the data to be processed.",
         boost::any(std::string()),
         {},
         true},
        {"recalibMode",
         "if set, use transformators from calibration.sqlite file",
         boost::any(doRecalibration),
         {{"InputInfoSource.calibrationState", storedState},
          {finder + ".Ms.Calibration.DecideCalibrationPath.enableRecalibration", recalibrate}},
         false,
         modes},
        {"recalibModeParameter",
         "optional parameter to choose the recalibration state, required if recalib mode 'uuid', optional "
         "if recalib mode 'first' or 'last'. Ignored if mode is 'off' or 'doRecalibration'.",
         boost::any(std::string()),
         {"InputInfoSource.calibrationStateParameter"}},
        {"useCalibrationSegment",
         "if set, detect the first calibration segment in the analysis and set its rt range for the "
         "recalibration. Ignored if retentionTimeInSecondsStart or End have been set manually, or "
         "recalibMode is not \"doRecalibration\"",
         boost::any(false),
         {}},
    };
}

/// Denoising, the filling of the MS/MS sinks' spectra and the switch that skips the MS data.
std::vector<ForwardedParameter> processingKeys(std::int32_t is4d, bool hostSuiteOutputs) {
    // The reader node differs between the two finders, and a graph holds just one of them, so at
    // most one target is added.
    std::vector<ForwardTarget> denoising;
    if (is4d == 0) denoising.emplace_back("ZarnWorkflow.Ms.ReadMsData.enableDenoising");
    if (is4d == 1) denoising.emplace_back("MerleWorkflow.Ms.ReadTimsData.enableDenoising");
    // The host-suite sink joins the list only when its outputs are on. Otherwise its fill keys
    // keep their own defaults: setting fillStrategy to "threshold" changes the other two sinks and
    // leaves this one at "topN".
    std::vector<std::string> msmsSinks{"MGFOutput", "MsmsSqliteOutput"};
    if (hostSuiteOutputs) msmsSinks.emplace_back("MsmsVantorOutput");
    // The type inside each default matters as much as its value: 150.0 is stored as a double and
    // topN as a std::string, the types under which the keys are read back.
    return {
        {"enableDenoising",
         "set to enable lcms denoising. Will only denoise if the data has not been denoised already during "
         "acquisition.",
         boost::any(true), denoising},
        {"fillStrategy", "Defines how non-deconvoluted peaks are filled up.", boost::any(std::string("topN")),
         inEach(msmsSinks, "fillStrategy")},
        {"fillNonDeconvolutedValue", "Parameter for filling the msms spectra with non-deconvoluted peaks",
         boost::any(150.0), inEach(msmsSinks, "fillNonDeconvolutedValue")},
        {"noFeatureFinding",
         "if set, no MS data are used, precursor m/z for MSMS peaklists are taken from wmx file (precursor "
         "selection).",
         boost::any(false),
         {}},
    };
}

}  // namespace

// Runs in a fixed order: declare the source keys with their targets, fix the values of the
// host-suite sink, hide the remaining node keys, and propagate the defaults at the end. A key
// added here has to be declared before the last step, or its default would not reach its targets.
void TopLevelZarnWorkflow::addOwnParameters(nupf::ParameterSet& set) {
    const std::string w = featureFinderName();
    nupf::declareAndForward(set, inputKeys(recalibrationModeDoRecalibration_, w));
    nupf::declareAndForward(set, processingKeys(is4d_, hostSuiteOutputs_));
    if (hostSuiteOutputs_) {
        // One task id serves four sinks. As the key is required, its default is not propagated,
        // and the targets stay unset until a caller supplies a value.
        nupf::declareAndForward(
            set,
            {{"taskId", "TaskId for result context", boost::any(std::string()),
              inEach({"FeaturesVantorOutput", "AnnounceVantorOutput", "CalibrationVantorOutput", "MsmsVantorOutput"},
                     "taskId"),
              true}});
        // The switch follows from the constructor argument, so it is fixed here and hidden instead
        // of being offered as a choice.
        set.setParameterValueAndHide("MsmsVantorOutput.enable", boost::any(true));
    } else {
        // The host-suite MS/MS sink stays in the graph, inactive and without a task id.
        set.setParameterValueAndHide("MsmsVantorOutput.enable", boost::any(false));
        set.setParameterValueAndHide("MsmsVantorOutput.taskId", boost::any(std::string()));
    }
    std::vector<std::string> hidden{"InputInfoSource.filename", "InputInfoSource.dataFormat",
                                    w + ".Ms.ClusterDeisotoping.polarity",
                                    w + ".Ms.IsotopeClustersOutput.allParameters"};
    // These nodes lie inside ZarnWorkflow, which the graph contains only when is4d_ is 0.
    if (is4d_ == 0) {
        hidden.insert(hidden.end(), {"ZarnWorkflow.MSMSDeisotoping.instrumentType", "ZarnWorkflow.MsmsSource.filename",
                                     "ZarnWorkflow.numberMsmsSpectra"});
    }
    for (const std::string& key : hidden) set.hideParameter(key);
    // Sends the defaults of the optional keys through the same conversions as later changes, so
    // the targets agree with the visible keys before anyone sets a value. The default recalibMode,
    // for example, arrives as "off" and as true.
    set.propagateOptionalDefaultValues();
}

void TopLevelZarnWorkflow::setOwnParameters(const nupf::ParameterSet& set) {
    // Without host-suite outputs the set is not read at all: "taskId" was never declared, and a
    // set from elsewhere that has one leaves taskId_ as it is.
    if (!hostSuiteOutputs_) return;
    const auto text = set.getParameterValue<std::string>("taskId");
    // The text is passed as a pointer range, so its length comes from the string and not from a
    // terminator.
    taskId_ = sys::native_to_utf16(text.data(), text.data() + text.size());
}

}  // namespace vexo::zarn
