// Conversion of the cluster tables, sort order, quantiles, indexes, queries and
// precursor flags of the input data.

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <new>
#include <regex>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::lcms_cluster_deisotoping;
using namespace vexo::algorithm::deisotoping_testkit;
using ::testing::DoubleNear;
using ::testing::Pointwise;
using vexo::nupf::testkit::RecordingCallback;

// Builds small cluster tables from flat elutions, converts them into input data and checks what
// can be asked of the result. Constructing the input data does the conversion, the sorting by
// intensity and the logging of the input hash; box and point queries need their index built
// afterwards, and precursors are applied here once the box index exists. A table is passed either
// as const, and is then kept, or as non-const, and is then emptied. The logger is shared by these
// tests, and log captures read the records written through it.
const vexo::logging::Logger& logger() {
    static const auto l = vexo::logging::Logger::getLogger("vexo.algorithm.LcmsClusterDeisotoping");
    return l;
}

/// A flat elution from RT 0 to 10 at one m/z.
std::vector<Peak3> plateau(double mz, float intensity) {
    std::vector<Peak3> p;
    for (int i = 0; i <= 10; ++i) p.push_back({static_cast<float>(i), mz, intensity});
    return p;
}

// Eleven peaks of equal intensity, at RT 0 to 10 inclusive, so the apex intensity of the cluster
// is the intensity given here.
std::vector<Peak4> plateau4(double mz, float mobility, float intensity) {
    std::vector<Peak4> p;
    for (int i = 0; i <= 10; ++i) p.push_back({static_cast<float>(i), mobility, mz, intensity});
    return p;
}

// Clusters are rasterized by default. Turning that off selects the other conversion, which the
// mobility tests use when the raster would just get in the way.
ClusterPreparationParameters stringPath() {
    ClusterPreparationParameters p;
    p.timsRasterClusters = false;
    return p;
}

// An empty result means that no processing event was thrown. Other exceptions are not caught, so
// they cannot be mistaken for one.
std::string eventOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const vexo::nupf::ProcessingEvent& e) {
        return e.name;
    }
    return "";
}

// With no clusters there is nothing to take a quantile or an extreme from, so these give 0, and
// both indexes can be built over nothing.
TEST(InputData, EmptyInputHasNoClustersAndAnsweredQueriesAreEmpty) {
    const LcmsClusterTable empty;
    InputData<Cluster3D> input(&empty, nullptr, {}, false, nullptr, logger());
    input.buildBoxIndex(nullptr);
    input.buildPointIndex(nullptr);
    EXPECT_EQ(input.size(), 0u);
    EXPECT_TRUE(input.order.empty());
    EXPECT_EQ(input.maxApexIntensity, 0.0f);
    EXPECT_EQ(input.minApexIntensity, 0.0f);
    EXPECT_EQ(input.intensityQuantile(0.5f), 0.0f);
    EXPECT_TRUE(input.queryBoxes({{0, 100}, {0, 1000}, std::nullopt}).empty());
    EXPECT_TRUE(input.getIntersecting({5, std::nullopt}, 0, {0, 1000}).empty());
    EXPECT_FALSE(input.hasMobility());
}

TEST(InputData, BothTablesAreAProgrammingError) {
    LcmsClusterTable a = lcmsClusters({plateau(500, 10)});
    LcmsClusterTable b = lcmsClusters({plateau(500, 10)});
    EXPECT_EQ(
        vexo::testing::messageOf<std::logic_error>([&] { InputData<Cluster3D>(&a, &b, {}, false, nullptr, logger()); }),
        "inputConst as well as inputNonConst valid");
    TimsClusterTable c = timsClusters({plateau4(500, 1, 10)});
    TimsClusterTable d = timsClusters({plateau4(500, 1, 10)});
    // Rasterized and plain clusters are converted along different paths, and both have to refuse
    // two tables at once.
    for (const auto& prep : {ClusterPreparationParameters{}, stringPath()}) {
        EXPECT_EQ(vexo::testing::messageOf<std::logic_error>(
                      [&] { InputData<Cluster4D>(&c, &d, prep, false, nullptr, logger()); }),
                  "inputConst as well as inputNonConst valid");
    }
}

