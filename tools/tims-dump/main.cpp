// tims-dump: prints the scans of one frame with index, intensity, m/z and 1/K0.
#include "vexo/io/tims/wmx_reader.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <vexo/cli/options.hpp>

#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace po = boost::program_options;

// Holds just the options that the help text shows. The positional dataset argument is left out
// here and added by main to a second set, so it is parsed without being listed.
po::options_description describeOptions() {
    po::options_description o(
        "usage: tims-dump --frame ID [--raw] ANALYSIS.d\n"
        "prints every scan of the frame: scan number, 1/K0, then one line per peak with index,\n"
        "intensity and m/z (intensities normalised as the reader's default unless --raw is given)\n\noptions");
    // One option per line.
    // clang-format off
    o.add_options()
        ("help,h", "print this help and exit")
        ("frame", po::value<std::string>(), "id of the frame to print (required)")
        ("raw", "raw intensities");
    // clang-format on
    return o;
}

}  // namespace

// The exit status tells callers what went wrong: 0 for success or help, 2 for a UsageError on the
// command line, 1 for a missing frame, a bad scan count or an exception while reading.
int main(int argc, char** argv) {
    using namespace vexo::io::tims;
    const po::options_description options = describeOptions();
    po::options_description all;
    all.add(options).add_options()("dataset", po::value<std::vector<std::string>>(), "ANALYSIS.d");
    po::positional_options_description positional;
    // With -1 the number of positional arguments is unlimited, so a second path gets through the
    // parser and is rejected by the size check below with its own message.
    positional.add("dataset", -1);
    std::string dir;
    long long frameId = -1;
    bool raw = false;
    try {
        const auto vm = vexo::cli::parse(argc, argv, all, positional);
        // Must come before the checks on frame and dataset, so that --help works alone.
        if (vm.count("help")) {
            std::cout << options << "\n";
            return 0;
        }
        frameId = vexo::cli::toNumber<long long>("frame", vexo::cli::required(vm, "frame"), 0);
        raw = vm.count("raw") != 0;
        // The count test comes first because as() throws when the option was not given; an empty
        // vector then fails the size check.
        const auto sets =
            vm.count("dataset") ? vm["dataset"].as<std::vector<std::string>>() : std::vector<std::string>{};
        if (sets.size() != 1) throw vexo::cli::UsageError("exactly one ANALYSIS.d is needed");
        dir = sets.front();
    } catch (const vexo::cli::UsageError& e) {
        std::cerr << "tims-dump: " << e.what() << "\n";
        return 2;
    }
    try {
        WmxReader reader(dir, boost::none);
        auto db = reader.getDatabase();
        CppSQLite3Query q =
            db->execQuery("SELECT NumScans, Time, MsMsType FROM Frames WHERE Id=" + std::to_string(frameId));
        if (q.eof()) {
            std::cerr << "tims-dump: frame " << frameId << " does not exist\n";
            return 1;
        }
        const std::int64_t scans = q.getInt64Field(0, 0);
        // Checked while still 64 bits wide, because the cast below would wrap: with a 32-bit
        // unsigned, 4294967296 would become 0 scans and -1 would become 4294967295.
        if (scans < 0 || scans > std::numeric_limits<unsigned>::max()) {
            std::cerr << "tims-dump: frame " << frameId << " has NumScans " << scans << ", not a scan count\n";
            return 1;
        }
        const auto numScans = static_cast<unsigned>(scans);
        std::printf("frame %lld time %.4f s msmstype %d scans %u\n", frameId, q.getFloatField(1, 0.0),
                    q.getIntField(2, 0), numScans);
        vexo::algorithm::DataFrame<int, int> frame;
        ScanSink sink;
        // Decoding starts at scan 0, so the loop below can use a position in the frame directly as
        // the scan number for the mobility conversion.
        reader.decodeScanRange(frameId, 0, numScans, sink, frame,
                               raw ? NormalizationType::Raw : NormalizationType::ReaderDefault);
        // Both are never empty: a frame without calibration is an error of the reader.
        const auto mz = reader.getMzTrafo(frameId, true);
        const auto mob = reader.getMobTrafo(frameId);
        for (std::size_t s = 0; s < frame.numScans(); ++s) {
            auto [idx, val] = frame.scan(s);
            // Scans without peaks print nothing, so the scan numbers in the output can have gaps.
            if (idx.empty()) continue;
            std::printf("scan %zu 1/K0 %.6f peaks %zu\n", s, mob->scanNumberToOneOverK0(static_cast<double>(s)),
                        idx.size());
            for (std::size_t i = 0; i < idx.size(); ++i) {
                // idx and val run in parallel: entry i of both describes one peak, and the m/z is
                // computed from the same index that is printed.
                std::printf("  %d\t%d\t%.6f\n", idx[i], val[i], mz->DIndexToMass(idx[i]));
            }
        }
    } catch (const std::exception& e) {
        // Lines printed before the exception stay on stdout, so a script must check the exit
        // status to know that the dump is complete.
        std::cerr << "tims-dump: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
