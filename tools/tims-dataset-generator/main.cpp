// make-tims-dataset: writes a synthetic ion-mobility acquisition.
#include "timsgen/generator.hpp"

#include <vexo/cli/options.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

namespace {

namespace po = boost::program_options;
using vexo::cli::number;
using vexo::cli::withDefault;

// Options that take a value are declared with text defaults, so a bad number gets past parsing
// here and is refused later by readOptions. The ranges in the help texts are typed by hand and
// repeated as the bounds given to number there, so a changed limit has to be changed in both
// places. The names offered for --corrupt come from corruptionNames(), so that list follows the
// library without an edit.
po::options_description describeOptions() {
    std::string kinds;
    for (const auto& n : timsgen::corruptionNames()) kinds += (kinds.empty() ? "" : ", ") + n;
    po::options_description o(
        "usage: make-tims-dataset --out NAME [options]\n"
        "writes NAME.d/analysis.wmx, NAME.d/analysis.wmx_bin and NAME.truth.tsv (and, with the options\n"
        "that ask for them, NAME.calibrants.tsv and NAME.precursors.tsv)\n\noptions");
    // One option per line.
    // clang-format off
    o.add_options()
        ("help,h", "print this help and exit")
        ("out", po::value<std::string>(), "path of the data set without .d (required)")
        ("compounds", withDefault("200"), "simulated compounds")
        ("minutes", withDefault("2"), "acquisition length in minutes")
        ("seed", withDefault("1"), "random seed")
        ("compression", withDefault("2"), "1 LZF scan blocks, 2 Zstandard frame blocks")
        ("schema", withDefault("3"), "schema major version, 1 to 3")
        ("msms", withDefault("none"), "MS/MS frames: none, auto or dorix (auto and dorix also write NAME.precursors.tsv)")
        ("polarity", withDefault("+"), "ion polarity, + or -")
        ("accumulation", withDefault("100"), "accumulation time in ms")
        ("ramp", withDefault("90"), "ramp time in ms")
        ("scans", withDefault("200"), "scans per frame, at least 4")
        ("period", withDefault("1"), "seconds between MS1 frames")
        ("noise", withDefault("2"), "mean noise peaks per scan, 0 to 1000")
        ("no-noise", "no noise peaks (the same as --noise 0)")
        ("no-icc", "no IMSICC_Active property")
        ("precursors-table", "AutoMsms sets also get a Precursors table")
        ("corrupt", withDefault("none"), ("faulty variant, one of: " + kinds).c_str())
        ("corrupt-frame", withDefault("5"), "frame damaged by --corrupt")
        ("resolution", withDefault("off"), "resolving power R > 0: Gaussian peaks of FWHM m/z / R (off: three-bin peaks)")
        ("timebase", withDefault("0.25"), "digitizer time base in ns, above 0 and at most 10")
        ("calibrants", "add twelve calibrant ions and write NAME.calibrants.tsv")
        ("mass-error-ppm", withDefault("0"), "stored m/z calibration off the truth by this many ppm, -1000 to 1000")
        ("temperature-drift", "frame temperatures drift; stored dC1/dC2 and the peaks follow them")
        ("mobility-error", withDefault("0"), "stored mobility calibration gives 1/K0 off by this fraction, -0.5 to 0.5")
        ("frame-id-gap", withDefault("1"), "frame ids jump by this once in the middle of the run, at least 1")
        ("background-ions", withDefault("0"), "persistent background ions (charge 1, fixed m/z and mobility, 60-100 % "
                                              "of the run, varying intensity; not in the truth), 0 to 100000")
        ("counting-noise", withDefault("0"), "counting noise: a compound's peak is GAIN x Poisson(height / GAIN); 0: off")
        ("mz-scatter-ppm", withDefault("0"), "m/z of every peak off by a normal draw of this sigma, 0 to 1000 ppm")
        ("isotope-rt-offset", withDefault("0"), "each isotope after the first elutes up to this many s off its "
                                                "monoisotope, 0 to 1000");
    // clang-format on
    return o;
}

// The match is exact and case-sensitive. No return follows refuse, so the function relies on
// refuse not coming back, and a new kind has to be added above it.
timsgen::MsMsKind msmsKind(const std::string& v) {
    if (v == "none") return timsgen::MsMsKind::None;
    if (v == "auto") return timsgen::MsMsKind::AutoMsms;
    if (v == "dorix") return timsgen::MsMsKind::Dorix;
    vexo::cli::refuse("msms", "takes none, auto or dorix", v);
}

// Turns the parsed texts into Options and stops at the first value that is refused. main has to
// check that "out" is present before calling this, because that option has no default. Flags carry
// no value and are read by their count. Checks that combine several options come after the fields
// they use have been filled.
timsgen::Options readOptions(const po::variables_map& vm) {
    timsgen::Options o;
    o.outBase = vm["out"].as<std::string>();
    o.compounds = number<unsigned>(vm, "compounds");
    o.minutes = number<double>(vm, "minutes", 1e-6, 1e6);
    o.seed = number<std::uint64_t>(vm, "seed");
    o.compression = number<int>(vm, "compression", 1, 2);
    o.schemaMajor = number<int>(vm, "schema", 1, 3);
    o.msms = msmsKind(vm["msms"].as<std::string>());
    const std::string polarity = vm["polarity"].as<std::string>();
    // The whole text is compared first, so an empty value or one such as "+x" is refused and
    // polarity[0] is then the complete answer.
    if (polarity != "+" && polarity != "-") vexo::cli::refuse("polarity", "takes + or -", polarity);
    o.polarity = polarity[0];
    o.accumulationTime = number<double>(vm, "accumulation", 0.0, 1e6);
    o.rampTime = number<double>(vm, "ramp", 0.0, 1e6);
    o.numScans = number<unsigned>(vm, "scans", 4, 100000);
    // The lower bound above 0 keeps the divisions by framePeriod at the end of this function
    // finite.
    o.framePeriod = number<double>(vm, "period", 1e-6, 1e6);
    // --no-noise wins over --noise, whose value is then not even parsed.
    o.noisePerScan = vm.count("no-noise") ? 0.0 : number<double>(vm, "noise", 0.0, 1000.0);
    o.iccProperty = vm.count("no-icc") == 0;
    o.autoMsmsPrecursorsTable = vm.count("precursors-table") != 0;
    const std::string corruption = vm["corrupt"].as<std::string>();
    // main's first try block catches only UsageError, so the library's invalid_argument is turned
    // into a refusal here; otherwise an unknown name would escape main.
    try {
        o.corruption = timsgen::corruptionFromName(corruption);
    } catch (const std::invalid_argument&) {
        vexo::cli::refuse("corrupt", "takes one of the names --help lists", corruption);
    }
    o.corruptFrame = number<std::int64_t>(vm, "corrupt-frame");
    // The default text "off" is not a number, so the value is parsed only when the user gave one;
    // without it the field keeps the default that Options sets.
    if (!vm["resolution"].defaulted()) {
        o.resolution = number<double>(vm, "resolution", 0.0, 1e9);
        // The range given to number begins at 0, so 0 itself is refused here. The negated
        // comparison also catches NaN.
        if (!(o.resolution > 0.0))
            vexo::cli::refuse("resolution", "needs a number above 0", vm["resolution"].as<std::string>());
    }
    o.timeBase = number<double>(vm, "timebase", 0.0, 10.0);
    if (!(o.timeBase > 0.0)) vexo::cli::refuse("timebase", "needs a number above 0", vm["timebase"].as<std::string>());
    // A smaller time base means more bins over the same flight time, so the limit comes from the
    // size of the index. finestTimeBase takes the options as filled so far, and the limit it
    // returns is also put into the message.
    if (o.timeBase < timsgen::finestTimeBase(o)) {
        std::ostringstream need;
        need << "needs a number of at least " << std::setprecision(3) << timsgen::finestTimeBase(o)
             << " (finer bins do not fit 32-bit indices)";
        vexo::cli::refuse("timebase", need.str(), vm["timebase"].as<std::string>());
    }
    o.calibrants = vm.count("calibrants") != 0;
    o.massErrorPpm = number<double>(vm, "mass-error-ppm", -1000.0, 1000.0);
    o.temperatureDrift = vm.count("temperature-drift") != 0;
    o.mobilityError = number<double>(vm, "mobility-error", -0.5, 0.5);
    o.frameIdGap = number<std::int64_t>(vm, "frame-id-gap", 1, 1000000000);
    o.backgroundIons = number<unsigned>(vm, "background-ions", 0, 100000);
    o.countingGain = number<double>(vm, "counting-noise", 0.0, 1e9);
    o.mzScatterPpm = number<double>(vm, "mz-scatter-ppm", 0.0, 1000.0);
    o.isotopeRtOffset = number<double>(vm, "isotope-rt-offset", 0.0, 1000.0);
    // Counts whole frame periods: 2 minutes at 1 s give 120 frames and pass, while 0.1 minutes
    // give 6 and are refused. Neither option can be judged alone, so the check has to wait until
    // both are read.
    if (o.calibrants && std::floor(o.minutes * 60.0 / o.framePeriod) < 12.0)
        throw vexo::cli::UsageError("option '--calibrants' needs at least 12 MS1 frames (see --minutes and --period)");
    // The separate ranges would still allow 1e6 minutes at 1e-6 s, which is 6e13 frames, so the
    // quotient needs its own limit.
    if (o.minutes * 60.0 / o.framePeriod > 1e8)
        vexo::cli::refuse("minutes", "with --period gives more than 1e8 MS1 frames", vm["minutes"].as<std::string>());
    return o;
}

}  // namespace

