/*
 * Turns the de-isotoped cluster map into the feature table, one row per isotope cluster, and hands
 * on the precursor assignments. For each cluster, process calls convertRecord, which gathers
 * isotopes, elution profile and fine structure through moreInfo and isotopeTable. A row's ID is
 * the cluster's position in the map, which is what ties the copied assignments to the rows.
 */
#include "vexo/zarn/merle-ms-workflow/mini_features_converter.hpp"

namespace vexo::zarn {

namespace {

using Record = MiniFeaturesConverter<FeatureFinder4d, algorithm::TimsClusterTable>::ClusterMap::Record;

// With three handles and two intensities the table gets two peaks. With more intensities than
// handles, getRow throws std::out_of_range.
IsotopePeakTable isotopeTable(const Record& record) {
    IsotopePeakTable isotopes;
    // The fitted intensities decide how many member clusters there are; extra handles are ignored.
    for (std::size_t k = 0; k < record.clusterIntensities.size(); ++k) {
        const auto& handle = record.clusters.getRow(k);
        // Both table and index must agree, because equal indices in different tables denote
        // different clusters.
        const bool mono = record.monoisotopicCluster && record.monoisotopicCluster->table() == handle.table() &&
                          record.monoisotopicCluster->index() == handle.index();
        isotopes.push_back(handle.get<algorithm::tags::MZ>(), record.clusterIntensities[k], mono);
    }
    return isotopes;
}

FeatureMoreInfo moreInfo(const Record& record) {
    FeatureMoreInfo info;
    info.failedAcceptanceTests = record.enforced ? 1 : 0;
    info.isotopes = isotopeTable(record);
    ElutionProfile profile;
    for (std::size_t i = 0; i < record.monoisotopicPeaks.size(); ++i) {
        profile.push_back(record.monoisotopicPeaks.value<algorithm::tags::RT>(i),
                          record.monoisotopicPeaks.value<algorithm::tags::Intensity>(i));
    }
    // Set even when the profile is empty, whereas fineStructure stays unset without peaks.
    info.monoisotopicPeaks = std::move(profile);
    if (record.fineStructure.size() != 0) {
        FineStructurePeaks fine;
        for (std::size_t i = 0; i < record.fineStructure.size(); ++i) {
            fine.push_back(record.fineStructure.value<algorithm::tags::MZ>(i),
                           record.fineStructure.value<algorithm::tags::Intensity>(i));
        }
        info.fineStructure = std::move(fine);
    }
    return info;
}

}  // namespace

MiniFeaturesConverter<FeatureFinder4d, algorithm::TimsClusterTable>::MiniFeaturesConverter()
    : logger_(logging::Logger::getLogger("vexo.zarn.MiniFeaturesConverter")) {}

ZarnFeatureTable4d::row_type MiniFeaturesConverter<FeatureFinder4d, algorithm::TimsClusterTable>::convertRecord(
    const ClusterMap::Record& record, std::uint64_t id) {
    FeatureMoreInfo info = moreInfo(record);
    // Zero stands for a missing mobility. The interval is consulted only when a mobility exists,
    // and otherwise keeps its default.
    float mobility = 0.0f;
    MobilityInfo mobilityInfo;
    if (record.mobility) {
        mobility = *record.mobility;
        if (record.mobilityInterval) mobilityInfo = {record.mobilityInterval->lower, record.mobilityInterval->upper};
    }
    return ZarnFeatureTable4d::row_type(
        id, record.mzMono, record.rt, mobility, record.intensity, record.areaIntensity, record.charge,
        RtInfo{record.rtInterval.lower, record.rtInterval.upper, record.rtFwhm}, mobilityInfo, std::move(info));
}

void MiniFeaturesConverter<FeatureFinder4d, algorithm::TimsClusterTable>::process(
    const ClusterMap& clusters, ZarnFeatureTable4d& features, FeatureClusterAssignments& assignments) const {
    VEXO_LOG_DEBUG(logger_) << "Converting deisotoped cluster map to zarn feature table.";
    // Rows are appended and IDs start at 0, so the caller should pass an empty table.
    for (std::size_t j = 0; j < clusters.isotopeClusters.size(); ++j) {
        features.push_back(convertRecord(clusters.isotopeClusters[j], j));
    }
    // Replaces earlier content instead of merging; the address check skips a self-assignment.
    if (&assignments != &clusters.precursorAssignments) assignments = clusters.precursorAssignments;
}

}  // namespace vexo::zarn
