// damage-run: damages generated acquisitions of both formats with seeded damage, reads
// each in a resource-limited child process (or, with --target program, runs the program
// zarn on it end to end) and prints a table of damage kind against outcome; exits 1 when
// any variant is a failure, naming the seed that reproduces it. A program run finds beside the
// damaged set the outputs of a complete run on the undamaged set it was made of: a run that
// fails must leave them byte for byte, and no run that ends by itself may leave a temporary in
// the set or in its temporary directory.
//
//   damage-run [--target readers|program] [--zarn PATH] [--format tims|ruv|both] [--count N]
//              [--seed S] [--jobs J] [--only I] [--keep DIR] [--keep-all] [--messages]

#include "damage.hpp"
#include "program.hpp"

#include <vexo/cli/options.hpp>
#include <vexo/logging/logger.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace {

using namespace vexo::damage;
namespace fs = std::filesystem;

enum class Target { Readers, Program };

struct Settings {
    Target target = Target::Readers;
    fs::path zarn;  ///< the program, for Target::Program
    std::vector<std::string> formats;
    std::uint64_t count = 300, seed = 1;
    unsigned jobs = 4;
    std::optional<std::uint64_t> only;
    std::optional<fs::path> keep;
    bool keepAll = false;   ///< keep every variant, not only the failing ones
    bool messages = false;  ///< print the error text of every clean error
};

struct Result {
    std::uint64_t index = 0;
    std::size_t kind = 0;
    Outcome outcome = Outcome::Failure;
    std::string description, detail;
    // Program runs: what the run left of the earlier complete outputs.
    bool failedRun = false;       ///< exit 1
    bool outputsKept = false;     ///< a failed run left the earlier outputs byte for byte
    std::size_t temporaries = 0;  ///< temporaries left by a run that ended by itself
};

/// The bytes of the outputs of a complete run on an undamaged base set; a missing output is
/// one the run did not write.
struct CompleteOutputs {
    std::optional<std::string> features, mgf;
};

/// The complete runs' outputs by base set name, made before the workers start.
std::map<std::string, CompleteOutputs>& completeOutputs() {
    static std::map<std::string, CompleteOutputs> outputs;
    return outputs;
}

std::optional<std::string> bytesOf(const fs::path& file) {
    if (file.empty()) return std::nullopt;
    const auto bytes = readBytes(file);
    return std::string(bytes.begin(), bytes.end());
}

/// FNV-1a of the bytes, as hexadecimal text.
std::string hashText(const std::string& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

std::string oneLine(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return text;
}

/// The input files' types and bytes, and (when `listing`) the names in the directory.
std::string snapshot(const fs::path& dir, const Format& format, bool listing) {
    std::ostringstream s;
    for (const auto& name : format.inputs) {
        std::error_code ec;
        const auto st = fs::symlink_status(dir / name, ec);
        s << name << ':' << int(st.type()) << ':';
        if (st.type() == fs::file_type::regular) {
            const auto bytes = readBytes(dir / name);
            s << std::string(bytes.begin(), bytes.end());
        }
        s << '\n';
    }
    if (listing) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        for (const auto& n : names) s << n << '\n';
    }
    return s.str();
}

/// The limits of one run of the program: its threads share the CPU limit, and the sets are
/// small enough that a run needs a fraction of a second.
Limits programLimits() {
    Limits limits;
    limits.cpuSeconds = 20.0;
    return limits;
}

/// Reads the set at `dir` in a child (readers), or runs the program on it in `runDirectory`
/// (its run in `programRun`).
Verdict check(const Format& format, const Settings& settings, const fs::path& dir, const fs::path& runDirectory,
              ProgramRun& programRun) {
    if (settings.target == Target::Readers) return runChild([&] { return format.read(dir); }, Limits{});
    programRun = runProgram(settings.zarn, programArguments(format.name, dir), runDirectory, programLimits());
    return classifyProgramRun(programRun, findOutputs(dir));
}

/// The outputs of the complete run on the base set a variant was made of (named at the start of
/// its description), put beside the variant as the program names them; the path of each output
/// with its bytes, or nothing for one the complete run did not write. Empty when the variant is
/// no directory or its base is unknown.
std::map<fs::path, std::optional<std::string>> placeEarlierOutputs(const fs::path& dir,
                                                                   const std::string& description) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return {};
    const auto found = completeOutputs().find(description.substr(0, description.find(": ")));
    if (found == completeOutputs().end()) return {};
    const std::map<fs::path, std::optional<std::string>> outputs = {
        {dir / (dir.filename().string() + ".features"), found->second.features},
        {dir / (dir.stem().string() + ".mgf"), found->second.mgf}};
    for (const auto& [path, bytes] : outputs) {
        if (bytes) std::ofstream(path, std::ios::binary) << *bytes;
    }
    return outputs;
}

