/*
 * Pins the voltage ramp, and the transformator built on it, to numbers that can be worked out by
 * hand. The ramp tests come first, because the transformator tests take its line from scan to
 * voltage as given and start from exampleTrafo. Literals are compared exactly; tolerances appear
 * just for round trips and for continuity at the ends of the model. The tables of rejected input
 * compare the exception text word for word, so rewording a message or reordering the checks shows
 * up here.
 */
#include "vexo/calibration/tims/transformator.hpp"

#include "test_transformators.hpp"

#include <vexo/testing/exceptions.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace vexo::calibration::tims;
using vexo::calibration::tims::testing::exampleTrafo;
using vexo::calibration::tims::testing::OtherStrategy;
using vexo::testing::messageOf;

// The line runs through (2, 200 V) and (10, 40 V), since the end scan is ndelay + ncycles. The
// slope is (200 - 40) / (2 - 10) = -20 V per scan and the intercept 200 + 2 * 20 = 240 V, so 160 V
// lies at scan 4.
TEST(LinearVoltageRampTest, WorkedExample) {
    const LinearVoltageRamp ramp(2, 8, 200.0, 40.0);
    EXPECT_EQ(ramp.slope, -20.0);
    EXPECT_EQ(ramp.intercept, 240.0);
    EXPECT_EQ(ramp.getVoltage(2), 200.0);
    EXPECT_EQ(ramp.getVoltage(10), 40.0);
    EXPECT_EQ(ramp.getScanNumber(160.0), 4.0);
    EXPECT_FALSE(ramp.isNegative());
    EXPECT_EQ(ramp.toString(), "[ LinearVoltageRamp: ndelay = 2, ncycles = 8, voltage = 200 ... 40 (pol=+) ]");
    EXPECT_EQ(LinearVoltageRamp(0, 4, -200.0, -40.25).toString(),
              "[ LinearVoltageRamp: ndelay = 0, ncycles = 4, voltage = -200 ... -40.25 (pol=-) ]");
}

TEST(LinearVoltageRampTest, InvalidRampsInCheckOrder) {
    struct Case {
        int ndelay, ncycles;
        double vstart, vend;
        const char* message;
    };
    // Early rows break several rules at once, so the message shows which check runs first: row one
    // also has a bad ncycles and ndelay, yet the equal voltages are reported. A start of 0 counts
    // as negative mode, so 0 to -10 fails on direction, while 0 to 10 gets past that and fails on
    // the product of the voltages.
    const Case cases[] = {
        {-1, 0, 100, 100, "Vend must be != Vstart."},
        {-1, 0, 200, 40, "ncycles must be > 0."},
        {-1, 1, 200, 40, "ndelay must be >= 0."},
        {0, 1, 40, 200, "Ramp in positive mode must be decreasing."},
        {0, 1, -40, -200, "Ramp in negative mode must be increasing."},
        {0, 1, 0, -10, "Ramp in negative mode must be increasing."},
        {0, 1, 0, 10, "Voltage ramp has zero crossing (not allowed)."},
        {0, 1, 10, 0, "Voltage ramp has zero crossing (not allowed)."},
        {0, 1, 10, -10, "Voltage ramp has zero crossing (not allowed)."},
        {0, 1, -10, 10, "Voltage ramp has zero crossing (not allowed)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { LinearVoltageRamp(c.ndelay, c.ncycles, c.vstart, c.vend); }),
                  c.message);
    }
}

TEST(LinearVoltageRampTest, EqualityComparesTheDefiningValuesExactly) {
    const LinearVoltageRamp a(2, 8, 200.0, 40.0);
    EXPECT_TRUE(a == LinearVoltageRamp(2, 8, 200.0, 40.0));
    EXPECT_FALSE(a == LinearVoltageRamp(3, 8, 200.0, 40.0));
    EXPECT_FALSE(a == LinearVoltageRamp(2, 9, 200.0, 40.0));
    // nextafter moves the voltage by one representable step, which a comparison with a tolerance
    // would miss.
    EXPECT_FALSE(a == LinearVoltageRamp(2, 8, std::nextafter(200.0, 300.0), 40.0));
    EXPECT_FALSE(a == LinearVoltageRamp(2, 8, 200.0, std::nextafter(40.0, 0.0)));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN end voltage passes the constructor because its comparisons with NaN are all false. For
    // the same reason the ramp is not equal to itself.
    const LinearVoltageRamp n(2, 8, 200.0, nan);
    EXPECT_FALSE(n == n);
}

