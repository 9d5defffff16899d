// Throughput of the de-isotoping input conversion (3d strings, 4d strings, 4d
// structured blocks), of the cluster query at a position, and of building the
// averagine pattern source.

#include "timsgen/generator.hpp"
#include "vexo/algorithm/cluster-deisotoping/averagine_pattern_source.hpp"
#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"
#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"
#include "vexo/algorithm/cluster-deisotoping/rasterization.hpp"
#include "vexo/algorithm/cluster-deisotoping/result_records.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"
#include "vexo/cluster-dump/cluster_evaluation.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::lcms_cluster_deisotoping;
using namespace vexo::algorithm::deisotoping_testkit;

// Times the de-isotoping from its input conversion up to the whole process, along with single
// steps such as the box query, rasterization and box filter. The inputs are tables held in
// function-local statics: made on first use, outside the timed loops, and shared by later
// benchmarks. Synthetic tables feed the conversions, the box query and the planted 3d run, while
// the 4d process and the rasterization use clusters of a generated acquisition, optionally cached
// in a file. The whole-process benchmarks go through one template, which also labels each run with
// a hash of its result.
constexpr int kClusters = 100'000;

const vexo::logging::Logger& logger() {
    static const auto l = vexo::logging::Logger::getLogger("vexo.algorithm.LcmsClusterDeisotoping");
    return l;
}

/// Clusters spread over 60 min and 300-1800 m/z, each eluting over 12 spectra.
const LcmsClusterTable& clusters3d() {
    static const LcmsClusterTable table = [] {
        // The fixed seed gives the same table on every run of the program, so that timings can be
        // compared.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> rt(0, 3600);
        std::uniform_real_distribution<double> mz(300, 1800);
        std::vector<std::vector<Peak3>> lists;
        for (int i = 0; i < kClusters; ++i)
            lists.push_back(gaussianTrace(mz(random), rt(random), 1.5f, 0.5f, 12, 1000));
        return lcmsClusters(lists);
    }();
    return table;
}

/// The same elutions over frames with three mobility scans each.
const TimsClusterTable& clusters4d() {
    static const TimsClusterTable table = [] {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> rt(0, 3600);
        std::uniform_real_distribution<double> mz(300, 1800);
        std::uniform_real_distribution<float> mob(0.7f, 1.3f);
        std::vector<std::vector<Peak4>> lists;
        for (int i = 0; i < kClusters; ++i) {
            // Drawn once per cluster, so that the three scans share a centre: the middle one at
            // full height and its neighbours 0.002 away at half height.
            const float m = mob(random);
            lists.push_back(gaussianFrames(mz(random), rt(random), 1.5f, 0.5f, 12, 1000,
                                           {{m + 0.002f, 0.5f}, {m, 1.0f}, {m - 0.002f, 0.5f}}));
        }
        return timsClusters(lists);
    }();
    return table;
}

void conversion3d(benchmark::State& state) {
    const auto& table = clusters3d();
    for (auto _ : state) {
        InputData<Cluster3D> input(&table, nullptr, {}, false, nullptr, logger());
        benchmark::DoNotOptimize(input.size());
    }
    // This counter kind multiplies by the iteration count before dividing by the time: 10
    // iterations of 100,000 clusters in 2 s give 500,000 clusters/s.
    state.counters["clusters/s"] = benchmark::Counter(kClusters, benchmark::Counter::kIsIterationInvariantRate);
}

void conversion4d(benchmark::State& state) {
    const auto& table = clusters4d();
    ClusterPreparationParameters prep;
    // The benchmark argument picks the representation: 0 converts to strings, 1 to structured
    // blocks.
    prep.timsRasterClusters = state.range(0) != 0;
    for (auto _ : state) {
        InputData<Cluster4D> input(&table, nullptr, prep, false, nullptr, logger());
        benchmark::DoNotOptimize(input.size());
    }
    state.SetLabel(prep.timsRasterClusters ? "structured blocks" : "strings");
    state.counters["clusters/s"] = benchmark::Counter(kClusters, benchmark::Counter::kIsIterationInvariantRate);
}

