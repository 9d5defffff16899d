/*
 * Checks the CFunction handle across its strategies: status codes, failed initialisation, deep
 * copies, inversion, and agreement between single, vector and concurrent evaluation. A test
 * typically selects a strategy number through Init with x and y data, then evaluates through the
 * call operator or reaches the implementation for details the handle does not offer. Several tests
 * compare with exact equality, because the result must not depend on which interval an earlier
 * evaluation on the same thread ended in.
 */
#include "vexo/math/cfunction.hpp"

#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>

namespace {

using vexo::math::CFixedElementFunction;
using vexo::math::CFunction;
using vexo::testing::messageOf;

// A handle without an implementation answers with zeros instead of throwing. The outputs are
// preset to other values (two fives, true, 9) so that the checks prove they were written; ys also
// grows from two entries to three, one per x.
TEST(CFunction, EmptyHandle) {
    CFunction f;
    EXPECT_EQ(f.GetStatus(), 1);
    EXPECT_EQ(f(3.0, 1), 0.0);
    std::vector<double> ys{5, 5};
    f({1, 2, 3}, ys);
    EXPECT_EQ(ys, (std::vector<double>{0, 0, 0}));
    bool found = true;
    double residual = 9;
    EXPECT_EQ(f.Inverse(1.0, 0.0, 2.0, found, residual), 0.0);
    EXPECT_FALSE(found);
    EXPECT_EQ(residual, 0.0);
}

TEST(CFunction, UnsupportedStrategyLeavesNoImplementation) {
    for (int strategy : {0, 12, -1}) {
        CFunction f;
        // A working constant function comes first, so the checks after the failed Init show that
        // the old implementation is dropped rather than kept: the value at 0.5 goes from 1 to 0.
        f.Init(4, {0, 1}, {1});
        EXPECT_EQ(f(0.5, 1), 1.0);
        EXPECT_EQ(messageOf<std::runtime_error>([&] {
                      f.Init(strategy, {0, 1}, {1, 1});
                  }),
                  "Unsupported CFunction strategy.");
        EXPECT_EQ(f.GetStatus(), 2100);
        EXPECT_EQ(f.GetImplementation(), nullptr);
        EXPECT_EQ(f(0.5, 1), 0.0);
    }
    // Catchable as std::exception with the message kept.
    CFunction g;
    try {
        g.Init(99, {0, 1}, {0, 1}, {1, 2, 3, 4});
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Unsupported CFunction strategy.");
    }
}

// The status argument is a reference, so it can be read even when the constructor throws and no
// object exists. It is reset to 0 before the second case so that 2101 can only come from the
// failing constructor.
TEST(CFunction, DataConstructorReportsStatus) {
    int status = 0;
    CFunction ok(2, {0, 1}, {0, 1}, status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(ok(0.25, 1), 0.25);

    status = 0;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { CFunction bad(2, {}, {}, status); }),
              "not initialized correctly, MakeEmptyContainer");
    EXPECT_EQ(status, 2101);
}

TEST(CFunction, CopiesAreDeepAndXValues) {
    CFunction f;
    f.Init(7, {0, 1, 2, 4}, {0, 10, 30, 70});
    CFunction copy = f;
    // Reinitialising the source must not reach the copy. At x = 3 the copy still interpolates
    // between 30 at 2 and 70 at 4, giving 50, while f is now the constant 5.
    f.Init(4, {0, 1}, {5});
    EXPECT_EQ(copy(3.0, 1), 50.0);
    EXPECT_EQ(f(3.0, 1), 5.0);
    std::vector<double> xs;
    copy.GetXValues(xs);
    EXPECT_EQ(xs, (std::vector<double>{0, 1, 2, 4}));
    f.GetXValues(xs);
    EXPECT_EQ(xs, (std::vector<double>{0, 1}));
}

