#pragma once
// The generated ion-mobility sets the clustering benchmarks share: the default set (200
// compounds, 2 minutes, no noise), the first frames of the large set (20,000 compounds,
// 60 minutes, no noise) that fit the memory budget, and the first frames of the profile-like
// set (2,000 compounds, 10 minutes, resolving power 40,000 and a 0.05 ns time base: every
// isotope peak sampled like a real detector's, with noise). Each is generated and read once
// per program, the larger ones only when a benchmark asks for them.

#include "timsgen/generator.hpp"
#include "vexo/cluster-dump/cluster_evaluation.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <cstdint>
#include <map>
#include <memory>

namespace clusteringbench {

/// Frames of the large set that are clustered: about 400 MB of frame table and working data.
constexpr double kLargeSeconds = 300.0;
/// Frames of the profile-like set that are clustered: about 25 million peaks.
constexpr double kProfileSeconds = 120.0;

enum class SetKind { Default, Large, Profile };

struct GeneratedSet {
    vexo::testing::ScratchDirectory dir{"clustering-bench"};
    vexo::algorithm::TimsFrameTable frames;
    std::uint64_t peaks = 0;
};

/// The MS1 frames of one set and their peak count.
inline const GeneratedSet& generatedSet(SetKind kind) {
    namespace tags = vexo::algorithm::tags;
    static std::map<SetKind, std::unique_ptr<GeneratedSet>> sets;
    auto& slot = sets[kind];
    if (!slot) {
        slot = std::make_unique<GeneratedSet>();
        timsgen::Options o;
        o.outBase = slot->dir.file(kind == SetKind::Large ? "large" : kind == SetKind::Profile ? "profile" : "default");
        o.noisePerScan = 0.0;
        o.keepPairs = false;
        double seconds = 0.0;
        if (kind == SetKind::Large) {
            o.compounds = 20000;
            o.minutes = 60.0;
            seconds = kLargeSeconds;
        } else if (kind == SetKind::Profile) {
            o.compounds = 2000;
            o.minutes = 10.0;
            o.resolution = 40000.0;
            o.timeBase = 0.05;
            o.noisePerScan = timsgen::Options{}.noisePerScan;
            seconds = kProfileSeconds;
        }
        const auto d = timsgen::generate(o);
        slot->frames = vexo::clusterdump::readMs1Frames(d.directory);
        if (seconds > 0.0) {
            std::size_t keep = 0;
            const auto& rt = slot->frames.getColumn<tags::RT>();
            while (keep < rt.size() && rt[keep] - rt[0] < seconds) ++keep;
            slot->frames.resize(keep);
        }
        for (const auto& frame : slot->frames.getColumn<tags::Frame>()) {
            for (const auto& scan : frame.getColumn<tags::Peaklist>()) slot->peaks += scan.size();
        }
    }
    return *slot;
}

/// The default or the large set.
inline const GeneratedSet& generatedSet(bool large) { return generatedSet(large ? SetKind::Large : SetKind::Default); }

}  // namespace clusteringbench
