// The 3d feature finder end to end on generated acquisitions (as "ruv-synth --no-noise
// --compounds C --spectra S --msms N" writes them), scored against their truth.
#include "run_fixture.hpp"

#include "vexo/feature-scoring/feature_scoring.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>

namespace vexo::zarn {
namespace {

using testing3d::RuvSet;
using testing3d::ZarnRun;
namespace tags = algorithm::tags;

// Expects one file at most with the extension, dot included: with several, the last one in the
// unspecified directory order would win. Without a match the result is empty.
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
    // The starting distance doubles as the tolerance: only a peak closer than 0.02 can replace it,
    // and on a tie the earlier row stays.
    double bestDistance = 0.02;
    for (std::size_t r = 0; r < truth.rows.size(); ++r) {
        const auto& row = truth.rows[r];
        if (std::abs(row.rt - precursor.retentionTime) > 60.0) continue;
        for (int k = 0; k < 6; ++k) {
            // Isotope peaks lie 1.0033548 / |charge| apart. For m/z 500.25 and charge 2, k = 1
            // gives about 500.7517, so an isolation m/z of 500.76 is 0.0083 away and counts.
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
        // For a truth m/z of 500, a feature at 500.002 is 4 ppm off and accepted, one at 500.003
        // is 6 ppm off and not. Charges are compared without sign.
        const double ppm = (feature.get<tags::MZ>() - row.mz) / row.mz * 1e6;
        if (std::abs(ppm) <= 5.0 && std::abs(feature.get<tags::Charge>()) == std::abs(row.charge)) return true;
    }
    return false;
}

/// Recall of the evaluable rows of each charge, as "z1 0.990 (120)  z2 ...".
std::string recallByCharge(const scoring::Truth& truth, const scoring::Scores& scores,
                           const scoring::Evaluability& evaluability) {
    double largest = 0;
    for (const auto& row : truth.rows) largest = std::max(largest, row.intensity);
    std::map<int, std::pair<int, int>> counts;  // |charge| -> matched, evaluable
    std::vector<bool> matched(truth.rows.size(), false);
    for (const auto& m : scores.matches) matched[m.truthRow] = true;
    for (std::size_t r = 0; r < truth.rows.size(); ++r) {
        const auto& row = truth.rows[r];
        // Intensity is judged relative to the strongest row: with a limit of 0.01 and a largest
        // value of 1e6, rows below 1e4 are left out. A row without an isotope count is treated as
        // having 0.
        if (row.intensity < evaluability.minRelIntensity * largest ||
            row.isotopes.value_or(0) < evaluability.minIsotopes)
            continue;
        // The map entry is created only for a row that passed the filter, so its second count is
        // at least 1 and the division below never meets zero.
        auto& [hit, all] = counts[std::abs(row.charge)];
        hit += matched[r] ? 1 : 0;
        ++all;
    }
    std::ostringstream text;
    for (const auto& [charge, count] : counts) {
        text << " z" << charge << " " << static_cast<double>(count.first) / count.second << " (" << count.second << ")";
    }
    return text.str();
}

// The name also serves as test name and as the stem of the truth file, so it must be unique and
// fit for both.
struct Case {
    const char* name;
    int compounds;
    int spectra;
    int topN;
};

// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ZarnWorkflowEndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(ZarnWorkflowEndToEnd, GeneratedAcquisitionScoredAgainstItsTruth) {
    const Case c = GetParam();
    RuvSet set(c.name, [&](ruvsynth::Scenario& s) {
        s.drawnCompounds = c.compounds;
        s.ms1Spectra = c.spectra;
        s.msmsTopN = c.topN;
        s.noise = false;
    });
    const int n = set.msmsSpectra();
    ZarnRun run("Top", {set.input()});
    // The clock covers the run alone, not the generation of the data; the time is printed, not
    // tested.
    const auto start = std::chrono::steady_clock::now();
    run.run();
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    // Events may occur, but none of them may carry the abort flag.
    for (const auto& event : run.events) EXPECT_FALSE(event.abortFlag) << event;
    const auto compounds = run.compounds();
    EXPECT_EQ(static_cast<int>(compounds.size()), n);
    std::ostringstream statistics;
    run.workflow->printTimeStatistics(statistics, 0);
    // The leading line break and the indentation tie each text to its level: the workflow counts
    // one item per MS/MS spectrum, its child Ms a single one for the acquisition.
    EXPECT_NE(statistics.str().find("\nZarnWorkflow [NUM PROCESSED ITEMS = " + std::to_string(n) + ";"),
              std::string::npos)
        << statistics.str();
    EXPECT_NE(statistics.str().find("\n  Ms [NUM PROCESSED ITEMS = 1;"), std::string::npos) << statistics.str();
    const std::string densityView = set.directory + "/DensViewDenoised.ovu";
    // Must stop the test on failure, because file_size throws for a file that doesn't exist.
    ASSERT_TRUE(boost::filesystem::exists(densityView));
    EXPECT_EQ(boost::filesystem::file_size(densityView), set.densityViewSize());

    const auto truth = scoring::readTruth(set.scratch.file(std::string(c.name) + ".truth.tsv"), true);
    const auto features = scoring::readFeatures(onlyFile(set.directory, ".features"), false);
    // Used both for the score and for the recall by charge, so the two figures rest on the same
    // rows.
    const scoring::Evaluability evaluability{0.01, 3};
    const auto scores = scoring::score(truth, features, scoring::Tolerances{5.0, 0.0, 0.0}, evaluability);
    std::size_t aimed = 0, carried = 0;
    for (const auto& compound : compounds) {
        const long row = aimedAt(truth, compound.precursorInfo);
        // Spectra that aim at no truth row don't lower the carried share; the separate check on
        // aimed limits how many there may be.
        if (row < 0) continue;
        ++aimed;
        carried += carries(compound, truth.rows[static_cast<std::size_t>(row)]) ? 1 : 0;
    }
    // With nothing aimed at, the share is 0 and fails the last check instead of dividing by zero.
    const double carriedShare = aimed == 0 ? 0.0 : static_cast<double>(carried) / static_cast<double>(aimed);
    std::printf(
        "3d end to end (%s): %.1f s; %zu truth (%zu evaluable), %zu features, recall %.3f [%s ], median |ppm| "
        "%.3f, %d MS/MS spectra, %zu compounds aimed at a truth compound, %.3f of them carry its feature\n",
        c.name, seconds.count(), scores.truth, scores.evaluable, scores.features, scores.recall,
        recallByCharge(truth, scores, evaluability).c_str(), scores.medianAbsPpm, n, aimed, carriedShare);
    EXPECT_GE(scores.recall, 0.90);
    EXPECT_LE(scores.medianAbsPpm, 3.0);
    // The two shares have different bases. For 300 spectra at least 270 must be aimed at a truth
    // row; if 280 are and 266 of those carry the feature, the carried share is 0.95.
    EXPECT_GE(static_cast<double>(aimed), 0.9 * n);
    EXPECT_GE(carriedShare, 0.90);
}

// The second case is the 20-minute acquisition with top-5 MS/MS the feature finder is judged on.
INSTANTIATE_TEST_SUITE_P(Sets, ZarnWorkflowEndToEnd,
                         ::testing::Values(Case{"c200_s120_top3", 200, 120, 3}, Case{"c500_s1200_top5", 500, 1200, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexo::zarn
