/*
 * Passes an acquisition description through one algorithm node, which hands it on unchanged
 * together with a calibration result made without recalibrating. That node is the only one wired
 * between entry and exit. The other children have no edges: they exist to declare calibration keys
 * with types and defaults, and they ignore the values set on them. A change of those keys
 * therefore has no effect on the data that leaves here.
 */
#include "vexo/zarn/merle-ms-workflow/interim_calibration_workflow.hpp"

#include "vexo/nupf/core/workflow.hpp"
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/ports.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace vexo::zarn::merle {

namespace {

/// Keeps the acquisition's calibration; the metadata map stays empty.
class KeepCalibration {
public:
    using input_typelist = nupf::TypeList<io::MsInputInfo>;
    using output_typelist =
        nupf::TypeList<io::MsInputInfo, nupf_calibration::CalibrationResult, io::nupf::ScanMetaDataMap>;

    void process(const io::MsInputInfo& input, io::MsInputInfo& output, nupf_calibration::CalibrationResult& result,
                 io::nupf::ScanMetaDataMap&) {
        output = input;
        result_.process(input, result);
    }

private:
    nupf_calibration::MakeCalibrationResultNoRecalibration result_;
};

/// A node that only declares keys.
class KeysNode : public nupf::Node, public nupf::IParameterized {
public:
    using Declare = std::function<void(nupf::ParameterSet&)>;
    // Takes over the callable and keeps it for the node's lifetime, because it runs on later
    // getParameters calls and not here. Anything a lambda captures by reference must live as long
    // as the node.
    KeysNode(nupf::ITopLevelWorkflow& topLevel, const std::string& name, Declare declare)
        : Node(topLevel, name), declare_(std::move(declare)) {}
    nupf::ParameterSet getParameters() override {
        // A new set is filled on each call, so a caller that changes the returned set does not
        // alter what the next call declares.
        nupf::ParameterSet set("");
        declare_(set);
        return set;
    }
    // Values are accepted and dropped, so setting a declared key succeeds without steering
    // anything in this node.
    void setParameters(const std::shared_ptr<const nupf::ParameterSet>&) override {}

private:
    Declare declare_;
};

// Adds only the inherited constructors; the constructor below uses it as a container that puts its
// key nodes one level deeper.
class KeysWorkflow : public nupf::Workflow {
public:
    using Workflow::Workflow;
};

// The stored type is part of the declaration, since boost::any gives a value back only under its
// exact type. That is why the unit is wrapped as std::string: a bare literal would not be held as
// one.
void declareCalibrantReading(nupf::ParameterSet& s) {
    s.addParameter("rawMassTolerance", "absolute mz tolerance before calibration", boost::any(0.05), false);
    s.addParameter("rawMassToleranceUnit", "unit for rawMassTolerance (Da or ppm)", boost::any(std::string("Da")),
                   false);
    s.addParameter("referenceMassLists", "reference mass lists", boost::any(std::vector<std::vector<double>>()), false);
    s.addParameter("resolution", "resolution of the calibrant peak search", boost::any(15000.0), false);
    s.addParameter("enableLockMass", "lock mass calibration", boost::any(false), false);
    s.addParameter("lockMass", "lock mass m/z", boost::any(0.0), false);
    s.addParameter("enableMobilityCalibration", "mobility calibration", boost::any(false), false);
    s.addParameter("referenceMobilityMassList", "mobility calibrant m/z", boost::any(std::vector<double>()), false);
    s.addParameter("referenceMobilityCCSList", "mobility calibrant CCS", boost::any(std::vector<double>()), false);
    s.addParameter("referenceMobilityChargeList", "mobility calibrant charges", boost::any(std::vector<int>()), false);
}

// The two tolerance keys repeat names and defaults from declareCalibrantReading but belong to
// another node's set. A new default has to be entered in both functions to keep them equal.
void declareMassCalibration(nupf::ParameterSet& s) {
    s.addParameter("rawMassTolerance", "absolute mz tolerance before calibration", boost::any(0.05), false);
    s.addParameter("rawMassToleranceUnit", "unit for rawMassTolerance (Da or ppm)", boost::any(std::string("Da")),
                   false);
    s.addParameter("refMZ", "reference mass lists", boost::any(std::vector<std::vector<double>>()), false);
    s.addParameter("intensityThreshold", "intensity threshold for matching calibrant peaks", boost::any(0.0), false);
    s.addParameter("retentionTimeInSecondsStart", "rt range start", boost::any(0.0), false);
    s.addParameter("retentionTimeInSecondsEnd", "rt range end", boost::any(0.0), false);
}

void declareLockMass(nupf::ParameterSet& s) {
    s.addParameter("mz", "lock mass m/z", boost::any(0.0), false);
    // Held as an int, unlike the double zero of "mz", so an any_cast to double would fail on this
    // default.
    s.addParameter("minIntensity", "minimal lock mass intensity", boost::any(0), false);
    s.addParameter("massTolerance", "lock mass tolerance", boost::any(0.05), false);
    s.addParameter("massToleranceUnit", "unit for massTolerance", boost::any(std::string("Da")), false);
}

}  // namespace

// Each addChild hands ownership to the parent and returns a reference used for wiring or nesting.
// The child names matter as much as the key names, since keys are addressed through them.
InterimTimsCalibrationWorkflow::InterimTimsCalibrationWorkflow(nupf::ITopLevelWorkflow& top, const std::string& name)
    : SimpleWorkflow(top, name) {
    auto& keep = addChild(std::make_unique<nupf::AlgorithmNode<KeepCalibration>>(top, "NoRecalibrationResult"));
    nupf::makeEdge<0, 0>(&entryRecorder(), &keep);
    nupf::makeEdge<0, 0>(&keep, &exitRecorder());
    // The one node that handles data carries the whole progress weight; the key nodes process no
    // messages.
    addProgressNode(keep, 1.0);
    addChild(std::make_unique<KeysNode>(top, "DecideCalibrationPath", [](nupf::ParameterSet& s) {
        s.addParameter("enableRecalibration", "recalibrate the acquisition", boost::any(true), false);
    }));
    addChild(std::make_unique<KeysNode>(top, "ReadTimsCalibrants", declareCalibrantReading));
    auto& mass = addChild(std::make_unique<KeysWorkflow>(top, "MassRecalibration"));
    mass.addChild(std::make_unique<KeysNode>(top, "Calibration", declareMassCalibration));
    mass.addChild(std::make_unique<KeysNode>(top, "LockMassSwitch", [](nupf::ParameterSet& s) {
        s.addParameter("enable", "lock mass calibration", boost::any(false), false);
    }));
    mass.addChild(std::make_unique<KeysNode>(top, "LockMassCalibration", declareLockMass));
}

}  // namespace vexo::zarn::merle