/// Whether the name is one of a temporary: an output's, its SQLite companions, or a partial cache.
bool isTemporaryName(const std::string& name) {
    return name.find(".new-") != std::string::npos || name.find(".partial-") != std::string::npos ||
           name.find("-ruv.sqlite") != std::string::npos;
}

/// The temporaries in the set and in the run's temporary directory, by name.
std::vector<std::string> temporariesLeft(const fs::path& dir, const fs::path& runDirectory) {
    std::vector<std::string> names;
    for (const fs::path& where : {dir, runDirectory / "tmp"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(where, ec)) {
            const std::string n = e.path().filename().string();
            if (where != dir || isTemporaryName(n)) names.push_back(n);
        }
    }
    return names;
}

/// Checks what a run that ended by itself left: no temporary, and after a failed run the earlier
/// outputs byte for byte (and no output the complete run did not write). Fills the result's
/// counts; "" or what is wrong.
std::string outputsAfterRun(const fs::path& dir, const fs::path& runDirectory,
                            const std::map<fs::path, std::optional<std::string>>& earlier, const ProgramRun& run,
                            Result& r) {
    const bool endedByItself = run.finished && WIFEXITED(run.status);
    if (!endedByItself) return "";
    const auto temporaries = temporariesLeft(dir, runDirectory);
    r.temporaries = temporaries.size();
    r.failedRun = WEXITSTATUS(run.status) == 1;
    if (r.failedRun && !earlier.empty()) {
        r.outputsKept = true;
        for (const auto& [path, bytes] : earlier) {
            std::error_code ec;
            const bool exists = fs::exists(fs::symlink_status(path, ec));
            if (exists != bytes.has_value() || (bytes && bytesOf(path) != bytes)) r.outputsKept = false;
        }
    }
    if (!temporaries.empty()) return "the run left the temporary " + temporaries.front();
    if (r.failedRun && !earlier.empty() && !r.outputsKept) return "the failed run changed the earlier outputs";
    return "";
}

Result runVariant(const Format& format, const Settings& settings, std::uint64_t index, const fs::path& work) {
    Random rng(settings.seed * 0x9E3779B97F4A7C15ull + index * 0xD1B54A32D192ED03ull + format.name.size());
    Result r;
    r.index = index;
    r.kind = index % format.kinds.size();
    const fs::path dir = work / (format.name + "-" + std::to_string(index) + ".d");
    fs::remove_all(dir);
    try {
        r.description = format.damage(rng, r.kind, dir);
    } catch (const std::exception& e) {
        r.description = std::string("damage could not be applied: ") + e.what();
    }
    // The program writes its outputs beside the input files.
    const bool listing = format.name == "tims" && settings.target == Target::Readers;
    const std::string before = snapshot(dir, format, listing);
    const fs::path runDirectory = work / (format.name + "-" + std::to_string(index) + ".run");
    const bool program = settings.target == Target::Program;
    const auto earlier =
        program ? placeEarlierOutputs(dir, r.description) : std::map<fs::path, std::optional<std::string>>{};
    ProgramRun run;
    const Verdict v = check(format, settings, dir, runDirectory, run);
    r.outcome = v.outcome;
    r.detail = v.detail;
    if (program) {
        if (const std::string wrong = outputsAfterRun(dir, runDirectory, earlier, run, r); !wrong.empty()) {
            r.outcome = Outcome::Failure;
            r.detail = wrong + " (" + r.detail + ")";
        }
    }
    if (snapshot(dir, format, listing) != before) {
        r.outcome = Outcome::Failure;
        r.detail = std::string(settings.target == Target::Readers ? "the read" : "the run") + " changed the input (" +
                   r.detail + ")";
    }
    if ((r.outcome == Outcome::Failure || settings.keepAll) && settings.keep) {
        std::error_code ec;
        fs::copy(dir, *settings.keep / dir.filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                 ec);
    }
    fs::remove_all(dir);
    fs::remove_all(runDirectory);
    return r;
}

