// Raster clusters: construction and storage, queries, rasterization (ids, order,
// threads, cancellation, allocation failures, raw peaks), splitting, deghosting and
// the mobility-profile selection.

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"
#include "vexo/algorithm/cluster-deisotoping/mobility_profile_association.hpp"
#include "vexo/algorithm/cluster-deisotoping/rasterization.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::lcms_cluster_deisotoping;
using namespace vexo::algorithm::deisotoping_testkit;
using vexo::nupf::testkit::RecordingCallback;

const vexo::logging::Logger& logger() {
    static const auto l = vexo::logging::Logger::getLogger("vexo.algorithm.LcmsClusterDeisotoping");
    return l;
}

Peaks4d table(const std::vector<Peak4>& peaks) { return peakTable(peaks); }

std::shared_ptr<MemoryAllocator> pool() { return std::make_shared<CustomPool>(); }

/// Unit cells: RT cells around frames 1, 2, 3; mobility cells (0,1], (1,2], ...; m/z cells of 1.
std::shared_ptr<Raster> unitRaster() {
    auto r = std::make_shared<Raster>(1);
    r->rt = {{1.5f, 2.5f, 3.0f}, 0.5f};
    r->mobility = {{1.0f, 2.0f, 3.0f, 4.0f}, 0.0f};
    r->mz = {{101.0, 102.0, 103.0, 104.0}, 100.0};
    return r;
}

ClusterPreparationParameters unitPrep() {
    ClusterPreparationParameters prep;
    prep.timsVoxelSzRt = prep.timsVoxelSzMob = prep.timsVoxelSzMz = 1;
    prep.timsFilterSzRt = prep.timsFilterSzMob = prep.timsFilterSzMz = 1;
    prep.timsKSizeMz = 1;
    return prep;
}

/// A whole raster cluster of the peaks on the unit raster, stored when `store` is set.
struct Built {
    std::shared_ptr<Raster> raster = unitRaster();
    std::unique_ptr<RasterCluster> cluster;
    Built(const std::vector<Peak4>& peaks, const ClusterPreparationParameters& prep, std::uint64_t id = 0,
          bool store = true) {
        FlatClusterContainer c;
        c.writeStructured(table(peaks), 0.001f, 1e-5f);
        StructuredClusterReader reader(c.block(0));
        const ClusterRasterBlock block(reader, *raster, pool(), prep);
        cluster = std::make_unique<RasterCluster>(block, pool(), prep, raster, id);
        if (store) cluster->moveToStorage(pool());
    }
};

/// Peaks at cell centres (mobility 0.5 + column, m/z 101.5) on frame `rt`.
std::vector<Peak4> row(float rt, const std::vector<float>& intensities) {
    std::vector<Peak4> out;
    for (std::size_t c = intensities.size(); c-- > 0;)
        out.push_back({rt, 0.5f + static_cast<float>(c), 101.5, intensities[c]});
    return out;
}

TEST(RasterCluster, AnAllZeroCubeGivesZeroApexAndMz) {
    const Built b(row(1, {0, 0}), unitPrep());
    EXPECT_EQ(b.cluster->getApexIntensity(), 0.0f);
    EXPECT_EQ(b.cluster->getMz(), 0.0);
    EXPECT_EQ(b.cluster->getIntervalMz(false), (ClosedInterval<double>{0, 0}));
    EXPECT_EQ(b.cluster->m_mzScale, 0.0);
    EXPECT_EQ(b.cluster->m_intensScale, 0.0);
    EXPECT_EQ(cv::countNonZero(b.cluster->getIntensIntType()), 0);
    // Nothing to point at below any level: the apex.
    EXPECT_EQ(b.cluster->getPointBelow(5).intensity, 0.0f);
}

TEST(RasterCluster, StoredClustersCodeTheirApexAs65535AndOrderTiesById) {
    const Built a(row(1, {10, 40, 20}), unitPrep(), 7);
    const Built b(row(1, {10, 40, 20}), unitPrep(), 3);
    EXPECT_EQ(a.cluster->getIntensIntType().at<std::uint16_t>(0, 1), 65535);
    EXPECT_FLOAT_EQ(a.cluster->getApexIntensity(), 4000.0f);  // 100 / voxel volume 1
    EXPECT_NEAR(a.cluster->getMz(), 101.5, 1e-9);
    EXPECT_TRUE(b.cluster->isBefore(*a.cluster));
    EXPECT_FALSE(a.cluster->isBefore(*b.cluster));
    EXPECT_EQ(a.cluster->getIntervalMob(false), (ClosedInterval<float>{0, 3}));
    EXPECT_EQ(a.cluster->getIntervalRt(false), (ClosedInterval<float>{0.5f, 1.5f}));
}

