// The feature writer node's body on 100,000 features of 4 clusters each (400,000 clusters),
// with and without 5 raw peaks per cluster: features/s and rows/s (all rows of the file).

#include "vexo/zarn/feature-writer/feature_writer.hpp"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

namespace {

namespace alg = vexo::algorithm;
using Writer = vexo::zarn::FeatureWriter<alg::TimsClusterTable>;
using Map = Writer::Map;

constexpr std::size_t kFeatures = 100000;
constexpr std::size_t kClustersPerFeature = 4;
constexpr std::size_t kRawPeaks = 5;

// Builds one cluster table and one raw-peak container, then features that point into the cluster
// table through handles instead of holding copies. The handles share ownership of the table.
Map makeMap() {
    Map map;
    map.clusterRows = std::make_shared<alg::ClusterRows4d>();
    map.flatClusters = std::make_shared<alg::lcms_cluster_deisotoping::FlatClusterContainer>();
    const std::size_t clusters = kFeatures * kClustersPerFeature;
    // Each pass adds one row to clusterRows and one peak table to flatClusters, so the same index
    // means the same cluster in both. Adding to one without the other would shift all later pairs.
    for (std::size_t id = 0; id < clusters; ++id) {
        const double mz = 300.0 + 0.001 * static_cast<double>(id);
        map.clusterRows->push_back(std::uint64_t{id}, mz, 100.0f, 0.9f, 1000.0f,
                                   alg::ClosedInterval<double>{mz - 0.01, mz + 0.01},
                                   alg::ClosedInterval<float>{95.0f, 105.0f}, alg::ClosedInterval<float>{0.85f, 0.95f});
        alg::Peaks4dRtMobilityMz peaks;
        for (std::size_t p = 0; p < kRawPeaks; ++p) peaks.push_back(99.0f + p, 0.9f, mz, 200.0f);
        map.flatClusters->addTable(peaks);
    }
    for (std::size_t f = 0; f < kFeatures; ++f) {
        Map::Record r;
        r.charge = 2;
        // The step is four times the cluster step, so a feature has the m/z of its first cluster:
        // feature 2 and cluster row 8 are both at 300.008.
        r.mzMono = 300.0 + 0.004 * static_cast<double>(f);
        r.mobility = 0.9f;
        r.mobilityInterval = alg::ClosedInterval<float>{0.85f, 0.95f};
        // Each feature owns a run of consecutive rows: feature 2 takes rows 8 to 11, and no row is
        // used twice.
        for (std::size_t k = 0; k < kClustersPerFeature; ++k) {
            r.clusters.push_back({map.clusterRows, f * kClustersPerFeature + k});
            r.clusterIntensities.push_back(100.0f);
        }
        // Same row as the first entry of r.clusters.
        r.monoisotopicCluster = alg::TableRowHandle<alg::ClusterRows4d>(map.clusterRows, f * kClustersPerFeature);
        map.isotopeClusters.push_back(std::move(r));
    }
    return map;
}

void writeFeatureFile(benchmark::State& state) {
    const bool rawPeaks = state.range(0) != 0;
    // Built on the first call and shared by both argument values, so both write the same data and
    // the build stays out of the timed loop.
    static const Map map = makeMap();
    const auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("bench-features-%%%%%%");
    boost::filesystem::create_directories(dir / "S.d");
    vexo::io::MsInputInfo info;
    info.fileName = (dir / "S.d" / "analysis.wmx").string();
    info.analysisName = "S.d";
    vexo::nupf::ParameterSet set("");
    // The writer declares its parameters on the set first; the values below are then set by name.
    Writer::declareParameters(set);
    set.setParameterValue("enable", boost::any(true));
    set.setParameterValue("writeRawPeaks", boost::any(rawPeaks));
    const vexo::nupf::DummyMetaData meta;
    for (auto _ : state) {
        // A new writer for each iteration puts its construction, parameter setup and destruction
        // into the measured time, along with whatever it writes when destroyed.
        Writer writer;
        writer.setParameters(set);
        writer.consume(info, map, {}, meta);
    }
    boost::filesystem::remove_all(dir);
    const double clusters = static_cast<double>(kFeatures * kClustersPerFeature);
    // One row per feature and two per cluster give 100,000 + 800,000 = 900,000 rows. Raw peaks add
    // 400,000 * 5, for 2,900,000 in all. Keep this in step with what the writer stores, or rows/s
    // will be off.
    const double rows = static_cast<double>(kFeatures) + clusters * 2 + (rawPeaks ? clusters * kRawPeaks : 0.0);
    // This counter kind multiplies by the iteration count itself, so the value given is that of a
    // single iteration.
    state.counters["features/s"] =
        benchmark::Counter(static_cast<double>(kFeatures), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["rows/s"] = benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(writeFeatureFile)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("rawPeaks")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