TEST(CFunction, LinearElementsAndInverse) {
    CFunction f;
    f.Init(7, {0, 1, 2, 4}, {0, 10, 30, 70});
    // The last cases probe the ends: a point 1e-9 below the first knot still follows the first
    // element's line, but -0.1 and 4.1 yield 0, not the end value.
    struct Case {
        double x, y;
    } cases[] = {{0.5, 5},       {1.0, 10},   {1.5, 20},  {3.0, 50},  {4.0, 70},
                 {-1e-9, -1e-8}, {-0.1, 0.0}, {4.1, 0.0}, {0.25, 2.5}};
    for (auto c : cases) EXPECT_NEAR(f(c.x, 1), c.y, 1e-12) << c.x;
    EXPECT_NEAR(f.Derivative(3.0, 1), 20.0, 1e-6);

    bool found = false;
    double residual = 1;
    EXPECT_NEAR(f.Inverse(50.0, 0.0, 4.0, found, residual), 3.0, 1e-9);
    EXPECT_TRUE(found);
    // Not bracketed: start returned.
    EXPECT_EQ(f.Inverse(80.0, 1.0, 0.0, 4.0, found, residual), 1.0);
    EXPECT_FALSE(found);
    EXPECT_EQ(residual, 10.0 - 80.0);

    std::vector<double> xs(3);
    std::vector<int> flags;
    std::vector<double> residuals;
    // Four targets meet three slots in xs, so the last target, 1.0, is not solved. The third, 60,
    // lies three quarters of the way from 30 to 70, hence x = 2 + 0.75 * 2 = 3.5.
    f.GetImplementation()->Inverse({5.0, 20.0, 60.0, 1.0}, xs, 2.0, 0.0, 4.0, flags, residuals);
    ASSERT_EQ(flags.size(), 3u);  // min(ys, xs); xs keeps its size
    EXPECT_NEAR(xs[0], 0.5, 1e-9);
    EXPECT_NEAR(xs[1], 1.5, 1e-9);
    EXPECT_NEAR(xs[2], 3.5, 1e-9);
}

// Straight-line value at fraction t of interval i, used as the reference for the step function.
// For y = {2, 6} and t = 0.25 it gives 3.
double lerpData(const std::vector<double>& x, const std::vector<double>& y, std::size_t i, double t) {
    (void)x;
    return y[i] + t * (y[i + 1] - y[i]);
}

// Each half of a knot interval carries one constant: the linear interpolant at the quarter point
// on the left and at the three-quarter point on the right. The probes sit at 0.2 and 0.8 to show
// this; for y = {2, 6} they must return 3 and 5, not the 2.8 and 5.2 of a straight line.
TEST(CFunction, HaarHierarchyIsAQuarterPointStepFunction) {
    struct Case {
        std::vector<double> x, y;
        std::size_t N;
    } cases[] = {
        {{0, 1}, {2, 6}, 2},
        {{0, 1, 2}, {1, 3, 2}, 3},
        {{0, 1, 2, 3}, {1, 3, 2, 5}, 5},  // mirrored: x4 = 4, y4 = y2
        {{0, 1, 2, 3, 4}, {4, -1, 2, 5, 3}, 5},
        {{0, 0.5, 1.5, 2, 3, 3.5}, {1, 2, 0, 4, 4, 1}, 9},
    };
    for (const auto& c : cases) {
        CFunction f;
        f.Init(8, c.x, c.y);
        const auto* imp = dynamic_cast<const CFixedElementFunction*>(f.GetImplementation());
        ASSERT_NE(imp, nullptr);
        const std::size_t levels = imp->GetLevelStarts().size();
        EXPECT_EQ(static_cast<std::size_t>(imp->GetLevelCount()), levels);
        // N is the point count after mirroring, a power of two plus one. Six points become nine,
        // so N - 1 = 8 = 2^3 and there are five levels.
        EXPECT_EQ(std::size_t{1} << (levels - 2), c.N - 1) << "levels for N = " << c.N;
        EXPECT_EQ(imp->GetNumPoints(), c.N);

        const std::size_t n = c.x.size();
        // Loops over the given intervals; a mirrored one is probed separately below.
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const double left = c.x[i] + 0.2 * (c.x[i + 1] - c.x[i]);
            const double right = c.x[i] + 0.8 * (c.x[i + 1] - c.x[i]);
            EXPECT_NEAR(f(left, 1), lerpData(c.x, c.y, i, 0.25), 1e-12) << "N = " << c.N << " i = " << i;
            EXPECT_NEAR(f(right, 1), lerpData(c.x, c.y, i, 0.75), 1e-12) << "N = " << c.N << " i = " << i;
        }
    }
    // Mirroring about the last point: with 4 points, x4 = 2 x3 - x2 and y4 = y2.
    CFunction m;
    m.Init(8, {0, 1, 2, 3}, {1, 3, 2, 5});
    std::vector<double> xs;
    m.GetXValues(xs);
    EXPECT_EQ(xs, (std::vector<double>{0, 1, 2, 3, 4}));
    // Between x3 = 3 and the mirrored x4 = 4 the data falls from 5 to 2, so the left half holds 5
    // - 0.75 = 4.25.
    EXPECT_NEAR(m(3.2, 1), 5 + 0.25 * (2 - 5), 1e-12);
}

TEST(CFunction, FixedElementSizesAreChecked) {
    CFunction f;
    EXPECT_THROW(f.Init(7, {0, 1, 2}, {0, 1}), std::invalid_argument);
    EXPECT_THROW(f.Init(8, {0}, {0}), std::invalid_argument);
    EXPECT_THROW(f.Init(8, {0, 1, 2}, {0, 1}), std::invalid_argument);
}