TEST(RasterCluster, CropKeepsThePixelsAboveTheFractionOfTheApex) {
    struct Case {
        float fraction;
        int cols;
        std::uint64_t mobOffset;
    };
    for (const Case c : {Case{0, 4, 0}, Case{0.4f, 2, 1}, Case{1, 1, 1}, Case{1.5f, 1, 1}}) {
        auto prep = unitPrep();
        prep.timsCutoffFraction = c.fraction;
        const Built b(row(1, {10, 40, 20, 5}), prep);
        EXPECT_EQ(b.cluster->cols(), c.cols) << c.fraction;
        EXPECT_EQ(b.cluster->m_mobOffset, c.mobOffset) << c.fraction;
        EXPECT_EQ(b.cluster->getIntensIntType().at<std::uint16_t>(0, b.cluster->m_apexCol), 65535);
    }
}

TEST(RasterCluster, MzSmoothingOfSizeOneChangesNothing) {
    std::vector<Peak4> peaks = {{1, 1.5f, 101.7, 10}, {1, 0.5f, 101.3, 30}};
    for (int k : {0, 1}) {
        auto prep = unitPrep();
        prep.timsKSizeMz = k;
        const Built b(peaks, prep);
        EXPECT_NEAR(b.cluster->getMzAt(0, 0), 101.3, 1e-4);
        EXPECT_NEAR(b.cluster->getMzAt(1, 0), 101.7, 1e-4);
    }
    auto prep = unitPrep();
    prep.timsKSizeMz = 3;
    const Built smoothed(peaks, prep);
    EXPECT_NEAR(smoothed.cluster->getMzAt(0, 0), 101.5, 1e-3);
}

TEST(RasterCluster, QueriesMissOutsideAndFallBack) {
    auto peaks = row(1, {10, 40, 20});
    for (const auto& p : row(2, {5, 20, 10})) peaks.push_back(p);
    const Built b(peaks, unitPrep());
    const RasterCluster& c = *b.cluster;
    // Below the first row, above the last column, and without mobility.
    EXPECT_FALSE(c.getPointAt({0.4f, 1.5f}, 0));
    EXPECT_FALSE(c.getPointAt({1.0f, 3.5f}, 0));
    ASSERT_TRUE(c.getPointAt({1.0f, 1.5f}, 0));
    EXPECT_NEAR(c.getPointAt({1.0f, 1.5f}, 0)->second, 4000, 0.1);
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] {
                  c.getPointAt({1.0f, std::nullopt}, 0);
              }),
              "in RasterCluster::getPointAt: no mobility");
    // A mobility range wholly below the image sums the whole row.
    Box3D box{{1.0f, 1.0f}, {100, 103}, ClosedInterval<float>{-5, -4}};
    EXPECT_NEAR(c.getIntensityAt(box, 1e9f), 7000, 1);
    box.mobility = ClosedInterval<float>{0.2f, 1.2f};
    EXPECT_NEAR(c.getIntensityAt(box, 1500), 1000 + 1500, 1);
    box.mz = {102, 103};
    EXPECT_EQ(c.getIntensityAt(box, 1e9f), 0.0f);
    // A level below the smallest code falls back to the apex; else the largest code under it.
    EXPECT_EQ(c.getPointBelow(0.01f).intensity, c.getApexIntensity());
    EXPECT_NEAR(c.getPointBelow(2500).intensity, 2000, 0.1);
    // One RT row: weight 1.
    EXPECT_NEAR(c.getAreaIntensity({0.9f, 1.1f}, ClosedInterval<float>{1.5f, 1.5f}, false), 4000, 0.1);
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { c.getMzAt(3, 0); }), "checkPoint: not in image");
    const Built unstored(peaks, unitPrep(), 0, false);
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { unstored.cluster->getProfileIntensitiesRt(); }),
              "wrong image type in getIntensIntType");
}

