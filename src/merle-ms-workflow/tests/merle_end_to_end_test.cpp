// The ion-mobility feature finder end to end on a generated DORIX acquisition without noise:
// features scored against the generator's truth, one compound per precursor, the precursor's
// compound found among the assigned features, no unfinished item and no aborting event.

#include "merle_harness.hpp"

#include "vexo/feature-scoring/feature_scoring.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vexo::zarn::merle {
namespace {

using testing::MerleHarness;

std::string featureFileOf(const timsgen::Dataset& d) {
    const std::string name = boost::filesystem::path(d.directory).filename().string();
    return d.directory + "/" + name + ".features";
}

void enableFeatureFile(nupf::ParameterSet& set) {
    set.setParameterValue("MerleWorkflow.Ms.IsotopeClustersOutput.enable", boost::any(true));
    // The set has no noise to remove.
    set.setParameterValue("MerleWorkflow.Ms.ReadTimsData.enableDenoising", boost::any(false));
    // Isotope clusters are built from strings: the raster form of clusters is not available yet.
    set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.timsRasterClusters", boost::any(false));
    set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.mobilityTolerance_", boost::any(0.01));
    // The generator draws charges up to 4.
    set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.chargeMax", boost::any(4));
}

/// The default DORIX set, without noise and with Gaussian peaks, kept small enough for a test.
testing::Acquisition dorixAcquisition() {
    return testing::generate([](timsgen::Options& o) {
        o.compounds = 60;
        o.minutes = 2.0;
        o.numScans = 200;
        o.seed = 11;
        o.noisePerScan = 0.0;
    });
}

TEST(MerleEndToEnd, FeaturesCompoundsAndAssignments) {
    const auto a = dorixAcquisition();
    MerleHarness h;
    const auto start = std::chrono::steady_clock::now();
    h.run(a.data, enableFeatureFile);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& event : h.top.drainEvents()) {
        EXPECT_FALSE(event.abortFlag) << event.name << ": " << event.detail;
        EXPECT_EQ(event.name.find("UnfinishedItems"), std::string::npos) << event.name;
    }

    const auto truth = scoring::readTruth(a.data.truthFile, true);
    const auto features = scoring::readFeatures(featureFileOf(a.data), true);
    const auto s = scoring::score(truth, features, scoring::Tolerances{.ppm = 10},
                                  scoring::Evaluability{.minRelIntensity = 0.01, .minIsotopes = 3});
    std::printf("merle end to end: %.1f s, %zu truth compounds (%zu evaluable), %zu features, recall %.3f, "
                "median |ppm| %.3f, p95 |ppm| %.3f\n",
                seconds, s.truth, s.evaluable, s.features, s.recall, s.medianAbsPpm, s.p95AbsPpm);
    EXPECT_GE(s.recall, 0.90);
    EXPECT_LE(s.medianAbsPpm, 3.0);

    // One compound per precursor, with the generated ids.
    const auto items = h.sink->items();
    std::map<std::uint64_t, const ZarnCompound*> compounds;
    for (const auto& item : items) {
        const ZarnCompound& c = *std::get<0>(item.getData());
        EXPECT_TRUE(compounds.emplace(c.precursorInfo.precursorId, &c).second) << c.precursorInfo.precursorId;
    }
    std::set<std::uint64_t> generated;
    for (const auto& p : a.data.precursors) generated.insert(static_cast<std::uint64_t>(p.id));
    std::set<std::uint64_t> received;
    for (const auto& [id, c] : compounds) received.insert(id);
    EXPECT_EQ(received, generated);

    // A precursor aimed at a compound that was found carries that feature among its assignments.
    // De-isotoping attaches a precursor only to features whose retention-time range holds the
    // precursor's time; the generator picks some precursors just before the range it finds, so
    // the floor applies to the precursors inside it and the whole figure is printed.
    std::map<std::size_t, const scoring::Feature*> featureOfTruthRow;
    for (const auto& m : s.matches) featureOfTruthRow[m.truthRow] = &features[m.feature];
    std::size_t aimed = 0, assigned = 0, aimedInside = 0, assignedInside = 0;
    for (const auto& p : a.data.precursors) {
        const auto matched = featureOfTruthRow.find(p.compound);
        const auto compound = compounds.find(static_cast<std::uint64_t>(p.id));
        if (matched == featureOfTruthRow.end() || compound == compounds.end()) continue;
        const scoring::Feature& f = *matched->second;
        const bool inside = f.rtLower <= p.time && p.time <= f.rtUpper;
        bool found = false;
        for (const auto& row : compound->second->assignedFeatures4d) {
            found = found || std::abs(row.get<algorithm::tags::MZ>() - f.mz) < 1e-6;
        }
        ++aimed;
        assigned += found ? 1 : 0;
        aimedInside += inside ? 1 : 0;
        assignedInside += inside && found ? 1 : 0;
    }
    std::printf("merle end to end: %zu of %zu precursors aimed at found compounds carry that feature; "
                "%zu of %zu whose time lies in the feature's range\n",
                assigned, aimed, assignedInside, aimedInside);
    ASSERT_GT(aimedInside, 0u);
    EXPECT_GE(static_cast<double>(assignedInside), 0.9 * static_cast<double>(aimedInside));
}

}  // namespace
}  // namespace vexo::zarn::merle
