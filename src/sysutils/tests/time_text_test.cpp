/*
 * Pins the exact text that the time formatter gives and the round trips of the UTF-8 and UTF-16
 * conversions. Fixed times go through the two `toIsoExtendedString` overloads and the append
 * functions beneath them, so those results don't depend on the clock. The current-time functions
 * are checked under a changed TZ, which is state of the whole process: a `WithTimeZone` must be
 * alive before the clock is read and until the last check that uses the zone. Refused options and
 * malformed text are expected to throw.
 */
#include "vexo/sys/time_text.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>
#include <utf8.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace {

using namespace vexo::sys;
using boost::posix_time::hours;
using boost::posix_time::microseconds;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

TEST(IsoText, SixOptionsOfPosixTimes) {
    const ptime t = time_from_string("2019-05-03 14:22:07.123456");
    const ptime midnight = time_from_string("2019-01-01 00:00:00");
    // The fraction is one microsecond short of the next second: milliseconds are cut, 999999 /
    // 1000 = 999, where rounding would have to carry into 10:00:02.
    const ptime almost = time_from_string("2019-01-01 10:00:01") + microseconds(999999);
    struct Case {
        ptime t;
        int option;
        const char* text;
    };
    // Options are sums of bits: 1 puts a T between date and time, 2 adds six digits of fraction, 4
    // adds three. So 5 = 4 + 1 gives a T and milliseconds, and a zero fraction is still written
    // out as .000.
    const Case cases[] = {
        {t, 0, "2019-05-03 14:22:07"},
        {t, 1, "2019-05-03T14:22:07"},
        {t, 2, "2019-05-03 14:22:07.123456"},
        {t, 3, "2019-05-03T14:22:07.123456"},
        {t, 4, "2019-05-03 14:22:07.123"},
        {t, 5, "2019-05-03T14:22:07.123"},
        {midnight, 5, "2019-01-01T00:00:00.000"},
        {midnight, 1, "2019-01-01T00:00:00"},
        {almost, 4, "2019-01-01 10:00:01.999"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(posix::toIsoExtendedString(c.t, static_cast<posix::FormatOption::type>(c.option)), c.text);
    }
}

TEST(IsoText, SpecialValuesAndRefusedOptions) {
    using boost::date_time::special_values;
    for (int option = 0; option <= 5; ++option) {
        const auto o = static_cast<posix::FormatOption::type>(option);
        EXPECT_EQ(posix::toIsoExtendedString(ptime(boost::date_time::not_a_date_time), o), "not-a-date-time");
        EXPECT_EQ(posix::toIsoExtendedString(ptime(boost::date_time::neg_infin), o), "-infinity");
        EXPECT_EQ(posix::toIsoExtendedString(ptime(boost::date_time::pos_infin), o), "+infinity");
    }
    // The time passed is itself a special value, so this also holds the order of the checks: a bad
    // option throws before the special word could be returned.
    for (int option : {6, 7, -1}) {
        try {
            posix::toIsoExtendedString(ptime(boost::date_time::not_a_date_time),
                                       static_cast<posix::FormatOption::type>(option));
            FAIL() << option;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid format option (value: " + std::to_string(option) + ")");
        }
    }
}

TEST(IsoText, DurationsAndOffsets) {
    std::string s;
    // `append_iso_time` drops the sign; a caller that needs one writes it itself, as
    // `append_iso_tz_string` does.
    date_time::internal::append_iso_time(-(hours(1) + minutes(30)), s, posix::FormatOption::SpaceSeparated);
    EXPECT_EQ(s, "01:30:00");
    s.clear();
    // Hours aren't wrapped at 24, and two digits are a minimum width, so 123 stays whole.
    date_time::internal::append_iso_time(hours(123) + seconds(5), s, posix::FormatOption::SpaceSeparated);
    EXPECT_EQ(s, "123:00:05");
    struct Case {
        boost::posix_time::time_duration offset;
        const char* text;
    };
    // Negative offsets with minutes are the delicate ones: -05:30 is -330 minutes, the hours cut
    // to -5, and -330 + 300 leaves -30, written without its sign. Rounding the hours down to -6
    // would give other digits.
    const Case cases[] = {{hours(0), "+00:00"},
                          {-(hours(5) + minutes(30)), "-05:30"},
                          {-(hours(1) + minutes(30)), "-01:30"},
                          {hours(2), "+02:00"},
                          {hours(5) + minutes(45), "+05:45"}};
    for (const auto& c : cases) {
        // The function appends, so the text of the previous case has to go first.
        s.clear();
        local_time::append_iso_tz_string(c.offset, s);
        EXPECT_EQ(s, c.text);
    }
}

TEST(IsoText, ZonedTimesCarryTheirOffset) {
    using namespace boost::local_time;
    // Boost reads the sign as ISO does, +02:00 being east, and the time given to `local_date_time`
    // is UTC: 12:22:07 there becomes 14:22:07 on the wall.
    time_zone_ptr zone(new posix_time_zone("CET+02:00"));
    const local_date_time t(time_from_string("2019-05-03 12:22:07.123456"), zone);
    EXPECT_EQ(local_time::toIsoExtendedString(t, local_time::FormatOption::TSeparatedMilliseconds),
              "2019-05-03T14:22:07.123+02:00");
    EXPECT_EQ(local_time::toIsoExtendedString(t, local_time::FormatOption::SpaceSeparated),
              "2019-05-03 14:22:07+02:00");
    // A special value is only its word, with no offset after it.
    EXPECT_EQ(local_time::toIsoExtendedString(local_date_time(boost::date_time::not_a_date_time),
                                              local_time::FormatOption::TSeparated),
              "not-a-date-time");
    EXPECT_THROW(local_time::toIsoExtendedString(t, static_cast<local_time::FormatOption::type>(6)),
                 std::runtime_error);
}

// Runs a test body with TZ set to a fixed zone, restoring the previous zone after.
class WithTimeZone {
public:
    explicit WithTimeZone(const char* tz) {
        // Copied into a string because `setenv` may invalidate what `getenv` returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // A TZ that was unset is unset again rather than made empty, since the C library treats the
    // two differently; `tzset` then makes it take up the restored value.
    ~WithTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ wasn't set before.
    boost::optional<std::string> old_;
};

TEST(IsoText, CurrentLocalTimeUnderANonUtcZone) {
    struct Case {
        const char* tz;
        const char* suffix;
        // Signed as in ISO, against the sign in `tz`: XST-05:30 lies east, so 5 * 60 + 30 = 330.
        long minutesEast;
    };
    // POSIX zone texts count west of Greenwich as positive.
    const Case cases[] = {{"XST-05:30", "+05:30", 330}, {"YST+03", "-03:00", -180}, {"UTC0", "+00:00", 0}};
    // Time read now, as opposed to off by a zone's hours: the slack is no measure of speed.
    const long slackSeconds = 60;
    for (const auto& c : cases) {
        // Ends with each pass of the loop, so each case saves and restores the zone the process
        // started with.
        WithTimeZone zone(c.tz);
        const auto utcBefore = boost::posix_time::microsec_clock::universal_time();
        const auto now = local_time::currentLocalDateTime();
        const std::string text = local_time::toIsoExtendedString(now, local_time::FormatOption::TSeparatedMilliseconds);
        EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
            << text;
        // The offset is the last six characters: a sign, two digits, a colon, two digits.
        EXPECT_EQ(text.substr(text.size() - 6), c.suffix) << c.tz;
        EXPECT_EQ((now.local_time() - now.utc_time()).total_seconds(), c.minutesEast * 60);
        EXPECT_LT((now.utc_time() - utcBefore).total_seconds(), slackSeconds);

        const auto local = posix::currentLocalTime();
        const auto expected = boost::posix_time::microsec_clock::universal_time() + minutes(c.minutesEast);
        // Ignoring the zone would be off by 10800 s for YST+03 and 19800 s for XST-05:30, far
        // beyond the slack. UTC0 can't show such an error; it covers the zero offset.
        EXPECT_LT(std::abs((expected - local).total_seconds()), slackSeconds) << c.tz;
        // Ten characters of date, one separator and fifteen of time with microseconds.
        EXPECT_EQ(posix::toIsoExtendedString(local, posix::FormatOption::SpaceSeparatedMicroseconds).size(), 26u);
    }
}

TEST(TextConversion, RoundTripsAndInvalidInput) {
    // The literal is split before the "e" because a hex escape takes every hex digit that follows:
    // \x9Fe would be read as one escape.
    const std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xF0\x9F\x98\x80";  // with a character outside the BMP
    const std::wstring wide = native_to_utf16(text.data(), text.data() + text.size());
    EXPECT_EQ(wide.size(), 8u);  // six characters, one surrogate pair
    EXPECT_EQ(utf16_to_native(wide.data(), wide.data() + wide.size()), text);
    EXPECT_EQ(native_to_utf16(text.data(), text.data()), L"");
    EXPECT_EQ(utf16_to_native(wide.data(), wide.data()), "");

    // 0x81 is a continuation byte with no lead byte before it. The range ends at `bad + 3`,
    // leaving out the terminating null.
    const char bad[] = "a\x81z";
    EXPECT_THROW(native_to_utf16(bad, bad + 3), utf8::exception);
    // 0xD800 opens a surrogate pair, and L'b' can't close it.
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b'};
    EXPECT_THROW(utf16_to_native(lone, lone + 3), utf8::exception);

    EXPECT_EQ(details::do_get_codepage(NativeEncodingOption::AnsiCodePage), 0u);
    EXPECT_EQ(details::do_get_codepage(NativeEncodingOption::OemCodePage), 1u);
    try {
        // A value outside the enumeration has to reach the default branch and be named in the
        // message.
        details::do_get_codepage(static_cast<NativeEncodingOption::type>(3));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid native encoding option (ordinal value: 3)");
    }
}

}  // namespace
