// The bodies between the calibrated map and the MS result: subset ranges and extraction,
// feature conversion, gathering with its calibration-state check.
#include "vexo/zarn/zarn3d-ms-workflow/gather_zarn_result.hpp"
#include "vexo/zarn/zarn3d-ms-workflow/lcms_map_subset.hpp"
#include "vexo/zarn/zarn3d-ms-workflow/mini_features_converter.hpp"

#include "vexo/nupf/core/events.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace vexo::zarn {
namespace {

namespace tags = algorithm::tags;
using algorithm::ClosedInterval;
using algorithm::LCMSMap;
using algorithm::PeakList;

/// Spectra at 10, 20, 30 s with peaks (m/z, intensity): (400, 0), (500, -1), (600, 50).
LCMSMap threeSpectra() {
    LCMSMap map;
    for (int i = 0; i < 3; ++i) {
        PeakList peaks;
        peaks.push_back(400.0, 1.0, 0.0f);
        peaks.push_back(500.0, 2.0, -1.0f);
        peaks.push_back(600.0, 3.0, 50.0f);
        // Indices run from 0 to 2 and spectrum ids from 100 to 102, so each row keeps the relation
        // id = index + 100.
        map.push_back(10.0f * (i + 1), static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(100 + i),
                      std::move(peaks), algorithm::TrafoPtr());
    }
    return map;
}

// One extraction and its expected outcome. Only the first surviving row's peaks are listed, which
// is enough because the three spectra hold the same peaks.
struct SubsetCase {
    const char* name;
    ClosedInterval<double> mz;
    ClosedInterval<float> rt;
    ClosedInterval<float> intensity;
    std::vector<float> rts;
    std::vector<double> mzOfFirstRow;
};

// The retention time range removes whole spectra, while the m/z and intensity ranges remove peaks
// within them. A spectrum that loses its last peak stays as an empty row.
TEST(ExtractLCMSMapSubset, KeepsInclusiveRanges) {
    const float inf = std::numeric_limits<float>::infinity();
    const double dmax = std::numeric_limits<double>::max();
    const float fmax = std::numeric_limits<float>::max();
    // In the m/z bound case the lower intensity is -5, because the peak at m/z 500 has intensity
    // -1. With a lower bound of 0 that peak would go for its intensity and the inclusive m/z bound
    // would not show.
    const SubsetCase cases[] = {
        {"defaults: intensity 0 stays, negative goes",
         {0.0, dmax},
         {0.0f, inf},
         {0.0f, fmax},
         {10, 20, 30},
         {400, 600}},
        {"one retention time", {0.0, dmax}, {20.0f, 20.0f}, {0.0f, fmax}, {20}, {400, 600}},
        {"m/z upper bound inclusive", {0.0, 500.0}, {0.0f, inf}, {-5.0f, fmax}, {10, 20, 30}, {400, 500}},
        {"no spectrum in range", {0.0, dmax}, {40.0f, 50.0f}, {0.0f, fmax}, {}, {}},
        {"spectra without peaks stay", {700.0, 800.0}, {0.0f, inf}, {0.0f, fmax}, {10, 20, 30}, {}},
    };
    const LCMSMap map = threeSpectra();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LCMSMap subset;
        algorithm::ExtractLCMSMapSubset<LCMSMap>().process(map, c.mz, c.rt, c.intensity, subset);
        EXPECT_EQ(subset.getColumn<tags::RT>(), c.rts);
        // The case without a spectrum in range has no row 0 to look at.
        if (!subset.empty()) {
            EXPECT_EQ(subset.value<tags::Peaklist>(0).getColumn<tags::MZ>(), c.mzOfFirstRow);
            // Kept rows are not renumbered. For the range 20 to 20 s the first row has index 1 and
            // id 101; an index restarted at 0 would break the equation.
            EXPECT_EQ(subset.value<tags::SpectrumId>(0), subset.value<tags::IndexRT>(0) + 100);
        }
    }
}

