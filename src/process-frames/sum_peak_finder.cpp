/*
 * Projects frames onto an index axis and prepares the sums that peak finding needs from such a
 * profile. A width table gives higher indices wider boxes, and a profile position gets its box
 * difference and box sum from cumulative sums, using the width of its row. A dense path works on
 * the whole profile and a sparse one only near nonzero entries; both must keep the same arithmetic
 * and summing order to give the same numbers. The width table has to reach far enough before sums
 * are taken, and ensureCoverage rebuilds it on demand.
 */
#include "vexo/algorithm/process-frames/sum_peak_finder.hpp"

#include "vexo/algorithm/process-frames/frame_merging.hpp"
#include "vexo/diag/stack_trace.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vexo::algorithm {

void FullProfileProjector<int>::setParameters(std::size_t offset, std::size_t size) {
    // Checked before any member changes, so a refused size leaves the previous window in force.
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
            // Has to precede the cast, which would turn a negative index into a huge unsigned one.
            if (idx[i] < 0) continue;
            const auto index = static_cast<std::size_t>(idx[i]);
            // Testing index < offset_ first keeps the unsigned difference from wrapping.
            if (index < offset_ || index - offset_ >= size_) continue;
            int& cell = profile_[index - offset_];
            // Added in 64 bits and then clamped, so a cell stops at the int limit instead of
            // overflowing.
            cell = saturateToInt(static_cast<std::int64_t>(cell) + val[i]);
        }
    }
}

// Carries the requested index count and the resolution at which the widest box would have reached
// it.
MaximumWidthReached::MaximumWidthReached(std::size_t indices, double resolutionNeeded)
    : std::runtime_error("setWidths() reached maximum width."), indices(indices), resolutionNeeded(resolutionNeeded) {}

// Builds rows of inclusive index ranges with odd box widths. The last index for width w is floor(2
// * factor * resolution * w + shift): with factor 1, resolution 10 and shift 0, width 1 covers 0
// to 20 and width 3 covers 21 to 60. The last row may run past n - 1, and n = 0 leaves the table
// empty.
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
        // Below this limit the conversion to an integer is defined, and the row ends also fit the
        // signed 64-bit positions used by the sum calculations.
        if (h >= kIndexLimit) {  // +infinity included
            begin.clear();
            end.clear();
            width.clear();
            VEXO_THROW(std::runtime_error("setWidths(): invalid width parameters"));
        }
        // A negative h gives this width no row. NaN fails both tests as well, so it ends in
        // MaximumWidthReached.
        if (h >= 0) {
            const auto m = static_cast<std::size_t>(std::floor(h));
            // A width that reaches no further than the previous row is skipped, which keeps the
            // ranges ascending, without gaps or overlap.
            if (m >= next) {
                begin.push_back(next);
                end.push_back(m);
                width.push_back(w);
                next = m + 1;
            }
        }
        if (next >= n) return;
    }
    // Width 201 reaches index n - 1 when 2 * factor * resolution * 201 + shift >= n - 1.
    VEXO_THROW(MaximumWidthReached(n, (static_cast<double>(n - 1) - shift) / (2.0 * factor * 201.0)));
}

std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> variableWidth<std::size_t>::asTriples() const {
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> rows;
    rows.reserve(width.size());
    for (std::size_t r = 0; r < width.size(); ++r) rows.emplace_back(begin[r], end[r], width[r]);
    return rows;
}

