/*
 * Builds small trees of nodes under a top-level workflow and checks what the tree does with names,
 * event policies, parameters and time statistics. Dotted paths such as "W.N.E1" are resolved one
 * level at a time, so the tests ask at the top and expect the answer of a node further down. Error
 * texts are compared word for word, which makes the wording part of the contract. No test here
 * starts a run.
 */
#include "test_nodes.hpp"

#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace vexo::nupf;
using namespace vexo::nupf::test;
using vexo::testing::messageOf;

namespace {

TestAction::Action noop() {
    return [](const IntItem&, IAlgorithmCallback&) {};
}
}  // namespace

TEST(Workflow, ChildNamesAndLookup) {
    TestTopLevel top;
    auto& w = top.addChild(std::make_unique<TestWorkflow>(top, "W"));
    auto& a = w.addChild(std::make_unique<TimedNode>(top, ""));
    auto& b = w.addChild(std::make_unique<TimedNode>(top, ""));
    EXPECT_EQ(a.getName(), "<class vexo::nupf::Node#0>");
    EXPECT_EQ(b.getName(), "<class vexo::nupf::Node#1>");
    // The counter belongs to the workflow, not to the program: "W" had a name of its own and used
    // no number, so top still begins at 0.
    EXPECT_EQ(top.addChild(std::make_unique<TimedNode>(top, "")).getName(), "<class vexo::nupf::Node#0>");
    EXPECT_EQ(b.getFullName(), "W.<class vexo::nupf::Node#1>");
    EXPECT_EQ(w.getFullName(), "W");
    // The top contributes nothing to full names, which is why W is plain "W" and paths start below
    // the top.
    EXPECT_EQ(top.getFullName(), "");
    EXPECT_EQ(&w.getChildByName("<class vexo::nupf::Node#0>"), &a);

    // Node#1 exists inside W, but the lookup covers direct children only.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { top.getChildByName("<class vexo::nupf::Node#1>"); }),
              "No Node with name <class vexo::nupf::Node#1> found as direct child of this workflow.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { w.addChild(std::make_unique<TimedNode>(top, a.getName())); }),
              "Cannot add child node: The workflow already contains a Node with the same name "
              "'<class vexo::nupf::Node#0>'.");
    // A parent set by hand is enough for the refusal, though no workflow lists the node as its
    // child.
    auto orphan = std::make_unique<TimedNode>(top, "o");
    orphan->setParent(&w);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { top.addChild(std::move(orphan)); }),
              "Node already has a parent Workflow.");
    // Neither refused node may leave a trace in W.
    EXPECT_EQ(w.children().size(), 2u);
}

TEST(Workflow, EventNamesAndPolicies) {
    TestTopLevel top;
    auto& w = top.addChild(std::make_unique<TestWorkflow>(top, "W"));
    auto& n = w.addChild(std::make_unique<TestAction>(top, "N", noop()));
    n.eventList() = {"E1", "E2"};
    n.setEventPolicy("E1", EventPolicy::Continue);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { n.setEventPolicy("E3", EventPolicy::Continue); }),
              "E3: not listed by getEventList().");
    // Reading the policy of an unlisted event gives the default, whereas setting one throws.
    EXPECT_EQ(n.getEventPolicy("E3"), EventPolicy::AbortWorkflow);
    EXPECT_EQ(n.getEventPolicy("E2"), EventPolicy::AbortWorkflow);
    EXPECT_EQ(top.getEventList(), (std::set<std::string>{"W.N.E1", "W.N.E2"}));
    EXPECT_TRUE(top.hasEvent("W.N.E1"));
    EXPECT_FALSE(top.hasEvent("W.N.E3"));
    EXPECT_FALSE(top.hasEvent("E1"));
    // A leading dot makes the first component empty, and no child has an empty name.
    EXPECT_FALSE(top.hasEvent(".W.N.E1"));
    EXPECT_EQ(top.getEventPolicy("W.N.E1"), EventPolicy::Continue);
    // The path leads to N, so N answers with its default; the failures below come from paths that
    // lead to no child.
    EXPECT_EQ(top.getEventPolicy("W.N.E9"), EventPolicy::AbortWorkflow);
    for (const char* name : {"E1", ".W.N.E1", "X.E1"}) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] { top.getEventPolicy(name); }),
                  std::string("Event ") + name + " not found.");
    }
}

