#include "vexo/algorithm/tims_online_denoising.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace vexo::algorithm {

namespace {

using Peak = TIMSOnlineDenoising::windowPeak;

bool indexLess(const Peak& a, const Peak& b) { return a.index < b.index; }

std::int32_t lowerIndex(int index, std::int32_t tolerance) { return index > tolerance ? index - tolerance : 0; }

/// index + tolerance, held inside the int range for any tolerance.
std::int32_t upperIndex(int index, std::int32_t tolerance) {
    using Limits = std::numeric_limits<std::int32_t>;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{index} + tolerance, Limits::min(),
                                                              Limits::max()));
}

bool scanClose(const Peak& a, const Peak& b, std::int32_t tolerance) {
    const auto d = static_cast<std::int32_t>(a.scan) - static_cast<std::int32_t>(b.scan);
    return std::abs(d) <= tolerance;
}

/// Appends the peaks q of `candidates` (sorted by index) that belong to `frame`
/// (any frame when `frame` is negative) and have at least `minimalFrequency`
/// neighbours within the tolerances, q itself included, in index order.
void selectFrequent(const std::vector<Peak>& candidates, long long frame, const TimsDenoisingParameters& p,
                    std::vector<Peak>& selection) {
    auto lowStart = candidates.begin();
    for (const Peak& q : candidates) {
        if (frame >= 0 && q.frame != static_cast<std::uint64_t>(frame)) continue;
        const Peak lo{lowerIndex(q.index, p.xTolerance), 0, 0, 0};
        const Peak hi{upperIndex(q.index, p.xTolerance), 0, 0, 0};
        lowStart = std::lower_bound(lowStart, candidates.end(), lo, indexLess);
        const auto end = std::upper_bound(lowStart, candidates.end(), hi, indexLess);
        std::int32_t count = 0;
        for (auto r = lowStart; r != end; ++r) {
            if (scanClose(q, *r, p.scanNrTolerance) && ++count >= p.minimalFrequency) {
                selection.push_back(q);
                break;
            }
        }
    }
}

void collectPeaks(const DataFrame<int, int>& frame, std::uint64_t frameNumber, std::vector<Peak>& out) {
    out.clear();
    out.reserve(frame.numEntries());
    for (std::size_t s = 0; s < frame.numScans(); ++s) {
        const auto [idx, val] = frame.scan(s);
        for (std::size_t i = 0; i < idx.size(); ++i) out.push_back(Peak{idx[i], val[i], s, frameNumber});
    }
    std::stable_sort(out.begin(), out.end(), indexLess);
}

}  // namespace

TIMSOnlineDenoising::TIMSOnlineDenoising(const TimsDenoisingParameters& parameters,
                                         std::list<Frame>& denoisedFrames, std::list<MetaData>& denoisedMetaData)
    : logger_(vexo::logging::Logger::getLogger("vexo.algorithm.TIMSOnlineDenoising")),
      parameters_(parameters),
      denoisedFrames_(denoisedFrames),
      denoisedMetaData_(denoisedMetaData) {}

void TIMSOnlineDenoising::submit(const Frame& frame, const MetaData& metaData) {
    const int n = parameters_.frameNrTolerance;
    if (n <= 0) {
        denoiseSingleFrame(frame, metaData);
        return;
    }
    const std::size_t capacity = 2 * static_cast<std::size_t>(n) + 1;
    const int a = frameNumbers_.empty() ? 0 : frameNumbers_.front() + 1;
    frameNumbers_.push_front(a);
    metaData_.push_front(metaData);
    scanCounts_.push_front(frame.numScans());
    if (frameNumbers_.size() > capacity) {
        frameNumbers_.pop_back();
        metaData_.pop_back();
        scanCounts_.pop_back();
    }
    addFramePeaks(frame, a);
    if (frameNumbers_.size() < capacity) return;

    const auto middle = static_cast<std::size_t>(n);
    if (frameNumbers_[middle] == n) {
        // The first full window: frames 0 ... n are judged against all 2n + 1 frames.
        for (std::size_t i = 0; i <= middle; ++i) emitAt(2 * middle - i);
    } else {
        emitAt(middle);
    }
    const auto leaving = static_cast<std::uint64_t>(a - 2 * n);
    window_.erase(std::remove_if(window_.begin(), window_.end(), [&](const Peak& p) { return p.frame == leaving; }),
                  window_.end());
}

