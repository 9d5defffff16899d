/*
 * Builds the nested parameter set that a test workflow hands to the program in place of a real
 * one. A table lists each key with a row number and a value type; makeTopLevelParameters picks the
 * rows that suit the 3d or 4d finder, completes their keys with the finder's prefix, chooses a
 * default and, for a few rows, a range, and passes each to declare, which creates the child sets
 * on the way. The row numbers are more than labels, since the ranges are assigned by them.
 * Everything is inline, so several test sources can include the header.
 */
#pragma once
// A top-level parameter set for the command-line tests: every key that the options feed,
// with the type and the constraints that the feature finders and sinks declare for it,
// written down here from the parameter tables rather than taken from the code under test.

#include "vexo/nupf/parameters/constraints.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <boost/any.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vexo::zarn::testing {

// The value types a key can have. Each enumerator needs a case in defaultOf, which ties it to one
// exact C++ type.
enum class Type { String, Bool, Double, Int, DoubleList, IntList, DoubleLists, StringList };

// One key of the table. The key is a pointer to a string literal, so rows can be copied freely.
struct KeyRow {
    // Selects the constraint in makeTopLevelParameters: rows 31, 72 and 124 get a charge range.
    // Renumbering the table without changing the numbers there would move the ranges to other
    // keys. Rows with 0 match none of them.
    int row;
    const char* key;  // a suffix beginning with "." follows the feature finder's prefix
    Type type;
};

