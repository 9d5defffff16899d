// Frames/s and peaks/s of the frame reading body (read, decode, convert to m/z
// and 1/K0, build the frame table), without denoising and with the "original"
// online denoising, beside reading and decoding the same MS1 frames once with the
// analysis reader alone. The default set (200 compounds, 2 minutes) is generated
// at start; the large set (20,000 compounds, 60 minutes) only when its benchmarks
// are selected. The closing note gives, per set, the body's time (and the CPU time
// of all its threads) as a multiple of read-and-decode measured in the same run, the heap the output table holds per
// peak, the peak memory the body added while it ran, and a digest of the table
// (equal digests: equal frames, scans, mobilities, m/z and intensities). The
// streaming denoiser is also timed alone, on one thread, over the first 600 frames.
#include "vexo/io/nupf/read_tims_data.hpp"
#include "vexo/io/tims/wmx_reader.hpp"

#include "timsgen/generator.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <string>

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

const char* setName(bool large) { return large ? "large" : "default"; }

const timsgen::Dataset& dataset(bool large) {
    static std::map<bool, std::unique_ptr<timsgen::Dataset>> sets;
    auto& slot = sets[large];
    if (!slot) {
        timsgen::Options o;
        o.outBase = (root() / setName(large)).string();
        o.keepPairs = false;
        if (large) {
            o.compounds = 20000;
            o.minutes = 60.0;
        }
        slot = std::make_unique<timsgen::Dataset>(timsgen::generate(o));
    }
    return *slot;
}

/// What one measured kind (per set) gave, for the closing note.
struct Figures {
    double seconds = 0.0;
    double cpuSeconds = 0.0;  ///< of all threads
    std::uint64_t peaks = 0;
    double heapBytesPerPeak = 0.0;
    double peakMemoryMb = 0.0;
    std::uint64_t digest = 0;
};
std::map<std::string, Figures> figures;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

/// User and system time of all threads of the process.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return s(u.ru_utime) + s(u.ru_stime);
}

/// A /proc/self/status field in kB, or -1.
long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0) return std::stol(line.substr(n + 1));
    }
    return -1;
}

/// Starts the high-water mark of the resident set over at the current size.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

/// FNV-1a over the table's rows, scans and peaks.
std::uint64_t digestOf(const vexo::algorithm::TimsFrameTable& table) {
    std::uint64_t h = 1469598103934665603ULL;
    const auto mix = [&h](const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
    };
    for (std::size_t r = 0; r < table.size(); ++r) {
        mix(&table.getColumn<tags::IndexRT>()[r], sizeof(std::uint64_t));
        mix(&table.getColumn<tags::RT>()[r], sizeof(float));
        const auto& frame = table.getColumn<tags::Frame>()[r];
        const auto& mobility = frame.getColumn<tags::Mobility>();
        const auto& peaks = frame.getColumn<tags::Peaklist>();
        for (std::size_t s = 0; s < frame.size(); ++s) {
            mix(&mobility[s], sizeof(float));
            const auto& mz = peaks[s].getColumn<tags::MZ>();
            const auto& intensity = peaks[s].getColumn<tags::Intensity>();
            const std::uint64_t n = mz.size();
            mix(&n, sizeof n);
            mix(mz.data(), mz.size() * sizeof(double));
            mix(intensity.data(), intensity.size() * sizeof(float));
        }
    }
    return h;
}

