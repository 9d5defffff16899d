#pragma once
// Peaks of dense intensity profiles on the time-of-flight index axis: a
// box-filtered derivative whose box width grows with the index, as the peak width
// of a time-of-flight analyser grows with flight time.

#include "vexo/datastructures/dataframe/dataframe.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace vexo::algorithm {

/// A dense profile over the index window [offset, offset + size).
template <class T>
class FullProfileProjector;

template <>
class FullProfileProjector<int> {
public:
    FullProfileProjector() = default;
    /// A projector whose profile may never be longer than `fixedCapacity`.
    explicit FullProfileProjector(std::size_t fixedCapacity) : fixedCapacity_(fixedCapacity) {}

    /// Throws std::invalid_argument "Fixed capacity (<capacity>) exceeded." when the
    /// size does not fit; existing sums stay, new positions are 0.
    void setParameters(std::size_t offset, std::size_t size);
    /// Adds every entry of every scan whose index lies in the window (sums
    /// saturate at the int range).
    void addDataFrame(const DataFrame<int, int>& frame);

    std::size_t offset() const { return offset_; }
    std::size_t size() const { return size_; }
    const std::vector<int>& profile() const { return profile_; }
    std::vector<int>& profile() { return profile_; }

private:
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
    std::vector<int> profile_;
    std::optional<std::size_t> fixedCapacity_;
};

/// A profile by its positions that carry entries: (position in the window, summed
/// value), ascending and unique, over a window of `length` positions. Positions not
/// listed are 0. Long time-of-flight profiles of MS/MS spectra are mostly empty, so
/// this is what the peak finder walks instead of a dense vector.
struct SparseProfile {
    std::vector<std::pair<std::size_t, int>> entries;
    std::size_t length = 0;

    void clear() {
        entries.clear();
        length = 0;
    }
};

/// The profile FullProfileProjector<int> builds for the window [offset, offset + size)
/// from one frame (entries summed in scan order, saturating at the int range), as a
/// sparse profile. `out` is overwritten.
void projectSparse(const DataFrame<int, int>& frame, std::size_t offset, std::size_t size, SparseProfile& out);

/// The widest box (201 indices) does not reach the indices asked for: the resolution is too
/// low for the index range. what() is "setWidths() reached maximum width.".
class MaximumWidthReached : public std::runtime_error {
public:
    MaximumWidthReached(std::size_t indices, double resolutionNeeded);
    /// The number of indices the table was to cover.
    std::size_t indices;
    /// The lowest resolution whose widest box reaches them.
    double resolutionNeeded;
};

/// Odd box widths by index: row r says indices begin[r] .. end[r] (inclusive)
/// use width[r]. Rows are contiguous from 0 and ascending.
template <class T>
struct variableWidth;

template <>
struct variableWidth<std::size_t> {
    std::vector<std::size_t> begin;
    std::vector<std::size_t> end;
    std::vector<std::size_t> width;

    /// Rebuilds the table to cover indices 0 .. n-1: width w (1, 3, ..., 201) is used
    /// up to h = 2 * factor * resolution * w + (timeOffset - timeDelay) / timeBase.
    /// Throws MaximumWidthReached when width 201 does not reach n, and std::runtime_error "setWidths(): invalid width
    /// parameters" when an h is +infinity or beyond 2^63 (a zero or corrupt time base); the table is then empty.
    void setWidths(std::size_t n, double timeOffset, double timeDelay, double timeBase, double resolution,
                   double factor);

    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> asTriples() const;
    std::size_t size() const { return width.size(); }
    bool empty() const { return width.empty(); }
};

/// Cumulative sums of y[0..count), the box-filtered derivative and the box sums,
/// with the box width taken from the table at index (position + offset).
/// Throws std::invalid_argument "there are less y values than specified".
void partial_sum_calculations(const std::vector<int>& y, std::size_t count, std::size_t offset,
                              const variableWidth<std::size_t>& widths, std::vector<double>& cumulative,
                              std::vector<double>& derivative, std::vector<double>& boxSums);

/// One peak of the walk: absolute fractional index, the highest profile value and
/// the highest box sum around it.
struct SumPeak {
    double position;
    double apexValue;
    double windowSum;
};

