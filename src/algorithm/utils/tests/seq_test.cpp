/*
 * Checks the generated values for rising, falling and zero steps, the exceptions for steps of the
 * wrong sign, and the stop when a step no longer changes the value.
 */
#include "vexo/algorithm/utils/seq.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using vexo::algorithm::utils::seq;

TEST(Seq, Values) {
    // The leftover 99 shows that earlier contents are dropped.
    std::vector<double> out{99};
    seq(0, 4, 1, out);
    EXPECT_EQ(out, (std::vector<double>{0, 1, 2, 3, 4}));
    seq(0, 0.5, 1, out);
    EXPECT_EQ(out, (std::vector<double>{0}));
    seq(5, 0, 0, out);
    EXPECT_EQ(out, (std::vector<double>{5}));
    seq(3, 1, -1, out);
    EXPECT_EQ(out, (std::vector<double>{3, 2, 1}));
    // 0.25 is exact in binary, so repeated addition reaches 1 without rounding.
    seq(0, 1, 0.25, out);
    EXPECT_EQ(out, (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
}

TEST(Seq, Errors) {
    std::vector<double> out;
    try {
        seq(0, 1, -1, out);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "size > 1, by <= 0 and from <= to");
    }
    try {
        seq(1, 0, 1, out);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "size > 1, by >= 0 and from > to");
    }
    EXPECT_THROW(seq(0, 10, -1, out), std::length_error);
    EXPECT_THROW(seq(0, 2, -1, out), std::length_error);  // quotient -2
}

TEST(Seq, StepTooSmallToAdvanceStops) {
    std::vector<double> out;
    seq(1e16, 1e16 + 4, 1, out);  // 1e16 + 1 rounds back to 1e16
    EXPECT_FALSE(out.empty());
    EXPECT_LE(out.size(), 5u);
}
