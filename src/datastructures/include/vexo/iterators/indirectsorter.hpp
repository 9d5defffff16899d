#pragma once
// A permutation that orders a key sequence, applied in place to any number of
// parallel sequences.
//
//   IndirectSorter sorter(masses.begin(), masses.end());
//   sorter.sortSameOrder(intensities.begin(), intensities.end());
//   sorter.sortSameOrder(masses.begin(), masses.end());

#include "vexo/diag/stack_trace.hpp"

#include <boost/iterator/permutation_iterator.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexo::iterators {

class IndirectSorter {
public:
    IndirectSorter() = default;

    /// The permutation 0..n-1 sorted so that the keys it points at follow comp
    /// (ascending by default). Equal keys keep no particular order.
    template <class Iter, class Compare = std::less<>>
    IndirectSorter(Iter first, Iter last, Compare comp = Compare{}) {
        const auto n = static_cast<std::size_t>(std::distance(first, last));
        perm_.resize(n);
        std::iota(perm_.begin(), perm_.end(), std::size_t{0});
        std::sort(perm_.begin(), perm_.end(), [&](std::size_t a, std::size_t b) {
            return comp(*std::next(first, static_cast<std::ptrdiff_t>(a)),
                        *std::next(first, static_cast<std::ptrdiff_t>(b)));
        });
    }

    /// Reorders [first, last) in place: position i receives the element that stood
    /// at position perm[i]. The range must hold exactly size() elements.
    template <class Iter>
    void sortSameOrder(Iter first, Iter last) const {
        const auto len = static_cast<std::size_t>(std::distance(first, last));
        checkLength(len);
        if (len < 2) return;
        std::vector<std::size_t> q(perm_);
        for (std::size_t i = 0; i + 1 < len; ++i) {
            std::size_t k = q[i];
            while (k < i) k = q[k];
            if (k != i) {
                using std::swap;
                swap(first[static_cast<std::ptrdiff_t>(i)], first[static_cast<std::ptrdiff_t>(k)]);
            }
            q[i] = k;
        }
    }

    /// Iterators that visit [first, last) in the sorter's order without moving anything.
    template <class Iter>
    auto range(Iter first, Iter last) const {
        checkLength(static_cast<std::size_t>(std::distance(first, last)));
        using P = boost::permutation_iterator<Iter, std::vector<std::size_t>::const_iterator>;
        return std::make_pair(P(first, perm_.begin()), P(first, perm_.end()));
    }

    const std::vector<std::size_t>& permutation() const { return perm_; }
    std::size_t size() const { return perm_.size(); }

private:
    void checkLength(std::size_t len) const {
        if (len != perm_.size()) {
            VEXO_THROW(std::out_of_range("Argument length differs from reference length: " + std::to_string(len) +
                                         " != " + std::to_string(perm_.size())));
        }
    }

    std::vector<std::size_t> perm_;
};

}  // namespace vexo::iterators
