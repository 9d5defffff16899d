// Pool-backed images, the raster axes and the placement of one cluster on them.

#include "vexo/algorithm/cluster-deisotoping/raster_geometry.hpp"

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_for_each.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace vexo::algorithm::lcms_cluster_deisotoping {

std::size_t numBytes(int type) {
    switch (type) {
        // These codes carry a depth with a single channel. A multi-channel type such as CV_8UC3
        // has a different code and ends in the throw, so the byte counts made from this stay
        // exact.
        case CV_8U: return 1;
        case CV_16U: return 2;
        case CV_32S: return 4;
        case CV_32F: return 4;
        case CV_64F: return 8;
        default: throwLogic("numBytes: unknown image type");
    }
}

OcvMat::OcvMat(int rows, int cols, int type, std::shared_ptr<MemoryAllocator> pool, std::optional<double> fill)
    : pool_(std::move(pool)) {
    allocate({rows, cols}, type, fill);
}

// Takes one extent per dimension, which is how the three-dimensional cubes of ClusterRasterBlock
// are made. Without a fill value the pixels hold whatever the pool block contained.
OcvMat::OcvMat(const std::vector<int>& sizes, int type, std::shared_ptr<MemoryAllocator> pool,
               std::optional<double> fill)
    : pool_(std::move(pool)) {
    allocate(sizes, type, fill);
}

void OcvMat::allocate(const std::vector<int>& sizes, int type, std::optional<double> fill) {
    // The product runs in 64 bits so that large cubes do not overflow int, and a negative extent
    // counts as zero. Extents 10, 20 and 30 of CV_32F give 4 * 10 * 20 * 30 = 24000 bytes.
    std::uint64_t n = numBytes(type);
    for (int s : sizes) n *= static_cast<std::uint64_t>(std::max(s, 0));
    // A zero-sized image still gets a block, so that an empty image stays distinguishable
    // from a released one.
    data_ = pool_->alloc(std::max<std::uint64_t>(n, 1));
    // A cv::Mat built over foreign memory never frees it. The block therefore belongs to this
    // object through data_, and copies of the header dangle once it is released.
    mat = cv::Mat(static_cast<int>(sizes.size()), sizes.data(), type, data_);
    if (fill && n > 0) mat.setTo(cv::Scalar(*fill));
}

// Copying the header moves no pixels. Clearing data_ in the source is what prevents a second free,
// because both the destructor and release() do nothing when it is null.
OcvMat::OcvMat(OcvMat&& other) noexcept : mat(other.mat), pool_(std::move(other.pool_)), data_(other.data_) {
    other.mat = cv::Mat();
    other.data_ = nullptr;
}

// Not noexcept, because release() throws when the header has left its block.
OcvMat& OcvMat::operator=(OcvMat&& other) {
    if (this != &other) {
        // The old block has to go back before pool_ is replaced, otherwise it would be freed into
        // the other image's pool.
        release();
        mat = other.mat;
        pool_ = std::move(other.pool_);
        data_ = other.data_;
        other.mat = cv::Mat();
        other.data_ = nullptr;
    }
    return *this;
}

OcvMat::~OcvMat() {
    // A destructor must not throw; a header moved off its block is a broken invariant
    // that release() reports when called directly.
    if (data_ != nullptr) {
        mat = cv::Mat();
        pool_->free(data_);
        data_ = nullptr;
    }
}

void OcvMat::release() {
    if (data_ == nullptr) return;
    // An OpenCV call that reallocates its output would leave mat pointing at other memory. The
    // results would then no longer be in the pool block, so this is reported instead of being
    // dropped silently.
    if (static_cast<void*>(mat.data) != data_) throwLogic("~OcvMat: unexpected data pointer");
    mat = cv::Mat();
    pool_->free(data_);
    data_ = nullptr;
}

// A released image keeps its pool, but a moved-from one has given it away and throws here.
const std::shared_ptr<MemoryAllocator>& OcvMat::getPool() const {
    if (!pool_) throwLogic("OcvMat::getPool: not set");
    return pool_;
}

// Matches shape, type and pool but not content: no fill value is passed, so the caller must write
// every pixel before reading it.
OcvMat OcvMat::like(const OcvMat& image) {
    std::vector<int> sizes(image.mat.size.p, image.mat.size.p + image.mat.dims);
    return OcvMat(sizes, image.mat.type(), image.getPool());
}

OcvMat OcvMat::copyInto(std::shared_ptr<MemoryAllocator> pool, const cv::Mat& source, int type, double scale) {
    std::vector<int> sizes(source.size.p, source.size.p + source.dims);
    OcvMat out(sizes, type, std::move(pool));
    // convertTo and copyTo keep an output whose size and type already fit, so the pointer should
    // survive. Comparing it afterwards proves that the pixels landed in the pool block.
    const uchar* before = out.mat.data;
    if (type != source.type() || scale != 1) {
        // Each value is multiplied by scale before conversion; for integer targets OpenCV rounds
        // and saturates. This branch also serves equal types when a scale has to be applied.
        source.convertTo(out.mat, type, scale, 0);
    } else {
        source.copyTo(out.mat);
    }
    if (out.mat.data != before) throwLogic("unexpected reallocation");
    return out;
}

// Finds the cell of x among cells first to end - 1 and returns its index relative to first. Cells
// exclude their lower edge and include their upper one: with bounds 1, 2, 3 and first = 1, x = 2
// gives 0 and x = 2.5 gives 1. NaN, an empty range and values outside it give nullopt.
template <class T>
std::optional<std::size_t> Raster1D<T>::getOffset(double x, std::size_t first, std::size_t end) const {
    const std::size_t n = std::min(end, bounds.size());
    if (std::isnan(x) || first >= n) return std::nullopt;
    if (x <= static_cast<double>(lower(first)) || x > static_cast<double>(bounds[n - 1])) return std::nullopt;
    const auto it = std::lower_bound(bounds.begin() + static_cast<std::ptrdiff_t>(first),
                                     bounds.begin() + static_cast<std::ptrdiff_t>(n), x,
                                     [](T b, double v) { return static_cast<double>(b) < v; });
    if (it == bounds.begin() + static_cast<std::ptrdiff_t>(n)) throwLogic("error in Raster1D::getOffset");
    return static_cast<std::size_t>(it - bounds.begin()) - first;
}

// getOffset is defined in this source file, so other translation units can link it only for the
// types instantiated here.
template struct Raster1D<float>;
template struct Raster1D<double>;

namespace {

// One stretch of an axis, closed at upper, with the smallest neighbour spacing seen in it. NaN
// marks a stretch that has no spacing yet.
template <class T>
struct DeltaBin {
    T upper;
    T spacing;
};

template <class T>
std::vector<DeltaBin<T>> makeDeltaBins(T lower, T upper, T step) {
    std::vector<DeltaBin<T>> bins;
    // A run whose peaks all share one value still needs one cell on that axis.
    if (!(lower <= upper)) return bins;
    T b = lower;
    do {
        const T next = b + step;
        if (!(next > b)) break;  // the step vanished against the value
        b = next;
        bins.push_back({b, std::numeric_limits<T>::quiet_NaN()});
    } while (b < upper);
    return bins;
}

// The cursor only moves forward, so one cursor serves a single ascending run of values and must
// restart at 0 for the next. The spacing is booked under the bin of the upper neighbour, and gaps
// of 0.01 and 0.004 in one bin leave 0.004.
template <class T>
void recordSpacing(std::vector<DeltaBin<T>>& bins, std::size_t& cursor, T value, T spacing) {
    // Equal or unordered neighbours give no usable spacing: the cells could not advance.
    if (!(spacing > 0) || !std::isfinite(spacing)) return;
    while (cursor < bins.size() && bins[cursor].upper < value) ++cursor;
    if (cursor == bins.size()) return;
    T& s = bins[cursor].spacing;
    if (std::isnan(s) || spacing < s) s = spacing;
}

/// The frame times and smallest spacings of one range of clusters.
struct RawDeltas {
    std::vector<float> rts;
    std::vector<DeltaBin<float>> mob;
    std::vector<DeltaBin<double>> mz;

    void collect(const FlatClusterContainer& input, std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            StructuredClusterReader reader(input.block(c));
            std::size_t mobCursor = 0;
            bool firstSpectrum = true;
            float previousMobility = 0;
            // The reader's steps steer the loop: 0 opens a frame, 2 ends the cluster, and other
            // values deliver a spectrum of the current frame.
            for (int step = reader.next(); step != 2; step = reader.next()) {
                if (step == 0) {
                    rts.push_back(reader.frameRt());
                    // Mobility starts over with each frame. Without these resets the cursor would
                    // stay too far along, and the first spectrum would be compared with the last
                    // one of the previous frame.
                    mobCursor = 0;
                    firstSpectrum = true;
                    continue;
                }
                const float m = reader.spectrumMobility();
                if (!firstSpectrum) recordSpacing(mob, mobCursor, m, m - previousMobility);
                firstSpectrum = false;
                previousMobility = m;
                std::size_t mzCursor = 0;
                // The check avoids reading peak 0 of an empty spectrum; the loop below then has no
                // turn either.
                double previousMz = reader.spectrumSize() > 0 ? reader.mz(0) : 0.0;
                for (std::uint64_t j = 1; j < reader.spectrumSize(); ++j) {
                    const double z = reader.mz(j);
                    recordSpacing(mz, mzCursor, z, z - previousMz);
                    previousMz = z;
                }
            }
        }
    }
};

/// A bin keeps the smallest spacing any range saw: the minimum does not depend on
/// how the clusters were divided among the workers.
template <class T>
void mergeSpacings(std::vector<DeltaBin<T>>& into, const std::vector<DeltaBin<T>>& from) {
    // Bins are paired by index, which holds because each partial starts as a copy of the same bin
    // list.
    for (std::size_t i = 0; i < into.size(); ++i) {
        const T s = from[i].spacing;
        if (!std::isnan(s) && (std::isnan(into[i].spacing) || s < into[i].spacing)) into[i].spacing = s;
    }
}

void collectRawDeltas(const FlatClusterContainer& input, std::vector<float>& rts, std::vector<DeltaBin<float>>& mob,
                      std::vector<DeltaBin<double>>& mz) {
    // Each worker gets its own copy of the still empty bins and an empty time list, so collecting
    // needs no locks.
    tbb::enumerable_thread_specific<RawDeltas> partials([&] { return RawDeltas{{}, mob, mz}; });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, input.size(), 256),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          partials.local().collect(input, range.begin(), range.end());
                      });
    // Each cluster repeats the frame times of its neighbours: thin them out per worker first.
    tbb::parallel_for_each(partials.begin(), partials.end(), [](RawDeltas& p) {
        std::sort(p.rts.begin(), p.rts.end());
        p.rts.erase(std::unique(p.rts.begin(), p.rts.end()), p.rts.end());
    });
    for (const RawDeltas& p : partials) {
        rts.insert(rts.end(), p.rts.begin(), p.rts.end());
        mergeSpacings(mob, p.mob);
        mergeSpacings(mz, p.mz);
    }
    // Different workers may have met the same frame, so duplicates can return after the per-worker
    // thinning. buildRtAxis relies on ascending, distinct times.
    std::sort(rts.begin(), rts.end());
    rts.erase(std::unique(rts.begin(), rts.end()), rts.end());
}