/// The peak picking of the sum peak finder: walks the derivative, interpolates an
/// apex between the last positive and the next negative value, and hands each
/// peak to `sink` (callable taking a SumPeak). `length` counts the values
/// including `margin` zeros on each side; positions refer to the unpadded profile
/// counted from `offset`. A profile of exactly 2 * margin + 1 values yields one
/// peak at `offset` whose apex value and sum are the middle value.
template <class Sink>
void pickSumPeaks(const std::vector<int>& y, std::size_t length, const std::vector<double>& derivative,
                  const std::vector<double>& boxSums, const variableWidth<std::size_t>& widths, std::size_t margin,
                  std::size_t offset, Sink&& sink);

/// Collects the peaks of a run whose apex intensity exceeds `threshold`: one
/// element per peak in each of the three vectors.
struct SumPeakSink {
    std::vector<double> positions;       ///< absolute fractional index
    std::vector<float> apexIntensities;  ///< highest profile value at the peak
    std::vector<float> windowSums;       ///< highest window sum at the peak
    double threshold = 0.0;

    void operator()(const SumPeak& peak) {
        if (!(peak.apexValue > threshold)) return;
        positions.push_back(peak.position);
        apexIntensities.push_back(static_cast<float>(peak.apexValue));
        windowSums.push_back(static_cast<float>(peak.windowSum));
    }
};

/// Finds mass peaks in dense profiles. The width table is built on demand, with
/// 5000 indices of headroom; one finder serves one thread at a time.
class SumPeakFinder {
public:
    /// timeOffset: flight-time offset of the calibration (0 for TOF2); timeDelay and
    /// timeBase: time of index 0 and time per index step; resolution of the analyser.
    SumPeakFinder(double timeOffset, double timeDelay, double timeBase, double resolution);

    /// Walks the profile (position 0 is absolute index `offset`) and hands every
    /// peak to `sink` (a callable taking a SumPeak).
    template <class Sink>
    void walkPeaks(const std::vector<int>& profile, std::size_t offset, Sink&& sink);

    /// Appends the peaks whose box sum is positive: positions (absolute fractional
    /// index) to `positions`, box sums as float to `intensities`.
    template <class PositionOut, class IntensityOut>
    void findPeaks(const std::vector<int>& profile, std::size_t offset, PositionOut positions,
                   IntensityOut intensities) {
        walkPeaks(profile, offset, [&](const SumPeak& p) {
            if (p.windowSum > 0) {
                *positions++ = p.position;
                *intensities++ = static_cast<float>(p.windowSum);
            }
        });
    }

    /// Appends the peaks whose apex intensity exceeds the sink's threshold.
    void findPeaks(const std::vector<int>& profile, std::size_t offset, SumPeakSink& sink) {
        walkPeaks(profile, offset, [&sink](const SumPeak& p) { sink(p); });
    }

    /// The same with the two appenders as a pair.
    template <class PositionOut, class IntensityOut>
    void findPeaks(const std::vector<int>& profile, std::size_t offset, std::pair<PositionOut, IntensityOut> out) {
        findPeaks(profile, offset, out.first, out.second);
    }

    /// The same peaks as walkPeaks over the dense form of `profile`; the work grows
    /// with the entries, not with the length of the window.
    template <class Sink>
    void walkPeaks(const SparseProfile& profile, std::size_t offset, Sink&& sink);

    /// Appends the peaks of a sparse profile whose apex intensity exceeds the sink's threshold.
    void findPeaks(const SparseProfile& profile, std::size_t offset, SumPeakSink& sink) {
        walkPeaks(profile, offset, [&sink](const SumPeak& p) { sink(p); });
    }

    const variableWidth<std::size_t>& widths() const { return widths_; }
    std::size_t coverage() const { return coverage_; }

private:
    void ensureCoverage(std::size_t upTo);

    double timeOffset_;
    double timeDelay_;
    double timeBase_;
    double resolution_;
    std::size_t coverage_ = 0;
    variableWidth<std::size_t> widths_;
};

// ---------------------------------------------------------------------------