/// An input container of Gaussian elutions over mobility, one per (m/z, height).
void fillInput(FlatClusterContainer& input, const std::vector<std::pair<double, float>>& clusters) {
    for (const auto& [mz, height] : clusters) {
        input.writeStructured(
            table(gaussianFrames(mz, 30.0f, 2.0f, 1.0f, 11, height, {{1.004f, 0.5f}, {1.002f, 1.0f}, {1.0f, 0.5f}})),
            0.001f, 1e-5f);
    }
}

struct Rasterized {
    std::shared_ptr<RasterContainer> container = std::make_shared<RasterContainer>();
    std::shared_ptr<FlatClusterContainer> peaks;
};

Rasterized run(const std::vector<std::pair<double, float>>& clusters, ClusterPreparationParameters prep,
               bool keepPeaks = false, const vexo::nupf::IAlgorithmCallback* callback = nullptr) {
    FlatClusterContainer input;
    fillInput(input, clusters);
    Rasterized r;
    if (keepPeaks) r.peaks = std::make_shared<FlatClusterContainer>();
    rasterize(input, r.container, r.peaks, nullptr, prep, callback, logger());
    return r;
}

const std::vector<std::pair<double, float>> kSix = {{500.0, 100}, {520.0, 300}, {540.0, 300},
                                                    {560.0, 50},  {580.0, 900}, {600.0, 10}};

TEST(Rasterize, IdsFollowTheInputAndThreadsDoNotChangeTheOrder) {
    auto prep = ClusterPreparationParameters{};
    prep.parallelClusterProcessing = false;
    const Rasterized serial = run(kSix, prep, true);
    prep.parallelClusterProcessing = true;
    const Rasterized parallel = run(kSix, prep, true);
    ASSERT_EQ(serial.container->clusters.size(), 6u);
    ASSERT_EQ(parallel.container->clusters.size(), 6u);
    const std::uint64_t stride = idStride(6);
    EXPECT_EQ(stride, 0xFFFFFFFFFFFFFFFFull / 6);
    for (std::size_t i = 0; i < 6; ++i) {
        const RasterCluster& s = *serial.container->clusters[i];
        EXPECT_EQ(s.m_id, parallel.container->clusters[i]->m_id);
        EXPECT_EQ(s.m_id % stride, 0u);
        EXPECT_EQ(s.getApexIntensity(), parallel.container->clusters[i]->getApexIntensity());
        if (i > 0) {
            EXPECT_FALSE(s.isBefore(*serial.container->clusters[i - 1]));
        }
        // The raw peaks follow the final order.
        EXPECT_EQ(serial.peaks->getCluster(i).rt.size(), s.m_numRawPeaks);
        EXPECT_NEAR(serial.peaks->getCluster(i).mz[0], s.getMz(), 0.5);
    }
    // Equal heights 300 at 520 and 540: the earlier input first.
    EXPECT_LT(serial.container->clusters[1]->getMz(), serial.container->clusters[2]->getMz());
}

TEST(Rasterize, IntensityCubesAreKeptWhenAsked) {
    TimsClusterTable table = timsClusters({gaussianFrames(500, 30, 2, 1, 11, 100, {{1.002f, 1.0f}}),
                                           gaussianFrames(600, 30, 2, 1, 11, 100, {{1.002f, 1.0f}})});
    ClusterPreparationParameters prep;
    EXPECT_FALSE(InputData<Cluster4D>(&table, nullptr, prep, false, nullptr, logger()).intensityCubes);
    prep.collectIntensityCubes = true;
    const InputData<Cluster4D> input(&table, nullptr, prep, false, nullptr, logger());
    ASSERT_TRUE(input.intensityCubes);
    ASSERT_EQ(input.intensityCubes->size(), 2u);
    for (const auto& cube : *input.intensityCubes) {
        EXPECT_EQ(cube.cube.dims, 3);
        EXPECT_GT(cv::sum(cube.cube)[0], 0.0);
    }
}

TEST(Rasterize, MedianOfMeanIntensitiesIsTheUpperMiddle) {
    FlatClusterContainer input;
    for (float v : {4.0f, 1.0f, 3.0f, 2.0f}) input.writeStructured(table({{1, 1.0f, 500, v}}), 0.001f, 1e-5f);
    EXPECT_EQ(computeInputStatistics(input).medianIntensity, 3.0f);
    EXPECT_EQ(computeInputStatistics(FlatClusterContainer()).peaks, 0u);
}