// Leading gaps take the first spacing found and later gaps take the one before them: NaN, 0.01,
// NaN, 0.02 becomes 0.01, 0.01, 0.01, 0.02. The fallback is used only when no bin has a spacing.
// No NaN is left for buildAxis.
template <class T>
void fillMissingDeltas(std::vector<DeltaBin<T>>& bins, T fallback, const char* axis, const logging::Logger& logger) {
    const auto found =
        std::find_if(bins.begin(), bins.end(), [](const DeltaBin<T>& b) { return !std::isnan(b.spacing); });
    T carried = fallback;
    if (found == bins.end()) {
        VEXO_LOG_WARN(logger) << "could not determine delta for " << axis << " raster. Take default: " << fallback;
    } else {
        carried = found->spacing;
    }
    for (auto& b : bins) {
        if (std::isnan(b.spacing)) b.spacing = carried;
        carried = b.spacing;
    }
}

// Puts voxel consecutive frames into one cell and sets its edge midway to the next frame; the last
// cell ends on the last frame. Times 1 to 5 with voxel 2 give the bounds 2.5, 4.5 and 5. As the
// loop's step, voxel must be at least 1.
void buildRtAxis(Raster1D<float>& axis, const std::vector<float>& rts, std::int32_t voxel) {
    axis.origin = rts.empty() ? 0.0f : rts.front();
    const auto v = static_cast<std::size_t>(voxel);
    for (std::size_t g = 0; g < rts.size(); g += v) {
        const std::size_t last = std::min(g + v, rts.size()) - 1;
        axis.bounds.push_back(last + 1 < rts.size() ? (rts[last] + rts[last + 1]) / 2 : rts.back());
    }
}