// clang-format off
inline const std::vector<KeyRow> kKeyRows{
    {1, "analysisDirectory", Type::String},
    {2, "MGFOutput.enable", Type::Bool},
    {3, "MGFOutput.mgfMode", Type::String},
    {4, "MGFOutput.enableMultiPeptideEntries", Type::Bool},
    {5, "MGFOutput.cutTooHighMasses", Type::Bool},
    {6, "MGFOutput.convertToSingleCharge", Type::Bool},
    {7, "MGFOutput.deisotopedPeaklist", Type::Bool},
    {8, "MsmsSqliteOutput.enable", Type::Bool},
    {9, "MsmsSqliteOutput.writeAllRawPeaks", Type::Bool},
    {10, "fillNonDeconvolutedValue", Type::Double},
    {11, "fillStrategy", Type::String},
    {12, "recalibMode", Type::String},
    {13, "recalibModeParameter", Type::String},
    {14, ".Ms.IsotopeClustersOutput.enable", Type::Bool},
    {15, ".Ms.featureWriterWriteRawPeaks", Type::Bool},
    {16, ".Ms.ClusterDeisotoping.storeMonoisotopicPeaks", Type::Bool},
    {17, ".referenceMassLists", Type::DoubleLists},
    {18, ".rawMassTolerance", Type::Double},
    {19, ".rawMassToleranceUnit", Type::String},
    {20, ".calibrantIntensityThreshold", Type::Double},
    {21, ".Ms.Calibration.MassRecalibration.Calibration.calibrationModels", Type::StringList},
    {22, ".Ms.Calibration.MassRecalibration.Calibration.retentionTimeInSecondsStart", Type::Double},
    {23, ".Ms.Calibration.MassRecalibration.Calibration.retentionTimeInSecondsEnd", Type::Double},
    {24, ".enableLockMass", Type::Bool},
    {25, ".lockMass", Type::Double},
    {26, ".massToleranceUnit", Type::String},
    {27, ".Ms.ClusterDeisotoping.substanceClass", Type::String},
    {28, ".Ms.ClusterDeisotoping.elementsLower", Type::String},
    {29, ".Ms.ClusterDeisotoping.elementsUpper", Type::String},
    {30, ".Ms.ClusterDeisotoping.chargeMin", Type::Int},
    {31, ".Ms.ClusterDeisotoping.chargeMax", Type::Int},
    {32, ".Ms.ClusterDeisotoping.massTolerance", Type::Double},
    {33, ".Ms.ClusterDeisotoping.minCorrelation", Type::Double},
    {34, ".Ms.ClusterDeisotoping.minPointsInCommon", Type::Int},
    {35, ".Ms.ClusterDeisotoping.minNumClusters", Type::Int},
    {36, ".Ms.ClusterDeisotoping.absoluteAbundanceThreshold", Type::Double},
    {37, ".Ms.ClusterDeisotoping.maxIsotopePatternError", Type::Double},
    {38, ".Ms.ClusterDeisotoping.minCorrelatedFraction", Type::Double},
    {39, ".Ms.ClusterDeisotoping.minExistFraction", Type::Double},
    {40, ".Ms.ClusterDeisotoping.useIsotopePatternCoverage", Type::Bool},
    {41, ".Ms.ClusterDeisotoping.scaleToDetectThresh", Type::Double},
    {42, ".Ms.ClusterDeisotoping.splitDeltaFactor", Type::Double},
    {43, ".Ms.ClusterDeisotoping.multiAssignment", Type::Bool},
    {44, ".Ms.ClusterDeisotoping.precursorAssignmentThreshold", Type::Double},
    {45, ".Ms.ClusterDeisotoping.assignment_minFraction", Type::Double},
    {46, ".Ms.ClusterDeisotoping.enforcePrecursor", Type::Bool},
    {47, ".Ms.ClusterDeisotoping.minNumClusters_enforce", Type::Int},
    {48, ".Ms.ClusterDeisotoping.assignConflicting", Type::Bool},
    {49, ".Ms.ClusterDeisotoping.maxClusterOverlap", Type::Double},
    {50, ".Ms.ClusterDeisotoping.smoothTraceSigma", Type::Double},
    {51, ".Ms.ClusterDeisotoping.smoothTraceSigmaMz", Type::Double},
    {52, ".Ms.ClusterDeisotoping.areaIntensity", Type::Bool},
    {53, ".Ms.ClusterDeisotoping.featureIntervalMethod", Type::String},
    {54, ".Ms.ClusterDeisotoping.featureIntervalFwhmScale", Type::Double},
    {55, ".Ms.ClusterDeisotoping.areaCalculationIntervalFactor", Type::Double},
    {56, ".Ms.ClusterDeisotoping.areaCalculationScale", Type::Double},
    {57, ".Ms.ClusterDeisotoping.areaCalculationNormalization", Type::Bool},
    {58, ".Ms.ClusterDeisotoping.debugTraceRequested", Type::Bool},
    {59, ".Ms.ClusterDeisotoping.debugTraceCharge", Type::Int},
    {60, ".Ms.ClusterDeisotoping.debugTraceMz", Type::Double},
    {61, ".Ms.ClusterDeisotoping.debugTraceRt", Type::Double},
    {62, ".Ms.ClusterDeisotoping.debugTraceMzTol", Type::Double},
    {63, "ZarnWorkflow.Ms.MakeSubsetRanges.rtLower", Type::Double},
    {64, "ZarnWorkflow.Ms.MakeSubsetRanges.rtUpper", Type::Double},
    {65, "ZarnWorkflow.Ms.MakeSubsetRanges.mzLower", Type::Double},
    {66, "ZarnWorkflow.Ms.MakeSubsetRanges.mzUpper", Type::Double},
    {67, "ZarnWorkflow.minClusterSize", Type::Int},
    {68, "ZarnWorkflow.clusteringSplitFactor", Type::Double},
    {69, "ZarnWorkflow.massToleranceClustering", Type::Double},
    {70, "ZarnWorkflow.massToleranceDeisotoping", Type::Double},
    {71, "ZarnWorkflow.MSMSDeisotoping.chargeMin", Type::Int},
    {72, "ZarnWorkflow.MSMSDeisotoping.chargeMax", Type::Int},
    {73, "ZarnWorkflow.MSMSDeisotoping.relativeAbundanceThreshold", Type::Double},
    {74, "ZarnWorkflow.MSMSDeisotoping.absoluteIntensityFilter", Type::Double},
    {75, "ZarnWorkflow.MSMSDeisotoping.reporterIons", Type::String},
    {76, "ZarnWorkflow.Ms.ClusterDeisotoping.plotClusters", Type::Bool},
    {77, "ZarnWorkflow.Ms.ClusterDeisotoping.deltaPlotting", Type::Bool},
    {78, "ZarnWorkflow.Ms.ClusterDeisotoping.plotRegionRtLower", Type::Double},
    {79, "ZarnWorkflow.Ms.ClusterDeisotoping.plotRegionRtUpper", Type::Double},
    {80, "ZarnWorkflow.Ms.ClusterDeisotoping.plotRegionMzLower", Type::Double},
    {81, "ZarnWorkflow.Ms.ClusterDeisotoping.plotRegionMzUpper", Type::Double},
    {82, "MerleWorkflow.Ms.ReadTimsData.enableDenoising", Type::Bool},
    {83, "MerleWorkflow.Ms.ReadTimsData.denoisingMode", Type::String},
    {84, "MerleWorkflow.enableMobilityCalibration", Type::Bool},
    {85, "MerleWorkflow.referenceMobilityMassList", Type::DoubleList},
    {86, "MerleWorkflow.referenceMobilityCCSList", Type::DoubleList},
    {87, "MerleWorkflow.referenceMobilityChargeList", Type::IntList},
    {88, "MerleWorkflow.rtMinInSeconds", Type::Double},
    {89, "MerleWorkflow.rtMaxInSeconds", Type::Double},
    {90, "MerleWorkflow.Ms.ReadTimsData.mzLower", Type::Double},
    {91, "MerleWorkflow.Ms.ReadTimsData.mzUpper", Type::Double},
    {92, "noFeatureFinding", Type::Bool},
    {93, "MerleWorkflow.Ms.Clustering.mobilityDistance", Type::Double},
    {94, "MerleWorkflow.Ms.Clustering.mzDistance", Type::Double},
    {95, "MerleWorkflow.Ms.Clustering.minClusterSize", Type::Int},
    {96, "MerleWorkflow.Ms.Clustering.mzTolerance", Type::Double},
    {97, "MerleWorkflow.Ms.Clustering.mzToleranceUnit", Type::String},
    {98, "MerleWorkflow.Ms.Clustering.rtDistanceInFrames", Type::Double},
    {99, "MerleWorkflow.Ms.Clustering.minClusterLength", Type::Int},
    {100, "MerleWorkflow.Ms.Clustering.clusteringHeuristic", Type::Int},
    {101, "MerleWorkflow.Ms.Clustering.clustering3d", Type::Bool},
    {102, "MerleWorkflow.Ms.Clustering.writeClusters", Type::Bool},
    {103, "MerleWorkflow.Ms.Clustering.doSplitting", Type::Bool},
    {104, "MerleWorkflow.Ms.Clustering.calculateSplitDelta", Type::Bool},
    {105, "MerleWorkflow.Ms.Clustering.minMaxSplitDeltaFactor", Type::Double},
    {106, "MerleWorkflow.Ms.Clustering.minMaxSplitDelta", Type::Double},
    {107, "MerleWorkflow.Ms.Clustering.minMaxSplitFactor", Type::Double},
    {108, "MerleWorkflow.Ms.ClusterDeisotoping.mobilityTolerance_", Type::Double},
    {109, "MerleWorkflow.Ms.ClusterDeisotoping.timsSplitDeltaFactor", Type::Double},
    {110, "MerleWorkflow.Ms.ClusterDeisotoping.timsRasterClusters", Type::Bool},
    {111, "MerleWorkflow.Ms.ClusterDeisotoping.timsSplittingEnabled", Type::Bool},
    {112, "MerleWorkflow.Ms.ClusterDeisotoping.timsStringCentroid", Type::Bool},
    {113, "MerleWorkflow.Ms.ClusterDeisotoping.timsFilterSzRt", Type::Int},
    {114, "MerleWorkflow.Ms.ClusterDeisotoping.timsFilterSzMob", Type::Int},
    {115, "MerleWorkflow.Ms.ClusterDeisotoping.timsFilterSzMz", Type::Int},
    {116, "MerleWorkflow.Ms.ClusterDeisotoping.timsCutoffFraction", Type::Double},
    {117, "MerleWorkflow.Ms.ClusterDeisotoping.timsSplitFactor", Type::Double},
    {118, "MerleWorkflow.Ms.ClusterDeisotoping.timsSplitSigmaMob_", Type::Double},
    {119, "MerleWorkflow.Ms.ClusterDeisotoping.timsSplitSigmaRt_", Type::Double},
    {120, "MerleWorkflow.Ms.ClusterDeisotoping.timsMinClusterSizeRt", Type::Int},
    {121, "MerleWorkflow.Ms.ClusterDeisotoping.timsMinClusterSizeMob", Type::Int},
    {122, "MerleWorkflow.Ms.ClusterDeisotoping.minNumRawPeaks", Type::Int},
    {123, "MerleWorkflow.Msms.MsmsSource.sumPeakFinderResolution", Type::Double},
    {124, "MerleWorkflow.Msms.MSMSDeisotoping.chargeMax", Type::Int},
    {125, "MerleWorkflow.Msms.MSMSDeisotoping.relativeAbundanceThreshold", Type::Double},
    {126, "MerleWorkflow.Msms.MSMSDeisotoping.proteomics", Type::Bool},
    {127, "MerleWorkflow.Msms.MSMSDeisotoping.absoluteIntensityFilter", Type::Double},
    {128, "MerleWorkflow.Msms.MSMSDeisotoping.reporterIons", Type::String},
};
// clang-format on

