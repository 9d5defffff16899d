/*
 * Checks the rules a single parameter keeps on its own, outside any set: which names it accepts,
 * how it renders itself as text and when it takes a new value. The constructor applies the name
 * check and the constraint check, so a bad declaration fails before an object exists. Later writes
 * go through setValue, which compares the type, then the constraint, and changes nothing if either
 * refuses. The exception texts embed the parameter's own description, so a change to that format
 * reaches the messages as well.
 */
#include "vexo/nupf/parameters/parameter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace vexo::nupf;

namespace {
// Holds an int and has no constraint, so any exception from here concerns the name.
Parameter makeInt(const std::string& name, int value = 3) {
    return Parameter(name, "H", boost::any(value), true, nullptr);
}
}  // namespace

TEST(ParameterName, AcceptedNames) {
    // Underscore, hyphen, caret and inner spaces are accepted besides letters and digits, and so
    // is an empty name.
    for (const char* name : {"minClusterSize", "mz_tolerance", "a-b", "x^2", "two words", ""}) {
        EXPECT_NO_THROW(makeInt(name)) << name;
    }
}

TEST(ParameterName, RejectedNamesReportTheCharacterCode) {
    // The first offending character is reported, so "a[0]" gives 91 for the opening bracket. The
    // code is printed as a signed char: the UTF-8 byte 0xc3 is 195, which becomes 195 - 256 = -61.
    struct Case {
        std::string name;
        std::string message;
    } cases[] = {
        {" lead", "Parameter name cannot begin with a space."},
        {"a.b", "Parameter contains character '46' which is neither alphanumeric nor a space."},
        {"a\tb", "Parameter contains character '9' which is neither alphanumeric nor a space."},
        {"\xc3\xa4x", "Parameter contains character '-61' which is neither alphanumeric nor a space."},
        {"a[0]", "Parameter contains character '91' which is neither alphanumeric nor a space."},
    };
    for (const auto& c : cases) {
        try {
            makeInt(c.name);
            // Records the failure without leaving the loop, so the remaining names are still
            // tried.
            ADD_FAILURE() << "accepted " << c.name;
        } catch (const SpecificationException& e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_NE(e.kind().find("improperly defined by the developer."), std::string::npos);
            EXPECT_EQ(std::string(e.what()), e.parameterText() + " -- " + c.message);
        }
    }
}

TEST(Parameter, DescriptionText) {
    Parameter p("minClusterSize", "H", boost::any(3), true, nullptr);
    EXPECT_EQ(p.toString(),
              "{\"name\":\"minClusterSize\" , \"desc\":\"H\" , \"required\":true , \"hidden\":false , "
              "\"type\":\"int\" , \"constraint\":null , \"value\":3}");
    Parameter q("f", "say \"x\"", boost::any(std::string("v")), false,
                std::make_shared<ValuesConstraint<std::string>>(std::vector<std::string>{"v"}));
    q.setHidden();
    // The argument is inserted between brackets without quotes, unlike the parameter's own
    // constraint. Quotes within the description are copied as they stand.
    EXPECT_EQ(q.toString("in [1,2] (int)"),
              "{\"name\":\"f\" , \"desc\":\"say \"x\"\" , \"required\":false , \"hidden\":true , "
              "\"type\":\"std::string\" , \"constraint\":\"[v] (std::string)\" , "
              "\"dependent constraints\":[in [1,2] (int)] , \"value\":\"v\"}");
    // An empty boost::any reports the type void, and there is no value to print.
    Parameter e("e", "", boost::any(), false, nullptr);
    EXPECT_NE(e.toString().find("\"type\":\"void\""), std::string::npos);
    EXPECT_NE(e.toString().find("\"value\":unprintable type"), std::string::npos);
}

