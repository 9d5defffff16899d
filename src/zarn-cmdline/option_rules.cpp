#include "option_rules.hpp"

#include "vexo/chemicaltools/perio_tab.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace vexo::zarn {
namespace {

constexpr double kIntMax = std::numeric_limits<int>::max();
constexpr double kRealMax = std::numeric_limits<double>::max();
// Values that the processing keeps in single precision: a larger one would become infinite.
constexpr double kSingleMax = 3.4e38;

using Kind = RuleKind;

constexpr ValueRule kPositiveInteger{Kind::Integer, 0, false, kIntMax, "a positive integer"};
constexpr ValueRule kNonNegativeInteger{Kind::Integer, 0, true, kIntMax, "a non-negative integer"};
constexpr ValueRule kPositiveReal{Kind::Real, 0, false, kRealMax, "a positive real"};
constexpr ValueRule kNonNegativeReal{Kind::Real, 0, true, kRealMax, "a non-negative real"};
constexpr ValueRule kPositiveSingle{Kind::Real, 0, false, kSingleMax, "a positive real of at most 3.4e+38"};
constexpr ValueRule kNonNegativeSingle{Kind::Real, 0, true, kSingleMax, "a non-negative real of at most 3.4e+38"};
constexpr ValueRule kFraction{Kind::Real, 0, true, 1, "a real from 0 to 1"};
// The clustering knows heuristics 0 to 12; 0 is its default.
constexpr ValueRule kHeuristic{Kind::Integer, 0, true, 12, "an integer from 0 to 12"};
// The clustering turns the distance plus one into an integer and refuses more than 1e9 itself.
constexpr ValueRule kFrameDistance{Kind::Real, 0, true, 1e9, "a non-negative real of at most 1e+09"};
// The calibration takes reference lists of at least two different positive m/z values.
constexpr ValueRule kMassLists{Kind::MassLists, 0, false, kRealMax, "lists of at least 2 different positive reals"};
// Isotopes lie about 1 Da apart: a wider de-isotoping tolerance cannot tell them apart at any
// charge; in ppm, 20000 is 1 Da at m/z 50, where the isotope patterns begin.
constexpr ValueRule kIsotopeToleranceDa{Kind::Real, 0, false, 1, "a positive real of at most 1 Da"};
constexpr ValueRule kIsotopeTolerancePpm{Kind::Real, 0, false, 20000, "a positive real of at most 20000 ppm"};
// A Gaussian sigma in raster cells: past 1000 cells it is wider than any cluster, and the
// kernel size that it implies grows until OpenCV refuses it (on the 4d example, 1e4 takes 10 s
// and 1e6 does not end within 5 minutes).
constexpr ValueRule kSplitSigma{Kind::Real, 0, true, 1000, "a non-negative real of at most 1000"};
// No mass analyser resolves beyond 1e9; far above it the peak finder's width table overflows.
constexpr ValueRule kResolution{Kind::Real, 0, false, 1e9, "a positive real of at most 1e+09"};
constexpr ValueRule kElements{Kind::ElementList, 0, true, kRealMax, "an element list such as Cl2Br1"};

}  // namespace

