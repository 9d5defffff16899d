/*
 * Provides the grid, geometry and weighting used for clustering peaks in retention time, mobility
 * and m/z. computeExtents() measures the input, make() derives the cell counts from it, and
 * fillBuckets() sorts the peaks into the occupied cells. A cluster's geometry supplies search
 * boxes and distances, turns distances into Gaussian weights, and is refined from weighted sums.
 * Each standard deviation is stored with its inverse variance, and the two must change together.
 */
#include "vexo/algorithm/lcms-clustering/detail/clustering3d.hpp"
#include "vexo/algorithm/lcms-clustering/tims_errors.hpp"

#include <fmt/format.h>

#include <cmath>

namespace vexo::algorithm::timsclustering {

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;

// An extent of 10 with cell size 3 gives trunc(3.33 + 1.1) = 4 cells. The extra 0.1 adds the last
// cell even if rounding puts the quotient just below a whole number.
std::uint64_t cellsOf(double extent, double size, const std::string& name, const char* dimension) {
    const double n = std::trunc(extent / size + 1.1);
    // The negated test also rejects NaN and the infinity from a cell size of 0, before the
    // conversion to an integer.
    if (!(n >= 1 && n < kTwoTo63)) {
        throwRuntime(fmt::format("{}: too many cells ({} extent {}, cell size {})", name, dimension, extent, size));
    }
    return static_cast<std::uint64_t>(n);
}

}  // namespace

Clustering3DBuckets Clustering3DBuckets::make(const Extents& extents, double sizeRt, double sizeMob, double sizeMz,
                                              const std::string& name) {
    Clustering3DBuckets g;
    g.extentRt = extents.rt;
    g.extentMob = extents.mob;
    g.extentMz = extents.mz;
    g.peakCount = extents.peakCount;
    g.sizeRt = sizeRt;
    g.sizeMob = sizeMob;
    g.sizeMz = sizeMz;
    g.nRt = cellsOf(extents.rt, sizeRt, name, "rt");
    g.nMob = cellsOf(extents.mob, sizeMob, name, "mobility");
    g.nMz = cellsOf(extents.mz, sizeMz, name, "m/z");
    // Multiplied in double first, because the integer product could overflow unnoticed.
    const double product = static_cast<double>(g.nRt) * static_cast<double>(g.nMob) * static_cast<double>(g.nMz);
    if (!(product < kTwoTo63)) {
        throwRuntime(fmt::format("{}: too many cells ({} x {} x {} for cell sizes {}, {}, {})", name, g.nRt, g.nMob,
                                 g.nMz, sizeRt, sizeMob, sizeMz));
    }
    // The number of cells in one rt layer: 20 mobility and 1000 m/z cells give 20000, and 10 such
    // layers 200000 cells.
    g.strideRt = g.nMob * g.nMz;
    g.cellCount = g.nRt * g.strideRt;
    return g;
}

// Clamps to the grid: with size 2 and 5 cells, -3 falls into cell 0, 5 into cell 2 and 100 into
// cell 4.
std::uint64_t Clustering3DBuckets::cellOf(double x, double size, std::uint64_t n) {
    const double c = std::trunc(std::max(0.0, x) / size);
    // Compared in double: nothing out of range (or NaN) is converted.
    if (!(c < static_cast<double>(n - 1))) return std::isnan(c) ? 0 : n - 1;
    return static_cast<std::uint64_t>(c);
}

CellRange Clustering3DBuckets::cellIndex(const Box& b) const {
    return {cellRt(b.rtLow),    cellRt(b.rtHigh), cellMob(b.mobLow),
            cellMob(b.mobHigh), cellMz(b.mzLow),  cellMz(b.mzHigh)};
}

// Null means the cell holds no peaks, as only occupied cells get a bucket. The pointer is valid
// only until `buckets` is changed.
Bucket* Clustering3DBuckets::find(std::uint64_t key) {
    const auto it = position.find(key);
    return it == position.end() ? nullptr : &buckets[it->second];
}

const Bucket* Clustering3DBuckets::find(std::uint64_t key) const {
    const auto it = position.find(key);
    return it == position.end() ? nullptr : &buckets[it->second];
}

GaussTable::GaussTable(double scaleSd, double scaleSdWide) {
    const double s = std::max(scaleSd, scaleSdWide);
    // Spreads 2000 steps over squared distances up to 3 s²: for s = 2 the table ends at 12 with
    // about 167 steps per unit.
    g = 2000.0 / (3.0 * s * s);
    for (std::size_t k = 0; k < entries.size(); ++k) entries[k] = std::exp(-0.5 * static_cast<double>(k) / g);
}