TEST(Rasterize, CancellationThrowsAndNothingIsCancelledWithoutCallback) {
    RecordingCallback callback;
    callback.cancelAfterPolls(2);
    EXPECT_THROW(run(kSix, {}, false, &callback), CancelRequested);
    Rasterized none = run({}, {});
    EXPECT_TRUE(none.container->clusters.empty());
}

TEST(Rasterize, FailedAllocationsOfTheWorkersBecomeOutOfMemory) {
    for (bool parallel : {false, true}) {
        std::atomic<int> calls{0};
        setWorkerAllocationHook([&calls] {
            if (++calls == 5) throw std::bad_alloc();
        });
        TimsClusterTable table = timsClusters({gaussianFrames(500, 30, 2, 1, 11, 100, {{1.002f, 1.0f}}),
                                               gaussianFrames(600, 30, 2, 1, 11, 100, {{1.002f, 1.0f}})});
        ClusterPreparationParameters prep;
        prep.parallelClusterProcessing = parallel;
        std::string event;
        try {
            InputData<Cluster4D> input(nullptr, &table, prep, false, nullptr, logger());
        } catch (const vexo::nupf::ProcessingEvent& e) {
            event = e.name;
        }
        setWorkerAllocationHook({});
        EXPECT_EQ(event, "outOfMemory") << parallel;
    }
}