// Lays cells from lower until upper is covered, each voxel spacings wide, with the width following
// the local spacing. For lower = 100, spacing 0.01 and voxel 2 the origin is 99.995 and the first
// bounds are 100.015 and 100.035.
template <class T>
void buildAxis(Raster1D<T>& axis, const std::vector<DeltaBin<T>>& bins, T lower, T upper, std::int32_t voxel) {
    if (bins.empty()) return;
    // Starting half a spacing early keeps the lowest value off the first cell's open edge.
    axis.origin = lower - bins.front().spacing / 2;
    T width = static_cast<T>(voxel) * bins.front().spacing;
    std::size_t current = 0;
    T b = axis.origin;
    while (upper > b) {
        const T next = b + width;
        // A zero or NaN width, or one lost to rounding, would otherwise keep the loop from ever
        // reaching upper.
        if (!(next > b)) throwLogic("in computeRasterGeometry: cell width vanishes");
        b = next;
        axis.bounds.push_back(b);
        // The width changes only after a bound has passed the bin's edge, so a cell that straddles
        // two bins keeps the width of the first. Wide cells may skip several bins at once.
        if (b > bins[current].upper) {
            while (current + 1 < bins.size() && b > bins[current].upper) ++current;
            width = static_cast<T>(voxel) * bins[current].spacing;
        }
    }
}