/// The 3d feature finder's own keys, set before its node keys.
inline const std::vector<KeyRow> kLcmsLeadKeys{
    {0, "ZarnWorkflow.substanceClass", Type::String},
    {0, "ZarnWorkflow.chargeMin", Type::Int},
    {0, "ZarnWorkflow.chargeMax", Type::Int},
};

// The type stored in the any matters more than the value: boost::any_cast does not convert, so an
// int stored for a Double key could not be read as a double. The values themselves are
// placeholders, such as -1 for numbers and "default" for text.
inline boost::any defaultOf(Type type) {
    switch (type) {
        // The explicit std::string is needed, because a bare literal would not be stored in the
        // any as a std::string.
        case Type::String: return std::string("default");
        case Type::Bool: return false;
        case Type::Double: return -1.0;
        case Type::Int: return -1;
        case Type::DoubleList: return std::vector<double>{-1.0};
        // Braces give a list with the single element -1; parentheses would ask for a vector of
        // that size instead.
        case Type::IntList: return std::vector<int>{-1};
        // One inner list holding the single value -1.0, not an empty outer list.
        case Type::DoubleLists: return std::vector<std::vector<double>>{{-1.0}};
        case Type::StringList: return std::vector<std::string>{"default"};
    }
    // Reached only by a value that is none of the enumerators, and then gives an empty any. As the
    // switch has no default label, compilers can warn when a new enumerator lacks its case.
    return {};
}