namespace sum_peak_detail {
/// Per-thread work vectors of the finder.
/// Derivative and box sums of a sparse profile where they can differ from 0: runs of
/// consecutive positions, ascending, each stored at `at[s]` in the flat vectors.
struct SparseSums {
    std::vector<std::size_t> begin, size, at;
    std::vector<int> y;
    std::vector<double> derivative, boxSums;
    // Work vectors: last position of each run, cumulative sums around a run, sum of
    // the entries before entry i.
    std::vector<std::int64_t> ends;
    std::vector<double> cumulative;
    std::vector<std::int64_t> prefix;

    /// (profile value, box sum) at a position; 0 outside the runs.
    std::pair<double, double> valuesAt(std::size_t position) const;
};

/// Fills `out` for a profile of at least 2 * (widest half box + 1) + 1 positions.
/// False when the width rows give overlapping position ranges (an offset past the
/// start of the table): then only the dense computation gives the finder's result.
bool sparsePartialSums(const SparseProfile& profile, std::size_t offset, const variableWidth<std::size_t>& widths,
                       SparseSums& out);

struct Scratch {
    std::vector<double> cumulative, derivative, boxSums;
    std::vector<int> padded;
    std::vector<int> dense;
    SparseSums sparse;
};
Scratch& threadScratch();

/// The first position whose box width is at least 3 (0 when there is none).
/// Position of the derivative's zero crossing between the last rise at `pos` (slope m) and the
/// first fall at `neg` (slope l), both index positions.
inline double zeroCrossing(std::int64_t pos, std::int64_t neg, double m, double l) {
    if (pos == neg) return static_cast<double>(pos) + 0.5 + m / (m - l);
    if (pos == neg - 1) return static_cast<double>(pos) + 0.5 + 2.0 * m / (m - l);
    return static_cast<double>(pos) + 1.0 + 0.5 * static_cast<double>(neg - pos);
}

inline std::size_t firstWidth3(const variableWidth<std::size_t>& widths) {
    for (std::size_t r = 0; r < widths.width.size(); ++r) {
        if (widths.width[r] >= 3) return widths.begin[r];
    }
    return 0;
}
}  // namespace sum_peak_detail

template <class Sink>
void pickSumPeaks(const std::vector<int>& y, std::size_t length, const std::vector<double>& D,
                  const std::vector<double>& B, const variableWidth<std::size_t>& widths, std::size_t margin,
                  std::size_t offset, Sink&& sink) {
    const std::size_t L = length;
    const std::size_t P = margin;
    if (L < 2 * P) return;
    if (L == 2 * P + 1) {
        const double v = y[P];
        sink(SumPeak{static_cast<double>(offset), v, v});
        return;
    }
    std::size_t first3 = 0;
    for (std::size_t r = 0; r < widths.width.size(); ++r) {
        if (widths.width[r] >= 3) {
            first3 = widths.begin[r];
            break;
        }
    }
    const auto clampIndex = [L](std::int64_t i) {
        return static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(L) - 1));
    };

    bool havePos = false, haveNeg = false;
    std::int64_t pos = 0, neg = 0;
    double m = 0, l = 0;
    for (std::size_t i = 0; P + i < L;) {
        const double d = D[i];
        if (d < 0) {
            haveNeg = true;
            neg = static_cast<std::int64_t>(offset + i) - 1;
            l = d;
        }
        if (d > 0) {
            havePos = true;
            pos = static_cast<std::int64_t>(offset + i);
            m = d;
        }
        ++i;
        if (!(havePos && haveNeg && pos <= neg)) continue;

        const double x = sum_peak_detail::zeroCrossing(pos, neg, m, l) - static_cast<double>(P);

        const auto q = static_cast<std::int64_t>(x - static_cast<double>(offset));
        const auto base = static_cast<std::int64_t>(P) + q;
        std::int64_t lo, hi;
        if (i <= first3) {
            lo = base;
            hi = base + 1;
        } else {
            lo = q == 0 ? base : base - 1;
            hi = q + 1 >= static_cast<std::int64_t>(L) ? base : base + 1;
        }
        double sum = B[clampIndex(lo)], apex = y[clampIndex(lo)];
        for (std::int64_t k = lo + 1; k <= hi; ++k) {
            sum = std::max(sum, B[clampIndex(k)]);
            apex = std::max(apex, static_cast<double>(y[clampIndex(k)]));
        }
        sink(SumPeak{x, apex, sum});
        havePos = haveNeg = false;
    }
}

