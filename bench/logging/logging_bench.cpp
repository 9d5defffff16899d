// Cost of log statements and of stack captures.
//
// The benchmark configures the logging library through a temporary file named
// by VEXO_LOGGING_LOGCONF_PATH: root level INFO on a rolling file sink, and a
// logger that feeds the same kind of file through an asynchronous sink.

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = boost::filesystem;
using vexo::logging::Logger;

// Set by main before writeConfiguration, which builds the log file paths from it.
fs::path benchDir;

void BM_DisabledStatement(benchmark::State& state) {
    // The configuration has no entry for this name, so the root settings apply: level INFO, which
    // shuts out this DEBUG statement, and the file sink.
    const Logger log = Logger::getLogger("vexo.bench.File");
    long i = 0;
    for (auto _ : state) {
        VEXO_LOG_DEBUG(log) << "value " << ++i << " of " << 3.25;
    }
    benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_DisabledStatement);

// Same statement and logger as in BM_DisabledStatement, but at INFO, so the gap between the two is
// the cost of a record that is really written.
void BM_EnabledRecordToFileSink(benchmark::State& state) {
    const Logger log = Logger::getLogger("vexo.bench.File");
    long i = 0;
    for (auto _ : state) {
        VEXO_LOG_INFO(log) << "value " << ++i << " of " << 3.25;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledRecordToFileSink);

// Statement, stream and record line, handed to a sink that discards it.
void BM_EnabledRecordFormattingOnly(benchmark::State& state) {
    // The name has to match the logger entry in writeConfiguration that leads to the discard sink.
    // With another name the record would go to the root's file sink and file output would be timed
    // too.
    const Logger log = Logger::getLogger("vexo.bench.Discard");
    long i = 0;
    for (auto _ : state) {
        VEXO_LOG_INFO(log) << "value " << ++i << " of " << 3.25;
    }
}
BENCHMARK(BM_EnabledRecordFormattingOnly);

// The default CPU time is that of the benchmark thread alone, so work the sink does on another
// thread does not show in it. The sink writes to a log file of its own, apart from the one of the
// root sink.
void BM_EnabledRecordThroughAsyncSink(benchmark::State& state) {
    const Logger log = Logger::getLogger("vexo.bench.Async");
    long i = 0;
    for (auto _ : state) {
        VEXO_LOG_INFO(log) << "value " << ++i << " of " << 3.25;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledRecordThroughAsyncSink);

// One capture is made and dropped before the loop, so that setup done only on the first capture is
// not timed.
void BM_StackTraceCapture(benchmark::State& state) {
    { vexo::diag::StackTrace warmUp; }
    std::size_t frames = 0;
    for (auto _ : state) {
        vexo::diag::StackTrace trace;
        frames = trace.frames.size();
        benchmark::DoNotOptimize(trace);
    }
    // Depth of the last capture, so that the time can be read against the number of frames walked.
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_StackTraceCapture)->Unit(benchmark::kMicrosecond);

// Kept out of line so that the exception crosses a real call and the trace has a frame for this
// function.
[[gnu::noinline]] void throwOne() { VEXO_THROW(std::runtime_error("processing event")); }

// Each iteration covers building the exception, the capture, the unwinding out of throwOne and the
// catch. VEXO_THROW has to throw something that derives from std::runtime_error, or the handler
// would not match and the program would end.
void BM_ThrowWithStackTrace(benchmark::State& state) {
    for (auto _ : state) {
        try {
            throwOne();
        } catch (const std::runtime_error& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
}
BENCHMARK(BM_ThrowWithStackTrace)->Unit(benchmark::kMicrosecond);

// The first capture on a fresh thread (worker threads throw too).
void BM_CaptureOnANewThread(benchmark::State& state) {
    // Starting and joining the thread are part of the time, so subtract them when comparing with
    // BM_StackTraceCapture. The default CPU column leaves out the new thread; read the wall time.
    // The join is required, as destroying a joinable std::thread terminates the program.
    for (auto _ : state) {
        std::thread([] {
            vexo::diag::StackTrace trace;
            benchmark::DoNotOptimize(trace);
        }).join();
    }
}
BENCHMARK(BM_CaptureOnANewThread)->Unit(benchmark::kMicrosecond);

// Writes the sinks and loggers that the benchmarks above look up by name. Size limits of 10M with
// two backups keep each log at about 30 MB however many iterations run; the rollovers are part of
// the measured time.
void writeConfiguration(const fs::path& file) {
    const std::string log = (benchDir / "bench.log").string();
    const std::string asyncLog = (benchDir / "bench-async.log").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the logging library reads it.
    std::ofstream(file.string())
        << "<vexo-logconf>"
           "<sink name=\"file\" class=\"vexo.logging.RollingFileSink\"><file-path>"
        << log
        << "</file-path><max-file-size>10M</max-file-size><max-backups>2</max-backups></sink>"
           "<sink name=\"asyncfile\" class=\"vexo.logging.RollingFileSink\"><file-path>"
        << asyncLog
        << "</file-path><max-file-size>10M</max-file-size><max-backups>2</max-backups></sink>"
           "<sink name=\"async\" class=\"vexo.logging.AsyncSink\"><sink ref=\"asyncfile\"/></sink>"
           "<sink name=\"discard\" class=\"vexo.logging.DebugOutputSink\"/>"
           "<root level=\"INFO\"><sink ref=\"file\"/></root>"
           "<logger name=\"vexo.bench.Discard\"><sink ref=\"discard\"/></logger>"
           "<logger name=\"vexo.bench.Async\"><sink ref=\"async\"/></logger>"
           "</vexo-logconf>";
}

}  // namespace

int main(int argc, char** argv) {
    benchDir = fs::temp_directory_path() / fs::unique_path("logging-bench-%%%%-%%%%");
    fs::create_directories(benchDir);
    const fs::path conf = benchDir / "bench-logconf.xml";
    // The order is fixed: the file is written, then the environment variable names it, then the
    // first getLogger call loads it. A logger requested earlier would be set up without this
    // configuration.
    writeConfiguration(conf);
    ::setenv("VEXO_LOGGING_LOGCONF_PATH", conf.string().c_str(), 1);
    (void)Logger::getLogger("vexo.bench.File");  // loads the configuration

    // Initialize takes the flags it knows out of argv, so whatever remains is reported as
    // unrecognized and ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Done last, because the sinks write into this directory while the benchmarks run.
    fs::remove_all(benchDir);
    return 0;
}
