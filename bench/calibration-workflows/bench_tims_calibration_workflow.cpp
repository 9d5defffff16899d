// Calibrant reading of generated ion-mobility acquisitions (frames per second, with and without
// the mobility refit) beside reading and decoding the same frames once (the data-access figure,
// measured in the same run by the same loop), and the whole ion-mobility calibration stage (wall
// time, peak resident memory). A closing note puts the figures of each set side by side.
//
//   bench_tims_calibration_workflow [--benchmark_filter=default|large|...]
//
// "default": 2 minutes, 200 compounds; "large": 60 minutes, 20,000 compounds (the size of the
// data-access benchmark's large set; about a minute to generate and 0.5 GB below TMPDIR), made
// only when one of its benchmarks is selected. Both with calibrants, resolved peaks, stored
// calibrations 5 ppm and 2 % off.

#include "vexo/nupf/calibration-workflows/read_tims_calibrants.hpp"
#include "vexo/nupf/calibration-workflows/tims_calibration_handling_workflow.hpp"

#include "common/tims_read_decode.hpp"
#include "timsgen/generator.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace {

using namespace vexo;

// The stage logs every acquisition at INFO; only warnings and errors would matter here.
const bool quiet = testing::captureLoggers({{"", logging::Level::WARN}});

// One generated acquisition with the calibrant lists the reading needs. The list `all` holds the
// m/z of every calibrant; `masses` and `ccs` run in parallel and hold only the calibrants with a
// positive cross section, so entry i of one belongs to entry i of the other.
struct Set {
    timsgen::Dataset dataset;
    std::vector<double> all, masses, ccs;
};

// Generates a set on its first request and returns the stored one afterwards. The references
// handed out stay valid when another set is added, because std::map does not move its elements. A
// size other than "large" keeps the generator's own duration and compound count.
const Set& set(const std::string& size) {
    // Static, so the generated files outlast the benchmark that first asked for them and can be
    // read by the later ones.
    static const testing::ScratchDirectory scratch("bench-tims-calibration");
    static std::map<std::string, Set> sets;
    auto found = sets.find(size);
    if (found != sets.end()) return found->second;
    timsgen::Options o;
    o.outBase = (scratch.path() / size).string();
    o.resolution = 20000.0;
    o.calibrants = true;
    o.massErrorPpm = 5.0;
    o.mobilityError = 0.02;
    o.keepPairs = false;
    if (size == "large") {
        o.minutes = 60.0;
        o.compounds = 20000;
    }
    Set s;
    s.dataset = timsgen::generate(o);
    for (const auto& c : s.dataset.calibrants) {
        s.all.push_back(c.mz);
        // A calibrant without a cross section still serves the mass calibration through `all`, but
        // is left out of both mobility lists together, which keeps their indexes aligned.
        if (c.ccs > 0.0) {
            s.masses.push_back(c.mz);
            s.ccs.push_back(c.ccs);
        }
    }
    return sets.emplace(size, std::move(s)).first->second;
}

io::MsInputInfo inputOf(const Set& s) {
    io::MsInputInfo info;
    info.fileName = s.dataset.directory + "/analysis.wmx";
    info.analysisName = "bench.d";
    info.dataFormat = io::DataFormat::wmx;
    info.numberMsSpectra = s.dataset.frames.size();
    return info;
}

// Sets the calibrant reading parameters under a given prefix: empty when the reading body is used
// directly, or the node path inside the stage. Both benchmarks thereby read calibrants with the
// same settings.
void configureReading(nupf::ParameterSet& p, const std::string& prefix, const Set& s, bool mobility) {
    p.setParameterValue(prefix + "rawMassTolerance", 300.0);
    p.setParameterValue(prefix + "rawMassToleranceUnit", std::string("ppm"));
    p.setParameterValue(prefix + "resolution", 20000.0);
    p.setParameterValue(prefix + "referenceMassLists", std::vector<std::vector<double>>{s.all});
    p.setParameterValue(prefix + "enableMobilityCalibration", mobility);
    p.setParameterValue(prefix + "referenceMobilityMassList", s.masses);
    p.setParameterValue(prefix + "referenceMobilityCCSList", s.ccs);
    p.setParameterValue(prefix + "referenceMobilityChargeList", std::vector<int>{1});
}

/// Forgets the peak resident memory so far (Linux: "5" to clear_refs); false where that is refused.
bool resetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // The write must leave the stream's buffer before the state is tested, since a refusal by the
    // kernel only shows up then.
    clear.flush();
    return static_cast<bool>(clear);
}

