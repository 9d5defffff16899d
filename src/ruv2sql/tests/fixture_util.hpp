#pragma once
// Small byte-level fixtures for the block readers.

#include <boost/filesystem.hpp>

#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ruvtest {

namespace fs = boost::filesystem;

/// Little-endian byte builder with patchable fields.
class Bytes {
public:
    template <class T>
    Bytes& put(T v) {
        const auto* p = reinterpret_cast<const unsigned char*>(&v);
        data.insert(data.end(), p, p + sizeof(T));
        return *this;
    }
    Bytes& u8(std::uint8_t v) { return put(v); }
    Bytes& u16(std::uint16_t v) { return put(v); }
    Bytes& u32(std::uint32_t v) { return put(v); }
    Bytes& u64(std::uint64_t v) { return put(v); }
    Bytes& zeros(std::size_t n) {
        data.insert(data.end(), n, 0);
        return *this;
    }
    Bytes& text(const std::string& s) {
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& append(const Bytes& other) {
        data.insert(data.end(), other.data.begin(), other.data.end());
        return *this;
    }
    /// Resource header: size, type, version.
    Bytes& header(std::uint32_t size, std::uint16_t type, std::uint16_t version = 0xBFA0) {
        return u32(size).u16(type).u16(version);
    }
    template <class T>
    void patch(std::size_t at, T v) {
        std::memcpy(data.data() + at, &v, sizeof(T));
    }
    /// Sets the size field of the resource starting at `at` to the bytes from there to the end.
    void closeResource(std::size_t at) { patch<std::uint32_t>(at, static_cast<std::uint32_t>(data.size() - at)); }
    std::size_t size() const { return data.size(); }

    std::vector<unsigned char> data;
};

/// A scratch directory named "ruv-test-…" (the cache-location tests tell these
/// apart from the files the library leaves in the temporary directory).
struct TempDir : vexo::testing::ScratchDirectory {
    TempDir() : ScratchDirectory("ruv-test") {}
};

using vexo::testing::messageOf;

}  // namespace ruvtest
