// cluster-dump: clusters the MS1 frames of an ion-mobility acquisition with the
// clustering node's body (or the LC-MS map of an older-format acquisition with the LC-MS
// clustering body) and prints the clusters, optionally checked against the generator's truth.
//
//   cluster-dump <acquisition .d> [--set key=value]... [--truth <name>.truth.tsv]
//
// Ion mobility, one line per cluster: ID, QualityFactor (the id of the cluster it was cut
// from, -1 for none), MZ, RT (s), Mobility (1/K0), Intensity and the number of peaks.
// Older format ("analysis.ruv" in the directory), clustered with the 3d workflow's values
// (0.009 Da, minClusterSize 2, maxNumMissingSpectra 1, clean-up, valleys characterised, not
// cut): MZ, RT, Intensity, the number of peaks and the characteristic points (kind:position).
// With --truth, "found F of N compounds": of the N evaluable compounds (at least 1% of the
// largest intensity, at least three isotopes), the F whose monoisotopic peak landed in a
// cluster of about its m/z. --set gives a clustering parameter by its key, e.g.
// --set minClusterSize=50 --set doSplitting=true --set clustering3d=true.

#include "vexo/algorithm/lcms-clustering/clustering_with_splitting.hpp"
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"
#include "vexo/cluster-dump/cluster_evaluation.hpp"

#include <vexo/cli/log_to_stderr.hpp>
#include <vexo/cli/options.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace po = boost::program_options;
using Body = vexo::algorithm::timsclustering::TimsClustering<vexo::algorithm::TimsFrameTable>;
using LcmsBody =
    vexo::algorithm::ClusteringWithSplitting<vexo::algorithm::LCMSMap, vexo::algorithm::clustering::EmptyAttributeTag>;
namespace tags = vexo::algorithm::tags;

/// The node's declared parameters (required ones at their defaults, then `fixed`) with the
/// --set values, each read as the type its key was declared with.
template <class B>
vexo::nupf::ParameterSet parameters(const std::vector<std::string>& assignments,
                                    const std::vector<std::pair<std::string, boost::any>>& fixed = {}) {
    vexo::nupf::ParameterSet set("");
    B::declareParameters(set);
    std::vector<std::pair<std::string, boost::any>> values;
    for (const auto& [key, p] : set.parameters()) {
        if (p.isRequired()) values.emplace_back(key, p.getValue());
    }
    values.insert(values.end(), fixed.begin(), fixed.end());
    for (const auto& a : assignments) {
        const auto eq = a.find('=');
        if (eq == std::string::npos) throw vexo::cli::UsageError("option '--set' needs key=value, got '" + a + "'");
        const std::string key = a.substr(0, eq), text = a.substr(eq + 1);
        const auto* p = set.findParameter(key);
        if (p == nullptr) throw vexo::cli::UsageError("option '--set': the clustering has no parameter '" + key + "'");
        const auto& type = p->getValue().type();
        if (type == typeid(bool)) {
            if (text != "true" && text != "false") {
                throw vexo::cli::UsageError("option '--set' needs true or false for " + key + ", got '" + text + "'");
            }
            values.emplace_back(key, text == "true");
        } else if (type == typeid(int)) {
            values.emplace_back(key, vexo::cli::toNumber<int>("set " + key, text));
        } else if (type == typeid(double)) {
            values.emplace_back(key, vexo::cli::toNumber<double>("set " + key, text));
        } else {
            values.emplace_back(key, text);
        }
    }
    for (const auto& [key, value] : values) {
        try {
            set.setParameterValue(key, value);
        } catch (const std::exception& e) {
            throw vexo::cli::UsageError("option '--set' " + key + ": " + e.what());
        }
    }
    return set;
}

/// The 3d workflow's values of the LC-MS clustering.
const std::vector<std::pair<std::string, boost::any>> kLcmsWorkflowValues{
    {"mzTolerance", 0.009},   {"minClusterSize", 2},  {"maxNumMissingSpectra", 1}, {"doMzCleanup", true},
    {"checkSplitting", true}, {"doSplitting", false}, {"minMaxSplitFactor", 1.3}};

std::string pointsText(const vexo::algorithm::CharacteristicPointList& points) {
    if (points.empty()) return "-";
    std::string text;
    for (const auto& [kind, position] : points) {
        if (!text.empty()) text += ",";
        text += std::to_string(static_cast<int>(kind)) + ":" + std::to_string(position);
    }
    return text;
}

/// Sets the body's parameters; a setting it refuses is a usage error.
template <class B>
void configure(B& body, const vexo::nupf::ParameterSet& set) {
    try {
        body.setParameters(set);
    } catch (const vexo::nupf::ProcessingEvent& e) {
        throw vexo::cli::UsageError(e.name + ": " + e.detail);
    } catch (const std::invalid_argument& e) {
        throw vexo::cli::UsageError(e.what());
    }
}

