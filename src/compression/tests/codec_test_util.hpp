/*
 * Helpers shared by the codec tests: they run one compression through the ICompressor interface
 * and return the result as an independent vector, or build byte buffers from integer literals.
 */
#pragma once

#include <vexo/compression/compressor.hpp>

#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexo::compression::testing {

inline std::vector<unsigned char> encodeInt32(ICompressor& c, const std::vector<std::int32_t>& v) {
    unsigned char* out = nullptr;
    unsigned int size = 0;
    c.CompressInt32(v.data(), static_cast<unsigned>(v.size()), &out, &size);
    // Copied at once, because out points into the codec's buffer and the next compression call
    // would invalidate it.
    return std::vector<unsigned char>(out, out + size);
}
inline std::vector<unsigned char> encodeUInt32(ICompressor& c, const std::vector<std::uint32_t>& v) {
    unsigned char* out = nullptr;
    unsigned int size = 0;
    c.CompressUInt32(v.data(), static_cast<unsigned>(v.size()), &out, &size);
    return std::vector<unsigned char>(out, out + size);
}

using vexo::testing::messageOf;

inline std::vector<unsigned char> bytes(std::initializer_list<int> b) {
    std::vector<unsigned char> v;
    for (int x : b) v.push_back(static_cast<unsigned char>(x));
    return v;
}

}  // namespace vexo::compression::testing