// Scans the status file word by word until the VmHWM key and converts its value from KiB: 524288
// becomes 512 MiB. Returns 0 when the key is not found, for instance where the file does not
// exist.
double peakRssMiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        double kib = 0;
        // The number is extracted only after the key has matched; every other word, values and
        // units included, is simply passed over as a key.
        if (key == "VmHWM:" && status >> kib) return kib / 1024.0;
    }
    return 0.0;
}

/// The figures of one set for the closing note, by kind ("read+decode", "mass only", ...).
struct Figures {
    // The keys are plain strings shared with printClosingNote; a key spelled differently there
    // counts as a benchmark that did not run.
    std::map<std::string, double> framesPerSecond;
    // Mean wall time of one stage run; 0 means that the stage benchmark did not run, and the note
    // then leaves it out.
    double stageSeconds = 0.0;
    double stagePeakMiB = 0.0;
    // True when the peak was reset just before the stage runs. Otherwise the peak covers the whole
    // program so far, generation of the set included, and the note says so.
    bool peakSinceStage = false;
};
// Filled by the benchmarks and read once all have finished. The library may call a benchmark
// several times to find its iteration count; each call overwrites the figure, so the last one
// stands.
std::map<std::string, Figures> figures;

/// Runs `pass` once per benchmark iteration, timed by the steady clock; frames/s of the whole run.
template <class Pass>
double timedFrames(benchmark::State& state, std::size_t framesPerPass, Pass&& pass) {
    double seconds = 0.0;
    std::size_t frames = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        pass();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        frames += framesPerPass;
    }
    // Frames of all passes over their summed time: 3 passes of 1,000 frames in 1.5 s give 2,000
    // frames/s. The guard avoids a division by zero when no pass ran.
    const double rate = seconds > 0.0 ? static_cast<double>(frames) / seconds : 0.0;
    // Stored as a plain number, not as a rate counter, because the division by time has already
    // been done here.
    state.counters["frames/s"] = rate;
    return rate;
}

void BM_ReadAndDecode(benchmark::State& state, const std::string& size) {
    const Set& s = set(size);
    // Generating the set and opening the reader happen before the timed loop, so the figure holds
    // reading and decoding alone.
    io::tims::WmxReader reader(s.dataset.directory, boost::none);
    std::uint64_t peaks = 0;
    figures[size].framesPerSecond["read+decode"] = timedFrames(
        state, s.dataset.frames.size(), [&] { peaks += bench::readAndDecodeFrames(reader, s.dataset.frames); });
    benchmark::DoNotOptimize(peaks);
}

void BM_ReadTimsCalibrants(benchmark::State& state, const std::string& size, bool mobility) {
    const Set& s = set(size);
    nupf::ParameterSet p("");
    // Parameters have to be declared before configureReading can give them values, and the body
    // receives them before its first pass.
    io::nupf::ReadTimsCalibrants::declareParameters(p);
    configureReading(p, "", s, mobility);
    io::nupf::ReadTimsCalibrants body;
    body.setParameters(p);
    const io::MsInputInfo info = inputOf(s);
    std::size_t rows = 0;
    figures[size].framesPerSecond[mobility ? "with mobility" : "mass only"] =
        timedFrames(state, s.dataset.frames.size(), [&] {
            // The outputs are new in each pass, so no pass appends to the results of the one
            // before, and their construction belongs to the measured time.
            algorithm::LCMSMap map;
            algorithm::TrafoPtr reference;
            std::vector<io::nupf::ScanMetaData> frames;
            boost::optional<algorithm::CalibrationCharacteristicsMobility> result;
            body.process(info, map, reference, frames, result);
            rows = map.size();
        });
    // Compares the rows of the last pass with the frames of the set, so that a reading which drops
    // frames is reported as an error and not as a fast result.
    if (rows != s.dataset.frames.size()) state.SkipWithError("the calibrant map lacks frames");
}

