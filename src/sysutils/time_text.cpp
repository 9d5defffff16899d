/*
 * Turns Boost times into ISO 8601 style text, reads the current local time, and converts between
 * UTF-8 and UTF-16. Both `toIsoExtendedString` overloads refuse a bad option first, then answer
 * special values with a fixed word, and only then take the time apart into date and time of day.
 * The append helpers add to the caller's string without clearing it, and none of them checks the
 * option again. The current-time functions depend on the process's time zone as the C library sees
 * it.
 */
#include "vexo/sys/time_text.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <utf8.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace vexo::sys {
namespace {

// Pads with zeros up to `width`, which is a minimum: 5 at width 2 gives 05, while 123 stays 123.
// Callers pass absolute values, because a minus sign would land after the zeros.
void appendNumber(std::string& out, long long value, int width) {
    // The longest `long long` takes 20 characters with its sign, so the conversion can't run out
    // of room and `ec` needs no check.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    for (int pad = width - static_cast<int>(end - buffer); pad > 0; --pad) out.push_back('0');
    out.append(buffer, end);
}

// Keeps out 6 and 7, where the bits for milliseconds and microseconds are both set;
// `append_iso_time` would quietly write those as milliseconds.
void checkOption(int option) {
    if (option < 0 || option > 5) {
        VEXO_THROW(std::runtime_error("Invalid format option (value: " + std::to_string(option) + ")"));
    }
}

// Only for special values: an ordinary time would come out as +infinity.
const char* specialWord(const boost::posix_time::ptime& t) {
    if (t.is_not_a_date_time()) return "not-a-date-time";
    if (t.is_neg_infinity()) return "-infinity";
    return "+infinity";
}

void appendDateTime(const boost::gregorian::date& date, const boost::posix_time::time_duration& timeOfDay,
                    posix::FormatOption::type option, std::string& out) {
    date_time::internal::append_iso_date(date, out);
    out.push_back((option & 1) != 0 ? 'T' : ' ');
    date_time::internal::append_iso_time(timeOfDay, out, option);
}

}  // namespace

namespace date_time::internal {

void append_iso_date(const boost::gregorian::date& d, std::string& out) {
    const auto ymd = d.year_month_day();
    appendNumber(out, static_cast<int>(ymd.year), 4);
    out.push_back('-');
    appendNumber(out, static_cast<int>(ymd.month), 2);
    out.push_back('-');
    appendNumber(out, static_cast<int>(ymd.day), 2);
}

// Writes the size of the duration without its sign. Division and remainder both cut toward zero,
// so for -90 minutes the hours are -1 and the minutes -90 % 60 = -30, and the absolute values give
// 01:30:00. Hours run past 23 unwrapped.
void append_iso_time(const boost::posix_time::time_duration& d, std::string& out, posix::FormatOption::type option) {
    const long long us = d.total_microseconds();
    appendNumber(out, std::llabs(us / 3600000000LL), 2);
    out.push_back(':');
    appendNumber(out, std::llabs((us / 60000000LL) % 60), 2);
    out.push_back(':');
    appendNumber(out, std::llabs((us / 1000000LL) % 60), 2);
    if ((option & 4) != 0) {
        out.push_back('.');
        // Cuts rather than rounds, so 999999 microseconds give 999 and never a fourth digit or a
        // carry.
        appendNumber(out, std::llabs(us % 1000000LL) / 1000, 3);
    } else if ((option & 2) != 0) {
        out.push_back('.');
        appendNumber(out, std::llabs(us % 1000000LL), 6);
    }
}

}  // namespace date_time::internal

namespace posix {

std::string toIsoExtendedString(const boost::posix_time::ptime& t, FormatOption::type option) {
    checkOption(option);
    // Has to come before `date()` and `time_of_day()`, as a special value has no calendar fields
    // to format.
    if (t.is_special()) return specialWord(t);
    std::string out;
    // The longest form with a four-digit year: 10 for the date, 1 for the separator, 15 for the
    // time.
    out.reserve(26);
    appendDateTime(t.date(), t.time_of_day(), option, out);
    return out;
}

boost::posix_time::ptime currentLocalTime() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    // One clock reading supplies both parts, so the microseconds belong to the same second that
    // `localtime_r` converts.
    const auto sinceEpoch = duration_cast<microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000000);
    const long long micros = sinceEpoch % 1000000;
    std::tm tm{};
    if (::localtime_r(&seconds, &tm) == nullptr) {
        VEXO_THROW(std::runtime_error("could not convert calendar time to local time"));
    }
    // `tm_year` counts from 1900 and `tm_mon` from 0.
    const boost::gregorian::date day(static_cast<unsigned short>(tm.tm_year + 1900),
                                     static_cast<unsigned short>(tm.tm_mon + 1),
                                     static_cast<unsigned short>(tm.tm_mday));
    return boost::posix_time::ptime(day, boost::posix_time::hours(tm.tm_hour) + boost::posix_time::minutes(tm.tm_min) +
                                             boost::posix_time::seconds(tm.tm_sec) +
                                             boost::posix_time::microseconds(micros));
}

}  // namespace posix