template <class T>
void traceBins(std::ostream& text, const char* title, const std::vector<DeltaBin<T>>& bins) {
    text << title << "\n";
    for (const auto& b : bins) text << b.upper << "\t" << b.spacing << "\n";
}

}  // namespace

// Derives the three axes shared by the clusters: a parallel pass gathers frame times and smallest
// spacings, gaps are filled, then the cells are laid out. The given intervals must cover the
// clusters' ranges, because cellRange throws for a cluster that reaches beyond the last bound.
void computeRasterGeometry(Raster& raster, const FlatClusterContainer& input, ClosedInterval<float> mobility,
                           ClosedInterval<double> mz, VoxelSizes voxels, const logging::Logger& logger) {
    // The builders append to bounds, so cells of an earlier call must go first.
    raster.rt = {};
    raster.mobility = {};
    raster.mz = {};
    std::vector<float> rts;
    auto mobBins = makeDeltaBins<float>(mobility.lower, mobility.upper, 0.3f);
    auto mzBins = makeDeltaBins<double>(mz.lower, mz.upper, 50.0);
    collectRawDeltas(input, rts, mobBins, mzBins);
    fillMissingDeltas<float>(mobBins, 0.0012f, "mobility", logger);
    fillMissingDeltas<double>(mzBins, 0.005, "m/z", logger);
    buildRtAxis(raster.rt, rts, voxels.rt);
    buildAxis<float>(raster.mobility, mobBins, mobility.lower, mobility.upper, voxels.mobility);
    buildAxis<double>(raster.mz, mzBins, mz.lower, mz.upper, voxels.mz);
    if (logger.isEnabled(logging::Level::TRACE)) {
        std::ostringstream text;
        traceBins(text, "mobility raw deltas (upper 1/k0 | delta):", mobBins);
        traceBins(text, "m/z raw deltas (upper m/z | delta):", mzBins);
        VEXO_LOG_TRACE(logger) << text.str();
    }
}

