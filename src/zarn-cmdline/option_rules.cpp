#include "option_rules.hpp"

#include "option_table.hpp"

#include "vexo/chemicaltools/perio_tab.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <fmt/format.h>

#include <algorithm>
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

void check(const ZarnCmdLine& cmdLine, std::size_t index, bool ppm) {
    const OptionRow& row = optionTable()[index];
    const ValueRule& rule = ppm && row.ppmRule.kind != RuleKind::None ? row.ppmRule : row.rule;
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

}  // namespace

void checkOptionValues(const ZarnCmdLine& cmdLine) {
    const bool ppm = valueAt<std::string>(cmdLine, option::kMassToleranceUnit) == "ppm";
    for (std::size_t index = 0; index < optionTable().size(); ++index) check(cmdLine, index, ppm);
}

}  // namespace vexo::zarn
