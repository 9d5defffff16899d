/*
 * Checks that one permutation, computed from a key sequence, reorders other sequences in step with
 * it. The sorter is built first and then applied to each sequence, either by moving elements in
 * place or through iterators that leave them where they are. Ranges of a different length must be
 * refused.
 */
#include "vexo/iterators/indirectsorter.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using vexo::iterators::IndirectSorter;

TEST(IndirectSorter, SortsParallelSequencesByOneKey) {
    std::vector<double> keys{3.5, 1.5, 2.5, 0.5, 4.5};
    std::vector<int> tags{3, 1, 2, 0, 4};
    std::vector<std::unique_ptr<int>> owned;  // movable only
    for (int t : tags) owned.push_back(std::make_unique<int>(t));

    // The smallest key, 0.5, stands at position 3, so the permutation starts with 3.
    IndirectSorter sorter(keys.begin(), keys.end());
    EXPECT_EQ(sorter.permutation(), (std::vector<std::size_t>{3, 1, 2, 0, 4}));
    sorter.sortSameOrder(tags.begin(), tags.end());
    sorter.sortSameOrder(owned.begin(), owned.end());
    // The keys can be reordered too, because the sorter holds its own permutation and no longer
    // reads them.
    sorter.sortSameOrder(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<double>{0.5, 1.5, 2.5, 3.5, 4.5}));
    EXPECT_EQ(tags, (std::vector<int>{0, 1, 2, 3, 4}));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(*owned[i], i);
}

TEST(IndirectSorter, AppliesLongPermutationCyclesCorrectly) {
    // Keys whose order forms one long cycle and several short ones.
    std::vector<int> keys{5, 9, 0, 7, 2, 8, 1, 6, 3, 4};
    // The keys stay unsorted, since the checks below look up each element's old position in them.
    std::vector<int> copy = keys;
    IndirectSorter sorter(keys.begin(), keys.end());
    // The permutation is {2, 6, 4, 8, 9, 0, 7, 3, 5, 1}. At i = 5 the wanted element from position
    // 0 has already been swapped away, so the lookup follows 0, 2, 4 to 9 and finds it there.
    sorter.sortSameOrder(copy.begin(), copy.end());
    EXPECT_TRUE(std::is_sorted(copy.begin(), copy.end()));
    // Position i holds the element that stood at perm[i].
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(copy[i], keys[sorter.permutation()[i]]);

    IndirectSorter descending(keys.begin(), keys.end(), std::greater<>());
    std::vector<int> d = keys;
    descending.sortSameOrder(d.begin(), d.end());
    // Read backwards, a descending sequence must be ascending.
    EXPECT_TRUE(std::is_sorted(d.rbegin(), d.rend()));

    auto [first, last] = sorter.range(keys.begin(), keys.end());
    std::vector<int> visited(first, last);
    EXPECT_EQ(visited, copy);
}

TEST(IndirectSorter, RejectsRangesOfAnotherLength) {
    std::vector<double> keys{2, 1, 3};
    IndirectSorter sorter(keys.begin(), keys.end());
    std::vector<double> shorter{1, 2};
    try {
        sorter.sortSameOrder(shorter.begin(), shorter.end());
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Argument length differs from reference length: 2 != 3");
    }
    EXPECT_THROW(sorter.range(shorter.begin(), shorter.end()), std::out_of_range);

    // A single element takes the early return, which comes after the length check.
    std::vector<int> one{42};
    IndirectSorter single(one.begin(), one.end());
    single.sortSameOrder(one.begin(), one.end());
    EXPECT_EQ(one, std::vector<int>{42});
}

}  // namespace
