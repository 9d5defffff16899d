// deisotope-eval: reads an ion-mobility acquisition, clusters its MS1 frames with
// the clustering node's body, de-isotopes the clusters with the acquisition's
// precursors, and compares the features with the generator's truth.
//
//   deisotope-eval <acquisition .d> --truth <name>.truth.tsv [--set key=value]...
//                  [--cluster-set key=value]... [--min-intensity 0.01] [--ppm 20]
//
// Prints the evaluable compounds (charge within chargeMin..chargeMax, intensity at
// least --min-intensity of the largest compound's, at least three isotopes above the
// noise floor), how many were recovered (a feature of the same charge within --ppm
// whose RT range holds the RT apex and whose mobility range holds the 1/K0 apex),
// the recall, the number of features and of features that match no compound. A
// processing event of a body is printed with its name and detail (exit code 1).

#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"
#include "vexo/cluster-dump/cluster_evaluation.hpp"
#include "vexo/feature-scoring/feature_scoring.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/io/nupf/tims_precursor_info_source.hpp"

#include <vexo/cli/options.hpp>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <vector>

// Standard output carries the report only: library records go to standard error, from WARN on.
extern "C" __attribute__((visibility("default"))) void vexo_logging_get_logconf(std::string& text) {
    text =
        "<vexo-logconf><sink name=\"err\" class=\"vexo.logging.StdErrSink\"/>"
        "<root level=\"WARN\"><sink ref=\"err\"/></root>"
        "</vexo-logconf>";
}

