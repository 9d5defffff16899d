// deisotope-eval: reads an acquisition (ion-mobility "analysis.wmx" or the older
// format's "analysis.ruv"), clusters its MS1 data with the clustering node's body (4d:
// node defaults; 3d: the 3d workflow's values maxNumMissingSpectra 1, doMzCleanup on,
// doSplitting off), de-isotopes the clusters with the acquisition's precursors, and
// compares the features with the generator's truth.
//
//   deisotope-eval <acquisition .d> --truth <name>.truth.tsv [--set key=value]...
//                  [--cluster-set key=value]... [--min-intensity 0.01] [--ppm 20] [--min-mz 0]
//                  [--precursors <name>.precursors.tsv]
//
// Prints the evaluable compounds (charge within chargeMin..chargeMax, intensity at
// least --min-intensity of the largest compound's, at least three isotopes above the
// noise floor), how many were recovered (a feature of the same charge within --ppm
// whose RT range holds the RT apex and, for ion-mobility data, whose mobility range
// holds the 1/K0 apex; compounds below --min-mz are left out), the recall, the median
// |ppm| of the recovered ones, the number of features and of features that match
// no compound; with --precursors, how many precursors of recovered compounds are
// assigned to their compound's feature. A processing event of a body is printed with its name and detail (exit
// code 1); bad arguments or settings give exit code 2.

#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"
#include "vexo/algorithm/lcms-clustering/clustering_with_splitting.hpp"
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"
#include "vexo/cluster-dump/cluster_evaluation.hpp"
#include "vexo/feature-scoring/feature_scoring.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/io/nupf/read_ms_data.hpp"
#include "vexo/io/nupf/tims_precursor_info_source.hpp"

#include <vexo/cli/log_to_stderr.hpp>
#include <vexo/cli/options.hpp>

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace po = boost::program_options;
using namespace vexo;
using Clustering4d = algorithm::timsclustering::TimsClustering<algorithm::TimsFrameTable>;
using Deisotoping4d = algorithm::LcmsClusterDeisotoping<algorithm::TimsClusterTable>;
using Clustering3d = algorithm::ClusteringWithSplitting<algorithm::LCMSMap, algorithm::clustering::EmptyAttributeTag>;
using Deisotoping3d = algorithm::LcmsClusterDeisotoping<algorithm::LcmsClusterTable>;

/// A body's declared parameters, the required ones at their defaults, with the given
/// key=value assignments read as the type each key was declared with.
template <class Body>
nupf::ParameterSet parameters(const std::vector<std::string>& assignments, const std::string& option,
                              const std::vector<std::pair<std::string, boost::any>>& defaults = {}) {
    // Values are first collected in a list and applied together at the end. The type of each
    // assignment is taken from the value that the body declared, so declareParameters has to come
    // before the lookups.
    nupf::ParameterSet set("");
    Body::declareParameters(set);
    // The order in this list is the precedence, because a later entry for the same key overwrites
    // an earlier one: declared values of required parameters, then the caller's defaults, then the
    // command line. With doSplitting false among the defaults, --cluster-set doSplitting=true is
    // applied last and wins.
    std::vector<std::pair<std::string, boost::any>> values;
    for (const auto& [key, p] : set.parameters()) {
        if (p.isRequired()) values.emplace_back(key, p.getValue());
    }
    values.insert(values.end(), defaults.begin(), defaults.end());
    for (const auto& a : assignments) {
        // Only the first equals sign separates, so a value may contain more of them: "a=b=c" gives
        // key "a" and text "b=c". An empty value is passed on as empty text.
        const auto eq = a.find('=');
        if (eq == std::string::npos)
            throw cli::UsageError("option '--" + option + "' needs key=value, got '" + a + "'");
        const std::string key = a.substr(0, eq), text = a.substr(eq + 1);
        const auto* p = set.findParameter(key);
        if (p == nullptr) throw cli::UsageError("option '--" + option + "': there is no parameter '" + key + "'");
        // The boost::any must hold exactly the declared type, since it does no conversion between,
        // say, int and double. This is why the text is converted here and not stored as it is.
        const auto& type = p->getValue().type();
        if (type == typeid(bool)) {
            if (text != "true" && text != "false") {
                throw cli::UsageError("option '--" + option + "' needs true or false for " + key + ", got '" + text +
                                      "'");
            }
            values.emplace_back(key, text == "true");
        } else if (type == typeid(int)) {
            values.emplace_back(key, cli::toNumber<int>(option + " " + key, text));
        } else if (type == typeid(double)) {
            values.emplace_back(key, cli::toNumber<double>(option + " " + key, text));
        } else {
            // Any type other than bool, int and double is handed over as a string; if the
            // parameter set refuses it, the error surfaces in the loop below.
            values.emplace_back(key, text);
        }
    }
    for (const auto& [key, value] : values) {
        try {
            set.setParameterValue(key, value);
        } catch (const std::exception& e) {
            // Whatever the parameter set objects to, such as a value it does not accept, becomes a
            // usage error that names the option and the key.
            throw cli::UsageError("option '--" + option + "' " + key + ": " + e.what());
        }
    }
    return set;
}