TEST(LinearVoltageRampTransformatorTest, WorkedExample) {
    const auto t = exampleTrafo();
    EXPECT_EQ(t->getStrategy(), 2);
    EXPECT_EQ(t->getDegree(), 1);
    // The transit time is taken off before the ramp is read: 4.5 - 0.5 = 4, which gives 160 V.
    EXPECT_EQ(t->scanNumberToVoltage(4.5), 160.0);
    EXPECT_EQ(t->voltageToScanNumber(160.0), 4.5);
    // The ramp covers scans 2 to 10; shifted by 0.5 that is 2.5 to 10.5, rounded outwards to 2 and
    // 11.
    EXPECT_EQ(t->getScanNumberRange(), std::make_pair(2, 11));
    // 1 / (100 / 160 + 0.2) = 1 / 0.825 = 1.2121...
    const double ook0 = t->voltageToOneOverK0(160.0);
    EXPECT_EQ(ook0, 1.2121212121212122);
    EXPECT_EQ(t->oneOverK0ToVoltage(ook0), 160.0);
    EXPECT_EQ(t->scanNumberToOneOverK0(4.5), ook0);
    EXPECT_EQ(t->oneOverK0ToScanNumber(ook0), 4.5);
    EXPECT_EQ(t->voltageToOneOverK0(300.0), 1.8888888888888888);
    EXPECT_EQ(t->getCoefficients(), (std::vector<double>{0.2, 100.0, 50.0, 250.0}));

    // Ends of the model and slopes of its continuation.
    const double y0 = 0.45454545454545453, s0 = 0.008264462809917356;
    // At 250 V the model gives 1 / (0.4 + 0.2) with slope 100 / 150^2; the pair above is 1 / (2 +
    // 0.2) with slope 100 / 110^2 for 50 V.
    const double y1 = 1.6666666666666665, s1 = 0.0044444444444444444;
    EXPECT_EQ(t->voltageToOneOverK0(50.0), y0);
    EXPECT_EQ(t->voltageToOneOverK0(250.0), y1);
    EXPECT_EQ(t->voltageToOneOverK0(40.0), y0 + (40.0 - 50.0) * s0);
    EXPECT_EQ(t->voltageToOneOverK0(300.0), y1 + 50.0 * s1);
    // The continuation is invertible too.
    EXPECT_NEAR(t->oneOverK0ToVoltage(y0 - 10 * s0), 40.0, 1e-9);
    EXPECT_NEAR(t->oneOverK0ToVoltage(1.8888888888888888), 300.0, 1e-9);

    EXPECT_EQ(t->toString(),
              "[ ILinearVoltageRampBasedTransformator: transit time = 0.5 TOF scans\n"
              "  [ LinearVoltageRamp: ndelay = 2, ncycles = 8, voltage = 200 ... 40 (pol=+) ]\n"
              "  [ coeffs = 0.2, 100, 50, 250 ] ]");
}

TEST(LinearVoltageRampTransformatorTest, ContinuedModelMeetsTheModelAtItsEnds) {
    const auto t = exampleTrafo();
    for (double vEdge : {50.0, 250.0}) {
        // The probes lie 2e-6 V apart, and with a slope of at most 0.0083 their values differ by
        // about 1.7e-8. That fits the 1e-7 tolerance, while a larger jump between model and
        // tangent would not.
        const double h = 1e-6;
        const double inside = t->voltageToOneOverK0(vEdge == 50.0 ? vEdge + h : vEdge - h);
        const double outside = t->voltageToOneOverK0(vEdge == 50.0 ? vEdge - h : vEdge + h);
        EXPECT_NEAR(inside, outside, 1e-7) << vEdge;
    }
}

