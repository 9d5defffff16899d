// damage-run: damages generated acquisitions of both formats with seeded damage, reads
// each in a resource-limited child process and prints a table of damage kind against
// outcome; exits 1 when any variant is a failure, naming the seed that reproduces it.
//
//   damage-run [--format tims|ruv|both] [--count N] [--seed S] [--jobs J] [--only I] [--keep DIR]

#include "damage.hpp"

#include <vexo/cli/options.hpp>
#include <vexo/logging/logger.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace {

using namespace vexo::damage;
namespace fs = std::filesystem;

struct Settings {
    std::vector<std::string> formats;
    std::uint64_t count = 300, seed = 1;
    unsigned jobs = 4;
    std::optional<std::uint64_t> only;
    std::optional<fs::path> keep;
};

struct Result {
    std::uint64_t index = 0;
    std::size_t kind = 0;
    Outcome outcome = Outcome::Failure;
    std::string description, detail;
};

std::string oneLine(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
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
    const bool listing = format.name == "tims";
    const std::string before = snapshot(dir, format, listing);
    const Verdict v = runChild([&] { return format.read(dir); }, Limits{});
    r.outcome = v.outcome;
    r.detail = v.detail;
    if (snapshot(dir, format, listing) != before) {
        r.outcome = Outcome::Failure;
        r.detail = "the read changed the input (" + r.detail + ")";
    }
    if (r.outcome == Outcome::Failure && settings.keep) {
        std::error_code ec;
        fs::copy(dir, *settings.keep / dir.filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    }
    fs::remove_all(dir);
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
                out << r.index << '\t' << r.kind << '\t' << int(r.outcome) << '\t' << oneLine(r.description) << '\t'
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
            std::getline(s, r.description, '\t');
            std::getline(s, r.detail);
            results.push_back(r);
        }
    }
    return results;
}

/// Prints the table and the failures; the number of failures.
std::size_t report(const Format& format, const Settings& settings, const std::vector<Result>& results) {
    std::map<std::size_t, std::array<std::size_t, 3>> table;
    std::size_t failures = 0;
    for (const auto& r : results) ++table[r.kind][static_cast<std::size_t>(r.outcome)];
    std::printf("damage-run: %s, %zu variants, seed %llu\n", format.name.c_str(), results.size(),
                static_cast<unsigned long long>(settings.seed));
    std::printf("  %-36s %12s %10s %8s\n", "damage kind", "clean error", "plausible", "failure");
    for (const auto& [kind, counts] : table)
        std::printf("  %-36s %12zu %10zu %8zu\n", format.kinds[kind].c_str(), counts[0], counts[1], counts[2]);
    for (const auto& r : results) {
        if (r.outcome != Outcome::Failure) continue;
        ++failures;
        std::printf("FAILURE %s #%llu (%s; %s): %s\n  reproduce: damage-run --format %s --seed %llu --only %llu\n",
                    format.name.c_str(), static_cast<unsigned long long>(r.index), format.kinds[r.kind].c_str(),
                    r.description.c_str(), r.detail.c_str(), format.name.c_str(),
                    static_cast<unsigned long long>(settings.seed), static_cast<unsigned long long>(r.index));
    }
    std::fflush(stdout);
    return failures;
}

Settings parseSettings(int argc, char** argv, bool& help) {
    namespace po = boost::program_options;
    po::options_description o(
        "usage: damage-run [options]\n"
        "damages generated acquisitions, reads each in a limited child process and prints the outcome\n"
        "by damage kind; exits 1 when any variant fails (crash, timeout, allocation failure,\n"
        "implausible output or changed input)\n\noptions");
    o.add_options()("help,h", "print this help and exit")(
        "format", vexo::cli::withDefault("both"), "tims, ruv or both")(
        "count", vexo::cli::withDefault("300"), "variants per format")("seed", vexo::cli::withDefault("1"), "seed")(
        "jobs", vexo::cli::withDefault("4"), "variants read at the same time, 1 to 64")(
        "only", po::value<std::string>(), "run only this variant (as a failure names it)")(
        "keep", po::value<std::string>(), "copy failing variants into this directory");
    const auto vm = vexo::cli::parse(argc, argv, o);
    Settings s;
    help = vm.count("help") != 0;
    if (help) std::cout << o << "\n";
    const std::string format = vm["format"].as<std::string>();
    if (format == "both")
        s.formats = {"tims", "ruv"};
    else if (format == "tims" || format == "ruv")
        s.formats = {format};
    else
        vexo::cli::refuse("format", "takes tims, ruv or both", format);
    s.count = vexo::cli::number<std::uint64_t>(vm, "count", 1, 10000000);
    s.seed = vexo::cli::number<std::uint64_t>(vm, "seed");
    s.jobs = vexo::cli::number<unsigned>(vm, "jobs", 1, 64);
    if (vm.count("only")) s.only = vexo::cli::toNumber<std::uint64_t>("only", vm["only"].as<std::string>());
    if (vm.count("keep")) s.keep = fs::path(vm["keep"].as<std::string>());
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
    try {
        if (settings.keep) fs::create_directories(*settings.keep);
        for (const auto& name : settings.formats) {
            const Format format = name == "tims" ? timsFormat() : ruvFormat();
            const fs::path formatWork = work / name;
            fs::create_directories(formatWork);
            fs::create_directories(formatWork / "base");
            format.prepare(formatWork / "base");
            failures += report(format, settings, runFormat(format, settings, formatWork));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "damage-run: %s\n", e.what());
        fs::remove_all(work);
        return 2;
    }
    fs::remove_all(work);
    return failures == 0 ? 0 : 1;
}