// An option that was not given has no stored value, and as<>() would throw on it, so absence is
// turned into an empty list first.
std::vector<std::string> listOf(const po::variables_map& vm, const char* name) {
    return vm.count(name) ? vm[name].as<std::vector<std::string>>() : std::vector<std::string>{};
}

// The command line in plain form. The numeric defaults repeat those of the option descriptions in
// main, so a change to one belongs in both places.
struct Settings {
    std::string directory, truthFile;
    std::vector<std::string> set, clusterSet;
    double minIntensity = 0.01, ppm = 20, minMz = 0;
    // Empty when the option was not given, which skips the assignment check.
    std::string precursorsFile;
};

/// Settings problems are usage errors (exit code 2).
template <class Clustering, class Deisotoping>
void configure(Clustering& clustering, Deisotoping& deisotoping, const Settings& s,
               const std::vector<std::pair<std::string, boost::any>>& clusteringDefaults) {
    // Both bodies are set up before either processes data. The clustering defaults go in below the
    // user's assignments, so --cluster-set can override them; the de-isotoping body gets its
    // declared values and --set only.
    try {
        clustering.setParameters(parameters<Clustering>(s.clusterSet, "cluster-set", clusteringDefaults));
        deisotoping.setParameters(parameters<Deisotoping>(s.set, "set"));
    } catch (const nupf::ProcessingEvent& e) {
        // A body reports unsuitable settings as an event. Turning it into a usage error lets main
        // tell bad settings from a failure during processing.
        throw cli::UsageError(e.name + ": " + e.detail);
    }
}

// Describes the acquisition for the readers. The file name and the data format are derived from
// the same flag and must stay in step, because the readers are given both.
io::MsInputInfo inputOf(const std::string& directory, bool tims) {
    io::MsInputInfo info;
    info.fileName = (boost::filesystem::path(directory) / (tims ? "analysis.wmx" : "analysis.ruv")).string();
    info.analysisName = boost::filesystem::path(directory).filename().string();
    info.dataFormat = tims ? io::DataFormat::wmx : io::DataFormat::ruv;
    return info;
}

