/*
 * Pins the hash functions to fixed results, so that a change in mixing, byte order or number
 * conversion is noticed. Values are first turned into 64-bit numbers by hashValue, and
 * hashCombineMember folds members into a running seed. That makes the order of the calls part of
 * the result.
 */
#include "vexo/datastructures/hash.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vexo::algorithm;

// Golden values computed independently of this code (arbitrary-precision arithmetic modulo 2^64).
TEST(Hash, MixAndByteHashGoldenValues) {
    std::uint64_t seed = 0;
    hashCombine(seed, 1);
    EXPECT_EQ(seed, 0xbbddcb5b9bc10e60ULL);

    seed = 0;
    hashCombineMember(seed, 100.25);
    hashCombineMember(seed, 42);
    EXPECT_EQ(seed, 0x88b01964f4531348ULL);

    seed = 0;
    hashCombineMember(seed, ClosedInterval<float>{1.5f, 2.5f});
    EXPECT_EQ(seed, 0x7ef68d7339202300ULL);

    EXPECT_EQ(fnv1aHash(std::uint64_t{1}), 0x89cd31291d2aefa4ULL);
    EXPECT_EQ(fnv1aHash(std::int32_t{-2}), 0x7053767088d9a6c0ULL);
    // With no bytes to read, the result is the standard 64-bit FNV offset basis.
    EXPECT_EQ(fnv1a(nullptr, 0), 0xcbf29ce484222325ULL);
    // The bytes of 1 with the lowest first: hashing an integer must equal hashing its
    // little-endian bytes.
    const unsigned char le[] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(fnv1a(le, 8), fnv1aHash(std::uint64_t{1}));
}

TEST(Hash, MemberValues) {
    EXPECT_EQ(hashValue(0.0f), 0u);
    // Negative zero differs from zero in its sign bit yet compares equal, so both must hash alike.
    EXPECT_EQ(hashValue(-0.0f), 0u);
    EXPECT_EQ(hashValue(-0.0), 0u);
    EXPECT_EQ(hashValue(1.0f), 0x3f800000u);
    EXPECT_EQ(hashValue(-1.0f), 0xbf800000u);  // zero-extended, not sign-extended
    EXPECT_EQ(hashValue(1.0), 0x3ff0000000000000ULL);
    EXPECT_EQ(hashValue(std::int64_t{-1}), ~std::uint64_t{0});
    EXPECT_EQ(hashValue(7u), 7u);
}

TEST(Hash, SignedZerosAgreeAndIntervalEndsAreOrdered) {
    auto recordHash = [](float a, double b) {
        std::uint64_t seed = 0;
        hashCombineMember(seed, a);
        hashCombineMember(seed, b);
        return seed;
    };
    EXPECT_EQ(recordHash(0.0f, 3.0), recordHash(-0.0f, 3.0));
    EXPECT_EQ(recordHash(1.0f, 0.0), recordHash(1.0f, -0.0));
    EXPECT_NE(recordHash(1.0f, 3.0), recordHash(3.0f, 1.0));

    // Both intervals hold the same two numbers, so only the order of the ends can separate the
    // hashes.
    std::uint64_t forward = 0, swapped = 0;
    hashCombineMember(forward, ClosedInterval<float>{1.0f, 2.0f});
    hashCombineMember(swapped, ClosedInterval<float>{2.0f, 1.0f});
    EXPECT_NE(forward, swapped);
}

}  // namespace
