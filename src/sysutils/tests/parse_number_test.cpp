// Reading numbers: the strict whole-text reader and the C library's prefix reading,
// both independent of the process locale.
#include "vexo/sys/parse_number.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace {

using vexo::sys::parseLeadingNumber;
using vexo::sys::parseNumber;

/// Switches LC_ALL for the scope; `active()` is false when the locale is not installed.
class ScopedLocale {
public:
    // A null locale name only asks for the current one. The answer is copied into a string because
    // a later setlocale call may overwrite the storage it points to.
    explicit ScopedLocale(const char* name) : previous_(std::setlocale(LC_ALL, nullptr)) {
        // When the locale is not installed, setlocale returns null and changes nothing, so the
        // destructor then merely sets the same locale again.
        active_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
    // A copy would restore the locale a second time, possibly in the middle of another scope.
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
    bool active() const { return active_; }

private:
    std::string previous_;
    bool active_ = false;
};

// Plain == would fail for two NaNs and would let 0.0 pass for -0.0. Rows such as "nan" and "-0"
// need both distinctions.
bool sameDouble(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

TEST(ParseNumber, WholeTextIntegers) {
    struct Case {
        const char* text;
        std::optional<int> value;
    };
    // An empty optional means refused. The limits of int are accepted and one step beyond them is
    // not: 2147483647 reads, 2147483648 does not.
    const Case cases[] = {
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<int>::min()},
        {"2147483648", {}},
        {"-2147483649", {}},
        {"", {}},
        {"+", {}},
        {"-", {}},
        {" 1", {}},
        {"1 ", {}},
        {"1.5", {}},
        {"+-1", {}},
        {"--1", {}},
        {"++1", {}},
        {"0x10", {}},
        {"1e3", {}},
        {"12a", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseNumber<int>(c.text), c.value) << '"' << c.text << '"';
    }
    EXPECT_EQ(parseNumber<unsigned>("4294967295"), 4294967295u);
    EXPECT_EQ(parseNumber<unsigned>("4294967296"), std::nullopt);
    // A minus sign is refused for unsigned types, where strtoul would wrap the value round.
    EXPECT_EQ(parseNumber<unsigned>("-1"), std::nullopt);
    EXPECT_EQ(parseNumber<unsigned>("+7"), 7u);
    EXPECT_EQ(parseNumber<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parseNumber<std::uint8_t>("256"), std::nullopt);
}

TEST(ParseNumber, WholeTextFloatingPoint) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // Values out of range are refused at both ends, 1e400 as well as 1e-400, while 4.9e-324, the
    // smallest subnormal double, still reads.
    const Case cases[] = {
        {"1.5", 1.5},
        {"-2.5e-3", -2.5e-3},
        {".5", 0.5},
        {"1.", 1.0},
        {"+1e3", 1000.0},
        {"12", 12.0},
        {"4.9e-324", 4.9e-324},
        {"1,5", {}},
        {"1e400", {}},
        {"-1e400", {}},
        {"1e-400", {}},
        {"0x1p3", {}},
        {" 1", {}},
        {"1 ", {}},
        {"1e", {}},
        {".", {}},
        {"", {}},
        {"+-1", {}},
        {"abc", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseNumber<double>(c.text), c.value) << '"' << c.text << '"';
    }
    EXPECT_EQ(parseNumber<double>("-inf"), -std::numeric_limits<double>::infinity());
    // NaN is unequal to itself, so it can't be compared as an optional; the assertion also guards
    // the dereference below.
    ASSERT_TRUE(parseNumber<double>("NaN"));
    EXPECT_TRUE(std::isnan(*parseNumber<double>("NaN")));
    EXPECT_EQ(parseNumber<float>("3.25"), 3.25f);
    // 1e39 fits a double but exceeds the largest float, about 3.4e38: the range is that of the
    // type asked for.
    EXPECT_EQ(parseNumber<float>("1e39"), std::nullopt);
}

// The C library itself, in the "C" locale, is the reference for the prefix reading.
TEST(ParseLeadingNumber, ReadsAsTheCLibraryDoesInTheCLocale) {
    // strtod follows the process locale, so it is a fixed reference only while "C" is set.
    ScopedLocale classic("C");
    const char* const texts[] = {
        "  12.5abc",
        "-3",
        "+4.25",
        "1e400",
        "-1e400",
        "1e-400",
        "-1e-400",
        "0x1.8p3",
        "-0x10",
        "0x",
        "0xg",
        "0x.8",
        "inf",
        "-Infinity",
        "nan",
        ".",
        "",
        "abc",
        "\t\n 7",
        "+-3",
        "--3",
        "1e",
        "1.5e+",
        "12,5",
        ".5",
        "1.",
        "4.9e-324",
        "2e-324",
        "-0",
        "0.000123e-320",
        "123456789012345678901234567890",
        "\v\f\r-8e2x",
    };
    for (const char* text : texts) {
        EXPECT_PRED2(sameDouble, parseLeadingNumber<double>(text), std::strtod(text, nullptr)) << '"' << text << '"';
    }
    // Base 10 throughout: "0x10" gives 0, since reading stops at the x, and "1e3" gives 1. Texts
    // without digits give 0.
    const char* const integers[] = {"  42x", "-17", "+5",   "+-5", "",    "x",   "2147483647", "-2147483648",
                                    "0x10",  "\v3", "12.9", "-0",  "1e3", "   ", "+",          "-"};
    for (const char* text : integers) {
        // strtol returns a long, so the cast is exact only for rows that fit an int. Larger values
        // are checked against the limits below instead.
        EXPECT_EQ(parseLeadingNumber<int>(text), static_cast<int>(std::strtol(text, nullptr, 10)))
            << '"' << text << '"';
    }
    // Beyond the type's range: its limits.
    EXPECT_EQ(parseLeadingNumber<int>("99999999999"), std::numeric_limits<int>::max());
    EXPECT_EQ(parseLeadingNumber<int>("-99999999999"), std::numeric_limits<int>::min());
    EXPECT_EQ(parseLeadingNumber<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
}

TEST(ParseNumbers, DecimalCommaLocaleChangesNothing) {
    ScopedLocale german("de_DE.UTF-8");
    // Without the locale strtod would still read 1.5 and the assertion below would fail, so the
    // test is skipped.
    if (!german.active()) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);  // the fault the readers avoid
    EXPECT_EQ(parseNumber<double>("1.5"), 1.5);
    EXPECT_EQ(parseNumber<double>("1,5"), std::nullopt);
    EXPECT_EQ(parseLeadingNumber<double>("13.0033548351"), 13.0033548351);
    // The comma ends the prefix, leaving 1, whereas the whole-text reader above refuses the same
    // text.
    EXPECT_EQ(parseLeadingNumber<double>("1,5"), 1.0);
}

}  // namespace