// Translates isotope clusters into the form the scorer takes. The result keeps the order and the
// number of the clusters, so an index into it is also an index into map.isotopeClusters;
// checkAssignments depends on this when it compares feature numbers with the precursor
// assignments.
template <class Map>
std::vector<scoring::Feature> featuresOf(const Map& map) {
    std::vector<scoring::Feature> out;
    for (std::size_t i = 0; i < map.isotopeClusters.size(); ++i) {
        const auto& r = map.isotopeClusters[i];
        scoring::Feature f;
        f.id = static_cast<std::int64_t>(i);
        f.mz = r.mzMono;
        f.charge = r.charge;
        f.rtLower = r.rtInterval.lower;
        f.rtUpper = r.rtInterval.upper;
        // Clusters without a mobility range leave the feature's bounds at their initial values.
        // The scorer looks at these bounds only when the truth has a mobility column.
        if (r.mobilityInterval) {
            f.mobilityLower = r.mobilityInterval->lower;
            f.mobilityUpper = r.mobilityInterval->upper;
        }
        out.push_back(f);
    }
    return out;
}

/// Counts the generator's precursors whose compound was recovered, and those among
/// them assigned to that compound's feature.
void checkAssignments(const std::string& file, const std::map<std::size_t, std::size_t>& featureOfCompound,
                      const std::map<std::uint64_t, std::vector<std::uint64_t>>& assignments) {
    // The compound numbers in this file are zero-based positions among the data rows of the truth
    // file, and featureOfCompound is keyed the same way.
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot open " + file);
    std::string line;
    // The header line is dropped unread; columns are addressed by position below, the precursor id
    // as the first and the compound as the eighth.
    std::getline(in, line);
    std::size_t relevant = 0;
    std::size_t assigned = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        boost::split(fields, line, boost::is_any_of("\t"));
        // Splitting keeps empty fields, so a blank value does not shift the later columns. An
        // empty line yields a single field and is rejected here.
        if (fields.size() < 8) throw std::runtime_error("bad precursor line in " + file + ": " + line);
        const auto id = cli::toNumber<std::uint64_t>("precursor_id", fields[0]);
        const auto compound = cli::toNumber<std::size_t>("compound", fields[7]);
        const auto it = featureOfCompound.find(compound);
        // Precursors of compounds without a matched feature are left out of both counts, so the
        // second number measures assignment alone and not detection.
        if (it == featureOfCompound.end()) continue;
        ++relevant;
        const auto a = assignments.find(id);
        // A precursor may be assigned to several features. It counts once if the compound's
        // feature is among them, whatever the others are.
        if (a != assignments.end() && std::count(a->second.begin(), a->second.end(), it->second) > 0) ++assigned;
    }
    std::printf("precursors of recovered compounds: %zu\n", relevant);
    std::printf("assigned to their compound: %zu\n", assigned);
}

