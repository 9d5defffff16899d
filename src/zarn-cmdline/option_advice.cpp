#include "option_advice.hpp"

#include "option_table.hpp"

#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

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

/// What one m/z tolerance option of the run is given: on the command line, or in what an advice
/// would make of it.
struct Given {
    std::size_t index;
    double value;
    bool ppm;
};

/// The value of `values` for the option at `index`; null where none is.
template <class Values>
auto* findGiven(Values& values, std::size_t index) {
    const auto at = std::find_if(values.begin(), values.end(), [index](const Given& g) { return g.index == index; });
    return at == values.end() ? nullptr : &*at;
}

/// What the judging reads of a command line (or of one that an advice would make of it): the
/// tolerance options that feed the run, in the order of the table, and the m/z range it covers.
struct Setting {
    std::vector<Given> given;
    std::optional<MzRange> covered;

    const Given* find(std::size_t index) const { return findGiven(given, index); }
};

/// One m/z tolerance of a setting as the walker judges it.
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

Tolerance toleranceOf(const Setting& setting, const Given& g, bool lcms) {
    const OptionRow& row = optionTable()[g.index];
    Tolerance t{g.index,
                row,
                g.value,
                g.ppm,
                limitsOf(row.advice, g.ppm, lcms),
                limitsOf(row.advice, false, lcms),
                lcms && row.advice.mergesTraces};
    // Both are in the unit of one option, so as wide in it is as wide in Da at every m/z.
    if (const auto partner = widenedWith(row, lcms)) {
        const Given* other = setting.find(*partner);
        if (other != nullptr && other->value >= t.value) {
            t.da.highest = row.advice.widenedHighest;
            if (!g.ppm) t.limits.highest = row.advice.widenedHighest;
        } else {
            t.widenedHighest = row.advice.widenedHighest;
        }
    }
    return t;
}

/// The tolerance options that feed the run, with their values on the command line.
Setting settingOf(const ZarnCmdLine& cmdLine, const std::optional<MzRange>& covered) {
    const bool lcms = isLcmsRun(cmdLine);
    Setting setting{{}, covered};
    for (std::size_t index = 0; index < optionTable().size(); ++index) {
        const OptionRow& row = optionTable()[index];
        if (row.advice.stage.empty() || !feedsTheRun(row, lcms)) continue;
        setting.given.push_back({index, valueAt<double>(cmdLine, index), givenInPpm(cmdLine, index)});
    }
    return setting;
}

/// The m/z up to which every advised ppm value of the run holds: its Da width within the wide Da
/// limit (with the option it is widened with at its advised ppm value) and, for the clustering,
/// below half the isotope spacing.
double ppmAdviceHoldsUpTo(const ZarnCmdLine& cmdLine, const Setting& setting) {
    const bool lcms = isLcmsRun(cmdLine);
    double upTo = std::numeric_limits<double>::infinity();
    for (const Given& g : setting.given) {
        const OptionRow& row = optionTable()[g.index];
        const double advised = limitsOf(row.advice, true, lcms).advised;
        double wide = limitsOf(row.advice, false, lcms).highest;
        if (const auto partner = widenedWith(row, lcms)) {
            if (limitsOf(optionTable()[*partner].advice, true, lcms).advised >= advised) {
                wide = row.advice.widenedHighest;
            }
        }
        upTo = std::min(upTo, wide / advised * 1e6);
        if (lcms && row.advice.mergesTraces) upTo = std::min(upTo, halfIsotopeSpacing(cmdLine) / advised * 1e6);
    }
    return upTo;
}

/// How a tolerance stands in a setting: within its limits, or what its WARN says.
enum class Finding {
    Within,
    MergesTraces,  // the LC-MS clustering from half the isotope spacing on
    Below,         // below the narrow limit of its unit
    Above,         // above the wide limit of its unit: in Da, or in ppm where the range is unknown
    AboveAtTop,    // in ppm, its width in Da at the high end of the covered range above the Da limit
};

