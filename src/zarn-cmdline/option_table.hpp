#pragma once
// The program's options as one table: each row holds what the parser needs (name, flag, kind,
// default, required flag, value label or constraint, help text), the rule its value must meet
// after parsing, and the top-level parameter keys it feeds with the conversion on the way. The
// rows are checked against each other when the program is compiled (option_table.cpp).

#include "option_rules.hpp"

#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vexo::zarn {

enum class OptionKind { Switch, Int, Double, String, DoubleList, IntList, DoubleLists };

/// The shared parser constraints: C1 integers 0..100, C2 doubles 0..largest, C3 "3d"|"4d",
/// C4 "topN"|"threshold", C5 "Da"|"ppm".
enum class OptionLimit { None, C1, C2, C3, C4, C5 };

/// Which feature finder's run sets a key.
enum class Finder { Both, Lcms, Tims };

/// How a key's value comes from its option.
enum class Conversion {
    Copy,
    Negate,  // the switch says the opposite of the parameter
    // on when the switch (feature output, which needs them) or "MsDeisotoping.storeMonoisotopicPeaks" is on
    OrStoreMonoisotopic,
    EnableDenoising,   // denoising on unless the mode is "off"
    DenoisingMode,     // the mode text, set only when it is not "off"
    AtLeastOne,        // a maximum charge of at least 1
    RecalibParameter,  // the option's placeholder "n/a" stands for no parameter
    // Keys that no option feeds:
    FixedOne,                // the minimum charge 1
    FixedTrue,               // true
    FixedCalibrationModels,  // the list of mass-calibration models
};

/// A top-level parameter key that an option feeds. The keys are set in this order: the top-level
/// and sink keys (1 to 13), the LC-MS feature finder's own substance class and charge range (14
/// to 16), the feature-finder sub-workflow's keys (17 to 65), then the keys of one feature finder
/// only (LC-MS 66 to 84, ion mobility 85 to 131); a feature finder's own keys come before those of
/// its nodes, which they would otherwise overwrite through the workflow's forwarding.
struct TargetKey {
    int order = 0;           // the position among the keys in the order they are set; 0: none
    std::string_view key{};  // a suffix (".Ms....") after the feature finder's prefix, or complete
    Finder finder = Finder::Both;
    Conversion conversion = Conversion::Copy;
};

/// How far an m/z tolerance may lie from its default in one unit before it loses features: below
/// `lowest` or above `highest` some set of bench/quality/run-tolerance-grid keeps less than 0.9 of
/// the recall it has at the defaults; `advised` keeps on every set at least the defaults' recall
/// less 0.02. All 0: the tolerance is not judged in that unit.
struct ToleranceLimits {
    double lowest = 0;
    double highest = 0;
    double advised = 0;
};

/// The soft limits of an m/z tolerance, which a run is warned about before it starts: in Da its
/// limits; in ppm its narrow limit, and its width in Da at the high end of the m/z range that the
/// run covers against the Da limits (the ppm limits alone where that range is unknown). The
/// advice in ppm holds only while its Da width at that high end stays within the Da limits.
struct ToleranceAdvice {
    std::string_view stage{};  // what it is the tolerance of ("clustering"); empty: no advice
    ToleranceLimits da{};
    ToleranceLimits ppm{};
    // Where an ion-mobility run judges it otherwise; all 0: as `da` and `ppm`, or not at all when
    // the option feeds no key of the ion-mobility run.
    ToleranceLimits ionMobilityDa{};
    ToleranceLimits ionMobilityPpm{};
    // In LC-MS, the clustering's tolerance: from half the distance between the isotope peaks of
    // the highest charge on, it merges neighbouring traces into one cluster.
    bool mergesTraces = false;
    // In LC-MS, the wide Da limit where the tolerance of `widenedWith` (an option of the same
    // unit) is at least as wide; 0: `da.highest` whatever that is.
    std::string_view widenedWith{};
    double widenedHighest = 0;
};

/// Where an option stands among those named after a run whose clustering formed no cluster, per
/// mode (from 1; 0: it does not shape the clusters there); `onlyWhenGiven`: named only when it is
/// not at its default (the areas shape what is read rather than how it is clustered).
struct ClusterShaping {
    int lcms = 0;
    int ionMobility = 0;
    bool onlyWhenGiven = false;
};

struct OptionRow {
    int number = 0;  // from 1, in the order of the table
    std::string_view name{};
    std::string_view flag{};
    OptionKind kind = OptionKind::Switch;
    double numberDefault = 0;        // of Int and Double options
    std::string_view textDefault{};  // of String options
    bool required = false;
    OptionLimit limit = OptionLimit::None;
    std::string_view typeText{};  // the value label of an option without parser constraint
    std::string_view help{};
    bool registered = true;
    ValueRule rule{};     // checked after parsing
    ValueRule ppmRule{};  // for a mass tolerance: the rule while its unit option is "ppm"
    // Where the keys that an ion-mobility run feeds admit other values than the LC-MS run's: the
    // rule unless "ff" is "3d".
    ValueRule ionMobilityRule{};
    // The option that gives a mass tolerance's unit; empty: "Workflow.massToleranceUnit".
    std::string_view unitOption{};
    ToleranceAdvice advice{};  // the soft limits of an m/z tolerance
    ClusterShaping shapesClusters{};
    std::array<TargetKey, 2> keys{};
};

/// The 115 rows in the order of creation.
std::span<const OptionRow> optionTable();

/// The position in the table of the option with this long name; throws std::logic_error when
/// no row has it.
std::size_t optionIndex(std::string_view name);

/// The unit option of the mass tolerance at `index` ("Workflow.massToleranceUnit" unless its row
/// names another); throws std::logic_error when the row has no ppm rule.
std::size_t unitOptionIndex(std::size_t index);

/// The keys set to fixed values, which no option feeds.
std::span<const TargetKey> fixedKeys();

/// The number of keys that the options and the fixed values set, over both feature finders;
/// their `order` runs from 1 to it.
inline constexpr int kTargetKeyCount = 131;

/// Positions in the table of the options that the program reads by themselves (the table checks
/// at compile time that each names its option).
namespace option {
enum Index : std::size_t {
    kWrite = 0,
    kReadconfig = 1,
    kFeatureFinder = 2,
    kMassToleranceUnit = 18,
    kStoreMonoisotopicPeaks = 42
};
}  // namespace option

/// The text of the program's welcome message (the end of the usage text).
extern const char* const kWelcomeMessage;

/// The parsed value of the option at `index` of the table. Throws std::logic_error when it is
/// not a value option of type T.
template <class T>
const T& valueAt(const ZarnCmdLine& cmdLine, std::size_t index) {
    const auto arg = std::dynamic_pointer_cast<TCLAPS::ValueArg<T>>(cmdLine.options().at(index));
    if (!arg) throw std::logic_error("no value option of that type at " + std::to_string(index));
    return arg->getValue();
}

/// Whether the switch at `index` of the table is on. Throws std::logic_error when it is not a
/// switch.
inline bool isOnAt(const ZarnCmdLine& cmdLine, std::size_t index) {
    const auto arg = std::dynamic_pointer_cast<TCLAPS::SwitchArg>(cmdLine.options().at(index));
    if (!arg) throw std::logic_error("no switch at " + std::to_string(index));
    return arg->getValue();
}

/// Whether the command line runs the LC-MS feature finder ("--ff 3d").
inline bool isLcmsRun(const ZarnCmdLine& cmdLine) {
    return valueAt<std::string>(cmdLine, option::kFeatureFinder) == "3d";
}

}  // namespace vexo::zarn
