/*
 * Connects the MS workflow, the MS/MS workflow and the assignment of features to MS/MS compounds
 * into one feature finder. A numbered acquisition goes through "Ms", is joined with its result,
 * prepared and routed to "Msms". The compounds coming back meet the same MS result again in the
 * repeater, matched by number, and leave after the assignment. The constructor fixes this graph;
 * the other methods reach the children by name, and the parameter paths begin with the same names,
 * so renaming a child affects both.
 */
#include "vexo/zarn/merle-ms-workflow/tims_feature_finder_workflow.hpp"

#include "vexo/zarn/merle-ms-workflow/msms_extraction.hpp"
#include "vexo/zarn/results/trigger_precursor_assignment.hpp"

#include "vexo/nupf/calibration-workflows/recalibration_keys.hpp"
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/numbering_node.hpp"
#include "vexo/nupf/nodes/repeater_nodes.hpp"
#include "vexo/nupf/nodes/router_node.hpp"
#include "vexo/nupf/nodes/split_join_nodes.hpp"
#include "vexo/nupf/parameters/forwarding.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vexo::zarn::merle {

namespace {

using algorithm::MsDeconvolutionCompoundList;
using algorithm::PrecursorInfo;
using io::MsInputInfo;
using nupf::TypeList;
template <class Body>
using Algorithm = nupf::AlgorithmNode<Body, nupf::detail::NoCacheMaker, 0>;

/// The finder's keys beside the recalibration's: mobility calibration, read range and the m/z
/// tolerance unit.
std::vector<nupf::ForwardedParameter> ownKeys(const std::string& calibrants) {
    // Each entry holds the key, its description, its default and the inner keys that receive the
    // value. The targets are relative to this workflow, and calibrants is simply put in front, so
    // it has to end with a dot: "Ms.Calibration.ReadTimsCalibrants." plus
    // "enableMobilityCalibration".
    return {
        {"enableMobilityCalibration",
         "set to enable mobility calibration",
         boost::any(false),
         {calibrants + "enableMobilityCalibration"}},
        {"referenceMobilityMassList",
         "reference mass list that is used to find mobility calibrants",
         boost::any(std::vector<double>()),
         {calibrants + "referenceMobilityMassList"}},
        {"referenceMobilityCCSList",
         "reference CCS list that is used to find mobility calibrants and recalibrate CCS values",
         boost::any(std::vector<double>()),
         {calibrants + "referenceMobilityCCSList"}},
        {"referenceMobilityChargeList",
         "reference charge list that is used for CCS recalibration",
         boost::any(std::vector<int>()),
         {calibrants + "referenceMobilityChargeList"}},
        {"rtMinInSeconds",
         "Lower RT value for read range",
         boost::any(0.0),
         {"Ms.ReadTimsData.rtMinInSeconds", "Ms.PrecursorInfoSource.rtMinInSeconds", "Msms.MsmsSource.rtMinInSeconds"}},
        {"rtMaxInSeconds",
         "Upper RT value for read range",
         boost::any(1e11),
         {"Ms.ReadTimsData.rtMaxInSeconds", "Ms.PrecursorInfoSource.rtMaxInSeconds", "Msms.MsmsSource.rtMaxInSeconds"}},
        {"massToleranceUnit",
         "unit for mass tolerance (Da or ppm)",
         boost::any(std::string("Da")),
         {"Ms.Clustering.mzToleranceUnit", "Ms.ClusterDeisotoping.massToleranceUnit"}},
    };
}

}  // namespace