// Runs the whole stage in a small graph: a source with one input item, the calibration workflow
// and a collector. Each iteration builds, configures and runs the graph anew, and all of that
// counts as wall time.
void BM_TimsCalibrationStage(benchmark::State& state, const std::string& size) {
    const Set& s = set(size);
    using In = nupf::TypeList<io::MsInputInfo>;
    using Out = nupf::TypeList<io::MsInputInfo, nupf_calibration::CalibrationResult, io::nupf::ScanMetaDataMap>;
    Figures& f = figures[size];
    // The reset comes after the set has been made, so that the memory used for generating it does
    // not enter the stage's peak.
    f.peakSinceStage = resetPeakRss();
    double seconds = 0.0;
    int runs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        testing::TestTopLevel top("Top");
        auto& source = top.addChild(std::make_unique<nupf::testkit::ItemListSource<In>>(
            top, "Source",
            std::vector<nupf::typelist::item_t<In>>{nupf::testkit::makeItem<nupf::typelist::item_t<In>>(
                {}, std::make_shared<io::MsInputInfo>(inputOf(s)))}));
        auto& stage =
            top.addChild(std::make_unique<nupf_calibration::tims::TimsCalibrationHandlingWorkflow>(top, "Calibration"));
        auto& sink = top.addChild(std::make_unique<nupf::testkit::ItemCollector<Out>>(top, "Out"));
        nupf::makeEdge<0, 0>(&source, &stage);
        nupf::makeEdge<0, 0>(&stage, &sink);
        top.configureAndRun([&](nupf::ParameterSet& p) {
            // The prefix follows the child names: "Calibration" is the name given to the stage
            // above, without the name of the top level.
            configureReading(p, "Calibration.ReadTimsCalibrants.", s, true);
            // The recalibration searches within 20 ppm where the reading accepts 300 ppm. The
            // generated error of 5 ppm lies inside both: at m/z 1000 it is 0.005, against a window
            // of 0.02.
            p.setParameterValue("Calibration.MassRecalibration.Calibration.rawMassTolerance", 20.0);
            p.setParameterValue("Calibration.MassRecalibration.Calibration.rawMassToleranceUnit", std::string("ppm"));
            p.setParameterValue("Calibration.MassRecalibration.Calibration.refMZ",
                                std::vector<std::vector<double>>{s.all});
            p.setParameterValue("Calibration.MassRecalibration.LockMassSwitch.enable", false);
            p.setParameterValue("Calibration.MassRecalibration.LockMassCalibration.mz", 622.0);
        });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++runs;
        // One input item must yield exactly one output item.
        if (sink.items().size() != 1) state.SkipWithError("the stage emitted no item");
    }
    f.stageSeconds = runs > 0 ? seconds / runs : 0.0;
    // Read after the last iteration, so the value is the highest peak over all runs, not a mean
    // like the time.
    f.stagePeakMiB = peakRssMiB();
    state.counters["peak RSS MiB"] = f.stagePeakMiB;
}

// The capture name becomes part of the benchmark's name, as in BM_ReadAndDecode/default, which is
// what a filter such as "large" matches. Since set() is called inside the functions, an unselected
// benchmark generates nothing.
BENCHMARK_CAPTURE(BM_ReadAndDecode, default, std::string("default"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadTimsCalibrants, default_mass_only, std::string("default"), false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadTimsCalibrants, default_with_mobility, std::string("default"), true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TimsCalibrationStage, default, std::string("default"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_ReadAndDecode, large, std::string("large"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ReadTimsCalibrants, large_mass_only, std::string("large"), false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ReadTimsCalibrants, large_with_mobility, std::string("large"), true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_TimsCalibrationStage, large, std::string("large"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Prints one line per set that has figures, leaving out the parts whose benchmark was not
// selected. Calling set() here only looks up a set that a benchmark has already made.
void printClosingNote() {
    for (const auto& [size, f] : figures) {
        const auto rate = [&](const char* kind) {
            const auto it = f.framesPerSecond.find(kind);
            return it == f.framesPerSecond.end() ? 0.0 : it->second;
        };
        const double read = rate("read+decode");
        std::printf("Closing note (%s set, %zu frames)", size.c_str(), set(size).dataset.frames.size());
        // The first part printed follows a colon and the later ones a semicolon, whichever parts
        // are present.
        const char* separator = ": ";
        if (read > 0.0) {
            std::printf("%sread + decode %.0f frames/s", separator, read);
            separator = "; ";
        }
        for (const char* kind : {"mass only", "with mobility"}) {
            // Skipping absent kinds also keeps the division by their rate below from meeting a
            // zero.
            if (rate(kind) <= 0.0) continue;
            std::printf("%sReadTimsCalibrants %s %.0f frames/s", separator, kind, rate(kind));
            separator = "; ";
            // For the same frames, the ratio of times is the inverse ratio of rates: reading at
            // 1,000 frames/s against calibrants at 400 frames/s gives 2.50 times.
            if (read > 0.0) std::printf(" (%.2f times the read + decode time)", read / rate(kind));
        }
        if (f.stageSeconds > 0.0) {
            std::printf("%scalibration stage %.2f s wall, peak RSS %.0f MiB%s", separator, f.stageSeconds,
                        f.stagePeakMiB, f.peakSinceStage ? "" : " (since program start)");
        }
        std::printf(".\n");
    }
}

}  // namespace

// Written out in place of BENCHMARK_MAIN because the closing note must follow the last benchmark,
// when all figures are in.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printClosingNote();
    return 0;
}
