#pragma once
// Result records built from accepted isotope clusters, their fine-structure
// peaks, and the diagnostic hashes of records and of the whole map.

#include "vexo/algorithm/cluster-deisotoping/deisotoped_cluster_map.hpp"
#include "vexo/algorithm/cluster-deisotoping/isotope_cluster.hpp"
#include "vexo/algorithm/cluster-deisotoping/parameters.hpp"

#include <cstdint>
#include <memory>

namespace vexo::algorithm::lcms_cluster_deisotoping {

class InputDataBase;

/// One record: the cluster's values, handles of its member rows (rising isotope
/// position), their fitted intensities, and the optional tables.
template <class RowTable>
LcmsIsotopeCluster<RowTable> makeRecord(IsotopeCluster& cluster, const InputDataBase& input,
                                        const std::shared_ptr<RowTable>& rows, const DeisotopingParameters& params);

/// Appends the peaks within fineStructureMassTolerance of the isotope positions
/// mzMono + i 1.0025/|charge|, i = 0 .. maxIsotopes - 1, at the record's RT.
template <class RowTable>
void fineStructurePeaks(LcmsIsotopeCluster<RowTable>& record, const InputDataBase& input,
                        const DeisotopingParameters& params);

/// Hash of one row of a cluster-row table (attributes in order).
std::uint64_t rowHash(const ClusterRows3d::row_type& row);
std::uint64_t rowHash(const ClusterRows4d::row_type& row);

/// Hash of the members of a record selected by `mask` (bit i: member i of the record).
template <class RowTable>
std::uint64_t recordHash(const LcmsIsotopeCluster<RowTable>& record, std::uint32_t mask);

/// Hash of the records, and with mask bits 17, 18, 19 of the rows, the flat
/// clusters and the precursor assignments.
template <class ClusterTable>
std::uint64_t resultHash(const DeisotopedClusterMap<ClusterTable>& map, std::uint32_t mask);

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
