// LC-MS clustering with splitting: parameters, rows, clean-up, splitting, trace separation.
#include "vexo/algorithm/lcms-cluster-splitting/minmax_cluster_splitting.hpp"
#include "vexo/algorithm/lcms-clustering/clustering_with_splitting.hpp"
#include "vexo/algorithm/lcms-clustering/testkit/parameters.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace vexo::algorithm;
using vexo::nupf::ParameterSet;
using vexo::testing::messageOf;
using Body = ClusteringWithSplitting<LCMSMap, clustering::EmptyAttributeTag>;
using Peak = Body::Peak;

namespace {

// Starts from a full set of declared keys, so a test names just the values it cares about.
ParameterSet parameters(const std::map<std::string, boost::any>& values = {}) {
    return testkit::declaredParameters<Body>(values);
}

/// A map of `spectra` spectra, RT 10 + 2 s for each spectrum, holding the listed peaks
/// (spectrum, m/z, intensity).
LCMSMap makeMap(std::size_t spectra, std::vector<std::tuple<std::size_t, double, float>> peaks) {
    // Tuples sort by spectrum and then m/z, so callers may list peaks in any order and the spectra
    // still get ascending m/z.
    std::sort(peaks.begin(), peaks.end());
    LCMSMap map;
    for (std::size_t s = 0; s < spectra; ++s) {
        PeakList list;
        for (const auto& [spectrum, mz, intensity] : peaks) {
            // A peak whose spectrum number is not below `spectra` matches no pass of the loop and
            // is left out.
            if (spectrum == s) list.push_back(mz, 0.0, intensity);
        }
        map.push_back(10.0f + 2.0f * static_cast<float>(s), s, s + 1, std::move(list), TrafoPtr());
    }
    return map;
}

LcmsClusterTable run(Body& body, const LCMSMap& map) {
    LcmsClusterTable out;
    body.process(map, out);
    return out;
}

/// A compound at m/z `mz` in the spectra [first, first + count), triangular profile.
std::vector<std::tuple<std::size_t, double, float>> compound(double mz, std::size_t first, std::size_t count) {
    std::vector<std::tuple<std::size_t, double, float>> peaks;
    for (std::size_t k = 0; k < count; ++k) {
        // The middle of the index range, which falls between two peaks for an even count. Five
        // peaks give 80, 90, 100, 90, 80; six give 75, 85, 95, 95, 85, 75, with no single apex.
        const double centre = (static_cast<double>(count) - 1) / 2;
        peaks.emplace_back(first + k, mz, static_cast<float>(100 - 10 * std::abs(static_cast<double>(k) - centre)));
    }
    return peaks;
}

/// 25 intensities with maxima at 3, 11 and 19 and V-shaped valleys of 10 at 7 and 15.
std::vector<float> threeHumps() {
    std::vector<float> y;
    for (int k = 0; k < 25; ++k) {
        const int d = std::min({std::abs(k - 3), std::abs(k - 11), std::abs(k - 19)});
        // Integer division shapes the flanks: distances 0 to 4 from a maximum give 100, 78, 55, 33
        // and 10. At distance 5, in the last position, the formula would give -12, so the floor of
        // 5 applies.
        y.push_back(static_cast<float>(std::max(5, 100 - 90 * d / 4)));
    }
    return y;
}

Body::Cluster clusterOf(const std::vector<float>& intensities, double mz = 500.0) {
    Body::Cluster c;
    // Peak k is put in spectrum k, so a map used with this cluster needs at least as many spectra
    // as there are intensities.
    for (std::size_t k = 0; k < intensities.size(); ++k) c.push_back(Peak{k, mz, intensities[k], {}});
    return c;
}

std::vector<std::size_t> rowSizes(const LcmsClusterTable& t) {
    std::vector<std::size_t> sizes;
    for (const auto& p : t.getColumn<tags::Peaklist>()) sizes.push_back(p.size());
    return sizes;
}

}  // namespace

