#include "option_advice.hpp"

#include "option_table.hpp"

#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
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

/// The option that, at least as wide, lifts the wide Da limit of the tolerance of `row` in a run of
/// this mode; nothing where none does.
std::optional<std::size_t> widenedWith(const OptionRow& row, bool lcms) {
    if (!lcms || row.advice.widenedWith.empty()) return std::nullopt;
    return optionIndex(row.advice.widenedWith);
}

/// One m/z tolerance of the command line as the walker judges it.
struct Tolerance {
    std::size_t index;
    const OptionRow& row;
    double value;
    bool ppm;
    ToleranceLimits limits;  // in the unit of the value
    ToleranceLimits da;      // in Da, which a ppm value is judged by at the high end
    bool mergesTraces;       // the LC-MS clustering's tolerance
    // The wide Da limit that the option of `widenedWith` would give, as wide as this one; 0: none,
    // or it is already (and the limits above are that limit).
    double widenedHighest = 0;
};

std::vector<Tolerance> tolerancesOf(const ZarnCmdLine& cmdLine) {
    const bool lcms = isLcmsRun(cmdLine);
    std::vector<Tolerance> tolerances;
    for (std::size_t index = 0; index < optionTable().size(); ++index) {
        const OptionRow& row = optionTable()[index];
        if (row.advice.stage.empty() || !feedsTheRun(row, lcms)) continue;
        const bool ppm = givenInPpm(cmdLine, index);
        Tolerance t{index,
                    row,
                    valueAt<double>(cmdLine, index),
                    ppm,
                    limitsOf(row.advice, ppm, lcms),
                    limitsOf(row.advice, false, lcms),
                    lcms && row.advice.mergesTraces};
        // Both are in the unit of one option, so as wide in it is as wide in Da at every m/z.
        if (const auto partner = widenedWith(row, lcms)) {
            if (valueAt<double>(cmdLine, *partner) >= t.value) {
                t.da.highest = row.advice.widenedHighest;
                if (!ppm) t.limits.highest = row.advice.widenedHighest;
            } else {
                t.widenedHighest = row.advice.widenedHighest;
            }
        }
        tolerances.push_back(t);
    }
    return tolerances;
}

/// The m/z up to which every advised ppm value of the run holds: its Da width within the wide Da
/// limit (with the option it is widened with at its advised ppm value) and, for the clustering,
/// below half the isotope spacing.
double ppmAdviceHoldsUpTo(const ZarnCmdLine& cmdLine, const std::vector<Tolerance>& tolerances) {
    const bool lcms = isLcmsRun(cmdLine);
    double upTo = std::numeric_limits<double>::infinity();
    for (const Tolerance& t : tolerances) {
        const double advised = limitsOf(t.row.advice, true, lcms).advised;
        double wide = limitsOf(t.row.advice, false, lcms).highest;
        if (const auto partner = widenedWith(t.row, lcms)) {
            if (limitsOf(optionTable()[*partner].advice, true, lcms).advised >= advised) {
                wide = t.row.advice.widenedHighest;
            }
        }
        upTo = std::min(upTo, wide / advised * 1e6);
        if (t.mergesTraces) upTo = std::min(upTo, halfIsotopeSpacing(cmdLine) / advised * 1e6);
    }
    return upTo;
}

/// The WARNs of one run, with what each advises.
class Walker {
public:
    Walker(const ZarnCmdLine& cmdLine, const std::optional<MzRange>& acquired, const logging::Logger& logger)
        : cmdLine_(cmdLine),
          logger_(logger),
          covered_(coveredMzRange(cmdLine, acquired)),
          topOfTheAcquisition_(covered_ && covered_->highest == acquired->highest),
          tolerances_(tolerancesOf(cmdLine)),
          ppmAdviceHoldsUpTo_(ppmAdviceHoldsUpTo(cmdLine, tolerances_)) {}

    void warnEach() const {
        for (const Tolerance& t : tolerances_) {
            if (!warnMerging(t)) warnOutsideLimits(t);
        }
    }

private:
    std::string flagOf(const OptionRow& row) const { return "-" + std::string(row.flag); }

    /// Whether the advised ppm values hold up to the high end of the covered range (everywhere
    /// where the range is unknown).
    bool ppmAdviceHolds() const { return !covered_ || covered_->highest <= ppmAdviceHoldsUpTo_; }

