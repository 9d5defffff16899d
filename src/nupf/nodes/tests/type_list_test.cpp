/*
 * Checks, mostly at compile time, how type lists become port and item types, and at run time how
 * makeEdge connects ports. A boost::mpl vector and a TypeList with the same types must give the
 * same item type, since edges are judged by it. The run-time test shows that a refused edge leaves
 * the bookkeeping on both sides unchanged.
 */
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/nodes/sink_node.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/testkit/testkit.hpp"

#include <boost/mpl/vector.hpp>
#include <gtest/gtest.h>

using namespace vexo::nupf;
using namespace vexo::nupf::testkit;
namespace tl = vexo::nupf::typelist;

namespace {
struct A {};
struct B {};
struct C {};

using Mpl = boost::mpl::vector<A, B>;
// Both kinds of list are reduced to a TypeList, the empty one included, so the remaining helpers
// accept either.
static_assert(std::is_same_v<tl::pack_t<Mpl>, TypeList<A, B>>);
static_assert(std::is_same_v<tl::pack_t<boost::mpl::vector<>>, TypeList<>>);
static_assert(tl::size_v<Mpl> == 2);
static_assert(tl::size_v<TypeList<A, B, C>> == 3);
static_assert(std::is_same_v<tl::at_t<1, Mpl>, B>);
// The two kinds can be mixed in one call; order is kept and the repeated A is not merged.
static_assert(std::is_same_v<tl::concat_t<Mpl, TypeList<C>, boost::mpl::vector<A>>, TypeList<A, B, C, A>>);
static_assert(std::is_same_v<tl::item_t<Mpl>, WorkflowItem<std::tuple<std::shared_ptr<A>, std::shared_ptr<B>>>>);
// Nodes that declare their types with different kinds of list can therefore still be connected.
static_assert(std::is_same_v<tl::item_t<TypeList<A, B>>, tl::item_t<Mpl>>);

// Port types of nodes and the edge check.
struct IntToDouble {
    using input_typelist = boost::mpl::vector<int>;
    using output_typelist = boost::mpl::vector<double>;
    void process(const int& in, double& out) { out = in; }
};
struct DoubleSink {
    using input_typelist = TypeList<double>;
    void consume(const double&, const IMetaData&) {}
};
using Convert = AlgorithmNode<IntToDouble, detail::NoCacheMaker, 0>;
using Scale = AlgorithmNode<ScaleAlgorithm, detail::NoCacheMaker, 0>;
using Sink = SinkNode<DoubleSink, 1>;
static_assert(ports_details::edge_compatible<0, 0, Convert, Sink>::value);
// int converts to double, but the items carry different payload types, so the edge is refused.
// Placing Convert between the two makes both edges valid.
static_assert(!ports_details::edge_compatible<0, 0, Scale, Sink>::value);
static_assert(ports_details::edge_compatible<0, 0, Scale, Convert>::value);

// Has ports without being a node in a graph. Each list becomes one port, so the second input takes
// a single item with two payloads, B and C.
struct MultiPort : Inputs<TypeList<A>, boost::mpl::vector<B, C>>, Outputs<TypeList<C>> {};
static_assert(MultiPort::numInputPorts == 2 && MultiPort::numOutputPorts == 1);
static_assert(std::is_same_v<MultiPort::InputItem<1>, tl::item_t<TypeList<B, C>>>);
}  // namespace

TEST(MakeEdge, NullPortsMakeNoEdge) {
    TestTopLevel top;
    auto& scale = top.addChild(std::make_unique<Scale>(top, "Scale"));
    auto& convert = top.addChild(std::make_unique<Convert>(top, "Convert"));
    MultiPort unwired;
    struct Case {
        std::function<void()> call;
    } cases[] = {
        {[&] { makeEdge<0, 0>(&scale, static_cast<Convert*>(nullptr)); }},
        {[&] { makeEdge<0, 0>(static_cast<Scale*>(nullptr), &convert); }},
    };
    for (auto& c : cases) {
        try {
            c.call();
            // Records the failure without leaving the test, so the other case still runs.
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Can't connect ports that are nullptr.");
        }
    }
    Convert* target = &convert;
    auto saved = target->inputPort<0>();
    // inputPort returns a reference to the stored pointer, so a node that exists can be given a
    // null port. The original is put back below for the edge that must succeed.
    target->inputPort<0>() = nullptr;
    EXPECT_THROW((makeEdge<0, 0>(&scale, target)), std::runtime_error);
    // Three refused calls lie behind this point, and none of them may have raised the count or
    // marked the input as connected.
    EXPECT_EQ(scale.outputPortRecord<0>().edgeCount, 0u);
    EXPECT_FALSE(convert.inputPortRecord<0>().connected);
    target->inputPort<0>() = saved;
    makeEdge<0, 0>(&scale, &convert);
    EXPECT_EQ(scale.outputPortRecord<0>().edgeCount, 1u);
    EXPECT_TRUE(convert.inputPortRecord<0>().connected);
    // The input keeps the address of the producer's counter and not its value, so edges added
    // later are visible to this consumer too.
    EXPECT_EQ(convert.inputPortRecord<0>().upstreamEdgeCount, &scale.outputPortRecord<0>().edgeCount);
    EXPECT_EQ(unwired.inputPort<1>(), nullptr);
}
