// Result records, fine structure and the diagnostic hashes.

#include "vexo/algorithm/cluster-deisotoping/result_records.hpp"

#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"
#include "vexo/datastructures/hash.hpp"

#include <cstdlib>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

/// Integer members hash as the 64-bit FNV-1a of their own bytes, flags as 0 or 1,
/// floats by bit pattern with both zeros alike; a nested hash is combined as itself.
template <std::integral T>
void combineInteger(std::uint64_t& seed, T v) {
    hashCombine(seed, fnv1aHash(v));
}
void combineFlag(std::uint64_t& seed, bool v) { hashCombine(seed, v ? 1u : 0u); }

// Shared start of both rowHash overloads. Fields are combined in sequence, so their order here and
// below is part of the hash. The ID is hashed over the bytes of its column type, so changing that
// type changes the hash too.
template <class Row>
void combineCommonRow(std::uint64_t& seed, const Row& row) {
    combineInteger(seed, row.template get<tags::ID>());
    hashCombineMember(seed, row.template get<tags::MZ>());
    hashCombineMember(seed, row.template get<tags::RT>());
}

}  // namespace

std::uint64_t rowHash(const ClusterRows3d::row_type& row) {
    std::uint64_t seed = 0;
    combineCommonRow(seed, row);
    hashCombineMember(seed, row.get<tags::Intensity>());
    hashCombineMember(seed, row.get<PeakInterval<tags::MZ>>());
    hashCombineMember(seed, row.get<PeakInterval<tags::RT>>());
    // The nested peak list is first reduced to one hash of its own. The 4D rows hash no peak list
    // but add the mobility and its interval.
    hashCombine(seed, hashTableRows(row.get<tags::Peaklist>()));
    return seed;
}

std::uint64_t rowHash(const ClusterRows4d::row_type& row) {
    std::uint64_t seed = 0;
    combineCommonRow(seed, row);
    hashCombineMember(seed, row.get<tags::Mobility>());
    hashCombineMember(seed, row.get<tags::Intensity>());
    hashCombineMember(seed, row.get<PeakInterval<tags::MZ>>());
    hashCombineMember(seed, row.get<PeakInterval<tags::RT>>());
    hashCombineMember(seed, row.get<PeakInterval<tags::Mobility>>());
    return seed;
}

// Copies a matched cluster into a result record that points at its rows by handle. A component id
// indexes both rows and input.clusters, so the two must list the clusters in the same order.
template <class RowTable>
LcmsIsotopeCluster<RowTable> makeRecord(IsotopeCluster& cluster, const InputDataBase& input,
                                        const std::shared_ptr<RowTable>& rows, const DeisotopingParameters& params) {
    LcmsIsotopeCluster<RowTable> r;
    r.charge = cluster.charge;
    r.mzMono = cluster.mzMono;
    r.seedRt = cluster.seedRt;
    r.rt = cluster.rt;
    r.mobility = cluster.mobility;
    r.rtInterval = cluster.rtInterval;
    r.mzInterval = cluster.mzInterval;
    r.mobilityInterval = cluster.mobilityInterval;
    r.rtFwhm = cluster.rtFwhm;
    r.intensity = cluster.intensity;
    r.enforced = cluster.enforced;
    const auto& members = cluster.match.memberComponents();
    for (const auto& c : members) {
        r.clusters.push_back(TableRowHandle<RowTable>(rows, c.id));
        r.clusterIntensities.push_back(c.intensity);
    }
    // The front component counts as the monoisotopic one just when position 0 of the pattern was
    // matched; otherwise the handle is not set. The emptiness tests stand before the reads they
    // guard, members()[0] and front().
    if (!cluster.match.patternIntensities().empty() && cluster.match.members()[0] && !members.empty()) {
        r.monoisotopicCluster = TableRowHandle<RowTable>(rows, members.front().id);
        if (params.storeMonoisotopicPeaks) {
            const PeakCluster& mono = *input.clusters[members.front().id];
            const auto positions = mono.getProfilePositionsRt();
            const auto intensities = mono.getProfileIntensitiesRt();
            for (std::size_t i = 0; i < positions.size(); ++i)
                r.monoisotopicPeaks.push_back(positions[i], intensities[i]);
        }
    }
    // Has to follow the copies above, because it reads charge, mzMono, rt and mobility from the
    // record.
    if (params.reportFineStructure) fineStructurePeaks(r, input, params);
    if (params.areaIntensity) r.areaIntensity = cluster.calcSeedAreaIntensity(input, params);
    return r;
}

// Collects input signal around the expected m/z of the isotopes, at the record's retention time
// and mobility. Hits are appended per window, so one that lies in two overlapping windows is
// stored twice.
template <class RowTable>
void fineStructurePeaks(LcmsIsotopeCluster<RowTable>& record, const InputDataBase& input,
                        const DeisotopingParameters& params) {
    const ApexPosition position{record.rt, record.mobility};
    // Isotope spacing in m/z, which needs a nonzero charge. Charge 2 gives 0.50125; with mzMono
    // 500 and tolerance 0.01, the window for i = 2 is centred at 501.0025 and runs from 500.9925
    // to 501.0125.
    const double d = 1.0025 / std::abs(record.charge);
    for (int i = 0; i < params.maxIsotopes; ++i) {
        const double c = record.mzMono + i * d;
        const ClosedInterval<double> window{c - params.fineStructureMassTolerance,
                                            c + params.fineStructureMassTolerance};
        for (const auto& hit : input.getIntersecting(position, params.mobilityTolerance_, window)) {
            record.fineStructure.push_back(hit.mz, hit.intensity);
        }
    }
}