const std::vector<OptionRule>& optionRules() {
    static const std::vector<OptionRule> rules{
        {"Workflow.rawMassTolerance", kPositiveReal},
        {"Workflow.referenceMassLists", kMassLists},
        {"LcmsClustering.massTolerance", kPositiveReal},
        {"MsDeisotoping.massTolerance", kIsotopeToleranceDa, kIsotopeTolerancePpm},
        {"MsDeisotoping.elementsLower", kElements},
        {"MsDeisotoping.elementsUpper", kElements},
        {"Clustering.minClusterLength", kPositiveInteger},
        {"Clustering.splitFactor", kPositiveReal},
        {"TimsClustering.minClusterSize", kPositiveInteger},
        {"TimsClustering.clusteringHeuristic", kHeuristic},
        {"TimsClustering.mzTolerance", kPositiveReal},
        {"TimsClustering.mobilityDistance", kPositiveReal},
        {"TimsClustering.mzDistance", kPositiveReal},
        {"TimsClustering.rtDistanceInFrames", kFrameDistance},
        {"TimsClustering.minMaxSplitDeltaFactor", kPositiveReal},
        {"TimsClustering.minMaxSplitDelta", kNonNegativeReal},
        {"MsDeisotoping.minPointsInCommon", kPositiveInteger},
        {"MsDeisotoping.minNumRawPeaks", kNonNegativeInteger},
        {"MsDeisotoping.minNumClusters", kPositiveInteger},
        {"MsDeisotoping.mobilityTolerance_", kNonNegativeSingle},
        {"MsDeisotoping.maxIsotopePatternError", kNonNegativeReal},
        {"MsDeisotoping.minNumClusters_enforce", kPositiveInteger},
        {"MsDeisotoping.scaleToDetectThresh", kNonNegativeSingle},
        {"MsDeisotoping.splitDeltaFactor", kNonNegativeReal},
        {"MsDeisotoping.smoothTraceSigma", kNonNegativeSingle},
        {"MsDeisotoping.smoothTraceSigmaMz", kNonNegativeSingle},
        {"MsDeisotoping.featureIntervalFwhmScale", kPositiveSingle},
        {"MsDeisotoping.areaCalculationIntervalFactor", kFraction},
        {"MsDeisotoping.areaCalculationScale", kPositiveSingle},
        {"MsDeisotoping.debugTraceCharge", kPositiveInteger},
        {"MsDeisotoping.debugTraceMzTol", kPositiveReal},
        {"MsDeisotoping.timsSplitDeltaFactor", kNonNegativeSingle},
        {"MsDeisotoping.timsFilterSzRt", kPositiveInteger},
        {"MsDeisotoping.timsFilterSzMob", kPositiveInteger},
        {"MsDeisotoping.timsFilterSzMz", kPositiveInteger},
        {"MsDeisotoping.timsCutoffFraction", kFraction},
        {"MsDeisotoping.timsSplitFactor", kPositiveSingle},
        {"MsDeisotoping.timsSplitSigmaMob_", kSplitSigma},
        {"MsDeisotoping.timsSplitSigmaRt_", kSplitSigma},
        {"MsDeisotoping.timsMinClusterSizeRt", kNonNegativeInteger},
        {"MsDeisotoping.timsMinClusterSizeMob", kNonNegativeInteger},
        {"Dorix.sumPeakFinderResolution", kResolution},
    };
    return rules;
}