void readDecode(benchmark::State& state, bool large) {
    const auto& ds = dataset(large);
    vexo::io::tims::WmxReader reader(ds.directory, boost::none);
    vexo::algorithm::DataFrame<int, int> frame;
    vexo::io::tims::ScanSink sink;
    std::uint64_t frames = 0, peaks = 0;
    auto& f = figures[std::string(setName(large)) + " read and decode"];
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpuSeconds();
        for (const auto& fr : ds.frames) {
            if (fr.msmsType != 0) continue;
            frame.reset();
            reader.decodeScanRange(fr.id, 0, fr.numScans, sink, frame, vexo::io::tims::NormalizationType::Raw);
            peaks += frame.numEntries();
            ++frames;
        }
        f.seconds += seconds(t0);
        f.cpuSeconds += cpuSeconds() - c0;
    }
    f.peaks = peaks / static_cast<std::uint64_t>(state.iterations());
    f.seconds /= static_cast<double>(state.iterations());
    f.cpuSeconds /= static_cast<double>(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["peaks/s"] = benchmark::Counter(static_cast<double>(peaks), benchmark::Counter::kIsRate);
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
    auto& f = figures[std::string(setName(large)) + (denoise ? " original denoising" : " raw")];
    for (auto _ : state) {
        malloc_trim(0);
        const long rssBefore = statusKb("VmRSS:");
        resetPeakMemory();
        const std::size_t heapBefore = mallinfo2().uordblks;
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpuSeconds();
        vexo::algorithm::TimsFrameTable table;
        body.process(info, {}, table);
        f.seconds += seconds(t0);
        f.cpuSeconds += cpuSeconds() - c0;
        const double heapHeld = static_cast<double>(mallinfo2().uordblks - heapBefore);
        f.peakMemoryMb = static_cast<double>(statusKb("VmHWM:") - rssBefore) / 1024.0;
        std::uint64_t tablePeaks = 0;
        for (const auto& frame : table.getColumn<tags::Frame>()) {
            for (const auto& scan : frame.getColumn<tags::Peaklist>()) tablePeaks += scan.size();
        }
        frames += table.size();
        peaks += tablePeaks;
        f.peaks = tablePeaks;
        f.heapBytesPerPeak = tablePeaks == 0 ? 0.0 : heapHeld / static_cast<double>(tablePeaks);
        f.digest = digestOf(table);
        benchmark::DoNotOptimize(table);
    }
    f.seconds /= static_cast<double>(state.iterations());
    f.cpuSeconds /= static_cast<double>(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["peaks/s"] = benchmark::Counter(static_cast<double>(peaks), benchmark::Counter::kIsRate);
}

/// The streaming denoiser alone, on one thread, over the first 600 decoded MS1 frames.
void streamingDenoiser(benchmark::State& state, bool large) {
    const auto& ds = dataset(large);
    vexo::io::tims::WmxReader reader(ds.directory, boost::none);
    vexo::io::tims::ScanSink sink;
    std::vector<vexo::algorithm::DataFrame<int, int>> frames;
    std::uint64_t peaks = 0;
    for (const auto& fr : ds.frames) {
        if (fr.msmsType != 0) continue;
        if (frames.size() == 600) break;
        frames.emplace_back();
        reader.decodeScanRange(fr.id, 0, fr.numScans, sink, frames.back(), vexo::io::tims::NormalizationType::Raw);
        peaks += frames.back().numEntries();
    }
    std::uint64_t done = 0;
    for (auto _ : state) {
        std::list<vexo::algorithm::DataFrame<int, int>> out;
        std::list<vexo::io::nupf::ScanMetaData> metaData;
        vexo::algorithm::TIMSOnlineDenoising denoiser({3, 20, 2, 20}, out, metaData);
        for (const auto& f : frames) {
            denoiser.submit(f, {});
            out.clear();
            metaData.clear();
        }
        denoiser.finalProcessing();
        done += frames.size();
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    state.counters["peaks/s"] =
        benchmark::Counter(static_cast<double>(done / frames.size() * peaks), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(readDecode, default_read_and_decode, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readTimsData, default_raw, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readTimsData, default_original_denoising, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(streamingDenoiser, default_one_thread, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readDecode, large_read_and_decode, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(readTimsData, large_raw, true, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(readTimsData, large_original_denoising, true, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(streamingDenoiser, large_one_thread, true)->Unit(benchmark::kMillisecond)->Iterations(2);

void closingNote() {
    for (const char* set : {"default", "large"}) {
        const auto decode = figures.find(std::string(set) + " read and decode");
        for (const char* kind : {"raw", "original denoising"}) {
            const auto body = figures.find(std::string(set) + " " + kind);
            if (body == figures.end()) continue;
            const auto& b = body->second;
            std::printf("Closing note (%s set, %s): %.2f s (CPU %.2f s)", set, kind, b.seconds, b.cpuSeconds);
            if (decode != figures.end() && decode->second.seconds > 0.0) {
                const auto& d = decode->second;
                std::printf(" = %.2f x read and decode (%.2f s, CPU %.2f s, %llu peaks)", b.seconds / d.seconds,
                            d.seconds, d.cpuSeconds, static_cast<unsigned long long>(d.peaks));
            }
            std::printf("; %llu peaks out, %.1f heap bytes held per peak, peak memory +%.0f MB; digest %016llx\n",
                        static_cast<unsigned long long>(b.peaks), b.heapBytesPerPeak, b.peakMemoryMb,
                        static_cast<unsigned long long>(b.digest));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    closingNote();
    return 0;
}