/// Runs the variants of one format in `jobs` worker processes; each writes its results
/// to a file of its own.
std::vector<Result> runFormat(const Format& format, const Settings& settings, const fs::path& work) {
    std::vector<std::uint64_t> indices;
    if (settings.only) {
        indices.push_back(*settings.only);
    } else {
        for (std::uint64_t i = 0; i < settings.count; ++i) indices.push_back(i);
    }
    const unsigned jobs = std::max(1u, std::min<unsigned>(settings.jobs, static_cast<unsigned>(indices.size())));
    std::vector<pid_t> workers;
    for (unsigned w = 0; w < jobs; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::ofstream out(work / ("results-" + std::to_string(w)));
            for (std::size_t k = w; k < indices.size(); k += jobs) {
                const Result r = runVariant(format, settings, indices[k], work);
                out << r.index << '\t' << r.kind << '\t' << int(r.outcome) << '\t' << r.failedRun << '\t'
                    << r.outputsKept << '\t' << r.temporaries << '\t' << oneLine(r.description) << '\t'
                    << oneLine(r.detail) << '\n'
                    << std::flush;
            }
            ::_exit(0);
        }
        workers.push_back(pid);
    }
    for (pid_t pid : workers) ::waitpid(pid, nullptr, 0);
    std::vector<Result> results;
    for (unsigned w = 0; w < jobs; ++w) {
        std::ifstream in(work / ("results-" + std::to_string(w)));
        for (std::string line; std::getline(in, line);) {
            std::istringstream s(line);
            Result r;
            int outcome = 0;
            std::string field;
            std::getline(s, field, '\t');
            r.index = std::stoull(field);
            std::getline(s, field, '\t');
            r.kind = std::stoul(field);
            std::getline(s, field, '\t');
            outcome = std::stoi(field);
            r.outcome = static_cast<Outcome>(outcome);
            std::getline(s, field, '\t');
            r.failedRun = field == "1";
            std::getline(s, field, '\t');
            r.outputsKept = field == "1";
            std::getline(s, field, '\t');
            r.temporaries = std::stoul(field);
            std::getline(s, r.description, '\t');
            std::getline(s, r.detail);
            results.push_back(r);
        }
    }
    return results;
}

/// One column of the table: an outcome, its heading and the tag of its detail lines (none for
/// the outcomes that are no finding).
struct Column {
    Outcome outcome;
    const char* heading;
    const char* tag;
};

std::vector<Column> columnsOf(Target target) {
    if (target == Target::Readers)
        return {{Outcome::CleanError, "clean error", nullptr},
                {Outcome::Plausible, "plausible", nullptr},
                {Outcome::Failure, "failure", "FAILURE"}};
    return {{Outcome::CleanError, "clean error", nullptr},
            {Outcome::Plausible, "plausible", nullptr},
            {Outcome::ErrorRecord, "exit 0 with ERROR", "EXIT 0 WITH ERROR"},
            {Outcome::ImplausibleOutput, "exit 0 with implausible output", "EXIT 0 WITH IMPLAUSIBLE OUTPUT"},
            {Outcome::Failure, "failure", "FAILURE"}};
}

using Counts = std::map<Outcome, std::size_t>;

/// What the program runs of one format left of the earlier complete outputs.
struct OutputCounts {
    std::size_t variants = 0, failedRuns = 0, outputsKept = 0, temporaries = 0;
};

OutputCounts outputCounts(const std::vector<Result>& results) {
    OutputCounts c;
    for (const auto& r : results) {
        ++c.variants;
        c.failedRuns += r.failedRun ? 1 : 0;
        c.outputsKept += r.outputsKept ? 1 : 0;
        c.temporaries += r.temporaries;
    }
    return c;
}

void printRow(const std::string& label, int labelWidth, const std::vector<Column>& columns, const Counts& counts) {
    std::printf("  %-*s", labelWidth, label.c_str());
    for (const auto& c : columns) {
        const auto found = counts.find(c.outcome);
        std::printf(" %*zu", std::max(8, static_cast<int>(std::strlen(c.heading))),
                    found == counts.end() ? std::size_t{0} : found->second);
    }
    std::printf("\n");
}

void printHeading(const char* label, int labelWidth, const std::vector<Column>& columns) {
    std::printf("  %-*s", labelWidth, label);
    for (const auto& c : columns) std::printf(" %*s", std::max(8, static_cast<int>(std::strlen(c.heading))), c.heading);
    std::printf("\n");
}

