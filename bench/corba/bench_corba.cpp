// Cost of creating a result service client (one naming-service lookup) and of sending features
// through addFeaturesChunk, against omniNames and the test servant on loopback.

#include <vexo/corba/corba_orb.hpp>
#include <vexo/testing/result_service_harness.hpp>
#include <vexo/vantor/processing/corvane/zarn/zarn_lcms_result_service_if.hpp>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace vexo::vantor::processing::corvane;
namespace features = common::features;

// Member order matters: the servant is started with the naming service, so naming has to be
// declared first. The constructor body runs after both are up, and destruction goes the other way,
// servant first.
struct Services {
    // The ORB_var takes over the ORB that exchangeOrb returns and releases that reference when the
    // constructor ends.
    Services() { CORBA::ORB_var previous = vexo::corba::exchangeOrb(vexo::testing::initClientOrb(naming.corbaloc())); }
    vexo::testing::NamingServiceProcess naming;
    vexo::testing::ServantProcess servant{naming, 1, false};
};

// The first call starts both processes and installs the client ORB; later calls return the same
// instance, which lives until the program exits. Each benchmark calls this before it creates a
// client.
Services& services() {
    static Services instance;
    return instance;
}

features::Feature feature(int i) {
    features::Feature f;
    f.id = i;
    f.mz = 400.0 + i * 0.01;
    f.rt = 60.0f + static_cast<float>(i % 100);
    f.intensity = 1e4;
    f.charge = 2;
    f.area = 5e4;
    f.featureType = features::FeatureType::chargeState();
    f.intensityType = features::IntensityType::maxIntensity();
    f.ranges = features::FeatureRanges{features::DoublePair{f.mz - 0.01, f.mz + 0.01}, features::DoublePair{59, 61},
                                       std::nullopt, std::nullopt};
    // Cluster ids run on across features without overlap: feature 2 gets 6, 7 and 8. The m/z step
    // of 0.5 fits the charge of 2 set above, and the intensities fall as 10000, 5000 and 3333.
    for (int k = 0; k < 3; ++k) {
        features::Feature cluster;
        cluster.id = i * 3 + k;
        cluster.mz = f.mz + k * 0.5;
        cluster.rt = *f.rt;
        cluster.intensity = 1e4 / (k + 1);
        cluster.featureType = features::FeatureType::averageRtPeak();
        cluster.intensityType = features::IntensityType::maxIntensity();
        if (k == 0) cluster.annotation = L"M";
        cluster.ranges = features::FeatureRanges{features::DoublePair{cluster.mz - 0.01, cluster.mz + 0.01},
                                                 features::DoublePair{59, 61}, std::nullopt, std::nullopt};
        f.subFeatures.push_back(cluster);
    }
    return f;
}

void BM_ClientCreation(benchmark::State& state) {
    // Called outside the loop so that starting the processes is not timed.
    services();
    // The returned client is a temporary, so its destruction is part of each measured iteration.
    for (auto _ : state) benchmark::DoNotOptimize(zarn::createZarnLcmsResultServiceClient());
}
// Real time is used because the client mostly waits for other processes, which its own CPU time
// would not show.
BENCHMARK(BM_ClientCreation)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AddFeaturesChunk(benchmark::State& state) {
    services();
    // One client serves all iterations, which keeps its creation out of the send time.
    auto client = zarn::createZarnLcmsResultServiceClient();
    zarn::FeaturesChunk chunk;
    chunk.chunkNumber = 1;
    for (int i = 0; i < state.range(0); ++i) chunk.features.push_back(feature(i));
    for (auto _ : state) client->addFeaturesChunk(L"bench", chunk);
    // Items are features, not clusters: a call with argument 100 counts as 100 items although it
    // carries 300 clusters.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel("features with 3 clusters each");
}
BENCHMARK(BM_AddFeaturesChunk)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