TEST(Rasterize, TheStepRunsFromPlainThreadsToo) {
    // Drives the per-cluster step without TBB, so that its locks and the per-thread
    // pools meet real concurrency under the thread sanitizer.
    FlatClusterContainer input;
    fillInput(input, kSix);
    auto raster = std::make_shared<Raster>(2);
    const InputStatistics stats = computeInputStatistics(input);
    computeRasterGeometry(*raster, input, stats.mobility, stats.mz, {2, 2, 2}, logger());
    auto container = std::make_shared<RasterContainer>();
    RasterTask task(input, container, std::make_shared<FlatClusterContainer>(), nullptr, raster,
                    ClusterPreparationParameters{}, nullptr, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 3; ++t) threads.emplace_back([&task, t] { task(2 * t, 2 * t + 2); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(task.processed(), 6u);
    EXPECT_EQ(container->clusters.size(), 6u);
}

TEST(Rasterize, WorkersStopTogetherAfterACancelFromPlainThreads) {
    // The workers ask whether to stop while another worker records the cancellation,
    // as the parallel loop does after every range.
    FlatClusterContainer input;
    fillInput(input, kSix);
    auto raster = std::make_shared<Raster>(2);
    const InputStatistics stats = computeInputStatistics(input);
    computeRasterGeometry(*raster, input, stats.mobility, stats.mz, {2, 2, 2}, logger());
    RecordingCallback callback;
    callback.cancelAfterPolls(2);
    auto container = std::make_shared<RasterContainer>();
    RasterTask task(input, container, nullptr, nullptr, raster, ClusterPreparationParameters{}, &callback, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 3; ++t) {
        threads.emplace_back([&task, t] {
            for (std::size_t a = 2 * t; a < 2 * t + 2 && !task.cancelled(); ++a) task(a, a + 1);
        });
    }
    for (auto& t : threads) t.join();
    // Two polls go on, the third cancels; clusters already begun by other workers finish,
    // none is begun after it.
    EXPECT_TRUE(task.cancelled());
    EXPECT_GE(task.processed(), 3u);
    EXPECT_LT(task.processed(), 6u);
}

TEST(SplitRegions, ANegativeSigmaDoesNotSmoothAlongItsAxis) {
    // As for both sigmas at or below 0: a negative one smooths nothing, like 0.
    const Built b(row(1, {10, 40, 20}), unitPrep(), 0, false);
    for (const auto& [rt, mob] : std::vector<std::pair<double, double>>{{1, -1}, {-1, 1}}) {
        ClusterPreparationParameters prep = unitPrep();
        prep.timsSplitSigmaRt_ = rt > 0 ? rt : 0;
        prep.timsSplitSigmaMob_ = mob > 0 ? mob : 0;
        const OcvMat zero = smoothForSplit(*b.cluster, prep, pool());
        prep.timsSplitSigmaRt_ = rt;
        prep.timsSplitSigmaMob_ = mob;
        const OcvMat negative = smoothForSplit(*b.cluster, prep, pool());
        EXPECT_EQ(cv::norm(zero.mat, negative.mat, cv::NORM_INF), 0.0) << rt << " " << mob;
    }
}

TEST(SplitRegions, SummitsAndValleys) {
    OcvMat labels;
    const cv::Mat one = (cv::Mat_<float>(1, 5) << 1, 3, 6, 3, 1);
    EXPECT_EQ(labelSplitRegions(one, labels, pool(), 1.38f, 0), 1);
    const cv::Mat two = (cv::Mat_<float>(1, 7) << 1, 5, 1, 0.2f, 1, 6, 1);
    EXPECT_EQ(labelSplitRegions(two, labels, pool(), 1.38f, 0), 2);
    EXPECT_EQ(labels.mat.at<std::int32_t>(0, 5), 1);  // the higher summit is labelled first
    EXPECT_EQ(labels.mat.at<std::int32_t>(0, 1), 2);
    // A split delta above the valley's depth joins the summits.
    EXPECT_EQ(labelSplitRegions(two, labels, pool(), 1.38f, 10), 1);
    const cv::Mat zero = cv::Mat::zeros(2, 3, CV_32F);
    EXPECT_EQ(labelSplitRegions(zero, labels, pool(), 1.38f, 0), 1);

    // Regions without intensity merge into one covering the image.
    cv::Mat ids = (cv::Mat_<std::int32_t>(2, 2) << 1, 2, 2, 1);
    std::vector<int> out;
    std::vector<cv::Rect> rects;
    mergeSmallSplitRegions(cv::Mat::zeros(2, 2, CV_32F), 2, 1, 1, ids, out, rects);
    EXPECT_EQ(out, std::vector<int>{1});
    EXPECT_EQ(rects, std::vector<cv::Rect>{cv::Rect(0, 0, 2, 2)});
    EXPECT_EQ(cv::countNonZero(ids != 1), 0);
    // A one-column region joins the large one.
    cv::Mat image = (cv::Mat_<float>(2, 4) << 1, 1, 1, 1, 1, 1, 1, 1);
    cv::Mat split = (cv::Mat_<std::int32_t>(2, 4) << 1, 1, 1, 2, 1, 1, 1, 2);
    mergeSmallSplitRegions(image, 2, 1, 2, split, out, rects);
    EXPECT_EQ(out, std::vector<int>{1});
    EXPECT_EQ(rects, std::vector<cv::Rect>{cv::Rect(0, 0, 4, 2)});
}

TEST(Rasterize, TwoSummitsAcrossADeepValleyBecomeTwoParts) {
    FlatClusterContainer input;
    auto a = gaussianFrames(500.0, 20.0f, 1.5f, 1.0f, 25, 1000, {{1.0f, 1.0f}});
    const auto b = gaussianFrames(500.0, 36.0f, 1.5f, 1.0f, 25, 800, {{1.0f, 1.0f}});
    // One cluster of two elutions: sum per frame.
    std::map<float, float> sum;
    for (const auto& p : a) sum[p.rt] += p.intensity;
    for (const auto& p : b) sum[p.rt] += p.intensity;
    std::vector<Peak4> peaks;
    for (const auto& [rt, v] : sum) peaks.push_back({rt, 1.0f, 500.0, v});
    input.writeStructured(table(peaks), 0.001f, 1e-5f);
    input.writeStructured(table(gaussianFrames(700.0, 20.0f, 1.5f, 1.0f, 11, 50, {{1.0f, 1.0f}})), 0.001f, 1e-5f);
    auto container = std::make_shared<RasterContainer>();
    std::shared_ptr<FlatClusterContainer> peakStore = std::make_shared<FlatClusterContainer>();
    ClusterPreparationParameters prep;
    prep.timsDeghosting = false;
    rasterize(input, container, peakStore, nullptr, prep, nullptr, logger());
    ASSERT_EQ(container->clusters.size(), 3u);
    const std::uint64_t stride = idStride(2);
    std::set<std::uint64_t> ids;
    for (const RasterCluster* c : container->clusters) ids.insert(c->m_id);
    EXPECT_EQ(ids, (std::set<std::uint64_t>{0, 1, stride}));
    EXPECT_EQ(peakStore->size(), 3u);
    EXPECT_LT(container->clusters[0]->getIntervalRt(true).upper, container->clusters[1]->getIntervalRt(true).lower);
}

TEST(Deghosting, AWeakCopyAtHigherMzIsRemoved) {
    EXPECT_EQ(ghostFactor(0.3), 0.028f);
    EXPECT_EQ(ghostFactor(0.05), 0.6f);
    EXPECT_EQ(ghostFactor(-0.1), 0.3f);
    EXPECT_EQ(ghostFactor(-2), 0.0008f);
    ClusterPreparationParameters prep;
    prep.timsSplittingEnabled = false;
    // 1 % of the abundant cluster at +0.3 m/z: below 0.028, a ghost.
    const Rasterized weak = run({{500.0, 1000}, {500.3, 10}}, prep, true);
    ASSERT_EQ(weak.container->clusters.size(), 1u);
    EXPECT_NEAR(weak.container->clusters[0]->getMz(), 500.0, 0.01);
    EXPECT_EQ(weak.peaks->size(), 1u);
    // 5 % stays.
    EXPECT_EQ(run({{500.0, 1000}, {500.3, 50}}, prep).container->clusters.size(), 2u);
    // +0.05 (factor 0.6) with multiplier 2 is capped at 0.8: 90 % stays, 70 % goes.
    prep.timsDeghostingMultiplier = 2;
    EXPECT_EQ(run({{500.0, 1000}, {500.05, 900}}, prep).container->clusters.size(), 2u);
    EXPECT_EQ(run({{500.0, 1000}, {500.05, 700}}, prep).container->clusters.size(), 1u);
    // Progress within the two deghosting spans.
    RecordingCallback callback;
    prep.timsDeghostingMultiplier = 1;
    run({{500.0, 1000}, {600.0, 10}}, prep, false, &callback);
    for (double p : callback.progress()) EXPECT_TRUE(p >= 0.48 && p <= 0.65) << p;
}

/// Peaks of one frame at the given m/z over mobility cells 0..n-1.
std::vector<Peak4> frameAt(double mz, const std::vector<float>& intensities) {
    std::vector<Peak4> out;
    for (std::size_t c = intensities.size(); c-- > 0;) {
        if (intensities[c] > 0) out.push_back({1, 0.5f + static_cast<float>(c), mz, intensities[c]});
    }
    return out;
}

TEST(Deghosting, APixelCountsForOneAbundantClusterOnly) {
    // Two abundant clusters over columns 0 and 1 and a weak one at +0.3 m/z over all four
    // columns: half of the weak one's intensity lies under each abundant cluster, the
    // same half. Counted once it is not more than half; counted twice it would be.
    auto container = std::make_shared<RasterContainer>();
    std::uint64_t id = 0;
    for (const auto& [mz, values] : std::vector<std::pair<double, std::vector<float>>>{
             {101.5, {1000, 1000, 0, 0}}, {101.5, {900, 900, 0, 0}}, {101.8, {10, 10, 10, 10}}}) {
        Built b(frameAt(mz, values), unitPrep(), id++, false);
        container->store(std::move(*b.cluster));
    }
    ASSERT_NEAR(container->clusters[2]->getMz() - container->clusters[0]->getMz(), 0.3, 1e-3);
    std::shared_ptr<FlatClusterContainer> none;
    removeGhostClusters(container, none, 1, nullptr);
    EXPECT_EQ(container->clusters.size(), 3u);
    // A weak cluster mostly under the abundant one is a ghost.
    auto second = std::make_shared<RasterContainer>();
    for (const auto& [mz, values] : std::vector<std::pair<double, std::vector<float>>>{{101.5, {1000, 1000, 1000, 0}},
                                                                                       {101.8, {10, 10, 10, 10}}}) {
        Built b(frameAt(mz, values), unitPrep(), id++, false);
        second->store(std::move(*b.cluster));
    }
    removeGhostClusters(second, none, 1, nullptr);
    ASSERT_EQ(second->clusters.size(), 1u);
    EXPECT_NEAR(second->clusters[0]->getMz(), 101.5, 1e-3);
}

/// The ids of the clusters left after deghosting clusters of one frame, each given by its m/z
/// and its intensities over the mobility cells.
std::vector<std::uint64_t> ghostSurvivors(const std::vector<std::pair<double, std::vector<float>>>& clusters,
                                          GhostSearch search) {
    auto container = std::make_shared<RasterContainer>();
    std::uint64_t id = 0;
    for (const auto& [mz, values] : clusters) {
        Built b(frameAt(mz, values), unitPrep(), id++, false);
        container->store(std::move(*b.cluster));
    }
    std::shared_ptr<FlatClusterContainer> none;
    removeGhostClusters(container, none, 1, nullptr, search);
    std::vector<std::uint64_t> ids;
    for (const RasterCluster* c : container->clusters) ids.push_back(c->m_id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(Deghosting, AGhostOutshinesNothingInEitherSearch) {
    // B is a ghost of A (0.5 % at +1.2 m/z); C, beyond A's reach, would be B's ghost (0.4 % at
    // +1.2 m/z) if B counted; but B is a ghost by its turn, so C stays.
    const std::vector<std::pair<double, std::vector<float>>> chain{
        {101.2, {1000, 1000, 1000, 1000}}, {102.4, {5, 5, 5, 5}}, {103.6, {0.02f, 0.02f, 0.02f, 0.02f}}};
    for (const GhostSearch search : {GhostSearch::InOrder, GhostSearch::Concurrent}) {
        EXPECT_EQ(ghostSurvivors(chain, search), (std::vector<std::uint64_t>{0, 2}))
            << (search == GhostSearch::InOrder ? "in order" : "concurrent");
    }
}

TEST(Deghosting, TheConcurrentSearchFindsTheGhostsOfTheSearchInOrder) {
    // Crowded frames of clusters of all strengths within a few m/z: ghosts of ghosts, pixels
    // shared by several abundant clusters, clusters over some mobility cells only.
    for (const unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> mz(101.0, 104.0);
        std::uniform_real_distribution<float> decades(-2.0f, 3.0f);
        std::uniform_int_distribution<int> present(0, 3);
        std::vector<std::pair<double, std::vector<float>>> clusters;
        for (int i = 0; i < 300; ++i) {
            const float level = std::pow(10.0f, decades(random));
            std::vector<float> values(4);
            for (float& v : values)
                v = present(random) == 0 ? 0.0f : level * (0.5f + 0.1f * static_cast<float>(present(random)));
            if (values == std::vector<float>(4, 0.0f)) values[0] = level;
            clusters.emplace_back(mz(random), values);
        }
        const auto inOrder = ghostSurvivors(clusters, GhostSearch::InOrder);
        EXPECT_LT(inOrder.size(), clusters.size()) << "seed " << seed;
        EXPECT_GT(inOrder.size(), 0u) << "seed " << seed;
        EXPECT_EQ(ghostSurvivors(clusters, GhostSearch::Concurrent), inOrder) << "seed " << seed;
    }
}

TEST(MobilityProfile, OnlyTheStrongestOfEqualShapesDefinesTheEnvelope) {
    ClusterPreparationParameters prep;
    prep.timsDeghosting = false;
    prep.timsSplittingEnabled = false;
    const Rasterized r = run({{500.0, 1000}, {500.5, 150}, {501.0, 50}}, prep);
    ASSERT_EQ(r.container->clusters.size(), 3u);
    std::vector<SimpleIsotopeCluster> entries;
    for (std::uint64_t i = 0; i < 3; ++i) {
        const RasterCluster* c = r.container->clusters[i];
        entries.push_back({{c}, c->getIntervalMob(false), i});
    }
    const ClosedInterval<double> window{499, 502};
    const auto all = selectByMobilityProfile(entries, window, 30.0f, 0.5f, pool(), logger(), false);
    EXPECT_EQ(all, std::vector<std::size_t>{0});
    // One entry is assigned untested, as are two with disjoint mobility ranges.
    EXPECT_EQ(selectByMobilityProfile({entries[2]}, window, 30.0f, 0.5f, pool(), logger(), false),
              std::vector<std::size_t>{0});
    auto far = entries[2];
    far.mobility = {5, 6};
    EXPECT_EQ(selectByMobilityProfile({entries[1], far}, window, 30.0f, 0.99f, pool(), logger(), false),
              (std::vector<std::size_t>{0, 1}));
    // Outside the isolation window a component adds nothing: the envelope is the 150's,
    // whose own sum includes the cell of its upper mobility bound that the envelope's
    // sum leaves out; the 50 stays below 0.9 of it, the strong one has intensity 0.
    vexo::testing::LogCapture log;
    const auto narrow = selectByMobilityProfile(entries, {500.4, 502}, 30.0f, 0.9f, pool(), logger(), true);
    EXPECT_TRUE(log.has("TRACE", "   0 | 0 | "));
    EXPECT_EQ(narrow, (std::vector<std::size_t>{1}));
}

}  // namespace
