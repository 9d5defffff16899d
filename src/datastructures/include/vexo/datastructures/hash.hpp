#pragma once
// Reproducible 64-bit hash values of numeric record members, combined into a
// running seed. The logged result hashes of clustering and de-isotoping use them.
//
//   std::uint64_t seed = 0;
//   hashCombine(seed, hashValue(peak.mz));
//   hashCombineMember(seed, interval);    // lower end, then upper end

#include "vexo/datastructures/table/table.hpp"

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>

namespace vexo::algorithm {

/// Mixes the member hash k into seed (the 64-bit MurmurHash2-style combine).
constexpr void hashCombine(std::uint64_t& seed, std::uint64_t k) {
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    k *= m;
    k ^= k >> 47;
    k *= m;
    seed ^= k;
    seed *= m;
    seed += 0xe6546b64ULL;
}

/// The 32-bit pattern, zero-extended; both zeros hash to 0.
constexpr std::uint64_t hashValue(float v) {
    return v == 0.0f ? 0u : static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(v));
}
/// The 64-bit pattern; both zeros hash to 0.
constexpr std::uint64_t hashValue(double v) { return v == 0.0 ? 0u : std::bit_cast<std::uint64_t>(v); }
/// An integer hashes to its own value (modulo 2^64).
template <std::integral T>
constexpr std::uint64_t hashValue(T v) {
    return static_cast<std::uint64_t>(v);
}

/// The 64-bit FNV-1a offset basis and prime.
inline constexpr std::uint64_t kFnv1aOffset = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv1aPrime = 0x100000001b3ULL;

/// 64-bit FNV-1a over bytes.
constexpr std::uint64_t fnv1a(const unsigned char* bytes, std::size_t n) {
    std::uint64_t h = kFnv1aOffset;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= bytes[i];
        h *= kFnv1aPrime;
    }
    return h;
}
/// 64-bit FNV-1a over the little-endian bytes of an integer.
template <std::integral T>
constexpr std::uint64_t fnv1aHash(T v) {
    std::uint64_t h = kFnv1aOffset;
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        h ^= static_cast<std::uint64_t>(u & 0xffu);
        h *= kFnv1aPrime;
        if constexpr (sizeof(T) > 1) u = static_cast<std::make_unsigned_t<T>>(u >> 8);
    }
    return h;
}

/// Combines a member into seed: numbers by hashValue, intervals as two members.
inline void hashCombineMember(std::uint64_t& seed, float v) { hashCombine(seed, hashValue(v)); }
inline void hashCombineMember(std::uint64_t& seed, double v) { hashCombine(seed, hashValue(v)); }
template <std::integral T>
void hashCombineMember(std::uint64_t& seed, T v) {
    hashCombine(seed, hashValue(v));
}
template <class T>
void hashCombineMember(std::uint64_t& seed, const ClosedInterval<T>& interval) {
    hashCombineMember(seed, interval.lower);
    hashCombineMember(seed, interval.upper);
}

}  // namespace vexo::algorithm
