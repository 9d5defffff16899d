// The LC-MS (3d) feature finder: the precursor assignment of 10^4 MS/MS spectra to 10^5 features,
// and a whole run on the large generated set (10,000 compounds, 3,600 MS1 spectra 1 s apart,
// top-5 MS/MS), with wall time, peak memory, centroids, features, recall, median mass error and
// the time statistics of every node.
#include "run_fixture.hpp"

#include "vexo/nupf/calibration-workflows/calibration_result.hpp"
#include "vexo/zarn/results/trigger_precursor_assignment.hpp"

#include "vexo/feature-scoring/feature_scoring.hpp"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdio>
#include <random>
#include <sys/resource.h>

namespace {

using namespace vexo;
using namespace vexo::zarn;
namespace tags = algorithm::tags;

void BM_AssignSpectraToFeatures(benchmark::State& state) {
    const auto featureCount = static_cast<std::uint64_t>(state.range(0));
    const auto spectra = static_cast<std::uint64_t>(state.range(1));
    ZarnMsResult<FeatureFinder3d> result;
    for (std::uint64_t id = 0; id < featureCount; ++id) {
        FeatureMoreInfo info;
        info.isotopes.push_back(400.0 + 0.01 * static_cast<double>(id), 10.0f, true);
        result.features.push_back(ZarnFeatureTable::row_type(id, 400.0 + 0.01 * static_cast<double>(id), 60.0f, 1.0f,
                                                             std::nullopt, 2, RtInfo{}, info));
    }
    std::mt19937_64 random(5);
    for (std::uint64_t s = 0; s < spectra; ++s) {
        std::vector<std::uint64_t> ids(1 + random() % 3);
        for (auto& id : ids) id = random() % featureCount;
        result.assignments[s] = ids;
    }
    TriggerPrecursorAssignment<FeatureFinder3d> body;
    std::uint64_t assigned = 0;
    for (auto _ : state) {
        for (std::uint64_t s = 0; s < spectra; ++s) {
            algorithm::PrecursorInfo precursor;
            precursor.precursorId = s;
            algorithm::MsDeconvolutionCompoundList compounds;
            ZarnCompound compound;
            body.processInPlace(result, compounds, precursor, compound);
            assigned += compound.assignedFeatures3d.size();
        }
    }
    state.counters["spectra/s"] =
        benchmark::Counter(static_cast<double>(spectra), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["rows"] = static_cast<double>(assigned) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AssignSpectraToFeatures)->Args({100000, 10000})->Unit(benchmark::kMillisecond);

void printNodeTimes(const nupf::Workflow& workflow, const std::string& prefix) {
    for (const auto& child : workflow.children()) {
        if (child->numProcessedItems() > 0) {
            std::printf("  %-60s %8zu items %12.6f s/item\n", (prefix + child->getName()).c_str(),
                        child->numProcessedItems(), child->averageWallTime());
        }
        if (const auto* inner = dynamic_cast<const nupf::Workflow*>(child.get())) {
            printNodeTimes(*inner, prefix + child->getName() + ".");
        }
    }
}

void BM_LargeRun(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        testing3d::RuvSet set("large", [](ruvsynth::Scenario& s) {
            s.drawnCompounds = 10000;
            s.ms1Spectra = 3600;
            s.msmsTopN = 5;
        });
        std::size_t centroids = 0;
        for (const auto& s : set.manifest.spectra) centroids += s.key.msLevel == 0 ? s.mz.size() : 0;
        testing3d::ZarnRun run("Top", {set.input()});
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        run.run();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        std::string featuresFile;
        for (boost::filesystem::directory_iterator it(set.directory), end; it != end; ++it) {
            if (it->path().extension() == ".features") featuresFile = it->path().string();
        }
        const auto truth = scoring::readTruth(set.scratch.file("large.truth.tsv"), true);
        const auto features = scoring::readFeatures(featuresFile, false);
        const auto scores =
            scoring::score(truth, features, scoring::Tolerances{5.0, 0.0, 0.0}, scoring::Evaluability{0.01, 3});
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf(
            "large 3d run: %.2f s, peak RSS %.1f MB, %zu centroids, %zu MS/MS compounds, %zu features, "
            "recall %.3f (%zu evaluable), median |ppm| %.3f\n",
            seconds, static_cast<double>(usage.ru_maxrss) / 1024.0, centroids, run.compounds().size(), scores.features,
            scores.recall, scores.evaluable, scores.medianAbsPpm);
        printNodeTimes(*run.workflow, "ZarnWorkflow.");
        state.counters["centroids"] = static_cast<double>(centroids);
        state.counters["features"] = static_cast<double>(scores.features);
        state.counters["recall"] = scores.recall;
        state.counters["medianAbsPpm"] = scores.medianAbsPpm;
        state.counters["peakRssMB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LargeRun)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