// Exit codes are 0 for success or help, 2 for a wrong command line and 1 for a failure while
// generating, so scripts can tell the last two apart.
int main(int argc, char** argv) {
    const po::options_description options = describeOptions();
    timsgen::Options o;
    try {
        const auto vm = vexo::cli::parse(argc, argv, options);
        // Help is answered before "out" is required; in the other order --help alone would end as
        // a usage error.
        if (vm.count("help")) {
            std::cout << options << "\n";
            return 0;
        }
        vexo::cli::required(vm, "out");
        o = readOptions(vm);
    } catch (const vexo::cli::UsageError& e) {
        std::cerr << "make-tims-dataset: " << e.what() << "\n";
        return 2;
    }
    // The report below reads only counts and paths from the Dataset, not the recorded pairs that
    // the tests compare, so they are not asked for.
    o.keepPairs = false;
    try {
        // steady_clock does not jump when the system time is set, so the difference cannot turn
        // negative.
        const auto start = std::chrono::steady_clock::now();
        const timsgen::Dataset d = timsgen::generate(o);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << "wrote " << d.directory << " (" << d.frames.size() << " frames, " << d.totalPairs << " peaks, "
                  << d.precursors.size() << " precursors) and " << d.truthFile << " in " << s << " s\n";
    } catch (const std::exception& e) {
        std::cerr << "make-tims-dataset: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
