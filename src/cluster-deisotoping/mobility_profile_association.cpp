// Precursor association through the mobility profiles of raster clusters.

#include "vexo/algorithm/cluster-deisotoping/mobility_profile_association.hpp"

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"
#include "vexo/algorithm/cluster-deisotoping/precursor_association.hpp"
#include "vexo/algorithm/cluster-deisotoping/raster_cluster.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

// The intervals are closed, so touching ends count as overlap: [1, 2] and [2, 3] are not disjoint.
bool disjoint(const ClosedInterval<float>& a, const ClosedInterval<float>& b) {
    return a.upper < b.lower || b.upper < a.lower;
}

/// The strongest component sum of entry `s` at the precursor's row; raises the profile.
float entryIntensity(const SimpleIsotopeCluster& s, const ClosedInterval<double>& window, float rt, float* profile,
                     std::uint64_t lo) {
    // Stays 0 when no component lies in the m/z window and has a row at this retention time.
    float best = 0;
    for (const RasterCluster* c : s.components) {
        // The negated form also skips a component whose m/z is NaN, as comparisons with NaN are
        // false.
        if (!(window.lower <= c->getMz() && c->getMz() <= window.upper)) continue;
        const auto rows = static_cast<std::uint64_t>(c->rows());
        const auto cols = static_cast<std::size_t>(c->cols());
        const auto row = c->raster().rt.getOffset(rt, c->m_rtOffset, c->m_rtOffset + rows);
        if (!row) continue;
        const ClosedInterval<float> mob = c->getIntervalMob(false);
        // Both bounds at 0 give an empty sum if the mobility intervals do not meet. The component
        // still raises the profile below.
        std::size_t first = 0;
        std::size_t end = 0;
        if (s.mobility.upper >= mob.lower && mob.upper >= s.mobility.lower) {
            const std::uint64_t last = c->m_mobOffset + cols;
            first = c->raster().mobility.getOffset(s.mobility.lower, c->m_mobOffset, last).value_or(0);
            const auto e = c->raster().mobility.getOffset(s.mobility.upper, c->m_mobOffset, last);
            // A bound that is not found falls back to the edge of the component. Found bounds are
            // inclusive, hence the + 1: offsets 3 and 6 sum columns 3 to 6.
            end = e ? *e + 1 : cols;
        }
        if (end < first || end > cols) throwLogic("bad mobility index");
        const cv::Mat& image = c->getIntensIntType();
        // The image stores 16-bit integers; this factor turns them back into intensities that can
        // be compared between components.
        const auto scale = static_cast<float>(c->m_intensScale);
        float sum = 0;
        for (std::size_t j = 0; j < cols; ++j) {
            const float v =
                static_cast<float>(image.at<std::uint16_t>(static_cast<int>(*row), static_cast<int>(j))) * scale;
            // Column j lies at raster position m_mobOffset + j, while the profile starts at lo.
            // With lo = 100 and m_mobOffset = 104, column 2 goes to cell 6. The caller must size
            // the profile to cover each component.
            float& p = profile[c->m_mobOffset - lo + j];
            // The maximum rather than the sum, so components that overlap in mobility are not
            // counted twice. All columns take part, including those outside the mobility interval
            // of the entry.
            p = std::max(p, v);
            if (j >= first && j < end) sum += v;
        }
        best = std::max(best, sum);
    }
    return best;
}

}  // namespace

