/*
 * Combines the peaks of several frames scan by scan. MergeFrames does it in one pass: scale,
 * gather each scan of the inputs, sort by index and merge equal indices. FrameAccumulator works
 * step by step, appending each new frame to a running sum that alternates between two buffers, and
 * leaves sorting and merging to consolidateFramePeaks. Every scan is written between
 * startWriteScan, which reserves an upper limit, and finishWriteScan, which states how many peaks
 * were kept.
 */
#include "vexo/algorithm/process-frames/frame_merging.hpp"

#include <algorithm>
#include <utility>

namespace vexo::algorithm {

namespace consolidation_detail {

// Sorts both arrays together by index, in place. Peaks with equal indices end up side by side but
// in no fixed order among themselves.
void sortPeakList(int* indices, std::size_t nIndices, int* intensities, std::size_t nIntensities) {
    if (nIndices != nIntensities) VEXO_THROW(std::invalid_argument("xin and yin sizes don't match"));
    if (nIndices < 2) return;
    // Keeps its capacity between calls to avoid an allocation per scan, and is separate for each
    // thread.
    thread_local std::vector<std::pair<int, int>> entries;
    entries.resize(nIndices);
    for (std::size_t i = 0; i < nIndices; ++i) entries[i] = {indices[i], intensities[i]};
    std::sort(entries.begin(), entries.end(),
              [](const std::pair<int, int>& a, const std::pair<int, int>& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < nIndices; ++i) {
        indices[i] = entries[i].first;
        intensities[i] = entries[i].second;
    }
}

}  // namespace consolidation_detail

// Scales the input frames in place, so their intensities are changed for the caller. The output is
// reset first and is therefore empty when the sizes do not match.
template <class Scale>
void MergeFrames::mergeFrames(std::vector<Frame>& framesIn, Frame& frameOut, const std::vector<Scale>& scaling,
                              bool dropNonPositive) {
    frameOut.reset();
    if (framesIn.empty()) return;
    if (scaling.size() != framesIn.size()) {
        VEXO_THROW(std::invalid_argument("scaling.size() must be framesIn.size()"));
    }

    for (std::size_t f = 0; f < framesIn.size(); ++f) {
        Frame& frame = framesIn[f];
        const double factor = static_cast<double>(scaling[f]);
        const auto end = static_cast<std::size_t>(frame.offsets[frame.scanCount]);
        for (auto i = static_cast<std::size_t>(frame.offsets[0]); i < end; ++i) {
            // Rounds towards zero: 7 * 0.5 = 3.5 becomes 3.
            frame.value[i] = saturateToInt(std::trunc(static_cast<double>(frame.value[i]) * factor));
        }
    }

    // Frames may differ in their number of scans; shorter ones add nothing to the later scans.
    std::size_t scans = 0;
    for (const auto& frame : framesIn) scans = std::max(scans, frame.numScans());

    const simple_peakConsolidation policy{dropNonPositive};
    for (std::size_t s = 0; s < scans; ++s) {
        std::size_t total = 0;
        for (const auto& frame : framesIn) {
            if (s < frame.numScans()) total += frame.testScanRange(s);
        }
        // The buffers grow but do not shrink, so total and not their size limits the valid data.
        if (indices_.size() < total) {
            indices_.resize(total);
            intensities_.resize(total);
        }
        auto out = std::make_pair(indices_.begin(), intensities_.begin());
        for (const auto& frame : framesIn) {
            if (s >= frame.numScans()) continue;
            const auto [idx, val] = frame.scan(s);
            out = collectPeaks(out.first, out.second, idx, val);
        }
        auto [wi, wv] = frameOut.startWriteScan(total);
        consolidation_detail::sortPeakList(indices_.data(), total, intensities_.data(), total);
        const std::size_t written =
            mergeCoincidingPeaks(wi, wv, indices_.data(), total, intensities_.data(), total, policy);
        frameOut.finishWriteScan(written);
    }
}

// The template body is visible only here, so any other Scale type needs its own instantiation to
// link.
template void MergeFrames::mergeFrames<double>(std::vector<Frame>&, Frame&, const std::vector<double>&, bool);

FrameAccumulator::FrameAccumulator(const FrameFactory& factory)
    : first_(factory ? factory() : std::make_unique<Frame>()),
      second_(factory ? factory() : std::make_unique<Frame>()) {}

namespace {
// Adds one half before converting: 3 at weight 0.5 gives 1.5 + 0.5 = 2.
int scaleRounded(int v, double weight) { return saturateToInt(static_cast<double>(v) * weight + 0.5); }
}  // namespace

// Forms weightNew * frame + weightSum * sum. selector_ is 0 while nothing is held, otherwise the
// number of the buffer with the sum. The first frame has no sum to weight, so weightSum has no
// effect then.
void FrameAccumulator::addFrames(const Frame& frame, double weightNew, double weightSum, Filter filter) {
    if (selector_ == 0) {
        if (weightNew != 1.0) {
            *first_ = frame.scaledCopy(weightNew);
            // Filtering follows weighting, so the filter sees scaled intensities.
            if (filter) *first_ = first_->filteredCopy(filter);
        } else if (filter) {
            *first_ = frame.filteredCopy(filter);
        } else {
            *first_ = frame;
        }
        selector_ = 1;
        return;
    }

    const int previous = selector_;
    // The old sum is read while the new one is written, so they need different buffers.
    selector_ = previous == 1 ? 2 : 1;
    Frame& out = *buffer(selector_);
    Frame& sum = *buffer(previous);
    out.reset();

    if (weightSum != 1.0) {
        const auto end = static_cast<std::size_t>(sum.offsets[sum.scanCount]);
        for (auto i = static_cast<std::size_t>(sum.offsets[0]); i < end; ++i) {
            // Can overwrite the old sum, as it is not needed after this call.
            sum.value[i] = scaleRounded(sum.value[i], weightSum);
        }
    }

    const std::size_t scans = std::max(frame.numScans(), sum.numScans());
    for (std::size_t s = 0; s < scans; ++s) {
        const std::size_t nNew = s < frame.numScans() ? frame.testScanRange(s) : 0;
        const std::size_t nSum = s < sum.numScans() ? sum.testScanRange(s) : 0;
        // Peaks are appended without merging, so an index may occur twice in a scan until
        // consolidation.
        auto [wi, wv] = out.startWriteScan(nNew + nSum);
        if (nNew > 0) {
            const auto [idx, val] = frame.scan(s);
            for (std::size_t i = 0; i < nNew; ++i) {
                wi[i] = idx[i];
                wv[i] = weightNew == 1.0 ? val[i] : scaleRounded(val[i], weightNew);
            }
        }
        if (nSum > 0) {
            const auto [idx, val] = sum.scan(s);
            std::copy(idx.begin(), idx.end(), wi + nNew);
            std::copy(val.begin(), val.end(), wv + nNew);
        }
        out.finishWriteScan(nNew + nSum);
    }

    if (filter) {
        // The filtered result goes back into the old buffer, so the selector must return to it.
        selector_ = previous;
        sum = out.filteredCopy(filter);
    }
}

// Sorts the sum in place, merges it into scratch and copies that back. The threshold counts only
// if simple is false. With nothing accumulated, scratch is left empty.
void FrameAccumulator::consolidateFramePeaks(Frame& scratch, bool simple, int threshold) {
    scratch.reset();
    if (selector_ == 0) return;
    Frame& sum = *buffer(selector_);
    for (std::size_t s = 0; s < sum.numScans(); ++s) {
        const std::size_t n = sum.testScanRange(s);
        auto [wi, wv] = scratch.startWriteScan(n);
        const auto at = static_cast<std::size_t>(sum.offsets[s]);
        int* idx = sum.index.data() + at;
        int* val = sum.value.data() + at;
        consolidation_detail::sortPeakList(idx, n, val, n);
        const std::size_t written =
            simple ? mergeCoincidingPeaks(wi, wv, idx, n, val, n, simple_peakConsolidation{true})
                   : mergeCoincidingPeaks(wi, wv, idx, n, val, n, threshold_peakConsolidation{threshold});
        scratch.finishWriteScan(written);
    }
    // Later frames are then added to the merged peaks.
    sum = scratch;
}

}  // namespace vexo::algorithm