TEST(MakeSubsetRanges, DefaultsCoverEveryNonNegativeValue) {
    nupf::ParameterSet set("");
    // The parameters must be declared before setParameters reads them, as this gives the set its
    // names and defaults.
    algorithm::MakeExtractLcmsSubsetParameters<io::MsInputInfo, LCMSMap>::declareParameters(set);
    algorithm::MakeExtractLcmsSubsetParameters<io::MsInputInfo, LCMSMap> body;
    body.setParameters(set);
    ClosedInterval<double> mz;
    ClosedInterval<float> rt, intensity;
    // The input info is default constructed, so the ranges seen here come from the parameters
    // alone.
    body.process(io::MsInputInfo(), mz, rt, intensity);
    EXPECT_EQ(mz, (ClosedInterval<double>{0.0, std::numeric_limits<double>::max()}));
    EXPECT_EQ(rt.lower, 0.0f);
    // The upper retention time is infinity, whereas m/z and intensity end at the largest finite
    // value of their type.
    EXPECT_TRUE(std::isinf(rt.upper));
    EXPECT_EQ(intensity, (ClosedInterval<float>{0.0f, std::numeric_limits<float>::max()}));

    // The values are passed as doubles although the interval holds floats; 12.5 and 30 are exact
    // in both. The same body is configured again, so the new bounds must replace the defaults.
    set.setParameterValue("rtLower", boost::any(12.5));
    set.setParameterValue("rtUpper", boost::any(30.0));
    body.setParameters(set);
    body.process(io::MsInputInfo(), mz, rt, intensity);
    EXPECT_EQ(rt, (ClosedInterval<float>{12.5f, 30.0f}));
}

// Only a lower bound strictly above the upper one is refused. Equal bounds, such as 500 and 500,
// form a range of a single value.
TEST(MakeSubsetRanges, InvertedBoundsAreRefusedEqualBoundsKept) {
    struct Case {
        const char* lowerKey;
        const char* upperKey;
        double lower, upper;
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"mzLower", "mzUpper", 600.0, 400.5,
         "InvalidParameters: mzLower must not be above mzUpper. mzLower = 600, mzUpper = 400.5"},
        {"rtLower", "rtUpper", 30.0, 12.5,
         "InvalidParameters: rtLower must not be above rtUpper. rtLower = 30, rtUpper = 12.5"},
        {"mzLower", "mzUpper", 500.0, 500.0, ""},
        {"rtLower", "rtUpper", 20.0, 20.0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lowerKey) + " " + std::to_string(c.lower));
        // A fresh set for each case keeps the bounds of the previous case from mixing with the
        // pair under test.
        nupf::ParameterSet set("");
        algorithm::MakeExtractLcmsSubsetParameters<io::MsInputInfo, LCMSMap>::declareParameters(set);
        set.setParameterValue(c.lowerKey, boost::any(c.lower));
        set.setParameterValue(c.upperKey, boost::any(c.upper));
        algorithm::MakeExtractLcmsSubsetParameters<io::MsInputInfo, LCMSMap> body;
        std::string refusal;
        try {
            // The refusal comes while the parameters are set, before process could use an inverted
            // range. An exception of another type is not caught here and fails the test.
            body.setParameters(set);
        } catch (const nupf::ProcessingEvent& e) {
            refusal = e.name + ": " + e.detail;
        }
        // Stays empty when nothing was raised, which matches the accepted cases.
        EXPECT_EQ(refusal, c.refusal);
    }
    // The event must also be declared under the very name that is raised, or a workflow could not
    // know of it beforehand.
    std::set<std::string> events;
    algorithm::MakeExtractLcmsSubsetParameters<io::MsInputInfo, LCMSMap>::declareEvents(events);
    EXPECT_EQ(events, std::set<std::string>{"InvalidParameters"});
}

// ---------------------------------------------------------------------------------------------
// Feature conversion

using Converter = MiniFeaturesConverter<FeatureFinder3d, algorithm::LcmsClusterTable>;
using Map = Converter::Map;