template <class Sink>
void SumPeakFinder::walkPeaks(const std::vector<int>& profile, std::size_t offset, Sink&& sink) {
    if (profile.empty()) return;
    const std::size_t count = profile.size();
    ensureCoverage(offset + count);
    auto& scratch = sum_peak_detail::threadScratch();
    const std::size_t margin = 3 * widths_.width.back() + 3;
    if (count >= margin) {
        partial_sum_calculations(profile, count, offset, widths_, scratch.cumulative, scratch.derivative,
                                 scratch.boxSums);
        pickSumPeaks(profile, count, scratch.derivative, scratch.boxSums, widths_, 0, offset, sink);
    } else {
        auto& padded = scratch.padded;
        padded.assign(count + 2 * margin, 0);
        std::copy(profile.begin(), profile.end(), padded.begin() + static_cast<std::ptrdiff_t>(margin));
        partial_sum_calculations(padded, padded.size(), offset, widths_, scratch.cumulative, scratch.derivative,
                                 scratch.boxSums);
        pickSumPeaks(padded, padded.size(), scratch.derivative, scratch.boxSums, widths_, margin, offset, sink);
    }
}

template <class Sink>
void SumPeakFinder::walkPeaks(const SparseProfile& profile, std::size_t offset, Sink&& sink) {
    const std::size_t count = profile.length;
    if (count == 0) return;
    ensureCoverage(offset + count);
    auto& scratch = sum_peak_detail::threadScratch();
    const std::size_t margin = 3 * widths_.width.back() + 3;
    if (count < margin || !sum_peak_detail::sparsePartialSums(profile, offset, widths_, scratch.sparse)) {
        // Short profiles are padded by the dense walk; they are cheap in any form.
        std::vector<int> dense(count, 0);
        for (const auto& [position, value] : profile.entries) dense[position] = value;
        walkPeaks(dense, offset, sink);
        return;
    }
    // The walk of pickSumPeaks without padding, visiting only the runs: everywhere else
    // the derivative is 0, which changes nothing in the walk.
    const auto& sums = scratch.sparse;
    const std::size_t L = count;
    const std::size_t first3 = sum_peak_detail::firstWidth3(widths_);
    const auto clampIndex = [L](std::int64_t i) {
        return static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(L) - 1));
    };
    bool havePos = false, haveNeg = false;
    std::int64_t pos = 0, neg = 0;
    double m = 0, l = 0;
    for (std::size_t s = 0; s < sums.begin.size(); ++s) {
        const double* D = sums.derivative.data() + sums.at[s];
        for (std::size_t j = 0; j < sums.size[s]; ++j) {
            const double d = D[j];
            if (d == 0) continue;
            std::size_t i = sums.begin[s] + j;
            if (d < 0) {
                haveNeg = true;
                neg = static_cast<std::int64_t>(offset + i) - 1;
                l = d;
            }
            if (d > 0) {
                havePos = true;
                pos = static_cast<std::int64_t>(offset + i);
                m = d;
            }
            ++i;
            if (!(havePos && haveNeg && pos <= neg)) continue;

            const double x = sum_peak_detail::zeroCrossing(pos, neg, m, l);
            const auto q = static_cast<std::int64_t>(x - static_cast<double>(offset));
            const std::int64_t base = q;
            std::int64_t lo, hi;
            if (i <= first3) {
                lo = base;
                hi = base + 1;
            } else {
                lo = q == 0 ? base : base - 1;
                hi = q + 1 >= static_cast<std::int64_t>(L) ? base : base + 1;
            }
            auto [apex, sum] = sums.valuesAt(clampIndex(lo));
            for (std::int64_t k = lo + 1; k <= hi; ++k) {
                const auto [y, b] = sums.valuesAt(clampIndex(k));
                sum = std::max(sum, b);
                apex = std::max(apex, y);
            }
            sink(SumPeak{x, apex, sum});
            havePos = haveNeg = false;
        }
    }
}

}  // namespace vexo::algorithm
