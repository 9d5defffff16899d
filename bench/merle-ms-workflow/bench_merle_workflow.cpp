// Precursor assignment over a large feature table (the ID index against the walk over every
// row), and the whole ion-mobility feature finder on the large generated DORIX set: wall time,
// peak resident memory, features, compounds, recall, and the ratio to reading the frames alone.

#include "common/large_dorix_set.hpp"
#include "vexo/zarn/merle-ms-workflow/tims_feature_finder_workflow.hpp"
#include "vexo/zarn/results/trigger_precursor_assignment.hpp"

#include "timsgen/generator.hpp"
#include "vexo/feature-scoring/feature_scoring.hpp"
#include "vexo/io/nupf/input_info_source.hpp"
#include "vexo/io/nupf/read_tims_data.hpp"
#include "vexo/nupf/nodes/source_node.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/nupf/testkit/testkit.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <oneapi/tbb/flow_graph.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vexo;
using zarn::FeatureFinder4d;
using zarn::merle::MerleMsResult;

// Builds 100,000 features whose id equals their row index, and 10,000 precursors with three
// feature ids each. The fixed seed gives both assignment benchmarks the same table and lists.
MerleMsResult assignmentFixture() {
    MerleMsResult result;
    std::mt19937_64 random(5);
    for (std::uint64_t id = 0; id < 100000; ++id) {
        zarn::FeatureMoreInfo info;
        info.isotopes.push_back(400.0, 1.0f, true);
        result.features.push_back(zarn::ZarnFeatureTable4d::row_type(id, 400.0 + 0.01 * static_cast<double>(id), 60.0f,
                                                                     0.9f, 1.0f, std::nullopt, 2, zarn::RtInfo{},
                                                                     zarn::MobilityInfo{}, info));
    }
    for (std::uint64_t p = 0; p < 10000; ++p) {
        // The ids are drawn independently, so a list can name the same feature twice. Modulo
        // 100,000 keeps each id within the table, so each one has a row.
        result.assignments[p] = {random() % 100000, random() % 100000, random() % 100000};
    }
    return result;
}

void assignIndexed(benchmark::State& state) {
    MerleMsResult result = assignmentFixture();  // the node hands it over modifiable; it is only read
    for (auto _ : state) {
        // The body lives for one iteration, so anything it builds for its lookups is built again
        // and paid for each time, then spread over the 10,000 precursors.
        zarn::TriggerPrecursorAssignment<FeatureFinder4d> body;
        std::size_t rows = 0;
        for (std::uint64_t p = 0; p < 10000; ++p) {
            algorithm::PrecursorInfo precursor;
            // Only the precursor id is filled in; it is the key into result.assignments.
            precursor.precursorId = p;
            algorithm::MsDeconvolutionCompoundList compounds;
            zarn::ZarnCompound compound;
            body.processInPlace(result, compounds, precursor, compound);
            // Adding up the rows gives DoNotOptimize a value that depends on each call, so the
            // work cannot be dropped.
            rows += compound.assignedFeatures4d.size();
        }
        benchmark::DoNotOptimize(rows);
    }
    // Items are precursors here and in assignWalk, so the two rates can be compared directly.
    state.SetItemsProcessed(state.iterations() * 10000);
}