double GaussTable::lookup(double d2) const {
    const double i = d2 * g;
    // Compared before converting: a value outside the table (or NaN) is never converted.
    if (i > -1.0 && i < 2000.0) return entries[static_cast<std::size_t>(static_cast<std::int32_t>(i))];
    return std::exp(-0.5 * d2);
}

namespace {
// Computed in double and then narrowed. A deviation of 0 would give infinity, so callers need a
// positive one.
float inverseVariance(float sd) {
    const double v = static_cast<double>(sd);
    return static_cast<float>(1.0 / (v * v));
}
}  // namespace

void ClusterGeometry::setRtSd(float sd) {
    rtSd = sd;
    rtInvVar = inverseVariance(sd);
}
void ClusterGeometry::setMobSd(float sd) {
    mobSd = sd;
    mobInvVar = inverseVariance(sd);
}
void ClusterGeometry::setMzSd(float sd) {
    mzSd = sd;
    mzInvVar = inverseVariance(sd);
}

// Reaches `scale` standard deviations to each side: rt 100 with deviation 2 and scale 3 spans 94
// to 106.
Box ClusterGeometry::box(double scale) const {
    return {static_cast<float>(rt - scale * rtSd),
            static_cast<float>(rt + scale * rtSd),
            static_cast<float>(mobility - scale * mobSd),
            static_cast<float>(mobility + scale * mobSd),
            mz - scale * mzSd,
            mz + scale * mzSd};
}

// Measured in standard deviations: 2 off in rt and 1 off in m/z give 4 + 1 = 5. weight() repeats
// this formula, so change both together.
double ClusterGeometry::squaredDistance(float prt, float pmob, double pmz) const {
    const float drt = prt - rt;
    const float dmob = pmob - mobility;
    const double dmz = pmz - mz;
    return static_cast<double>(drt) * drt * rtInvVar + static_cast<double>(dmob) * dmob * mobInvVar +
           dmz * dmz * mzInvVar;
}

Weight ClusterGeometry::weight(const BucketPeak& p, const GaussTable& table) const {
    Weight w;
    w.drt = p.rt - rt;
    w.dmob = p.mobility - mobility;
    w.dmz = p.mz - mz;
    w.d2 = static_cast<double>(w.drt) * w.drt * rtInvVar + static_cast<double>(w.dmob) * w.dmob * mobInvVar +
           w.dmz * w.dmz * mzInvVar;
    w.w = table.lookup(w.d2);
    return w;
}

void ClusterGeometry::updateMoments(const TracedClusterSums& s, double minRtSd, double minMobSd, double minMzSd,
                                    double maxMzSd) {
    // With almost no weight the division would be meaningless, so the geometry stays as it was.
    if (s.gy < 1e-9) return;
    const double f = 1.0 / s.gy;
    const auto moments = [f](double sum, double sum2) {
        const double m1 = f * sum;
        const double m2 = f * sum2;
        // The factor 2 undoes the narrowing by the weights: a Gaussian weighted with a Gaussian of
        // the same width has half its variance. For gy = 4, a sum of 2 and a square sum of 5, the
        // mean is 0.5 and the variance 2 * (1.25 - 0.25) = 2.
        double var = 2 * (m2 - m1 * m1);
        // Rounding can push the difference just below zero, and the root would then be NaN.
        if (var < 0) var = 0;
        return std::pair<double, double>(m1, std::sqrt(var));
    };
    const auto [mRt, sdRt] = moments(s.drt, s.drt2);
    const auto [mMob, sdMob] = moments(s.dmob, s.dmob2);
    const auto [mMz, sdMz] = moments(s.dmz, s.dmz2);
    // The sums hold offsets from the current centre, so the mean is a shift to add.
    rt += static_cast<float>(mRt);
    mobility += static_cast<float>(mMob);
    mz += mMz;
    setRtSd(static_cast<float>(std::max(minRtSd, sdRt)));
    setMobSd(static_cast<float>(std::max(minMobSd, sdMob)));
    // The upper limit is applied last and wins if the two limits conflict.
    setMzSd(static_cast<float>(std::min(maxMzSd, std::max(minMzSd, sdMz))));
}