/// One way out of a WARN, as its text names it, and what it changes of the setting.
struct Alternative {
    enum class Kind {
        Area,    // "below m/z A it is within L Da: give --Workflow.clusterAreaMzMax A if ..."
        Widen,   // "give -d of at least V Da": the option the tolerance is widened with
        Values,  // "[leave out -u ppm and ]give -m of V Da[ and -d of W Da][ with --Workflow.clusterAreaMzMax A ...]"
    };
    Kind kind;
    std::vector<Given> give{};     // the values it gives, in the order it names them
    std::optional<double> area{};  // the --Workflow.clusterAreaMzMax it gives
    double within = 0;             // for Area: the Da limit below A
    std::size_t leftOutUnit = 0;   // for Values: the unit option left out; 0: none
};

/// The WARNs of one run, with what each advises. Each advice, done as it is written in place of
/// the warned values, is judged again: a value that it gives and that would then warn for want of
/// the option it is widened with brings that option's advised value along, as does a tolerance
/// that it would leave without the wider limit that the warned one gave it ("give -m of 30 ppm
/// and -d of 30 ppm"); leaving out -u ppm gives every tolerance of that unit in Da.
class Walker {
public:
    Walker(const ZarnCmdLine& cmdLine, const std::optional<MzRange>& acquired, const logging::Logger& logger)
        : cmdLine_(cmdLine),
          logger_(logger),
          lcms_(isLcmsRun(cmdLine)),
          setting_(settingOf(cmdLine, coveredMzRange(cmdLine, acquired))),
          topOfTheAcquisition_(setting_.covered && setting_.covered->highest == acquired->highest),
          ppmAdviceHoldsUpTo_(ppmAdviceHoldsUpTo(cmdLine, setting_)) {}

    void warnEach() const {
        for (const Given& g : setting_.given) {
            const Tolerance t = toleranceOf(setting_, g, lcms_);
            switch (judge(setting_, t)) {
                case Finding::Within: break;
                case Finding::MergesTraces: warnMerging(t); break;
                case Finding::Below: warnBelow(t); break;
                case Finding::Above: warnAbove(t); break;
                case Finding::AboveAtTop: warnAboveAtTop(t); break;
            }
        }
    }

private:
    static std::string flagOf(std::size_t index) { return "-" + std::string(optionTable()[index].flag); }

    const MzRange& covered() const { return *setting_.covered; }

    /// The width in Da of `t` at the high end of the covered range of `setting`.
    static double widthAtTop(const Setting& setting, const Tolerance& t) {
        return t.value * setting.covered->highest / 1e6;
    }

    Finding judge(const Setting& setting, const Tolerance& t) const {
        if (t.mergesTraces && !(t.ppm && !setting.covered)) {
            const double da = t.ppm ? widthAtTop(setting, t) : t.value;
            if (da >= halfIsotopeSpacing(cmdLine_)) return Finding::MergesTraces;
        }
        if (t.value < t.limits.lowest) return Finding::Below;
        // A ppm value is judged by its Da width only where the range is known.
        if (!t.ppm || !setting.covered) return t.value <= t.limits.highest ? Finding::Within : Finding::Above;
        return widthAtTop(setting, t) <= t.da.highest ? Finding::Within : Finding::AboveAtTop;
    }

    bool warned(const Setting& setting, std::size_t index) const {
        const Given* g = setting.find(index);
        return g != nullptr && judge(setting, toleranceOf(setting, *g, lcms_)) != Finding::Within;
    }

    /// Whether the advised ppm values hold up to the high end of the covered range (everywhere
    /// where the range is unknown).
    bool ppmAdviceHolds() const { return !setting_.covered || covered().highest <= ppmAdviceHoldsUpTo_; }

    /// The setting that the alternative makes of the command line's.
    Setting applied(const Alternative& a) const {
        Setting setting = setting_;
        if (a.area && setting.covered) setting.covered->highest = std::min(setting.covered->highest, *a.area);
        for (Given& g : setting.given) {
            if (a.leftOutUnit != 0 && unitOptionIndex(g.index) == a.leftOutUnit) g.ppm = false;
        }
        for (const Given& give : a.give) {
            if (Given* g = findGiven(setting.given, give.index)) *g = give;
        }
        return setting;
    }

    /// The advised value of the option at `index`, in ppm or in Da.
    Given advisedValue(std::size_t index, bool ppm) const {
        return {index, limitsOf(optionTable()[index].advice, ppm, lcms_).advised, ppm};
    }