TEST(LinearVoltageRampTransformatorTest, NegativeModeUsesVoltageMagnitudes) {
    const auto pos = exampleTrafo();
    // The coefficients, vmin and vmax stay positive for a negative ramp, because the model works
    // on magnitudes; the sign is taken off before it and put back after its inverse.
    const auto neg =
        makeLinearVoltageRampBasedTransformator(LinearVoltageRamp(2, 8, -200.0, -40.0), 0.5, 0.2, 100.0, 50.0, 250.0);
    EXPECT_EQ(neg->scanNumberToVoltage(4.5), -160.0);
    EXPECT_EQ(neg->voltageToOneOverK0(-160.0), pos->voltageToOneOverK0(160.0));
    EXPECT_EQ(neg->oneOverK0ToVoltage(1.2121212121212122), -160.0);
    // In magnitudes, scan 0 lands exactly on vmax (250 V), 3 and 7.25 fall inside the model (190 V
    // and 105 V), and 12 gives 10 V on the lower tangent.
    for (double s : {0.0, 3.0, 7.25, 12.0}) {
        EXPECT_EQ(neg->scanNumberToOneOverK0(s), pos->scanNumberToOneOverK0(s)) << s;
        EXPECT_NEAR(neg->oneOverK0ToScanNumber(neg->scanNumberToOneOverK0(s)), s, 1e-9) << s;
    }
}

TEST(LinearVoltageRampTransformatorTest, RangeConversions) {
    const auto t = exampleTrafo();
    // Starts filled to show that old contents are dropped; begin == end is a legal, empty range.
    std::vector<double> out{1.0, 2.0};
    t->scanNumbersToOneOverK0(out, 3, 3);
    EXPECT_TRUE(out.empty());
    t->scanNumbersToVoltage(out, 1, 5);
    EXPECT_EQ(out, (std::vector<double>{230.0, 210.0, 190.0, 170.0}));
    // Scans -2 to 13 run from 290 V down to -10 V, so the range crosses both ends of the model.
    t->scanNumbersToOneOverK0(out, -2, 14);
    ASSERT_EQ(out.size(), 16u);
    for (int i = -2; i < 14; ++i) EXPECT_EQ(out[i + 2], t->scanNumberToOneOverK0(i));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { t->scanNumbersToOneOverK0(out, 5, 4); }), "end must be >= begin.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { t->scanNumbersToVoltage(out, 5, 4); }), "end must be >= begin.");
}

TEST(LinearVoltageRampTransformatorTest, InvalidCoefficientsInCheckOrderLeaveTheObjectUnchanged) {
    struct Case {
        std::vector<double> c;
        const char* message;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Rows follow the order of the checks in setCoefficients. With c0 -0.5 and c1 100 the pole is
    // at 200 V, so a vmax of 200 is just too large. The NaN rows pass the plain comparisons and
    // are stopped by the negated checks of the continued function.
    const Case cases[] = {
        {{0.2, 100, 50}, "Only polynomials of degree 1 supported currently."},
        {{0.2, 100, 50, 250, 1}, "Only polynomials of degree 1 supported currently."},
        {{0.2, 0, 50, 250}, "c1, vmin and vmax must be strictly positive."},
        {{0.2, 100, -1, 250}, "c1, vmin and vmax must be strictly positive."},
        {{0.2, 100, 50, 0}, "c1, vmin and vmax must be strictly positive."},
        {{0.2, 100, 50, 50}, "vmax must be larger than vmin."},
        {{0.2, 100, 250, 50}, "vmax must be larger than vmin."},
        {{-0.5, 100, 50, 200}, "vmax is too large."},
        // Pole beyond vmax, but a model whose slope vanishes at infinity.
        {{0.2, 100, 50, std::numeric_limits<double>::infinity()}, "Slopes at vmin and vmax must be strictly positive."},
        {{0.2, 100, nan, 250}, "x1 must be > x0."},
        {{nan, 100, 50, 250}, "slopes must be non-zero and have same sign."},
    };
    auto t = exampleTrafo();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { t->setCoefficients(c.c); }), c.message);
        EXPECT_EQ(messageOf<std::invalid_argument>(
                      [&] { makeLinearVoltageRampBasedTransformator(LinearVoltageRamp(2, 8, 200.0, 40.0), 0.5, c.c); }),
                  c.message);
        // t is shared by all rows, so a partial update from a refused call would surface here. The
        // value at 300 V covers the stored tangent, which getCoefficients does not show.
        EXPECT_EQ(t->getCoefficients(), (std::vector<double>{0.2, 100.0, 50.0, 250.0}));
        EXPECT_EQ(t->voltageToOneOverK0(300.0), 1.8888888888888888);
    }
    // A negative c0 is fine while the pole lies beyond vmax.
    EXPECT_NO_THROW(t->setCoefficients({-0.5, 100, 50, 199}));
}

