#pragma once
// Reorders parallel vectors by the keys of one of them.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

namespace vexo::algorithm::chemicaltools_detail {

/// Sorts `keys` with `comp` and applies the same permutation to every vector in `others`
/// (each as long as keys); equal keys end in any order.
template <class Compare, class... Vectors>
void sortTogether(std::vector<double>& keys, Compare comp, Vectors&... others) {
    std::vector<std::size_t> permutation(keys.size());
    std::iota(permutation.begin(), permutation.end(), std::size_t{0});
    std::sort(permutation.begin(), permutation.end(),
              [&](std::size_t a, std::size_t b) { return comp(keys[a], keys[b]); });
    const auto apply = [&](auto& values) {
        auto copy = values;
        for (std::size_t i = 0; i < permutation.size(); ++i) values[i] = std::move(copy[permutation[i]]);
    };
    apply(keys);
    (apply(others), ...);
}

}  // namespace vexo::algorithm::chemicaltools_detail
