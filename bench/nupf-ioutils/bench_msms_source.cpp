// The MS/MS chunk producer of ion-mobility acquisitions on a large generated DORIX set
// (20,000 compounds over 60 minutes, as the feature finder's benchmark): the body drained
// alone, the body in its chunk producer node behind the limiter of ten chunks, and the whole
// MS/MS part of the feature finder (reader, splitting, deconvolution) behind that limiter.
// Prints the time per precursor, the ratio to reading the MS1 frames once, a digest of every
// peak list (precursor, m/z, intensity, peak width) to compare the output of two builds, and
// for the MS/MS part each node's busy time.
#include "common/large_dorix_set.hpp"
#include "vexo/io/nupf/read_tims_data.hpp"
#include "vexo/io/nupf/tims_dorix_input_algo.hpp"

#include "vexo/zarn/merle-ms-workflow/tims_msms_workflow.hpp"

#include "timsgen/generator.hpp"
#include "vexo/io/nupf/input_info_source.hpp"
#include "vexo/nupf/nodes/chunk_producer_algorithm_node.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/nupf/testkit/testkit.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <oneapi/tbb/flow_graph.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using vexo::io::nupf::DorixReaderConfig;
using vexo::io::nupf::MsInputInfo;
using vexo::io::nupf::ReadTimsData;
using vexo::io::nupf::TimsDorixInputAlgo;
using Chunk = TimsDorixInputAlgo::DorixData;
namespace tags = vexo::algorithm::tags;

constexpr std::uint64_t kChunksAhead = 10;  // the limit the ion-mobility MS/MS workflow uses

const timsgen::Dataset& largeSet() { return vexo::bench::largeDorixSet("msms-source-bench"); }

MsInputInfo inputOf(const timsgen::Dataset& d) {
    MsInputInfo info;
    info.fileName = d.directory + "/analysis.wmx";
    info.analysisName = fs::path(d.directory).filename().string();
    info.dataFormat = vexo::io::DataFormat::wmx;
    return info;
}

DorixReaderConfig readAll() {
    DorixReaderConfig config;
    config.readAllPrecursors = 1;
    return config;
}

/// The workflow's settings: the window sums are the intensities.
vexo::nupf::ParameterSet sourceParameters() {
    vexo::nupf::ParameterSet set("");
    TimsDorixInputAlgo::declareParameters(set);
    set.setParameterValue("useAreaAsIntensity", boost::any(true));
    return set;
}

/// Read once per program: every benchmark divides by the same figure.
double readFramesSeconds(const timsgen::Dataset& d) {
    static const double seconds = [&d] {
        vexo::nupf::ParameterSet set("");
        ReadTimsData::declareParameters(set);
        set.setParameterValue("enableDenoising", boost::any(false));
        ReadTimsData body;
        body.setParameters(set);
        const auto start = std::chrono::steady_clock::now();
        vexo::algorithm::TimsFrameTable frames;
        body.process(inputOf(d), {}, frames);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }();
    return seconds;
}

/// FNV-1a over the chunks in their order.
class Digest {
public:
    void add(const Chunk& c) {
        bytes(&c.precursorInfo.precursorId, sizeof c.precursorInfo.precursorId);
        for (double v : c.peaklist.getColumn<tags::MZ>()) bytes(&v, sizeof v);
        for (float v : c.peaklist.getColumn<tags::Intensity>()) bytes(&v, sizeof v);
        for (double v : c.peaklist.getColumn<tags::FWHM<tags::MZ>>()) bytes(&v, sizeof v);
        peaks_ += c.peaklist.size();
    }
    void print(const char* what) const {
        std::fprintf(stderr, "%s: digest %016llx over %llu peaks\n", what, static_cast<unsigned long long>(hash_),
                     static_cast<unsigned long long>(peaks_));
    }

private:
    void bytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) hash_ = (hash_ ^ p[i]) * 1099511628211ull;
    }
    std::uint64_t hash_ = 14695981039346656037ull;
    std::uint64_t peaks_ = 0;
};

void setCounters(benchmark::State& state, double seconds, std::size_t chunks, const timsgen::Dataset& d) {
    state.counters["precursors"] = static_cast<double>(chunks);
    state.counters["ms_per_precursor"] = chunks == 0 ? 0.0 : 1000.0 * seconds / static_cast<double>(chunks);
    state.counters["wall_s"] = seconds;
    state.counters["x_read"] = seconds / readFramesSeconds(d);
}