TEST(ClusteringWithSplitting, ParameterChecks) {
    // An empty message means that the values must be accepted.
    struct Case {
        std::map<std::string, boost::any> values;
        std::string message;
    };
    const std::vector<Case> cases{
        {{{"checkSplitting", false}, {"doSplitting", false}, {"doMzCleanup", false}}, ""},
        {{{"checkSplitting", true}, {"doSplitting", false}, {"doMzCleanup", false}},
         "Cleanup is required before splitting."},
        {{{"checkSplitting", false}, {"doSplitting", true}, {"doMzCleanup", false}},
         "Cleanup is required before splitting."},
    };
    for (const auto& c : cases) {
        Body body;
        if (c.message.empty()) {
            EXPECT_NO_THROW(body.setParameters(parameters(c.values)));
        } else {
            EXPECT_EQ(messageOf<std::invalid_argument>([&] { body.setParameters(parameters(c.values)); }), c.message);
            // The record is in place already.
            EXPECT_TRUE(body.parameters().has_value());
        }
    }
    // NaN is in the list because it compares false with everything, so a plain test for values at
    // or below zero would let it through.
    for (const double tolerance : {0.0, -0.01, std::nan("")}) {
        Body body;
        try {
            body.setParameters(parameters({{"mzTolerance", tolerance}}));
            ADD_FAILURE() << "accepted " << tolerance;
        } catch (const vexo::nupf::ProcessingEvent& e) {
            EXPECT_EQ(e.name, "InvalidParameters");
            EXPECT_NE(e.detail.find("mzTolerance must be positive and finite"), std::string::npos) << e.detail;
        }
        // A refused tolerance leaves no record, unlike the clean-up error above, which is thrown
        // once the record is stored.
        EXPECT_FALSE(body.parameters().has_value());
    }
    // The unit texts, past the node's constraint.
    auto unit = [](const std::string& text) {
        // Builds a set from scratch without the declared constraints, so that a unit text reaches
        // the body's own check. The two tolerance keys are skipped in the copy because they have
        // been added already.
        vexo::nupf::ParameterSet s("");
        s.addParameter("mzTolerance", "", boost::any(0.01), false);
        s.addParameter("mzToleranceUnit", "", boost::any(text), false);
        ParameterSet full = parameters();
        for (const auto& [key, p] : full.parameters()) {
            if (key != "mzTolerance" && key != "mzToleranceUnit") s.addParameter(key, "", p.getValue(), false);
        }
        return s;
    };
    Body body;
    // The two texts fail in different places: "points" is refused as unexpected with an
    // invalid_argument, while "mmu" is unknown to the conversion from text, which throws a
    // runtime_error.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { body.setParameters(unit("points")); }),
              "Unexpected mass-tolerance unit.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { body.setParameters(unit("mmu")); }),
              "ToleranceUnit::fromString: There is no tolerance unit mmu");
    // The same body takes good values after two refusals. Here the tolerance is still 0.01, now in
    // ppm, which at m/z 500 is 5e-9; the 10 ppm below give 0.005.
    body.setParameters(unit("ppm"));
    EXPECT_DOUBLE_EQ(body.parameters()->tolerance(500.0), 500.0 / 1000000.0 * 0.01);
    body.setParameters(parameters({{"mzTolerance", 10.0}, {"mzToleranceUnit", std::string("ppm")}}));
    EXPECT_DOUBLE_EQ(body.parameters()->tolerance(500.0), 0.005);
}

TEST(ClusteringWithSplitting, ProcessPreconditions) {
    Body body;
    vexo::testing::LogCapture log;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { run(body, makeMap(3, {})); }), "Parameters not set.");
    EXPECT_TRUE(log.has("ERROR", "Parameters not set."));
    // The constraint keeps other methods out of the node; the body refuses them before the first spectrum.
    ParameterSet set = parameters();
    // The declared set accepts this text. The loose copy below carries it with a trailing space,
    // which shows that the body compares the name exactly.
    set.setParameterValue("initialClusteringMethod", std::string("zor_style"));
    vexo::nupf::ParameterSet loose("");
    for (const auto& [key, q] : set.parameters()) {
        loose.addParameter(
            key, "", key == "initialClusteringMethod" ? boost::any(std::string("zor_style ")) : q.getValue(), false);
    }
    // Setting the parameters does not throw; the method name is refused when a map is processed.
    body.setParameters(loose);
    vexo::nupf::testkit::RecordingCallback callback;
    body.callback = &callback;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { run(body, makeMap(3, compound(500, 0, 3))); }),
              "Unexpected initial-clustering method.");
    // No poll for cancellation took place, so the refusal came before the loop over the spectra.
    EXPECT_EQ(callback.polls(), 0);
}