TEST(CFunction, VectorFormsEqualSingleForms) {
    // Unsorted on purpose: the probes include points outside the data, exact knots such as 1 and
    // 4, and a jump back from 3.9 to 0.2, so a remembered interval has to move both ways.
    const std::vector<double> xs{-2, 0, 0.3, 1, 1.7, 2.5, 3.9, 0.2, 4, 6, 1e-3};
    struct Built {
        int strategy;
        std::vector<double> x, y;
        std::vector<int> params;
    } functions[] = {
        {1, {0, 1, 2, 4}, {1, 3, 2}, {}},
        {2, {0, 1, 2, 4}, {1, 3, 2, 5}, {}},
        {3, {0, 1, 2, 4}, {1, 3, 2, 5, 0, 1, -1, 0}, {}},
        {4, {0, 4}, {1, -2, 0.5}, {}},
        {5, {0, 3}, {1, -2, 0.5}, {}},
        {6, {0.5, 3}, {1, -2, 0.5}, {0, 1, 1, 2}},
        {7, {0, 1, 2, 4}, {1, 3, 2, 5}, {}},
        {8, {0, 1, 2, 4}, {1, 3, 2, 5}, {}},
        {9, {0, 3, 0.5}, {1, 0.9, 0.01}, {}},
        {10, {0, 1, 2, 4}, {1, 3, 2, 5, 0, 1, -1, 0}, {}},
        {11, {0, 1, 2, 4}, {1, 3, 2, 5, 0, 1, -1, 0}, {}},
    };
    for (const auto& b : functions) {
        CFunction f;
        // Strategy 6 is the one entry with integer parameters; the others go through the shorter
        // Init.
        if (b.params.empty()) f.Init(b.strategy, b.x, b.y);
        else f.Init(b.strategy, b.x, b.y, b.params);
        std::vector<double> ys;
        f(xs, ys);
        ASSERT_EQ(ys.size(), xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i)
            EXPECT_EQ(ys[i], f(xs[i], 1)) << "strategy " << b.strategy << " x " << xs[i];
    }
}

TEST(CFunction, ValueAtACommonElementEndDoesNotDependOnEvaluationHistory) {
    std::vector<double> x, y;
    for (int i = 0; i < 9; ++i) {
        x.push_back(i);
        // The zigzag makes neighbouring elements disagree at a knot for strategy 8. At 4 the left
        // element would give -15 + 0.75 * 55 = 26.25 and the right one 40 - 0.25 * 65 = 23.75, so
        // a choice that depends on history shows up.
        y.push_back(i % 2 == 0 ? 10.0 * i : -5.0 * i);
    }
    for (int strategy : {7, 8}) {
        for (double knot : {1.0, 4.0, 6.0}) {
            CFunction fromLeft, fromRight;
            fromLeft.Init(strategy, x, y);
            fromRight.Init(strategy, x, y);
            fromLeft(knot - 0.75, 1);   // this thread's search now starts left of the knot
            fromRight(knot + 0.75, 1);  // ... and right of it
            EXPECT_EQ(fromLeft(knot, 1), fromRight(knot, 1)) << "strategy " << strategy << " at " << knot;
        }
    }
}

// Many threads evaluate one shared function, and the results must equal a serial pass bit for bit.
// The second round builds new objects after the first ones are destroyed, so interval state left
// behind by a dead function must not affect its successor.
TEST(CFunction, ConcurrentEvaluationMatchesSerial) {
    auto build = [](int strategy) {
        std::vector<double> x, y;
        for (int i = 0; i < 200; ++i) {
            x.push_back(i * 0.5);
            y.push_back(std::sin(i * 0.1) * 100);
        }
        CFunction f;
        f.Init(strategy, x, y);
        return f;
    };
    std::vector<double> probes;
    // Successive probes lie 7.31 apart, about 14 knot intervals, and wrap at 100. The last knot is
    // 99.5, so i = 41, which gives 99.71, also exercises the range beyond the data.
    for (int i = 0; i < 4000; ++i) probes.push_back(std::fmod(i * 7.31, 100.0));

    for (int round = 0; round < 2; ++round) {  // fresh objects after the first ones died
        for (int strategy : {2, 7, 8}) {
            const CFunction f = build(strategy);
            std::vector<double> serial(probes.size());
            for (std::size_t i = 0; i < probes.size(); ++i) serial[i] = f(probes[i], 1);
            std::vector<double> parallel(probes.size());
            tbb::task_arena arena(round == 0 ? 8 : 4);
            arena.execute([&] {
                // Each index writes its own slot, so the output needs no lock. parallel_for
                // finishes before execute returns, and the comparison below relies on that.
                tbb::parallel_for(std::size_t{0}, probes.size(), [&](std::size_t i) { parallel[i] = f(probes[i], 1); });
            });
            for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(parallel[i], serial[i]) << strategy;
        }
    }
}

}  // namespace
