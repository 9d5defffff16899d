/*
 * Differencing a trace three times at lag k suppresses its smooth course, so the median size of
 * what remains reflects the noise and hardly reacts to single outliers.
 */
#include "vexo/algorithm/lcms-cluster-splitting/noise_model.hpp"

namespace vexo::algorithm {

double estimateNoiseLevel(std::vector<double> v, std::uint64_t k) {
    // The median absolute third difference of independent normal noise is sigma / 0.3315199.
    constexpr double kScale = 0.3315199;
    if (v.size() < k * 4 - 1) VEXO_THROW(std::logic_error("data.size() < k*4-1"));
    // Each pass drops k values: 7 values at k = 2 leave one, while 3 values at k = 1 leave none
    // and give 0.
    if (3 * k < v.size()) {
        for (int pass = 0; pass < 3; ++pass) {
            const std::size_t len = v.size() - k;
            for (std::size_t i = 0; i < len; ++i) v[i] = v[i + k] - v[i];
            v.resize(len);
        }
    } else {
        v.clear();
    }
    if (v.empty()) return 0.0;
    for (auto& d : v) d = std::abs(d);
    const std::size_t mid = v.size() / 2;
    // Afterwards no value before mid exceeds v[mid], so the largest of them is the lower middle
    // value.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    double median = v[mid];
    if (v.size() % 2 == 0) {
        const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
        median = (lower + median) * 0.5;
    }
    return median * kScale;
}

}  // namespace vexo::algorithm
