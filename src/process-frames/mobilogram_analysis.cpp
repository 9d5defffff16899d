/*
 * Splits an intensity trace into peaks at its valleys. Characteristic points of the trace go to a
 * splitter supplied from outside, which yields valley positions, and these cut the trace into
 * stretches that are kept when they are wide enough. A kept stretch is reported with its first,
 * last and highest position. A valley belongs to the stretch on its right.
 */
#include "vexo/algorithm/process-frames/mobilogram_analysis.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace vexo::algorithm {

MobilogramAnalysis::MobilogramAnalysis(ValleySplitter splitter) : splitter_(std::move(splitter)) {
    if (!splitter_) VEXO_THROW(std::invalid_argument("MobilogramAnalysis needs a valley splitter"));
}

std::vector<std::size_t> MobilogramAnalysis::valleys(const std::vector<int>& y, std::size_t minWidth) const {
    std::vector<std::size_t> result;
    const std::size_t n = y.size();
    if (n == 0 || n < minWidth) return result;
    std::vector<double> xs(n), ys(y.begin(), y.end());
    for (std::size_t i = 0; i < n; ++i) xs[i] = static_cast<double>(i);
    std::vector<utils::CharacteristicPoint> points;
    utils::curveDiscussion(xs, ys, std::back_inserter(points), true, true);
    const double smallest = *std::min_element(ys.begin(), ys.end());
    for (auto& p : points) {
        // Points with a negative height get the trace's minimum before the splitter sees them.
        if (p.y < 0) p.y = smallest;
    }
    splitter_(points, 0, points.size() - 1, 1.3, 0.0, minWidth, result);
    for (auto& p : result) {
        // Moves a valley one place right when the trace is higher on that side: around 5, 1, 7 it
        // moves from the 1 to the 7, so the low value closes the left peak.
        if (p >= 1 && p + 1 < n && y[p + 1] > y[p - 1]) ++p;
    }
    return result;
}

namespace {
/// First position of the largest y within [s, e].
std::size_t apexIn(const std::vector<int>& y, std::size_t s, std::size_t e) {
    return static_cast<std::size_t>(
        std::max_element(y.begin() + static_cast<std::ptrdiff_t>(s), y.begin() + static_cast<std::ptrdiff_t>(e) + 1) -
        y.begin());
}
}  // namespace

void MobilogramAnalysis::analyzeMobilogram(const std::vector<int>& x, const std::vector<int>& y, std::size_t w,
                                           std::vector<MobilogramPeak<int, int>>& peaks) const {
    peaks.clear();
    if (x.empty()) return;
    if (x.size() != y.size()) VEXO_THROW(std::invalid_argument("x.size() must be y.size()"));
    const std::size_t n = y.size();
    const auto addPeak = [&](std::size_t s, std::size_t e) {
        const std::size_t a = apexIn(y, s, e);
        peaks.push_back({x[s], x[e], x[a], y[a]});
    };

    const auto v = valleys(y, w);
    if (v.empty()) {
        const std::size_t a = apexIn(y, 0, n - 1);
        std::size_t begin = a, end = a;
        // An apex of 0 or less leaves a run of one position, which passes the width test only when
        // w is at most 1.
        if (y[a] > 0) {
            while (begin > 0 && y[begin - 1] > 0) --begin;
            while (end + 1 < n && y[end + 1] > 0) ++end;
        }
        if (end - begin + 1 >= w) addPeak(begin, end);
        return;
    }

    // First stretch: the positive run that ends at the first valley, up to before it.
    std::size_t start = v.front();
    if (y[start] > 0) {
        while (start > 0 && y[start - 1] > 0) --start;
    }
    // With y = 0, 2, 5, 1, 4, 0, a valley at 3 and w = 2, start goes back to 1 and positions 1 to
    // 2 form the first peak.
    if (v.front() > start && v.front() - start >= w) addPeak(start, v.front() - 1);
    // Between neighbouring valleys.
    for (std::size_t j = 1; j < v.size(); ++j) {
        // The order test comes first because the difference is unsigned and would wrap if a valley
        // lay before its predecessor.
        if (v[j] > v[j - 1] && v[j] - v[j - 1] >= w) addPeak(v[j - 1], v[j] - 1);
    }
    // Last stretch: from the last valley along its positive run.
    std::size_t end = v.back();
    if (y[end] > 0) {
        while (end + 1 < n && y[end + 1] > 0) ++end;
    }
    if (end - v.back() + 1 > w) addPeak(v.back(), end);
}

}  // namespace vexo::algorithm