TEST(Parameter, ValueTexts) {
    // Scalars and vectors are formatted differently: 0.5 alone gives "0.5" but inside a vector
    // "0.500000", and true alone gives "true" but inside a vector "1". An empty string vector
    // still shows one pair of quotes, an empty int vector just the brackets.
    struct Case {
        boost::any value;
        std::string text;
    } cases[] = {
        {true, "true"},
        {0.5, "0.5"},
        {0.00001, "1e-05"},
        {2.5f, "2.5"},
        {-7, "-7"},
        {std::uint64_t{18446744073709551615ull}, "18446744073709551615"},
        {std::string("a b"), "\"a b\""},
        {std::vector<bool>{true, false}, "[1 , 0]"},
        {std::vector<int>{1, 2}, "[1 , 2]"},
        {std::vector<double>{0.5}, "[0.500000]"},
        {std::vector<float>{0.25f, 1.0f}, "[0.250000 , 1.000000]"},
        {std::vector<std::uint64_t>{4}, "[4]"},
        {std::vector<std::string>{"a", "b"}, "[\"a\",\"b\"]"},
        {std::vector<std::string>{}, "[\"\"]"},
        {std::vector<int>{}, "[]"},
        {std::vector<std::vector<int>>{{1}}, "unprintable type"},
        {boost::any(), "unprintable type"},
    };
    for (const auto& c : cases) EXPECT_EQ(Parameter::valueText(c.value), c.text) << c.text;
}

TEST(Parameter, ConstraintViolationMessages) {
    auto range = std::make_shared<RangeConstraint<int>>(1, 100);
    // The initial value is checked too: 0 lies below the lower bound of 1.
    EXPECT_THROW(Parameter("n", "d", boost::any(0), false, range), ParameterException);
    Parameter p("n", "<description>", boost::any(5), false, range);
    try {
        p.setValue(boost::any(107));
        FAIL();
    } catch (const ParameterException& e) {
        EXPECT_EQ(e.kind(), "ParameterException");
        // The text in the exception was made before the catch, yet it equals p.toString() now
        // because the refused 107 left the old value 5 in place.
        EXPECT_EQ(std::string(e.what()), p.toString() + " -- Value '107' does not meet constraint: in [1,100] (int)");
    }
    ParameterException a("m1", "t1", "k");
    // Kept to compare addresses: the pointer must stay the same over repeated calls and its text
    // must survive the making of a second exception, so the text cannot live in a shared buffer.
    const char* firstWhat = a.what();
    ParameterException b("m2", "t2", "k");
    EXPECT_STREQ(a.what(), "t1 -- m1");
    EXPECT_EQ(firstWhat, a.what());
    EXPECT_STREQ(b.what(), "t2 -- m2");
}

TEST(Parameter, RejectedValuesLeaveValueAndFlag) {
    Parameter p("x", "d", boost::any(1.5), false, std::make_shared<RangeConstraint<double>>(0.0, 2.0));
    // 1.0f and the int 1 lie within the range but are refused, as types must match exactly. 3.0
    // has the right type and fails on the constraint.
    struct Case {
        boost::any value;
        std::string expected;
    } cases[] = {
        {boost::any(), "Parameter::setValue: argument 'x' is an empty boost::any!"},
        {boost::any(1.0f), "Parameter::setValue: types don't match for argument 'x'"},
        {boost::any(1), "Parameter::setValue: types don't match for argument 'x'"},
        {boost::any(3.0), "does not meet constraint"},
    };
    for (const auto& c : cases) {
        try {
            p.setValue(c.value);
            ADD_FAILURE() << c.expected;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
        // Checked after every refusal: value and set flag both stay as they were.
        EXPECT_EQ(boost::any_cast<double>(p.getValue()), 1.5);
        EXPECT_FALSE(p.isSet());
    }
    // The upper bound belongs to the range.
    p.setValue(boost::any(2.0));
    EXPECT_TRUE(p.isSet());
    // Declared without a value, its type is void, which no int matches.
    Parameter v("v", "void", boost::any(), false, nullptr);
    EXPECT_THROW(v.setValue(boost::any(1)), std::runtime_error);
}
