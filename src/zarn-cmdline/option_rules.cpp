#include "option_rules.hpp"

#include "option_table.hpp"

#include "vexo/chemicaltools/perio_tab.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

namespace vexo::zarn {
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
std::string valueText(const ZarnCmdLine& cmdLine, std::size_t index) {
    const auto arg = std::dynamic_pointer_cast<TCLAPS::ValueArg<T>>(cmdLine.options().at(index));
    if (!arg) throw std::logic_error("no value option of that type at " + std::to_string(index));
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

/// The option that a value text names ("-o", "--FeatureWriter.enable"), if any: the parser takes
/// the token after an option that wants a value as that value, even when it is an option.
std::optional<std::string> optionNamedBy(const std::string& text) {
    if (text.size() < 2 || text[0] != '-') return std::nullopt;
    for (const OptionRow& row : optionTable()) {
        if (!row.registered) continue;
        if ((!row.flag.empty() && text == "-" + std::string(row.flag)) || text == "--" + std::string(row.name)) {
            return text;
        }
    }
    return std::nullopt;
}

/// The text of a list of lists that ends without its ")", which the reader takes as if it were
/// there: the text was cut off, or a shell took the rest.
std::optional<std::string> unclosedListText(const ZarnCmdLine& cmdLine, std::size_t index) {
    using Lists = TCLAPS::ValueArg<std::vector<std::vector<double>>>;
    const auto arg = std::dynamic_pointer_cast<Lists>(cmdLine.options().at(index));
    if (!arg) throw std::logic_error("no list of lists at " + std::to_string(index));
    const std::string& text = arg->givenText();
    if (text.empty() || text.back() == ')') return std::nullopt;
    return text;
}

void check(const ZarnCmdLine& cmdLine, std::size_t index) {
    const OptionRow& row = optionTable()[index];
    const ValueRule& rule = ruleOf(cmdLine, index);
    if (row.kind == OptionKind::String) {
        if (const auto named = optionNamedBy(valueAt<std::string>(cmdLine, index))) {
            VEXO_THROW(std::runtime_error(
                fmt::format("{}: takes a value; got the option {}", cmdLine.options()[index]->toString(), *named)));
        }
    }
    const auto refuseValue = [&](std::string got) {
        const std::string option = cmdLine.options()[index]->toString();
        VEXO_THROW(std::runtime_error(fmt::format("{}: must be {} (got {})", option, rule.text, got)));
    };
    switch (rule.kind) {
        case RuleKind::None: return;
        case RuleKind::Integer:
            if (!meets(rule, valueAt<int>(cmdLine, index))) refuseValue(valueText<int>(cmdLine, index));
            return;
        case RuleKind::Real:
            if (!meets(rule, valueAt<double>(cmdLine, index))) refuseValue(valueText<double>(cmdLine, index));
            return;
        case RuleKind::MassLists:
            if (const auto text = unclosedListText(cmdLine, index)) refuseValue("'" + *text + "': no closing ')'");
            if (!meetsEach(rule, valueAt<std::vector<std::vector<double>>>(cmdLine, index))) {
                refuseValue(valueText<std::vector<std::vector<double>>>(cmdLine, index));
            }
            return;
        case RuleKind::ElementList: {
            const std::string& text = valueAt<std::string>(cmdLine, index);
            if (const auto error = elementListError(text)) refuseValue("'" + text + "': " + *error);
            return;
        }
    }
    throw std::logic_error("unknown rule kind");
}

/// Where equal bounds of an interval are admitted: the readers of both modes keep a peak whose m/z
/// equals either bound, the LC-MS subset keeps the spectra of one retention time when both bounds
/// are that time, and so does the calibrant search; the ion-mobility precursor readers refuse equal
/// retention times.
enum class EqualBounds { InLcms, Admitted };

/// Two options that bound one interval: the lower must not lie above the upper, or the interval
/// holds nothing (an inverted area would otherwise end the run in a node, naming its keys).
struct Interval {
    std::string_view lower;
    std::string_view upper;
    EqualBounds equal;
};

constexpr std::array<Interval, 3> kIntervals{{
    {"Workflow.clusterAreaMzMin", "Workflow.clusterAreaMzMax", EqualBounds::Admitted},
    {"Workflow.clusterAreaRtMin", "Workflow.clusterAreaRtMax", EqualBounds::InLcms},
    {"Workflow.calibrantRegionLowerInSeconds", "Workflow.calibrantRegionUpperInSeconds", EqualBounds::Admitted},
}};

void checkInterval(const ZarnCmdLine& cmdLine, const Interval& interval) {
    const std::size_t lower = optionIndex(interval.lower);
    const std::size_t upper = optionIndex(interval.upper);
    const double low = valueAt<double>(cmdLine, lower);
    const double high = valueAt<double>(cmdLine, upper);
    const bool equalAdmitted =
        interval.equal == EqualBounds::Admitted || (interval.equal == EqualBounds::InLcms && isLcmsRun(cmdLine));
    if (low < high || (equalAdmitted && low == high)) return;
    VEXO_THROW(std::runtime_error(fmt::format("{}: must be {} --{} {} (got {})", cmdLine.options()[lower]->toString(),
                                              equalAdmitted ? "at most" : "below", interval.upper,
                                              valueText<double>(cmdLine, upper), valueText<double>(cmdLine, lower))));
}

/// The lock-mass recalibration searches the lock mass's m/z: 0, which a run without -L takes, is
/// none.
void checkLockMass(const ZarnCmdLine& cmdLine) {
    const std::size_t lockMass = optionIndex("Workflow.lockMass");
    const std::size_t enable = optionIndex("Workflow.enableLockMass");
    if (!isOnAt(cmdLine, enable) || valueAt<double>(cmdLine, lockMass) > 0) return;
    VEXO_THROW(
        std::runtime_error(fmt::format("{}: must be a positive m/z with {}, which needs the lock mass's m/z (got {})",
                                       cmdLine.options()[lockMass]->toString(), cmdLine.options()[enable]->toString(),
                                       valueText<double>(cmdLine, lockMass))));
}

}  // namespace

const ValueRule& ruleOf(const ZarnCmdLine& cmdLine, std::size_t index) {
    const OptionRow& row = optionTable()[index];
    if (row.ppmRule.kind != RuleKind::None && valueAt<std::string>(cmdLine, unitOptionIndex(index)) == "ppm") {
        return row.ppmRule;
    }
    if (row.ionMobilityRule.kind != RuleKind::None && !isLcmsRun(cmdLine)) return row.ionMobilityRule;
    return row.rule;
}

void checkOptionValues(const ZarnCmdLine& cmdLine) {
    for (std::size_t index = 0; index < optionTable().size(); ++index) check(cmdLine, index);
    for (const Interval& interval : kIntervals) checkInterval(cmdLine, interval);
    checkLockMass(cmdLine);
}

}  // namespace vexo::zarn
