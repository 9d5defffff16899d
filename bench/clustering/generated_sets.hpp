#pragma once
// The generated ion-mobility sets the clustering benchmarks share: the default set (200
// compounds, 2 minutes, no noise) and the first frames of the large set (20,000 compounds,
// 60 minutes) that fit the memory budget. Each is generated and read once per program, the
// large one only when a benchmark asks for it.

#include "timsgen/generator.hpp"
#include "vexo/cluster-dump/cluster_evaluation.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <cstdint>
#include <map>
#include <memory>

namespace clusteringbench {

/// Frames of the large set that are clustered: about 400 MB of frame table and working data.
constexpr double kLargeSeconds = 300.0;

struct GeneratedSet {
    vexo::testing::ScratchDirectory dir{"clustering-bench"};
    vexo::algorithm::TimsFrameTable frames;
    std::uint64_t peaks = 0;
};

/// The MS1 frames of the default or the large set and their peak count.
inline const GeneratedSet& generatedSet(bool large) {
    namespace tags = vexo::algorithm::tags;
    static std::map<bool, std::unique_ptr<GeneratedSet>> sets;
    auto& slot = sets[large];
    if (!slot) {
        slot = std::make_unique<GeneratedSet>();
        timsgen::Options o;
        o.outBase = slot->dir.file(large ? "large" : "default");
        o.noisePerScan = 0.0;
        o.keepPairs = false;
        if (large) {
            o.compounds = 20000;
            o.minutes = 60.0;
        }
        const auto d = timsgen::generate(o);
        slot->frames = vexo::clusterdump::readMs1Frames(d.directory);
        if (large) {
            std::size_t keep = 0;
            const auto& rt = slot->frames.getColumn<tags::RT>();
            while (keep < rt.size() && rt[keep] - rt[0] < kLargeSeconds) ++keep;
            slot->frames.resize(keep);
        }
        for (const auto& frame : slot->frames.getColumn<tags::Frame>()) {
            for (const auto& scan : frame.getColumn<tags::Peaklist>()) slot->peaks += scan.size();
        }
    }
    return *slot;
}

}  // namespace clusteringbench
