#pragma once
// What an option's value must be beyond what the parser reads: numbers within the range that
// their meaning allows (no negative tolerance, no count of 0 where at least one is needed, no
// value past what a library can take), finite list elements and element lists that the
// chemistry can read. Each option's rule sits in its row of the option table; the rules are
// checked right after parsing, so that the usage text keeps its labels.

#include <cstddef>
#include <limits>
#include <string_view>

namespace vexo::zarn {

class ZarnCmdLine;

enum class RuleKind {
    None,         // the option is not checked beyond parsing
    Integer,      // an int option
    Real,         // a double option
    MassLists,    // a list of lists of doubles: the rule applies to every element, and each
                  // list holds at least two different values
    ElementList,  // a text of element symbols with counts, such as "Cl2Br1"
};

/// One rule: the allowed values lie between `lowest` (included or not) and `highest`
/// (included); `text` is how the messages name it ("a positive integer").
struct ValueRule {
    RuleKind kind = RuleKind::None;
    double lowest = 0;
    bool lowestIncluded = false;
    double highest = 0;
    std::string_view text{};
};

namespace rules {

inline constexpr double kIntMax = std::numeric_limits<int>::max();
inline constexpr double kRealMax = std::numeric_limits<double>::max();
// Values that the processing keeps in single precision: a larger one would become infinite.
inline constexpr double kSingleMax = 3.4e38;

inline constexpr ValueRule kPositiveInteger{RuleKind::Integer, 0, false, kIntMax, "a positive integer"};
inline constexpr ValueRule kNonNegativeInteger{RuleKind::Integer, 0, true, kIntMax, "a non-negative integer"};
inline constexpr ValueRule kPositiveReal{RuleKind::Real, 0, false, kRealMax, "a positive real"};
inline constexpr ValueRule kNonNegativeReal{RuleKind::Real, 0, true, kRealMax, "a non-negative real"};
inline constexpr ValueRule kPositiveSingle{RuleKind::Real, 0, false, kSingleMax, "a positive real of at most 3.4e+38"};
inline constexpr ValueRule kNonNegativeSingle{RuleKind::Real, 0, true, kSingleMax,
                                              "a non-negative real of at most 3.4e+38"};
inline constexpr ValueRule kFraction{RuleKind::Real, 0, true, 1, "a real from 0 to 1"};
// The clustering knows heuristics 0 to 12; 0 is its default.
inline constexpr ValueRule kHeuristic{RuleKind::Integer, 0, true, 12, "an integer from 0 to 12"};
// The clustering turns the distance plus one into an integer and refuses more than 1e9 itself.
inline constexpr ValueRule kFrameDistance{RuleKind::Real, 0, true, 1e9, "a non-negative real of at most 1e+09"};
// The calibration takes reference lists of at least two different positive m/z values.
inline constexpr ValueRule kMassLists{RuleKind::MassLists, 0, false, kRealMax,
                                      "lists of at least 2 different positive reals"};
// Isotopes lie about 1 Da apart: a wider m/z tolerance (de-isotoping, clustering) cannot tell them
// or neighbouring compounds apart at any charge; in ppm, 20000 is 1 Da at m/z 50, where the isotope
// patterns begin. The de-isotoping and clustering tolerances take ppm after -u ppm, which a value
// such as 10 usually means; the ion-mobility clustering's m/z widths are always in Da.
inline constexpr ValueRule kMassToleranceDa{RuleKind::Real, 0, false, 1,
                                            "a positive real of at most 1 Da (for ppm pass -u ppm)"};
inline constexpr ValueRule kMzToleranceDa{RuleKind::Real, 0, false, 1, "a positive real of at most 1 Da"};
inline constexpr ValueRule kMzTolerancePpm{RuleKind::Real, 0, false, 20000, "a positive real of at most 20000 ppm"};
// The calibrant matching takes any tolerance from 0 (exact matches only) up; its unit is -U's.
inline constexpr ValueRule kRawMassToleranceDa{RuleKind::Real, 0, true, kRealMax,
                                               "a non-negative real in Da (for ppm pass -U ppm)"};
inline constexpr ValueRule kRawMassTolerancePpm{RuleKind::Real, 0, true, kRealMax, "a non-negative real in ppm"};
// An ion mobility (1/K0, Vs/cm2) spans about 0.4 to 2: a clustering distance of 2, the clustering's
// own default, joins the whole mobility range, and a wider one changes nothing.
inline constexpr ValueRule kMobilityDistance{RuleKind::Real, 0, false, 2, "a positive real of at most 2 Vs/cm2"};
// The de-isotoping takes charges 1 to 10. The MS/MS deconvolution of LC-MS data takes 1 and up
// (the parser stops at 100); that of ion-mobility data reads 0 as 1.
inline constexpr ValueRule kChargeMax{RuleKind::Integer, 1, true, 10, "an integer from 1 to 10"};
inline constexpr ValueRule kMsmsChargeMaxLcms{RuleKind::Integer, 1, true, 100, "an integer from 1 to 100"};
inline constexpr ValueRule kMsmsChargeMaxIonMobility{RuleKind::Integer, 0, true, 100,
                                                     "an integer from 0 to 100 (0 reads as 1)"};
// The calibrant search takes any window of finite bounds: one of equal bounds holds the spectra at
// that time, and one that holds no spectrum (beside the data, or between two spectra) ends the
// search with an ERROR and event of its own. It refuses only a start above the end, which the
// interval check refuses before the run.
inline constexpr ValueRule kAnyFiniteTime{RuleKind::Real, -kRealMax, true, kRealMax, "a finite time in s"};
inline constexpr ValueRule kUpperRetentionTime{RuleKind::Real, 0, false, kRealMax, "a positive time in s"};
// The readers of both modes take any non-negative m/z area, and the LC-MS subset any non-negative
// retention-time area: one beyond the data reads nothing, and one of equal bounds keeps what lies
// exactly at them. The lock mass too is any non-negative m/z: the recalibration searches it in the
// data and finds none beyond them.
inline constexpr ValueRule kAnyMz{RuleKind::Real, 0, true, kRealMax, "a non-negative m/z"};
inline constexpr ValueRule kAnyRetentionTime{RuleKind::Real, 0, true, kRealMax, "a non-negative time in s"};
// A Gaussian sigma in raster cells: past 1000 cells it is wider than any cluster, and the
// kernel size that it implies grows until OpenCV refuses it (on the 4d example, 1e4 takes 10 s
// and 1e6 does not end within 5 minutes).
inline constexpr ValueRule kSplitSigma{RuleKind::Real, 0, true, 1000, "a non-negative real of at most 1000"};
// No mass analyser resolves beyond 1e9; far above it the peak finder's width table overflows.
inline constexpr ValueRule kResolution{RuleKind::Real, 0, false, 1e9, "a positive real of at most 1e+09"};
inline constexpr ValueRule kElements{RuleKind::ElementList, 0, true, kRealMax, "an element list such as Cl2Br1"};

}  // namespace rules

/// Checks every option of the table against its rule, in the order of the table (a mass
/// tolerance against its ppm rule while its unit option is "ppm", an option with a rule of its own
/// for ion-mobility runs against that one unless "ff" is "3d"), then the intervals that two
/// options bound (cluster area, calibrant region) and a lock mass of 0 with -L. Throws std::runtime_error
/// "<option>: must be <rule> (got <value>)" for the first one that breaks it, the option as its
/// identifier shows it ("-d (--MsDeisotoping.massTolerance)"); an element list names the
/// position (counted from 1) of what it cannot read; an interval's lower option
/// "must be below --<upper option> <value>", or "must be at most" where equal bounds are admitted
/// (the m/z area in both modes, the retention-time area in 3d runs, the calibrant region). A text
/// option whose value is exactly another option ("-o", "--FeatureWriter.enable") throws "<option>:
/// takes a value; got the option -o".
void checkOptionValues(const ZarnCmdLine& cmdLine);

/// The rule that the option at `index` of the table must meet in this command line: its ppm rule
/// while its unit option is "ppm", its ion-mobility rule unless "ff" is "3d", else its rule.
const ValueRule& ruleOf(const ZarnCmdLine& cmdLine, std::size_t index);

}  // namespace vexo::zarn