/// Declares a dotted key in nested child sets, as the workflows do.
inline void declare(nupf::ParameterSet& root, const std::string& key, boost::any value,
                    std::shared_ptr<nupf::IConstraint> constraint = nullptr) {
    // A non-owning pointer that moves down the tree while root stays where it is; the child sets
    // belong to their parents.
    nupf::ParameterSet* set = &root;
    std::string rest = key;
    // Each pass takes one name off the front. "MerleWorkflow.Ms.Clustering.mzDistance" descends
    // through the sets MerleWorkflow, Ms and Clustering and leaves "mzDistance" in rest. A key
    // without a dot, such as "recalibMode", skips the loop and is declared in root itself.
    for (auto dot = rest.find('.'); dot != std::string::npos; dot = rest.find('.')) {
        const std::string child = rest.substr(0, dot);
        // Many keys share their leading names, so a child is created only for the first of them.
        // Adding it each time would set up a second child of the same name instead of collecting
        // the keys in one.
        if (!set->getChildParameterSet(child)) set->addChildParameterSet(std::make_unique<nupf::ParameterSet>(child));
        set = set->getChildParameterSet(child).get();
        rest = rest.substr(dot + 1);
    }
    // By now rest is the bare parameter name without dots. A null constraint leaves the parameter
    // unrestricted.
    set->addParameter(rest, "", std::move(value), false, std::move(constraint));
}