void TIMSOnlineDenoising::finalProcessing() {
    const int n = parameters_.frameNrTolerance;
    if (n <= 0) return;
    const std::size_t b = frameNumbers_.size();
    const std::size_t capacity = 2 * static_cast<std::size_t>(n) + 1;
    const std::size_t first = b < capacity ? b : static_cast<std::size_t>(n);
    for (std::size_t k = first; k-- > 0;) emitAt(k);
    frameNumbers_.clear();
    metaData_.clear();
    scanCounts_.clear();
    window_.clear();
    selection_.clear();
}

void TIMSOnlineDenoising::emitAt(std::size_t position) {
    filterWindowPeaks(frameNumbers_[position]);
    buildFrameFromPeaks(selection_);
    emitFrame(position);
}

void TIMSOnlineDenoising::addFramePeaks(const Frame& frame, int frameNumber) {
    collectPeaks(frame, static_cast<std::uint64_t>(frameNumber), incoming_);
    const auto oldSize = window_.size();
    window_.insert(window_.end(), incoming_.begin(), incoming_.end());
    // Equal indices: the peaks already held come first.
    std::inplace_merge(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(oldSize), window_.end(),
                       indexLess);
}

void TIMSOnlineDenoising::filterWindowPeaks(int frameNumber) {
    selection_.clear();
    if (parameters_.minimalFrequency <= 1) {
        for (const Peak& p : window_) {
            if (p.frame == static_cast<std::uint64_t>(frameNumber)) selection_.push_back(p);
        }
        return;
    }
    selectFrequent(window_, frameNumber, parameters_, selection_);
}

void TIMSOnlineDenoising::buildFrameFromPeaks(std::vector<windowPeak>& selection) {
    std::stable_sort(selection.begin(), selection.end(),
                     [](const Peak& a, const Peak& b) { return a.scan < b.scan; });
    buildFrame_ = Frame();
    if (selection.empty()) return;
    const std::uint64_t lastScan = selection.back().scan;
    auto it = selection.begin();
    for (std::uint64_t s = 0; s <= lastScan; ++s) {
        auto end = it;
        while (end != selection.end() && end->scan == s) ++end;
        const auto count = static_cast<std::size_t>(end - it);
        auto [wi, wv] = buildFrame_.startWriteScan(count);
        for (std::size_t k = 0; k < count; ++k, ++it) {
            wi[k] = it->index;
            wv[k] = it->intensity;
        }
        buildFrame_.finishWriteScan(count);
    }
}

void TIMSOnlineDenoising::emitFrame(std::size_t position) {
    while (buildFrame_.numScans() < scanCounts_[position]) {
        buildFrame_.startWriteScan(0);
        buildFrame_.finishWriteScan(0);
    }
    denoisedFrames_.push_back(buildFrame_);
    denoisedMetaData_.push_back(metaData_[position]);
}

void TIMSOnlineDenoising::denoiseSingleFrame(const Frame& frame, const MetaData& metaData) {
    collectPeaks(frame, 0, incoming_);
    const auto& p = parameters_;
    selection_.clear();
    if (p.minimalFrequency <= 1) {
        selection_ = incoming_;
    } else if (p.xTolerance != 0 || p.scanNrTolerance != 0) {
        selectFrequent(incoming_, -1, p, selection_);
    } else {
        // Exact index: a group of equal indices is kept whole when it is frequent enough.
        for (auto it = incoming_.begin(); it != incoming_.end();) {
            auto end = it;
            while (end != incoming_.end() && end->index == it->index) ++end;
            if (end - it >= p.minimalFrequency) selection_.insert(selection_.end(), it, end);
            it = end;
        }
    }
    buildFrameFromPeaks(selection_);
    while (buildFrame_.numScans() < frame.numScans()) {
        buildFrame_.startWriteScan(0);
        buildFrame_.finishWriteScan(0);
    }
    denoisedFrames_.push_back(buildFrame_);
    denoisedMetaData_.push_back(metaData);
    selection_.clear();
}

}  // namespace vexo::algorithm
