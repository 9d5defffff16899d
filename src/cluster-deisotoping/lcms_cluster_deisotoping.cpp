// The de-isotoping process: conversion, indexing, precursor flags, result.

#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"

#include "vexo/algorithm/cluster-deisotoping/deisotoping_events.hpp"
#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"
#include "vexo/algorithm/cluster-deisotoping/main_loop.hpp"
#include "vexo/algorithm/cluster-deisotoping/precursor_association.hpp"
#include "vexo/algorithm/cluster-deisotoping/result_records.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>

namespace vexo::algorithm {

namespace ld = lcms_cluster_deisotoping;

namespace {

// Runs the whole de-isotoping of a cluster table, with 4D input for TimsClusterTable and 3D input
// otherwise. Both public process methods lead to processTables, which converts the table, builds
// the box index, flags precursors if enabled, searches for isotope clusters and turns them into
// result records. The tree filled by the search feeds the precursor association, and the list of
// reported clusters that follows from it determines the records. Cancellation is checked between
// the stages and clears the result. Parameters have to be set beforehand, since processTables
// reads them from the object.
template <class ClusterTable>
using InputOf = std::conditional_t<std::is_same_v<ClusterTable, TimsClusterTable>, ld::InputData<ld::Cluster4D>,
                                   ld::InputData<ld::Cluster3D>>;

// Shared by all instances and both table types in the process, hence atomic. It counts runs with
// empty input and is not reset here.
std::atomic<std::uint64_t> emptyClusterLists{0};

}  // namespace

std::uint64_t emptyClusterListCount() noexcept { return emptyClusterLists.load(); }

template <class ClusterTable>
LcmsClusterDeisotoping<ClusterTable>::LcmsClusterDeisotoping()
    : splitPositions(ld::minMaxSplitPositions()),
      logger_(logging::Logger::getLogger("vexo.algorithm.LcmsClusterDeisotoping")) {}

// Declares with the same tims flag that setParameters reads with, so the declared and the expected
// parameters agree for each table type.
template <class ClusterTable>
void LcmsClusterDeisotoping<ClusterTable>::declareParameters(nupf::ParameterSet& set) {
    declareDeisotopingParameters(set, tims);
    declareClusterPreparationParameters(set, tims);
}

// Adds to the given set without clearing it, so several algorithms can collect their events in one
// set.
template <class ClusterTable>
void LcmsClusterDeisotoping<ClusterTable>::declareEvents(std::set<std::string>& events) {
    namespace e = deisotoping_events;
    events.insert({e::kOutOfMemory, e::kWrongRtOrder, e::kSmallRtDelta, e::kWrongMobilityOrder, e::kSmallMobilityDelta,
                   e::kInvalidAdditionalElement, e::kDuplicateElement, e::kMissingElement, e::kElementLowerAboveUpper,
                   e::kIsotopePatternFileNotFound, e::kReadcsvBufferTooSmall, e::kReadcsvWrongRowSize,
                   e::kGapInInputData, e::kNoPatternTrees, e::kEmptyPatternTree, e::kInvalidParameters});
}

template <class ClusterTable>
void LcmsClusterDeisotoping<ClusterTable>::setParameters(const nupf::IParameterSet& set) {
    DeisotopingParameters::fromParameterSet(parameters_, set, tims, logger_);
    ClusterPreparationParameters::fromParameterSet(preparation_, set, tims);
}

// Hands the table over as const, in contrast to processInPlace, which lets the input object work
// on the caller's own table.
template <class ClusterTable>
void LcmsClusterDeisotoping<ClusterTable>::process(const ClusterTable& clusters,
                                                   const std::vector<PrecursorInfo>& precursors, Map& result) {
    VEXO_LOG_INFO(logger_) << "LcmsClusterDeisotoping::process (not InPlace) start";
    processTables(&clusters, nullptr, precursors, result);
}

// The table goes in through the non-const pointer, so callers should not count on its contents
// being unchanged afterwards.
template <class ClusterTable>
void LcmsClusterDeisotoping<ClusterTable>::processInPlace(ClusterTable& clusters,
                                                          std::vector<PrecursorInfo>& precursors, Map& result) {
    VEXO_LOG_INFO(logger_) << "LcmsClusterDeisotoping::processInPlace start";
    processTables(nullptr, &clusters, precursors, result);
}

// Logs and empties the result as well as testing, so callers simply return when it yields true and
// no partial result remains.
template <class ClusterTable>
bool LcmsClusterDeisotoping<ClusterTable>::cancelled(Map& result) const {
    if (!nupf::cancelled(callback)) return false;
    VEXO_LOG_INFO(logger_) << "Deisotoping workflow execution canceled.";
    result.clear();
    return true;
}

// Exactly one of the two table pointers is set by the callers.
template <class ClusterTable>
void LcmsClusterDeisotoping<ClusterTable>::processTables(const ClusterTable* inputConst, ClusterTable* inputNonConst,
                                                         const std::vector<PrecursorInfo>& precursors, Map& result) {
    const auto start = std::chrono::steady_clock::now();
    // The missing table counts as 0, so the sum is the size of the one that was passed.
    const std::size_t rows =
        (inputConst != nullptr ? inputConst->size() : 0) + (inputNonConst != nullptr ? inputNonConst->size() : 0);
    if (rows == 0) {
        VEXO_LOG_WARN(logger_) << "Input cluster list for lcms cluster deisotoping is empty.";
        ++emptyClusterLists;
        // Empty input is not an error: the run is counted and result stays as the caller passed
        // it.
        return;
    }
    // A run without callback is allowed, which is why the progress report at the end tests the
    // pointer again.
    if (callback == nullptr) VEXO_LOG_WARN(logger_) << "AlgorithmCallback not set.";
    VEXO_LOG_INFO(logger_) << rows << " input clusters (before splitting).";
    VEXO_LOG_INFO(logger_) << preparation_.toString();
    VEXO_LOG_INFO(logger_) << parameters_.toString();

    std::shared_ptr<InputOf<ClusterTable>> input;
    try {
        input = std::make_shared<InputOf<ClusterTable>>(
            inputConst, inputNonConst, preparation_, parameters_.timsOutputRawData, callback, logger_, splitPositions);
    } catch (const ld::CancelRequested&) {
        result.clear();
        return;
    }
    VEXO_LOG_INFO(logger_) << input->size() << " clusters after splitting (if active).";
    VEXO_LOG_INFO(logger_) << " min/max apex intensity: " << input->minApexIntensity << "/" << input->maxApexIntensity;
    // Set before the records are made, because makeRecord reads result.clusterRows.
    result.clusterRows = input->clusterRows;
    result.flatClusters = input->flatClusters;
    input->buildBoxIndex(callback);
    if (cancelled(result)) return;
    // Runs before the search, since the enforced marks it may set influence which isotope clusters
    // survive a conflict.
    if (parameters_.enforcePrecursor) input->enforcePrecursors(precursors, parameters_);
    if (cancelled(result)) return;

    using Tree = ld::IsotpClusterTree<typename InputOf<ClusterTable>::Dimensions>;
    // From here on the search sees the input through a pointer to const, so changes to it have to
    // be finished by now.
    const std::shared_ptr<const ld::InputDataBase> shared = input;
    const auto tree = std::make_shared<Tree>();
    ld::findIsotopeClusters(shared, tree, parameters_, callback, logger_);
    if (parameters_.deltaPlotting) {
        // The second search repeats the first with the same input and parameters, purely for
        // comparison. Its tree is dropped afterwards, and the result comes from the first one.
        const auto second = std::make_shared<Tree>();
        ld::findIsotopeClusters(shared, second, parameters_, callback, logger_);
        ld::compareFeatures(*input, *tree, *second, parameters_, logger_);
    }
    if (cancelled(result)) return;
    std::vector<ld::IsotopeClusterPtr> reported;
    std::map<std::uint64_t, std::uint64_t> assigned;
    // Has to come before addUnassociatedClusters, which needs the assignments made here to tell
    // which clusters are still left.
    ld::associatePrecursors(*input, precursors, *tree, reported, result.precursorAssignments, assigned, parameters_,
                            logger_);
    if (cancelled(result)) return;
    ld::addUnassociatedClusters(*tree, reported, parameters_, assigned);
    // The records keep the order of reported.
    for (const auto& cluster : reported) {
        result.isotopeClusters.push_back(ld::makeRecord(*cluster, *input, result.clusterRows, parameters_));
    }
    // Goes through the tree rather than the reported list.
    if (parameters_.debugTraceRequested) ld::reportOverlapsInResult(*input, *tree, logger_, parameters_);
    if (parameters_.plotClusters) ld::plotResultClusters(*input, reported, logger_, parameters_);
    // A lower rt bound of 0 or less switches the region plot off.
    if (parameters_.plotRegionRtLower > 0) {
        ld::plotRegion(
            *input,
            {static_cast<float>(parameters_.plotRegionRtLower), static_cast<float>(parameters_.plotRegionRtUpper)},
            {parameters_.plotRegionMzLower, parameters_.plotRegionMzUpper}, "clusters");
    }

    VEXO_LOG_INFO(logger_) << "cluster deisotoping done. Found " << result.isotopeClusters.size()
                           << " isotope clusters.";
    if (callback != nullptr) callback->reportProgress(1.0);
    // Last chance to cancel: even a finished result is cleared here, although progress 1.0 has
    // already been reported.
    if (cancelled(result)) return;
    // The hash covers the result, so it is calculated only when the message will be written.
    if (logger_.isEnabled(logging::Level::DEBUG)) {
        VEXO_LOG_DEBUG(logger_) << "deisotoping result hash: " << ld::resultHash(result, parameters_.hashMask);
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    // Whole microseconds divided by 1000.0 keep the fraction: 1234567 becomes 1234.567 ms. The
    // steady clock is unaffected by changes to the system time.
    VEXO_LOG_INFO(logger_) << "time for deisotoping: " << static_cast<double>(elapsed) / 1000.0 << " ms";
}

template class LcmsClusterDeisotoping<LcmsClusterTable>;
template class LcmsClusterDeisotoping<TimsClusterTable>;

}  // namespace vexo::algorithm
