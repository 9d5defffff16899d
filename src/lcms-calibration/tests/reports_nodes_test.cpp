// The characteristics reports, the statistics of a new calibration, and the node kinds in a graph.

#include "vexo/algorithm/lcms-calibration/calibration_report.hpp"
#include "vexo/algorithm/lcms-calibration/nodes.hpp"
#include "vexo/algorithm/lcms-calibration/testing/map_builder.hpp"

#include "vexo/nupf/core/item_numberer.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/nupf/testkit/testkit.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vexo::algorithm {
namespace {

// These seven columns open the calibrant table in both LC-MS report tests. RowsGroupsAndEvents
// appends two retention time columns to them, so this string must stay free of a line end.
const std::string kHeader =
    "found\trefPeakMz\toldPeakMz\tnewPeakMz\tnewPeakMzDeviationALC\tstdDevAvgCalibrantMz\tlargestPeakIntensity";

// A default record has to print without any calibration having run. The prefix goes in front of
// the lines between the title and the closing blank line, and those two stay bare.
TEST(CharacteristicsReportTest, FreshRecord) {
    const CalibrationCharacteristicsLCMS fresh;
    // With no traces the range shows its starting values, the largest double as minimum and the
    // lowest as maximum, so an empty range reads as inverted. The missing index prints as -1 and
    // the unset deviations as nan.
    EXPECT_EQ(fresh.toString("P: "),
              "Calibration Characteristics:\n"
              "P: successfulCalibration: no  (temperature compensation: no)\n"
              "P: best reference peak list index: -1\n"
              "P: CalibrationModel: \n"
              "P: PeakMatchingConstraints: \n"
              "P: calibrant RT range : [1.79769e+308,-1.79769e+308] s\n"
              "P: standardDeviation (bias corr): nan ppm / nan Da\n"
              "P: Calibrants:\n"
              "P: " + kHeader + "\n"
              "\n");
}

// Covers a filled record: a calibrant listed twice, one that was not found, optional retention
// times, a peak group and two events, one of which has no printable name.
TEST(CharacteristicsReportTest, RowsGroupsAndEvents) {
    CalibrationCharacteristicsLCMS c;
    c.successfulCalibration = true;
    c.temperatureCompensation = true;
    c.bestReferencePeakListIndex = 0;
    c.calibrationModel = CalibrationModel::EnhancedQuadratic;
    c.peakMatchingConstraints = PeakMatchingConstraints::NoBasePeakCalibrantAndEnlargedMZTolerance;
    // Three references stand against one found peak, so rows cannot be matched by position. Both
    // 300 rows pick up the single entry of refPeakMz, while 400 has no match and prints "[ ]" with
    // five empty cells.
    c.referenceListMz = {300.0, 400.0, 300.0};
    c.refPeakMz = {300.0};
    c.oldPeakMz = {300.0015};
    c.newPeakMz = {300.00001};
    c.newPeakMzDeviationALC = {0.5};
    c.stdDevAvgCalibrantMz = {0.0001};
    c.largestPeakIntensity = {123456.0};
    // Setting just the measured times is enough to bring in both retention time columns. The
    // expected interval was left unset and therefore shows as "[]" in the found rows.
    c.measuredRetentionTime = std::vector<double>{12.5};
    c.peakGroupIds = {7};
    c.peakGroupDeviationDa = {0.001};
    // The table prints ten significant digits: 3.3333333333 comes out as 3.333333333, while
    // 300.00001 needs only eight and survives unchanged.
    c.peakGroupDeviationPpm = {3.3333333333};
    // The value 9 is cast in to show that a code without a name still gets its "Processing Event:
    // " line, with nothing after the colon.
    c.processingEvents = {LcmsCalibrationError::TemperatureCompensationNotPossible, static_cast<LcmsCalibrationError>(9)};
    // The third argument is the retention time, so this trace spans 12 to 13 s. The empty trace
    // next to it must not widen the range, which has to print as [12,13].
    CalibrantTrace trace;
    trace.push_back(300.0, 1.0, 12.0);
    trace.push_back(300.0, 1.0, 13.0);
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

// The number format changes part way through the table. Rows up to and including the first
// measured calibrant use the short form, and the row after it has fixed decimals, so the order of
// the three calibrants matters to the expected text.
TEST(CharacteristicsReportTest, MobilityRowsSwitchToFixedNotation) {
    CalibrationCharacteristicsMobility c;
    c.calibrants.push_back({0.8, 622.0289, 1, boost::none});
    // The intensity 1234.6 is printed without decimals as 1235. In the next row 1221.99 becomes
    // 1221.9900000000 and 1.1 becomes 1.1000, whereas 622.0289 and 0.8 in the first row are still
    // short.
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

// Checks the mass range and spacing of the grid on which two calibration curves are compared, for
// one, several and very low reference masses, and then for none.
TEST(CalibrationReportTest, CurveGrids) {
    const auto t = testing::makeTof2Transformator();
    struct Case {
        std::vector<double> refs;
        double low, high;
    };
    // The expected bounds fit these rules. A single mass gives 600 / 1.2 = 500 and 600 * 1.2 =
    // 720. Several masses extend by half the outermost gap: 100 - 50 = 50 and 1000 + 300 = 1300.
    // For 40 and 60 that would give 30 and 70, but the lower bound expected is 50.
    for (const Case& c : {Case{{600.0}, 500.0, 720.0}, Case{{100.0, 200.0, 400.0, 1000.0}, 50.0, 1300.0},
                          Case{{40.0, 60.0}, 50.0, 70.0}}) {
        std::vector<double> masses, deviations;
        lcms_calibration::compareTransformatorCurves(t, t, c.refs, masses, deviations);
        ASSERT_EQ(masses.size(), 200u);
        EXPECT_NEAR(masses.front(), c.low, 1e-9);
        EXPECT_NEAR(masses.back(), c.high, 1e-9);
        // Both ends belong to the grid, so 200 points make 199 steps; for 500 to 720 one step is
        // about 1.1055.
        EXPECT_NEAR(masses[1] - masses[0], (c.high - c.low) / 199.0, 1e-9);
        for (double d : deviations) EXPECT_NEAR(d, 0.0, 1e-8);  // the same curve twice
    }
    // The vectors start with a stale value so that the last check proves the call empties them
    // when there are no references, instead of leaving the old contents in place.
    std::vector<double> masses{1.0}, deviations{1.0};
    lcms_calibration::compareTransformatorCurves(t, t, {}, masses, deviations);
    EXPECT_TRUE(masses.empty() && deviations.empty());
}

// Feeds three references, of which the middle one was not found, and follows how the record leaves
// it out of the per-peak columns and of its group's mean.
TEST(CalibrationReportTest, StatisticsOfFoundCalibrantsAndGroups) {
    const auto t = testing::makeTof2Transformator();
    const std::vector<double> refs{300.0, 500.0, 800.0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CalibrantPeakTable summary;
    // The first value is the old m/z. The new one is given as an index, made here from the mass
    // the calibration should yield, so converting it back with the same transformator must return
    // 300.0003.
    summary.push_back(300.001, t->MassToDIndex(300.0003), 2e5f, 1e-4);
    // A row of NaN stands for a calibrant that was not found. It keeps the table parallel to refs,
    // so 800 still sits at index 2.
    summary.push_back(nan, nan, std::numeric_limits<float>::quiet_NaN(), nan);
    summary.push_back(800.002, t->MassToDIndex(799.9992), 1e5f, 2e-4);
    // One trace per reference, in the order of refs. The middle one stays empty, and the retention
    // times 30 and 31 of the others give the range checked at the end.
    SelectedCalibrants traces(3);
    traces[0].push_back(300.001, 1.0, 2e5f, 30.0);
    traces[2].push_back(800.002, 1.0, 1e5f, 31.0);
    CalibrationCharacteristicsLCMS c;
    // Group numbers run parallel to refs: 300 and 500 share group 1, and 800 is alone in group 2.
    const std::vector<std::int32_t> groups{1, 1, 2};
    lcms_calibration::reportCalibrationStatistics(logging::Logger::getLogger("vexo.algorithm.LcmsCalibration"), refs, &groups, traces, summary,
                                                  t, t, 0, CalibrationModel::Quadratic, c);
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
    // The deviation of group 2 is 799.9992 - 800 = -0.0008 Da, which relative to 800 is -1 ppm.
    EXPECT_NEAR(c.peakGroupDeviationPpm[1], -1.0, 1e-4);
    EXPECT_EQ(c.getCalibrantRtRange(), std::make_pair(30.0, 31.0));
    EXPECT_EQ(c.calibrationMasses.size(), 200u);
}

// ---- node kinds in a graph

using MapTrafo = nupf::TypeList<LCMSMap, TrafoPtr>;
using MapItem = nupf::typelist::item_t<MapTrafo>;
using nupf::testkit::ItemCollector;
using nupf::testkit::ItemListSource;
using nupf::testkit::makeItem;

// In ascending order, because calibrantMap() takes its peaks from the front: a map of three holds
// 300, 400 and 500.
const std::vector<double> kCalibrants{300.0, 400.0, 500.0, 650.0, 800.0, 1000.0};

// Builds a map of 12 spectra whose reading transformator differs from the true one by a 5 ppm
// shift, about 0.002 at m/z 400, which gives the calibration something to correct. The argument
// must not exceed the size of kCalibrants, or the copied range would run past its end.
LCMSMap calibrantMap(std::size_t calibrants) {
    const TrafoPtr read = testing::makeTof2Transformator(testing::shiftedByPpm({}, 5.0));
    const TrafoPtr truth = testing::makeTof2Transformator();
    return testing::LcmsMapBuilder(12, [&](std::size_t) { return read; }, [&](std::size_t) { return truth; })
        .peaks(std::vector<double>(kCalibrants.begin(), kCalibrants.begin() + static_cast<std::ptrdiff_t>(calibrants)),
               1e5f, 2, 9)
        .build();
}

// One map holds all six calibrants and the other only three. With the policy set to Continue, the
// second must still reach the collector, marked as unsuccessful, instead of ending the run.
TEST(RecalibrationNodesTest, CalibrationNodeGoesOnAfterContinueEvents) {
    vexo::testing::TestTopLevel top("Top");
    const TrafoPtr reference = testing::makeTof2Transformator(testing::shiftedByPpm({}, 5.0));
    std::vector<MapItem> items;
    for (std::size_t n : {6u, 3u}) {
        // The tag records how many calibrants a map was built with. It travels with the item, so
        // the checks below need not assume an output order.
        items.push_back(makeItem<MapItem>({{"n", n}}, std::make_shared<LCMSMap>(calibrantMap(n)),
                                          std::make_shared<TrafoPtr>(reference)));
    }
    auto& source = top.addChild(std::make_unique<ItemListSource<MapTrafo>>(top, "Maps", items));
    auto& calibration = top.addChild(nupf_calibration::createCalibrationNode(top, "Calibration"));
    auto& out = top.addChild(
        std::make_unique<ItemCollector<nupf::TypeList<LCMSMap, CalibrationCharacteristicsLCMS>>>(top, "Out"));
    nupf::makeEdge<0, 0>(&source, &calibration);
    nupf::makeEdge<0, 0>(&calibration, &out);
    calibration.setEventPolicy("NotEnoughCalibrants", nupf::EventPolicy::Continue);
    top.configureAndRun([](nupf::ParameterSet& set) {
        // A tolerance of 10 ppm leaves room for the 5 ppm shift of the maps, so the peaks that are
        // present can be matched.
        set.setParameterValue("Calibration.rawMassTolerance", 10.0);
        set.setParameterValue("Calibration.rawMassToleranceUnit", std::string("ppm"));
        // Both maps are searched for the full list of six, which is why the map with three peaks
        // falls short.
        set.setParameterValue("Calibration.refMZ", std::vector<std::vector<double>>{kCalibrants});
        set.setParameterValue("Calibration.calibrationModels", std::vector<std::string>{"Enhanced Quadratic"});
    });
    const auto got = out.items();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& item : got) {
        const auto& [map, characteristics] = item.getData();
        const auto n = nupf::getTag<std::uint64_t>(item, "n");
        EXPECT_EQ(map->size(), 12u);
        EXPECT_EQ(characteristics->successfulCalibration, n == 6u) << n;
        if (n == 3u) {
            EXPECT_EQ(characteristics->processingEvents,
                      std::vector<LcmsCalibrationError>{LcmsCalibrationError::NotEnoughCalibrants});
        }
    }
    const auto events = top.drainEvents();
    // Of the two items only the one with three calibrants may raise an event. The size is asserted
    // first because events[0] is read next.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].name.find("NotEnoughCalibrants"), std::string::npos);
    EXPECT_FALSE(events[0].abortFlag);
}

// The switch sends an item to port 0 when lock mass handling is disabled and to port 1 when it is
// enabled. Checking both collectors shows that the item is neither lost nor duplicated.
TEST(RecalibrationNodesTest, LockMassRouterPorts) {
    for (bool enable : {false, true}) {
        // A new graph is built for each setting, so the collectors start empty and the counts
        // belong to one run.
        vexo::testing::TestTopLevel top("Top");
        using MapOnly = nupf::TypeList<LCMSMap>;
        std::vector<nupf::typelist::item_t<MapOnly>> items{
            makeItem<nupf::typelist::item_t<MapOnly>>({}, std::make_shared<LCMSMap>())};
        auto& source = top.addChild(std::make_unique<ItemListSource<MapOnly>>(top, "Maps", items));
        auto& router = top.addChild(nupf_calibration::createLockMassSwitchNode(top, "LockMassSwitch"));
        auto& bypass = top.addChild(std::make_unique<ItemCollector<MapOnly>>(top, "Bypass"));
        auto& lock = top.addChild(std::make_unique<ItemCollector<MapOnly>>(top, "Lock"));
        nupf::makeEdge<0, 0>(&source, &router);
        nupf::makeEdge<0, 0>(&router, &bypass);
        nupf::makeEdge<1, 0>(&router, &lock);
        top.configureAndRun([&](nupf::ParameterSet& set) { set.setParameterValue("LockMassSwitch.enable", enable); });
        EXPECT_EQ(bypass.items().size(), enable ? 0u : 1u);
        EXPECT_EQ(lock.items().size(), enable ? 1u : 0u);
    }
}

// The two sources emit the same numbers in opposite order. The join must pair items by their
// number tag; pairing by arrival would put 1 with 2.
TEST(RecalibrationNodesTest, DiagnosticsJoinPairsItemsInFlightByNumber) {
    vexo::testing::TestTopLevel top("Top");
    nupf::ItemNumberer numberer;
    // The items are tagged under the name this numberer uses, and the same numberer is handed to
    // the join, so both sides agree on the key.
    const std::string key = numberer.getTagName();
    using CharItem = nupf::typelist::item_t<nupf::TypeList<CalibrationCharacteristicsLCMS>>;
    using LockItem = nupf::typelist::item_t<nupf::TypeList<LockMassDiagnostics>>;
    std::vector<CharItem> characteristics;
    std::vector<LockItem> lockMasses;
    for (std::uint64_t k : {1u, 2u}) {
        auto c = std::make_shared<CalibrationCharacteristicsLCMS>();
        // The number is also stored in the payload, here as the index and below as the lock mass,
        // so a wrong pair shows up in the final comparison.
        c->bestReferencePeakListIndex = static_cast<std::int32_t>(k);
        characteristics.push_back(makeItem<CharItem>({{key, k}}, c));
    }
    for (std::uint64_t k : {2u, 1u}) {
        auto d = std::make_shared<LockMassDiagnostics>();
        d->setLockMass(0, static_cast<double>(k));
        lockMasses.push_back(makeItem<LockItem>({{key, k}}, d));
    }
    auto& sc = top.addChild(std::make_unique<ItemListSource<nupf::TypeList<CalibrationCharacteristicsLCMS>>>(
        top, "Characteristics", characteristics));
    auto& sl = top.addChild(
        std::make_unique<ItemListSource<nupf::TypeList<LockMassDiagnostics>>>(top, "LockMass", lockMasses));
    auto& join = top.addChild(nupf_calibration::createDiagnosticsJoinNode(top, numberer));
    auto& package = top.addChild(
        nupf_calibration::createPackageDiagnosticsWithLockMassNode(top, "PackageDiagnosticsWithLockMass"));
    auto& out = top.addChild(
        std::make_unique<ItemCollector<nupf::TypeList<nupf_calibration::LcmsCalibrationDiagnostics>>>(top, "Out"));
    nupf::makeEdge<0, 0>(&sc, &join);
    // Input 1 of the join takes the lock masses and input 0 the characteristics; the package node
    // then turns each pair into one diagnostics object.
    nupf::makeEdge<0, 1>(&sl, &join);
    nupf::makeEdge<0, 0>(&join, &package);
    nupf::makeEdge<0, 0>(&package, &out);
    top.configureAndRun();
    const auto got = out.items();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& item : got) {
        const auto& diagnostics = *std::get<0>(item.getData());
        // This has to stop the test when the lock mass part is missing, since the next check
        // dereferences the optional.
        ASSERT_TRUE(diagnostics.lockMassDiagnostics.has_value());
        EXPECT_EQ(diagnostics.lockMassDiagnostics->getLockMass(0),
                  static_cast<double>(diagnostics.characteristics.bestReferencePeakListIndex));
    }
}

}  // namespace
}  // namespace vexo::algorithm
