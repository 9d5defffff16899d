/*
 * Checks how a workflow item handles its id, payload and tags when it is empty, filled, copied,
 * assigned or built from another tag holder. The payload is a tuple of shared pointers, so pointer
 * identity and use counts show whether data is shared or released. The last test covers typed tag
 * reading through getTag(), including a holder that keeps nothing.
 */
#include "vexo/nupf/datatypes/workflow_item.hpp"

#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

using namespace vexo::nupf;

using Item = WorkflowItem<std::tuple<std::shared_ptr<int>, std::shared_ptr<std::string>>>;
using vexo::testing::messageOf;

namespace {
Item makeItem(int i) { return Item(std::make_tuple(std::make_shared<int>(i), std::make_shared<std::string>("s"))); }
}  // namespace

TEST(WorkflowItem, EmptyItemFailsToRead) {
    Item empty;
    EXPECT_EQ(messageOf<std::logic_error>([&] { empty.getData(); }), "Item carries no payload.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { empty.getId(); }), "Item was not initialized");
    EXPECT_TRUE(empty.tags().empty());
}

TEST(WorkflowItem, SetDataDrawsNewIds) {
    Item item;
    WorkflowItemId before;
    item.setData(std::make_shared<int>(1), std::make_shared<std::string>("a"));
    // Holds only while setData() is the sole drawer of an id after `before` was made; filling an
    // item must use up exactly one sequence number.
    EXPECT_EQ(item.getId().sequence, before.sequence + 1);
    const auto first = item.getId();
    item.setData(std::make_shared<int>(2), std::make_shared<std::string>("b"));
    EXPECT_NE(item.getId(), first);
    EXPECT_EQ(*std::get<0>(item.getData()), 2);
}

TEST(WorkflowItem, CopiesShareHeldPayloadsButNotTags) {
    Item original = makeItem(5);
    original.setTagAny("t", boost::any(1));
    Item copy(original);
    EXPECT_EQ(copy.getId(), original.getId());
    // Compares addresses, not values: the copy must point at the same int, while the tag changes
    // below must stay in the copy.
    EXPECT_EQ(std::get<0>(copy.getData()).get(), std::get<0>(original.getData()).get());
    copy.setTagAny("t", boost::any(2));
    copy.setTagAny("u", boost::any(3));
    EXPECT_EQ(boost::any_cast<int>(original.getTagAny("t")), 1);
    EXPECT_FALSE(original.hasTag("u"));
}

TEST(WorkflowItem, AssignmentCases) {
    Item full = makeItem(1);
    full.setTagAny("t", boost::any(1));
    const auto payload = std::get<0>(full.getData());
    // One reference is in the item and one in `payload`; the drop to 1 after the assignment proves
    // that the item let go of its own.
    EXPECT_EQ(payload.use_count(), 2);
    full = Item();  // empty source removes id, payload and tags
    EXPECT_EQ(payload.use_count(), 1);
    EXPECT_FALSE(full.hasId());
    EXPECT_FALSE(full.hasData());
    EXPECT_TRUE(full.tags().empty());

    Item self = makeItem(2);
    self.setTagAny("t", boost::any(9));
    const auto id = self.getId();
    // Copy assignment onto the same object: an implementation that cleared the target before
    // reading the source would lose id, payload and tags here.
    const Item& alias = self;
    self = alias;
    EXPECT_EQ(self.getId(), id);
    EXPECT_EQ(*std::get<0>(self.getData()), 2);
    EXPECT_EQ(boost::any_cast<int>(self.getTagAny("t")), 9);
}

TEST(WorkflowItem, TagSourceConstructor) {
    Taggable source;
    source.setTagAny("n", boost::any(std::uint64_t{4}));
    Item base = makeItem(0);
    Item made(base.getData(), source);
    EXPECT_NE(made.getId(), base.getId());
    // Changing the source afterwards must not reach `made`, which still reads 4.
    source.setTagAny("n", boost::any(std::uint64_t{5}));
    EXPECT_EQ(getTag<std::uint64_t>(made, "n"), 4u);
}

TEST(GetTag, ExactTypesOnly) {
    Item item = makeItem(0);
    item.setTagAny("n", boost::any(3));
    // The tag holds an int, and boost::any_cast converts nothing, so even a harmless widening to
    // uint64_t throws.
    EXPECT_THROW(getTag<std::uint64_t>(item, "n"), boost::bad_any_cast);
    EXPECT_THROW(getTag<std::uint64_t>(item, "missing"), std::out_of_range);
    EXPECT_EQ(getTag<int>(item, "n"), 3);
    DummyMetaData dummy;
    dummy.setTagAny("n", boost::any(1));
    // The dummy drops the tag and hands back an empty any, so getTag() fails with bad_any_cast
    // here and not with out_of_range as for a missing tag on an item.
    EXPECT_TRUE(dummy.getTagAny("n").empty());
    EXPECT_THROW(getTag<int>(dummy, "n"), boost::bad_any_cast);
    ChunkInformation chunk{0, 2, true};
    item.setTagAny("c", boost::any(chunk));
    EXPECT_TRUE(getTag<ChunkInformation>(item, "c").isLastChunk);
}
