/*
 * Builds the warning shown when clustering yields nothing, from the option table and the values on
 * the command line. The options that have a place for the current mode are sorted by it and split
 * into those changed and those at their defaults. While the lists are built, a ppm tolerance that
 * is very narrow at the top of the covered m/z range is picked out as the likely cause. The text
 * is then joined from whichever of these parts are not empty.
 */
#include "cluster_advice.hpp"

#include "option_advice.hpp"
#include "option_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace vexo::zarn {
namespace {

// Int options are widened to double so that they compare directly with numberDefault; an option of
// another kind is read as a double.
double valueOf(const ZarnCmdLine& cmdLine, std::size_t index) {
    return optionTable()[index].kind == OptionKind::Int ? valueAt<int>(cmdLine, index)
                                                        : valueAt<double>(cmdLine, index);
}

/// The options that shape the clusters in this mode, in their places.
std::vector<std::size_t> shapingOptions(bool is4d) {
    const auto place = [is4d](std::size_t index) {
        const ClusterShaping& shaping = optionTable()[index].shapesClusters;
        return is4d ? shaping.ionMobility : shaping.lcms;
    };
    std::vector<std::size_t> shaping;
    for (std::size_t index = 0; index < optionTable().size(); ++index) {
        // A place of 0 means that the option does not shape clusters in this mode.
        if (place(index) > 0) shaping.push_back(index);
    }
    std::sort(shaping.begin(), shaping.end(), [&](std::size_t a, std::size_t b) { return place(a) < place(b); });
    return shaping;
}

}  // namespace

std::string emptyClusterListAdvice(const ZarnCmdLine& cmdLine, bool is4d, const std::optional<MzRange>& acquired) {
    std::optional<double> high;
    // Stays empty when no range is known, and the ppm check below is then skipped.
    if (const auto covered = coveredMzRange(cmdLine, acquired)) high = covered->highest;
    std::string given;
    std::string defaults;
    std::string likelyCause;
    for (const std::size_t index : shapingOptions(is4d)) {
        const OptionRow& row = optionTable()[index];
        const double value = valueOf(cmdLine, index);
        // A mass tolerance is named with its unit; in ppm it differs from its default in Da.
        const bool tolerance = row.ppmRule.kind != RuleKind::None;
        const bool ppm = givenInPpm(cmdLine, index);
        // A tolerance in ppm counts as changed even if its number equals the default, because the
        // default is in Da.
        const bool isDefault = value == row.numberDefault && !ppm;
        if (isDefault && row.shapesClusters.onlyWhenGiven) continue;
        std::string& list = isDefault ? defaults : given;
        if (!list.empty()) list += ", ";
        const char* unit = !tolerance ? "" : ppm ? " ppm" : " Da";
        list += fmt::format("--{} {}{}", row.name, value, unit);
        if (isDefault) continue;
        // The largest double marks a default without a limit and is put into words instead of
        // being printed as a number.
        const bool unbounded = row.numberDefault == std::numeric_limits<double>::max();
        list += unbounded ? std::string(" (default: no bound)")
                          : fmt::format(" (default {}{})", row.numberDefault, tolerance ? " Da" : "");
        // A ppm value far below the default's width leaves the peaks of one trace apart.
        if (ppm && high && likelyCause.empty() && value * *high / 1e6 < row.numberDefault / 10) {
            // With a default of 0.1 Da, 5 ppm at m/z 1000 is 0.005 Da, below the 0.01 Da
            // threshold, so it is named. Only the first such option is.
            likelyCause = fmt::format(
                "; --{} {} ppm is {:.3g} Da at m/z {:g}, far below the default {} Da: the likely "
                "cause",
                row.name, value, value * *high / 1e6, *high, row.numberDefault);
        }
    }
    std::string text = "No cluster was formed, so no feature can be found. The options that shape the clusters";
    if (!given.empty()) text += ", as given: " + given;
    if (!defaults.empty()) text += (given.empty() ? ", all at their defaults: " : "; at their defaults: ") + defaults;
    text +=
        ". A larger minimum size or length, a smaller RT distance or tolerance, or a narrower area forms fewer "
        "clusters";
    if (!likelyCause.empty()) {
        text += likelyCause;
    } else if (given.empty()) {
        // Said only when no option was changed; with changed options and no likely cause, the text
        // ends after the general hint.
        text += "; at these values the acquisition holds no peaks that form one";
    }
    return text + ".";
}

}  // namespace vexo::zarn