// Three clusters at m/z 500.0, 500.5 and 501.0 shared by two features, which refer to them by
// table and row index. The last cluster belongs to both features.
Map twoFeatures() {
    Map map;
    map.clusterRows = std::make_shared<algorithm::ClusterRows3d>();
    for (std::uint64_t i = 0; i < 3; ++i) {
        map.clusterRows->push_back(algorithm::ClusterRows3d::row_type(
            i, 500.0 + 0.5 * static_cast<double>(i), 60.0f, 100.0f, ClosedInterval<double>{}, ClosedInterval<float>{},
            algorithm::Peaks3dRtMz()));
    }
    Map::Record first;
    first.charge = 2;
    first.mzMono = 500.0;
    first.rt = 60.0f;
    first.intensity = 300.0f;
    first.areaIntensity = 900.0f;
    first.rtInterval = {55.0f, 65.0f};
    first.rtFwhm = 4.0f;
    first.enforced = true;
    for (std::uint64_t i = 0; i < 3; ++i) first.clusters.push_back({map.clusterRows, i});
    // A handle to row 0, equal to the first entry of clusters; the converter compares the two to
    // set the monoisotopic flag.
    first.monoisotopicCluster = algorithm::TableRowHandle<algorithm::ClusterRows3d>(map.clusterRows, 0);
    first.clusterIntensities = {100.0f, 80.0f, 40.0f};
    first.fineStructure.push_back(501.0, 3.0f);
    Map::Record second;  // no main peak, no area, no fine structure
    second.charge = 1;
    second.mzMono = 501.0;
    second.clusters.push_back({map.clusterRows, 2});
    second.clusterIntensities = {40.0f};
    map.isotopeClusters = {first, second};
    // The order 1, 0 is deliberately not sorted: the assignments must pass through unchanged.
    map.precursorAssignments = {{7, {1, 0}}};
    return map;
}

TEST(MiniFeaturesConverter, OneRowPerIsotopeClusterWithItsDetails) {
    ZarnFeatureTable features;
    // A stale entry, which the final comparison expects to be gone: assignments are replaced, not
    // merged.
    FeatureClusterAssignments assignments{{99, {99}}};
    Converter().process(twoFeatures(), features, assignments);
    ASSERT_EQ(features.size(), 2u);
    const auto& a = features[0];
    EXPECT_EQ(a.get<tags::ID>(), 0u);
    EXPECT_EQ(a.get<tags::Charge>(), 2);
    EXPECT_EQ(a.get<tags::Area>(), std::optional<float>(900.0f));
    EXPECT_EQ(a.get<RtInfoTag>(), (RtInfo{55.0f, 65.0f, 4.0f}));
    const auto& info = a.get<FeatureInfoTag>();
    // The enforced record counts as one failed acceptance test.
    EXPECT_EQ(info.failedAcceptanceTests, 1);
    EXPECT_EQ(info.isotopes.getColumn<tags::MZ>(), (std::vector<double>{500.0, 500.5, 501.0}));
    EXPECT_EQ(info.isotopes.getColumn<tags::Intensity>(), (std::vector<float>{100.0f, 80.0f, 40.0f}));
    EXPECT_EQ(info.isotopes.getColumn<MonoisotopicFlag>(), (std::vector<bool>{true, false, false}));
    // The record never sets these peaks, yet the value is present, since the converter assigns it
    // without a check. The fine structure is assigned only when it is not empty.
    EXPECT_TRUE(info.monoisotopicPeaks.has_value());
    ASSERT_TRUE(info.fineStructure.has_value());
    EXPECT_EQ(info.fineStructure->size(), 1u);

    const auto& b = features[1];
    EXPECT_EQ(b.get<tags::ID>(), 1u);
    // A record without an area gives an empty optional, not an area of 0.
    EXPECT_FALSE(b.get<tags::Area>().has_value());
    // Without a monoisotopic cluster no isotope is flagged, even though the feature has one.
    EXPECT_EQ(b.get<FeatureInfoTag>().isotopes.getColumn<MonoisotopicFlag>(), std::vector<bool>{false});
    EXPECT_FALSE(b.get<FeatureInfoTag>().fineStructure.has_value());
    EXPECT_EQ(assignments, (FeatureClusterAssignments{{7, {1, 0}}}));
}