// Works from one cumulative sum, so the cost per position does not depend on the box width. The
// derivative is the mean of the d values after p minus the mean of the d values ending at p. The
// box sum adds the values from p - k + 2 to p + k - 1. For width 1, d = 1 and k = 3: the
// derivative is y[p+1] - y[p] and the box sum covers y[p-1] to y[p+2].
void partial_sum_calculations(const std::vector<int>& y, std::size_t count, std::size_t offset,
                              const variableWidth<std::size_t>& widths, std::vector<double>& cumulative,
                              std::vector<double>& derivative, std::vector<double>& boxSums) {
    if (y.empty()) return;
    if (y.size() < count) VEXO_THROW(std::invalid_argument("there are less y values than specified"));
    for (auto* v : {&cumulative, &derivative, &boxSums}) {
        // The outputs grow but never shrink, so reused vectors can be longer than count.
        if (v->size() < count) v->resize(count);
    }
    std::int64_t running = 0;
    for (std::size_t i = 0; i < count; ++i) {
        running += y[i];
        // Summed as integers; the conversion to double is exact up to 2^53.
        cumulative[i] = static_cast<double>(running);
    }
    const std::size_t lastWidth = widths.width.empty() ? 0 : widths.width.back();
    if (lastWidth + 1 <= count) {
        const std::size_t from = count - lastWidth - 1;
        // The rows stop short of the profile's end, so the tail is zeroed to remove values from an
        // earlier call.
        std::fill(derivative.begin() + static_cast<std::ptrdiff_t>(from), derivative.end(), 0.0);
        std::fill(boxSums.begin() + static_cast<std::ptrdiff_t>(from), boxSums.end(), 0.0);
    }

    const auto n = static_cast<std::int64_t>(count);
    for (std::size_t r = 0; r < widths.width.size(); ++r) {
        const auto half = static_cast<std::int64_t>(widths.width[r] / 2);
        const std::int64_t d = half + 1;
        const std::int64_t k = std::max<std::int64_t>(d, 3);
        // Too short for a box on both sides: width 201 has d = 101 and needs 203 values. Rows
        // already computed are zeroed as well.
        if (n < 2 * d + 1) {
            std::fill(derivative.begin(), derivative.begin() + n, 0.0);
            std::fill(boxSums.begin(), boxSums.begin() + n, 0.0);
            return;
        }
        const std::size_t b = widths.begin[r], e = widths.end[r];
        const std::int64_t fromBegin = b < offset ? 0 : static_cast<std::int64_t>(b - offset);
        // The minimum of 2 serves narrow rows, where k = 3 reads cumulative[p - 2] although d may
        // be 1.
        const std::int64_t lo = std::max({fromBegin, d, std::int64_t{2}});
        std::int64_t hi;
        if (e < offset || e - offset >= count) {
            hi = n - 1;
        } else {
            hi = static_cast<std::int64_t>(e - offset);
        }
        // Keeps p + d and p + k - 1 below n. With d = 1 and k = 3 the last position is n - 3,
        // which reads index n - 1.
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

// Leaves one saturated sum per occupied position, ascending and relative to offset.
// sparsePartialSums relies on this order and uniqueness for its binary searches and its forward
// walk.
void projectSparse(const DataFrame<int, int>& frame, std::size_t offset, std::size_t size, SparseProfile& out) {
    auto& entries = out.entries;
    entries.clear();
    out.length = size;
    bool ascending = true;
    for (std::size_t s = 0; s < frame.numScans(); ++s) {
        const auto [idx, val] = frame.scan(s);
        for (std::size_t i = 0; i < idx.size(); ++i) {
            if (idx[i] < 0) continue;
            const auto index = static_cast<std::size_t>(idx[i]);
            if (index < offset || index - offset >= size) continue;
            // Notes whether the entries arrive in order, so that a single sorted scan, for
            // example, skips the sort. Equal positions count as ordered.
            ascending = ascending && (entries.empty() || entries.back().first <= index - offset);
            entries.emplace_back(index - offset, val[i]);
        }
    }
    // Stable, so that the entries of one position are summed in scan order as the
    // dense projector sums them (the order matters where a sum saturates).
    if (!ascending) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // Compacts in place. The write position never passes the read position, so no unread entry is
    // lost: (2,5), (2,1), (7,3) becomes (2,6), (7,3). Sums of 0 stay in the list.
    std::size_t kept = 0;
    for (std::size_t r = 0; r < entries.size();) {
        const std::size_t position = entries[r].first;
        int cell = 0;
        for (; r < entries.size() && entries[r].first == position; ++r) {
            cell = saturateToInt(static_cast<std::int64_t>(cell) + entries[r].second);
        }
        entries[kept++] = {position, cell};
    }
    entries.resize(kept);
}

namespace sum_peak_detail {
// One buffer per thread, alive until the thread ends, so it can be reused without locking. Its
// contents persist between calls, and two users on the same thread share them.
Scratch& threadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

// Finds the last run that starts at or before position and returns y and the box sum there, or
// zeros outside the runs. With begin = {4, 20}, size = {6, 5} and at = {0, 6}, position 22 is the
// third of the second run and reads element 8, while position 12 lies past the first run.
std::pair<double, double> SparseSums::valuesAt(std::size_t position) const {
    const auto next = std::upper_bound(begin.begin(), begin.end(), position);
    if (next == begin.begin()) return {0.0, 0.0};
    const auto s = static_cast<std::size_t>(next - begin.begin()) - 1;
    const std::size_t k = position - begin[s];
    if (k >= size[s]) return {0.0, 0.0};
    return {static_cast<double>(y[at[s] + k]), boxSums[at[s] + k]};
}

namespace {
/// The positions one width row of partial_sum_calculations writes, with its half
/// box (derivative) and sum reach.
struct RowRange {
    // lo and hi are inclusive and relative to the window's offset.
    std::int64_t lo, hi, d, k;
};
}  // namespace

// The arithmetic of partial_sum_calculations, restricted to the runs of positions
// within reach of an entry: outside them every cumulative-sum difference is 0.
bool sparsePartialSums(const SparseProfile& profile, std::size_t offset, const variableWidth<std::size_t>& widths,
                       SparseSums& out) {
    const std::size_t count = profile.length;
    const auto n = static_cast<std::int64_t>(count);
    std::vector<RowRange> rows;
    rows.reserve(widths.width.size());
    std::int64_t maxK = 0;
    for (std::size_t r = 0; r < widths.width.size(); ++r) {
        const auto half = static_cast<std::int64_t>(widths.width[r] / 2);
        const std::int64_t d = half + 1;
        const std::int64_t k = std::max<std::int64_t>(d, 3);
        // A false return means the sums cannot be formed this way. It comes before out is touched,
        // so out keeps its old contents.
        if (n < 2 * d + 1) return false;
        const std::size_t b = widths.begin[r], e = widths.end[r];
        const std::int64_t fromBegin = b < offset ? 0 : static_cast<std::int64_t>(b - offset);
        const std::int64_t lo = std::max({fromBegin, d, std::int64_t{2}});
        std::int64_t hi = (e < offset || e - offset >= count) ? n - 1 : static_cast<std::int64_t>(e - offset);
        if (hi >= n - d - 1) hi = n - d - 2;
        // The dense loop returns at this point, so later rows must not count here either.
        if (lo > hi) break;
        // In the dense loop a later row overwrites an earlier one where they overlap. The forward
        // walk below takes one row per position and cannot reproduce that.
        if (!rows.empty() && lo <= rows.back().hi) return false;
        rows.push_back({lo, hi, d, k});
        maxK = std::max(maxK, k);
    }

    out.begin.clear();
    out.size.clear();
    out.at.clear();
    out.y.clear();
    out.derivative.clear();
    out.boxSums.clear();
    const auto& entries = profile.entries;
    // With width 1 only, maxK = 3 and reach = 5: an entry at 50 gives the run 45 to 55, one at 61
    // starts at 56 and extends that run to 66, and one at 62 instead would open a new run at 57.
    const std::int64_t reach = maxK + 2;
    auto& ends = out.ends;
    ends.clear();
    for (const auto& [position, value] : entries) {
        // An entry of 0 changes no cumulative sum, so it opens no run.
        if (value == 0) continue;
        const auto p = static_cast<std::int64_t>(position);
        const std::int64_t s = std::max<std::int64_t>(0, p - reach);
        const std::int64_t t = std::min<std::int64_t>(n - 1, p + reach);
        if (!ends.empty() && s <= ends.back() + 1) {
            ends.back() = t;
        } else {
            out.begin.push_back(static_cast<std::size_t>(s));
            ends.push_back(t);
        }
    }
    for (std::size_t r = 0; r < out.begin.size(); ++r) {
        out.size.push_back(static_cast<std::size_t>(ends[r]) - out.begin[r] + 1);
    }

    auto& prefix = out.prefix;
    // prefix[i] is the sum of the first i entries. The extra element makes the lookup valid when
    // no entry follows a position.
    prefix.assign(entries.size() + 1, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) prefix[i + 1] = prefix[i] + entries[i].second;
    const auto firstAtOrAfter = [&entries](std::int64_t position) {
        return static_cast<std::size_t>(
            std::lower_bound(entries.begin(), entries.end(), static_cast<std::size_t>(position),
                             [](const auto& entry, std::size_t p) { return entry.first < p; }) -
            entries.begin());
    };

    // Not reset between runs, since runs and rows both ascend.
    std::size_t row = 0;
    auto& cumulative = out.cumulative;
    for (std::size_t r = 0; r < out.begin.size(); ++r) {
        const auto s = static_cast<std::int64_t>(out.begin[r]);
        const std::int64_t t = s + static_cast<std::int64_t>(out.size[r]) - 1;
        // Widened by maxK on both sides, because the formulas below read that far beyond the run.
        const std::int64_t wb = std::max<std::int64_t>(0, s - maxK);
        const std::int64_t we = std::min<std::int64_t>(n - 1, t + maxK);
        std::size_t e = firstAtOrAfter(wb);
        // Starts from the sum of the entries before wb, so the cumulative values equal the dense
        // ones and the double arithmetic gives the same results.
        std::int64_t running = prefix[e];
        cumulative.resize(static_cast<std::size_t>(we - wb + 1));
        for (std::int64_t j = wb; j <= we; ++j) {
            for (; e < entries.size() && static_cast<std::int64_t>(entries[e].first) == j; ++e) {
                running += entries[e].second;
            }
            cumulative[static_cast<std::size_t>(j - wb)] = static_cast<double>(running);
        }
        const auto C = [&](std::int64_t j) { return cumulative[static_cast<std::size_t>(j - wb)]; };

        // Recorded before the run is appended, so it is the index of the run's first element in
        // the flat arrays.
        out.at.push_back(out.y.size());
        std::size_t inRun = firstAtOrAfter(s);
        for (std::int64_t p = s; p <= t; ++p) {
            int value = 0;
            if (inRun < entries.size() && static_cast<std::int64_t>(entries[inRun].first) == p) {
                value = entries[inRun++].second;
            }
            out.y.push_back(value);
            while (row < rows.size() && rows[row].hi < p) ++row;
            double derivative = 0.0, boxSum = 0.0;
            // Positions before the row's lo or behind the last row keep 0 for both values.
            if (row < rows.size() && rows[row].lo <= p) {
                const RowRange& g = rows[row];
                derivative = (C(p + g.d) - 2.0 * C(p) + C(p - g.d)) / static_cast<double>(g.d);
                boxSum = C(p + g.k - 1) - C(p - g.k + 1);
            }
            out.derivative.push_back(derivative);
            out.boxSums.push_back(boxSum);
        }
    }
    return true;
}
}  // namespace sum_peak_detail

// Stores the parameters without checking them; impossible widths show up when ensureCoverage
// builds the table.
SumPeakFinder::SumPeakFinder(double timeOffset, double timeDelay, double timeBase, double resolution)
    : timeOffset_(timeOffset), timeDelay_(timeDelay), timeBase_(timeBase), resolution_(resolution) {}

void SumPeakFinder::ensureCoverage(std::size_t upTo) {
    if (coverage_ >= upTo) return;
    // The margin saves rebuilding for slightly larger requests: asking for 10000 builds up to
    // 15000, and a later request for 14000 returns at once.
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
