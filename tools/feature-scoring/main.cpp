// score-features: how well the features of a .features file find the compounds of a
// generator's truth file.
//
//   score-features F.features T.truth.tsv [--ppm 5] [--rt-window w] [--mobility-window m]
//                  [--min-rel-intensity r] [--min-isotopes k] [--min-recall x] [--max-abs-ppm y]
//                  [--json] [--unmatched]
//
// Exit status 0; 1 when --min-recall or --max-abs-ppm is given and not reached; 2 for
// a wrong command line, an unreadable file or a missing column.

#include "vexo/feature-scoring/feature_scoring.hpp"

#include "vexo/cli/options.hpp"

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace po = boost::program_options;
using vexo::cli::UsageError;
using namespace vexo::scoring;

namespace {

// Used in the usage line and as the prefix of error messages.
const char* const kProgram = "score-features";

// The two thresholds are optional because 0 is a meaningful value for both: an empty one means no
// check, while a maxAbsPpm of 0 demands exact masses.
struct Settings {
    std::string featuresPath;
    std::string truthPath;
    Tolerances tolerances;
    Evaluability evaluability;
    std::optional<double> minRecall;
    std::optional<double> maxAbsPpm;
    bool json = false;
    bool unmatched = false;
};

// Numeric options are declared as strings so that parse can convert them with vexo::cli::number
// and a refusal can quote the text as typed. Options with a default are present in the variables
// map even when not given; min-recall and max-abs-ppm have none, which is how parse tells "not
// given" from a value.
po::options_description optionTable() {
    po::options_description options("Options");
    // clang-format off
    options.add_options()
        ("help", "print this help and exit")
        ("ppm", po::value<std::string>()->default_value("5"), "mass tolerance, +-ppm (> 0)")
        ("rt-window", po::value<std::string>()->default_value("0"),
         "widening of each feature's RT range on both sides, s (>= 0)")
        ("mobility-window", po::value<std::string>()->default_value("0"),
         "widening of each feature's mobility range on both sides, 1/K0 (>= 0)")
        ("min-rel-intensity", po::value<std::string>()->default_value("0"),
         "evaluable rows: intensity at least this fraction of the largest (0..1)")
        ("min-isotopes", po::value<std::string>()->default_value("0"),
         "evaluable rows: at least this many isotope peaks (>= 0; needs the truth column \"isotopes\")")
        ("min-recall", po::value<std::string>(),
         "exit 1 unless the recall is at least this (0..1); default: not checked")
        ("max-abs-ppm", po::value<std::string>(),
         "exit 1 unless the p95 abs mass error is at most this, ppm (>= 0); default: not checked")
        ("json", po::bool_switch(), "print the figures as one JSON object (default: off)")
        ("unmatched", po::bool_switch(),
         "also list the evaluable truth rows not matched, most intense first (default: off)");
    // clang-format on
    return options;
}

void printHelp(const po::options_description& options) {
    std::cout << "usage: " << kProgram << " F.features T.truth.tsv [options]\n"
              << "Matches the features of F (table LcTimsMsFeature) to the compounds of the truth file T\n"
              << "and prints recall, precision and mass errors.\n\n"
              << options
              << "\nExit status: 0; 1 when --min-recall or --max-abs-ppm is not reached; 2 for a wrong\n"
                 "command line, an unreadable file or a missing column.\n";
}

// Returns nothing when --help was asked for.
std::optional<Settings> parse(int argc, char** argv) {
    const po::options_description options = optionTable();
    // The positional arguments need an option name to be collected under, but "files" stays in a
    // separate table so that printHelp, which gets just the visible one, does not list it.
    po::options_description hidden;
    hidden.add_options()("files", po::value<std::vector<std::string>>(), "");
    po::options_description all;
    all.add(options).add(hidden);
    po::positional_options_description positional;
    // -1 accepts any number of positionals, so a wrong count reaches the check below and gets its
    // message with the actual number.
    positional.add("files", -1);

    const po::variables_map vm = vexo::cli::parse(argc, argv, all, positional);
    // Tested before the file count, so that --help works without the two file names.
    if (vm.count("help")) {
        printHelp(options);
        return std::nullopt;
    }
    // An absent option has no stored value and as<>() on it would throw, hence the empty vector,
    // which is then reported as "got 0".
    const auto files = vm.count("files") ? vm["files"].as<std::vector<std::string>>() : std::vector<std::string>{};
    if (files.size() != 2) {
        throw UsageError("expected two arguments, F.features and T.truth.tsv (got " + std::to_string(files.size()) +
                         "); --help lists the options");
    }
    Settings s;
    s.featuresPath = files[0];
    s.truthPath = files[1];
    s.tolerances.ppm = vexo::cli::number<double>(vm, "ppm");
    // Written as !(x > 0) instead of x <= 0 because every comparison with NaN is false: this form
    // refuses a NaN along with 0 and negative values.
    if (!(s.tolerances.ppm > 0)) vexo::cli::refuse("ppm", "needs a number above 0", vm["ppm"].as<std::string>());
    s.tolerances.rtWindow = vexo::cli::number<double>(vm, "rt-window", 0);
    s.tolerances.mobilityWindow = vexo::cli::number<double>(vm, "mobility-window", 0);
    s.evaluability.minRelIntensity = vexo::cli::number<double>(vm, "min-rel-intensity", 0, 1);
    s.evaluability.minIsotopes = vexo::cli::number<int>(vm, "min-isotopes", 0);
    if (vm.count("min-recall")) s.minRecall = vexo::cli::number<double>(vm, "min-recall", 0, 1);
    if (vm.count("max-abs-ppm")) s.maxAbsPpm = vexo::cli::number<double>(vm, "max-abs-ppm", 0);
    s.json = vm["json"].as<bool>();
    s.unmatched = vm["unmatched"].as<bool>();
    return s;
}

int run(const Settings& s) {
    // The isotopes column is demanded just when a minimum above 0 is set, so truth files without
    // it can still be scored with the default of 0.
    const Truth truth = readTruth(s.truthPath, s.evaluability.minIsotopes > 0);
    // The truth has to be read first: its hasMobility decides whether the feature table must have
    // the mobility columns as well.
    const Scores scores = score(truth, readFeatures(s.featuresPath, truth.hasMobility), s.tolerances, s.evaluability);
    // The figures are printed before the thresholds are tested, so a run that ends with status 1
    // still shows what it reached.
    if (s.json) {
        std::cout << formatJson(scores, truth, s.unmatched);
    } else {
        std::cout << formatText(scores);
        if (s.unmatched) std::cout << formatUnmatched(scores, truth);
    }
    // NaN figures never reach a threshold.
    const bool recallReached = !s.minRecall || scores.recall >= *s.minRecall;
    // With evaluable rows but no match, p95AbsPpm is NaN and even a huge --max-abs-ppm gives
    // status 1, while the recall of 0 still passes --min-recall 0.
    const bool errorReached = !s.maxAbsPpm || scores.p95AbsPpm <= *s.maxAbsPpm;
    return recallReached && errorReached ? 0 : 1;
}

}  // namespace

// ScoringError derives from std::runtime_error and so lands in the second handler. Both handlers
// return 2, which keeps status 1 for a missed threshold.
int main(int argc, char** argv) {
    try {
        const auto settings = parse(argc, argv);
        if (!settings) return 0;
        return run(*settings);
    } catch (const UsageError& e) {
        std::cerr << kProgram << ": " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": " << e.what() << "\n";
        return 2;
    }
}
