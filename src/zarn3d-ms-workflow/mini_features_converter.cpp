/*
 * Turns each de-isotoped cluster record into one row of the feature table and hands the map's
 * precursor assignments over with it. The process method walks the records in order and calls
 * moreInfo for the nested details of each row.
 */
#include "vexo/zarn/zarn3d-ms-workflow/mini_features_converter.hpp"

namespace vexo::zarn {

namespace tags = algorithm::tags;
using Converter = MiniFeaturesConverter<FeatureFinder3d, algorithm::LcmsClusterTable>;

Converter::MiniFeaturesConverter() : logger_(logging::Logger::getLogger("vexo.zarn.MiniFeaturesConverter")) {}

FeatureMoreInfo Converter::moreInfo(const Map::Record& record) {
    FeatureMoreInfo info;
    info.failedAcceptanceTests = record.enforced ? 1 : 0;
    // The intensities set the loop length, so an intensity without a matching cluster makes getRow
    // throw, while surplus clusters are passed over.
    for (std::size_t j = 0; j < record.clusterIntensities.size(); ++j) {
        const auto& handle = record.clusters.getRow(j);
        const bool mono = record.monoisotopicCluster && handle == *record.monoisotopicCluster;
        info.isotopes.push_back(handle.get<tags::MZ>(), record.clusterIntensities[j], mono);
    }
    info.monoisotopicPeaks = record.monoisotopicPeaks;
    if (!record.fineStructure.empty()) info.fineStructure = record.fineStructure;
    return info;
}

void Converter::process(const Map& map, ZarnFeatureTable& features, FeatureClusterAssignments& assignments) const {
    VEXO_LOG_DEBUG(logger_) << "Converting deisotoped cluster map to zarn feature table.";
    // Ids restart at 0 in each call, although rows are appended to what features already holds.
    std::uint64_t id = 0;
    for (const auto& record : map.isotopeClusters) {
        RtInfo rt{record.rtInterval.lower, record.rtInterval.upper, record.rtFwhm};
        features.push_back(ZarnFeatureTable::row_type(id++, record.mzMono, record.rt, record.intensity,
                                                      record.areaIntensity, record.charge, rt, moreInfo(record)));
    }
    // Replaces earlier assignments; not reached when a record throws.
    assignments = map.precursorAssignments;
}

}  // namespace vexo::zarn
