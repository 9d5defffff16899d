#pragma once
// Noise of intensity traces: a robust standard deviation from third differences and
// the coefficient c of the model sigma = c * sqrt(mean intensity).

#include "vexo/diag/stack_trace.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace vexo::algorithm {

/// Median of |third lag-k differences| scaled to a standard deviation for independent
/// normal noise (0 when too few values are left). Throws std::logic_error
/// "data.size() < k*4-1" for fewer than 4k - 1 values. Thread safety: pure function.
double estimateNoiseLevel(std::vector<double> values, std::uint64_t k);

/// The same over a range of trace points read through `intensity(point)`.
template <class It, class Intensity>
double estimateNoiseLevel(It first, It last, std::uint64_t k, Intensity intensity) {
    std::vector<double> values;
    for (; first != last; ++first) values.push_back(static_cast<double>(intensity(*first)));
    return estimateNoiseLevel(std::move(values), k);
}

/// The coefficient c of sigma = c * sqrt(mean) fitted in log space over windows of at most
/// 30 points of every trace with at least 15 points; windows whose mean or sigma is not
/// above 1 do not count; 0 when no window counts. Thread safety: pure function.
template <class Traces, class Intensity>
double estimateNoiseCoefficient(const Traces& traces, Intensity intensity) {
    constexpr std::size_t kMinPoints = 15;
    constexpr std::size_t kMaxWindow = 30;
    double sumLogSigma = 0.0, sumLogMean = 0.0;
    std::uint64_t counted = 0;
    for (const auto& trace : traces) {
        const auto n = static_cast<std::size_t>(std::distance(std::begin(trace), std::end(trace)));
        if (n < kMinPoints) continue;
        const std::size_t w = std::min(n, kMaxWindow);
        auto windowBegin = std::begin(trace);
        for (std::size_t win = 0; win < n / w; ++win) {
            auto windowEnd = std::next(windowBegin, static_cast<std::ptrdiff_t>(w));
            double sum = 0.0;
            for (auto it = windowBegin; it != windowEnd; ++it) sum += static_cast<double>(intensity(*it));
            const double mean = sum / static_cast<double>(w);
            const double sigma = estimateNoiseLevel(windowBegin, windowEnd, 2, intensity);
            if (mean > 1 && sigma > 1) {
                sumLogMean += std::log(mean);
                sumLogSigma += std::log(sigma);
                ++counted;
            }
            windowBegin = windowEnd;
        }
    }
    if (counted == 0) return 0.0;
    return std::exp((sumLogSigma - 0.5 * sumLogMean) / static_cast<double>(counted));
}

}  // namespace vexo::algorithm
