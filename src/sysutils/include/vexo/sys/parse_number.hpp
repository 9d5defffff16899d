#pragma once
// Numbers read from text alike in every locale of the process: parseNumber for a text
// that must be one number as a whole (metadata values, file contents, options), and
// parseLeadingNumber for text formats whose numbers are defined by the C library's
// lenient reading (a numeric prefix, 0 when there is none). Both are built on std::from_chars,
// so the decimal separator is always '.', whatever LC_NUMERIC says.

#include <algorithm>
#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace vexo::sys {

/// The types the readers handle: the integer types other than bool, and floating point.
template <class T>
concept Number = (std::integral<T> && !std::same_as<T, bool>) || std::floating_point<T>;

/// The types parseLeadingNumber handles (the C library reads signed values that way).
template <class T>
concept SignedNumber = std::signed_integral<T> || std::floating_point<T>;

namespace detail {

template <Number T>
std::from_chars_result fromChars(const char* first, const char* last, T& value, bool hex = false) {
    if constexpr (std::floating_point<T>) {
        return std::from_chars(first, last, value, hex ? std::chars_format::hex : std::chars_format::general);
    } else {
        return std::from_chars(first, last, value);
    }
}

/// White space as the "C" locale's isspace has it.
constexpr bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool isDigit(char c, bool hex) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

/// Whether a floating-point pattern that from_chars found out of range is too large
/// (rather than too small) for the type: from_chars leaves the value untouched then, and
/// the C library's answer differs (infinity against zero). The order of magnitude is the
/// place of the first significant digit relative to the point plus the exponent; only
/// its sign matters because out-of-range values are hundreds of decades from zero.
constexpr bool tooLarge(const char* first, const char* last, bool hex) {
    long long order = 0;
    bool significant = false;
    bool afterPoint = false;
    const char* p = first;
    for (; p != last && (isDigit(*p, hex) || *p == '.'); ++p) {
        if (*p == '.') {
            afterPoint = true;
            continue;
        }
        if (*p != '0') significant = true;
        if (significant && !afterPoint) ++order;
        if (!significant && afterPoint) --order;
    }
    if (hex) order *= 4;  // the exponent of a hexadecimal number counts binary places
    long long exponent = 0;
    if (p != last) {
        ++p;  // 'e' or 'p'
        bool negative = false;
        if (p != last && (*p == '+' || *p == '-')) negative = *p++ == '-';
        constexpr long long kExponentCap = 1LL << 40;  // far beyond any type's range; no overflow of the sum
        for (; p != last && isDigit(*p, false); ++p) exponent = std::min(exponent * 10 + (*p - '0'), kExponentCap);
        if (negative) exponent = -exponent;
    }
    return order + exponent > 0;
}

}  // namespace detail

/// The number that the whole of `text` spells, or nothing. Accepted: an optional sign
/// ('+', or '-' where T holds negative values; one sign only), then decimal digits; for
/// floating point also a decimal point '.', an exponent ("2.5e-3") and the notations
/// "inf", "infinity" and "nan" (any case). Refused: an empty text, white space or any
/// other character anywhere, hexadecimal, and a value outside T's range (for floating
/// point a magnitude that overflows, or a non-zero value that would round to zero).
/// Independent of the process locale; thread-safe; throws nothing.
template <Number T>
std::optional<T> parseNumber(std::string_view text) noexcept {
    const char* first = text.data();
    const char* const last = first + text.size();
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') return std::nullopt;
    }
    T value{};
    const auto [end, ec] = detail::fromChars(first, last, value);
    if (ec != std::errc() || end != last) return std::nullopt;
    return value;
}

/// The number at the start of `text` as the C library's strtol (base 10) and strtod
/// read it in the "C" locale, whatever the locale of the process:
/// leading white space skipped, an optional sign, the longest prefix that forms a number
/// (for floating point also a hexadecimal "0x1.8p3", "inf" and "nan"), anything after it
/// ignored, 0 when there is none. A value beyond T's range saturates: integers to T's
/// limits, floating point to infinity when too large and to zero when too small (both
/// with the sign). For the text formats whose numbers are defined that way; elsewhere
/// prefer parseNumber, which reports what it cannot read. Thread-safe; throws nothing.
template <SignedNumber T>
T parseLeadingNumber(std::string_view text) noexcept {
    const char* first = text.data();
    const char* const last = first + text.size();
    while (first != last && detail::isCSpace(*first)) ++first;
    bool negative = false;
    if (first != last && (*first == '+' || *first == '-')) negative = *first++ == '-';
    if (first == last || *first == '+' || *first == '-') return T{};

    if constexpr (std::floating_point<T>) {
        const bool hex = last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X') &&
                         (detail::isDigit(first[2], true) || first[2] == '.');
        const char* const body = hex ? first + 2 : first;
        T magnitude{};
        const auto [end, ec] = detail::fromChars(body, last, magnitude, hex);
        if (ec == std::errc::result_out_of_range) {
            magnitude = detail::tooLarge(body, end, hex) ? std::numeric_limits<T>::infinity() : T{};
        } else if (ec != std::errc()) {
            magnitude = T{};  // "0x" without hexadecimal digits reads as its "0"
        }
        return negative ? -magnitude : magnitude;
    } else {
        // The sign goes back in front so that the most negative value reads too.
        T value{};
        const auto [end, ec] = std::from_chars(negative ? first - 1 : first, last, value);
        if (ec == std::errc::result_out_of_range) {
            return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
        }
        return ec == std::errc() ? value : T{};
    }
}

}  // namespace vexo::sys
