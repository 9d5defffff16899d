#pragma once
// Reorders parallel vectors by the keys of one of them.

#include "vexo/iterators/indirectsorter.hpp"

#include <vector>

namespace vexo::algorithm::chemicaltools_detail {

/// Sorts `keys` with `comp` and applies the same permutation to every vector in `others`
/// (each as long as keys); equal keys end in any order.
template <class Compare, class... Vectors>
void sortTogether(std::vector<double>& keys, Compare comp, Vectors&... others) {
    const iterators::IndirectSorter sorter(keys.begin(), keys.end(), comp);
    (sorter.sortSameOrder(others.begin(), others.end()), ...);
    sorter.sortSameOrder(keys.begin(), keys.end());
}

}  // namespace vexo::algorithm::chemicaltools_detail
