/*
 * Exercises the tree of parameter sets: keys with dots walk down through children, reads tell
 * required from optional values, and writes run on through mappings to other keys. A write stores
 * the source first and then hands the value, converted if asked, to each target. Paths are worked
 * out through parent links, so copying, moving and destroying a set must keep those links right.
 * Most checks compare whole messages, which makes the wording part of what is fixed here.
 */
#include "vexo/nupf/parameters/parameterset.hpp"

#include "vexo/testing/exceptions.hpp"
#include <boost/exception/get_error_info.hpp>

#include <gtest/gtest.h>

using namespace vexo::nupf;
using vexo::testing::messageOf;

namespace {

// root: own "a" (int, required); child A with child B holding "x" (double).
ParameterSet makeTree() {
    ParameterSet root("Root");
    root.addParameter("a", "help a", boost::any(1), true);
    // Built from the innermost set outwards, because adding a child gives up the unique_ptr; b and
    // a are empty once they have been moved.
    auto b = std::make_unique<ParameterSet>("B");
    b->addParameter("x", "help x", boost::any(0.5), false);
    auto a = std::make_unique<ParameterSet>("A");
    a->addChildParameterSet(std::move(b));
    root.addChildParameterSet(std::move(a));
    return root;
}

}  // namespace

TEST(ParameterSet, DottedLookupAndPaths) {
    ParameterSet root = makeTree();
    EXPECT_EQ(root.getParameterValue<double>("A.B.x"), 0.5);
    // The root's name does not appear in paths: the set B under A under Root has the path "A.B",
    // and the root's own path is empty.
    EXPECT_EQ(root.getChildParameterSet("A")->getChildParameterSet("B")->getPath(), "A.B");
    EXPECT_EQ(root.getPath(), "");
    // Looks among direct children only and does not split at dots, unlike the lookup of
    // parameters.
    EXPECT_EQ(root.getChildParameterSet("A.B"), nullptr);
    // An unknown child, an empty first part, an empty middle part and an unknown last part all end
    // in the same message, with the key as it was given.
    for (const char* missing : {"A.C.x", ".a", "A..x", "A.B.y"}) {
        EXPECT_EQ(
            messageOf<std::runtime_error>([&] { root.getParameterValueAny(missing); }),
            std::string("ParameterSet::getParameterValueAny(): parameter with key '") + missing + "' is not defined.");
    }
    // Writing to an unknown key throws invalid_argument, whereas reading one throws runtime_error.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { root.setParameterValue("A.C.x", boost::any(1.0)); }),
              "setParameterValue: parameter with key 'A.C.x' is not defined.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { root.isParameterSet("nope"); }),
              "ParameterSet::getParameterValue: parameter with key 'nope' is not defined.");
}

TEST(ParameterSet, RequiredAndOptionalReads) {
    ParameterSet root = makeTree();
    // The declared value 1 is not handed out while a required parameter is unset. The name is
    // path, dot and key, so for the root, with its empty path, it starts with the dot.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { root.getParameterValueAny("a"); }),
              "ParameterSet::getParameterValueAny(): required parameter '.a' not set.");
    // A handle on the child inside the tree, not a copy, so the parameter added through it reports
    // the full name 'A.r'.
    auto a = root.getChildParameterSet("A");
    a->addParameter("r", "d", boost::any(2), true);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { a->getParameterValueAny("r"); }),
              "ParameterSet::getParameterValueAny(): required parameter 'A.r' not set.");
    root.setParameterValue("a", boost::any(4));
    EXPECT_EQ(root.getParameterValue<int>("a"), 4);
    EXPECT_TRUE(root.isParameterSet("a"));
    // An optional parameter can be read without being set; its default 0.5 does not count as set.
    EXPECT_FALSE(root.isParameterSet("A.B.x"));
}

