#pragma once
// A test top level around "MerleWorkflow": the input source of a generated ion-mobility
// acquisition, the feature finder, and a collector of its compounds that releases one MS/MS
// chunk per collected compound (as the top level's limited sinks do).

#include "vexo/zarn/merle-ms-workflow/tims_feature_finder_workflow.hpp"

#include "timsgen/generator.hpp"
#include "vexo/io/nupf/input_info_source.hpp"
#include "vexo/nupf/nodes/source_node.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/nupf/testkit/testkit.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <oneapi/tbb/flow_graph.h>

#include <functional>
#include <memory>
#include <string>

namespace vexo::zarn::merle::testing {

using CompoundCollector = nupf::testkit::ItemCollector<nupf::TypeList<ZarnCompound>>;

inline std::string wmxFileOf(const timsgen::Dataset& d) { return d.directory + "/analysis.wmx"; }

/// The acquisition's input description, as the input source makes it.
inline io::MsInputInfo describe(const timsgen::Dataset& d) {
    io::nupf::InputInfoSource source;
    nupf::ParameterSet set("");
    io::nupf::InputInfoSource::declareParameters(set);
    set.setParameterValue("filename", boost::any(wmxFileOf(d)));
    set.setParameterValue("dataFormat", boost::any(std::string("wmx")));
    source.setParameters(set);
    io::MsInputInfo info;
    nupf::DummyMetaData meta;
    source.produce(info, meta);
    return info;
}

/// A small generated acquisition in a scratch directory of its own.
struct Acquisition {
    std::unique_ptr<vexo::testing::ScratchDirectory> root = std::make_unique<vexo::testing::ScratchDirectory>("merle");
    timsgen::Dataset data;
};

inline Acquisition generate(const std::function<void(timsgen::Options&)>& adjust = {}) {
    Acquisition a;
    timsgen::Options o;
    o.outBase = (a.root->path() / "Sample_A").string();
    o.compounds = 6;
    o.minutes = 0.2;
    o.numScans = 40;
    o.msms = timsgen::MsMsKind::Dorix;
    if (adjust) adjust(o);
    a.data = timsgen::generate(o);
    return a;
}

using nupf::testkit::confirmRequiredDefaults;

struct MerleHarness {
    explicit MerleHarness(bool releaseChunks = true) {
        source = &top.addChild(std::make_unique<nupf::SourceNode<io::nupf::InputInfoSource>>(top, "InputInfoSource"));
        merle = &top.addChild(std::make_unique<TimsFeatureFinderWorkflow>(top, "MerleWorkflow"));
        sink = &top.addChild(std::make_unique<CompoundCollector>(top, "Compounds"));
        nupf::makeEdge<0, 0>(source, merle);
        nupf::makeEdge<0, 0>(merle, sink);
        if (releaseChunks) tbb::flow::make_edge(sink->continuePort(), merle->getMsmsLimiterInput().getLimiterInput());
    }

    /// Runs the acquisition (progress weights as constructed).
    void run(const timsgen::Dataset& d, const std::function<void(nupf::ParameterSet&)>& adjust = {}) {
        top.configureAndRun([&](nupf::ParameterSet& set) { prepare(set, d, adjust); });
    }

    /// The run's parameters: the acquisition, then `adjust`, then the required defaults.
    static void prepare(nupf::ParameterSet& set, const timsgen::Dataset& d,
                        const std::function<void(nupf::ParameterSet&)>& adjust = {}) {
        set.setParameterValue("InputInfoSource.filename", boost::any(wmxFileOf(d)));
        set.setParameterValue("InputInfoSource.dataFormat", boost::any(std::string("wmx")));
        if (adjust) adjust(set);
        confirmRequiredDefaults(set);
    }

    vexo::testing::TestTopLevel top{"MerleTop"};
    nupf::SourceNode<io::nupf::InputInfoSource>* source = nullptr;
    TimsFeatureFinderWorkflow* merle = nullptr;
    CompoundCollector* sink = nullptr;
};

}  // namespace vexo::zarn::merle::testing
