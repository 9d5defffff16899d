// The LC-MS (3d) feature finder: the precursor assignment of 10^4 MS/MS spectra to 10^5 features,
// and a whole run on the large generated set (10,000 compounds, 3,600 MS1 spectra 1 s apart,
// top-5 MS/MS), with wall time, peak memory, centroids, features, recall, median mass error and
// the time statistics of every node. The whole run is set beside the time to read every spectrum of
// the set once with the sequential reader (the ratio the feature finder is measured by), and its
// CPU time is split into user and system time (idle workers spinning show up as system time).
#include "run_fixture.hpp"

#include "vexo/nupf/calibration-workflows/calibration_result.hpp"
#include "vexo/zarn/results/trigger_precursor_assignment.hpp"

#include "vexo/feature-scoring/feature_scoring.hpp"
#include "vexo/io/sequential-peaklist-reader/ruv.hpp"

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

// Builds a synthetic result with features and spectrum assignments, then times only the lookup
// that turns the assignments into rows of a compound.
void BM_AssignSpectraToFeatures(benchmark::State& state) {
    const auto featureCount = static_cast<std::uint64_t>(state.range(0));
    const auto spectra = static_cast<std::uint64_t>(state.range(1));
    ZarnMsResult<FeatureFinder3d> result;
    // Ids run from 0 without gaps, so each id equals its row position and every id drawn below
    // refers to an existing feature. With 100,000 features, m/z runs from 400 to 1399.99.
    for (std::uint64_t id = 0; id < featureCount; ++id) {
        FeatureMoreInfo info;
        info.isotopes.push_back(400.0 + 0.01 * static_cast<double>(id), 10.0f, true);
        result.features.push_back(ZarnFeatureTable::row_type(id, 400.0 + 0.01 * static_cast<double>(id), 60.0f, 1.0f,
                                                             std::nullopt, 2, RtInfo{}, info));
    }
    std::mt19937_64 random(5);
    for (std::uint64_t s = 0; s < spectra; ++s) {
        // Each spectrum gets one to three ids, two on average, and the same id may be drawn twice.
        std::vector<std::uint64_t> ids(1 + random() % 3);
        for (auto& id : ids) id = random() % featureCount;
        // The key is the spectrum number, which the timed loop sets as precursorId. The two must
        // agree for the assignments to be found.
        result.assignments[s] = ids;
    }
    TriggerPrecursorAssignment<FeatureFinder3d> body;
    std::uint64_t assigned = 0;
    for (auto _ : state) {
        for (std::uint64_t s = 0; s < spectra; ++s) {
            // The objects are new for each spectrum, so rows from one call cannot add to the count
            // of the next.
            algorithm::PrecursorInfo precursor;
            precursor.precursorId = s;
            algorithm::MsDeconvolutionCompoundList compounds;
            ZarnCompound compound;
            body.processInPlace(result, compounds, precursor, compound);
            assigned += compound.assignedFeatures3d.size();
        }
    }
    // This counter kind multiplies by the iteration count itself, so it takes the spectra of one
    // pass. The assigned total grows over all passes and is divided instead.
    state.counters["spectra/s"] =
        benchmark::Counter(static_cast<double>(spectra), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["rows"] = static_cast<double>(assigned) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AssignSpectraToFeatures)->Args({100000, 10000})->Unit(benchmark::kMillisecond);

// Walks the workflow tree depth first and prints the items and mean wall time of each node that
// processed something. The prefix carries the path, so a node B inside A appears as
// "ZarnWorkflow.A.B".
void printNodeTimes(const nupf::Workflow& workflow, const std::string& prefix) {
    for (const auto& child : workflow.children()) {
        if (child->numProcessedItems() > 0) {
            std::printf("  %-60s %8zu items %12.6f s/item\n", (prefix + child->getName()).c_str(),
                        child->numProcessedItems(), child->averageWallTime());
        }
        // The cast gives null for a node that is not a workflow, which ends the descent. It stands
        // outside the item check, so inner nodes are printed even if their parent counted no
        // items.
        if (const auto* inner = dynamic_cast<const nupf::Workflow*>(child.get())) {
            printNodeTimes(*inner, prefix + child->getName() + ".");
        }
    }
}

/// Seconds to read every MS1 and MS/MS line spectrum of the set once (m/z, intensity and, for
/// MS/MS, the precursor), as a program reading the set for any purpose must.
double readAllSpectraOnce(const boost::filesystem::path& directory, std::size_t& peaks) {
    using Peaks =
        algorithm::TableC<algorithm::Attribute<tags::MZ, double>, algorithm::Attribute<tags::Intensity, float>>;
    // Started before the readers are built, so opening the data set counts for both levels.
    const auto start = std::chrono::steady_clock::now();
    peaks = 0;
    // The reader counts levels from 0: level 1 becomes scan mode 0 with level 0, and level 2
    // becomes scan mode 2 with level 1.
    for (const int msLevel : {1, 2}) {
        io::SequentialPeaklistReaderRUV<Peaks> reader(io::Ruv2Sql(directory, {}, io::Ruv2Sql::VariablesPrefs{1, {}}),
                                                      msLevel == 1 ? 0 : 2, static_cast<std::uint8_t>(msLevel - 1));
        for (; !reader.eof(); reader.next()) {
            Peaks p;
            reader.getCurrentPeaklist(p);
            peaks += p.size();
            if (msLevel == 2) benchmark::DoNotOptimize(reader.getPrecursorInfo());
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Joins whole seconds and microseconds: 3 s and 250,000 us give 3.25.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); }

void BM_LargeRun(benchmark::State& state) {
    for (auto _ : state) {
        // Generating the set and preparing the run are kept out of the reported time. Only the
        // stretch around run.run() is meant to count, and the evaluation after it is paused again.
        state.PauseTiming();
        testing3d::RuvSet set("large", [](ruvsynth::Scenario& s) {
            s.drawnCompounds = 10000;
            s.ms1Spectra = 3600;
            s.msmsTopN = 5;
        });
        std::size_t centroids = 0;
        // Counts the peaks of MS1 spectra only, which have level 0 in the manifest.
        for (const auto& s : set.manifest.spectra) centroids += s.key.msLevel == 0 ? s.mz.size() : 0;
        testing3d::ZarnRun run("Top", {set.input()});
        state.ResumeTiming();
        // getrusage counts from the start of the process, so the usage before the run, which
        // includes generating the set, must be subtracted.
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        run.run();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        state.PauseTiming();
        const double user = seconds(after.ru_utime) - seconds(before.ru_utime);
        const double system = seconds(after.ru_stime) - seconds(before.ru_stime);
        std::size_t readPeaks = 0;
        // Gives the divisor for runPerRead. A run of 60 s against 20 s of reading yields 3.
        const double read = readAllSpectraOnce(set.directory, readPeaks);
        std::string featuresFile;
        // Finds the result file of the run by its extension in the data directory. If several
        // match, the last one visited is used; if none does, the path stays empty.
        for (boost::filesystem::directory_iterator it(set.directory), end; it != end; ++it) {
            if (it->path().extension() == ".features") featuresFile = it->path().string();
        }
        const auto truth = scoring::readTruth(set.scratch.file("large.truth.tsv"), true);
        const auto features = scoring::readFeatures(featuresFile, false);
        const auto scores =
            scoring::score(truth, features, scoring::Tolerances{5.0, 0.0, 0.0}, scoring::Evaluability{0.01, 3});
        // ru_maxrss is the peak over the whole life of the process, so generation and the reading
        // pass count too. Linux reports it in KiB, hence the division: 2,097,152 becomes 2048.0
        // MB.
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf(
            "large 3d run: %.2f s, peak RSS %.1f MB, %zu centroids, %zu MS/MS compounds, %zu features, "
            "recall %.3f (%zu evaluable), median |ppm| %.3f\n",
            wall, static_cast<double>(usage.ru_maxrss) / 1024.0, centroids, run.compounds().size(), scores.features,
            scores.recall, scores.evaluable, scores.medianAbsPpm);
        std::printf(
            "  CPU %.2f s (user %.2f s, system %.2f s); reading all spectra once %.2f s (%zu peaks); "
            "feature finding / reading %.2f\n",
            user + system, user, system, read, readPeaks, wall / read);
        printNodeTimes(*run.workflow, "ZarnWorkflow.");
        state.counters["centroids"] = static_cast<double>(centroids);
        state.counters["features"] = static_cast<double>(scores.features);
        state.counters["recall"] = scores.recall;
        state.counters["medianAbsPpm"] = scores.medianAbsPpm;
        state.counters["peakRssMB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
        // The share lies between 0 and 1; 5 s of system time beside 15 s of user time gives 0.25.
        state.counters["systemShare"] = system / (user + system);
        state.counters["runPerRead"] = wall / read;
        // Balances the pause above, because the benchmark loop expects a running timer when an
        // iteration ends.
        state.ResumeTiming();
    }
}
// Real time is reported because the default CPU time covers only the main thread and would miss
// work done by worker threads. One iteration is enough for a run of this size.
BENCHMARK(BM_LargeRun)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
