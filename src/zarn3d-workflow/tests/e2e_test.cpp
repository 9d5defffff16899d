// The 3d feature finder end to end on a generated acquisition (as "ruv-synth --no-noise
// --compounds 200 --spectra 120 --msms 3" writes it), scored against its truth.
#include "run_fixture.hpp"

#include "vexo/feature-scoring/feature_scoring.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cmath>
#include <cstdio>

namespace vexo::zarn {
namespace {

using testing3d::RuvSet;
using testing3d::ZarnRun;
namespace tags = algorithm::tags;

std::string onlyFile(const std::string& directory, const std::string& extension) {
    std::string found;
    for (boost::filesystem::directory_iterator it(directory), end; it != end; ++it) {
        if (it->path().extension() == extension) found = it->path().string();
    }
    return found;
}

/// The truth row whose isotope ladder holds the isolation m/z (nearest first), or -1.
long aimedAt(const scoring::Truth& truth, const algorithm::PrecursorInfo& precursor) {
    long best = -1;
    double bestDistance = 0.02;
    for (std::size_t r = 0; r < truth.rows.size(); ++r) {
        const auto& row = truth.rows[r];
        if (std::abs(row.rt - precursor.retentionTime) > 60.0) continue;
        for (int k = 0; k < 6; ++k) {
            const double d = std::abs(row.mz + k * 1.0033548 / std::abs(row.charge) - precursor.isolationMz);
            if (d < bestDistance) {
                bestDistance = d;
                best = static_cast<long>(r);
            }
        }
    }
    return best;
}

bool carries(const ZarnCompound& compound, const scoring::TruthRow& row) {
    for (const auto& feature : compound.assignedFeatures3d) {
        const double ppm = (feature.get<tags::MZ>() - row.mz) / row.mz * 1e6;
        if (std::abs(ppm) <= 5.0 && std::abs(feature.get<tags::Charge>()) == std::abs(row.charge)) return true;
    }
    return false;
}

TEST(ZarnWorkflowEndToEnd, GeneratedAcquisitionScoredAgainstItsTruth) {
    RuvSet set("e2e", [](ruvsynth::Scenario& s) {
        s.drawnCompounds = 200;
        s.ms1Spectra = 120;
        s.msmsTopN = 3;
        s.noise = false;
        s.family = 9;
    });
    const int n = set.msmsSpectra();
    ZarnRun run("Top", {set.input()});
    run.run();
    for (const auto& event : run.events) EXPECT_FALSE(event.abortFlag) << event;
    const auto compounds = run.compounds();
    EXPECT_EQ(static_cast<int>(compounds.size()), n);
    EXPECT_EQ(static_cast<int>(run.workflow->numProcessedItems()), n);
    EXPECT_EQ(run.workflow->getChildByName("Ms").numProcessedItems(), 1u);
    EXPECT_TRUE(boost::filesystem::exists(set.directory + "/DensViewDenoised.ovu"));

    const std::string truthFile = set.scratch.file("e2e.truth.tsv");
    const auto truth = scoring::readTruth(truthFile, true);
    const auto features = scoring::readFeatures(onlyFile(set.directory, ".features"), false);
    const auto scores =
        scoring::score(truth, features, scoring::Tolerances{5.0, 0.0, 0.0}, scoring::Evaluability{0.01, 3});
    std::size_t aimed = 0, carried = 0;
    for (const auto& compound : compounds) {
        const long row = aimedAt(truth, compound.precursorInfo);
        if (row < 0) continue;
        ++aimed;
        carried += carries(compound, truth.rows[static_cast<std::size_t>(row)]) ? 1 : 0;
    }
    const double carriedShare = aimed == 0 ? 0.0 : static_cast<double>(carried) / static_cast<double>(aimed);
    std::printf(
        "3d end to end: %zu truth (%zu evaluable), %zu features, recall %.3f, median |ppm| %.3f, "
        "%d MS/MS spectra, %zu compounds aimed at a truth compound, %.3f of them carry its feature\n",
        scores.truth, scores.evaluable, scores.features, scores.recall, scores.medianAbsPpm, n, aimed, carriedShare);
    EXPECT_GE(scores.recall, 0.90);
    EXPECT_LE(scores.medianAbsPpm, 3.0);
    EXPECT_GE(carriedShare, 0.90);
}

}  // namespace
}  // namespace vexo::zarn