void intersecting(benchmark::State& state) {
    // Input and index are static because the library may call this function several times; they
    // are built once, ahead of the timed loop.
    static InputData<Cluster3D> input(&clusters3d(), nullptr, {}, false, nullptr, logger());
    // The comma expression runs buildBoxIndex and then yields true, which turns the call into a
    // one-time initialiser.
    static const bool indexed = (input.buildBoxIndex(nullptr), true);
    benchmark::DoNotOptimize(indexed);
    std::mt19937 random(11);
    // The distribution includes its upper bound, hence size - 1.
    std::uniform_int_distribution<std::size_t> pick(0, input.size() - 1);
    std::size_t hits = 0;
    for (auto _ : state) {
        const PeakCluster& c = *input.clusters[pick(random)];
        const double mz = c.getMz();
        // Each query starts from the apex of an existing cluster and spans 2 m/z to either side,
        // so it asks at places where there is data. Picking the cluster is part of the measured
        // time.
        hits += input.getIntersecting(c.getApexPosition(), 0, {mz - 2.0, mz + 2.0}).size();
    }
    benchmark::DoNotOptimize(hits);
    state.counters["queries/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void averagineBuild(benchmark::State& state) {
    DeisotopingParameters params;
    // The argument is the highest charge, so 3 and 10 compare a narrow with a wide charge range.
    params.chargeRange = {1, static_cast<std::int32_t>(state.range(0))};
    for (auto _ : state) {
        AveraginePatternSource2 source(params);
        benchmark::DoNotOptimize(source.bucketCount());
    }
    state.SetLabel("chargeMax " + std::to_string(state.range(0)));
}

/// Writes or reads the large set's cluster table as raw columns (a cache between
/// benchmark runs: clustering the set takes far longer than de-isotoping it).
bool loadClusterCache(const std::string& path, TimsClusterTable& table) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened is no error: the caller clusters the set and writes the file.
    if (!in) return false;
    std::uint64_t n = 0;
    // The layout is a cluster count, then for each cluster its peak count followed by the m/z
    // column in doubles and the mobility, retention time and intensity columns in floats. Types
    // and order must match saveClusterCache. A cluster of 100 peaks takes 8 + 800 + 3 * 400 = 2008
    // bytes.
    in.read(reinterpret_cast<char*>(&n), sizeof n);
    // Testing the stream in the condition ends the loop at the first failed read, whatever count
    // the file announces.
    for (std::uint64_t i = 0; in && i < n; ++i) {
        std::uint64_t k = 0;
        in.read(reinterpret_cast<char*>(&k), sizeof k);
        std::vector<double> mz(k);
        std::vector<float> mob(k), rt(k), intensity(k);
        in.read(reinterpret_cast<char*>(mz.data()), static_cast<std::streamsize>(k * sizeof(double)));
        in.read(reinterpret_cast<char*>(mob.data()), static_cast<std::streamsize>(k * sizeof(float)));
        in.read(reinterpret_cast<char*>(rt.data()), static_cast<std::streamsize>(k * sizeof(float)));
        in.read(reinterpret_cast<char*>(intensity.data()), static_cast<std::streamsize>(k * sizeof(float)));
        // Only the peaks come from the file. The id is the running index and the remaining columns
        // are set to zero.
        table.push_back(static_cast<std::int64_t>(i), 0, 0.0, 0.0, 0.0, 0.0,
                        Peaks4d(std::move(mz), std::move(mob), std::move(rt), std::move(intensity)));
    }
    // False after a short read as well, when the table may already hold some rows; the caller must
    // then discard it.
    return static_cast<bool>(in);
}

// Counterpart of loadClusterCache. Values are written in the machine's own byte order and without
// a header, so the file is meant for the same kind of machine.
void saveClusterCache(const std::string& path, const TimsClusterTable& table) {
    std::ofstream out(path, std::ios::binary);
    const std::uint64_t n = table.size();
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
    for (const auto& peaks : table.getColumn<tags::Peaklist>()) {
        const std::uint64_t k = peaks.size();
        out.write(reinterpret_cast<const char*>(&k), sizeof k);
        // The element size comes from the column's type, so a changed column type changes the file
        // layout and needs the same change in the loader. The sizeof operand is not evaluated, so
        // an empty column is no problem here.
        const auto put = [&out, k](const auto& column) {
            out.write(reinterpret_cast<const char*>(column.data()),
                      static_cast<std::streamsize>(k * sizeof(column.front())));
        };
        put(peaks.getColumn<tags::MZ>());
        put(peaks.getColumn<tags::Mobility>());
        put(peaks.getColumn<tags::RT>());
        put(peaks.getColumn<tags::Intensity>());
    }
}

