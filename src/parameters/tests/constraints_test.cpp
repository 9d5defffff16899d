/*
 * Pins down what the constraints accept, how they describe themselves and how typeName() spells
 * types. Two outcomes are kept apart throughout: a value of the right type that is not allowed
 * makes check() return false, while a value of another type makes it throw boost::bad_any_cast.
 * The descriptions matter beyond these tests, since Parameter puts them into its messages and its
 * text form.
 */
#include "vexo/nupf/parameters/constraints.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vexo::nupf;

// Both ends belong to the interval, so 1 and 100 pass while their neighbours 0 and 101 fail.
TEST(RangeConstraint, IntAcceptsClosedIntervalAndDescribesItself) {
    RangeConstraint<int> c(1, 100);
    EXPECT_EQ(c.description(), "in [1,100] (int)");
    struct Case {
        int v;
        bool ok;
    } cases[] = {{0, false}, {1, true}, {50, true}, {100, true}, {101, false}};
    for (const auto& k : cases) EXPECT_EQ(c.check(boost::any(k.v)), k.ok) << k.v;
}

TEST(RangeConstraint, DoubleBoundsAndNaN) {
    RangeConstraint<double> c(0.5, 2.0);
    EXPECT_EQ(c.description(), "in [0.5,2] (double)");
    EXPECT_TRUE(c.check(boost::any(0.5)));
    EXPECT_TRUE(c.check(boost::any(2.0)));
    EXPECT_FALSE(c.check(boost::any(0.49999)));
    // NaN compares false with both bounds, so a check that only looked for values outside the
    // range would let it through.
    EXPECT_FALSE(c.check(boost::any(std::numeric_limits<double>::quiet_NaN())));
}

TEST(RangeConstraint, WrongOrEmptyValueThrowsBadAnyCast) {
    RangeConstraint<int> c(1, 100);
    // The literal is a long long; it is not converted to int although 5 lies within the range.
    EXPECT_THROW(c.check(boost::any(5LL)), boost::bad_any_cast);
    EXPECT_THROW(c.check(boost::any()), boost::bad_any_cast);
    // Reversed bounds can be constructed, but no number is both at least 10 and at most 1.
    RangeConstraint<int> inverted(10, 1);
    EXPECT_FALSE(inverted.check(boost::any(5)));
}

TEST(ValuesConstraint, ExactCaseSensitiveMatch) {
    ValuesConstraint<std::string> c({"topN", "threshold"});
    EXPECT_EQ(c.description(), "[topN,threshold] (std::string)");
    EXPECT_TRUE(c.check(boost::any(std::string("topN"))));
    EXPECT_TRUE(c.check(boost::any(std::string("threshold"))));
    // Differences in case, a trailing space and the empty string all count as mismatches.
    for (const char* bad : {"TopN", "topN ", ""}) EXPECT_FALSE(c.check(boost::any(std::string(bad)))) << bad;
    EXPECT_THROW(c.check(boost::any(3)), boost::bad_any_cast);
}

TEST(ValuesConstraint, EmptyListRejectsEverything) {
    ValuesConstraint<std::string> c(std::vector<std::string>{});
    // With no values the description is wholly empty, without brackets or type name.
    EXPECT_EQ(c.description(), "");
    EXPECT_FALSE(c.check(boost::any(std::string())));
}

// An empty list passes because no element breaks the rule, and repeated elements are fine. One
// unknown element fails the whole list, and a bare string is the wrong type.
TEST(VectorOfValuesConstraint, EveryElementMustBeAllowed) {
    const std::vector<std::string> models{"Linear", "Linear Minimal Peaks", "Enhanced Cubic"};
    VectorOfValuesConstraint<std::string> c(models);
    EXPECT_EQ(c.description(),
              "[Linear,Linear Minimal Peaks,Enhanced Cubic] (" + typeName(typeid(std::vector<std::string>)) + ")");
    using L = std::vector<std::string>;
    struct Case {
        L value;
        bool ok;
    } cases[] = {
        {{}, true},
        {{"Enhanced Cubic", "Linear"}, true},
        {{"Enhanced Cubic", "Enhanced Cubic"}, true},
        {{"Linear", "enhanced cubic"}, false},
        {{"Linear "}, false},
        {{""}, false},
    };
    for (const auto& k : cases) EXPECT_EQ(c.check(boost::any(k.value)), k.ok) << k.value.size();
    EXPECT_THROW(c.check(boost::any(std::string("Linear"))), boost::bad_any_cast);

    VectorOfValuesConstraint<std::string> none(L{});
    EXPECT_EQ(none.description(), "");
    EXPECT_TRUE(none.check(boost::any(L{})));
    EXPECT_FALSE(none.check(boost::any(L{"Linear"})));
}

TEST(TypeName, StableReadableNames) {
    EXPECT_EQ(typeName(typeid(int)), "int");
    EXPECT_EQ(typeName(typeid(double)), "double");
    EXPECT_EQ(typeName(typeid(bool)), "bool");
    // This is the type an empty boost::any reports.
    EXPECT_EQ(typeName(typeid(void)), "void");
    EXPECT_EQ(typeName(typeid(std::string)), "std::string");
    // The spacing is part of the expected text, which also appears in descriptions of list
    // constraints.
    EXPECT_EQ(typeName(typeid(std::vector<std::string>)), "std::vector<std::string, std::allocator<std::string > >");
}