void ClusterGeometry::merge(const ClusterGeometry& o, double a, double b) {
    const double u = a / (a + b);
    const double v = b / (a + b);
    const auto combine = [u, v](double mThis, double invThis, double mOther, double invOther) {
        const double m = u * mThis + v * mOther;
        // Variance of the mixture of both clusters, including the distance between their centres:
        // equal weights, variances of 1 and centres 0 and 2 give centre 1 and variance 2.
        double var = v * (1.0 / invOther + mOther * mOther) + u * (mThis * mThis + 1.0 / invThis) - m * m;
        if (var < 0) var = 0;
        return std::pair<double, double>(m, var);
    };
    const auto [mRt, vRt] = combine(rt, rtInvVar, o.rt, o.rtInvVar);
    const auto [mMob, vMob] = combine(mobility, mobInvVar, o.mobility, o.mobInvVar);
    const auto [mMz, vMz] = combine(mz, mzInvVar, o.mz, o.mzInvVar);
    rt = static_cast<float>(mRt);
    mobility = static_cast<float>(mMob);
    mz = mMz;
    rtSd = static_cast<float>(std::sqrt(vRt));
    rtInvVar = static_cast<float>(1.0 / vRt);
    mobSd = static_cast<float>(std::sqrt(vMob));
    mobInvVar = static_cast<float>(1.0 / vMob);
    mzSd = static_cast<float>(std::sqrt(vMz));
    mzInvVar = static_cast<float>(1.0 / vMz);
}

void ProgressRange::poll() const {
    if (nupf::cancelled(callback)) throw CancellationRequested{};
}

// Reads only end elements and so relies on the sort order: rt and m/z ascending, mobility
// descending. fillBuckets() verifies that order.
Extents computeExtents(const TimsFrameTable& in) {
    Extents e;
    if (in.size() > 0) e.rt = in.getColumn<tags::RT>().back();
    for (const TimsFrame& frame : in.getColumn<tags::Frame>()) {
        if (frame.size() > 0) e.mob = std::max(e.mob, static_cast<double>(frame.value<tags::Mobility>(0)));
        for (const ScanPeakList& scan : frame.getColumn<tags::Peaklist>()) {
            e.peakCount += scan.size();
            if (scan.size() > 0) e.mz = std::max(e.mz, scan.getColumn<tags::MZ>().back());
        }
    }
    return e;
}

// With inPtr set, the input is consumed while it is read; it must then point to `in` itself.
void fillBuckets(const TimsFrameTable& in, TimsFrameTable* inPtr, Clustering3DBuckets& grid,
                 const ProgressRange& progress) {
    if (inPtr != nullptr && inPtr != &in) throwLogic("in and inPtr don't match");
    std::unordered_map<std::uint64_t, std::vector<BucketPeak>> cells(8);
    const auto& rts = in.getColumn<tags::RT>();
    const std::size_t frames = in.size();
    for (std::size_t i = 0; i < frames; ++i) {
        progress.poll();
        const float rt = rts[i];
        if (i > 0 && rt < rts[i - 1]) throwLogic("wrong rt order");
        const std::uint64_t cRt = grid.cellRt(rt);
        const TimsFrame& frame = in.getColumn<tags::Frame>()[i];
        const auto& mobilities = frame.getColumn<tags::Mobility>();
        const auto& scans = frame.getColumn<tags::Peaklist>();
        // Runs backwards through the descending mobilities, so peaks enter each bucket by
        // ascending mobility within a frame.
        for (std::size_t s = frame.size(); s-- > 0;) {
            const float mobility = mobilities[s];
            if (s + 1 < frame.size() && mobility < mobilities[s + 1]) throwLogic("wrong mobility order");
            const std::uint64_t cMob = grid.cellMob(mobility);
            const auto& mz = scans[s].getColumn<tags::MZ>();
            const auto& intensity = scans[s].getColumn<tags::Intensity>();
            for (std::size_t k = 0; k < mz.size(); ++k) {
                if (k > 0 && mz[k] < mz[k - 1]) throwLogic("wrong mz order");
                cells[grid.key(cRt, cMob, grid.cellMz(mz[k]))].push_back(
                    BucketPeak{rt, mobility, intensity[k], kNoClaim, mz[k]});
            }
        }
        // Frees each frame once its peaks are copied, so input and buckets are not both held in
        // full. `frame` must not be used after this.
        if (inPtr != nullptr) inPtr->getColumn<tags::Frame>()[i] = TimsFrame{};
        if (i % 1000 == 0) progress.report(static_cast<double>(i) / static_cast<double>(frames));
    }
    // This empties `in` too, so neither it nor `rts` may be read from here on.
    if (inPtr != nullptr) *inPtr = TimsFrameTable{};
    std::vector<std::uint64_t> keys;
    keys.reserve(cells.size());
    for (const auto& [key, peaks] : cells) keys.push_back(key);
    // Sorting makes the bucket order independent of the hash map's iteration order.
    std::sort(keys.begin(), keys.end());
    grid.buckets.clear();
    grid.buckets.reserve(keys.size());
    grid.position.clear();
    grid.position.reserve(keys.size());
    for (const std::uint64_t key : keys) {
        auto& peaks = cells[key];
        peaks.shrink_to_fit();
        grid.position.emplace(key, grid.buckets.size());
        grid.buckets.push_back(Bucket{key, std::move(peaks), {}});
    }
}

}  // namespace vexo::algorithm::timsclustering