namespace {

bool meets(const ValueRule& rule, double value) {
    if (!std::isfinite(value)) return false;
    const bool aboveLowest = rule.lowestIncluded ? value >= rule.lowest : value > rule.lowest;
    return aboveLowest && value <= rule.highest;
}

/// Why an element list cannot be read, with the position (from 1) where reading stopped;
/// nothing when it can. The list is what the chemistry reads as a sum formula, limited to
/// what an element list holds: element symbols known to the periodic table (an isotope
/// as "^13C"), each with an optional count, in groups "( … )count"; blanks are ignored.
std::optional<std::string> elementListError(const std::string& written) {
    if (written.find_first_not_of(' ') == std::string::npos) return std::nullopt;
    const algorithm::PerioTab& table = *algorithm::PerioTab::instance();
    // The chemistry drops every blank before it reads; positions count in the text as written.
    std::string text;
    std::vector<std::size_t> writtenAt;
    for (std::size_t k = 0; k < written.size(); ++k) {
        if (written[k] == ' ') continue;
        text.push_back(written[k]);
        writtenAt.push_back(k);
    }
    const auto at = [&](std::size_t i) { return (i < writtenAt.size() ? writtenAt[i] : written.size()) + 1; };
    const auto isDigit = [&](std::size_t i) {
        return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    };
    const auto skipCount = [&](std::size_t& i) {
        while (isDigit(i)) ++i;
        if (i < text.size() && text[i] == '.') {
            ++i;
            while (isDigit(i)) ++i;
        }
    };
    std::vector<std::size_t> open;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '(') {
            open.push_back(i++);
        } else if (c == ')') {
            if (open.empty()) return fmt::format("')' without '(' at position {}", at(i));
            open.pop_back();
            ++i;
            skipCount(i);
        } else if (c == '^' || std::isupper(static_cast<unsigned char>(c)) != 0) {
            const std::size_t start = i;
            if (c == '^') {
                ++i;
                if (!isDigit(i)) return fmt::format("isotope number expected after '^' at position {}", at(start));
                while (isDigit(i)) ++i;
                if (i >= text.size() || std::isupper(static_cast<unsigned char>(text[i])) == 0) {
                    return fmt::format("element symbol expected at position {}", at(i));
                }
            }
            ++i;
            if (i < text.size() && std::islower(static_cast<unsigned char>(text[i])) != 0) ++i;
            const std::string symbol = text.substr(start, i - start);
            if (!table.getElement(symbol)) return fmt::format("unknown element '{}' at position {}", symbol, at(start));
            skipCount(i);
        } else {
            return fmt::format("unexpected '{}' at position {}", c, at(i));
        }
    }
    if (!open.empty()) return fmt::format("'(' without ')' at position {}", at(open.back()));
    return std::nullopt;
}

template <class T>
std::string valueText(const ZarnCmdLine& cmdLine, std::string_view name) {
    const auto arg = std::dynamic_pointer_cast<TCLAPS::ValueArg<T>>(cmdLine.option(std::string(name)));
    if (!arg) throw std::logic_error("no value option '" + std::string(name) + "' of that type");
    return arg->valueText();
}

bool meetsEach(const ValueRule& rule, const std::vector<std::vector<double>>& lists) {
    for (std::vector<double> list : lists) {
        if (!std::all_of(list.begin(), list.end(), [&](double v) { return meets(rule, v); })) return false;
        std::sort(list.begin(), list.end());
        if (std::unique(list.begin(), list.end()) - list.begin() < 2) return false;
    }
    return true;
}

void check(const ZarnCmdLine& cmdLine, const OptionRule& row, bool ppm) {
    const std::string name(row.option);
    const ValueRule& rule = ppm && !row.ppmRule.text.empty() ? row.ppmRule : row.rule;
    const auto refuseValue = [&](std::string got) {
        const std::string option = cmdLine.option(name)->toString();
        VEXO_THROW(std::runtime_error(fmt::format("{}: must be {} (got {})", option, rule.text, got)));
    };
    switch (rule.kind) {
        case Kind::Integer:
            if (!meets(rule, cmdLine.value<int>(name))) refuseValue(valueText<int>(cmdLine, name));
            return;
        case Kind::Real:
            if (!meets(rule, cmdLine.value<double>(name))) refuseValue(valueText<double>(cmdLine, name));
            return;
        case Kind::MassLists:
            if (!meetsEach(rule, cmdLine.value<std::vector<std::vector<double>>>(name))) {
                refuseValue(valueText<std::vector<std::vector<double>>>(cmdLine, name));
            }
            return;
        case Kind::ElementList: {
            const std::string& text = cmdLine.value<std::string>(name);
            if (const auto error = elementListError(text)) refuseValue("'" + text + "': " + *error);
            return;
        }
    }
    throw std::logic_error("unknown rule kind");
}

}  // namespace

void checkOptionValues(const ZarnCmdLine& cmdLine) {
    const bool ppm = cmdLine.value<std::string>("Workflow.massToleranceUnit") == "ppm";
    for (const OptionRule& row : optionRules()) check(cmdLine, row, ppm);
}

}  // namespace vexo::zarn