namespace {

// Returns the first and last cell, both inclusive, that hold the interval. With bounds 1, 2, 3 the
// interval 1.5 to 2 lies in cell 1 alone. Only the upper end is checked; a minimum below the
// origin falls into cell 0.
template <class T>
std::pair<std::uint64_t, std::uint64_t> cellRange(const Raster1D<T>& axis, T minimum, T maximum, const char* error) {
    const auto first = std::lower_bound(axis.bounds.begin(), axis.bounds.end(), minimum);
    const auto last = std::lower_bound(first, axis.bounds.end(), maximum);
    if (last == axis.bounds.end()) throwLogic(error);
    return {static_cast<std::uint64_t>(first - axis.bounds.begin()),
            static_cast<std::uint64_t>(last - axis.bounds.begin())};
}

/// Where one spectrum's shares go along mobility.
struct MobilitySpread {
    std::uint64_t cell = 0;
    // Fractions of the intensity that move to the cell below and above. At most one of them is
    // positive, since a spectrum lies on one side of the cell centre.
    float gDown = 0;
    float gUp = 0;
    bool lowerUsable = false;
    bool upperUsable = false;
};

}  // namespace

// Reads one cluster into a dense block of cells cut from the raster. Each peak is shared linearly
// with its nearest neighbour in mobility and in m/z but not in retention time. The cell cursors
// only move forward, so frames, spectra and peaks have to arrive in ascending order.
ClusterRasterBlock::ClusterRasterBlock(StructuredClusterReader& reader, const Raster& raster,
                                       std::shared_ptr<MemoryAllocator> allocator,
                                       const ClusterPreparationParameters& prep)
    : rt(reader.rtInterval()), mobility(reader.mobilityInterval()), mz(reader.mzInterval()) {
    centreMz = (mz.lower + mz.upper) / 2;
    const auto [rt0, rt1] = cellRange(raster.rt, rt.lower, rt.upper, "RT raster too small");
    const auto [mob0, mob1] = cellRange(raster.mobility, mobility.lower, mobility.upper, "mobility raster too small");
    const auto [mz0, mz1] = cellRange(raster.mz, mz.lower, mz.upper, "M/Z raster too small");
    firstRt = rt0;
    firstMobility = mob0;
    firstMz = mz0;
    const int nRt = static_cast<int>(rt1 - rt0 + 1);
    const int nMob = static_cast<int>(mob1 - mob0 + 1);
    const int nMz = static_cast<int>(mz1 - mz0 + 1);
    intensityCube = OcvMat({nRt, nMob, nMz}, CV_32F, allocator, 0.0);
    offsetCube = OcvMat({nRt, nMob, nMz}, CV_32F, allocator, 0.0);
    auto* intens = reinterpret_cast<float*>(intensityCube.mat.data);
    auto* offsets = reinterpret_cast<float*>(offsetCube.mat.data);
    const auto add = [&](std::uint64_t r, std::uint64_t m, std::uint64_t z, double share, double z0) {
        // Row-major position with m/z running fastest. With nMob = 4 and nMz = 5, the local cell
        // (1, 2, 3) is at (1 * 4 + 2) * 5 + 3 = 33.
        const std::size_t at = ((static_cast<std::size_t>(r - rt0) * nMob) + (m - mob0)) * nMz + (z - mz0);
        intens[at] = static_cast<float>(static_cast<double>(intens[at]) + share);
        // Sums the m/z weighted by intensity, so dividing by the intensity cell gives the mean
        // distance from centreMz. Working relative to the centre keeps the numbers small enough
        // for float to hold fine m/z differences.
        offsets[at] = static_cast<float>(static_cast<double>(offsets[at]) + share * (z0 - centreMz));
    };
    std::uint64_t rtCell = rt0;
    MobilitySpread s;
    for (int step = reader.next(); step != 2; step = reader.next()) {
        if (step == 0) {
            while (rtCell < rt1 && reader.frameRt() > raster.rt.upper(rtCell)) ++rtCell;
            // Each frame runs through mobility from the start again, while rtCell carries on
            // because time only rises.
            s.cell = mob0;
            continue;
        }
        const float m = reader.spectrumMobility();
        while (s.cell < mob1 && m > raster.mobility.upper(s.cell)) ++s.cell;
        const float lo = raster.mobility.lower(s.cell);
        const float hi = raster.mobility.upper(s.cell);
        const float c = (lo + hi) / 2;
        const float w = hi - lo;
        // In a cell from 1.0 to 1.2, m = 1.05 lies 0.05 below the centre, so gDown = 0.05 / 0.2 =
        // 0.25 and a quarter goes to the cell below. On the cell edge the share reaches one half.
        s.gDown = std::max(0.0f, (c - m) / w);
        s.gUp = std::max(0.0f, (m - c) / w);
        // A neighbour outside the block cannot be written. Its share is still taken off the
        // spectrum's own cell and is dropped, not added back.
        s.lowerUsable = s.cell != mob0 && m < c;
        s.upperUsable = s.cell != mob1 && m > c;
        peakCount += reader.spectrumSize();
        std::uint64_t mzCell = mz0;
        for (std::uint64_t j = 0; j < reader.spectrumSize(); ++j) {
            const double z = reader.mz(j);
            const float intensity = reader.intensity(j);
            apexIntensity = std::max(apexIntensity, intensity);
            while (mzCell < mz1 && z > raster.mz.upper(mzCell)) ++mzCell;
            const double zc = raster.mz.centre(mzCell);
            const double zw = raster.mz.upper(mzCell) - raster.mz.lower(mzCell);
            // Positive below the cell centre and negative above it. For a cell from 500.00 to
            // 500.02 and z = 500.015 it is -0.25, so high takes a quarter of the intensity and
            // kept three quarters.
            const auto f = static_cast<float>((zc - z) / zw);
            const float low = std::max(0.0f, f) * intensity;
            const float high = std::max(0.0f, -f) * intensity;
            const float kept = intensity - low - high;
            // Splits an m/z share once more along mobility, so one peak reaches up to four cells.
            const auto spread = [&](std::uint64_t cell, float share) {
                add(rtCell, s.cell, cell, share - s.gDown * share - s.gUp * share, z);
                if (s.lowerUsable) add(rtCell, s.cell - 1, cell, s.gDown * share, z);
                if (s.upperUsable) add(rtCell, s.cell + 1, cell, s.gUp * share, z);
            };
            spread(mzCell, kept);
            if (z < zc && mzCell != mz0) spread(mzCell - 1, low);
            if (z >= zc && mzCell != mz1) spread(mzCell + 1, high);
        }
    }
    // Both cubes go through the same filter sizes, so their ratio still describes an m/z offset.
    // Sizes of 1 on all axes leave the cubes as they are.
    if (prep.timsFilterSzRt != 1 || prep.timsFilterSzMob != 1 || prep.timsFilterSzMz != 1) {
        intensityCube = boxFilter3d(intensityCube, prep.timsFilterSzRt, prep.timsFilterSzMob, prep.timsFilterSzMz);
        offsetCube = boxFilter3d(offsetCube, prep.timsFilterSzRt, prep.timsFilterSzMob, prep.timsFilterSzMz);
    }
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
