#pragma once
// The fixed table of the program's options: names, flags, kinds, defaults, required flags,
// value labels or constraints, help texts, and whether the parser accepts them.

#include <string_view>
#include <vector>

namespace vexo::zarn {

enum class OptionKind { Switch, Int, Double, String, DoubleList, IntList, DoubleLists };

/// The shared constraints: C1 integers 0..100, C2 doubles 0..largest, C3 "3d"|"4d",
/// C4 "topN"|"threshold", C5 "Da"|"ppm".
enum class OptionLimit { None, C1, C2, C3, C4, C5 };

struct OptionRow {
    int number;
    std::string_view name;
    std::string_view flag;
    OptionKind kind;
    double numberDefault;          // of Int and Double options
    std::string_view textDefault;  // of String options
    bool required;
    OptionLimit limit;
    std::string_view typeText;  // the value label of an option without constraint
    std::string_view help;
    bool registered;
};

/// The 115 rows in the order of creation.
const std::vector<OptionRow>& optionTable();

/// The text of the program's welcome message (the end of the usage text).
extern const char* const kWelcomeMessage;

}  // namespace vexo::zarn
