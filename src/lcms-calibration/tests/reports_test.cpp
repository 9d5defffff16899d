// The characteristics reports and the statistics of a new calibration.

#include "vexo/algorithm/lcms-calibration/calibration_report.hpp"
#include "vexo/algorithm/lcms-calibration/testing/map_builder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vexo::algorithm {
namespace {

// Kept without a line end because one test finishes the line directly and another first adds two
// retention time columns.
const std::string kHeader =
    "found\trefPeakMz\toldPeakMz\tnewPeakMz\tnewPeakMzDeviationALC\tstdDevAvgCalibrantMz\tlargestPeakIntensity";

// Pins the text of a record nobody has filled in: the title and the final blank line carry no
// prefix, the lines between them do.
TEST(CharacteristicsReportTest, FreshRecord) {
    const CalibrationCharacteristicsLCMS fresh;
    // The retention time limits appear in their initial state, minimum above maximum, because no
    // trace has narrowed them. A reader of the report sees this inverted range whenever there are
    // no trace points.
    EXPECT_EQ(fresh.toString("P: "),
              "Calibration Characteristics:\n"
              "P: successfulCalibration: no  (temperature compensation: no)\n"
              "P: best reference peak list index: -1\n"
              "P: CalibrationModel: \n"
              "P: PeakMatchingConstraints: \n"
              "P: calibrant RT range : [1.79769e+308,-1.79769e+308] s\n"
              "P: standardDeviation (bias corr): nan ppm / nan Da\n"
              "P: Calibrants:\n"
              "P: " +
                  kHeader +
                  "\n"
                  "\n");
}

// Exercises the optional parts of the report together, so a change to any column, separator or
// number format shows up in one string comparison.
TEST(CharacteristicsReportTest, RowsGroupsAndEvents) {
    CalibrationCharacteristicsLCMS c;
    c.successfulCalibration = true;
    c.temperatureCompensation = true;
    c.bestReferencePeakListIndex = 0;
    c.calibrationModel = CalibrationModel::EnhancedQuadratic;
    c.peakMatchingConstraints = PeakMatchingConstraints::NoBasePeakCalibrantAndEnlargedMZTolerance;
    // The value 300 occurs twice here but once in refPeakMz. The report looks a reference up by
    // its m/z, so the first and third rows are identical, and 400 between them stays unfound.
    c.referenceListMz = {300.0, 400.0, 300.0};
    c.refPeakMz = {300.0};
    c.oldPeakMz = {300.0015};
    c.newPeakMz = {300.00001};
    c.newPeakMzDeviationALC = {0.5};
    c.stdDevAvgCalibrantMz = {0.0001};
    c.largestPeakIntensity = {123456.0};
    // The expected interval is deliberately left unset: its column must still appear, holding
    // "[]", as soon as measured times exist.
    c.measuredRetentionTime = std::vector<double>{12.5};
    c.peakGroupIds = {7};
    c.peakGroupDeviationDa = {0.001};
    c.peakGroupDeviationPpm = {3.3333333333};
    // The second code has no name to print, so its line ends after the colon and the space.
    c.processingEvents = {LcmsCalibrationError::TemperatureCompensationNotPossible,
                          static_cast<LcmsCalibrationError>(9)};
    CalibrantTrace trace;
    trace.push_back(300.0, 1.0, 12.0);
    trace.push_back(300.0, 1.0, 13.0);
    // The empty second trace has no retention times to offer; the printed range [12,13] comes from
    // the two points of the first.
    c.calibrantTraces = {trace, CalibrantTrace()};
    const std::string found = "[x]\t300\t300.0015\t300.00001\t0.5\t0.0001\t123456\t[]\t12.5\n";
    EXPECT_EQ(c.toString(""),
              "Calibration Characteristics:\n"
              "successfulCalibration: yes  (temperature compensation: yes)\n"
              "best reference peak list index: 0\n"
              "CalibrationModel: Enhanced Quadratic\n"
              "PeakMatchingConstraints: NoBasePeakCalibrantAndEnlargedMZTolerance\n"
              "calibrant RT range : [12,13] s\n"
              "standardDeviation (bias corr): nan ppm / nan Da\n"
              "Calibrants:\n" +
                  kHeader + "\texpectedRetentionTimeInterval\tmeasuredRetentionTime\n" + found +
                  "[ ]\t400\t\t\t\t\t\n" + found +
                  "\n"
                  "PeakGroup IDs\tDeviation [Da]\tDeviation [ppm]\n"
                  "7\t0.001\t3.333333333\n"
                  "Processing Event: TemperatureCompensationNotPossible\n"
                  "Processing Event: \n");
}

TEST(CharacteristicsReportTest, MobilityRowsSwitchToFixedNotation) {
    CalibrationCharacteristicsMobility c;
    c.calibrants.push_back({0.8, 622.0289, 1, boost::none});
    c.calibrants.push_back({0.9, 922.0098, 1, MobilityCalibrant::Measurement{0.91, 0.905, 1234.6}});
    c.calibrants.push_back({1.1, 1221.99, 2, boost::none});
    c.processingEvents = {MobilityCalibrationErrorCode::CalibrantRegionTooSmall};
    EXPECT_EQ(c.toString(),
              "Mobility Calibration Characteristics:\n"
              "successfulCalibration: no\n"
              "calibrant RT range: [nan,nan] s\n"
              "standardDeviation (bias corr) [1/k0]: nan\n"
              "Calibrants: \n"
              "found\trefPeakMZ\trefPeakCharge\trefPeakOneOverK0\toldPeakOneOverK0\tnewPeakOneOverK0\tpeakIntensity\n"
              "[ ]\t622.0289\t1\t0.8\t\t\t\n"
              "[x]\t922.0098\t1\t0.9\t0.91\t0.905\t1235\n"
              "[ ]\t1221.9900000000\t2\t1.1000\t\t\t\n"
              "\n"
              "Processing Event: CalibrantRegionTooSmall\n");
}

// Verifies where the comparison grid starts and ends for different reference lists, and that
// comparing a curve with itself yields zero deviation.
TEST(CalibrationReportTest, CurveGrids) {
    const auto t = testing::makeTof2Transformator();
    struct Case {
        std::vector<double> refs;
        double low, high;
    };
    // With one reference the bounds are the mass divided and multiplied by 1.2. With more, they
    // match half the gap to the neighbour: the last gap in the second case is 600, hence 1000 +
    // 300 = 1300. In the third case 40 - 10 = 30 is replaced by 50.
    for (const Case& c : {Case{{600.0}, 500.0, 720.0}, Case{{100.0, 200.0, 400.0, 1000.0}, 50.0, 1300.0},
                          Case{{40.0, 60.0}, 50.0, 70.0}}) {
        std::vector<double> masses, deviations;
        lcms_calibration::compareTransformatorCurves(t, t, c.refs, masses, deviations);
        ASSERT_EQ(masses.size(), 200u);
        EXPECT_NEAR(masses.front(), c.low, 1e-9);
        EXPECT_NEAR(masses.back(), c.high, 1e-9);
        EXPECT_NEAR(masses[1] - masses[0], (c.high - c.low) / 199.0, 1e-9);
        for (double d : deviations) EXPECT_NEAR(d, 0.0, 1e-8);  // the same curve twice
    }
    // Filled beforehand so that an empty reference list can be seen to clear both outputs.
    std::vector<double> masses{1.0}, deviations{1.0};
    lcms_calibration::compareTransformatorCurves(t, t, {}, masses, deviations);
    EXPECT_TRUE(masses.empty() && deviations.empty());
}

// The reference at 500 is missing from the measurement. The record must keep it in referenceListMz
// yet drop it from the per-peak vectors, which then hold two entries for three references.
TEST(CalibrationReportTest, StatisticsOfFoundCalibrantsAndGroups) {
    const auto t = testing::makeTof2Transformator();
    const std::vector<double> refs{300.0, 500.0, 800.0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CalibrantPeakTable summary;
    summary.push_back(300.001, t->MassToDIndex(300.0003), 2e5f, 1e-4);
    // The NaN row marks the calibrant as not found while holding its place, since the summary, the
    // traces and the groups are all indexed like refs.
    summary.push_back(nan, nan, std::numeric_limits<float>::quiet_NaN(), nan);
    summary.push_back(800.002, t->MassToDIndex(799.9992), 1e5f, 2e-4);
    SelectedCalibrants traces(3);
    traces[0].push_back(300.001, 1.0, 2e5f, 30.0);
    traces[2].push_back(800.002, 1.0, 1e5f, 31.0);
    CalibrationCharacteristicsLCMS c;
    // Group 1 covers 300 and 500, but 500 was not found, so its deviation is that of 300 alone:
    // 300.0003 - 300 = 0.0003 Da.
    const std::vector<std::int32_t> groups{1, 1, 2};
    lcms_calibration::reportCalibrationStatistics(logging::Logger::getLogger("vexo.algorithm.LcmsCalibration"), refs,
                                                  &groups, traces, summary, t, t, 0, CalibrationModel::Quadratic, c);
    EXPECT_EQ(c.referenceListMz, refs);
    EXPECT_EQ(c.refPeakMz, (std::vector<double>{300.0, 800.0}));
    EXPECT_EQ(c.oldPeakMz, (std::vector<double>{300.001, 800.002}));
    ASSERT_EQ(c.newPeakMz.size(), 2u);
    EXPECT_NEAR(c.newPeakMz[0], 300.0003, 1e-7);
    EXPECT_EQ(c.largestPeakIntensity, (std::vector<double>{2e5, 1e5}));
    EXPECT_EQ(c.stdDevAvgCalibrantMz, (std::vector<double>{1e-4, 2e-4}));
    EXPECT_EQ(c.calibrationModel, CalibrationModel::Quadratic);
    EXPECT_EQ(c.peakGroupIds, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_NEAR(c.peakGroupDeviationDa[0], 0.0003, 1e-7);  // group 1: the first calibrant alone
    EXPECT_NEAR(c.peakGroupDeviationDa[1], -0.0008, 1e-7);
    // In ppm the deviation is divided by the reference mass: -0.0008 / 800 * 1e6 = -1.
    EXPECT_NEAR(c.peakGroupDeviationPpm[1], -1.0, 1e-4);
    EXPECT_EQ(c.getCalibrantRtRange(), std::make_pair(30.0, 31.0));
    // The statistics also fill in the curve comparison, whose grid has 200 masses.
    EXPECT_EQ(c.calibrationMasses.size(), 200u);
}

}  // namespace
}  // namespace vexo::algorithm