TEST(ClusteringWithSplitting, EmptyMapAndMinimumSize) {
    Body body;
    body.setParameters(parameters());
    vexo::testing::LogCapture log;
    EXPECT_EQ(run(body, LCMSMap{}).size(), 0u);
    EXPECT_TRUE(log.has("DEBUG", "Clustering input: 0 spectra."));
    EXPECT_TRUE(log.has("DEBUG", "Done. Found 0 clusters."));
    // Defaults (0.01 Da, minClusterSize 5): 4 spectra give nothing, 5 give one row of 5 peaks.
    EXPECT_EQ(run(body, makeMap(12, compound(500.0, 2, 4))).size(), 0u);
    // Five peaks from spectrum 2 on have their apex, 100, in spectrum 4, so the row's retention
    // time is 10 + 2 * 4 = 18.
    const auto out = run(body, makeMap(12, compound(500.0, 2, 5)));
    ASSERT_EQ(out.size(), 1u);
    const auto& peaks = out.value<tags::Peaklist>(0);
    ASSERT_EQ(peaks.size(), 5u);
    EXPECT_EQ(out.value<tags::MZ>(0), 500.0);
    EXPECT_EQ(out.value<tags::RT>(0), 10.0f + 2.0f * 4);  // apex in spectrum 4
    EXPECT_EQ(out.value<tags::Intensity>(0), 100.0f);
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(peaks.value<tags::RT>(k), 10.0f + 2.0f * static_cast<float>(2 + k));
    // Splitting checks are on, but a single triangular hump has no valley to report.
    EXPECT_TRUE(out.value<CharacteristicPoints>(0).empty());
}

TEST(ClusteringWithSplitting, ApexOfEqualIntensitiesIsTheEarlierPeak) {
    Body body;
    body.setParameters(parameters({{"minClusterSize", 2}}));
    // The peaks in spectra 2 and 3 both have intensity 9. The row takes m/z and retention time
    // from the earlier one: 300.001 and 10 + 2 * 2 = 14.
    const auto out = run(body, makeMap(5, {{1, 300.0, 7}, {2, 300.001, 9}, {3, 300.002, 9}}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.value<tags::MZ>(0), 300.001);
    EXPECT_EQ(out.value<tags::RT>(0), 14.0f);
}

TEST(ClusteringWithSplitting, CancelledRunKeepsRowsAndReturns) {
    Body body;
    body.setParameters(parameters());
    vexo::nupf::testkit::RecordingCallback callback;
    body.callback = &callback;
    vexo::testing::LogCapture log;
    // With zero polls allowed, the first poll already reports a cancellation. The single poll
    // counted below shows that the body asks before it works on a spectrum and stops at once.
    callback.cancelAfterPolls(0);
    EXPECT_EQ(run(body, makeMap(12, compound(500.0, 0, 6))).size(), 0u);
    EXPECT_TRUE(log.has("INFO", "Clustering cancelled."));
    EXPECT_EQ(callback.polls(), 1);
    // Cancelled at spectrum 12 of 20: the compound finished by then stays, the open one is lost.
    vexo::nupf::testkit::RecordingCallback later;
    body.callback = &later;
    later.cancelAfterPolls(12);
    // The first compound ends in spectrum 5, well before the cancellation, so its row has been
    // written. The second runs from spectrum 8 to 17 and is still growing at 12.
    auto peaks = compound(500.0, 0, 6);
    for (const auto& p : compound(600.0, 8, 10)) peaks.push_back(p);
    EXPECT_EQ(run(body, makeMap(20, peaks)).size(), 1u);
}

TEST(ClusteringWithSplitting, AddClusterErrors) {
    Body body;
    body.setParameters(parameters());
    const LCMSMap map = makeMap(3, {});
    // The map has to be set before rows are added directly, because peaks hold a spectrum index
    // and the retention times come from the map.
    body.useMap(&map);
    LcmsClusterTable out;
    const auto cluster = clusterOf({1, 2, 3});
    // The range is half-open: 2 to 1 runs backwards, and 1 to 1 holds no index. They are refused
    // with different messages.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { body.addCluster(out, cluster, 2, 1, {}); }),
              "expected ind_end >= ind_begin");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { body.addCluster(out, cluster, 1, 1, {}); }),
              "Expected at least one index.");
    // An explicit index list keeps its order, so the row's first peak is number 2, with intensity
    // 3. That is also the apex, in spectrum 2, hence the retention time of 14.
    body.addCluster(out, cluster, std::vector<std::uint64_t>{2, 0}, {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.value<tags::Peaklist>(0).value<tags::Intensity>(0), 3.0f);
    EXPECT_EQ(out.value<tags::RT>(0), 14.0f);
}

