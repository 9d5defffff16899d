/*
 * Checks the filter's results for every kind of end extension, its kernel orientation, its
 * arithmetic and its rejected inputs, then the extension step on its own. Expected values are
 * small enough to work out by hand from the extended sequence.
 */
#include "vexo/math/signal-processing/filters/convolution.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace vexo::math;
namespace bvo = boundary_value_options;

namespace {
template <class T>
std::vector<T> convolve(const std::vector<T>& data, const std::vector<T>& kernel, bvo::options boundary) {
    // The fill value -99 appears in none of the expected results, so an output position left
    // unwritten shows up.
    std::vector<T> out(data.size(), T(-99));
    convolve_sequence(data.cbegin(), data.cend(), kernel.data(), kernel.size(), out.begin(), boundary, 2);
    return out;
}
}  // namespace

TEST(ConvolveSequence, FiveOnesUnderEachExtension) {
    const std::vector<double> data{1, 2, 3, 4};
    const std::vector<double> ones(5, 1.0);
    struct Case {
        bvo::options boundary;
        std::vector<double> expected;
    };
    // Five ones sum a window of five, with h = 2 extension values at each end. Zero gives 0 0 1 2
    // 3 4 0 0, whose first window is 0+0+1+2+3 = 6; Circular gives 3 4 1 2 3 4 1 2, starting with
    // 13.
    const Case cases[] = {{bvo::Zero, {6, 10, 10, 9}},
                          {bvo::Constant, {8, 11, 14, 17}},
                          {bvo::Circular, {13, 14, 11, 12}},
                          {bvo::Mirror, {9, 11, 14, 16}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.boundary);
        EXPECT_EQ(convolve(data, ones, c.boundary), c.expected);
        // float and writable iterators behave alike
        std::vector<float> f(data.begin(), data.end());
        const std::vector<float> k(5, 1.0f);
        // Writing over the input works because the extended copy is complete before the first
        // output is stored.
        convolve_sequence(f.begin(), f.end(), k.begin(), k.size(), f.begin(), c.boundary, 2);  // in place
        EXPECT_EQ(std::vector<double>(f.begin(), f.end()), c.expected);
    }
}

TEST(ConvolveSequence, KernelIsNotReversed) {
    const std::vector<double> data{1, 2, 3};
    // The extended data is 0 1 2 3 0, and a leading 1 in the kernel picks the left neighbour: 0,
    // 1, 2. A reversed kernel would swap the two expectations.
    EXPECT_EQ(convolve(data, {1, 0, 0}, bvo::Zero), (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(convolve(data, {0, 0, 1}, bvo::Zero), (std::vector<double>{2, 3, 0}));
}

TEST(ConvolveSequence, ProductsInElementTypeSumInDouble) {
    // 1e8 + 1 is not a float; the sum of the products (each a float) is formed in double.
    const std::vector<float> data{1e8f, 1.0f, 1.0f};
    const std::vector<float> k{1.0f, 1.0f, 1.0f};
    std::vector<float> out(3);
    convolve_sequence(data.begin(), data.end(), k.begin(), 3, out.begin(), bvo::Zero, 2);
    EXPECT_EQ(out[1], static_cast<float>(1e8 + 2.0));
}

TEST(ConvolveSequence, Errors) {
    const std::vector<double> ones(5, 1.0);
    const std::vector<double> one{1.0}, two{1.0, 2.0};
    std::vector<double> out(2, -1.0);
    try {
        // Five taps need h = 2 samples, so one sample is too few, and the two used further down
        // are the smallest input that passes.
        convolve_sequence(one.begin(), one.end(), ones.begin(), 5, out.begin(), bvo::Zero, 2);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "data size must be >= fsize/2");
    }
    EXPECT_NO_THROW(convolve_sequence(two.begin(), two.end(), ones.begin(), 5, out.begin(), bvo::Mirror, 2));
    EXPECT_EQ(out, (std::vector<double>{8, 7}));  // mirror: 2 1 | 1 2 | 2 1

    std::vector<double> untouched(2, -1.0);
    try {
        convolve_sequence(two.begin(), two.end(), ones.begin(), 5, untouched.begin(), bvo::Zero, 1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "sides != 2 not supported currently.");
    }
    EXPECT_EQ(untouched, (std::vector<double>{-1, -1}));
    try {
        // Three taps need only h = 1, so two samples pass the size check and the call gets as far
        // as the choice of boundary.
        convolve_sequence(two.begin(), two.end(), ones.begin(), 3, untouched.begin(), static_cast<bvo::options>(7), 2);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "dataExtension must be Mirror, Circular, Constant or Zero");
    }
    EXPECT_EQ(untouched, (std::vector<double>{-1, -1}));
}

TEST(PrepareData, ExtensionLayouts) {
    const std::vector<int> d{1, 2, 3, 4};
    std::vector<int> e;
    // Called directly, fsize 5 gives h = (5 - 1) / 2 = 2. `e` can be reused between calls because
    // it is cleared on each.
    detail::prepareData(d.begin(), d.end(), 5, e, bvo::Circular);  // h = 2
    EXPECT_EQ(e, (std::vector<int>{3, 4, 1, 2, 3, 4, 1, 2}));
    detail::prepareData(d.begin(), d.end(), 5, e, bvo::Mirror);
    EXPECT_EQ(e, (std::vector<int>{2, 1, 1, 2, 3, 4, 4, 3}));
    detail::prepareData(d.begin(), d.end(), 1, e, bvo::Constant);  // h = 0
    EXPECT_EQ(e, d);
}
