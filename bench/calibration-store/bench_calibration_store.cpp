// Frames per second of writing a calibration state of 10,000 frames (m/z and
// mobility calibration, one commit) and of reading their transformators back.

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/io/calibration/calibration_reader_sqlite.hpp>
#include <vexo/io/calibration/calibration_writer_sqlite.hpp>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

namespace cal = vexo::calibration;
namespace tims = vexo::calibration::tims;
using namespace vexo::io::calibration;

namespace {

// Measures how fast a calibration state goes into the SQLite writer and how fast its
// transformators come back from the reader. Both benchmarks rely on writeState. The write
// benchmark calls it inside the timed loop on a fresh directory per iteration, whereas the read
// benchmark calls it once beforehand, so that only the lookups are timed. Both loops run over
// frames 1 to FrameCount, and the frame rates use the same constant.
constexpr std::int64_t FrameCount = 10000;

boost::filesystem::path freshDirectory() {
    const auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("bench-store-%%%%-%%%%");
    boost::filesystem::create_directories(dir);
    return dir;
}

void writeState(const boost::filesystem::path& dir) {
    const auto physical = cal::makeConstantsPhysicalTOF(150.0, 0.2);
    CalibrationWriterSqlite writer(dir, "nupf");
    for (std::int64_t frame = 1; frame <= FrameCount; ++frame) {
        // The first constant moves by 1e-6 per frame, from 120.500001 at frame 1 to 120.51 at
        // frame 10,000, so no two frames carry the same m/z calibration. The physical constants
        // are shared by all frames.
        const auto mz = cal::makeTransformatorTOFQuadratic(
            cal::makeConstantsFunctionalTOF1(120.5 + 1e-6 * static_cast<double>(frame), 2.5e7, 1e-6), physical);
        // Every tenth frame gets a new mobility calibration.
        const auto mobility = tims::makeLinearVoltageRampBasedTransformator(
            tims::LinearVoltageRamp(10, 900, 250, 30), 1.5, 0.05, 160.0 + static_cast<double>(frame / 10), 20, 400);
        writer.addFrameTransformators(frame, *mz, *mobility, true);
    }
    writer.commit();
}

void BM_WriteFrames(benchmark::State& state) {
    for (auto _ : state) {
        // Creating and deleting the directory stay off the clock; only writeState between the two
        // pauses counts.
        state.PauseTiming();
        const auto dir = freshDirectory();
        state.ResumeTiming();
        writeState(dir);
        state.PauseTiming();
        boost::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    // The library divides this total by the elapsed time: 3 iterations of 10,000 frames in 6 s
    // give 5,000 frames/s.
    state.counters["frames/s"] = benchmark::Counter(
        static_cast<double>(FrameCount) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteFrames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ReadFrames(benchmark::State& state) {
    const auto dir = freshDirectory();
    writeState(dir);
    // The selector must name the same string that writeState hands to the writer.
    auto selector = CalibrationStateSelector::last(std::string("nupf"));
    selector.setAnalysisInfo(FrameCount, true, false, true);
    const auto reader = createCalibrationReaderSqlite(dir, selector);
    if (!reader) {
        state.SkipWithError("no reader");
        return;
    }
    for (auto _ : state) {
        for (std::int64_t frame = 1; frame <= FrameCount; ++frame) {
            auto mz = reader->getCompensatedMzTrafo(frame, false, 30.0, 25.0, true);
            auto mobility = reader->getMobTrafo(frame);
            benchmark::DoNotOptimize(mz.get());
            benchmark::DoNotOptimize(mobility.get());
        }
    }
    state.counters["frames/s"] = benchmark::Counter(
        static_cast<double>(FrameCount) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    boost::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadFrames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