TEST(MiniFeaturesConverter, EmptyMapKeepsItsAssignmentsAndTooManyIntensitiesFail) {
    Map empty;
    empty.precursorAssignments = {{3, {}}};
    ZarnFeatureTable features;
    FeatureClusterAssignments assignments;
    Converter().process(empty, features, assignments);
    EXPECT_TRUE(features.empty());
    EXPECT_EQ(assignments, (FeatureClusterAssignments{{3, {}}}));

    Map broken = twoFeatures();
    // The second record now has two intensities for one cluster, so the lookup of row 1 throws. By
    // then the first record has already been appended to features, and the assignments are still
    // those of the empty map.
    broken.isotopeClusters[1].clusterIntensities.push_back(1.0f);
    EXPECT_EQ(testing::messageOf<std::out_of_range>([&] { Converter().process(broken, features, assignments); }),
              "RowwiseHandleTable<T>::getRow: i >= rows->size()");
}

// ---------------------------------------------------------------------------------------------
// Gathering

using io::calibration::CalibrationStateSelector;
using Selector = boost::optional<CalibrationStateSelector>;

// A request by mode, such as last, is not compared with what was used. Otherwise both sides must
// agree, either with the same uuid or with no selector at all.
TEST(GatherZarnResult, CalibrationStateSelectorMatrix) {
    const Selector none;
    const Selector last = CalibrationStateSelector::last(boost::none);
    const Selector uuidA = CalibrationStateSelector::byUuid("0a1b2c3d-aaaa");
    const Selector uuidB = CalibrationStateSelector::byUuid("0a1b2c3d-bbbb");
    // Begins with the whole of uuidA, so a comparison by prefix would wrongly accept it.
    const Selector uuidLonger = CalibrationStateSelector::byUuid("0a1b2c3d-aaaa-x");
    struct Case {
        const char* name;
        Selector requested;
        Selector used;
        bool ambiguous;
    };
    const Case cases[] = {
        {"neither", none, none, false},           {"mode only is not compared", last, uuidA, false},
        {"same uuid", uuidA, uuidA, false},       {"other uuid", uuidA, uuidB, true},
        {"longer uuid", uuidA, uuidLonger, true}, {"requested only", uuidA, none, true},
        {"used only", none, uuidA, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io::MsInputInfo info;
        info.calibrationStateSelector = c.requested;
        nupf_calibration::CalibrationResult calibration;
        calibration.calibrationState = c.used;
        ZarnMsResult3d result;
        // Yields the exception's message, or a fixed text when nothing is thrown, so one
        // comparison serves both outcomes.
        const std::string message = testing::messageOf<std::runtime_error>([&] {
            GatherZarnResult().process(ZarnFeatureTable(), {{4, {0}}}, info, calibration, result);
        });
        EXPECT_EQ(message, c.ambiguous ? "Calibration state selector is ambiguous!" : "<no exception>");
        EXPECT_EQ(result.assignments.size(), 1u);  // filled before the check
    }
}

TEST(GatherZarnResult, SummaryTexts) {
    testing::LogCapture log;
    ZarnMsResult3d result;
    GatherZarnResult().process(ZarnFeatureTable(), {}, io::MsInputInfo(), nupf_calibration::CalibrationResult(),
                               result);
    // A default input has no selector, which is printed as N/A.
    EXPECT_EQ(log.count("Gathering zarn results: 0 features, 0 assignments.  CalibrationStateSelector: N/A"), 1u);
    EXPECT_EQ(log.count("Gathering zarn results done."), 1u);
    // A default calibration result has no characteristics, so their heading must not appear
    // either.
    EXPECT_EQ(log.count("Calibration Characteristics:"), 0u);
}

}  // namespace
}  // namespace vexo::zarn