// Every feature row checked against the precursor's list, as a plain walk does.
void assignWalk(benchmark::State& state) {
    const MerleMsResult result = assignmentFixture();
    for (auto _ : state) {
        std::size_t rows = 0;
        // Each precursor visits all 100,000 rows, which makes a billion id checks in one pass.
        // That is why this benchmark is registered with a single iteration.
        for (std::uint64_t p = 0; p < 10000; ++p) {
            std::vector<zarn::ZarnFeatureTable4d::row_type> out;
            // at() throws for an unknown precursor; the fixture fills ids 0 to 9999, exactly the
            // range of this loop.
            const auto& ids = result.assignments.at(p);
            for (std::size_t i = 0; i < result.features.size(); ++i) {
                // The test runs once per row, so an id that is listed twice still yields one row.
                if (std::find(ids.begin(), ids.end(), result.features[i].get<algorithm::tags::ID>()) != ids.end()) {
                    out.push_back(result.features[i]);
                }
            }
            rows += out.size();
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}

const timsgen::Dataset& largeSet() { return vexo::bench::largeDorixSet("merle-bench"); }

std::string wmxFile(const timsgen::Dataset& d) { return d.directory + "/analysis.wmx"; }

using nupf::testkit::confirmRequiredDefaults;

// Gives the time of reading the frames alone, the base for x_read. The source runs first because
// the reader needs the input info it produces, and the clock starts only after both are
// configured, so just process() is measured.
double readFramesSeconds(const timsgen::Dataset& d) {
    io::nupf::InputInfoSource source;
    nupf::ParameterSet sourceSet("");
    io::nupf::InputInfoSource::declareParameters(sourceSet);
    sourceSet.setParameterValue("filename", boost::any(wmxFile(d)));
    sourceSet.setParameterValue("dataFormat", boost::any(std::string("wmx")));
    source.setParameters(sourceSet);
    io::MsInputInfo info;
    nupf::DummyMetaData meta;
    source.produce(info, meta);
    io::nupf::ReadTimsData reader;
    nupf::ParameterSet set("");
    io::nupf::ReadTimsData::declareParameters(set);
    // Has to match the denoising setting in wholeWorkflow, or the ratio would compare two
    // different kinds of reading.
    set.setParameterValue("enableDenoising", boost::any(false));
    confirmRequiredDefaults(set);
    reader.setParameters(set);
    const auto start = std::chrono::steady_clock::now();
    algorithm::TimsFrameTable frames;
    reader.process(info, io::nupf::ScanMetaDataMap(), frames);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void wholeWorkflow(benchmark::State& state) {
    const timsgen::Dataset& d = largeSet();
    using Collector = nupf::testkit::ItemCollector<nupf::TypeList<zarn::ZarnCompound>>;
    for (auto _ : state) {
        // A fresh graph for each iteration. The top level takes ownership of the nodes, so the
        // references source, merle and sink are valid only while top exists; the compounds are
        // counted before it goes out of scope.
        vexo::testing::TestTopLevel top("MerleBench");
        auto& source =
            top.addChild(std::make_unique<nupf::SourceNode<io::nupf::InputInfoSource>>(top, "InputInfoSource"));
        auto& merle = top.addChild(std::make_unique<zarn::merle::TimsFeatureFinderWorkflow>(top, "MerleWorkflow"));
        auto& sink = top.addChild(std::make_unique<Collector>(top, "Compounds"));
        nupf::makeEdge<0, 0>(&source, &merle);
        nupf::makeEdge<0, 0>(&merle, &sink);
        // Closes a loop from the collector back to the limiter in the workflow, which tells it
        // that a compound has arrived and the next item may pass. A limiter that gets no such
        // signal stops letting items through once its limit is reached.
        tbb::flow::make_edge(sink.continuePort(), merle.getMsmsLimiterInput().getLimiterInput());
        // Building and wiring the graph is left out of wall_s; setting the parameters is included,
        // as configureAndRun does that as well as the run.
        const auto start = std::chrono::steady_clock::now();
        top.configureAndRun([&](nupf::ParameterSet& set) {
            // The first part of a parameter name is the node name given to addChild above, so
            // renaming a node means changing these strings too.
            set.setParameterValue("InputInfoSource.filename", boost::any(wmxFile(d)));
            set.setParameterValue("InputInfoSource.dataFormat", boost::any(std::string("wmx")));
            set.setParameterValue("MerleWorkflow.Ms.IsotopeClustersOutput.enable", boost::any(true));
            set.setParameterValue("MerleWorkflow.Ms.ReadTimsData.enableDenoising", boost::any(false));
            set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.timsRasterClusters", boost::any(false));
            set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.mobilityTolerance_", boost::any(0.01));
            set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.chargeMax", boost::any(4));
            confirmRequiredDefaults(set);
        });
        // Taken before the result files are read and scored, so wall_s holds the workflow only.
        // The time column of the benchmark itself also contains the scoring and the extra read for
        // x_read.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string name = boost::filesystem::path(d.directory).filename().string();
        // The feature file carries the full directory name, extension included: for a directory
        // /tmp/a.d it is /tmp/a.d/a.d.features. The run above has to have written it. A trailing
        // slash on the directory would break the name.
        const auto features = scoring::readFeatures(d.directory + "/" + name + ".features", true);
        const auto scores =
            scoring::score(scoring::readTruth(d.truthFile, true), features, scoring::Tolerances{.ppm = 10},
                           scoring::Evaluability{.minRelIntensity = 0.01, .minIsotopes = 3});
        // ru_maxrss is the highest value since the process started and never falls, so it also
        // covers earlier benchmarks and the making of the data set. Run this benchmark alone for a
        // clean figure. It is read before readFramesSeconds, which therefore cannot raise it.
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        state.counters["wall_s"] = seconds;
        // Linux reports kilobytes, so 2,097,152 becomes 2048 MB.
        state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
        state.counters["features"] = static_cast<double>(features.size());
        state.counters["compounds"] = static_cast<double>(sink.items().size());
        state.counters["recall"] = scores.recall;
        // A run of 30 s against a read of 5 s gives 6. The frames are read again here, after the
        // workflow, so the files are probably in the page cache by then.
        state.counters["x_read"] = seconds / readFramesSeconds(d);
    }
}

}  // namespace

BENCHMARK(assignIndexed)->Unit(benchmark::kMillisecond);
BENCHMARK(assignWalk)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(wholeWorkflow)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