TEST(InputData, OrderFallsByApexIntensityAndQuantilesCountFromTheWeakest) {
    const LcmsClusterTable table =
        lcmsClusters({plateau(500, 30), plateau(510, 50), plateau(520, 10), plateau(530, 40), plateau(540, 20)});
    InputData<Cluster3D> input(&table, nullptr, {}, false, nullptr, logger());
    // The order holds row numbers, and the clusters themselves keep their places: the intensities
    // 30, 50, 10, 40, 20 give rows 1, 3, 0, 4, 2.
    EXPECT_EQ(input.order, (std::vector<std::size_t>{1, 3, 0, 4, 2}));
    EXPECT_EQ(input.maxApexIntensity, 50.0f);
    EXPECT_EQ(input.minApexIntensity, 10.0f);
    EXPECT_EQ(input.intensityQuantile(0.5f), 30.0f);  // the third strongest
    EXPECT_EQ(input.intensityQuantile(0.0f), 10.0f);
    EXPECT_EQ(input.intensityQuantile(1.0f), 50.0f);
    // Quantiles outside 0 to 1 are clamped to the weakest and the strongest cluster.
    EXPECT_EQ(input.intensityQuantile(-3.0f), 10.0f);
    EXPECT_EQ(input.intensityQuantile(7.0f), 50.0f);

    const LcmsClusterTable one = lcmsClusters({plateau(500, 42)});
    InputData<Cluster3D> single(&one, nullptr, {}, false, nullptr, logger());
    EXPECT_EQ(single.maxApexIntensity, single.minApexIntensity);
    // With one cluster, each quantile has to land on it.
    for (float q : {0.0f, 0.3f, 1.0f}) EXPECT_EQ(single.intensityQuantile(q), 42.0f);
}

TEST(InputData, InPlaceConversionEmptiesTheTable) {
    LcmsClusterTable table = lcmsClusters({plateau(500, 30), plateau(510, 50)});
    InputData<Cluster3D> input(nullptr, &table, {}, false, nullptr, logger());
    EXPECT_EQ(input.size(), 2u);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(table.getColumn<tags::Peaklist>().empty());
    // The rows taken out of the table are kept by the input data, so they remain available after
    // the table is emptied.
    EXPECT_EQ(input.clusterRows->size(), 2u);
}

TEST(InputData, IntersectingClustersAreThoseWhoseMzAtThatTimeIsInTheWindow) {
    // The second cluster drifts in m/z: its box meets the window, its m/z at RT 2 does not.
    std::vector<Peak3> drifting;
    for (int i = 0; i <= 10; ++i) drifting.push_back({static_cast<float>(i), 500.0 + 0.02 * i, 10});
    const LcmsClusterTable table = lcmsClusters({plateau(500.05, 20), drifting, plateau(600, 5)});
    InputData<Cluster3D> input(&table, nullptr, {}, false, nullptr, logger());
    input.buildBoxIndex(nullptr);
    // At RT 5 the drifting cluster is at 500.0 + 0.02 * 5 = 500.1, outside the window, although
    // its box from 500.0 to 500.2 meets it. The first cluster stays at 500.05 and is the one hit.
    const auto hits = input.getIntersecting({5.0f, std::nullopt}, 0, {500.03, 500.07});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].index, 0u);
    EXPECT_EQ(hits[0].intensity, 20.0f);
    // At RT 8 the drifting cluster has reached 500.16 and is inside, while the one at 500.05 is
    // not.
    EXPECT_EQ(input.getIntersecting({8.0f, std::nullopt}, 0, {500.1, 500.2}).size(), 1u);
    auto boxes = input.queryBoxes({{5, 5}, {500.03, 500.07}, std::nullopt});
    // Sorted because the test does not rely on the order in which the index returns its hits.
    std::sort(boxes.begin(), boxes.end());
    EXPECT_EQ(boxes, (std::vector<std::size_t>{0, 1}));
    input.buildPointIndex(nullptr);
    EXPECT_EQ(input.queryPoints({{0, 10}, {599, 601}, std::nullopt}), (std::vector<std::size_t>{2}));
}

