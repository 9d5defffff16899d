// Frames/s and peaks/s of the frame reading body (read, decode, convert to m/z
// and 1/K0, build the frame table), without denoising and with the "original"
// online denoising. The default set (200 compounds, 2 minutes) is generated at
// start; the large set (20,000 compounds, 60 minutes) only when its benchmarks
// are selected. Compare with bench_tims_data_access (read and decode alone).
#include "vexo/io/nupf/read_tims_data.hpp"

#include "timsgen/generator.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <map>
#include <memory>

namespace {

namespace fs = boost::filesystem;
using vexo::io::nupf::MsInputInfo;
using vexo::io::nupf::ReadTimsData;
namespace tags = vexo::algorithm::tags;

/// Removed when the program ends.
fs::path root() {
    static const vexo::testing::ScratchDirectory directory("read-tims-bench");
    return directory.path();
}

const timsgen::Dataset& dataset(bool large) {
    static std::map<bool, std::unique_ptr<timsgen::Dataset>> sets;
    auto& slot = sets[large];
    if (!slot) {
        timsgen::Options o;
        o.outBase = (root() / (large ? "large" : "default")).string();
        o.keepPairs = false;
        if (large) {
            o.compounds = 20000;
            o.minutes = 60.0;
        }
        slot = std::make_unique<timsgen::Dataset>(timsgen::generate(o));
    }
    return *slot;
}

void readTimsData(benchmark::State& state, bool large, bool denoise) {
    const auto& ds = dataset(large);
    MsInputInfo info;
    info.fileName = ds.directory + "/analysis.wmx";
    info.dataFormat = vexo::io::DataFormat::wmx;
    vexo::nupf::ParameterSet parameters("");
    ReadTimsData::declareParameters(parameters);
    parameters.setParameterValue("enableDenoising", boost::any(denoise));
    ReadTimsData body;
    body.setParameters(parameters);
    std::uint64_t frames = 0, peaks = 0;
    for (auto _ : state) {
        vexo::algorithm::TimsFrameTable table;
        body.process(info, {}, table);
        frames += table.size();
        for (const auto& frame : table.getColumn<tags::Frame>()) {
            for (const auto& scan : frame.getColumn<tags::Peaklist>()) peaks += scan.size();
        }
        benchmark::DoNotOptimize(table);
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["peaks/s"] = benchmark::Counter(static_cast<double>(peaks), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(readTimsData, default_raw, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readTimsData, default_original_denoising, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readTimsData, large_raw, true, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(readTimsData, large_original_denoising, true, true)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
