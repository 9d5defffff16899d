/*
 * Checks the building blocks under a workflow: wall-time averages, hooks, tags, item ids and item
 * numbers. Each test builds its own objects and none starts a run. Where threads are involved, the
 * tests check totals or uniqueness, never an order. The last test joins two parts: the numberer's
 * tag name is the key under which an item's number is stored and read back.
 */
#include "test_nodes.hpp"

#include "vexo/nupf/core/item_numberer.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/parallel_for.h>

#include <set>
#include <thread>

using namespace vexo::nupf;
using namespace vexo::nupf::test;

TEST(Node, WallTimesAndReset) {
    TestTopLevel top;
    TimedNode node(top, "n");
    // With nothing recorded the average is -1, which no real average can be; reset() brings this
    // state back.
    EXPECT_EQ(node.averageWallTime(), -1.0);
    node.addProcessingTime(std::chrono::duration<double>(0.25));
    EXPECT_EQ(node.averageWallTime(), 0.25);
    node.addProcessingTime(std::chrono::milliseconds(750));
    EXPECT_EQ(node.numProcessedItems(), 2u);
    // (0.25 s + 0.75 s) / 2 items = 0.5 s.
    EXPECT_DOUBLE_EQ(node.averageWallTime(), 0.5);
    int resets = 0;
    node.addResetHook([&] { ++resets; });
    node.reset();
    EXPECT_EQ(node.averageWallTime(), -1.0);
    EXPECT_EQ(resets, 1);
}

TEST(Node, ConcurrentWallTimes) {
    TestTopLevel top;
    TimedNode node(top, "n");
    tbb::parallel_for(0, 1000, [&](int) { node.addProcessingTime(std::chrono::duration<double>(1.0)); });
    EXPECT_EQ(node.numProcessedItems(), 1000u);
    EXPECT_EQ(node.averageWallTime(), 1.0);
}

TEST(Node, HooksRunNewestFirst) {
    TestTopLevel top;
    TimedNode node(top, "n");
    std::string order;
    node.addNameChangeHook([&](const std::string& n) { order += "1" + n; });
    node.addNameChangeHook([&](const std::string& n) { order += "2" + n; });
    node.setName("x");
    EXPECT_EQ(order, "2x1x");
    // A non-null start value, so that a hook that never ran can't pass for one called with
    // nullptr.
    Workflow* seen = reinterpret_cast<Workflow*>(1);
    node.addParentHook([&](Workflow* p) { seen = p; });
    node.setParent(nullptr);
    EXPECT_EQ(seen, nullptr);
}

TEST(Taggable, TagsAndInheritance) {
    Taggable a;
    a.setTagAny("k1", boost::any(1));
    a.setTagAny("k1", boost::any(std::string("v")));
    EXPECT_EQ(boost::any_cast<std::string>(a.getTagAny("k1")), "v");
    try {
        a.getTagAny("k");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "requested non-existing tag \"k\".");
    }
    Taggable b;
    b.setTagAny("k1", boost::any(7));
    b.setTagAny("k2", boost::any(8));
    a.inheritTags(b);
    // Inheriting fills gaps only: "k1" keeps its own value and just "k2" comes over from b.
    EXPECT_EQ(boost::any_cast<std::string>(a.getTagAny("k1")), "v");
    EXPECT_EQ(boost::any_cast<int>(a.getTagAny("k2")), 8);
}

TEST(WorkflowItemId, SequencePerThread) {
    WorkflowItemId first;
    WorkflowItemId second;
    EXPECT_EQ(second.threadId, first.threadId);
    EXPECT_EQ(second.sequence, first.sequence + 1);
    char expected[32];
    std::snprintf(expected, sizeof expected, "0x%x.%llu", first.threadId,
                  static_cast<unsigned long long>(first.sequence));
    EXPECT_EQ(first.toString(), expected);
    EXPECT_EQ(WorkflowItemId(0xabc, 12).toString(), "0xabc.12");

    WorkflowItemId other(0, 0);
    // The id must be built inside the lambda, since the thread that constructs it decides its
    // threadId.
    std::thread([&] { other = WorkflowItemId(); }).join();
    EXPECT_NE(other.threadId, first.threadId);
}

TEST(ItemNumberer, NumbersUniqueAcrossThreadsAndReadBack) {
    ItemNumberer numberer;
    ItemNumberer another;
    EXPECT_EQ(numberer.getTagName().rfind("ItemNumberer #0x", 0), 0u);
    EXPECT_NE(numberer.getTagName(), another.getTagName());
    EXPECT_EQ(numberer.getNextFreeNumber(), 0u);
    std::vector<std::uint64_t> numbers(2000);
    tbb::parallel_for(0, 2000, [&](int i) { numbers[static_cast<std::size_t>(i)] = numberer.getNextFreeNumber(); });
    std::set<std::uint64_t> unique(numbers.begin(), numbers.end());
    EXPECT_EQ(unique.size(), 2000u);
    // Number 0 was taken above, so the 2000 parallel calls share out 1 to 2000.
    EXPECT_EQ(*unique.begin(), 1u);

    Taggable item;
    item.setTagAny(numberer.getTagName(), boost::any(std::uint64_t{42}));
    auto read = numberer.numberFunction();
    EXPECT_EQ(read(item), 42u);
    // This 42 is an int. The any_cast behind the read function needs the exact stored type,
    // std::uint64_t, and converts nothing.
    item.setTagAny(numberer.getTagName(), boost::any(42));
    EXPECT_THROW(read(item), boost::bad_any_cast);
    EXPECT_THROW(read(Taggable()), std::out_of_range);
}
