#pragma once
// The large ion-mobility DORIX set of the benchmarks (20,000 compounds over 60 minutes, no
// noise), generated once per program into a scratch directory named after the benchmark.
//
//   #include "common/large_dorix_set.hpp"   // the benchmark adds bench/ to its include path
//   const timsgen::Dataset& d = vexo::bench::largeDorixSet("merle-bench");

#include "vexo/testing/scratch_directory.hpp"

#include "timsgen/generator.hpp"

#include <string>

namespace vexo::bench {

/// The set, generated at the first call; later calls return it whatever their name.
inline const timsgen::Dataset& largeDorixSet(const std::string& scratchName) {
    static const vexo::testing::ScratchDirectory root(scratchName);
    static const timsgen::Dataset d = [] {
        timsgen::Options o;
        o.outBase = (root.path() / "large").string();
        o.keepPairs = false;
        o.compounds = 20000;
        o.minutes = 60.0;
        o.noisePerScan = 0.0;
        o.msms = timsgen::MsMsKind::Dorix;
        return timsgen::generate(o);
    }();
    return d;
}

}  // namespace vexo::bench
