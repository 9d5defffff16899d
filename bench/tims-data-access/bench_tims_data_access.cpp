// Frames/s and peaks/s of reading + decompressing + decoding whole frames through
// WmxReader (frame-compressed and scan-compressed sets), against decompressing the
// same Zstandard blocks in memory. The default set (200 compounds, 2 minutes) is
// generated at start; the large set (20,000 compounds, 60 minutes) only when its
// benchmarks are selected.
//
//   bench_tims_data_access --read-decode=ANALYSIS.d
//
// instead reads and decodes the MS1 frames of one acquisition once, as the loop of the
// benchmarks does, and prints its wall and CPU time: the figure bench/run-zarn-large sets
// a whole run against.
#include "common/tims_read_decode.hpp"
#include "vexo/io/tims/wmx_reader.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include "timsgen/generator.hpp"

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

namespace {

namespace fs = boost::filesystem;
using namespace vexo::io::tims;

struct Set {
    timsgen::Dataset ds;
};

// The directory is created on the first call and the same path is returned afterwards. main
// removes it with all data sets once the closing notes are printed.
fs::path root() {
    static const fs::path p = [] {
        fs::path d = fs::temp_directory_path() / fs::unique_path("tims-bench-%%%%-%%%%");
        fs::create_directories(d);
        return d;
    }();
    return p;
}

// Generates each combination of size and compression once, on first request, and keeps it for
// later calls. Google Benchmark may enter a benchmark function several times while it settles the
// iteration count, so this avoids repeated generation. The returned reference stays valid because
// the map owns the data set through a pointer and never drops it.
const timsgen::Dataset& dataset(bool large, int compression) {
    static std::map<std::pair<bool, int>, std::unique_ptr<timsgen::Dataset>> sets;
    auto& slot = sets[{large, compression}];
    if (!slot) {
        timsgen::Options o;
        o.outBase = (root() / ((large ? "large" : "default") + std::to_string(compression))).string();
        o.compression = compression;
        o.keepPairs = false;
        if (large) {
            o.compounds = 20000;
            o.minutes = 60.0;
        }
        slot = std::make_unique<timsgen::Dataset>(timsgen::generate(o));
    }
    return *slot;
}

/// Seconds per frame of each measured kind, for the closing note.
std::map<std::string, double> secondsPerFrame;

// Opens the reader once outside the loop, so the figure covers reading, decompressing and decoding
// but not opening the data set.
void readDecode(benchmark::State& state, bool large, int compression) {
    const auto& ds = dataset(large, compression);
    WmxReader reader(ds.directory, boost::none);
    std::uint64_t frames = 0, peaks = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        // Time is also summed by hand, because the closing note needs seconds per frame after the
        // benchmarks have ended, when their state is gone.
        const auto t0 = std::chrono::steady_clock::now();
        peaks += vexo::bench::readAndDecodeFrames(reader, ds.frames);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        frames += ds.frames.size();
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["peaks/s"] = benchmark::Counter(static_cast<double>(peaks), benchmark::Counter::kIsRate);
    // The key, for example "default type 2", must match the one main builds for its lookup. A
    // later call of the same benchmark overwrites the earlier value.
    secondsPerFrame[std::string(large ? "large" : "default") + " type " + std::to_string(compression)] =
        seconds / static_cast<double>(frames);
}

// Gives the baseline for the closing note: it decompresses the blocks of the type 2 set with plain
// Zstandard and decodes nothing.
void rawZstd(benchmark::State& state, bool large) {
    const auto& ds = dataset(large, 2);
    std::ifstream in(ds.directory + "/analysis.wmx_bin", std::ios::binary);
    // The whole file is loaded before timing, so disk access does not enter the baseline. It must
    // fit into memory.
    const std::vector<unsigned char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // One context serves all blocks, which avoids setting up a new one per frame.
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    std::vector<unsigned char> out;
    std::uint64_t frames = 0, peaks = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& fr : ds.frames) {
            // timsId serves as the byte offset of the frame's block within the file.
            const unsigned char* block = file.data() + fr.timsId;
            // Reads a little-endian 32-bit length: the bytes 10 01 00 00 (hexadecimal) give 0x110
            // = 272. It includes the 8 bytes before the payload, which leaves 264 compressed
            // bytes. The top byte is made unsigned before the shift, so that it cannot run into
            // the sign bit of an int.
            const std::uint32_t size = block[0] | (block[1] << 8) | (block[2] << 16) | (std::uint32_t(block[3]) << 24);
            // Such a block has no payload, and for a smaller size the unsigned subtraction below
            // would wrap around. The frame still counts in the frame total.
            if (size <= 8) continue;
            out.resize(ZSTD_getFrameContentSize(block + 8, size - 8));
            benchmark::DoNotOptimize(ZSTD_decompressDCtx(ctx, out.data(), out.size(), block + 8, size - 8));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        frames += ds.frames.size();
        peaks += ds.totalPairs;
    }
    ZSTD_freeDCtx(ctx);
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["peaks/s"] = benchmark::Counter(static_cast<double>(peaks), benchmark::Counter::kIsRate);
    secondsPerFrame[std::string(large ? "large" : "default") + " zstd"] = seconds / static_cast<double>(frames);
}

