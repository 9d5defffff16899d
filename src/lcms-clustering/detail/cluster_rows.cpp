/*
 * Turns finished clusters into plain rows and later moves those rows into the column table. The
 * sink copies a cluster's peaks out of their chunks, translating frame indices into retention
 * times, and appends one row per call. fillClusterTable() then consumes all rows at once and
 * leaves the row vector empty.
 */
#include "vexo/algorithm/lcms-clustering/detail/cluster_rows.hpp"

#include "vexo/algorithm/lcms-clustering/tims_errors.hpp"

namespace vexo::algorithm::timsclustering {

ClusterRowSink::ClusterRowSink(const std::vector<double>& rtIndexMap, std::vector<ClusterRow>& out)
    : rtIndexMap_(rtIndexMap), out_(out), logger_(logging::Logger::getLogger("vexo.algorithm.clustering.tims")) {}

void ClusterRowSink::take(TimsCluster&& c, const PeakChunks& chunks, const PeakChunks::List& peaks) {
    ClusterRow row;
    row.id = c.id;
    row.parentId = c.parentId;
    row.rtMax = c.rtMax;
    row.mz = c.getCentroid(TimsCluster::SeparationDimension::Mz);
    row.mobility = c.getCentroid(TimsCluster::SeparationDimension::Mobility);
    row.intensity = c.maxI;
    // Sized from the list's count before the raw column pointers are taken; forEach must visit
    // exactly that many peaks.
    row.peaks.resize(peaks.count);
    double* mz = row.peaks.getColumn<tags::MZ>().data();
    float* mobility = row.peaks.getColumn<tags::Mobility>().data();
    float* rt = row.peaks.getColumn<tags::RT>().data();
    float* intensity = row.peaks.getColumn<tags::Intensity>().data();
    // the retention time of the first of the most intense peaks
    bool first = true;
    double apexIntensity = 0.0;
    std::uint64_t apexFrame = 0;
    std::size_t k = 0;
    chunks.forEach(peaks, [&](const TimsCluster::TimsPeak& p) {
        // Checked before either use of the index, so the apex lookup after the loop needs no check
        // of its own.
        if (p.indexRt >= rtIndexMap_.size()) {
            VEXO_LOG_ERROR(logger_) << " size of RtIndexMap: " << rtIndexMap_.size();
            throwRuntime("infeasible size of RtIndexMap");
        }
        mz[k] = p.mz;
        mobility[k] = static_cast<float>(p.mobility);
        rt[k] = static_cast<float>(rtIndexMap_[p.indexRt]);
        intensity[k] = static_cast<float>(p.intensity);
        ++k;
        // The flag lets the first peak become the apex whatever its intensity; after that only a
        // strictly higher one replaces it.
        if (first || apexIntensity < p.intensity) {
            apexIntensity = p.intensity;
            apexFrame = p.indexRt;
            first = false;
        }
    });
    row.rt = first ? 0.0 : rtIndexMap_[apexFrame];
    out_.push_back(std::move(row));
}

void fillClusterTable(std::vector<ClusterRow>& rows, TimsClusterTable& out) {
    out.resize(rows.size());
    auto& id = out.getColumn<tags::ID>();
    auto& parent = out.getColumn<tags::QualityFactor>();
    auto& mz = out.getColumn<tags::MZ>();
    auto& rt = out.getColumn<tags::RT>();
    auto& mobility = out.getColumn<tags::Mobility>();
    auto& intensity = out.getColumn<tags::Intensity>();
    auto& peaks = out.getColumn<tags::Peaklist>();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ClusterRow& r = rows[i];
        id[i] = static_cast<std::int64_t>(r.id);
        parent[i] = static_cast<std::int64_t>(r.parentId);
        mz[i] = r.mz;
        rt[i] = r.rt;
        mobility[i] = r.mobility;
        intensity[i] = r.intensity;
        peaks[i] = std::move(r.peaks);
    }
    // Swapping releases the vector's memory, which clear() would keep.
    std::vector<ClusterRow>().swap(rows);
}

}  // namespace vexo::algorithm::timsclustering
