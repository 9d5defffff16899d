/*
 * Picks the neighbour window and computes the median that the random-peak test compares.
 */
#include "vexo/algorithm/denoising/peak_tests.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <stdexcept>

namespace vexo::algorithm {

void indicesForNeighbors(std::size_t index, std::size_t size, std::size_t n, std::vector<std::uint64_t>& positions) {
    positions.clear();
    if (size < 2 * n + 1) VEXO_THROW(std::invalid_argument("data.size() must be at least 2*nNeighbors+1"));
    std::size_t first;
    if (index < n) {
        first = 0;
    } else if (index + n < size) {
        first = index - n;
    } else {
        // Shifts the window to the end: n = 2, size 7, index 6 gives first = 2 and positions {2,
        // 3, 4, 5}.
        first = size - 2 * n - 1;
    }
    for (std::size_t p = first; p < first + 2 * n + 1; ++p) {
        if (p != index) positions.push_back(p);
    }
}

double medianOfDistances(std::vector<double>& values) {
    // Moves the DBL_MAX entries, which mean "no second partner", behind `end`.
    const auto end = std::partition(values.begin(), values.end(), [](double v) { return v < DBL_MAX; });
    const auto count = static_cast<std::size_t>(end - values.begin());
    if (count == 0) return DBL_MAX;
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(count / 2);
    std::nth_element(values.begin(), mid, end);
    if (count % 2 == 1) return *mid;
    const double upper = *mid;
    // After nth_element the lower middle value is the largest one before mid: {4, 1, 3, 2} gives 3
    // and 2, so 2.5.
    const double lower = *std::max_element(values.begin(), mid);
    return (lower + upper) / 2.0;
}

}  // namespace vexo::algorithm
