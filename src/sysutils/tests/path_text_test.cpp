#include "vexo/sys/path_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vexo::sys::pathBytesToWide;
using vexo::sys::wideToPathBytes;

// Every name comes back byte for byte; valid UTF-8 reads as its characters.
TEST(PathText, NamesComeBackByteForByte) {
    struct Case {
        std::string bytes;
        std::wstring wide;
    };
    const std::vector<Case> cases = {
        {"", L""},
        {"/data/run 1.d", L"/data/run 1.d"},
        {"/data/caf\xc3\xa9.d", L"/data/caf\u00e9.d"},                      // UTF-8
        {"/data/caf\xe9.d", L"/data/caf\xdce9.d"},                          // Latin-1
        {"\xff\xfe", L"\xdcff\xdcfe"},                                      // no UTF-8 at all
        {"a\xe2\x82", L"a\xdce2\xdc82"},                                    // a cut sequence
        {"\xed\xa0\x80", L"\xdced\xdca0\xdc80"},                            // an encoded surrogate
        {"\xf0\x9f\x98\x80\x80", std::wstring(L"\U0001F600") + L"\xdc80"},  // a stray continuation
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(pathBytesToWide(c.bytes), c.wide);
        EXPECT_EQ(wideToPathBytes(c.wide), c.bytes);
    }
}

TEST(PathText, CodePointsThatAreNoCharacterAreRefused) {
    EXPECT_THROW(wideToPathBytes(std::wstring(1, static_cast<wchar_t>(0xD800))), std::invalid_argument);
    EXPECT_THROW(wideToPathBytes(std::wstring(1, static_cast<wchar_t>(0xDC10))), std::invalid_argument);
    EXPECT_THROW(wideToPathBytes(std::wstring(1, static_cast<wchar_t>(0x110000))), std::invalid_argument);
}

}  // namespace
