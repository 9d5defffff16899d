#pragma once
// Summing ion-mobility frames scan by scan and merging the entries that fall on
// the same index.

#include "vexo/datastructures/dataframe/dataframe.hpp"
#include "vexo/diag/stack_trace.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vexo::algorithm {

using Frame = DataFrame<int, int>;

/// Conversions into the int intensities of frames and profiles saturate at the
/// int range (NaN gives 0).
inline int saturateToInt(std::int64_t v) {
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}
inline int saturateToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

/// Keeps every merged entry, or (positiveOnly) those whose sum is greater than 0.
struct simple_peakConsolidation {
    bool positiveOnly = false;
    bool operator()(std::int64_t sum) const { return !positiveOnly || sum > 0; }
};

/// Keeps merged entries whose sum is at least the threshold.
struct threshold_peakConsolidation {
    int threshold = 0;
    bool operator()(std::int64_t sum) const { return sum >= threshold; }
};

/// Copies one source's entries to the outputs and returns the advanced positions.
/// Throws std::invalid_argument "collectPeaks: xin and yin sizes don't match".
template <class IndexOut, class ValueOut, class IndexRange, class ValueRange>
std::pair<IndexOut, ValueOut> collectPeaks(IndexOut indices, ValueOut intensities, const IndexRange& xin,
                                           const ValueRange& yin) {
    if (std::size(xin) != std::size(yin)) {
        VEXO_THROW(std::invalid_argument("collectPeaks: xin and yin sizes don't match"));
    }
    indices = std::copy(std::begin(xin), std::end(xin), indices);
    intensities = std::copy(std::begin(yin), std::end(yin), intensities);
    return {indices, intensities};
}

namespace consolidation_detail {
/// Sorts both ranges in place into ascending index order (equal indices in no
/// particular order). The scratch buffer is per thread.
/// Throws std::invalid_argument "xin and yin sizes don't match".
void sortPeakList(int* indices, std::size_t nIndices, int* intensities, std::size_t nIntensities);

inline void sortPeakList(std::vector<int>& indices, std::vector<int>& intensities) {
    sortPeakList(indices.data(), indices.size(), intensities.data(), intensities.size());
}
}  // namespace consolidation_detail

/// Merges runs of equal indices (input sorted by index) by summing their
/// intensities; writes the entries the policy accepts, in order, saturating the
/// sums at the int range. Returns the number written.
/// Throws std::invalid_argument "collectPeaks: xin and yin sizes don't match".
template <class IndexOut, class ValueOut, class Policy>
std::size_t mergeCoincidingPeaks(IndexOut indicesOut, ValueOut intensitiesOut, const int* xin, std::size_t nx,
                                 const int* yin, std::size_t ny, const Policy& policy) {
    if (nx != ny) VEXO_THROW(std::invalid_argument("collectPeaks: xin and yin sizes don't match"));
    std::size_t written = 0;
    auto write = [&](int index, std::int64_t sum) {
        if (!policy(sum)) return;
        *indicesOut++ = index;
        *intensitiesOut++ = saturateToInt(sum);
        ++written;
    };
    const std::size_t n = nx;
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i + 1;
        std::int64_t sum = yin[i];
        while (j < n && xin[j] == xin[i]) sum += yin[j++];
        write(xin[i], sum);
        i = j;
    }
    return written;
}

/// Sums frames scan by scan. Keeps two scratch vectors that only grow.
class MergeFrames {
public:
    /// Resets `frameOut` and writes into it the sum of `framesIn`, each first
    /// scaled in place by its factor (intensities truncated toward zero). Scan s of
    /// the output holds the merged entries of scan s of every frame that has it;
    /// with `dropNonPositive` merged sums of 0 or less are left out.
    /// Throws std::invalid_argument "scaling.size() must be framesIn.size()".
    template <class Scale>
    void mergeFrames(std::vector<Frame>& framesIn, Frame& frameOut, const std::vector<Scale>& scaling,
                     bool dropNonPositive);

private:
    std::vector<int> indices_;
    std::vector<int> intensities_;
};

/// Running weighted sum of frames in two alternating buffers.
class FrameAccumulator {
public:
    using FrameFactory = std::function<std::unique_ptr<Frame>()>;
    using Filter = std::function<bool(const int& index, const int& intensity)>;

    /// Buffers from `factory` when given, else two new empty frames.
    explicit FrameAccumulator(const FrameFactory& factory = {});

    /// Adds `frame` (times `weightNew`) to the running sum (times `weightSum`).
    /// Entries are concatenated per scan; coinciding indices stay separate until
    /// consolidateFramePeaks. With a filter, only the entries it accepts stay.
    void addFrames(const Frame& frame, double weightNew, double weightSum, Filter filter = {});

    /// Sorts and merges every scan of the current sum (positive sums with
    /// `simple`, else sums of at least `threshold`); `scratch` and the current sum
    /// both hold the result.
    void consolidateFramePeaks(Frame& scratch, bool simple, int threshold);

    /// 0: empty; 1 or 2: the buffer holding the current sum.
    int selector() const { return selector_; }
    /// The current sum; nullptr while empty.
    const Frame* currentSum() const { return selector_ == 0 ? nullptr : buffer(selector_).get(); }

private:
    std::unique_ptr<Frame>& buffer(int which) { return which == 1 ? first_ : second_; }
    const std::unique_ptr<Frame>& buffer(int which) const { return which == 1 ? first_ : second_; }

    int selector_ = 0;
    std::unique_ptr<Frame> first_;
    std::unique_ptr<Frame> second_;
};

}  // namespace vexo::algorithm
