#pragma once
// What an option's value must be beyond what the parser reads: numbers within the range that
// their meaning allows (no negative tolerance, no count of 0 where at least one is needed, no
// value past what a library can take), finite list elements and element lists that the
// chemistry can read. Checked right after parsing, so that the usage text keeps its labels.

#include <string_view>
#include <vector>

namespace vexo::zarn {

class ZarnCmdLine;

enum class RuleKind {
    Integer,      // an int option
    Real,         // a double option
    MassLists,    // a list of lists of doubles: the rule applies to every element, and each
                  // list holds at least two different values
    ElementList,  // a text of element symbols with counts, such as "Cl2Br1"
};

/// One rule: the allowed values lie between `lowest` (included or not) and `highest`
/// (included); `text` is how the messages name it ("a positive integer").
struct ValueRule {
    RuleKind kind;
    double lowest;
    bool lowestIncluded;
    double highest;
    std::string_view text;
};

struct OptionRule {
    std::string_view option;  // the option's name as in the option table
    ValueRule rule;
    /// For a mass tolerance: the rule that holds instead while "Workflow.massToleranceUnit"
    /// is "ppm" (`text` empty: the same rule in both units).
    ValueRule ppmRule{};
};

/// The checked options, in the order of the option table.
const std::vector<OptionRule>& optionRules();

/// Checks every option of the table against its rule. Throws std::runtime_error
/// "<option>: must be <rule> (got <value>)" for the first one that breaks it, the option as
/// its identifier shows it ("-d (--MsDeisotoping.massTolerance)"); an element list names the
/// position (counted from 1) of what it cannot read.
void checkOptionValues(const ZarnCmdLine& cmdLine);

}  // namespace vexo::zarn