TEST(ParameterSet, FirstDeclarationWinsAndTypesAreExact) {
    ParameterSet s("S");
    s.addParameter("p", "first", boost::any(1.0), false);
    // Ignored as a whole, including its type and its required flag: the read below still gets 1.0
    // without anything having been set.
    s.addParameter("p", "second", boost::any(std::string("x")), true);
    EXPECT_EQ(s.findParameter("p")->getDescription(), "first");
    // The type stays that of the first declaration, and an int is not widened to double.
    EXPECT_THROW(s.setParameterValue("p", boost::any(2)), std::runtime_error);
    EXPECT_EQ(s.getParameterValue<double>("p"), 1.0);
    // The plain bad_any_cast does not say which parameter was asked for, so the set attaches the
    // key and its own full text as Boost error info.
    try {
        s.getParameterValue<int>("p");
        FAIL();
    } catch (const boost::bad_any_cast& e) {
        const auto* key = boost::get_error_info<errinfo_parameter_key>(e);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(*key, "p");
        const auto* info = boost::get_error_info<errinfo_parameterset_info>(e);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(*info, s.toString());
    }
}

TEST(ParameterSet, MappingsHideTargetsAndAreNotTransitive) {
    ParameterSet root("R");
    root.addParameter("fill", "d", boost::any(std::string("topN")), true);
    root.addParameter("a", "d", boost::any(1), false);
    root.addParameter("b", "d", boost::any(1), false);
    root.addParameter("c", "d", boost::any(1), false);
    auto out = std::make_unique<ParameterSet>("Out");
    out->addParameter("fill", "d", boost::any(std::string("x")), false);
    root.addChildParameterSet(std::move(out));
    root.mapParameter("fill", "Out.fill");
    // Together with the next mapping this makes a chain from a over b to c, used below to show
    // that one write goes a single step.
    root.mapParameter("a", "b");
    root.mapParameter("b", "c");
    EXPECT_TRUE(root.findParameter("Out.fill")->isHidden());
    root.setParameterValue("fill", boost::any(std::string("threshold")));
    EXPECT_EQ(root.getParameterValue<std::string>("Out.fill"), "threshold");
    // A forwarded value counts as set on the target, just like a direct write.
    EXPECT_TRUE(root.isParameterSet("Out.fill"));
    // b receives 7, but a forwarded write does not start b's own mapping, so c keeps 1.
    root.setParameterValue("a", boost::any(7));
    EXPECT_EQ(root.getParameterValue<int>("b"), 7);
    EXPECT_EQ(root.getParameterValue<int>("c"), 1);
    // Both ends of a mapping must already be declared, and the message tells which of them is
    // missing.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { root.mapParameter("zz", "a"); }),
              "Can't find 'from' key 'zz' in ParameterSet::mapParameter.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { root.mapParameter("a", "Out.zz"); }),
              "Can't find 'to' key 'Out.zz' in ParameterSet::mapParameter.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { root.hideParameter("q"); }), "hideParameter: Can't find key 'q'.");
}

TEST(ParameterSet, MappingsInsideChildSetsFollowDottedWrites) {
    ParameterSet root("R");
    auto w = std::make_unique<ParameterSet>("W");
    w->addParameter("n", "d", boost::any(1), false);
    auto node = std::make_unique<ParameterSet>("Node");
    node->addParameter("n", "d", boost::any(1), false);
    w->addChildParameterSet(std::move(node));
    // Keys in a mapping are relative to the set that holds it, so "Node.n" here is "W.Node.n" seen
    // from the root.
    w->mapParameter("n", "Node.n", [](boost::any v) { return boost::any(boost::any_cast<int>(v) * 10); });
    root.addChildParameterSet(std::move(w));
    // The write has to be carried out by W for its mapping to take effect: 3 is stored in W.n and
    // 3 * 10 = 30 in the node below.
    root.setParameterValue("W.n", boost::any(3));
    EXPECT_EQ(root.getParameterValue<int>("W.Node.n"), 30);
}