    /// What to give instead of a tolerance that loses features: in ppm the advised ppm value where
    /// it holds at the high end, else the advised Da value, after the ppm value with the cluster
    /// area below which it holds where that area lies in the covered range and the WARN has named
    /// none already (`areaNamed`).
    std::string advice(const Tolerance& t, bool areaNamed = false) const {
        if (t.ppm && ppmAdviceHolds()) return fmt::format("give {} of {:g} ppm", flagOf(t.row), t.limits.advised);
        std::string text;
        const double below = std::floor(ppmAdviceHoldsUpTo_);
        if (t.ppm && (areaNamed || below <= covered_->lowest)) {
            text = fmt::format("leave out {} ppm and ", flagOf(optionTable()[unitOptionIndex(t.index)]));
        } else if (t.ppm) {
            text = fmt::format(
                "give {} of {:g} ppm with --Workflow.clusterAreaMzMax {:g} if your ions lie below m/z {:g}, or leave "
                "out {} ppm and ",
                flagOf(t.row), t.limits.advised, below, below, flagOf(optionTable()[unitOptionIndex(t.index)]));
        }
        return fmt::format("{}give {} of {:g} Da{}", text, flagOf(t.row), t.da.advised,
                           t.da.advised == t.row.numberDefault ? " (the default)" : "");
    }

    /// Where `t`, `da` wide in Da, is too wide alone but within the limit with the option it is
    /// widened with at least as wide: " with a narrower -d"; else empty.
    std::string narrower(const Tolerance& t, double da) const {
        if (t.widenedHighest == 0 || da > t.widenedHighest) return "";
        return " with a narrower " + flagOf(optionTable()[optionIndex(t.row.advice.widenedWith)]);
    }

    /// The advice for `t`, `da` wide in Da, above its limit: where the option it is widened with
    /// would hold it as wide, to widen that one ("give -d of at least 0.02 Da"), then, in Da or where
    /// the ppm advice does not hold, the advice of `t`.
    std::string wideAdvice(const Tolerance& t, double da, bool areaNamed = false) const {
        if (narrower(t, da).empty()) return advice(t, areaNamed);
        const std::string widen =
            fmt::format("give {} of at least {:g} {}", flagOf(optionTable()[optionIndex(t.row.advice.widenedWith)]),
                        t.value, t.ppm ? "ppm" : "Da");
        if (t.ppm && ppmAdviceHolds()) return widen;
        return widen + ", or " + advice(t, areaNamed);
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
        if (!t.mergesTraces || (t.ppm && !covered_)) return false;
        const double da = t.ppm ? t.value * covered_->highest / 1e6 : t.value;
        const double half = halfIsotopeSpacing(cmdLine_);
        if (da < half) return false;
        const int charge = valueAt<int>(cmdLine_, optionIndex("MsDeisotoping.upperCharge"));
        const std::string value = t.ppm ? fmt::format("{} ppm, {:.3g} Da at m/z {:g},", t.value, da, covered_->highest)
                                        : fmt::format("{} Da,", t.value);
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
        if (!t.ppm || !covered_) {
            if (t.value <= t.limits.highest) return;
            // A ppm value is judged by its Da width only where the range is known.
            VEXO_LOG_WARN(logger_) << fmt::format(
                "{}: {} above {:g} {}{} may join neighbouring isotopes and compounds and lose features; {}", given(t),
                t.row.advice.stage, t.limits.highest, unit, t.ppm ? "" : narrower(t, t.value),
                t.ppm ? advice(t) : wideAdvice(t, t.value));
            return;
        }
        // A ppm value is widest at the high end, where it is judged in Da; where it is within the
        // Da limit below that end, an area below the m/z where it reaches the limit holds it.
        const double wide = t.value * covered_->highest / 1e6;
        if (wide <= t.da.highest) return;
        const double within = std::floor(t.da.highest / t.value * 1e6);
        std::string where;
        if (within > covered_->lowest) {
            where = fmt::format(
                "below m/z {:g} it is within {:g} Da: give --Workflow.clusterAreaMzMax {:g} if your ions lie below it, "
                "or ",
                within, t.da.highest, within);
        }
        VEXO_LOG_WARN(logger_) << fmt::format(
            "{}, {:.3g} Da at m/z {:g}, the top of {}: {} above {:g} Da{} may join neighbouring isotopes and "
            "compounds and lose features; {}{}",
            given(t), wide, covered_->highest, topOfTheAcquisition_ ? "the acquisition's range" : "the cluster area",
            t.row.advice.stage, t.da.highest, narrower(t, wide), where, wideAdvice(t, wide, !where.empty()));
    }

    const ZarnCmdLine& cmdLine_;
    const logging::Logger& logger_;
    std::optional<MzRange> covered_;
    bool topOfTheAcquisition_;
    std::vector<Tolerance> tolerances_;
    double ppmAdviceHoldsUpTo_;
};

}  // namespace

std::optional<MzRange> coveredMzRange(const ZarnCmdLine& cmdLine, const std::optional<MzRange>& acquired) {
    if (!acquired || !(acquired->highest > acquired->lowest)) return std::nullopt;
    const MzRange covered{
        std::max(acquired->lowest, valueAt<double>(cmdLine, optionIndex("Workflow.clusterAreaMzMin"))),
        std::min(acquired->highest, valueAt<double>(cmdLine, optionIndex("Workflow.clusterAreaMzMax")))};
    if (!(covered.highest > covered.lowest)) return std::nullopt;
    return covered;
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