/// The clusters of the large generated set (20,000 compounds over 60 minutes), read
/// and clustered once, when first asked for, with the clustering settings of the large
/// run script (bench/run-zarn-large). With ZARN_BENCH_CLUSTER_CACHE set to a file name
/// the table is read from that file when it exists and written to it otherwise.
const TimsClusterTable& largeSetClusters() {
    static const TimsClusterTable table = [] {
        const char* cache = std::getenv("ZARN_BENCH_CLUSTER_CACHE");
        TimsClusterTable clusters;
        // A cached table is taken as it is, without comparing settings. After changing the
        // generator options or clustering parameters below, remove the file to see the effect.
        if (cache != nullptr && loadClusterCache(cache, clusters)) return clusters;
        // Drops whatever rows a failed cache read may have left before the clustering fills the
        // table.
        clusters = TimsClusterTable();
        static const vexo::testing::ScratchDirectory root("deisotoping-bench");
        timsgen::Options o;
        o.outBase = (root.path() / "large").string();
        o.keepPairs = false;
        o.compounds = 20000;
        o.minutes = 60.0;
        const timsgen::Dataset ds = timsgen::generate(o);
        const TimsFrameTable frames = vexo::clusterdump::readMs1Frames(ds.directory);
        using Clustering = timsclustering::TimsClustering<TimsFrameTable>;
        vexo::nupf::ParameterSet set("");
        Clustering::declareParameters(set);
        // Required parameters are explicitly set to the value they already report; the four
        // settings after the loop then replace the ones that matter here.
        for (const auto& [key, p] : set.parameters()) {
            if (p.isRequired()) set.setParameterValue(key, p.getValue());
        }
        set.setParameterValue("minClusterSize", 50);
        set.setParameterValue("mzTolerance", 0.4);
        set.setParameterValue("mobilityDistance", 0.05);
        set.setParameterValue("rtDistanceInFrames", 5.0);
        Clustering clustering;
        clustering.setParameters(set);
        clustering.process(frames, clusters);
        if (cache != nullptr) saveClusterCache(cache, clusters);
        return clusters;
    }();
    return table;
}

/// 20,000 planted averagine envelopes of charges 1 to 3 over 60 minutes and 300-1500 m/z.
const LcmsClusterTable& plantedLcmsTable() {
    static const LcmsClusterTable table = [] {
        std::mt19937 random(3);
        std::uniform_real_distribution<float> rt(0, 3600);
        std::uniform_real_distribution<double> mz(300, 1500);
        std::uniform_int_distribution<int> charge(1, 3);
        std::uniform_real_distribution<float> height(1e3f, 1e6f);
        std::vector<std::vector<Peak3>> lists;
        for (int i = 0; i < 20'000; ++i) {
            // An envelope consists of several peak lists, and each becomes a cluster of its own.
            // The table therefore holds the single isotope traces that the de-isotoping has to put
            // together again.
            for (auto& l : averagineEnvelope(mz(random), charge(random), rt(random), height(random))) {
                lists.push_back(std::move(l));
            }
        }
        return lcmsClusters(lists);
    }();
    return table;
}