/// Prints the table of one format and the findings; the outcome counts.
Counts report(const Format& format, const Settings& settings, const std::vector<Result>& results) {
    const auto columns = columnsOf(settings.target);
    std::map<std::size_t, Counts> table;
    Counts total;
    for (const auto& r : results) {
        ++table[r.kind][r.outcome];
        ++total[r.outcome];
    }
    const bool program = settings.target == Target::Program;
    std::printf("damage-run: %s%s, %zu variants, seed %llu\n", program ? "program on " : "", format.name.c_str(),
                results.size(), static_cast<unsigned long long>(settings.seed));
    printHeading("damage kind", 36, columns);
    for (const auto& [kind, counts] : table) printRow(format.kinds[kind], 36, columns, counts);
    if (program) printRow("all kinds", 36, columns, total);
    if (settings.messages) {
        for (const auto& r : results) {
            if (r.outcome != Outcome::CleanError) continue;
            std::printf("MESSAGE %s #%llu (%s; %s): %s\n", format.name.c_str(),
                        static_cast<unsigned long long>(r.index), format.kinds[r.kind].c_str(), r.description.c_str(),
                        r.detail.c_str());
        }
    }
    for (const auto& c : columns) {
        if (c.tag == nullptr) continue;
        for (const auto& r : results) {
            if (r.outcome != c.outcome) continue;
            std::printf("%s %s #%llu (%s; %s): %s\n  reproduce: damage-run%s --format %s --seed %llu --only %llu\n",
                        c.tag, format.name.c_str(), static_cast<unsigned long long>(r.index),
                        format.kinds[r.kind].c_str(), r.description.c_str(), r.detail.c_str(),
                        program ? " --target program" : "", format.name.c_str(),
                        static_cast<unsigned long long>(settings.seed), static_cast<unsigned long long>(r.index));
        }
    }
    std::fflush(stdout);
    return total;
}

/// The number of variants that are findings (the outcomes with a tag).
std::size_t findings(Target target, const Counts& counts) {
    std::size_t n = 0;
    for (const auto& c : columnsOf(target)) {
        const auto found = counts.find(c.outcome);
        if (c.tag != nullptr && found != counts.end()) n += found->second;
    }
    return n;
}

/// Runs the program on a copy of every undamaged base set: each must end plausibly, or the
/// classification of the damaged variants would mean nothing. Keeps the outputs of each run as
/// the earlier outputs of the variants made of that set; prints the feature counts and hashes.
void checkUndamaged(const Format& format, const Settings& settings, const std::vector<fs::path>& bases,
                    const fs::path& work) {
    for (const auto& base : bases) {
        const fs::path dir = work / ("undamaged-" + base.filename().string());
        copySet(base, dir);
        const ProgramRun run =
            runProgram(settings.zarn, programArguments(format.name, dir), work / "undamaged.run", programLimits());
        const Verdict v = classifyProgramRun(run, findOutputs(dir));
        if (v.outcome != Outcome::Plausible)
            throw std::runtime_error("the undamaged set " + base.filename().string() +
                                     " does not run plausibly: " + v.detail + "\n" + run.output.substr(0, 4000));
        const ProgramOutputs outputs = findOutputs(dir);
        CompleteOutputs& complete = completeOutputs()[base.filename().string()];
        complete.features = bytesOf(outputs.features);
        complete.mgf = bytesOf(outputs.mgf);
        std::printf("damage-run: undamaged %s %s: %s; feature file %s, MGF file %s\n", format.name.c_str(),
                    base.filename().string().c_str(), v.detail.c_str(),
                    complete.features ? hashText(*complete.features).c_str() : "none",
                    complete.mgf ? hashText(*complete.mgf).c_str() : "none");
        fs::remove_all(dir);
        fs::remove_all(work / "undamaged.run");
    }
}

struct FormatSummary {
    std::string name;
    Counts counts;
    OutputCounts outputs;
};

/// The outcome counts of every format, one row each, and what the runs left of the outputs of
/// the complete runs before them.
void printSummary(const Settings& settings, const std::vector<FormatSummary>& summary) {
    const auto columns = columnsOf(settings.target);
    std::printf("damage-run: program, seed %llu, every format\n", static_cast<unsigned long long>(settings.seed));
    printHeading("format   variants", 17, columns);
    for (const auto& f : summary) {
        std::size_t variants = 0;
        for (const auto& entry : f.counts) variants += entry.second;
        char label[64];
        std::snprintf(label, sizeof label, "%-8s %8zu", f.name.c_str(), variants);
        printRow(label, 17, columns, f.counts);
    }
    std::printf("damage-run: outputs of the complete run before each damaged run\n");
    std::printf("  %-8s %8s %11s %17s %17s\n", "format", "variants", "failed runs", "outputs preserved",
                "temporaries left");
    for (const auto& f : summary) {
        std::printf("  %-8s %8zu %11zu %17zu %17zu\n", f.name.c_str(), f.outputs.variants, f.outputs.failedRuns,
                    f.outputs.outputsKept, f.outputs.temporaries);
    }
    std::fflush(stdout);
}