TEST(InputData, FourDimensionalQueries) {
    const TimsClusterTable table =
        timsClusters({plateau4(500, 0.8f, 10), plateau4(500, 1.2f, 20), plateau4(700, 1.0f, 30)});
    InputData<Cluster4D> input(&table, nullptr, stringPath(), false, nullptr, logger());
    EXPECT_TRUE(input.hasMobility());
    input.buildBoxIndex(nullptr);
    // A box query without a mobility window takes clusters at any mobility, so both at m/z 500 are
    // found. Giving a window of 1.1 to 1.3 leaves the second.
    auto all = input.queryBoxes({{5, 5}, {499, 501}, std::nullopt});
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(input.queryBoxes({{5, 5}, {499, 501}, ClosedInterval<float>{1.1f, 1.3f}}), (std::vector<std::size_t>{1}));
    // The tolerance opens a window from 0.76 to 0.86 around 0.81, which holds 0.8 but not 1.2.
    const auto hits = input.getIntersecting({5.0f, 0.81f}, 0.05f, {499, 501});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].index, 0u);
    // Unlike a box query, this one cannot do without a mobility when the clusters have one, and it
    // throws instead of ignoring the dimension.
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] {
                  input.getIntersecting({5.0f, std::nullopt}, 0.05f, {499, 501});
              }),
              "in InputData<Cluster4D>::getIntersecting: mobility not set");
    input.buildPointIndex(nullptr);
    // The point index has the same need: a missing mobility is an error here too.
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] {
                  input.queryPoints({{0, 9}, {0, 900}, std::nullopt});
              }),
              "in Box3D::box3d(): mobility not set");
    EXPECT_EQ(input.queryPoints({{0, 10}, {0, 900}, ClosedInterval<float>{0.9f, 1.1f}}), (std::vector<std::size_t>{2}));
}

// A cancelled index build returns normally and leaves the input without an index. Queries then
// give no hits instead of failing, and a later build that is not cancelled makes them work again.
TEST(InputData, CancellingTheIndexLeavesNoTree) {
    const LcmsClusterTable table = lcmsClusters({plateau(500, 30), plateau(510, 50), plateau(520, 5)});
    InputData<Cluster3D> input(&table, nullptr, {}, false, nullptr, logger());
    RecordingCallback callback;
    callback.cancelAfterPolls(1);
    input.buildBoxIndex(&callback);
    EXPECT_FALSE(input.hasBoxIndex());
    EXPECT_TRUE(input.queryBoxes({{0, 100}, {0, 1000}, std::nullopt}).empty());
    EXPECT_TRUE(input.getIntersecting({5, std::nullopt}, 0, {0, 1000}).empty());
    input.buildBoxIndex(nullptr);
    EXPECT_EQ(input.queryBoxes({{0, 100}, {0, 1000}, std::nullopt}).size(), 3u);
}

// Here cancelling throws, in contrast to the index build: a constructor that throws leaves no
// half-converted object behind. Both ways of preparing clusters with mobility have to do the same.
TEST(InputData, CancellingTheConversionThrowsCancelRequested) {
    const LcmsClusterTable table = lcmsClusters({plateau(500, 30), plateau(510, 50)});
    RecordingCallback callback;
    callback.cancelAfterPolls(1);
    EXPECT_THROW(InputData<Cluster3D>(&table, nullptr, {}, false, &callback, logger()), CancelRequested);
    const TimsClusterTable tims = timsClusters({plateau4(500, 1, 30), plateau4(510, 1, 50)});
    for (const auto& prep : {ClusterPreparationParameters{}, stringPath()}) {
        RecordingCallback again;
        again.cancelAfterPolls(1);
        EXPECT_THROW(InputData<Cluster4D>(&tims, nullptr, prep, false, &again, logger()), CancelRequested);
    }
}