TEST(ParameterSet, ConversionWithWrongCastCarriesSourceKey) {
    ParameterSet s("S");
    s.addParameter("src", "d", boost::any(1), false);
    s.addParameter("dst", "d", boost::any(1), false);
    // The source holds an int, so this cast throws as soon as src is written.
    s.mapParameter("src", "dst", [](boost::any v) { return boost::any(boost::any_cast<double>(v)); });
    try {
        s.setParameterValue("src", boost::any(2));
        FAIL();
    } catch (const boost::bad_any_cast& e) {
        const auto* key = boost::get_error_info<errinfo_parameter_key>(e);
        ASSERT_NE(key, nullptr);
        // The error names the key that was written, not the target whose conversion failed.
        EXPECT_EQ(*key, "src");
        EXPECT_NE(boost::get_error_info<errinfo_parameterset_info>(e), nullptr);
    }
    EXPECT_EQ(s.getParameterValue<int>("src"), 2);  // the source keeps its new value
}

TEST(ParameterSet, PropagateOptionalDefaults) {
    ParameterSet s("S");
    s.addParameter("opt", "d", boost::any(5), false);
    s.addParameter("req", "d", boost::any(6), true);
    s.addParameter("t1", "d", boost::any(0), false);
    s.addParameter("t2", "d", boost::any(0), false);
    s.mapParameter("opt", "t1");
    s.mapParameter("req", "t2");
    // Only optional sources are passed on. The 5 of opt reaches t1 and marks it as set, while the
    // 6 of req is held back because a required parameter has to be set by the user.
    s.propagateOptionalDefaultValues();
    EXPECT_EQ(s.getParameterValue<int>("t1"), 5);
    EXPECT_TRUE(s.isParameterSet("t1"));
    EXPECT_EQ(s.getParameterValue<int>("t2"), 0);
    EXPECT_FALSE(s.isParameterSet("t2"));
}

TEST(ParameterSet, SanityCheckPolicies) {
    ParameterSet root = makeTree();
    root.addParameter("b", "d", boost::any(1), true);
    // The details are the parameter's own text, taken while it is still unset.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { root.sanityCheck(ParameterSet::Policy::Throw); }),
              "Parameter '.a' required but not set. Details: " + root.findParameter("a")->toString());
    testing::internal::CaptureStderr();
    // Reports through the log and the return value instead of throwing; the logger's name ends
    // with the name of the set.
    EXPECT_FALSE(root.sanityCheck(ParameterSet::Policy::Warn));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vexo.nupf.ParameterSet.Root"), std::string::npos);
    EXPECT_NE(err.find("WARNING: Parameter .a required but not set. Details: "), std::string::npos);
    EXPECT_EQ(err.find(".b required"), std::string::npos);  // only the first one
    // Neither of the named policies: the check still returns false and does not throw.
    EXPECT_FALSE(root.sanityCheck(static_cast<ParameterSet::Policy::type>(0)));

    // The root's own parameters are satisfied first, so that the check goes on to the nested sets.
    root.setParameterValue("a", boost::any(1));
    root.setParameterValue("b", boost::any(1));
    root.getChildParameterSet("A")->getChildParameterSet("B")->addParameter("y", "d", boost::any(1), true);
    // For a parameter in a nested set the check throws even under Warn. The first 30 characters
    // end right after "but", which leaves out the changing details.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { root.sanityCheck(ParameterSet::Policy::Warn); }).substr(0, 30),
              "Parameter 'A.B.y' required but");
    root.setParameterValue("A.B.y", boost::any(2));
    EXPECT_TRUE(root.sanityCheck(ParameterSet::Policy::Throw));
}

TEST(ParameterSet, WarnWithNameThatIsNoLoggerName) {
    // The space and the exclamation mark do not fit a logger name, so the warning must appear
    // under the general name without the suffix rather than be lost.
    ParameterSet s("bad name!");
    s.addParameter("a", "d", boost::any(1), true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.sanityCheck(ParameterSet::Policy::Warn));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vexo.nupf.ParameterSet: WARNING: Parameter .a"), std::string::npos) << err;
}