TEST(Workflow, ParametersCollectedAndDistributed) {
    TestTopLevel top;
    auto& w = top.addChild(std::make_unique<TestWorkflow>(top, "W"));
    auto& n = w.addChild(std::make_unique<TestAction>(top, "N", noop()));
    auto& quiet = w.addChild(std::make_unique<TestAction>(top, "Quiet", noop()));
    n.declare = [] {
        // This name must not survive: the parent renames the set to "N", without which "W.N.k"
        // would not be found.
        ParameterSet s("whatever");
        s.addParameter("k", "d", boost::any(2), false);
        return s;
    };
    ParameterSet all = top.getParameters();
    EXPECT_EQ(all.getName(), "Top");
    EXPECT_EQ(all.getParameterValue<int>("W.N.k"), 2);
    // Quiet declares no parameters, so its empty set is left out of the collected tree.
    EXPECT_EQ(all.getChildParameterSet("W")->getChildParameterSet("Quiet"), nullptr);
    all.setParameterValue("W.N.k", boost::any(5));
    top.setParameters(all);
    EXPECT_EQ(n.configured->getParameterValue<int>("k"), 5);
    EXPECT_EQ(n.configured->getName(), "N");
    // Left out above, Quiet is still configured, with an empty set in place of a missing one.
    ASSERT_TRUE(quiet.configured);
    EXPECT_TRUE(quiet.configured->isEmpty());
    top.makeSureEventQueueIsClosedAndEmpty();

    // N declares "k", so a set without an entry for N is an error.
    auto lacking = std::make_shared<const ParameterSet>("W");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { w.setParameters(lacking); }), "Parameter set lacks entry for N");
}

TEST(Workflow, TimeStatistics) {
    TestTopLevel top;
    auto& w = top.addChild(std::make_unique<TestWorkflow>(top, "W"));
    auto& a = w.addChild(std::make_unique<TimedNode>(top, "A"));
    // Without a recorded time this node gets no line, while Inner below is listed although Deep
    // has no times either: workflows are printed regardless.
    w.addChild(std::make_unique<TimedNode>(top, "Silent"));
    auto& inner = w.addChild(std::make_unique<TestWorkflow>(top, "Inner"));
    inner.addChild(std::make_unique<TimedNode>(top, "Deep"));
    auto& b = top.addChild(std::make_unique<TimedNode>(top, "B"));
    // Two items of 0.5 s and 1.0 s average 0.75 s; B's third of a second appears as 0.333333 at
    // the stream's default six digits.
    a.addProcessingTime(std::chrono::duration<double>(0.5));
    a.addProcessingTime(std::chrono::duration<double>(1.0));
    b.addProcessingTime(std::chrono::duration<double>(1.0 / 3.0));
    std::ostringstream os;
    top.printTimeStatistics(os, 0);
    EXPECT_EQ(os.str(),
              "Time statistics (only listing nodes that collect such statistics):\n"
              "Top\n"
              "  W\n"
              "    A [NUM PROCESSED ITEMS = 2; AVG WALLTIME PER ITEM = 0.75s]\n"
              "    Inner\n"
              "  B [NUM PROCESSED ITEMS = 1; AVG WALLTIME PER ITEM = 0.333333s]\n"
              "\n");
    // The overload without a stream writes to std::cout, so the output has to be captured; a start
    // at indentation 2 brings neither the heading nor the closing blank line.
    testing::internal::CaptureStdout();
    w.printTimeStatistics(2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  W\n    A [NUM PROCESSED ITEMS = 2; AVG WALLTIME PER ITEM = 0.75s]\n    Inner\n");
}