// Runs the complete de-isotoping on a table. The defaults are chosen by whether the table type is
// an ion-mobility one, and `adjust` then changes single settings. The body is configured once and
// reused, while the result map is new in each iteration.
template <class Table>
void wholeProcess(benchmark::State& state, const Table& table,
                  const std::function<void(vexo::nupf::ParameterSet&)>& adjust, const std::string& label = "") {
    using Body = LcmsClusterDeisotoping<Table>;
    auto set = defaultParameters(Body::tims);
    adjust(set);
    Body body;
    body.setParameters(set);
    std::size_t features = 0;
    std::uint64_t hash = 0;
    for (auto _ : state) {
        typename Body::Map map;
        body.process(table, {}, map);
        features = map.isotopeClusters.size();
        // Hashing the result is a check and not part of the process, so it is kept off the clock.
        state.PauseTiming();
        hash = resultHash(map, 0xffffffffu);
        state.ResumeTiming();
    }
    // The hash of the whole result: equal before and after a change that must not alter it.
    state.SetLabel(label + "result hash " + std::to_string(hash));
    state.counters["clusters/s"] =
        benchmark::Counter(static_cast<double>(table.size()), benchmark::Counter::kIsIterationInvariantRate);
    // Uses the feature count of the last iteration as the count for each one, which fits because
    // all iterations process the same table with the same settings.
    state.counters["features/s"] =
        benchmark::Counter(static_cast<double>(features), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["features"] = static_cast<double>(features);
}

void process4dStrings(benchmark::State& state) {
    wholeProcess(state, largeSetClusters(), [](auto& set) {
        // Selects the string representation; together with process4dRaster this times both
        // representations on the same clusters.
        set.setParameterValue("timsRasterClusters", false);
        set.setParameterValue("mobilityTolerance_", 0.01);
        set.setParameterValue("chargeMax", 5);
        set.setParameterValue("storeMonoisotopicPeaks", true);
    });
}

/// The large run's de-isotoping settings (bench/run-zarn-large: charges up to 5, the
/// node's split delta factor, monoisotopic peaks stored).
void process4dRaster(benchmark::State& state) {
    // The argument switches parallel processing on (1) or off (0). With all other settings equal,
    // the two runs show the gain from threads, and their hashes show whether the results agree.
    const bool parallel = state.range(0) != 0;
    wholeProcess(
        state, largeSetClusters(),
        [parallel](auto& set) {
            set.setParameterValue("timsRasterClusters", true);
            set.setParameterValue("parallelClusterProcessing", parallel);
            set.setParameterValue("chargeMax", 5);
            set.setParameterValue("timsSplitDeltaFactor", 9.0);
            set.setParameterValue("storeMonoisotopicPeaks", true);
        },
        parallel ? "raster, parallel, " : "raster, one thread, ");
}

/// Rasterization alone (statistics, raster, clusters, splitting, deghosting, sort) of
/// the large set's clusters, copied into structured blocks outside the timing.
void rasterization(benchmark::State& state) {
    const auto& table = largeSetClusters();
    ClusterPreparationParameters prep;
    prep.parallelClusterProcessing = state.range(0) != 0;
    prep.timsSplitDeltaFactor = 9;  // the node's setting
    for (auto _ : state) {
        // Input and containers are rebuilt for every iteration, so each pass starts from
        // unprocessed blocks and empty containers; the copying is excluded from the time.
        state.PauseTiming();
        FlatClusterContainer input;
        for (const auto& peaks : table.getColumn<tags::Peaklist>()) input.writeStructured(peaks, 0.001f, 1e-5f);
        auto container = std::make_shared<RasterContainer>();
        std::shared_ptr<FlatClusterContainer> store;
        state.ResumeTiming();
        rasterize(input, container, store, nullptr, prep, nullptr, logger());
        benchmark::DoNotOptimize(container->clusters.size());
    }
    state.SetLabel(prep.parallelClusterProcessing ? "parallel" : "one thread");
    state.counters["clusters/s"] =
        benchmark::Counter(static_cast<double>(table.size()), benchmark::Counter::kIsIterationInvariantRate);
}

/// The default box filter (3, 3, 2) on a 12 x 16 x 8 cube: the direct path (0) or the
/// general plane-by-plane path (1).
void boxFilter(benchmark::State& state) {
    const auto pool = std::make_shared<CustomPool>();
    // The cube has 12 * 16 * 8 = 1536 cells, which is the number of cells each iteration adds to
    // the rate.
    OcvMat cube(std::vector<int>{12, 16, 8}, CV_32F, pool);
    cv::randu(cube.mat, 0, 100);
    const bool general = state.range(0) != 0;
    for (auto _ : state) {
        // Both paths get the same cube and the same filter size, so the difference in time comes
        // from the path alone.
        OcvMat out = general ? boxFilter3dGeneral(cube, 3, 3, 2) : boxFilter3d(cube, 3, 3, 2);
        benchmark::DoNotOptimize(out.mat.data);
    }
    state.SetLabel(general ? "general path" : "direct path");
    state.counters["cells/s"] =
        benchmark::Counter(static_cast<double>(cube.mat.total()), benchmark::Counter::kIsIterationInvariantRate);
}

void process3dPlanted(benchmark::State& state) {
    // No setting is changed: this run measures the 3d process with its default parameters.
    wholeProcess(state, plantedLcmsTable(), [](auto&) {});
}

// One iteration is enough for the runs over whole sets, as each already processes a complete
// table. The library chooses the iteration count for the benchmarks registered without one.
BENCHMARK(process4dStrings)->Unit(benchmark::kMillisecond)->Iterations(1);
// The parallel run comes first, then the one on a single thread; both take their clusters from the
// table that the first user built.
BENCHMARK(process4dRaster)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(rasterization)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(boxFilter)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(process3dPlanted)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(conversion3d)->Unit(benchmark::kMillisecond);
BENCHMARK(conversion4d)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(intersecting);
BENCHMARK(averagineBuild)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
