/*
 * Walks a transform descriptor through its life cycle of create, query, commit, compute and free,
 * with the failures expected on the way, then checks a thin singular value decomposition by
 * multiplying its factors back together. The order of the descriptor calls matters: the same
 * compute call fails before the commit and succeeds after it.
 */
#include "vexo/math/vendor_kit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kit = vexo::math::kit;

TEST(VendorKit, DescriptorQueriesAndFailures) {
    kit::DftHandle h = nullptr;
    ASSERT_EQ(kit::dftCreateDescriptor(&h, kit::DftPrecision::Single, kit::DftDomain::Complex, 8), 0);
    std::uint64_t len = 0;
    kit::DftPrecision p{};
    kit::DftDomain d{};
    // Success is zero, so the combined value is zero only if all three queries succeed.
    EXPECT_EQ(kit::dftGetLength(h, &len) | kit::dftGetPrecision(h, &p) | kit::dftGetForwardDomain(h, &d), 0);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(p, kit::DftPrecision::Single);
    EXPECT_EQ(d, kit::DftDomain::Complex);
    std::vector<std::complex<float>> f(8, {1.0f, 0.0f});
    EXPECT_NE(kit::dftComputeForward(h, f.data()), 0);  // not committed yet
    ASSERT_EQ(kit::dftCommitDescriptor(h), 0);
    std::vector<std::complex<double>> wrongPrecision(8);
    EXPECT_NE(kit::dftComputeForward(h, wrongPrecision.data()), 0);
    ASSERT_EQ(kit::dftComputeForward(h, f.data()), 0);
    // Eight ones sum to 8 in bin 0 and cancel in the other bins; the forward transform applies no
    // scaling.
    EXPECT_FLOAT_EQ(f[0].real(), 8.0f);
    EXPECT_FLOAT_EQ(std::abs(f[3]), 0.0f);
    EXPECT_EQ(kit::dftFreeDescriptor(&h), 0);
    EXPECT_EQ(h, nullptr);

    kit::DftStatus s = kit::dftCreateDescriptor(&h, kit::DftPrecision::Double, kit::DftDomain::Complex, 0);
    EXPECT_FALSE(kit::dftStatusIsSuccess(s));
    EXPECT_FALSE(kit::dftErrorMessage(s).empty());
    EXPECT_EQ(h, nullptr);
}

TEST(VendorKit, ThinSvdReconstructsMatrix) {
    // 3 x 2 column-major matrix.
    const std::vector<double> a0 = {1, 2, 3, 4, 5, 7};
    // The decomposition overwrites its input, so it gets a copy and a0 stays available for the
    // comparison.
    std::vector<double> a = a0, s(2), u(3 * 2), vt(2 * 2);
    ASSERT_EQ(kit::dgesvdThin(3, 2, a.data(), s.data(), u.data(), vt.data()), 0);
    EXPECT_GE(s[0], s[1]);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) {
            double v = 0;
            // Both factors are column-major: u has 3 rows, so column k starts at k * 3, while vt
            // has 2 rows, so column c starts at c * 2.
            for (int k = 0; k < 2; ++k) v += u[k * 3 + r] * s[k] * vt[c * 2 + k];
            EXPECT_NEAR(v, a0[c * 3 + r], 1e-12);
        }
}