    /// Adds to the values of `a` those that its setting needs besides: the advised value of the
    /// option a value it gives is widened with, where that value would warn without it, and of
    /// a tolerance that would then warn for the wider limit it loses.
    void complete(Alternative& a, bool ppm) const {
        const auto gives = [&a](std::size_t index) { return findGiven(a.give, index) != nullptr; };
        for (std::size_t round = 0; round < setting_.given.size(); ++round) {
            const Setting after = applied(a);
            std::vector<std::size_t> more;
            for (const Given& g : after.given) {
                const Tolerance t = toleranceOf(after, g, lcms_);
                if (judge(after, t) == Finding::Within) continue;
                const auto partner = widenedWith(t.row, lcms_);
                if (gives(g.index)) {
                    if (partner && !gives(*partner) && t.widenedHighest != 0) more.push_back(*partner);
                    continue;
                }
                const Tolerance before = toleranceOf(setting_, *setting_.find(g.index), lcms_);
                if (t.da.highest < before.da.highest || t.limits.highest < before.limits.highest) {
                    more.push_back(g.index);
                }
            }
            if (more.empty()) return;
            for (const std::size_t index : more) {
                if (!gives(index)) a.give.push_back(advisedValue(index, ppm));
            }
        }
    }

    /// The advised value of `t` in ppm, with the cluster area below which it holds where it does
    /// not hold at the high end of the covered range.
    Alternative ppmValues(const Tolerance& t, std::optional<double> area) const {
        Alternative a{Alternative::Kind::Values, {advisedValue(t.index, true)}, area};
        complete(a, true);
        return a;
    }

    /// The advised value of `t` in Da; where `t` is in ppm, with every tolerance of its unit in Da
    /// too, as leaving out the unit option makes them.
    Alternative daValues(const Tolerance& t) const {
        Alternative a{Alternative::Kind::Values, {advisedValue(t.index, false)}};
        if (t.ppm) {
            a.leftOutUnit = unitOptionIndex(t.index);
            for (const Given& g : setting_.given) {
                if (g.index != t.index && unitOptionIndex(g.index) == a.leftOutUnit) {
                    a.give.push_back(advisedValue(g.index, false));
                }
            }
        }
        complete(a, false);
        return a;
    }

    /// What to give instead of a tolerance that loses features: in ppm the advised ppm value where
    /// it holds at the high end, else the advised Da value, after the ppm value with the cluster
    /// area below which it holds where that area lies in the covered range and the WARN has named
    /// none already (`areaNamed`).
    std::vector<Alternative> advice(const Tolerance& t, bool areaNamed = false) const {
        if (t.ppm && ppmAdviceHolds()) return {ppmValues(t, std::nullopt)};
        const double below = std::floor(ppmAdviceHoldsUpTo_);
        if (t.ppm && !areaNamed && below > covered().lowest) return {ppmValues(t, below), daValues(t)};
        return {daValues(t)};
    }

    /// Where `t`, `da` wide in Da, is too wide alone but within the limit with the option it is
    /// widened with at least as wide: " with a narrower -d"; else empty.
    std::string narrower(const Tolerance& t, double da) const {
        if (t.widenedHighest == 0 || da > t.widenedHighest) return "";
        return " with a narrower " + flagOf(optionIndex(t.row.advice.widenedWith));
    }

    /// The advice for `t`, `da` wide in Da, above its limit: where the option it is widened with
    /// would hold it as wide and does not warn itself, to widen that one ("give -d of at least
    /// 0.02 Da"), then, in Da or where the ppm advice does not hold, the advice of `t`.
    std::vector<Alternative> wideAdvice(const Tolerance& t, double da, bool areaNamed = false) const {
        if (narrower(t, da).empty()) return advice(t, areaNamed);
        const std::size_t partner = optionIndex(t.row.advice.widenedWith);
        const Alternative widen{Alternative::Kind::Widen, {{partner, t.value, t.ppm}}};
        const Setting widened = applied(widen);
        // Where the partner warns itself, its own advice gives it another value.
        if (warned(setting_, partner) || warned(widened, partner) || warned(widened, t.index)) {
            return advice(t, areaNamed);
        }
        if (t.ppm && ppmAdviceHolds()) return {widen};
        std::vector<Alternative> alternatives{widen};
        for (Alternative& a : advice(t, areaNamed)) alternatives.push_back(std::move(a));
        return alternatives;
    }