/// Clusters, de-isotopes and scores; the two modes differ only in how they read and cluster.
template <class Deisotoping, class Clusters>
void deisotopeAndScore(Deisotoping& deisotoping, Clusters& clusters, std::vector<algorithm::PrecursorInfo>& precursors,
                       const Settings& s) {
    // The table passed as clusters and the precursor list may be altered by the in-place
    // processing, so callers should not rely on their contents afterwards.
    typename Deisotoping::Map map;
    deisotoping.processInPlace(clusters, precursors, map);
    // The isotope column is demanded because the scoring below requires at least three isotopes
    // per compound; without it the read fails with a message naming the file.
    scoring::Truth truth = scoring::readTruth(s.truthFile, true);
    // The range comes from the configured body, so changing it through --set also changes which
    // compounds are expected to be found.
    const auto& range = deisotoping.parameters().chargeRange;
    // Kept rows remember their line in the file, which the precursor list names.
    std::vector<std::size_t> fileRow;
    std::vector<scoring::TruthRow> kept;
    for (std::size_t i = 0; i < truth.rows.size(); ++i) {
        const auto& r = truth.rows[i];
        // Charges are compared without their sign. Dropping rows before scoring also moves the
        // intensity threshold, which is relative to the largest compound left: if one of intensity
        // 1000 falls below --min-mz and the next has 100, a fraction of 0.01 asks for 1 and not
        // 10.
        if (std::abs(r.charge) < range.chargeMin || std::abs(r.charge) > range.chargeMax || r.mz < s.minMz) continue;
        kept.push_back(r);
        fileRow.push_back(i);
    }
    truth.rows = std::move(kept);
    const auto features = featuresOf(map);
    // The zero windows leave no slack in retention time or mobility: the apex must lie within the
    // feature's own range, ends included. Only m/z has a tolerance.
    const scoring::Scores scores =
        scoring::score(truth, features, scoring::Tolerances{s.ppm, 0.0, 0.0}, scoring::Evaluability{s.minIntensity, 3});
    // All matches count here, including those to compounds too weak to be evaluable, so a feature
    // that fits such a compound is not reported as unmatched.
    std::set<std::size_t> matchedFeatures;
    for (const auto& m : scores.matches) matchedFeatures.insert(m.feature);
    std::printf("evaluated compounds: %zu\n", scores.evaluable);
    std::printf("recovered: %zu\n", scores.matched);
    std::printf("recall: %.4f\n", scores.recall);
    std::printf("median |ppm|: %.2f\n", scores.medianAbsPpm);
    if (!s.precursorsFile.empty()) {
        std::map<std::size_t, std::size_t> featureOfCompound;
        // Match rows index the filtered list and are translated back to file rows. If rows 0 and 2
        // of the file were kept, fileRow is {0, 2}, and a match with truthRow 1 belongs to
        // compound 2.
        for (const auto& m : scores.matches) featureOfCompound[fileRow[m.truthRow]] = m.feature;
        checkAssignments(s.precursorsFile, featureOfCompound, map.precursorAssignments);
    }
    std::printf("features: %zu\n", features.size());
    std::printf("unmatched features: %zu\n", features.size() - matchedFeatures.size());
}

// Frames and precursors are read separately from the same directory. The settings are applied
// before the first read, so a bad one costs no reading time.
void run4d(const Settings& s) {
    Clustering4d clustering;
    Deisotoping4d deisotoping;
    configure(clustering, deisotoping, s, {});
    const algorithm::TimsFrameTable frames = clusterdump::readMs1Frames(s.directory);
    io::nupf::TimsPrecursorInfoSource source;
    // The precursor source also needs a parameter set; it is given its declared values, and no
    // command-line option reaches it.
    nupf::ParameterSet sourceSet("");
    io::nupf::TimsPrecursorInfoSource::declareParameters(sourceSet);
    source.setParameters(sourceSet);
    std::vector<algorithm::PrecursorInfo> precursors;
    source.process(inputOf(s.directory, true), precursors);
    algorithm::TimsClusterTable clusters;
    clustering.process(frames, clusters);
    deisotopeAndScore(deisotoping, clusters, precursors, s);
}

void run3d(const Settings& s) {
    Clustering3d clustering;
    Deisotoping3d deisotoping;
    // These values follow the 3d workflow and differ from the body's declared ones. Their C++
    // types must match the declarations, hence the plain int and bool literals.
    configure(clustering, deisotoping, s, {{"maxNumMissingSpectra", 1}, {"doMzCleanup", true}, {"doSplitting", false}});
    const io::MsInputInfo info = inputOf(s.directory, false);
    io::nupf::ReadMsData<algorithm::LCMSMap> reader;
    nupf::ParameterSet readerSet("");
    io::nupf::ReadMsData<algorithm::LCMSMap>::declareParameters(readerSet);
    // Denoising is switched off explicitly, so the clustering sees the spectra without that step
    // whatever value the reader declares.
    readerSet.setParameterValue("enableDenoising", false);
    reader.setParameters(readerSet);
    algorithm::LCMSMap map;
    // The reader requires this output argument; nothing later in this function uses it.
    io::nupf::ConstTransformatorPtr reference;
    reader.process(info, map, reference);
    zarn::PrecursorInfoSource source;
    std::vector<algorithm::PrecursorInfo> precursors;
    source.process(info, precursors);
    algorithm::LcmsClusterTable clusters;
    clustering.process(map, clusters);
    deisotopeAndScore(deisotoping, clusters, precursors, s);
}

}  // namespace

