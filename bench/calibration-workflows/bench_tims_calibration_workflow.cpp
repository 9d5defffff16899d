// Calibrant reading of generated ion-mobility acquisitions (frames per second, with and without
// the mobility refit) and the whole ion-mobility calibration stage (wall time, peak RSS).
//
//   bench_tims_calibration_workflow [--benchmark_filter=...]

#include "vexo/nupf/calibration-workflows/read_tims_calibrants.hpp"
#include "vexo/nupf/calibration-workflows/tims_calibration_handling_workflow.hpp"

#include "timsgen/generator.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <string>

namespace {

using namespace vexo;

struct Set {
    timsgen::Dataset dataset;
    std::vector<double> all, masses, ccs;
};

/// "default": 2 min, 200 compounds, 200 scans; "large": 10 min, 1000 compounds, 400 scans.
const Set& set(const std::string& size) {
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
        o.minutes = 10.0;
        o.compounds = 1000;
        o.numScans = 400;
    }
    Set s;
    s.dataset = timsgen::generate(o);
    for (const auto& c : s.dataset.calibrants) {
        s.all.push_back(c.mz);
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

double peakRssMiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        double kib = 0;
        if (key == "VmHWM:" && status >> kib) return kib / 1024.0;
    }
    return 0.0;
}

void BM_ReadTimsCalibrants(benchmark::State& state, const std::string& size, bool mobility) {
    const Set& s = set(size);
    nupf::ParameterSet p("");
    io::nupf::ReadTimsCalibrants::declareParameters(p);
    configureReading(p, "", s, mobility);
    io::nupf::ReadTimsCalibrants body;
    body.setParameters(p);
    const io::MsInputInfo info = inputOf(s);
    for (auto _ : state) {
        algorithm::LCMSMap map;
        algorithm::TrafoPtr reference;
        std::vector<io::nupf::ScanMetaData> frames;
        boost::optional<algorithm::CalibrationCharacteristicsMobility> result;
        body.process(info, map, reference, frames, result);
        benchmark::DoNotOptimize(map);
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(s.dataset.frames.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TimsCalibrationStage(benchmark::State& state, const std::string& size) {
    const Set& s = set(size);
    using In = nupf::TypeList<io::MsInputInfo>;
    using Out = nupf::TypeList<io::MsInputInfo, nupf_calibration::CalibrationResult, io::nupf::ScanMetaDataMap>;
    for (auto _ : state) {
        testing::TestTopLevel top("Top");
        auto& source = top.addChild(std::make_unique<nupf::testkit::ItemListSource<In>>(
            top, "Source",
            std::vector<nupf::typelist::item_t<In>>{
                nupf::testkit::makeItem<nupf::typelist::item_t<In>>({}, std::make_shared<io::MsInputInfo>(inputOf(s)))}));
        auto& stage = top.addChild(std::make_unique<nupf_calibration::tims::TimsCalibrationHandlingWorkflow>(top, "Calibration"));
        auto& sink = top.addChild(std::make_unique<nupf::testkit::ItemCollector<Out>>(top, "Out"));
        nupf::makeEdge<0, 0>(&source, &stage);
        nupf::makeEdge<0, 0>(&stage, &sink);
        top.configureAndRun([&](nupf::ParameterSet& p) {
            configureReading(p, "Calibration.ReadTimsCalibrants.", s, true);
            p.setParameterValue("Calibration.MassRecalibration.Calibration.rawMassTolerance", 20.0);
            p.setParameterValue("Calibration.MassRecalibration.Calibration.rawMassToleranceUnit", std::string("ppm"));
            p.setParameterValue("Calibration.MassRecalibration.Calibration.refMZ", std::vector<std::vector<double>>{s.all});
            p.setParameterValue("Calibration.MassRecalibration.LockMassSwitch.enable", false);
            p.setParameterValue("Calibration.MassRecalibration.LockMassCalibration.mz", 622.0);
        });
        if (sink.items().size() != 1) state.SkipWithError("the stage emitted no item");
    }
    state.counters["peak RSS MiB"] = peakRssMiB();
}

BENCHMARK_CAPTURE(BM_ReadTimsCalibrants, default_mass_only, std::string("default"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadTimsCalibrants, default_with_mobility, std::string("default"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadTimsCalibrants, large_mass_only, std::string("large"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadTimsCalibrants, large_with_mobility, std::string("large"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TimsCalibrationStage, default, std::string("default"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_TimsCalibrationStage, large, std::string("large"))->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