TEST(LinearVoltageRampTransformatorTest, SettersReplaceSingleParts) {
    auto t = exampleTrafo();
    // The new ramp also flips the polarity while the coefficients stay, so the same 1/K0 now maps
    // to -160 V.
    t->setVoltageRamp(LinearVoltageRamp(0, 10, -100.0, -10.0));
    EXPECT_EQ(t->scanNumberToVoltage(0.5), -100.0);
    EXPECT_EQ(t->getCoefficients(), (std::vector<double>{0.2, 100.0, 50.0, 250.0}));
    EXPECT_EQ(t->oneOverK0ToVoltage(1.2121212121212122), -160.0);
    t->setTransitTime(-1.5);
    // floor(0 - 1.5) = -2 and ceil(10 - 1.5) = 9.
    EXPECT_EQ(t->getScanNumberRange(), std::make_pair(-2, 9));

    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { t->setTransitTime(bad); }), "transit time must be finite.");
        EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                      makeLinearVoltageRampBasedTransformator(LinearVoltageRamp(2, 8, 200.0, 40.0), bad, 0.2, 100, 50,
                                                              250);
                  }),
                  "transit time must be finite.");
    }
    // The refused values must leave the last accepted transit time in place.
    EXPECT_EQ(t->getTransitTime(), -1.5);
    // A transit time whose scan range leaves the int range is refused when the range is asked for.
    t->setTransitTime(1e12);
    EXPECT_THROW(t->getScanNumberRange(), std::out_of_range);
}

TEST(LinearVoltageRampTransformatorTest, Equality) {
    const auto a = exampleTrafo();
    const LinearVoltageRamp ramp(2, 8, 200.0, 40.0);
    EXPECT_TRUE(*a == *exampleTrafo());
    EXPECT_FALSE(*a != *exampleTrafo());

    // Each entry differs from the example in a single part: ncycles, transit time, vmax, then c0.
    const std::unique_ptr<ITransformator> different[] = {
        makeLinearVoltageRampBasedTransformator(LinearVoltageRamp(2, 9, 200.0, 40.0), 0.5, 0.2, 100, 50, 250),
        makeLinearVoltageRampBasedTransformator(ramp, 0.25, 0.2, 100, 50, 250),
        makeLinearVoltageRampBasedTransformator(ramp, 0.5, 0.2, 100, 50, std::nextafter(250.0, 300.0)),
        makeLinearVoltageRampBasedTransformator(ramp, 0.5, std::nextafter(0.2, 1.0), 100, 50, 250),
    };
    for (const auto& d : different) EXPECT_FALSE(*a == *d) << d->toString();

    // Unequal strategies answer false before any support check, so these calls do not throw; two
    // operands sharing an unsupported strategy do.
    EXPECT_FALSE(*a == OtherStrategy(1));
    EXPECT_FALSE(OtherStrategy(7) == *a);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { (void)(OtherStrategy(1) == OtherStrategy(1)); }),
              "comparison not implemented for strategy 1");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { (void)(OtherStrategy(7) == OtherStrategy(7)); }),
              "comparison not implemented for strategy 7");
}
