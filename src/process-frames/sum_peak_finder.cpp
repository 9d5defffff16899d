#include "vexo/algorithm/process-frames/sum_peak_finder.hpp"

#include "vexo/algorithm/process-frames/frame_merging.hpp"
#include "vexo/diag/stack_trace.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vexo::algorithm {

void FullProfileProjector<int>::setParameters(std::size_t offset, std::size_t size) {
    if (fixedCapacity_ && *fixedCapacity_ < size) {
        VEXO_THROW(std::invalid_argument("Fixed capacity (" + std::to_string(*fixedCapacity_) + ") exceeded."));
    }
    offset_ = offset;
    size_ = size;
    profile_.resize(size);
}

void FullProfileProjector<int>::addDataFrame(const DataFrame<int, int>& frame) {
    for (std::size_t s = 0; s < frame.numScans(); ++s) {
        const auto [idx, val] = frame.scan(s);
        for (std::size_t i = 0; i < idx.size(); ++i) {
            if (idx[i] < 0) continue;
            const auto index = static_cast<std::size_t>(idx[i]);
            if (index < offset_ || index - offset_ >= size_) continue;
            int& cell = profile_[index - offset_];
            cell = saturateToInt(static_cast<std::int64_t>(cell) + val[i]);
        }
    }
}

void variableWidth<std::size_t>::setWidths(std::size_t n, double timeOffset, double timeDelay, double timeBase,
                                           double resolution, double factor) {
    begin.clear();
    end.clear();
    width.clear();
    if (n == 0) return;
    constexpr double kIndexLimit = 9223372036854775808.0;  // 2^63
    const double shift = (timeOffset - timeDelay) / timeBase;
    std::size_t next = 0;
    for (std::size_t w = 1; w <= 201; w += 2) {
        const double h = 2.0 * factor * resolution * static_cast<double>(w) + shift;
        if (h >= kIndexLimit) {  // +infinity included
            begin.clear();
            end.clear();
            width.clear();
            VEXO_THROW(std::runtime_error("setWidths(): invalid width parameters"));
        }
        if (h >= 0) {
            const auto m = static_cast<std::size_t>(std::floor(h));
            if (m >= next) {
                begin.push_back(next);
                end.push_back(m);
                width.push_back(w);
                next = m + 1;
            }
        }
        if (next >= n) return;
    }
    VEXO_THROW(std::runtime_error("setWidths() reached maximum width."));
}

std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> variableWidth<std::size_t>::asTriples() const {
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> rows;
    rows.reserve(width.size());
    for (std::size_t r = 0; r < width.size(); ++r) rows.emplace_back(begin[r], end[r], width[r]);
    return rows;
}

void partial_sum_calculations(const std::vector<int>& y, std::size_t count, std::size_t offset,
                              const variableWidth<std::size_t>& widths, std::vector<double>& cumulative,
                              std::vector<double>& derivative, std::vector<double>& boxSums) {
    if (y.empty()) return;
    if (y.size() < count) VEXO_THROW(std::invalid_argument("there are less y values than specified"));
    for (auto* v : {&cumulative, &derivative, &boxSums}) {
        if (v->size() < count) v->resize(count);
    }
    std::int64_t running = 0;
    for (std::size_t i = 0; i < count; ++i) {
        running += y[i];
        cumulative[i] = static_cast<double>(running);
    }
    const std::size_t lastWidth = widths.width.empty() ? 0 : widths.width.back();
    if (lastWidth + 1 <= count) {
        const std::size_t from = count - lastWidth - 1;
        std::fill(derivative.begin() + static_cast<std::ptrdiff_t>(from), derivative.end(), 0.0);
        std::fill(boxSums.begin() + static_cast<std::ptrdiff_t>(from), boxSums.end(), 0.0);
    }

    const auto n = static_cast<std::int64_t>(count);
    for (std::size_t r = 0; r < widths.width.size(); ++r) {
        const auto half = static_cast<std::int64_t>(widths.width[r] / 2);
        const std::int64_t d = half + 1;
        const std::int64_t k = std::max<std::int64_t>(d, 3);
        if (n < 2 * d + 1) {
            std::fill(derivative.begin(), derivative.begin() + n, 0.0);
            std::fill(boxSums.begin(), boxSums.begin() + n, 0.0);
            return;
        }
        const std::size_t b = widths.begin[r], e = widths.end[r];
        const std::int64_t fromBegin = b < offset ? 0 : static_cast<std::int64_t>(b - offset);
        const std::int64_t lo = std::max({fromBegin, d, std::int64_t{2}});
        std::int64_t hi;
        if (e < offset || e - offset >= count) {
            hi = n - 1;
        } else {
            hi = static_cast<std::int64_t>(e - offset);
        }
        if (hi >= n - d - 1) hi = n - d - 2;
        if (r == 0) {
            std::fill(derivative.begin(), derivative.begin() + d, 0.0);
            std::fill(boxSums.begin(), boxSums.begin() + d, 0.0);
        }
        if (lo > hi) return;
        const double dd = static_cast<double>(d);
        for (std::int64_t p = lo; p <= hi; ++p) {
            derivative[p] = (cumulative[p + d] - 2.0 * cumulative[p] + cumulative[p - d]) / dd;
            boxSums[p] = cumulative[p + k - 1] - cumulative[p - k + 1];
        }
    }
}

namespace sum_peak_detail {
Scratch& threadScratch() {
    thread_local Scratch scratch;
    return scratch;
}
}  // namespace sum_peak_detail

SumPeakFinder::SumPeakFinder(double timeOffset, double timeDelay, double timeBase, double resolution)
    : timeOffset_(timeOffset), timeDelay_(timeDelay), timeBase_(timeBase), resolution_(resolution) {}

void SumPeakFinder::ensureCoverage(std::size_t upTo) {
    if (coverage_ >= upTo) return;
    const std::size_t wanted = upTo + 5000;
    try {
        widths_.setWidths(wanted, timeOffset_, timeDelay_, timeBase_, resolution_, 1.0);
    } catch (...) {
        // Leave no half-built table behind: the next call tries again.
        widths_ = variableWidth<std::size_t>{};
        coverage_ = 0;
        throw;
    }
    coverage_ = wanted;
}

}  // namespace vexo::algorithm
