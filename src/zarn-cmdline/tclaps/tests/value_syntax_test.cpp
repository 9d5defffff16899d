// Reading option values from text, and writing list values back.

#include "vexo/zarn/tclaps/arg_exception.hpp"
#include "vexo/zarn/tclaps/value_syntax.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <stdexcept>

namespace {

using TCLAPS::ValueExtractor;

const char* const kListFormat =
    "Error while parsing vector input. Lists must have the format (1,2,3), lists of lists (1,2,3;4,5;;6,7,8,9)";

/// The error text of reading `text` as T, or "" when it reads.
template <class T>
std::string readError(const std::string& text, T* result = nullptr) {
    T value{};
    try {
        ValueExtractor::extractValue(value, text);
    } catch (const TCLAPS::ArgParseException& e) {
        EXPECT_EQ(e.id(), "undefined");
        return e.error();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    if (result != nullptr) *result = value;
    return "";
}

TEST(ValueSyntax, Integers) {
    struct Case {
        const char* text;
        int value;
        const char* error;
    };
    const Case cases[] = {
        {"12", 12, ""},
        {" 12", 12, ""},
        {"-7", -7, ""},
        {"12 ", 0, "More than one valid value parsed from string '12 '"},
        {"1.5", 0, "More than one valid value parsed from string '1.5'"},
        {"abc", 0, "Couldn't read argument value from string 'abc'"},
        {"", 0, "Couldn't read argument value from string ''"},
        {"99999999999", 0, "Couldn't read argument value from string '99999999999'"},
    };
    for (const Case& c : cases) {
        int value = 0;
        EXPECT_EQ(readError<int>(c.text, &value), c.error) << c.text;
        if (*c.error == '\0') {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(ValueSyntax, DoublesAndStrings) {
    double d = 0;
    EXPECT_EQ(readError<double>("0.05", &d), "");
    EXPECT_EQ(d, 0.05);
    EXPECT_EQ(readError<double>("1e-3", &d), "");
    EXPECT_EQ(d, 1e-3);
    EXPECT_EQ(readError<double>("+2", &d), "");
    EXPECT_EQ(d, 2.0);
    EXPECT_EQ(readError<double>("1.7976931348623157e+308", &d), "");
    EXPECT_EQ(d, std::numeric_limits<double>::max());
    EXPECT_EQ(readError<double>("abc"), "Couldn't read argument value from string 'abc'");
    // A decimal comma reads as two values; the refusal says how to write it.
    EXPECT_EQ(readError<double>("0,02"),
              "More than one valid value parsed from string '0,02': use a decimal point ('0.02')");
    EXPECT_EQ(readError<double>("-1,5e3"),
              "More than one valid value parsed from string '-1,5e3': use a decimal point ('-1.5e3')");
    EXPECT_EQ(readError<double>("1,2,3"), "More than one valid value parsed from string '1,2,3'");
    EXPECT_EQ(readError<double>("0.5 1"), "More than one valid value parsed from string '0.5 1'");

    std::string s;
    EXPECT_EQ(readError<std::string>("a b c", &s), "");
    EXPECT_EQ(s, "a b c");
    EXPECT_EQ(readError<std::string>(""), "Couldn't read argument value from string ''");
    EXPECT_EQ(readError<std::string>("a\nb"), "More than one valid value parsed from string 'a\nb'");
}

TEST(ValueSyntax, FlatLists) {
    std::vector<int> ints;
    EXPECT_EQ(readError<std::vector<int>>("(1,2,3)", &ints), "");
    EXPECT_EQ(ints, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(readError<std::vector<int>>("()", &ints), "");
    EXPECT_TRUE(ints.empty());
    EXPECT_EQ(readError<std::vector<int>>("(1,2", &ints), "");
    EXPECT_EQ(ints, (std::vector<int>{1, 2}));

    const std::pair<const char*, std::string> failures[] = {
        {"(", "Couldn't read argument value from string '('"},
        {"1,2", kListFormat},
        {"(1,2) ", kListFormat},
        {" (1,2)", kListFormat},
        {"(1)(2)", "More than one valid value parsed from string '(1)(2)'"},
        {"(1,,2)", "Could not parse \"\" as a int"},
        {"(1, 2)", "Could not parse \" 2\" as a int"},
        {"(7.5)", "Could not parse \"7.5\" as a int"},
    };
    for (const auto& [text, error] : failures) EXPECT_EQ(readError<std::vector<int>>(text), error) << text;
    EXPECT_EQ(readError<std::vector<double>>("(x)"), "Could not parse \"x\" as a double");
}

TEST(ValueSyntax, ListsOfLists) {
    using Lists = std::vector<std::vector<double>>;
    Lists lists;
    EXPECT_EQ(readError<Lists>("(1,2,3;4,5;;6,7,8,9)", &lists), "");
    EXPECT_EQ(lists, (Lists{{1, 2, 3}, {4, 5}, {}, {6, 7, 8, 9}}));
    EXPECT_EQ(readError<Lists>("(1,2;)", &lists), "");
    EXPECT_EQ(lists, (Lists{{1, 2}, {}}));
    // "()" is no reference list at all, not one empty list.
    EXPECT_EQ(readError<Lists>("()", &lists), "");
    EXPECT_TRUE(lists.empty());
    EXPECT_EQ(readError<Lists>("(;)", &lists), "");
    EXPECT_EQ(lists, (Lists{{}, {}}));
    EXPECT_EQ(readError<Lists>("(1,a)"), "Could not parse \"a\" as a double");
}

TEST(ValueSyntax, WrittenListsReadBack) {
    using Lists = std::vector<std::vector<double>>;
    const auto write = [](const auto& value) {
        std::ostringstream os;
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Lists>) {
            TCLAPS::writeListOfLists(os, value);
        } else {
            TCLAPS::writeList(os, value);
        }
        return os.str();
    };
    EXPECT_EQ(write(std::vector<int>{1, -2, 3}), "(1,-2,3)");
    EXPECT_EQ(write(std::vector<int>{}), "()");
    EXPECT_EQ(write(std::vector<double>{0.5, 0.1}), "(0.5,0.10000000000000001)");
    EXPECT_EQ(
        write(std::vector<double>{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}),
        "(inf,-inf)");
    EXPECT_EQ(write(Lists{{1, 2, 3}, {4, 5}, {}, {6, 7, 8, 9}}), "(1,2,3;4,5;;6,7,8,9)");
    EXPECT_EQ(write(Lists{}), "()");

    for (const Lists& lists : {Lists{{622.0290, 922.0098, 1221.9906}}, Lists{{1}, {}, {2, 3}}, Lists{},
                               Lists{{0.1}, {1e-300, 1.7976931348623157e308}}}) {
        Lists back{{42}};
        ASSERT_EQ(readError<Lists>(write(lists), &back), "") << write(lists);
        EXPECT_EQ(back, lists) << write(lists);
    }
}

TEST(ValueSyntax, NumberTexts) {
    EXPECT_EQ(TCLAPS::numberText(-5), "-5");
    EXPECT_EQ(TCLAPS::numberText(0.05), "0.050000000000000003");
    EXPECT_EQ(TCLAPS::numberText(std::numeric_limits<double>::max()), "1.7976931348623157e+308");
    EXPECT_EQ(TCLAPS::numberText(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(TCLAPS::numberText(-std::numeric_limits<double>::quiet_NaN()), "-nan");
}

}  // namespace
