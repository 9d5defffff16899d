/*
 * Checks the run search around a chosen sample with a table of curves, then the early return and
 * the two exceptions. The outputs are filled with values no case expects from a successful search,
 * so the checks also reveal whether a call wrote to them.
 */
#include "vexo/algorithm/utils/saturation_plateau.hpp"

#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

using vexo::algorithm::utils::characterizeSaturationPlateau;

TEST(SaturationPlateau, RunsAroundThePointOfInterest) {
    const std::vector<double> x{0, 1, 2, 3, 4, 5, 6};
    // When found is false, first and last still equal poi, because both are assigned before the
    // walk; only centre keeps its start value.
    struct Case {
        std::vector<double> y;
        std::uint64_t poi;
        bool found;
        std::uint64_t first, last;
        double centre;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{1, 2, 5, 5, 5, 2, 1}, 3, true, 2, 4, 3.0},        // three equal tops
        {{1, 2, 5, 5, 5, 2, 1}, 2, true, 2, 4, 3.0},        // from the run's first sample
        {{1, 2, 3, 5, 3, 2, 1}, 3, false, 3, 3, -1.0},      // a single top
        {{7, 7, 7, 1, 2, 3, 4}, 2, true, 1, 2, 1.5},        // sample 0 is never examined on the way left
        {{7, 7, 7, 1, 2, 3, 4}, 0, true, 0, 2, 1.0},        // ... but a run starting at 0 reaches right
        {{1, 2, 3, 4, 9, 9, 9}, 5, true, 4, 6, 5.0},        // the run reaches the last sample
        {{1, 2, nan, nan, 3, 2, 1}, 2, false, 2, 2, -1.0},  // NaN equals nothing
    };
    for (const auto& c : cases) {
        // A centre of -1 lies outside x, so it can only survive when the function did not compute
        // one.
        double centre = -1.0;
        std::uint64_t first = 99, last = 99;
        EXPECT_EQ(characterizeSaturationPlateau(x, c.y, c.poi, centre, first, last), c.found);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
        EXPECT_DOUBLE_EQ(centre, c.centre);
    }
}

TEST(SaturationPlateau, EmptyInputAndErrors) {
    double centre = -1.0;
    std::uint64_t first = 99, last = 99;
    // Index 0 is already out of range for an empty x, yet nothing is thrown because the empty
    // check comes first.
    EXPECT_FALSE(characterizeSaturationPlateau({}, {}, 0, centre, first, last));
    EXPECT_EQ(first, 99u);
    EXPECT_EQ(last, 99u);
    using vexo::testing::messageOf;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  characterizeSaturationPlateau({0, 1}, {1}, 0, centre, first, last);
              }),
              "x.size() != y.size()");
    // Index 2 equals the size and is therefore the first one rejected.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  characterizeSaturationPlateau({0, 1}, {1, 2}, 2, centre, first, last);
              }),
              "i_poi >= x.size()");
}