namespace local_time {

void append_iso_tz_string(const boost::posix_time::time_duration& offset, std::string& out) {
    const long long us = offset.total_microseconds();
    // The sign is taken from the whole offset, not from the hours: for -30 minutes the hours are
    // 0, and only this keeps the text at -00:30.
    out.push_back(us < 0 ? '-' : '+');
    const long long hours = us / 3600000000LL;
    appendNumber(out, std::llabs(hours), 2);
    out.push_back(':');
    // Takes the signed hours back out of the signed minutes: -330 - (-5 * 60) = -30, written as
    // 30. Seconds in an offset are dropped.
    appendNumber(out, std::llabs(us / 60000000LL - hours * 60), 2);
}

std::string toIsoExtendedString(const boost::local_time::local_date_time& t, FormatOption::type option) {
    checkOption(option);
    const auto utc = t.utc_time();
    if (utc.is_special()) return specialWord(utc);
    const auto wall = t.local_time();
    std::string out;
    out.reserve(32);
    appendDateTime(wall.date(), wall.time_of_day(), option, out);
    // The difference is the zone's offset at this very moment, daylight saving included.
    append_iso_tz_string(wall - utc, out);
    return out;
}

boost::local_time::local_date_time currentLocalDateTime() {
    const auto utc = boost::posix_time::microsec_clock::universal_time();
    using adjustor = boost::date_time::c_local_adjustor<boost::posix_time::ptime>;
    // Local time is derived from the same UTC reading, so no time passes between the two and their
    // difference is the offset alone.
    const auto local = adjustor::utc_to_local(utc);
    std::string zoneText;
    append_iso_tz_string(local - utc, zoneText);
    // Boost's zone texts take the offset with the ISO sign ("+02:00" is east).
    boost::local_time::time_zone_ptr zone(new boost::local_time::posix_time_zone("UTC" + zoneText));
    // The zone is a fixed offset without daylight saving rules. It is right for this moment, but a
    // time computed from the result across a clock change keeps the old offset.
    return boost::local_time::local_date_time(utc, zone);
}

}  // namespace local_time

namespace details {
unsigned do_get_codepage(NativeEncodingOption::type option) {
    // Switches on the integer so that values outside the enumeration are handled and reported by
    // the default branch.
    switch (static_cast<int>(option)) {
        case NativeEncodingOption::AnsiCodePage: return 0;
        case NativeEncodingOption::OemCodePage: return 1;
        case NativeEncodingOption::FileApiCodePage: return 0;  // file names are UTF-8 like everything else
        default:
            VEXO_THROW(std::runtime_error(
                "Invalid native encoding option (ordinal value: " + std::to_string(static_cast<int>(option)) + ")"));
    }
}
}  // namespace details

std::wstring native_to_utf16(const char* first, const char* last, NativeEncodingOption::type option) {
    // Called only for its exception; the number is dropped and the conversion is the same for each
    // valid option. Standing before the empty-range return, it refuses a bad option for empty text
    // too.
    details::do_get_codepage(option);
    std::wstring out;
    if (first == last) return out;
    try {
        ::utf8::utf8to16(first, last, std::back_inserter(out));
    } catch (const ::utf8::invalid_utf8& e) {
        VEXO_THROW(e);
    } catch (const ::utf8::not_enough_room& e) {
        VEXO_THROW(e);
    } catch (const ::utf8::invalid_code_point& e) {
        VEXO_THROW(e);
    }
    return out;
}

std::string utf16_to_native(const wchar_t* first, const wchar_t* last, NativeEncodingOption::type option) {
    details::do_get_codepage(option);
    std::string out;
    if (first == last) return out;
    // `wchar_t` has 32 bits on Linux, while the library looks at only the low 16 of each unit:
    // 0x1F600 would pass as 0xF600, another character. Such values are refused before anything is
    // converted.
    for (const wchar_t* p = first; p != last; ++p) {
        if (static_cast<unsigned long>(*p) > 0xFFFFul)
            VEXO_THROW(::utf8::invalid_utf16(static_cast<std::uint16_t>(*p)));
    }
    // Every unit now fits 16 bits; what can still fail is the pairing of surrogates.
    try {
        ::utf8::utf16to8(first, last, std::back_inserter(out));
    } catch (const ::utf8::invalid_utf16& e) {
        VEXO_THROW(e);
    } catch (const ::utf8::invalid_code_point& e) {
        VEXO_THROW(e);
    }
    return out;
}

}  // namespace vexo::sys