/// The full key of a row for the prefix "ZarnWorkflow" or "MerleWorkflow".
inline std::string fullKey(const KeyRow& row, const std::string& prefix) {
    // With the prefix "MerleWorkflow", ".Ms.ClusterDeisotoping.chargeMax" becomes
    // "MerleWorkflow.Ms.ClusterDeisotoping.chargeMax". A key without the leading dot is returned
    // as it stands, whether it names a finder itself or belongs to neither, as "MGFOutput.enable"
    // does.
    return row.key[0] == '.' ? prefix + row.key : std::string(row.key);
}

/// Every key of the rows that the feature finder's prefix addresses (both finders' keys of
/// the other prefix are not declared, as in a real top-level set).
inline nupf::ParameterSet makeTopLevelParameters(bool lcms) {
    const std::string prefix = lcms ? "ZarnWorkflow" : "MerleWorkflow";
    nupf::ParameterSet set("TopLevelZarnWorkflow");
    // Creates a new constraint object on each call, with 1 as the lower bound because a charge of
    // 0 or below is to be refused.
    const auto chargeRange = [](int upper) { return std::make_shared<nupf::RangeConstraint<int>>(1, upper); };
    // A copy, since the shared table is const and the 3d mode needs extra rows.
    std::vector<KeyRow> rows = kKeyRows;
    // These rows name "ZarnWorkflow" in full, so they have a place only in the 3d set.
    if (lcms) rows.insert(rows.end(), kLcmsLeadKeys.begin(), kLcmsLeadKeys.end());
    for (const KeyRow& row : rows) {
        const std::string key = fullKey(row, prefix);
        // Drops the rows written out for the other finder. Rows with a suffix key have just
        // received the chosen prefix and pass both tests, and so do keys that name no finder, so
        // those two kinds are declared in either mode.
        if (key.rfind("ZarnWorkflow", 0) == 0 && !lcms) continue;
        if (key.rfind("MerleWorkflow", 0) == 0 && lcms) continue;
        // Declared inside the loop so that each row starts without a constraint and cannot inherit
        // the one before it.
        std::shared_ptr<nupf::IConstraint> constraint;
        // Row 31 is a suffix key, the upper charge of the cluster deisotoping, so this range from
        // 1 to 10 applies in both modes.
        if (row.row == 31) constraint = chargeRange(10);
        // Only one of these two rows is left in any given set: 72 is written out for the 3d finder
        // and 124 for the 4d one.
        if (row.row == 72 || row.row == 124) constraint = chargeRange(1000);
        // The usual Int default of -1 would lie outside a range that starts at 1, so constrained
        // rows get 2, which fits both ranges. The literal is an int, which matches the Int type of
        // all three constrained rows; a constraint on a row of another type would need a default
        // of that type.
        declare(set, key, constraint ? boost::any(2) : defaultOf(row.type), constraint);
    }
    return set;
}

}  // namespace vexo::zarn::testing
