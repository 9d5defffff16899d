// The deconvolution node body: intensity filter, empty spectra, automatic maximum charge.
#include "deconv_fixtures.hpp"

#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace deconv_test;
using vexo::nupf::ParameterSet;
namespace tags = vexo::algorithm::tags;

TEST(MsDeconvolutionBody, NothingAboveTheIntensityFilter) {
    vexo::testing::LogCapture log;
    // All three intensities equal the limit of 10 exactly, which pins down that a peak on the
    // limit is dropped and not kept.
    const auto list = deconvolute(lines({{400.0, 10.0f}, {400.5, 10.0f}, {401.0, 10.0f}}), forSpectrum());
    EXPECT_TRUE(list.compounds.empty());
    EXPECT_TRUE(list.peaks.empty());
    EXPECT_EQ(list.adductName, "");
    EXPECT_TRUE(log.has("DEBUG", "vexo.algorithm.MsDeconvolution: Internal peaklist is empty."));
    EXPECT_TRUE(log.has("TRACE", "Ignoring peaks below Intensity 10 (absoluteIntensityFilter)."));
}

TEST(MsDeconvolutionBody, EmptySpectra) {
    struct Case {
        int number;
        double isolationMz;
        bool warns;
    };
    // The spectrum number decides whether the warning appears: -1 keeps it quiet, while 0 counts
    // as a real number and warns even with an isolation m/z of 0.
    for (const Case& c : {Case{-1, 0.0, false}, Case{0, 0.0, true}, Case{17, 512.3, true}}) {
        SCOPED_TRACE(c.number);
        vexo::testing::LogCapture log;
        const auto list = deconvolute(MsmsPeaklist{}, forSpectrum({}, {c.number, 1, c.isolationMz, {}}));
        EXPECT_TRUE(list.compounds.empty() && list.peaks.empty());
        // Counting, rather than only searching, also catches a warning that is written twice.
        EXPECT_EQ(log.count("Input peaklist is empty for spectrum #"), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_TRUE(log.has("WARN", "Input peaklist is empty for spectrum #" + std::to_string(c.number) + "."));
        }
    }
}

// The filter drops the first input peak (5) and the last (10) but keeps the one at 11. The Index
// column must still give the input rows 1, 2 and 3, not the positions 0 to 2 in the filtered
// table.
TEST(MsDeconvolutionBody, InternalPeaksKeepTheirInputPositions) {
    const auto input = lines({{300.0, 5.0f}, {400.0, 500.0f}, {400.50143, 300.0f}, {450.0, 11.0f}, {460.0, 10.0f}});
    const auto list = deconvolute(input, forSpectrum());
    ASSERT_EQ(list.peaks.size(), 3u);
    std::vector<std::uint64_t> index;
    for (const auto& p : list.peaks) index.push_back(p.get<tags::Index>());
    EXPECT_EQ(index, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(list.adductName, "+H");
    // The list keeps the internal table alive after the body is gone.
    EXPECT_EQ(list.peaks.getRow(0).get<tags::MZ>(), 400.0);
}

TEST(MsDeconvolutionBody, AutomaticMaximumCharge) {
    struct Case {
        PeakWidthEstimator width;
        double first, last;
        int expected;
    };
    MsDeconvolution<MsmsPeaklist> body;
    // Over the same m/z range the result falls as peaks widen: a constant width of 0.2 gives 4 and
    // a width of 2.0 gives 1, not 0. A width of zero must not lead to an unbounded charge; it
    // gives 12, the same as a resolution of 50000.
    for (const Case& c : {Case{{PeakWidthBehavior::constantResolution, 50000.0}, 100.0, 1300.0, 12},
                          Case{{PeakWidthBehavior::constantResolution, 2000.0}, 100.0, 1300.0, 5},
                          Case{{PeakWidthBehavior::constantWidth, 0.2}, 100.0, 1300.0, 4},
                          Case{{PeakWidthBehavior::constantWidth, 2.0}, 100.0, 1300.0, 1},
                          Case{{PeakWidthBehavior::constantWidth, 0.0}, 100.0, 1300.0, 12},
                          Case{{PeakWidthBehavior::ftmw, 1e-6}, 100.0, 1000.0, 5}}) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(body.determineMaxChargeByPeakWidth(c.width, c.first, c.last), c.expected);
    }
    // The cast makes a behaviour value that the function does not handle. The estimator is built
    // outside the lambda, so the expected exception has to come from determineMaxChargeByPeakWidth
    // itself.
    const PeakWidthEstimator broken{static_cast<PeakWidthBehavior::type>(0), 1.0};
    EXPECT_EQ(
        vexo::testing::messageOf<std::runtime_error>([&] { body.determineMaxChargeByPeakWidth(broken, 100.0, 200.0); }),
        "Unexpected PeakWidthBehavior.");
}

