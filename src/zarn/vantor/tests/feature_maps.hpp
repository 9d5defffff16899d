/*
 * Builds small feature maps in memory for tests, with or without mobility depending on the map
 * type. One template fills a row table of clusters and a list of feature records, whose handles
 * refer to rows of that shared table. All values follow from the feature index, so a test can work
 * out what to expect for a given feature. Optional values alternate between even and odd features,
 * so a map of two already covers both the set and the unset case.
 */
#pragma once
// Hand-made de-isotoped cluster maps.

#include <vexo/algorithm/cluster-deisotoping/deisotoped_cluster_map.hpp>
#include <vexo/datastructures/table/layouts.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vexo::zarn::testing {

using TestMap3d = algorithm::DeisotopedClusterMap<algorithm::LcmsClusterTable>;
using TestMap4d = algorithm::DeisotopedClusterMap<algorithm::TimsClusterTable>;

/// `count` features of charge 2, each with two member clusters (rows 2i and 2i+1, ids 100+2i
/// and 101+2i), the second of them the main cluster; in the 4d map every row has a mobility and
/// only even features have mobility bounds.
template <class Map>
std::shared_ptr<Map> makeFeatureMap(std::size_t count) {
    auto map = std::make_shared<Map>();
    map->clusterRows = std::make_shared<typename Map::RowTable>();
    constexpr bool is4d = std::is_same_v<typename Map::RowTable, algorithm::ClusterRows4d>;
    for (std::size_t i = 0; i < count; ++i) {
        typename Map::Record record;
        record.charge = 2;
        record.mzMono = 400.0 + static_cast<double>(i);
        record.rt = 60.0f + static_cast<float>(i);
        record.rtInterval = {record.rt - 1.0f, record.rt + 1.0f};
        record.mzInterval = {record.mzMono - 0.01, record.mzMono + 1.01};
        record.intensity = 1000.0f;
        // Odd features have an area intensity and even ones do not, the reverse of the mobility
        // bounds below.
        if (i % 2 == 1) record.areaIntensity = 5000.0f;
        if (is4d) {
            record.mobility = 0.9f;
            if (i % 2 == 0) record.mobilityInterval = algorithm::ClosedInterval<float>{0.875f, 0.9375f};
        }
        for (std::size_t k = 0; k < 2; ++k) {
            // Read before the push, so it is the index of the row about to be added: feature 3
            // with k = 1 gets row 7 and id 107.
            const auto row = map->clusterRows->size();
            // The members lie 0.5 apart, the isotope spacing that fits charge 2. The record's m/z
            // interval reaches far enough to include both.
            const double mz = record.mzMono + 0.5 * static_cast<double>(k);
            const algorithm::ClosedInterval<double> mzBounds{mz - 0.01, mz + 0.01};
            const algorithm::ClosedInterval<float> rtBounds{record.rt - 1.0f, record.rt + 1.0f};
            // The two row tables take different arguments, so the branch that does not fit must be
            // discarded at compile time; a plain if would not compile.
            if constexpr (is4d) {
                map->clusterRows->push_back(std::uint64_t{100 + row}, mz, record.rt, 0.9f, 500.0f, mzBounds, rtBounds,
                                            algorithm::ClosedInterval<float>{0.875f, 0.925f});
            } else {
                map->clusterRows->push_back(std::uint64_t{100 + row}, mz, record.rt, 500.0f, mzBounds, rtBounds,
                                            algorithm::Peaks3dRtMz());
            }
            algorithm::TableRowHandle<typename Map::RowTable> handle(map->clusterRows, row);
            record.clusters.push_back(handle);
            // The main cluster is the second one, at mzMono + 0.5, so code that simply takes the
            // first cluster gives a visibly different row and m/z.
            if (k == 1) record.monoisotopicCluster = handle;
        }
        map->isotopeClusters.push_back(std::move(record));
    }
    return map;
}

}  // namespace vexo::zarn::testing