Settings parseSettings(int argc, char** argv, bool& help) {
    namespace po = boost::program_options;
    po::options_description o(
        "usage: damage-run [options]\n"
        "damages generated acquisitions, reads each in a limited child process and prints the outcome\n"
        "by damage kind; exits 1 when any variant fails (crash, timeout, allocation failure,\n"
        "implausible output or changed input). With --target program the program zarn runs on each\n"
        "damaged acquisition end to end, and a run that ends with exit 0 but wrote implausible values\n"
        "or an ERROR record counts as a failure too, as does a run that left a temporary or failed\n"
        "and changed the outputs of the complete run before it\n\noptions");
    o.add_options()("help,h", "print this help and exit")("target", vexo::cli::withDefault("readers"),
                                                          "readers or program")(
        "zarn", po::value<std::string>(), "the program zarn (required with --target program)")(
        "format", vexo::cli::withDefault("both"), "tims, ruv or both")(
        "count", vexo::cli::withDefault("300"), "variants per format")("seed", vexo::cli::withDefault("1"), "seed")(
        "jobs", vexo::cli::withDefault("4"), "variants read at the same time, 1 to 64")(
        "only", po::value<std::string>(), "run only this variant (as a failure names it)")(
        "keep", po::value<std::string>(), "copy failing variants into this directory")(
        "keep-all", "with --keep: copy every variant, not only the failing ones")(
        "messages", "print the error text of every clean error");
    const auto vm = vexo::cli::parse(argc, argv, o);
    Settings s;
    help = vm.count("help") != 0;
    if (help) std::cout << o << "\n";
    const std::string target = vm["target"].as<std::string>();
    if (target == "program") s.target = Target::Program;
    else if (target != "readers") vexo::cli::refuse("target", "takes readers or program", target);
    if (vm.count("zarn")) s.zarn = fs::absolute(vm["zarn"].as<std::string>());
    if (s.target == Target::Program && !help && s.zarn.empty())
        throw vexo::cli::UsageError("--target program needs --zarn");
    const std::string format = vm["format"].as<std::string>();
    if (format == "both") s.formats = {"tims", "ruv"};
    else if (format == "tims" || format == "ruv") s.formats = {format};
    else vexo::cli::refuse("format", "takes tims, ruv or both", format);
    s.count = vexo::cli::number<std::uint64_t>(vm, "count", 1, 10000000);
    s.seed = vexo::cli::number<std::uint64_t>(vm, "seed");
    s.jobs = vexo::cli::number<unsigned>(vm, "jobs", 1, 64);
    if (vm.count("only")) s.only = vexo::cli::toNumber<std::uint64_t>("only", vm["only"].as<std::string>());
    if (vm.count("keep")) s.keep = fs::path(vm["keep"].as<std::string>());
    s.keepAll = vm.count("keep-all") != 0;
    if (s.keepAll && !s.keep) throw vexo::cli::UsageError("option '--keep-all' needs --keep");
    s.messages = vm.count("messages") != 0;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // Standard output carries the report only; the readers' records go to standard error
    // from WARN on.
    vexo::logging::useConfiguration(
        "<vexo-logconf><sink name=\"err\" class=\"vexo.logging.StdErrSink\"/>"
        "<root level=\"WARN\"><sink ref=\"err\"/></root></vexo-logconf>");
    Settings settings;
    try {
        bool help = false;
        settings = parseSettings(argc, argv, help);
        if (help) return 0;
    } catch (const vexo::cli::UsageError& e) {
        std::fprintf(stderr, "damage-run: %s\n", e.what());
        return 2;
    }
    const fs::path work = fs::temp_directory_path() / ("damage-run-" + std::to_string(::getpid()));
    std::size_t failures = 0;
    std::vector<FormatSummary> summary;
    try {
        if (settings.keep) fs::create_directories(*settings.keep);
        for (const auto& name : settings.formats) {
            const Format format = name == "tims" ? timsFormat() : ruvFormat();
            const fs::path formatWork = work / name;
            fs::create_directories(formatWork);
            fs::create_directories(formatWork / "base");
            const auto bases = format.prepare(formatWork / "base");
            if (settings.target == Target::Program) checkUndamaged(format, settings, bases, formatWork);
            const auto results = runFormat(format, settings, formatWork);
            const Counts counts = report(format, settings, results);
            failures += findings(settings.target, counts);
            summary.push_back({name, counts, outputCounts(results)});
        }
        if (settings.target == Target::Program) printSummary(settings, summary);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "damage-run: %s\n", e.what());
        fs::remove_all(work);
        return 2;
    }
    fs::remove_all(work);
    return failures == 0 ? 0 : 1;
}
