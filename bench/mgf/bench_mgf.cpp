// The MGF sink's body on 10,000 compounds of two assigned features each, one block per
// candidate, per dialect: blocks/s and MB/s.

#include "vexo/zarn/algos/mgf_output.hpp"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

namespace {

namespace alg = vexo::algorithm;
using namespace vexo::zarn;
using Sink = MGFOutput<FeatureFinder4d>;

constexpr std::size_t kCompounds = 10000;

/// A spectrum of 10 charge states of two peaks and 40 free peaks, with two features.
ZarnCompound makeCompound(std::uint64_t n) {
    // All peak handles below share this one table, which stays alive as long as any of them does.
    auto table = std::make_shared<alg::MsDeconvolutionPeakTable>();
    ZarnCompound c;
    // 60 rows from m/z 150 to 580.7, with intensities that cycle through 17 steps from 50 to 1650.
    // Each row also gets a handle in the peak list of the spectrum.
    for (std::uint64_t i = 0; i < 60; ++i) {
        table->push_back(150.0 + 7.3 * static_cast<double>(i), i, 50.0f + static_cast<float>(i % 17) * 100.0f, 0.0, 0.0,
                         0.0);
        c.compounds.peaks.push_back({table, i});
    }
    // Compound k takes rows 2k and 2k + 1, so k = 3 uses rows 6 and 7. The ten compounds cover
    // rows 0 to 19 and leave rows 20 to 59 free. Charges cycle through 1, 2 and 3.
    for (std::uint64_t k = 0; k < 10; ++k) {
        alg::MsDeconvolutionCompound compound;
        alg::MsDeconvolutionComponent component;
        component.charge = 1 + static_cast<int>(k % 3);
        component.peaks.push_back({table, 2 * k});
        component.peaks.push_back({table, 2 * k + 1});
        component.mainPeakIdx = 0;
        component.statistics = alg::MsDeconvolutionComponentStatistics{1000.0f, 0.0, 0.0};
        compound.components.push_back(component);
        c.compounds.add(compound);
    }
    c.compounds.adductMz = 1.00782503207;
    c.precursorInfo = alg::PrecursorInfo(n, 600.0, 30.0, 2, 700.0, 700.0, 0.0, {699.0, 701.0}, 1);
    c.precursorInfo.dorixInfo = alg::DorixInfo(n, 0.95, {0.9, 1.0});
    // Goes through dorixInfo, so the assignment above has to come first.
    c.precursorInfo.dorixInfo->msmsFrameIds = {n + 1, n + 2};
    // Feature ids are unique over all compounds: n = 1 gives 2 and 3, n = 2 gives 4 and 5. Two
    // features mean two candidates, which the block count in writeMgf relies on.
    for (std::uint64_t f = 0; f < 2; ++f) {
        FeatureMoreInfo info;
        info.isotopes.push_back(700.0, 1.0f, true);
        ElutionProfile profile;
        profile.push_back(590.0f, 10.0f);
        profile.push_back(610.0f, 20.0f);
        info.monoisotopicPeaks = profile;
        c.assignedFeatures4d.emplace_back(2 * n + f, 700.0 + 0.1 * static_cast<double>(f), 600.0f, 0.95f, 1e5f,
                                          std::nullopt, 2, RtInfo{590.0f, 610.0f, 5.0f}, MobilityInfo{0.9f, 1.0f},
                                          info);
    }
    return c;
}

void writeMgf(benchmark::State& state) {
    // The benchmark argument indexes this array, so the DenseRange at the registration has to
    // cover exactly its entries.
    static const char* const modes[] = {"pelorin", "tolvane", "kestrel"};
    const std::string mode = modes[state.range(0)];
    // Built once, on the first dialect, and reused, so all dialects write the same compounds.
    // Numbering starts at 1.
    static const std::vector<ZarnCompound> compounds = [] {
        std::vector<ZarnCompound> out;
        for (std::uint64_t n = 1; n <= kCompounds; ++n) out.push_back(makeCompound(n));
        return out;
    }();
    const auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("bench-mgf-%%%%%%");
    boost::filesystem::create_directories(dir / "S.d");
    vexo::io::MsInputInfo info;
    info.fileName = (dir / "S.d" / "analysis.wmx").string();
    info.analysisName = "S.d";
    vexo::nupf::ParameterSet set("");
    Sink::declareParameters(set);
    set.setParameterValue("mgfMode", boost::any(mode));
    const vexo::nupf::DummyMetaData meta;
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        // Creating and configuring the sink is part of each iteration, as is its destruction.
        Sink sink;
        sink.setParameters(set);
        for (const auto& c : compounds) sink.consume(info, c, meta);
        // finish() comes before the size is taken, so that the file is complete. file_size throws
        // if the sink has not written S.mgf into the analysis directory.
        sink.finish();
        bytes = boost::filesystem::file_size(dir / "S.d" / "S.mgf");
    }
    // Only after the loop, since each iteration writes into this directory.
    boost::filesystem::remove_all(dir);
    state.SetLabel(mode);
    // 10,000 compounds with two candidates each make 20,000 blocks per iteration; the counter kind
    // scales this by the iteration count.
    state.counters["blocks/s"] =
        benchmark::Counter(static_cast<double>(2 * kCompounds), benchmark::Counter::kIsIterationInvariantRate);
    // bytes is the file size after one iteration, not a sum: three iterations of 20 MB in 2 s show
    // as 30 MB/s.
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
// DenseRange includes both ends, so this runs arguments 0, 1 and 2.
BENCHMARK(writeMgf)->DenseRange(0, 2)->ArgName("dialect")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