TEST(InputData, PrecursorsFlagClustersFromSixtyPercentOfTheStrongest) {
    const LcmsClusterTable table =
        lcmsClusters({plateau(500.0, 100), plateau(500.1, 60), plateau(500.2, 59), plateau(800, 1000)});
    InputData<Cluster3D> input(&table, nullptr, {}, false, nullptr, logger());
    input.buildBoxIndex(nullptr);
    DeisotopingParameters params;
    // A placeholder precursor flags nothing, whatever the clusters are.
    input.enforcePrecursors({placeholderPrecursor(1)}, params);
    for (const auto* c : input.clusters) EXPECT_FALSE(c->enforce);
    // The strongest cluster inside the window has 100, so the limit is 60 and counts as reached by
    // 60 itself but not by 59. The cluster of 1000 at m/z 800 lies outside the window and does not
    // raise the limit.
    input.enforcePrecursors({precursor(2, 5.0, 499.9, 500.3)}, params);
    EXPECT_TRUE(input.clusters[0]->enforce);
    EXPECT_TRUE(input.clusters[1]->enforce);
    EXPECT_FALSE(input.clusters[2]->enforce);
    EXPECT_FALSE(input.clusters[3]->enforce);

    // With a strongest intensity of 0 the limit would be 0 as well and each cluster would reach
    // it, yet none may be flagged.
    const LcmsClusterTable zeros = lcmsClusters({plateau(500.0, 0), plateau(500.1, 0)});
    InputData<Cluster3D> quiet(&zeros, nullptr, {}, false, nullptr, logger());
    quiet.buildBoxIndex(nullptr);
    quiet.enforcePrecursors({precursor(3, 5.0, 499.9, 500.3)}, params);
    for (const auto* c : quiet.clusters) EXPECT_FALSE(c->enforce);
}

TEST(InputData, PrecursorBoxWidensTheMobilityWindowByTheTolerance) {
    const TimsClusterTable table = timsClusters({plateau4(500, 1, 30)});
    InputData<Cluster4D> input(&table, nullptr, stringPath(), false, nullptr, logger());
    const Box3D box = input.precursorBox(precursor(1, 5.5, 499, 501, std::pair{0.9, 1.1}), 0.05f);
    // The RT interval has no width: it holds just the time of the precursor.
    EXPECT_EQ(box.rt, (ClosedInterval<float>{5.5f, 5.5f}));
    EXPECT_EQ(box.mz, (ClosedInterval<double>{499, 501}));
    ASSERT_TRUE(box.mobility);
    // The lower bound is 0.9 - 0.05 = 0.85, compared with float tolerance because the subtraction
    // rounds.
    EXPECT_FLOAT_EQ(box.mobility->lower, 0.85f);
    EXPECT_FALSE(input.precursorBox(precursor(1, 5.5, 499, 501), 0.05f).mobility);
    // Input without any table is allowed. Its clusters have no mobility, so the window of the
    // precursor is dropped from the box.
    InputData<Cluster3D> three(nullptr, nullptr, {}, false, nullptr, logger());
    EXPECT_FALSE(three.precursorBox(precursor(1, 5.5, 499, 501, std::pair{0.9, 1.1}), 0.05f).mobility);
}

// Returns the hash record from its label onward, so that whatever the logger puts in front does
// not enter the comparison. It stops at the first match, which is why the tests clear the log
// between constructions.
std::string hashRecord(const vexo::testing::LogCapture& log) {
    for (const auto& line : log.lines()) {
        const auto at = line.find("input clusters hash: ");
        if (at != std::string::npos) return line.substr(at);
    }
    return "";
}

TEST(InputData, InputHashIsStableAndSeesEveryPeak) {
    auto peaks = plateau4(500, 1, 30);
    const TimsClusterTable a = timsClusters({peaks});
    vexo::testing::LogCapture log;
    // The object is built for its log record alone and destroyed at once.
    InputData<Cluster4D>(&a, nullptr, stringPath(), false, nullptr, logger());
    const std::string first = hashRecord(log);
    ASSERT_TRUE(std::regex_match(first, std::regex("input clusters hash: [0-9]+")));
    log.clear();
    TimsClusterTable b = timsClusters({peaks});
    // Reading the same peaks in place must give the same hash as reading them from a const table.
    InputData<Cluster4D>(nullptr, &b, stringPath(), false, nullptr, logger());
    EXPECT_EQ(hashRecord(log), first);
    // A change from 30 to 31 in one of eleven peaks has to show in the hash.
    peaks[3].intensity = 31;
    const TimsClusterTable c = timsClusters({peaks});
    log.clear();
    InputData<Cluster4D>(&c, nullptr, stringPath(), false, nullptr, logger());
    EXPECT_NE(hashRecord(log), first);
    // No table hashes to 0.
    EXPECT_EQ(tableHash(nullptr), 0u);
    EXPECT_EQ(tableHash(&a), tableHash(&a));
}

