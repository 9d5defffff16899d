/*
 * Reads strings in two tagged layouts and writes one of them. The tag read first picks the layout,
 * the length is checked against the stream, and the characters then arrive in blocks. The caller's
 * string is assigned only after the whole record was read, so a failure leaves it as it was.
 */
#include "vexo/binaryio/strings.hpp"

#include <boost/throw_exception.hpp>

namespace vexo::binaryio {
namespace {

const MagicNumber& cstringMagic() {
    static const MagicNumber magic("CString-ASCII");
    return magic;
}

const MagicNumber& stdStringMagic() {
    static const MagicNumber magic("std_string_ascii", MagicNumber::unregistered);
    return magic;
}

/// Reads `count` characters; grows with the data read so that a corrupt length
/// cannot force a huge allocation.
std::string readCharacters(IBinaryBase& in, std::uint64_t count) {
    checkedByteCount(in, count, 1);
    std::string text;
    std::uint64_t done = 0;
    // A count of 2500000 is read in blocks of 1048576, 1048576 and 402848 characters.
    while (done < count) {
        const std::uint64_t n = std::min(maxReadAhead, count - done);
        text.resize(static_cast<std::size_t>(done + n));
        in.read(text.data() + done, n);
        done += n;
    }
    return text;
}

}  // namespace

// The hash of "CArray" is 0xBFA1D266, so this value has to be given explicitly.
const MagicNumber& arrayMagic() {
    static const MagicNumber magic(0xBFA00001u, "CArray");
    return magic;
}

IBinaryBase& operator>>(IBinaryBase& in, std::string& text) {
    std::uint32_t found = 0;
    in >> found;
    if (found == cstringMagic().value()) {
        const std::uint64_t length = readContainerSize(in);
        // Without this check, length - 1 below would wrap to 2^64 - 1.
        if (length == 0) {
            BOOST_THROW_EXCEPTION(BinaryFailure("Terminated string of length 0 has no room for its NUL",
                                                make_error_code(StreamError::Unspecified)));
        }
        checkedByteCount(in, length, 1);
        std::string characters = readCharacters(in, length - 1);
        unsigned char nul = 0;
        in.read(&nul, 1);
        text = std::move(characters);
    } else if (found == stdStringMagic().value()) {
        if (in.hasLargeContainerSizes()) {
            BOOST_THROW_EXCEPTION(BinaryFailure("Incompatible container size alignment"));
        }
        std::uint32_t count = 0;
        in >> count;
        text = readCharacters(in, count);
    } else {
        // Always throws here, because found was already compared with this value.
        cstringMagic().assertMagicIs(found);
    }
    return in;
}

OBinaryBase& operator<<(OBinaryBase& out, const std::string& text) {
    out << cstringMagic();
    // "abc" is written with length 4, an empty string with length 1.
    writeContainerSize(out, static_cast<std::uint64_t>(text.size()) + 1);
    out.write(text.data(), text.size());
    const unsigned char nul = 0;
    out.write(&nul, 1);
    return out;
}

}  // namespace vexo::binaryio
