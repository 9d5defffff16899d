#include "cluster_advice.hpp"

#include "option_table.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string_view>

namespace vexo::zarn {
namespace {

/// The options that decide which peaks form a cluster, per feature finder; the areas count only
/// when given, as they shape what is read rather than how it is clustered.
struct ShapingOption {
    std::string_view name;
    bool onlyWhenGiven = false;
};

constexpr std::array<ShapingOption, 10> kTims = {{{"TimsClustering.minClusterSize"},
                                                  {"Clustering.minClusterLength"},
                                                  {"TimsClustering.rtDistanceInFrames"},
                                                  {"TimsClustering.mzTolerance"},
                                                  {"TimsClustering.mobilityDistance"},
                                                  {"TimsClustering.mzDistance"},
                                                  {"Workflow.clusterAreaMzMin", true},
                                                  {"Workflow.clusterAreaMzMax", true},
                                                  {"Workflow.clusterAreaRtMin", true},
                                                  {"Workflow.clusterAreaRtMax", true}}};

constexpr std::array<ShapingOption, 7> kLcms = {{{"Clustering.minClusterLength"},
                                                 {"LcmsClustering.massTolerance"},
                                                 {"Clustering.splitFactor"},
                                                 {"Workflow.clusterAreaMzMin", true},
                                                 {"Workflow.clusterAreaMzMax", true},
                                                 {"Workflow.clusterAreaRtMin", true},
                                                 {"Workflow.clusterAreaRtMax", true}}};

double valueOf(const ZarnCmdLine& cmdLine, const OptionRow& row) {
    const std::string name(row.name);
    return row.kind == OptionKind::Int ? cmdLine.value<int>(name) : cmdLine.value<double>(name);
}

template <std::size_t N>
std::string adviceOver(const ZarnCmdLine& cmdLine, const std::array<ShapingOption, N>& options) {
    std::string given;
    std::string defaults;
    for (const auto& option : options) {
        const OptionRow& row = optionTable()[optionIndex(option.name)];
        const double value = valueOf(cmdLine, row);
        const bool isDefault = value == row.numberDefault;
        if (isDefault && option.onlyWhenGiven) continue;
        std::string& list = isDefault ? defaults : given;
        if (!list.empty()) list += ", ";
        list += fmt::format("--{} {}", row.name, value);
        if (isDefault) continue;
        const bool unbounded = row.numberDefault == std::numeric_limits<double>::max();
        list += unbounded ? std::string(" (default: no bound)") : fmt::format(" (default {})", row.numberDefault);
    }
    std::string text = "No cluster was formed, so no feature can be found. The options that shape the clusters";
    if (!given.empty()) text += ", as given: " + given;
    if (!defaults.empty()) text += (given.empty() ? ", all at their defaults: " : "; at their defaults: ") + defaults;
    text +=
        ". A larger minimum size or length, a smaller RT distance or tolerance, or a narrower area forms fewer "
        "clusters";
    if (given.empty()) text += "; at these values the acquisition holds no peaks that form one";
    return text + ".";
}

}  // namespace

std::string emptyClusterListAdvice(const ZarnCmdLine& cmdLine, bool is4d) {
    return is4d ? adviceOver(cmdLine, kTims) : adviceOver(cmdLine, kLcms);
}

}  // namespace vexo::zarn