/// Runs `prepare`, then `report`; returns the exit code: 2 for a usage error, 1 for any
/// other error, else 0.
template <class Prepare, class Report>
int run(Prepare&& prepare, Report&& report) {
    try {
        prepare();
        report();
    } catch (const vexo::cli::UsageError& e) {
        std::cerr << "cluster-dump: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "cluster-dump: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

int dumpLcms(const std::string& input, const std::vector<std::string>& assignments, const std::string& truthFile) {
    LcmsBody body;
    vexo::algorithm::LCMSMap map;
    const auto prepare = [&] {
        configure(body, parameters<LcmsBody>(assignments, kLcmsWorkflowValues));
        map = vexo::clusterdump::readLcmsMap(input);
    };
    const auto report = [&] {
        vexo::algorithm::LcmsClusterTable out;
        body.process(map, out);
        std::printf("MZ\tRT\tIntensity\tpeaks\tcharacteristicPoints\n");
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::printf("%.6f\t%.3f\t%.1f\t%zu\t%s\n", out.value<tags::MZ>(i),
                        static_cast<double>(out.value<tags::RT>(i)), static_cast<double>(out.value<tags::Intensity>(i)),
                        out.value<tags::Peaklist>(i).size(),
                        pointsText(out.value<vexo::algorithm::CharacteristicPoints>(i)).c_str());
        }
        if (!truthFile.empty()) {
            const auto truth = vexo::scoring::readTruth(truthFile, true);
            const auto check = vexo::clusterdump::checkLcmsClusters(truth, map, out);
            std::printf("found %zu of %zu compounds\n", check.found, check.evaluable);
        }
    };
    return run(prepare, report);
}

int dumpIms(const std::string& input, const std::vector<std::string>& assignments, const std::string& truthFile) {
    Body body;
    vexo::algorithm::TimsFrameTable frames;
    const auto prepare = [&] {
        configure(body, parameters<Body>(assignments));
        frames = vexo::clusterdump::readMs1Frames(input);
    };
    const auto report = [&] {
        vexo::algorithm::TimsClusterTable out;
        body.process(frames, out);
        std::printf("ID\tQualityFactor\tMZ\tRT\tMobility\tIntensity\tpeaks\n");
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::printf("%lld\t%lld\t%.6f\t%.3f\t%.5f\t%.1f\t%zu\n", static_cast<long long>(out.value<tags::ID>(i)),
                        static_cast<long long>(out.value<tags::QualityFactor>(i)), out.value<tags::MZ>(i),
                        out.value<tags::RT>(i), out.value<tags::Mobility>(i), out.value<tags::Intensity>(i),
                        out.value<tags::Peaklist>(i).size());
        }
        if (!truthFile.empty()) {
            const auto truth = vexo::scoring::readTruth(truthFile, true);
            const auto check = vexo::clusterdump::checkMonoisotopicPeaks(truth, frames, out);
            std::printf("found %zu of %zu compounds\n", check.found, check.evaluable);
        }
    };
    return run(prepare, report);
}

}  // namespace

int main(int argc, char** argv) {
    vexo::cli::logWarningsToStandardError();
    po::options_description options(
        "usage: cluster-dump <acquisition .d> [--set key=value]... [--truth <name>.truth.tsv]\n\noptions");
    options.add_options()("help,h", "print this help and exit")(
        "input", po::value<std::string>(), "the acquisition directory (also the first positional argument)")(
        "set", po::value<std::vector<std::string>>()->composing(), "a clustering parameter, key=value (repeatable)")(
        "truth", po::value<std::string>(), "the generator's truth file: report the compounds found");
    po::positional_options_description positional;
    positional.add("input", 1);
    std::string input, truthFile;
    std::vector<std::string> assignments;
    bool older = false;
    try {
        const auto vm = vexo::cli::parse(argc, argv, options, positional);
        if (vm.count("help")) {
            std::cout << options << "\n";
            return 0;
        }
        if (!vm.count("input")) throw vexo::cli::UsageError("the acquisition directory is required");
        input = vm["input"].as<std::string>();
        if (vm.count("truth")) truthFile = vm["truth"].as<std::string>();
        if (vm.count("set")) assignments = vm["set"].as<std::vector<std::string>>();
        older = vexo::clusterdump::isOlderFormat(input);
    } catch (const vexo::cli::UsageError& e) {
        std::cerr << "cluster-dump: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "cluster-dump: " << e.what() << "\n";
        return 1;
    }
    return older ? dumpLcms(input, assignments, truthFile) : dumpIms(input, assignments, truthFile);
}