TEST(ClusteringWithSplitting, MzCleanupKeepsTheMostIntensePeakPerSpectrum) {
    struct Case {
        Body::Cluster in;
        std::vector<std::pair<std::uint64_t, float>> out;  // spectrum, intensity
        double firstMz;
    };
    // The first case keeps the stronger of two peaks in spectrum 3, the second keeps the earlier
    // one when they are equally strong, and the third shows that the result is ordered by spectrum
    // even when the input is not.
    const std::vector<Case> cases{
        {{{3, 500.0, 10, {}}, {3, 500.1, 30, {}}, {4, 500.0, 5, {}}}, {{3, 30}, {4, 5}}, 500.1},
        {{{3, 500.0, 30, {}}, {3, 500.1, 30, {}}, {4, 500.0, 5, {}}}, {{3, 30}, {4, 5}}, 500.0},
        {{{5, 1.0, 1, {}}, {2, 1.0, 2, {}}}, {{2, 2}, {5, 1}}, 1.0},
    };
    for (const auto& c : cases) {
        const auto cleaned = Body::mzCleanup(c.in);
        std::vector<std::pair<std::uint64_t, float>> got;
        for (const auto& p : cleaned) got.emplace_back(p.spectrumIndex, p.intensity);
        EXPECT_EQ(got, c.out);
        EXPECT_EQ(cleaned.front().mz, c.firstMz);
    }
}

TEST(ClusteringWithSplitting, SplittingCutsOrCharacterises) {
    const auto y = threeHumps();
    std::vector<std::uint64_t> positions;
    // Checks the split positions on their own first, so that a failure further down points at how
    // the body uses them and not at the search.
    MinMaxClusterSplitting::findSplitPositions(
        y, [](float v) { return v; }, 1.3, 0.0, 5, positions);
    ASSERT_EQ(positions, (std::vector<std::uint64_t>{7, 15}));
    const LCMSMap map = makeMap(25, {});
    struct Case {
        bool doSplitting;
        std::vector<std::size_t> rows;
        CharacteristicPointList points;
    };
    const auto p = [](std::uint64_t at) {
        return std::make_pair(static_cast<utils::kindOfCharacteristicPoint>(0), at);
    };
    // When cutting, positions 7 and 15 divide the 25 peaks into [0, 7), [7, 15) and [15, 25),
    // which gives rows of 7, 8 and 10, and a valley peak starts the part after it. Without
    // cutting, the same positions are stored as points on one whole row.
    for (const Case& c : {Case{true, {7, 8, 10}, {}}, Case{false, {25}, {p(7), p(15)}}}) {
        Body body;
        body.setParameters(parameters({{"doSplitting", c.doSplitting}}));
        body.useMap(&map);
        LcmsClusterTable out;
        body.cleanupAndSplit(out, clusterOf(y));
        EXPECT_EQ(rowSizes(out), c.rows);
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out.value<CharacteristicPoints>(i), i == 0 ? c.points : CharacteristicPointList{});
        }
    }
    // Neither splitting nor characterising: one row without points.
    Body body;
    body.setParameters(parameters({{"doSplitting", false}, {"checkSplitting", false}}));
    body.useMap(&map);
    LcmsClusterTable out;
    body.cleanupAndSplit(out, clusterOf(y));
    EXPECT_EQ(rowSizes(out), std::vector<std::size_t>{25});
    EXPECT_TRUE(out.value<CharacteristicPoints>(0).empty());
    // A cleaned cluster below minClusterSize gives no row.
    body.setParameters(parameters({{"minClusterSize", 4}}));
    LcmsClusterTable none;
    // Two of the four peaks are in spectrum 1, so three are left after clean-up. The minimum of 4
    // is therefore applied to the cleaned cluster and not to the raw one.
    body.cleanupAndSplit(none, {{1, 1.0, 1, {}}, {1, 1.1, 2, {}}, {2, 1.0, 1, {}}, {3, 1.0, 1, {}}});
    EXPECT_EQ(none.size(), 0u);
}

