#include "option_advice.hpp"

#include "option_table.hpp"

#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace vexo::zarn {
namespace {

/// Whether the option feeds a key of the run of this mode.
bool feedsTheRun(const OptionRow& row, bool lcms) {
    return std::any_of(row.keys.begin(), row.keys.end(), [lcms](const TargetKey& target) {
        return target.order != 0 &&
               (target.finder == Finder::Both || target.finder == (lcms ? Finder::Lcms : Finder::Tims));
    });
}

bool judged(const ToleranceLimits& limits) { return limits.highest > 0; }

const ToleranceLimits& limitsOf(const ToleranceAdvice& advice, bool ppm, bool lcms) {
    const ToleranceLimits& ionMobility = ppm ? advice.ionMobilityPpm : advice.ionMobilityDa;
    if (!lcms && judged(ionMobility)) return ionMobility;
    return ppm ? advice.ppm : advice.da;
}

/// Half the m/z distance between the isotope peaks of the highest charge (-c), from which the
/// LC-MS clustering merges neighbouring traces.
double halfIsotopeSpacing(const ZarnCmdLine& cmdLine) {
    return 0.5 / valueAt<int>(cmdLine, optionIndex("MsDeisotoping.upperCharge"));
}

/// One m/z tolerance of the command line as the walker judges it.
struct Tolerance {
    std::size_t index;
    const OptionRow& row;
    double value;
    bool ppm;
    const ToleranceLimits& limits;  // in the unit of the value
    const ToleranceLimits& da;      // in Da, which a ppm value is judged by at the high end
    bool mergesTraces;              // the LC-MS clustering's tolerance
};

std::vector<Tolerance> tolerancesOf(const ZarnCmdLine& cmdLine) {
    const bool lcms = isLcmsRun(cmdLine);
    std::vector<Tolerance> tolerances;
    for (std::size_t index = 0; index < optionTable().size(); ++index) {
        const OptionRow& row = optionTable()[index];
        if (row.advice.stage.empty() || !feedsTheRun(row, lcms)) continue;
        const bool ppm = givenInPpm(cmdLine, index);
        tolerances.push_back({index, row, valueAt<double>(cmdLine, index), ppm, limitsOf(row.advice, ppm, lcms),
                              limitsOf(row.advice, false, lcms), lcms && row.advice.mergesTraces});
    }
    return tolerances;
}

/// Whether every advised ppm value of the run holds at the high end: its Da width within the wide
/// Da limit and, for the clustering, below half the isotope spacing.
bool ppmAdviceHolds(const ZarnCmdLine& cmdLine, const std::vector<Tolerance>& tolerances,
                    const std::optional<double>& high) {
    if (!high) return true;
    const bool lcms = isLcmsRun(cmdLine);
    return std::all_of(tolerances.begin(), tolerances.end(), [&](const Tolerance& t) {
        const double width = limitsOf(t.row.advice, true, lcms).advised * *high / 1e6;
        return width <= t.da.highest && (!t.mergesTraces || width < halfIsotopeSpacing(cmdLine));
    });
}

/// The WARNs of one run, with what each advises.
class Walker {
public:
    Walker(const ZarnCmdLine& cmdLine, const std::optional<MzRange>& acquired, const logging::Logger& logger)
        : cmdLine_(cmdLine),
          logger_(logger),
          high_(highestCoveredMz(cmdLine, acquired)),
          tolerances_(tolerancesOf(cmdLine)),
          ppmAdviceHolds_(ppmAdviceHolds(cmdLine, tolerances_, high_)) {}

    void warnEach() const {
        for (const Tolerance& t : tolerances_) {
            if (!warnMerging(t)) warnOutsideLimits(t);
        }
    }

private:
    std::string flagOf(const OptionRow& row) const { return "-" + std::string(row.flag); }

    /// What to give instead of a tolerance that loses features.
    std::string advice(const Tolerance& t) const {
        if (t.ppm && ppmAdviceHolds_) return fmt::format("give {} of {:g} ppm", flagOf(t.row), t.limits.advised);
        const std::string unit =
            t.ppm ? fmt::format("leave out {} ppm and ", flagOf(optionTable()[unitOptionIndex(t.index)])) : "";
        return fmt::format("{}give {} of {:g} Da{}", unit, flagOf(t.row), t.da.advised,
                           t.da.advised == t.row.numberDefault ? " (the default)" : "");
    }

