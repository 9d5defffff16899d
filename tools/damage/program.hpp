#pragma once
// The program-level damage run: the program zarn end to end on a damaged acquisition, in a
// resource-limited child process, and the classification of what it left behind: its exit,
// its log records and the values in its feature file and MGF file.
//
//   const ProgramRun run = runProgram(zarn, programArguments("tims", dir), dir.parent_path() / "run", limits);
//   const Verdict v = classifyProgramRun(run, findOutputs(dir));

#include "damage.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexo::damage {

/// What one run of the program did.
struct ProgramRun {
    bool finished = false;    ///< false: killed at the wall-clock limit
    int status = 0;           ///< as from waitpid
    std::string output;       ///< standard output and standard error together
    double cpuSeconds = 0.0;  ///< user and system time of the run
    double seconds = 0.0;     ///< wall-clock time
};

/// The outputs a run leaves in the acquisition's directory; empty paths for missing ones.
struct ProgramOutputs {
    std::filesystem::path features;  ///< "<set>.features"
    std::filesystem::path mgf;       ///< "<name>.mgf"
};

/// The command line (after the program) of a run on `set` for the format "tims" (4d, raster
/// clusters) or "ruv" (3d): the options of the examples, with the MGF and the feature file.
std::vector<std::string> programArguments(const std::string& format, const std::filesystem::path& set);

/// Runs the program with `arguments` in the new working directory `runDirectory` under the
/// limits (CPU time, address space, wall-clock time), its input from /dev/null, at most two
/// malloc arenas (MALLOC_ARENA_MAX=2) and its temporary files in `runDirectory`/tmp (TMPDIR).
/// Throws std::runtime_error when no child can be made.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& runDirectory, const Limits& limits);

ProgramOutputs findOutputs(const std::filesystem::path& set);

/// "" when every m/z, retention time, mobility and isolation value of the outputs is
/// plausible: finite, and above 0 for m/z, mobility and isolation values, at least 0 for
/// retention times (a first frame may be recorded at time 0); otherwise the first value that
/// is not, naming the file, the table or block and the value. An unreadable feature file or
/// MGF line is implausible too.
std::string implausibleOutput(const ProgramOutputs& outputs);

/// The first log record at ERROR or FATAL in the output, or "".
std::string firstErrorRecord(const std::string& output);

/// Whether the outputs hold the precursor: a `Precursor` row of the feature file with that
/// PrecursorId, or an MGF block whose SCANS line names it.
bool outputsHoldPrecursor(const ProgramOutputs& outputs, long long precursorId);

/// The first log record at ERROR or FATAL in the output that is not accepted, or "". Accepted
/// is "Precursor #<id>: isolation m/z is NULL." when the outputs do not hold that precursor:
/// the program names the unmeasured precursor and leaves it out.
std::string firstUnacceptedErrorRecord(const std::string& output, const ProgramOutputs& outputs);

/// Number of features in the feature file, 0 without one.
long long featureCount(const std::filesystem::path& features);

/// Classifies a run: a timeout, a signal, an allocation failure or an exit code other than 0
/// and 1 is a failure; exit 1 a clean error (detail: the message); exit 0 with implausible
/// values in the outputs "implausible output", exit 0 with an ERROR record that is not accepted
/// (firstUnacceptedErrorRecord) "ERROR record", otherwise plausible (detail: the number of
/// features).
Verdict classifyProgramRun(const ProgramRun& run, const ProgramOutputs& outputs);

}  // namespace vexo::damage