BENCHMARK_CAPTURE(readDecode, default_type2, false, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readDecode, default_type1, false, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rawZstd, default_zstd_only, false)->Unit(benchmark::kMillisecond);
// A single iteration limits the time spent on the large set, which is generated only when one of
// these benchmarks runs.
BENCHMARK_CAPTURE(readDecode, large_type2, true, 2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(readDecode, large_type1, true, 1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(rawZstd, large_zstd_only, true)->Unit(benchmark::kMillisecond)->Iterations(1);

/// Reads and decodes the MS1 frames of `directory` once; prints the figures.
int readDecodeOnce(const std::string& directory) {
    try {
        WmxReader reader(directory, boost::none);
        std::vector<vexo::bench::FrameToDecode> frames;
        // Picks the frames with MsMsType 0, the MS1 frames, in ascending Id. The list is complete
        // before the clocks start, so the query is not measured.
        CppSQLite3Query q =
            reader.getDatabase()->execQuery("SELECT Id, NumScans FROM Frames WHERE MsMsType=0 ORDER BY Id");
        for (; !q.eof(); q.nextRow()) {
            frames.push_back({q.getInt64Field(0), static_cast<unsigned>(q.getInt64Field(1))});
        }
        timespec cpu0{}, cpu1{};
        // This clock adds up the CPU time of all threads of the process, so the CPU figure can
        // exceed the wall time. Its two readings enclose those of the wall clock.
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
        const auto t0 = std::chrono::steady_clock::now();
        const std::uint64_t peaks = vexo::bench::readAndDecodeFrames(reader, frames);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
        // The nanosecond difference may be negative and still sums correctly: from 1 s 900,000,000
        // ns to 2 s 100,000,000 ns gives 1 - 0.8 = 0.2 s.
        const double cpu =
            static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) + 1e-9 * static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec);
        std::printf("read and decode of %zu MS1 frames (%llu peaks) of %s: wall %.3f s, CPU %.3f s\n", frames.size(),
                    static_cast<unsigned long long>(peaks), directory.c_str(), wall, cpu);
        return 0;
    } catch (const std::exception& e) {
        // Any standard exception ends here as a message on stderr and exit code 1, which main
        // passes on.
        std::fprintf(stderr, "bench_tims_data_access: %s\n", e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kReadDecode = "--read-decode=";
    // Handled before benchmark::Initialize, whose check would reject this option as unrecognized.
    // Only the prefix is compared, and the rest is the directory: "--read-decode=x.d" yields
    // "x.d".
    if (argc == 2 && std::strncmp(argv[1], kReadDecode, std::strlen(kReadDecode)) == 0) {
        return readDecodeOnce(argv[1] + std::strlen(kReadDecode));
    }
    // Initialize takes the options it knows out of argv, so whatever remains is reported as
    // unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* set : {"default", "large"}) {
        // A note needs both figures. If a filter left out the raw benchmark of a set, that set is
        // skipped.
        const auto z = secondsPerFrame.find(std::string(set) + " zstd");
        if (z == secondsPerFrame.end() || z->second <= 0.0) continue;
        // Both types are divided by the one raw figure, which rawZstd takes from the type 2 set.
        // For example, 0.006 s against 0.002 s per frame prints 3.00.
        for (int t : {2, 1}) {
            const auto r = secondsPerFrame.find(std::string(set) + " type " + std::to_string(t));
            if (r == secondsPerFrame.end()) continue;
            std::printf(
                "Closing note (%s set): read + decompress + decode of type %d takes %.2f times the raw "
                "Zstandard decompression of the same frames.\n",
                set, t, r->second / z->second);
        }
    }
    // Runs last, since the benchmarks read their data sets from this directory.
    fs::remove_all(root());
    return 0;
}
