/*
 * Sets up and runs a graph of three nodes: a source that emits the acquisition descriptions, the
 * workflow under test and a sink that collects its compounds. The constructor builds the graph,
 * run() then sets the parameters, executes it and keeps the events, and compounds() reads the sink
 * afterwards. The parameter helpers fill the explicit keys first and the remaining required ones
 * last.
 */
#include "run_fixture.hpp"

#include "vexo/nupf/nodes/ports.hpp"

#include <algorithm>

namespace vexo::zarn::testing3d {

namespace {
// Walks the tree recursively but writes through the root, so the prefix grows to a full dotted key
// such as "ZarnWorkflow.Ms.".
void fillRequired(const nupf::ParameterSet& set, const std::string& prefix, nupf::ParameterSet& root) {
    for (const auto& [name, parameter] : set.parameters()) {
        if (parameter.isRequired() && !parameter.isSet()) root.setParameterValue(prefix + name, parameter.getValue());
    }
    for (const auto& [name, child] : set.childSets()) fillRequired(*child, prefix + name + ".", root);
}
}  // namespace

void fillRequiredDefaults(nupf::ParameterSet& set) { fillRequired(set, "", set); }

void setRunParameters(nupf::ParameterSet& set, const io::MsInputInfo& info, int n) {
    const auto put = [&](const std::string& key, boost::any value) {
        set.setParameterValue("ZarnWorkflow." + key, value);
    };
    put("substanceClass", std::string("peptides"));
    put("chargeMin", 1);
    put("chargeMax", 3);
    put("enableLockMass", false);
    put("numberMsmsSpectra", n);
    put("MsmsSource.filename", info.fileName);
    // An acquisition without MS/MS spectra has n = 0; the repeat counts are then raised to 1,
    // while numberMsmsSpectra stays 0.
    put("RepeatClusters.N", std::max(n, 1));
    put("RepeatInputData.N", std::max(n, 1));
    put("MSMSDeisotoping.instrumentType", info.instrumentType);
    put("Ms.ClusterDeisotoping.polarity", info.polarity.empty() ? std::string("positive") : info.polarity);
    put("Ms.ReadMsData.enableDenoising", false);
    put("Ms.IsotopeClustersOutput.enable", true);
    put("Ms.DensityViewOutput.enable", true);
    fillRequiredDefaults(set);
}

ZarnRun::ZarnRun(const std::string& topName, std::vector<io::MsInputInfo> descriptions, bool limited)
    : top(topName), inputs(std::move(descriptions)) {
    std::vector<Source::Item> items;
    for (const auto& info : inputs) {
        items.push_back(nupf::testkit::makeItem<Source::Item>({}, std::make_shared<io::MsInputInfo>(info)));
    }
    source = &top.addChild(std::make_unique<Source>(top, "Input", items));
    workflow = &top.addChild(std::make_unique<ZarnWorkflow>(top, "ZarnWorkflow"));
    sink = &top.addChild(std::make_unique<Sink>(top, "Sink"));
    nupf::makeEdge<0, 0>(source, workflow);
    nupf::makeEdge<0, 0>(workflow, sink);
    // Without this edge no finished compound frees its place in the limiter.
    if (limited) tbb::flow::make_edge(sink->continuePort(), workflow->getMsmsLimiterInput().getLimiterInput());
}

void ZarnRun::run(const std::function<void(nupf::ParameterSet&)>& adjust) {
    // Needs at least one input; further inputs run with the first one's parameters.
    const auto& first = inputs.front();
    top.configureAndRun([&](nupf::ParameterSet& set) {
        setRunParameters(set, first, static_cast<int>(first.numberMsmsSpectra));
        // Comes last so that a test can override any value set above.
        if (adjust) adjust(set);
    });
    events = top.drainEvents();
}

std::vector<ZarnCompound> ZarnRun::compounds() const {
    std::vector<ZarnCompound> out;
    for (const auto& item : sink->items()) out.push_back(*std::get<0>(item.getData()));
    return out;
}

}  // namespace vexo::zarn::testing3d