    /// "<name> is <value> <unit>", with the unit option that made it ppm.
    std::string given(const Tolerance& t) const {
        if (!t.ppm) return fmt::format("{} is {:g} Da", t.row.name, t.value);
        return fmt::format("{} is {:g} ppm after --{} ppm", t.row.name, t.value,
                           optionTable()[unitOptionIndex(t.index)].name);
    }

    /// In LC-MS, a clustering tolerance of half the distance between the isotope peaks of the
    /// highest charge joins neighbouring traces into one cluster (the generated set, 200 compounds
    /// at -c 5: recall 1.0 at 0.02 Da, 0.96 at 0.1, 0.58 at 0.5, 0.27 at 1, no feature at 2).
    /// Whether it warned.
    bool warnMerging(const Tolerance& t) const {
        if (!t.mergesTraces || (t.ppm && !high_)) return false;
        const double da = t.ppm ? t.value * *high_ / 1e6 : t.value;
        const double half = halfIsotopeSpacing(cmdLine_);
        if (da < half) return false;
        const int charge = valueAt<int>(cmdLine_, optionIndex("MsDeisotoping.upperCharge"));
        const std::string value =
            t.ppm ? fmt::format("{} ppm, {:.2g} Da at m/z {:g},", t.value, da, *high_) : fmt::format("{} Da,", t.value);
        VEXO_LOG_WARN(logger_) << fmt::format(
            "{} is {} at least half the {:.2g} Da between the isotope peaks of charge {} (-c {}): neighbouring "
            "traces merge into one cluster; {}",
            t.row.name, value, 2 * half, charge, charge, advice(t));
        return true;
    }

    /// Where m/z values scatter by a few ppm, a narrower tolerance misses isotopes and a wider one
    /// joins neighbouring isotopes and compounds.
    void warnOutsideLimits(const Tolerance& t) const {
        const char* unit = t.ppm ? "ppm" : "Da";
        if (t.value < t.limits.lowest) {
            VEXO_LOG_WARN(logger_) << fmt::format(
                "{}: {} below {:g} {} may lose features where m/z values scatter by a few ppm; {}", given(t),
                t.row.advice.stage, t.limits.lowest, unit, advice(t));
            return;
        }
        // A ppm value is widest at the high end, where it is judged in Da.
        const bool inDaAtTheHighEnd = t.ppm && high_;
        const double wide = inDaAtTheHighEnd ? t.value * *high_ / 1e6 : t.value;
        const ToleranceLimits& limits = inDaAtTheHighEnd ? t.da : t.limits;
        if (wide <= limits.highest) return;
        const std::string width = inDaAtTheHighEnd ? fmt::format(", {:.2g} Da at m/z {:g}", wide, *high_) : "";
        VEXO_LOG_WARN(logger_) << fmt::format(
            "{}{}: {} above {:g} {} may join neighbouring isotopes and compounds and lose features; {}", given(t),
            width, t.row.advice.stage, limits.highest, inDaAtTheHighEnd ? "Da" : unit, advice(t));
    }

    const ZarnCmdLine& cmdLine_;
    const logging::Logger& logger_;
    std::optional<double> high_;
    std::vector<Tolerance> tolerances_;
    bool ppmAdviceHolds_;
};

}  // namespace

std::optional<double> highestCoveredMz(const ZarnCmdLine& cmdLine, const std::optional<MzRange>& acquired) {
    if (!acquired || !(acquired->highest > acquired->lowest)) return std::nullopt;
    return std::min(acquired->highest, valueAt<double>(cmdLine, optionIndex("Workflow.clusterAreaMzMax")));
}

bool givenInPpm(const ZarnCmdLine& cmdLine, std::size_t index) {
    return optionTable()[index].ppmRule.kind != RuleKind::None &&
           valueAt<std::string>(cmdLine, unitOptionIndex(index)) == "ppm";
}

void warnAboutTolerances(const ZarnCmdLine& cmdLine, const std::optional<MzRange>& acquired,
                         const logging::Logger& logger) {
    const OptionRow& noFeatureFinding = optionTable()[optionIndex("noFeatureFinding")];
    if (feedsTheRun(noFeatureFinding, isLcmsRun(cmdLine)) && isOnAt(cmdLine, optionIndex("noFeatureFinding"))) return;
    Walker(cmdLine, acquired, logger).warnEach();
}

}  // namespace vexo::zarn