TEST(InputData, RawPeaksAreKeptOnRequestInTheStringPath) {
    const TimsClusterTable table = timsClusters({plateau4(500, 1, 30), plateau4(600, 1, 5)});
    InputData<Cluster4D> with(&table, nullptr, stringPath(), true, nullptr, logger());
    ASSERT_TRUE(with.flatClusters);
    EXPECT_EQ(with.flatClusters->size(), 2u);
    // Without the request no container is made at all, so users of flatClusters have to test it
    // first.
    InputData<Cluster4D> without(&table, nullptr, stringPath(), false, nullptr, logger());
    EXPECT_FALSE(without.flatClusters);
}

TEST(InputData, RasterPathConvertsAndConsumesTheInput) {
    TimsClusterTable table = timsClusters({plateau4(500, 1, 30), plateau4(600, 1, 5)});
    RecordingCallback callback;
    vexo::testing::LogCapture log;
    InputData<Cluster4D> input(nullptr, &table, ClusterPreparationParameters{}, false, &callback, logger());
    EXPECT_EQ(table.size(), 0u);
    // Conversion at row 0, then the search of the ghosts (its start, the candidates found, its
    // one round) and the removal at its first position.
    EXPECT_THAT(callback.progress(), Pointwise(DoubleNear(1e-12), std::vector<double>{0.0, 0.48, 0.53, 0.58, 0.61}));
    // Two rows, four checks of the rasterization, one per rasterized cluster, three in the search
    // of the ghosts and one per cluster in their removal.
    EXPECT_EQ(callback.polls(), 13);
    EXPECT_EQ(input.size(), 2u);
    EXPECT_TRUE(log.has("TRACE", "convert clusters ..."));
    EXPECT_TRUE(log.has("TRACE", "create raster clusters ..."));

    auto bad = plateau4(500, 1, 30);
    // Moves peak 4 from RT 4 to about 3.0005. The times still rise, but the step after peak 3 is
    // too small, and both conversions have to report it.
    bad[4].rt = bad[3].rt + 0.0005f;
    const TimsClusterTable disordered = timsClusters({bad});
    EXPECT_EQ(eventOf([&] {
                  InputData<Cluster4D>(&disordered, nullptr, ClusterPreparationParameters{}, false, nullptr, logger());
              }),
              "smallRtDelta");
    EXPECT_EQ(eventOf([&] { InputData<Cluster4D>(&disordered, nullptr, stringPath(), false, nullptr, logger()); }),
              "smallRtDelta");
}

TEST(OutOfMemoryGuard, AllocationFailuresBecomeTheOutOfMemoryEvent) {
    // A failed allocation reaches the guard in several forms: as bad_alloc, as the no-memory code
    // of OpenCV, or as an assertion in cv::Mat::create. All three become the same event.
    EXPECT_EQ(eventOf([] { guardOutOfMemory([] { throw std::bad_alloc(); }); }), "outOfMemory");
    EXPECT_EQ(
        eventOf([] { guardOutOfMemory([] { throw cv::Exception(cv::Error::StsNoMem, "no memory", "f", "x", 1); }); }),
        "outOfMemory");
    EXPECT_EQ(eventOf([] {
                  guardOutOfMemory(
                      [] { throw cv::Exception(cv::Error::StsAssert, "u != 0", "cv::Mat::create", "matrix.cpp", 1); });
              }),
              "outOfMemory");
    // Other OpenCV errors keep their type, so a wrong argument is not reported as a lack of
    // memory.
    EXPECT_THROW(guardOutOfMemory([] { throw cv::Exception(cv::Error::StsBadArg, "bad", "f", "x", 1); }),
                 cv::Exception);
    // Same error code and same function as the assertion above, but another condition: the guard
    // has to look at the text of the failed assertion, not just at its code.
    EXPECT_THROW(
        guardOutOfMemory([] { throw cv::Exception(cv::Error::StsAssert, "rows > 0", "cv::Mat::create", "m", 1); }),
        cv::Exception);
    EXPECT_THROW(guardOutOfMemory([] { throw std::runtime_error("other"); }), std::runtime_error);
}

}  // namespace