// One place for the whole graph: the nodes and their edges in the order items are offered.
TimsFeatureFinderWorkflow::TimsFeatureFinderWorkflow(nupf::ITopLevelWorkflow& top, const std::string& name)
    : SimpleWorkflow(top, name), logger_(logging::Logger::getLogger("vexo.merle.TimsFeatureFinderWorkflow")) {
    using nupf::makeEdge;
    // The number given here is the key for the join and for the repeater further down, so it has
    // to be set before the first branch.
    auto& numbering = addChild(std::make_unique<nupf::NumberingNode<TypeList<MsInputInfo>>>(top));
    makeEdge<0, 0>(&entryRecorder(), &numbering);
    // Threshold 1: "Ms" admits the next acquisition only when the de-isotoping of the current one
    // has completed.
    auto& ms = addChild(std::make_unique<TimsFeatureFinderMsWorkflow>(top, "Ms", 1));
    makeEdge<0, 0>(&numbering, &ms);
    addProgressGroup("ms", 0.5);
    addProgressNode(ms, 1.0, "ms");
    auto join = std::make_unique<nupf::JoinNode<nupf::keyMatching, TypeList<MsInputInfo>, TypeList<MerleMsResult>>>(
        top, numbering);
    makeEdge<0, 0>(&numbering, join.get());
    makeEdge<0, 1>(&ms, join.get());
    // Moving the pointer hands over the same object, so the edges made above through join.get()
    // stay valid.
    auto& msJoin = addChild(std::move(join));
    auto& prepare = addChild(std::make_unique<Algorithm<PrepareMsmsExtraction>>(top, "PrepareMsmsExtraction"));
    makeEdge<0, 0>(&msJoin, &prepare);
    auto& decide = addChild(std::make_unique<nupf::RouterNode<DecideMsms, 2>>(top, "DecideMsms"));
    makeEdge<0, 0>(&prepare, &decide);
    auto& msms = addChild(std::make_unique<TimsMsmsWorkflow>(top, "Msms"));
    // Only output 0 of the router leads on to the MS/MS workflow.
    makeEdge<0, 0>(&decide, &msms);
    // Both groups start at one half; setProgressWeights replaces this once the real counts are
    // known.
    addProgressGroup("dorix", 0.5);
    addProgressNode(msms, 1.0, "dorix");
    // One MS result serves many compound lists. Lists that arrive before their result are held and
    // paired when it comes, so neither side has to be first.
    auto& repeat =
        addChild(std::make_unique<
                 nupf::RepeaterNodeV2<TypeList<MerleMsResult>, TypeList<MsDeconvolutionCompoundList, PrecursorInfo>>>(
            top, numbering, "RepeatMs1Result"));
    makeEdge<0, 0>(&msms, &repeat);
    // The result enters through the repeater's own input and not through port 0, which takes the
    // compounds.
    nupf::makeRepeatItemEdge<0>(&ms, &repeat);
    auto& assignment = addChild(
        std::make_unique<Algorithm<TriggerPrecursorAssignment<FeatureFinder4d>>>(top, "FeatureMsmsAssignment"));
    makeEdge<0, 0>(&repeat, &assignment);
    makeEdge<0, 0>(&assignment, &exitRecorder());
}

TimsFeatureFinderWorkflow::~TimsFeatureFinderWorkflow() = default;

void TimsFeatureFinderWorkflow::addOwnParameters(nupf::ParameterSet& set) {
    const std::string calibrants = "Ms.Calibration.ReadTimsCalibrants.";
    nupf::declareAndForward(set, nupf_calibration::recalibrationKeys({.lockMass = 0.0, .calibrants = calibrants}));
    nupf::declareAndForward(set, ownKeys(calibrants));
    // The value is fixed and hidden instead of being forwarded from a key of this workflow.
    set.setParameterValueAndHide(calibrants + "resolution", boost::any(15000.0));
    nupf_calibration::fixLockMassSettings(set);
    // Has to stay last, so that the defaults of all keys declared above are passed on.
    set.propagateOptionalDefaultValues();
}

// Returns the child's own limiter node, not a copy: a message sent to it lets the MS/MS reader
// continue. The cast throws std::bad_cast if "Msms" does not offer the interface.
nupf::ILimiterNode& TimsFeatureFinderWorkflow::getMsmsLimiterInput() {
    return dynamic_cast<IMsmsLimitedWorkflow&>(getChildByName("Msms")).getMsmsLimiterInput();
}

IMsFeatureFinderWorkflow& TimsFeatureFinderWorkflow::getMsWorkflow() {
    return dynamic_cast<IMsFeatureFinderWorkflow&>(getChildByName("Ms"));
}

// Only the ratio of the two counts matters: 900 and 100 give the weights 0.9 and 0.1, and so do 9
// and 1.
void TimsFeatureFinderWorkflow::setProgressWeights(std::uint64_t numberMs, std::uint64_t numberMsms) {
    // Converting before the sum keeps large counts from wrapping around and the division from
    // truncating 900 / 1000 to 0.
    const double ms = static_cast<double>(numberMs);
    const double msms = static_cast<double>(numberMsms);
    const double total = ms + msms;
    // Without any count there is nothing to weigh: keep what is set rather than divide by 0.
    if (total == 0.0) return;
    const double weightMs = ms / total;
    const double weightMsms = msms / total;
    // The two weights add up to 1 apart from rounding, so a finished run still reaches the full
    // fraction. The group names must match those given in the constructor.
    setProgressGroupWeight("ms", weightMs);
    setProgressGroupWeight("dorix", weightMsms);
    VEXO_LOG_TRACE(logger_) << "Setting weights for ms = " << weightMs << " and dorix = " << weightMsms
                            << " for progress reporting";
}

}  // namespace vexo::zarn::merle
