// ruv-synth: writes a synthetic older-format acquisition and its ground truth.

#include <ruv_synth/ruv_synth.hpp>

#include <vexo/cli/options.hpp>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

namespace {

namespace po = boost::program_options;
using vexo::cli::number;
using vexo::cli::withDefault;

// Turns the command line into a Scenario and hands it to the generator. main() parses against the
// table built here, readOptions() converts and checks the values and loads input files, and
// generate() runs only once all that has succeeded. Usage errors end with exit status 2, failures
// while generating with 1. Numeric options carry their defaults as text, which is why "drawn" can
// stand where a number is expected.
po::options_description describeOptions() {
    po::options_description o(
        "usage: ruv-synth --out DIR.d [options]\n"
        "writes DIR.d/analysis.ruv, .ruv_idx, .ruv_xtr and DIR.truth.tsv\n\noptions");
    // One option per line.
    // clang-format off
    o.add_options()
        ("help,h", "print this help and exit")
        ("out", po::value<std::string>(), "data set directory, DIR.d (required)")
        ("seed", withDefault("1"), "random seed")
        ("spectra", withDefault("40"), "MS1 spectra, at least 1")
        ("compounds", withDefault("8"), "compounds drawn from the seed, at least 1")
        ("compounds-tsv", po::value<std::string>(), "compounds from a file with the header mass, charge, rt, width, intensity")
        ("codec", withDefault("none"), "profile compression: none, vlc, vli2, zlib or plain (any but none implies --profiles)")
        ("profiles", "write profile spectra too")
        ("msms", withDefault("0"), "MS/MS spectra after each MS1 spectrum (its most intense compounds)")
        ("msms-second-mode", po::value<std::string>(), "every second MS/MS spectrum in this acquisition mode, "
                                                       "0 to 255, instead of 2")
        ("line-kind", withDefault("1"), "line value sizes: 1 float/float, 2 double/double, 3 double/float")
        ("family", withDefault("9"), "instrument family, 0 to 65535 (512 and 513: FTMS)")
        ("width", withDefault("drawn"), "retention-time sigma of drawn compounds in s, above 0")
        ("charge", withDefault("drawn"), "charge of drawn compounds, not 0")
        ("no-noise", "no noise lines and no intensity jitter")
        ("wrap", "wrap the main file's blocks in container resources")
        ("mass-error-ppm", withDefault("0"), "stored calibrations give m/z this many ppm off the truth, -1000 to 1000")
        ("background-ions", withDefault("0"), "persistent background ions (charge 1, fixed m/z, 60-100 % of the run, "
                                              "counting noise; not in the truth), 0 to 100000")
        ("counting-noise", withDefault("0"), "counting noise: a line is GAIN x Poisson(intensity / GAIN); 0: off")
        ("mz-scatter-ppm", withDefault("0"), "m/z of every line off by a normal draw of this sigma, 0 to 1000 ppm")
        ("isotope-rt-offset", withDefault("0"), "each isotope after the first elutes up to this many s off its "
                                                "monoisotope, 0 to 1000")
        ("peaks", po::value<std::string>(), "replay this centroided peak list (tab-separated: rt, mz, intensity) "
                                            "instead of drawing compounds; line kind 3 unless given")
        ("truth", po::value<std::string>(), "with --peaks: copied beside the set as DIR.truth.tsv");
    // clang-format on
    return o;
}

ruvsynth::Codec codec(const std::string& name) {
    static const std::map<std::string, ruvsynth::Codec> codecs = {{"none", ruvsynth::Codec::None},
                                                                  {"vlc", ruvsynth::Codec::Vlc},
                                                                  {"vli2", ruvsynth::Codec::Vli2},
                                                                  {"zlib", ruvsynth::Codec::Zlib},
                                                                  {"plain", ruvsynth::Codec::PlainUnsupported}};
    const auto it = codecs.find(name);
    // refuse() must leave by throwing, since the next line would otherwise dereference the end
    // iterator. Names match exactly, including case.
    if (it == codecs.end()) vexo::cli::refuse("codec", "takes none, vlc, vli2, zlib or plain", name);
    return it->second;
}

// Later steps override earlier ones: a codec switches profiles on, and a replayed peak list
// replaces the spectrum count and perhaps the line kind. Validation therefore comes last, on the
// combined result.
ruvsynth::Scenario readOptions(const po::variables_map& vm) {
    ruvsynth::Scenario sc;
    sc.seed = number<std::uint64_t>(vm, "seed");
    sc.ms1Spectra = number<int>(vm, "spectra", 1, 10000000);
    sc.drawnCompounds = number<int>(vm, "compounds", 1, 10000000);
    sc.msmsTopN = number<int>(vm, "msms", 0, 1000);
    // Without the option the field stays empty and all MS/MS spectra keep mode 2. The range check
    // is made on an int, so the cast to eight bits loses nothing.
    if (vm.count("msms-second-mode"))
        sc.msmsSecondAcquisitionMode = static_cast<std::uint8_t>(number<int>(vm, "msms-second-mode", 0, 255));
    sc.lineKind = number<int>(vm, "line-kind", 1, 3);
    sc.family = number<std::uint16_t>(vm, "family");
    // The default text "drawn" is not a number, so defaulted() has to be asked before the
    // conversion. The field then stays empty and the width is drawn.
    if (!vm["width"].defaulted()) {
        sc.fixedWidth = number<double>(vm, "width");
        // Written as a negation so that NaN is refused too; a test for <= 0 would let it pass.
        if (!(*sc.fixedWidth > 0)) vexo::cli::refuse("width", "must be above 0", vm["width"].as<std::string>());
    }
    if (!vm["charge"].defaulted()) {
        // Negative charges are allowed, so the range spans 0 and zero needs its own check.
        sc.fixedCharge = number<int>(vm, "charge", -1000, 1000);
        if (*sc.fixedCharge == 0) vexo::cli::refuse("charge", "must not be 0", "0");
    }
    sc.profiles = vm.count("profiles") != 0;
    sc.noise = vm.count("no-noise") == 0;
    sc.wrapInContainers = vm.count("wrap") != 0;
    sc.codec = codec(vm["codec"].as<std::string>());
    // Has to follow the assignment from --profiles, which would otherwise set this back to false:
    // --codec vlc alone must still give profiles.
    if (sc.codec != ruvsynth::Codec::None) sc.profiles = true;
    sc.massErrorPpm = number<double>(vm, "mass-error-ppm", -1000.0, 1000.0);
    sc.backgroundIons = number<int>(vm, "background-ions", 0, 100000);
    sc.countingGain = number<double>(vm, "counting-noise", 0.0, 1e9);
    sc.mzScatterPpm = number<double>(vm, "mz-scatter-ppm", 0.0, 1000.0);
    sc.isotopeRtOffset = number<double>(vm, "isotope-rt-offset", 0.0, 1000.0);
    // Outside a replay nothing here would use the file, so the option is refused and not silently
    // ignored.
    if (vm.count("truth") && !vm.count("peaks"))
        vexo::cli::refuse("truth", "needs --peaks", vm["truth"].as<std::string>());
    if (vm.count("compounds-tsv")) {
        try {
            sc.compounds = ruvsynth::readCompounds(vm["compounds-tsv"].as<std::string>());
        } catch (const std::invalid_argument& e) {
            // main() catches only UsageError around this function, so a plain
            // std::invalid_argument would end the program without a message of its own. The prefix
            // names the option whose file was bad.
            throw vexo::cli::UsageError(std::string("option '--compounds-tsv': ") + e.what());
        }
    }
    if (vm.count("peaks")) {
        try {
            sc.replay = ruvsynth::readPeakList(vm["peaks"].as<std::string>());
        } catch (const std::invalid_argument& e) {
            throw vexo::cli::UsageError(std::string("option '--peaks': ") + e.what());
        }
        // Overrides --spectra: a peak list with 3 retention times gives 3 spectra, whatever number
        // was asked for.
        sc.ms1Spectra = static_cast<int>(sc.replay.size());
        // defaulted() tells an omitted option from a typed --line-kind 1, which is respected.
        if (vm["line-kind"].defaulted()) sc.lineKind = 3;  // centroids keep their double m/z
        if (vm.count("truth")) {
            sc.replayTruth = vm["truth"].as<std::string>();
            // Checked before generation starts, so a missing path or a directory counts as a usage
            // error with exit status 2.
            if (!std::filesystem::is_regular_file(*sc.replayTruth))
                vexo::cli::refuse("truth", "needs a readable file", sc.replayTruth->string());
        }
    }
    try {
        ruvsynth::validate(sc);
    } catch (const std::invalid_argument& e) {
        // No option name is put in front, as the complaint may concern several options together.
        throw vexo::cli::UsageError(e.what());
    }
    return sc;
}

}  // namespace

int main(int argc, char** argv) {
    const po::options_description options = describeOptions();
    // Declared outside the first try block because the second one needs both.
    ruvsynth::Scenario sc;
    std::string out;
    try {
        const auto vm = vexo::cli::parse(argc, argv, options);
        // Help is answered before --out is demanded, so --help works alone. The option table can
        // only describe --out as required; the check is the required() call below.
        if (vm.count("help")) {
            std::cout << options << "\n";
            return 0;
        }
        out = vexo::cli::required(vm, "out");
        sc = readOptions(vm);
    } catch (const vexo::cli::UsageError& e) {
        std::cerr << "ruv-synth: " << e.what() << "\n";
        return 2;
    }
    try {
        const auto manifest = ruvsynth::generate(sc, out);
        std::cout << "wrote " << manifest.spectra.size() << " spectra and " << manifest.compounds.size()
                  << " compounds to " << out << "\n";
    } catch (const std::exception& e) {
        std::cerr << "ruv-synth: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