    std::string text(const Alternative& a) const {
        switch (a.kind) {
            case Alternative::Kind::Area:
                return fmt::format(
                    "below m/z {:g} it is within {:g} Da: give --Workflow.clusterAreaMzMax {:g} if your ions lie "
                    "below it",
                    *a.area, a.within, *a.area);
            case Alternative::Kind::Widen:
                return fmt::format("give {} of at least {:g} {}", flagOf(a.give[0].index), a.give[0].value,
                                   a.give[0].ppm ? "ppm" : "Da");
            case Alternative::Kind::Values: break;
        }
        std::string text = a.leftOutUnit == 0 ? "" : fmt::format("leave out {} ppm and ", flagOf(a.leftOutUnit));
        for (std::size_t k = 0; k < a.give.size(); ++k) {
            const Given& g = a.give[k];
            const bool isDefault = !g.ppm && g.value == optionTable()[g.index].numberDefault;
            text += fmt::format("{}{} of {:g} {}{}", k == 0 ? "give " : " and ", flagOf(g.index), g.value,
                                g.ppm ? "ppm" : "Da", isDefault ? " (the default)" : "");
        }
        if (a.area)
            text +=
                fmt::format(" with --Workflow.clusterAreaMzMax {:g} if your ions lie below m/z {:g}", *a.area, *a.area);
        return text;
    }

    std::string text(const std::vector<Alternative>& alternatives) const {
        std::string joined;
        for (const Alternative& a : alternatives) joined += (joined.empty() ? "" : ", or ") + text(a);
        return joined;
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
    void warnMerging(const Tolerance& t) const {
        const double half = halfIsotopeSpacing(cmdLine_);
        const int charge = valueAt<int>(cmdLine_, optionIndex("MsDeisotoping.upperCharge"));
        const std::string value =
            t.ppm ? fmt::format("{} ppm, {:.3g} Da at m/z {:g},", t.value, widthAtTop(setting_, t), covered().highest)
                  : fmt::format("{} Da,", t.value);
        VEXO_LOG_WARN(logger_) << fmt::format(
            "{} is {} at least half the {:.2g} Da between the isotope peaks of charge {} (-c {}): neighbouring "
            "traces merge into one cluster; {}",
            t.row.name, value, 2 * half, charge, charge, text(advice(t)));
    }

    // Where m/z values scatter by a few ppm, a narrower tolerance misses isotopes and a wider one
    // joins neighbouring isotopes and compounds.

    void warnBelow(const Tolerance& t) const {
        VEXO_LOG_WARN(logger_) << fmt::format(
            "{}: {} below {:g} {} may lose features where m/z values scatter by a few ppm; {}", given(t),
            t.row.advice.stage, t.limits.lowest, t.ppm ? "ppm" : "Da", text(advice(t)));
    }

    void warnAbove(const Tolerance& t) const {
        VEXO_LOG_WARN(logger_) << fmt::format(
            "{}: {} above {:g} {}{} may join neighbouring isotopes and compounds and lose features; {}", given(t),
            t.row.advice.stage, t.limits.highest, t.ppm ? "ppm" : "Da", t.ppm ? "" : narrower(t, t.value),
            text(t.ppm ? advice(t) : wideAdvice(t, t.value)));
    }

    /// A ppm value is widest at the high end, where it is judged in Da; where it is within the Da
    /// limit below that end, an area below the m/z where it reaches the limit holds it.
    void warnAboveAtTop(const Tolerance& t) const {
        const double wide = widthAtTop(setting_, t);
        const double within = std::floor(t.da.highest / t.value * 1e6);
        std::vector<Alternative> alternatives;
        if (within > covered().lowest) {
            alternatives.push_back({Alternative::Kind::Area, {}, within, t.da.highest});
        }
        for (Alternative& a : wideAdvice(t, wide, !alternatives.empty())) alternatives.push_back(std::move(a));
        VEXO_LOG_WARN(logger_) << fmt::format(
            "{}, {:.3g} Da at m/z {:g}, the top of {}: {} above {:g} Da{} may join neighbouring isotopes and "
            "compounds and lose features; {}",
            given(t), wide, covered().highest, topOfTheAcquisition_ ? "the acquisition's range" : "the cluster area",
            t.row.advice.stage, t.da.highest, narrower(t, wide), text(alternatives));
    }

    const ZarnCmdLine& cmdLine_;
    const logging::Logger& logger_;
    bool lcms_;
    Setting setting_;
    bool topOfTheAcquisition_;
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