TEST(MsDeconvolutionBody, UpperChargeZeroIsDeterminedFromThePeakWidth) {
    // Records made by the parameter node never hold 0; a hand-made one may.
    auto p = forSpectrum();
    p.chargeRange = boost::icl::discrete_interval<int>::right_open(1, 0);
    p.peakWidth = {PeakWidthBehavior::constantResolution, 50000.0};
    vexo::testing::LogCapture log;
    // The outer peaks at 100 and 1300 together with the resolution of 50000 repeat the first case
    // of AutomaticMaximumCharge, which is why the new value is 12.
    deconvolute(lines({{100.0, 50.0f}, {700.0, 1000.0f}, {1300.0, 50.0f}}), p);
    EXPECT_TRUE(log.has("DEBUG", "Overwriting max charge (peak width dependent): original value = 0, new value = 12"));
}

TEST(MsDeconvolutionBody, PeaksWithoutAFiniteMzAreLeftOut) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto input = lines({{400.0, 500.0f}, {400.50143, 400.0f}, {401.00286, 200.0f}, {600.0, 300.0f}});
    MsmsPeaklist corrupt;
    // The bad rows go between good ones, giving 400, 400.5, NaN, 401, infinity, 600, so the body
    // has to skip them and carry on. Their intensities of 900 and 800 are far above the intensity
    // filter, so only their m/z can be the reason for leaving them out.
    for (std::size_t i = 0; i < input.size(); ++i) {
        corrupt.push_back(input.value<tags::MZ>(i), input.value<tags::Intensity>(i),
                          input.value<tags::FWHM<tags::MZ>>(i));
        if (i == 1) corrupt.push_back(nan, 900.0f, 0.02);
        if (i == 2) corrupt.push_back(inf, 800.0f, 0.02);
    }
    const auto clean = deconvolute(input, forSpectrum());
    const auto list = deconvolute(corrupt, forSpectrum());
    EXPECT_EQ(list.peaks.size(), input.size());
    ASSERT_EQ(list.compounds.size(), clean.compounds.size());
    ASSERT_EQ(list.compounds.size(), 1u);
    // Exact equality is intended: once the bad rows are gone, both runs work on the same four
    // peaks and must reach the same mass.
    EXPECT_EQ(list.compounds[0].neutralMass, clean.compounds[0].neutralMass);
}

// Both peaks at 500.0 fit as the start of the same series, whose spacing of about 0.5014 means
// charge 2. The list must keep all six input peaks and still report one compound instead of one
// for each duplicate.
TEST(MsDeconvolutionBody, DuplicateMzKeepsBothPeaks) {
    const auto input = lines({{499.0, 50.0f},
                              {500.0, 400.0f},
                              {500.0, 1000.0f},
                              {500.50143, 600.0f},
                              {501.00286, 250.0f},
                              {501.5043, 80.0f}});
    MsDeconvolutionCompoundList list;
    EXPECT_NO_THROW(list = deconvolute(input, forSpectrum()));
    EXPECT_EQ(list.peaks.size(), input.size());
    EXPECT_EQ(list.compounds.size(), 1u);
}

}  // namespace