namespace {

namespace po = boost::program_options;
using namespace vexo;
using Clustering = algorithm::timsclustering::TimsClustering<algorithm::TimsFrameTable>;
using Deisotoping = algorithm::LcmsClusterDeisotoping<algorithm::TimsClusterTable>;

/// A body's declared parameters, the required ones at their defaults, with the given
/// key=value assignments read as the type each key was declared with.
template <class Body>
nupf::ParameterSet parameters(const std::vector<std::string>& assignments, const std::string& option) {
    nupf::ParameterSet set("");
    Body::declareParameters(set);
    std::vector<std::pair<std::string, boost::any>> values;
    for (const auto& [key, p] : set.parameters()) {
        if (p.isRequired()) values.emplace_back(key, p.getValue());
    }
    for (const auto& a : assignments) {
        const auto eq = a.find('=');
        if (eq == std::string::npos) throw cli::UsageError("option '--" + option + "' needs key=value, got '" + a + "'");
        const std::string key = a.substr(0, eq), text = a.substr(eq + 1);
        const auto* p = set.findParameter(key);
        if (p == nullptr) throw cli::UsageError("option '--" + option + "': there is no parameter '" + key + "'");
        const auto& type = p->getValue().type();
        if (type == typeid(bool)) {
            if (text != "true" && text != "false") {
                throw cli::UsageError("option '--" + option + "' needs true or false for " + key + ", got '" + text + "'");
            }
            values.emplace_back(key, text == "true");
        } else if (type == typeid(int)) {
            values.emplace_back(key, cli::toNumber<int>(option + " " + key, text));
        } else if (type == typeid(double)) {
            values.emplace_back(key, cli::toNumber<double>(option + " " + key, text));
        } else {
            values.emplace_back(key, text);
        }
    }
    for (const auto& [key, value] : values) {
        try {
            set.setParameterValue(key, value);
        } catch (const std::exception& e) {
            throw cli::UsageError("option '--" + option + "' " + key + ": " + e.what());
        }
    }
    return set;
}

std::vector<std::string> listOf(const po::variables_map& vm, const char* name) {
    return vm.count(name) ? vm[name].as<std::vector<std::string>>() : std::vector<std::string>{};
}

std::vector<algorithm::PrecursorInfo> readPrecursors(const std::string& directory) {
    io::nupf::TimsPrecursorInfoSource source;
    nupf::ParameterSet set("");
    io::nupf::TimsPrecursorInfoSource::declareParameters(set);
    source.setParameters(set);
    io::MsInputInfo info;
    info.fileName = (boost::filesystem::path(directory) / "analysis.wmx").string();
    info.analysisName = boost::filesystem::path(directory).filename().string();
    info.dataFormat = io::DataFormat::wmx;
    std::vector<algorithm::PrecursorInfo> precursors;
    source.process(info, precursors);
    return precursors;
}

std::vector<scoring::Feature> featuresOf(const Deisotoping::Map& map) {
    std::vector<scoring::Feature> out;
    for (std::size_t i = 0; i < map.isotopeClusters.size(); ++i) {
        const auto& r = map.isotopeClusters[i];
        scoring::Feature f;
        f.id = static_cast<std::int64_t>(i);
        f.mz = r.mzMono;
        f.charge = r.charge;
        f.rtLower = r.rtInterval.lower;
        f.rtUpper = r.rtInterval.upper;
        if (r.mobilityInterval) {
            f.mobilityLower = r.mobilityInterval->lower;
            f.mobilityUpper = r.mobilityInterval->upper;
        }
        out.push_back(f);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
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
        "ppm", po::value<double>()->default_value(20.0), "largest monoisotopic m/z error of a recovered compound");
    po::positional_options_description positional;
    positional.add("input", 1);
    Clustering clustering;
    Deisotoping deisotoping;
    std::string directory, truthFile;
    double minIntensity = 0.01, ppm = 20;
    try {
        const auto vm = cli::parse(argc, argv, options, positional);
        if (vm.count("help")) {
            std::cout << options << "\n";
            return 0;
        }
        if (!vm.count("input")) throw cli::UsageError("the acquisition directory is required");
        if (!vm.count("truth")) throw cli::UsageError("the truth file is required");
        directory = vm["input"].as<std::string>();
        truthFile = vm["truth"].as<std::string>();
        minIntensity = vm["min-intensity"].as<double>();
        ppm = vm["ppm"].as<double>();
        try {
            clustering.setParameters(parameters<Clustering>(listOf(vm, "cluster-set"), "cluster-set"));
            deisotoping.setParameters(parameters<Deisotoping>(listOf(vm, "set"), "set"));
        } catch (const nupf::ProcessingEvent& e) {
            throw cli::UsageError(e.name + ": " + e.detail);
        }
    } catch (const cli::UsageError& e) {
        std::cerr << "deisotope-eval: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "deisotope-eval: " << e.what() << "\n";
        return 1;
    }
    try {
        const algorithm::TimsFrameTable frames = clusterdump::readMs1Frames(directory);
        std::vector<algorithm::PrecursorInfo> precursors = readPrecursors(directory);
        algorithm::TimsClusterTable clusters;
        clustering.process(frames, clusters);
        Deisotoping::Map map;
        deisotoping.processInPlace(clusters, precursors, map);

        scoring::Truth truth = scoring::readTruth(truthFile, true);
        const auto& range = deisotoping.parameters().chargeRange;
        std::erase_if(truth.rows, [&](const scoring::TruthRow& r) {
            return std::abs(r.charge) < range.chargeMin || std::abs(r.charge) > range.chargeMax;
        });
        const auto features = featuresOf(map);
        const scoring::Scores s = scoring::score(truth, features, scoring::Tolerances{ppm, 0.0, 0.0},
                                                 scoring::Evaluability{minIntensity, 3});
        std::set<std::size_t> matchedFeatures;
        for (const auto& m : s.matches) matchedFeatures.insert(m.feature);
        std::printf("evaluated compounds: %zu\n", s.evaluable);
        std::printf("recovered: %zu\n", s.matched);
        std::printf("recall: %.4f\n", s.recall);
        std::printf("features: %zu\n", features.size());
        std::printf("unmatched features: %zu\n", features.size() - matchedFeatures.size());
    } catch (const nupf::ProcessingEvent& e) {
        std::cerr << "deisotope-eval: event " << e.name << " (" << e.detail << ")\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "deisotope-eval: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