// Runs in two stages with separate error handling: the first parses and checks the command line,
// the second does the work. The exit code is 0 for success or help, 2 for a usage error in the
// first stage and 1 for other failures.
int main(int argc, char** argv) {
    cli::logWarningsToStandardError();
    po::options_description options(
        "usage: deisotope-eval <acquisition .d> --truth <name>.truth.tsv [--set key=value]... "
        "[--cluster-set key=value]...\n\noptions");
    options.add_options()("help,h", "print this help and exit")(
        "input", po::value<std::string>(), "the acquisition directory (also the first positional argument)")(
        "truth", po::value<std::string>(), "the generator's truth file")(
        "set", po::value<std::vector<std::string>>()->composing(), "a de-isotoping parameter, key=value (repeatable)")(
        "cluster-set", po::value<std::vector<std::string>>()->composing(),
        "a clustering parameter, key=value (repeatable)")(
        "min-intensity", po::value<double>()->default_value(0.01),
        "evaluable compounds reach this fraction of the largest compound's intensity")(
        "ppm", po::value<double>()->default_value(20.0), "largest monoisotopic m/z error of a recovered compound")(
        "min-mz", po::value<double>()->default_value(0.0), "compounds below this monoisotopic m/z are not evaluated")(
        "precursors", po::value<std::string>(),
        "the generator's precursor list: counts precursors assigned to their recovered compound");
    po::positional_options_description positional;
    positional.add("input", 1);
    Settings s;
    bool tims = true;
    try {
        const auto vm = cli::parse(argc, argv, options, positional);
        // Help is answered before the required arguments are checked, so it works on its own. For
        // the same reason those arguments are tested by hand below and not declared as required.
        if (vm.count("help")) {
            std::cout << options << "\n";
            return 0;
        }
        if (!vm.count("input")) throw cli::UsageError("the acquisition directory is required");
        if (!vm.count("truth")) throw cli::UsageError("the truth file is required");
        s.directory = vm["input"].as<std::string>();
        s.truthFile = vm["truth"].as<std::string>();
        s.set = listOf(vm, "set");
        s.clusterSet = listOf(vm, "cluster-set");
        s.minIntensity = vm["min-intensity"].as<double>();
        s.ppm = vm["ppm"].as<double>();
        s.minMz = vm["min-mz"].as<double>();
        if (vm.count("precursors")) s.precursorsFile = vm["precursors"].as<std::string>();
        const boost::filesystem::path dir(s.directory);
        // The ion-mobility file decides the mode; a directory that holds both files is treated as
        // ion-mobility data.
        tims = boost::filesystem::exists(dir / "analysis.wmx");
        if (!tims && !boost::filesystem::exists(dir / "analysis.ruv")) {
            throw std::runtime_error("neither analysis.wmx nor analysis.ruv in " + s.directory);
        }
        // Check the settings before anything is read.
        if (tims) {
            // These objects serve the check alone and are discarded. The run functions build and
            // configure their own, so a misspelt key is reported here before any data is loaded.
            Clustering4d c;
            Deisotoping4d d;
            configure(c, d, s, {});
        } else {
            Clustering3d c;
            Deisotoping3d d;
            configure(c, d, s, {});
        }
    } catch (const cli::UsageError& e) {
        // This handler must stand before the one for std::exception, which would otherwise take
        // usage errors too and return 1.
        std::cerr << "deisotope-eval: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "deisotope-eval: " << e.what() << "\n";
        return 1;
    }
    try {
        if (tims) {
            run4d(s);
        } else {
            run3d(s);
        }
    } catch (const nupf::ProcessingEvent& e) {
        // Events carry a name and a detail that the general handler would not print separately, so
        // they are caught first.
        std::cerr << "deisotope-eval: event " << e.name << " (" << e.detail << ")\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "deisotope-eval: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