// Entry i of the result belongs to cluster i, and associateByMobilityProfile relies on that to map
// positions back. The components are raw pointers taken from input.clusters, so the result must
// not outlive those clusters.
std::vector<SimpleIsotopeCluster> createSimpleIsotopeClusters(const InputDataBase& input,
                                                              const std::vector<IsotopeClusterPtr>& clusters) {
    std::vector<SimpleIsotopeCluster> out;
    out.reserve(clusters.size());
    for (const auto& cluster : clusters) {
        if (!cluster->mobilityInterval) throwLogic("in createSimpleIsotopeClusters: no mobility interval");
        SimpleIsotopeCluster s;
        s.mobility = *cluster->mobilityInterval;
        s.id = cluster->id;
        for (const auto& m : cluster->match.memberComponents()) {
            const auto* raster = dynamic_cast<const RasterCluster*>(input.clusters[m.id]);
            if (raster == nullptr) throwLogic("in createSimpleIsotopeClusters: not a raster cluster");
            s.components.push_back(raster);
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Returns positions in entries, in ascending order. All entries first raise one common profile;
// each is then kept if its own intensity makes up at least minFraction of that profile within its
// mobility interval.
std::vector<std::size_t> selectByMobilityProfile(const std::vector<SimpleIsotopeCluster>& entries,
                                                 const ClosedInterval<double>& isolationWindow, float rt,
                                                 float minFraction, const std::shared_ptr<MemoryAllocator>& pool,
                                                 const logging::Logger& logger, bool traced) {
    const std::size_t n = entries.size();
    std::vector<std::size_t> out;
    if (n == 0) return out;
    // One entry, or two that do not overlap in mobility, have nothing to compete with, so they are
    // assigned without reading any intensities; minFraction plays no part here.
    if (n == 1 || (n == 2 && disjoint(entries[0].mobility, entries[1].mobility))) {
        std::ostringstream text;
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(i);
            text << "   => assign " << entries[i].id;
            if (traced) VEXO_LOG_TRACE(logger) << text.str();
            text.str("");
        }
        return out;
    }
    // Start values for the minimum and maximum search; lo and hi end up as the raster range
    // covered by the components of all entries.
    std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t hi = 0;
    const Raster* raster = nullptr;
    for (const auto& s : entries) {
        for (const RasterCluster* c : s.components) {
            lo = std::min(lo, c->m_mobOffset);
            hi = std::max(hi, c->m_mobOffset + static_cast<std::uint64_t>(c->cols()));
        }
        // One raster supplies the mobility axis for all entries, so the components must share the
        // same axis for their offsets to agree.
        if (!s.components.empty()) raster = &s.components.front()->raster();
    }
    if (raster == nullptr) return out;
    const auto width = static_cast<int>(hi - lo);
    // Starts at zero because entryIntensity only raises cells. The raw pointer below is valid as
    // long as this object lives.
    OcvMat profile(1, width, CV_32F, pool, 0.0);
    auto* p = reinterpret_cast<float*>(profile.mat.data);
    std::vector<float> intensity(n);
    // This loop must finish before the next one starts, since each total depends on what all
    // entries added to the profile.
    for (std::size_t i = 0; i < n; ++i) intensity[i] = entryIntensity(entries[i], isolationWindow, rt, p, lo);
    if (traced) VEXO_LOG_TRACE(logger) << "   associated with this precursor (cluster|intensity|sum-intensity):";
    const std::uint64_t end = std::min<std::uint64_t>(hi, raster->mobility.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& s = entries[i];
        // A bound not found in the range falls back to the matching edge of the profile.
        const std::size_t c = raster->mobility.getOffset(s.mobility.lower, lo, end).value_or(0);
        const std::size_t e =
            raster->mobility.getOffset(s.mobility.upper, lo, end).value_or(static_cast<std::size_t>(width));
        if (e < c || e > static_cast<std::size_t>(width)) throwLogic("bad mobility index [2]");
        float total = 0;
        for (std::size_t j = c; j < e; ++j) total += p[j];
        // An intensity of 40 in a total of 100 gives 0.4 and passes a minFraction of 0.3. If both
        // are 0 the quotient is NaN, the comparison is false and the entry is left out.
        const bool assign = minFraction <= intensity[i] / total;
        if (assign) out.push_back(i);
        if (traced) {
            VEXO_LOG_TRACE(logger) << "   " << s.id << " | " << intensity[i] << " | " << total
                                   << (assign ? " => assign" : "");
        }
    }
    return out;
}

std::vector<IsotopeClusterPtr> associateByMobilityProfile(const InputDataBase& input, const IsotpClusterTreeBase& tree,
                                                          const DeisotopingParameters& params,
                                                          const logging::Logger& logger, const PrecursorInfo& precursor,
                                                          const std::shared_ptr<MemoryAllocator>& pool) {
    const Box3D box = input.precursorBox(precursor, params.mobilityTolerance_);
    std::vector<IsotopeClusterPtr> candidates;
    for (const auto& entry : tree.getIntersecting(box)) {
        // The tree narrows the search by box; matchesPrecursor then decides with the parameters.
        if (matchesPrecursor(*entry.cluster, input, box, params)) candidates.push_back(entry.cluster);
    }
    // One candidate with an active trace tag switches on tracing for the whole selection, so its
    // competitors appear in the log too.
    bool traced = false;
    if (params.debugTraceRequested) {
        for (const auto& c : candidates) {
            if (!c->traceTag.active) continue;
            traced = true;
            std::ostringstream text;
            text << ">>>>>>>>> traced cluster " << c->id << " associated with precursor " << precursor.precursorId
                 << ", rt: " << box.rt.lower << ", mz: [" << box.mz.lower << ", " << box.mz.upper << "]";
            VEXO_LOG_TRACE(logger) << text.str();
        }
    }
    const auto simple = createSimpleIsotopeClusters(input, candidates);
    const auto positions =
        selectByMobilityProfile(simple, box.mz, static_cast<float>(precursor.retentionTime),
                                static_cast<float>(params.assignment_minFraction), pool, logger, traced);
    std::vector<IsotopeClusterPtr> out;
    // Positions refer to simple, which has the same order as candidates.
    for (std::size_t i : positions) out.push_back(candidates[i]);
    return out;
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