// Hashes the fields chosen by mask bits 0 to 16, so results can be compared field by field. Mask 3
// covers charge and mzMono; mask 0 returns 0. Optional fields that are empty add nothing, even
// with their bit set.
template <class RowTable>
std::uint64_t recordHash(const LcmsIsotopeCluster<RowTable>& r, std::uint32_t mask) {
    std::uint64_t seed = 0;
    const auto bit = [mask](int i) { return (mask >> i) & 1u; };
    if (bit(0)) combineInteger(seed, r.charge);
    if (bit(1)) hashCombineMember(seed, r.mzMono);
    if (bit(2)) hashCombineMember(seed, r.seedRt);
    if (bit(3)) hashCombineMember(seed, r.rt);
    if (bit(4) && r.mobility) hashCombineMember(seed, *r.mobility);
    if (bit(5)) hashCombineMember(seed, r.rtInterval);
    if (bit(6)) hashCombineMember(seed, r.mzInterval);
    if (bit(7) && r.mobilityInterval) hashCombineMember(seed, *r.mobilityInterval);
    if (bit(8)) hashCombineMember(seed, r.rtFwhm);
    if (bit(9)) hashCombineMember(seed, r.intensity);
    if (bit(10) && r.areaIntensity) hashCombineMember(seed, *r.areaIntensity);
    if (bit(11)) combineFlag(seed, r.enforced);
    if (bit(12)) {
        std::uint64_t rows = 0;
        // Handles are resolved to their rows, so the hash reflects row contents and not the index
        // in the handle. The rows form one value that is combined even when there are no clusters.
        for (const auto& h : r.clusters) hashCombine(rows, rowHash((*h.table())[static_cast<std::size_t>(h.index())]));
        hashCombine(seed, rows);
    }
    if (bit(13) && r.monoisotopicCluster) {
        const auto& h = *r.monoisotopicCluster;
        hashCombine(seed, rowHash((*h.table())[static_cast<std::size_t>(h.index())]));
    }
    if (bit(14)) {
        // Here the values go straight into the seed, so an empty list leaves it unchanged, unlike
        // bit 12.
        for (std::size_t i = 0; i < r.monoisotopicPeaks.size(); ++i) {
            hashCombineMember(seed, r.monoisotopicPeaks.template value<tags::RT>(i));
            hashCombineMember(seed, r.monoisotopicPeaks.template value<tags::Intensity>(i));
        }
    }
    if (bit(15)) {
        for (std::size_t i = 0; i < r.fineStructure.size(); ++i) {
            hashCombineMember(seed, r.fineStructure.template value<tags::MZ>(i));
            hashCombineMember(seed, r.fineStructure.template value<tags::Intensity>(i));
        }
    }
    if (bit(16)) {
        for (float v : r.clusterIntensities) hashCombineMember(seed, v);
    }
    return seed;
}

// Hashes a whole map with one mask: the records use bits 0 to 16, while bits 17 to 19 add the row
// table, the flat clusters and the precursor assignments.
template <class ClusterTable>
std::uint64_t resultHash(const DeisotopedClusterMap<ClusterTable>& map, std::uint32_t mask) {
    std::uint64_t seed = 0;
    for (const auto& r : map.isotopeClusters) hashCombine(seed, recordHash(r, mask));
    if (((mask >> 17) & 1u) && map.clusterRows) {
        std::uint64_t rows = 0;
        for (const auto& row : *map.clusterRows) hashCombine(rows, rowHash(row));
        hashCombine(seed, rows);
    }
    if (((mask >> 18) & 1u) && map.flatClusters) hashCombine(seed, map.flatClusters->hash());
    if ((mask >> 19) & 1u) {
        for (const auto& [key, values] : map.precursorAssignments) {
            // Values are summed, and so are the per-key results, wrapping modulo 2^64. Neither the
            // order of the values nor that of the map matters: 5, 9 and 9, 5 hash alike. Combining
            // the key into s ties the values to it.
            std::uint64_t s = 0;
            for (std::uint64_t v : values) s += fnv1aHash(v);
            hashCombine(s, hashValue(key));
            seed += s;
        }
    }
    return seed;
}

// The templates are defined in a source file, so other sources can link just against the types
// instantiated here; a new row table type needs its own lines.
template LcmsIsotopeCluster<ClusterRows3d> makeRecord(IsotopeCluster&, const InputDataBase&,
                                                      const std::shared_ptr<ClusterRows3d>&,
                                                      const DeisotopingParameters&);
template LcmsIsotopeCluster<ClusterRows4d> makeRecord(IsotopeCluster&, const InputDataBase&,
                                                      const std::shared_ptr<ClusterRows4d>&,
                                                      const DeisotopingParameters&);
template void fineStructurePeaks(LcmsIsotopeCluster<ClusterRows3d>&, const InputDataBase&,
                                 const DeisotopingParameters&);
template void fineStructurePeaks(LcmsIsotopeCluster<ClusterRows4d>&, const InputDataBase&,
                                 const DeisotopingParameters&);
template std::uint64_t recordHash(const LcmsIsotopeCluster<ClusterRows3d>&, std::uint32_t);
template std::uint64_t recordHash(const LcmsIsotopeCluster<ClusterRows4d>&, std::uint32_t);
template std::uint64_t resultHash(const DeisotopedClusterMap<LcmsClusterTable>&, std::uint32_t);
template std::uint64_t resultHash(const DeisotopedClusterMap<TimsClusterTable>&, std::uint32_t);

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