TEST(ParameterSet, ToStringOfEmptyRootAndOfTree) {
    ParameterSet empty("E");
    // Both headings are printed even when there is nothing to list.
    EXPECT_EQ(empty.toString(), "Parameters for ParameterSet path '':\n\nMappings for ParameterSet path '':\n\n\n");
    ParameterSet root("R");
    root.addParameter("a", "d", boost::any(1), false);
    root.addParameter("b", "d", boost::any(1), false);
    root.mapParameter("a", "b");
    root.addChildParameterSet(ParameterSet("C"));
    // Taken after the mapping was added, because mapping hides b and the hidden flag is part of
    // its text.
    const std::string p = root.findParameter("a")->toString();
    const std::string q = root.findParameter("b")->toString();
    // Order is parameters, mappings, then the children in the same form. An entry is indented by
    // four spaces and a mapping shows as "a -> b".
    EXPECT_EQ(root.toString(),
              "Parameters for ParameterSet path '':\n\n    " + p + "\n\n    " + q +
                  "\n\nMappings for ParameterSet path '':\n\n    a -> b\n\n"
                  "Parameters for ParameterSet path 'C':\n\nMappings for ParameterSet path 'C':\n\n\n");
}

TEST(ParameterSet, CopyMoveAndParentLinks) {
    ParameterSet root = makeTree();
    ParameterSet copy(root);
    auto copiedA = copy.getChildParameterSet("A");
    // A copy owns new children whose parent link points to the copy. Links left on the original
    // would give wrong paths and dangle once it is gone.
    EXPECT_EQ(copiedA->getParent(), &copy);
    EXPECT_NE(copiedA, root.getChildParameterSet("A"));
    copy.setParameterValue("A.B.x", boost::any(1.5));
    EXPECT_EQ(root.getParameterValue<double>("A.B.x"), 0.5);

    ParameterSet moved(std::move(copy));
    // Moving changes the address of the parent, so the direct child has to be linked again; the
    // deeper path then follows from it.
    EXPECT_EQ(moved.getChildParameterSet("A")->getParent(), &moved);
    EXPECT_EQ(moved.getChildParameterSet("A")->getChildParameterSet("B")->getPath(), "A.B");

    // Outlives its parent, as children are shared. The parent's destructor must clear the link,
    // otherwise getParent would return a dangling pointer.
    std::shared_ptr<ParameterSet> survivor;
    {
        ParameterSet parent("P");
        parent.addChildParameterSet(ParameterSet("Kid"));
        survivor = parent.getChildParameterSet("Kid");
        EXPECT_EQ(survivor->getPath(), "Kid");
    }
    EXPECT_EQ(survivor->getParent(), nullptr);
    // Without a parent the set is a root itself, so its path goes from "Kid" to empty.
    EXPECT_EQ(survivor->getPath(), "");

    auto owned = std::make_unique<ParameterSet>("X");
    ParameterSet other("O");
    // Gives the set a parent before it is offered to root, which then refuses it.
    owned->setParent(&other);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { root.addChildParameterSet(std::move(owned)); }),
              "Trying to add child parameter set which already has another parent.");
    // A linked set cannot be given another parent directly either.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { root.getChildParameterSet("A")->setParent(&other); }),
              "Trying to set parameter set parent which already has another parent.");

    // Has the same name as an existing child and replaces it completely, so everything below the
    // old A disappears. Parameters behave the other way round: there the first declaration stays.
    ParameterSet first("A");
    first.addParameter("only", "d", boost::any(1), false);
    root.addChildParameterSet(first);
    EXPECT_NE(root.findParameter("A.only"), nullptr);
    EXPECT_EQ(root.findParameter("A.B.x"), nullptr);
    EXPECT_FALSE(root.isEmpty());
    EXPECT_TRUE(ParameterSet("n").isEmpty());
}
