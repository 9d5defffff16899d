/*
 * Turns path bytes into wide text and back without losing bytes that are not UTF-8. Valid
 * sequences become code points, and each bad byte becomes one low surrogate that carries its
 * value, which decoded UTF-8 cannot yield.
 */
#include "vexo/sys/path_text.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <utf8.h>

#include <iterator>
#include <stdexcept>

namespace vexo::sys {
namespace {

static_assert(sizeof(wchar_t) == 4, "wide paths hold UTF-32 code points");

constexpr char32_t kEscapeBase = 0xDC00;

}  // namespace

std::wstring pathBytesToWide(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    auto position = bytes.begin();
    while (position != bytes.end()) {
        const auto invalid = ::utf8::find_invalid(position, bytes.end());
        ::utf8::utf8to32(position, invalid, std::back_inserter(out));
        if (invalid == bytes.end()) break;
        // A bad sequence starts at 0x80 or above, so byte 0xFF becomes 0xDCFF; only that byte is
        // consumed, and decoding resumes right after it.
        out.push_back(static_cast<wchar_t>(kEscapeBase + static_cast<unsigned char>(*invalid)));
        position = invalid + 1;
    }
    return out;
}

std::string wideToPathBytes(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (const wchar_t unit : wide) {
        const auto code = static_cast<char32_t>(unit);
        // Tested before the validity check, which refuses surrogates: 0xDCFF gives back byte 0xFF,
        // while 0xDC41 throws.
        if (code >= kEscapeBase + 0x80 && code <= kEscapeBase + 0xFF) {
            out.push_back(static_cast<char>(code - kEscapeBase));
        } else if (::utf8::internal::is_code_point_valid(code)) {
            ::utf8::append(code, std::back_inserter(out));
        } else {
            VEXO_THROW(std::invalid_argument("A wide path holds a code point that is no character"));
        }
    }
    return out;
}

}  // namespace vexo::sys
