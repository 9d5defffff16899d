#pragma once
// ISO 8601 extended time texts and conversion between UTF-16 and the native
// 8-bit encoding (UTF-8 on this platform).

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <string>

namespace vexo::sys {

namespace posix {
/// Bit 0: 'T' instead of a blank between date and time; bit 1: microseconds;
/// bit 2: milliseconds (wins over bit 1). 6 and 7 are refused.
struct FormatOption {
    enum type {
        SpaceSeparated = 0,
        TSeparated = 1,
        SpaceSeparatedMicroseconds = 2,
        TSeparatedMicroseconds = 3,
        SpaceSeparatedMilliseconds = 4,
        TSeparatedMilliseconds = 5
    };
};

/// Text of a UTC or unzoned time, e.g. "2019-05-03 14:22:07.123456" (option 2).
std::string toIsoExtendedString(const boost::posix_time::ptime& t, FormatOption::type option);

/// The current local wall-clock time with microseconds. Throws std::runtime_error
/// "could not convert calendar time to local time" when the conversion fails.
boost::posix_time::ptime currentLocalTime();
}  // namespace posix

namespace local_time {
using FormatOption = posix::FormatOption;

/// Wall-clock text followed by the UTC offset, e.g. "2019-05-03T14:22:07.123+02:00".
std::string toIsoExtendedString(const boost::local_time::local_date_time& t, FormatOption::type option);

/// Appends "+HH:MM" / "-HH:MM" for an offset.
void append_iso_tz_string(const boost::posix_time::time_duration& offset, std::string& out);

/// The current time in a fixed-offset zone whose offset is the present
/// difference between local time and UTC.
boost::local_time::local_date_time currentLocalDateTime();
}  // namespace local_time

namespace date_time::internal {
/// Appends YYYY-MM-DD.
void append_iso_date(const boost::gregorian::date& d, std::string& out);
/// Appends HH:MM:SS with the fraction the option asks for; negative durations
/// are written without a sign.
void append_iso_time(const boost::posix_time::time_duration& d, std::string& out, posix::FormatOption::type option);
}  // namespace date_time::internal

/// Which 8-bit encoding a conversion uses. On this platform all three are UTF-8.
struct NativeEncodingOption {
    enum type { AnsiCodePage = 0, OemCodePage = 1, FileApiCodePage = 2 };
};

namespace details {
/// Code-page number of an option (0 for ANSI, 1 for OEM); other values throw
/// std::runtime_error "Invalid native encoding option (ordinal value: N)".
unsigned do_get_codepage(NativeEncodingOption::type option);
}  // namespace details

/// Native text in [first, last) to UTF-16 (one code unit per wchar_t).
/// Invalid input throws a utf8::exception.
std::wstring native_to_utf16(const char* first, const char* last,
                             NativeEncodingOption::type option = NativeEncodingOption::AnsiCodePage);
/// UTF-16 text in [first, last) to native text. Invalid input throws a utf8::exception.
std::string utf16_to_native(const wchar_t* first, const wchar_t* last,
                            NativeEncodingOption::type option = NativeEncodingOption::AnsiCodePage);

}  // namespace vexo::sys
