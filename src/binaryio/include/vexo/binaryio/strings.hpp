#pragma once
// Strings and arrays of scalars in binary records.
//
// A string is either "CString-ASCII" (magic, length counting a terminating NUL,
// the characters, the NUL) or "std_string_ascii" (magic, count, the characters).
// An array of scalars is the "CArray" tag 0xBFA00001, the element count and the
// elements in one block.

#include "vexo/binaryio/binary_base.hpp"
#include "vexo/binaryio/magic_number.hpp"
#include "vexo/binaryio/scalars.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vexo::binaryio {

IBinaryBase& operator>>(IBinaryBase& in, std::string& text);

/// Writes a "CString-ASCII" string.
OBinaryBase& operator<<(OBinaryBase& out, const std::string& text);

/// The "CArray" tag (an explicit value, registered under that name).
const MagicNumber& arrayMagic();

template <BinaryScalar T>
IBinaryBase& operator>>(IBinaryBase& in, std::vector<T>& values) {
    in >> expected(arrayMagic());
    const std::uint64_t count = readContainerSize(in);
    checkedByteCount(in, count, sizeof(T));
    // A stream of unknown size could still claim more than it holds: grow with the
    // data actually read instead of allocating the claimed size up front.
    constexpr std::uint64_t step = std::max<std::uint64_t>(1, maxReadAhead / sizeof(T));
    std::vector<T> result;
    std::uint64_t done = 0;
    while (done < count) {
        const std::uint64_t n = std::min(step, count - done);
        result.resize(static_cast<std::size_t>(done + n));
        in.read(reinterpret_cast<unsigned char*>(result.data() + done), n * sizeof(T));
        done += n;
    }
    values = std::move(result);
    return in;
}

template <BinaryScalar T>
OBinaryBase& operator<<(OBinaryBase& out, const std::vector<T>& values) {
    out << arrayMagic();
    writeContainerSize(out, values.size());
    if (!values.empty()) {
        out.write(reinterpret_cast<const unsigned char*>(values.data()), values.size() * sizeof(T));
    }
    return out;
}

}  // namespace vexo::binaryio
