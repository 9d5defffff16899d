// Running the program zarn on one acquisition in a resource-limited child process, and
// classifying the run by its exit, its log records and its outputs.
#include "program.hpp"

#include "vexo/sys/parse_number.hpp"
#include "vexo/testing/child_process.hpp"
#include "vexo/zarn/zarn-cmdline/testing/example_options.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vexo::damage {

namespace fs = std::filesystem;

namespace {

constexpr int kExecFailed = 127;

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/// The lines of the text, without their line ends.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string shortened(std::string text) {
    if (text.size() > 400) text = text.substr(0, 400) + " ...";
    return text;
}

/// What the program said when it gave up: its exception's text (the record "what() = …"), else
/// the last event it printed (an aborting event ends the run), else its last ERROR record, else
/// its last line.
std::string errorMessage(const std::string& output) {
    static const std::string kWhat = "what() = ", kEvent = "Event during processing: ";
    std::string last, lastError, lastEvent;
    for (const auto& line : linesOf(output)) {
        if (const auto at = line.find(kWhat); at != std::string::npos) return shortened(line.substr(at + kWhat.size()));
        if (const auto at = line.find(kEvent); at != std::string::npos) lastEvent = line.substr(at + kEvent.size());
        if (line.find("] [ERROR] ") != std::string::npos || line.find("] [FATAL] ") != std::string::npos)
            lastError = line;
        if (!line.empty()) last = line;
    }
    if (!lastEvent.empty()) return shortened(lastEvent);
    return shortened(lastError.empty() ? (last.empty() ? "(no message)" : last) : lastError);
}

bool isAllocationFailure(const std::string& message) {
    static const char* const marks[] = {"bad_alloc",       "length_error",      "max_size()",
                                        "vector::reserve", "_M_default_append", "basic_string::_M_create"};
    for (const char* mark : marks)
        if (message.find(mark) != std::string::npos) return true;
    return false;
}

}  // namespace

std::vector<std::string> programArguments(const std::string& format, const fs::path& set) {
    std::vector<std::string> arguments = {"--ff", format == "ruv" ? "3d" : "4d", "-i", set.string()};
    const std::vector<std::string> options = zarn::testing::exampleRunOptions();
    arguments.insert(arguments.end(), options.begin(), options.end());
    // Without raster clusters de-isotoping runs on string clusters with a mobility tolerance
    // of 0 and finds almost no isotopes.
    if (format != "ruv") arguments.push_back("--MsDeisotoping.timsRasterClusters");
    return arguments;
}

ProgramRun runProgram(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& runDirectory,
                      const Limits& limits) {
    fs::create_directories(runDirectory);
    const fs::path log = runDirectory / "output.log";
    // Everything the child needs is made before the fork.
    std::vector<std::string> texts = {program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    // At most two malloc arenas: otherwise every thread that allocates reserves one of 64 MB of
    // address space, and a run on many cores exceeds the address-space limit with any input.
    // The limit is here to catch what the damage makes the program allocate.
    // Temporary files (the older format's temporary caches) go to a directory of the run's own,
    // so that what a run leaves there is seen.
    const fs::path temporaries = runDirectory / "tmp";
    fs::create_directories(temporaries);
    std::vector<std::string> environment = {"MALLOC_ARENA_MAX=2", "TMPDIR=" + temporaries.string()};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "MALLOC_ARENA_MAX=", 17) != 0 && std::strncmp(*e, "TMPDIR=", 7) != 0)
            environment.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string directory = runDirectory.string(), logName = log.string();

    testing::ChildLimits childLimits;
    childLimits.wallSeconds = limits.wallSeconds;
    childLimits.cpuSeconds = limits.cpuSeconds;
    childLimits.addressSpace = limits.addressSpace;
    const auto child = testing::runInChild(
        [&](std::string&) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(logName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || ::chdir(directory.c_str()) != 0) return kExecFailed;
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(in);
            ::close(out);
            ::execve(argv[0], argv.data(), envp.data());
            static const char message[] = "damage-run: cannot execute the program\n";
            [[maybe_unused]] const auto n = ::write(2, message, sizeof message - 1);
            return kExecFailed;
        },
        childLimits);
    ProgramRun run;
    run.finished = child.finished;
    run.status = child.status;
    run.cpuSeconds = child.cpuSeconds;
    run.seconds = child.seconds;
    run.output = readText(log);
    return run;
}

ProgramOutputs findOutputs(const fs::path& set) {
    ProgramOutputs outputs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(set, ec)) {
        if (!e.is_regular_file()) continue;
        if (e.path().extension() == ".features") outputs.features = e.path();
        if (e.path().extension() == ".mgf") outputs.mgf = e.path();
    }
    return outputs;
}

std::string firstErrorRecord(const std::string& output) {
    for (const auto& line : linesOf(output)) {
        if (line.find("] [ERROR] ") != std::string::npos || line.find("] [FATAL] ") != std::string::npos)
            return shortened(line);
    }
    return "";
}

std::string firstUnacceptedErrorRecord(const std::string& output, const ProgramOutputs& outputs) {
    static const std::string kPrecursor = "Precursor #", kNull = ": isolation m/z is NULL.";
    for (const auto& line : linesOf(output)) {
        if (line.find("] [ERROR] ") == std::string::npos && line.find("] [FATAL] ") == std::string::npos) continue;
        const auto at = line.find(kPrecursor);
        if (at != std::string::npos && line.ends_with(kNull)) {
            const std::string id =
                line.substr(at + kPrecursor.size(), line.size() - kNull.size() - at - kPrecursor.size());
            const auto number = sys::parseNumber<long long>(id);
            if (number && !outputsHoldPrecursor(outputs, *number)) continue;
        }
        return shortened(line);
    }
    return "";
}

Verdict classifyProgramRun(const ProgramRun& run, const ProgramOutputs& outputs) {
    if (!run.finished) return {Outcome::Failure, "timeout after " + std::to_string(int(run.seconds)) + " s"};
    if (WIFSIGNALED(run.status)) {
        const int sig = WTERMSIG(run.status);
        return {Outcome::Failure, std::string("signal ") + ::strsignal(sig) + (sig == SIGXCPU ? " (CPU limit)" : "")};
    }
    const int code = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
    if (code == 1) {
        const std::string message = errorMessage(run.output);
        if (isAllocationFailure(message)) return {Outcome::Failure, "allocation failure: " + message};
        return {Outcome::CleanError, message};
    }
    if (code != 0) return {Outcome::Failure, "abnormal exit " + std::to_string(code) + ": " + errorMessage(run.output)};
    const std::string implausible = implausibleOutput(outputs);
    const std::string error = firstUnacceptedErrorRecord(run.output, outputs);
    if (!implausible.empty())
        return {Outcome::ImplausibleOutput, implausible + (error.empty() ? "" : "; and the record " + error)};
    if (!error.empty()) return {Outcome::ErrorRecord, error};
    return {Outcome::Plausible, std::to_string(featureCount(outputs.features)) + " features"};
}

}  // namespace vexo::damage
