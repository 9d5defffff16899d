/*
 * Checks the width formulas at single points and over ranges, the handling of a behavior outside
 * the enumerators, and the instrument table. Each table row is tested twice, once through the
 * lookup itself and once through the factory, whose log output must agree with the lookup's note.
 * That second check relies on the logger capture set up during static initialisation.
 */
#include "vexo/algorithm/spectral-characteristics/peak_width_estimation.hpp"

#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

using namespace vexo::algorithm;

namespace {
// Every logger's records go into the log capture.
const bool logsCaptured = vexo::testing::captureLoggers({{""}});
}  // namespace

TEST(PeakWidthEstimator, ConstantResolution) {
    const PeakWidthEstimator e{PeakWidthBehavior::constantResolution, 50000.0};
    EXPECT_DOUBLE_EQ(e.getPeakWidth(1000.0), 0.02);
    EXPECT_DOUBLE_EQ(e.getPeakWidthForRange(400.0, 1000.0), 0.01);  // width at 500
}

TEST(PeakWidthEstimator, Ftmw) {
    const PeakWidthEstimator e{PeakWidthBehavior::ftmw, 1e-7};
    // 1000 * 1e-7 * 1000 is rounded at each multiplication, so the result is compared with a
    // tolerance.
    EXPECT_NEAR(e.getPeakWidth(1000.0), 0.1, 1e-15);
    // The ftmw behavior samples a third of the way up: 100 + 900 / 3 = 400.
    EXPECT_DOUBLE_EQ(e.getPeakWidthForRange(100.0, 1000.0), e.getPeakWidth(400.0));
}

TEST(PeakWidthEstimator, ConstantWidth) {
    const PeakWidthEstimator e{PeakWidthBehavior::constantWidth, 0.05};
    // The parameter is returned untouched, so exact equality holds at each m/z.
    for (double mz : {50.0, 500.0, 5000.0}) EXPECT_EQ(e.getPeakWidth(mz), 0.05);
    EXPECT_EQ(e.getPeakWidthForRange(100.0, 2000.0), 0.05);
}

TEST(PeakWidthEstimator, UndefinedBehaviourGivesNaNAndCannotBePrinted) {
    // 7 matches no case in either switch, so both methods reach the code after them.
    const PeakWidthEstimator e{static_cast<PeakWidthBehavior::type>(7), 1.0};
    EXPECT_TRUE(std::isnan(e.getPeakWidth(100.0)));
    EXPECT_TRUE(std::isnan(e.getPeakWidthForRange(100.0, 200.0)));
    try {
        PeakWidthBehavior::toString(e.behavior);
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& ex) {
        EXPECT_STREQ(ex.what(), "Unexpected PeakWidthBehavior.");
    }
}

TEST(PeakWidthBehavior, Names) {
    EXPECT_EQ(PeakWidthBehavior::toString(PeakWidthBehavior::constantResolution), "constantResolution");
    EXPECT_EQ(PeakWidthBehavior::toString(PeakWidthBehavior::constantWidth), "constantWidth");
    EXPECT_EQ(PeakWidthBehavior::toString(PeakWidthBehavior::ftmw), "ftmw");
}

TEST(MakePeakWidthEstimation, FamilyTable) {
    struct Case {
        int family, revision;
        double r;
        const char* note;
    };
    const char* ostrel = "Detected new Ostrel instrument revision, using R = 16000";
    const char* brisel = "Detected new Brisel instrument revision, using R = 18000";
    const char* varnix = "Detected new Varnix instrument revision, using R = 66000";
    const char* tarsel = "Detected new Tarsel instrument revision, using R = 51000";
    const char* unknown = "Unknown instrument, using constant resolution (R = 50000)";
    // The rows cover listed revisions, revisions past the list or negative, families that ignore
    // the revision, and unknown families next to known ones, such as 3, 10, 17, 259 and 265.
    const Case cases[] = {
        {1, 0, 10000, ""},      {1, 1, 15000, ""},       {1, 2, 16000, ostrel},    {1, -1, 16000, ostrel},
        {2, 0, 12000, ""},      {2, 1, 17500, ""},       {2, 5, 18000, brisel},    {4, 9, 40000, ""},
        {5, 0, 40000, ""},      {6, 0, 40000, ""},       {6, 1, 55000, ""},        {16, 2, 60000, ""},
        {16, 3, 65000, ""},     {6, 4, 66000, varnix},   {7, 0, 40000, ""},        {9, 1, 50000, ""},
        {9, 2, 51000, tarsel},  {9, 3, 51000, tarsel},   {9, -1, 51000, tarsel},   {8, 3, 21000, ""},
        {256, 0, 10000, ""},    {264, 7, 10000, ""},     {257, 0, 20000, ""},      {258, 1, 20000, ""},
        {3, 0, 50000, unknown}, {10, 0, 50000, unknown}, {17, 0, 50000, unknown},  {259, 0, 50000, unknown},
        {0, 0, 50000, unknown}, {-4, 0, 50000, unknown}, {265, 0, 50000, unknown}, {512, 0, 50000, unknown},
    };
    for (const auto& c : cases) {
        // The rows share these assertions, so the trace names the row that failed.
        SCOPED_TRACE(testing::Message() << "family " << c.family << " revision " << c.revision);
        const auto choice = detail::resolutionForInstrument(c.family, c.revision);
        EXPECT_EQ(choice.resolution, c.r);
        EXPECT_EQ(choice.note, c.note);
        // Declared inside the loop and before the factory call, so that each row has its own
        // capture in place when the note is logged.
        vexo::testing::LogCapture log;
        const auto e = makePeakWidthEstimation(c.family, c.revision);
        const std::string logged = log.text();
        if (*c.note == '\0') {
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_NE(logged.find(c.note), std::string::npos) << logged;
            EXPECT_NE(logged.find("DEBUG"), std::string::npos) << logged;
            // The first and the last occurrence coincide only if the note appears exactly once.
            EXPECT_EQ(logged.find(c.note), logged.rfind(c.note)) << "logged once: " << logged;
        }
        EXPECT_EQ(e.behavior, PeakWidthBehavior::constantResolution);
        EXPECT_EQ(e.parameter, c.r);
    }
}