TEST(ClusteringWithSplitting, TraceSeparation) {
    const LCMSMap map = makeMap(30, {});
    Body body;
    body.setParameters(parameters({{"doSplitting", false}}));
    body.useMap(&map);
    // Two peaks for each spectrum in spectra 10..20, near 500.00 and near 500.05; the pair of
    // spectra 10/11 near 500.05 is the closer one, so that trace comes first.
    Body::Cluster cluster;
    // Gives 22 peaks in 11 spectra. That is not below 11 + 5, the limit for the direct path
    // described further down, so the traces are separated. Between spectra 10 and 11 the m/z
    // changes by 0.003 near 500.00 but by 0.001 near 500.05.
    for (std::uint64_t s = 10; s <= 20; ++s) {
        const double wobble = s == 10 || s == 11 ? 0.0 : 0.001 * static_cast<double>(s % 3);
        cluster.push_back(Peak{s, 500.0 + (s == 11 ? 0.003 : wobble), 50.0f, {}});
        cluster.push_back(Peak{s, 500.05 + (s == 11 ? 0.001 : wobble), 40.0f, {}});
    }
    LcmsClusterTable out;
    body.handleFinishedCluster(out, cluster, 0.01, 1);
    // Both traces keep a peak from all 11 spectra, so none is lost or taken by the other trace.
    ASSERT_EQ(rowSizes(out), (std::vector<std::size_t>{11, 11}));
    EXPECT_NEAR(out.value<tags::MZ>(0), 500.05, 0.003);
    EXPECT_NEAR(out.value<tags::MZ>(1), 500.0, 0.003);
    for (std::size_t r = 0; r < 2; ++r) {
        const auto& rt = out.value<tags::Peaklist>(r).getColumn<tags::RT>();
        EXPECT_TRUE(std::is_sorted(rt.begin(), rt.end()));
    }
    // With M = 1 spectra 10 and 12 cannot seed, but a trace ending in 10 continues in 12.
    body.setParameters(parameters({{"doSplitting", false}, {"minClusterSize", 0}}));
    LcmsClusterTable gap;
    Body::Cluster noSeed{{10, 500.0, 5, {}}, {12, 500.0, 5, {}}};
    body.handleFinishedCluster(gap, noSeed, 0.01, 1);
    EXPECT_EQ(gap.size(), 0u);
    // Spectra 9 and 10 are neighbours and can start a trace, which then reaches 12 across the one
    // missing spectrum. The table is still empty from the call before, so the single row of 3
    // comes from this cluster.
    Body::Cluster bridged{{9, 500.0, 5, {}}, {10, 500.0, 5, {}}, {12, 500.0, 5, {}}};
    body.handleFinishedCluster(gap, bridged, 0.01, 1);
    EXPECT_EQ(rowSizes(gap), std::vector<std::size_t>{3});
    // A cluster of one peak for each spectrum takes the direct path (7 < 7 + 5) with characteristic points.
    body.setParameters(parameters({{"doSplitting", false}}));
    LcmsClusterTable direct;
    // The dip to 20 between 90 and 80 is deep enough for the split factor, but with doSplitting
    // off it must not cut the row, so the 7 peaks stay together.
    Body::Cluster seven = clusterOf({10, 50, 90, 20, 80, 60, 10});
    body.handleFinishedCluster(direct, seven, 0.01, 1);
    EXPECT_EQ(rowSizes(direct), std::vector<std::size_t>{7});
}