// The body alone, one call per chunk, as the node's source calls it.
void bodyAlone(benchmark::State& state) {
    const auto& d = largeSet();
    const MsInputInfo info = inputOf(d);
    const DorixReaderConfig config = readAll();
    for (auto _ : state) {
        TimsDorixInputAlgo body;
        body.setParameters(sourceParameters());
        Digest digest;
        std::size_t chunks = 0;
        const auto start = std::chrono::steady_clock::now();
        while (!body.isExhausted()) {
            Chunk chunk;
            body.process(info, config, chunk);
            if (chunk.precursorInfo.precursorId == 0) continue;
            digest.add(chunk);
            ++chunks;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        digest.print("body");
        setCounters(state, seconds, chunks, d);
    }
}

// The node with its limiter, the collector releasing one chunk for each one it takes.
void inNode(benchmark::State& state) {
    using namespace vexo::nupf;
    using namespace vexo::nupf::testkit;
    using Trigger = TypeList<MsInputInfo, DorixReaderConfig>;
    const auto& d = largeSet();
    auto info = std::make_shared<MsInputInfo>(inputOf(d));
    auto config = std::make_shared<DorixReaderConfig>(readAll());
    for (auto _ : state) {
        TestTopLevel top;
        auto& triggers = top.addChild(std::make_unique<ItemListSource<Trigger>>(
            top, "Triggers", std::vector{makeItem<typelist::item_t<Trigger>>({}, info, config)}));
        auto& producer = top.addChild(
            std::make_unique<ChunkProducerAlgorithmNode<TimsDorixInputAlgo>>(top, kChunksAhead, "MsmsSource"));
        auto& out = top.addChild(std::make_unique<ItemCollector<TypeList<Chunk>>>(top, "Chunks"));
        makeEdge<0, 0>(&triggers, &producer);
        makeEdge<0, 0>(&producer, &out);
        tbb::flow::make_edge(out.continuePort(), producer.getLimiterInput());
        const auto start = std::chrono::steady_clock::now();
        top.configureAndRun(
            [](ParameterSet& set) { set.setParameterValue("MsmsSource.useAreaAsIntensity", boost::any(true)); });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Digest digest;
        for (const auto& item : out.items()) digest.add(*std::get<0>(item.getData()));
        digest.print("node");
        setCounters(state, seconds, out.items().size(), d);
    }
}

using vexo::nupf::testkit::confirmRequiredDefaults;

/// The input description as the input node makes it.
MsInputInfo describedInput(const timsgen::Dataset& d) {
    vexo::io::nupf::InputInfoSource source;
    vexo::nupf::ParameterSet set("");
    vexo::io::nupf::InputInfoSource::declareParameters(set);
    set.setParameterValue("filename", boost::any(d.directory + "/analysis.wmx"));
    set.setParameterValue("dataFormat", boost::any(std::string("wmx")));
    source.setParameters(set);
    MsInputInfo info;
    vexo::nupf::DummyMetaData meta;
    source.produce(info, meta);
    return info;
}

// The MS/MS part of the feature finder, every precursor requested, the collector releasing
// one chunk for each compound list it takes.
void msmsWorkflow(benchmark::State& state) {
    using namespace vexo::nupf;
    using namespace vexo::nupf::testkit;
    using vexo::zarn::merle::TimsMsmsWorkflow;
    using Trigger = TypeList<MsInputInfo, DorixReaderConfig>;
    using Out = TypeList<vexo::algorithm::MsDeconvolutionCompoundList, vexo::algorithm::PrecursorInfo>;
    const auto& d = largeSet();
    auto info = std::make_shared<MsInputInfo>(describedInput(d));
    auto config = std::make_shared<DorixReaderConfig>(readAll());
    for (auto _ : state) {
        TestTopLevel top;
        auto& triggers = top.addChild(std::make_unique<ItemListSource<Trigger>>(
            top, "Triggers", std::vector{makeItem<typelist::item_t<Trigger>>({}, info, config)}));
        auto& msms = top.addChild(std::make_unique<TimsMsmsWorkflow>(top, "Msms"));
        auto& out = top.addChild(std::make_unique<ItemCollector<Out>>(top, "Compounds"));
        makeEdge<0, 0>(&triggers, &msms);
        makeEdge<0, 0>(&msms, &out);
        tbb::flow::make_edge(out.continuePort(), msms.getMsmsLimiterInput().getLimiterInput());
        const auto start = std::chrono::steady_clock::now();
        top.configureAndRun([](ParameterSet& set) { confirmRequiredDefaults(set); });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::size_t compounds = 0;
        for (const auto& item : out.items()) compounds += std::get<0>(item.getData())->compounds.size();
        for (const auto& child : msms.children()) {
            if (child->numProcessedItems() == 0) continue;
            std::fprintf(stderr, "  %-24s %6zu items, busy %7.3f s\n", child->getName().c_str(),
                         child->numProcessedItems(),
                         child->averageWallTime() * static_cast<double>(child->numProcessedItems()));
        }
        state.counters["compound_lists"] = static_cast<double>(out.items().size());
        state.counters["compounds"] = static_cast<double>(compounds);
        setCounters(state, seconds, out.items().size(), d);
    }
}

}  // namespace

BENCHMARK(msmsWorkflow)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(bodyAlone)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(inNode)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
