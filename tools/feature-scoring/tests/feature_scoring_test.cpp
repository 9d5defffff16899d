// The feature-to-truth matcher on hand-made files: every figure below is computed by
// hand from the mass errors the fixtures put in.

#include "scoring_fixtures.hpp"

#include "vexo/feature-scoring/feature_scoring.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace scoring_test;
using namespace vexo::scoring;

namespace {

// Builds the complete expected output of formatText, so each comparison also pins the labels, the
// line order and the number of decimals. The counts come in the order truth, evaluable, features,
// matched; the figures are strings so that "nan" can be expected too.
std::string figures(std::size_t n, std::size_t e, std::size_t m, std::size_t k, const std::string& recall,
                    const std::string& precision, const std::string& median, const std::string& medianAbs,
                    const std::string& p95) {
    return "truth: " + std::to_string(n) + "\nevaluable: " + std::to_string(e) + "\nfeatures: " + std::to_string(m) +
           "\nmatched: " + std::to_string(k) + "\nrecall: " + recall + "\nprecision: " + precision +
           "\nmedian mass error ppm: " + median + "\nmedian abs mass error ppm: " + medianAbs +
           "\np95 abs mass error ppm: " + p95 + "\n";
}

// Runs whole scorings through real files in a scratch directory, so the readers are covered
// together with the matcher.
class FeatureScoring : public ::testing::Test {
protected:
    // Writes both files, then scores them. The defaults mean 5 ppm, no widening of the ranges and
    // every truth row evaluable.
    Scores scoreOf(const std::vector<FeatureRow>& features, const Tolerances& tolerances = {},
                   const Evaluability& evaluability = {}, const std::string& truthText = kTruth) {
        // The counter is raised here and reused in the next statement, so the two files of a call
        // share a number and repeated calls in one test do not overwrite each other.
        const std::string truth = writeTruth(dir, "t" + std::to_string(++files) + ".truth.tsv", truthText);
        const std::string file = writeFeatures(dir, "f" + std::to_string(files) + ".features", features);
        return scoreFiles(file, truth, tolerances, evaluability);
    }

    vexo::testing::ScratchDirectory dir{"feature-scoring-test"};
    int files = 0;
};

// Each case changes a copy of the perfect feature set and states all nine figures that must
// follow.
TEST_F(FeatureScoring, FiguresOfChangedFeatureSets) {
    using Change = std::function<void(std::vector<FeatureRow>&)>;
    // The first two charge cases lose the +1 ppm match and keep -2, 0.5 and 3: the median is 0.5,
    // the median of the absolute errors 2, and the p95 at position 0.95 * 2 = 1.9 is 2 + 0.9 * (3
    // - 2) = 2.9.
    const struct {
        const char* name;
        Change change;
        Tolerances tolerances;
        std::string expected;
    } cases[] = {
        // Errors +1, -2, +0.5, +3: median of -2, 0.5, 1, 3 is 0.75; of 0.5, 1, 2, 3 is 1.5;
        // p95 at position 0.95 * 3 = 2.85: 2 + 0.85 * (3 - 2).
        {"perfect", [](auto&) {}, {}, figures(4, 4, 4, 4, "1.0000", "1.0000", "0.750", "1.500", "2.850")},
        // 1, 0.5, 3 left: p95 at 1.9 of 0.5, 1, 3 is 1 + 0.9 * 2.
        {"dropped",
         [](auto& f) { f.erase(f.begin() + 1); },
         {},
         figures(4, 4, 3, 3, "0.7500", "1.0000", "1.000", "1.000", "2.800")},
        // The 20 ppm feature matches nothing and counts against precision.
        {"shifted by 20 ppm",
         [](auto& f) { f[2].mz = shifted(700, 20); },
         {},
         figures(4, 4, 4, 3, "0.7500", "0.7500", "1.000", "2.000", "2.900")},
        // With 25 ppm it matches: -2, 1, 3, 20; p95 at 2.85: 3 + 0.85 * 17.
        {"shifted by 20 ppm, 25 ppm tolerance",
         [](auto& f) { f[2].mz = shifted(700, 20); },
         {25, 0, 0},
         figures(4, 4, 4, 4, "1.0000", "1.0000", "2.000", "2.500", "17.450")},
        {"wrong charge",
         [](auto& f) { f[0].charge = 3; },
         {},
         figures(4, 4, 4, 3, "0.7500", "0.7500", "0.500", "2.000", "2.900")},
        {"charge 0 never matches",
         [](auto& f) { f[0].charge = 0; },
         {},
         figures(4, 4, 4, 3, "0.7500", "0.7500", "0.500", "2.000", "2.900")},
        {"negative charges match by magnitude",
         [](auto& f) {
             // Just the features change sign while the truth charges stay positive, so the figures
             // must equal those of the perfect set.
             for (auto& row : f) row.charge = -row.charge;
         },
         {},
         figures(4, 4, 4, 4, "1.0000", "1.0000", "0.750", "1.500", "2.850")},
        // Apex 400 s outside [401, 410]: -2, 0.5, 1 left.
        {"RT range misses the apex",
         [](auto& f) { f[3].rtLower = 401, f[3].rtUpper = 410; },
         {},
         figures(4, 4, 4, 3, "0.7500", "0.7500", "0.500", "1.000", "1.900")},
        {"RT window reaches the apex",
         [](auto& f) { f[3].rtLower = 401, f[3].rtUpper = 410; },
         {5, 1, 0},
         figures(4, 4, 4, 4, "1.0000", "1.0000", "0.750", "1.500", "2.850")},
        {"added false features",
         [](auto& f) {
             // No compound lies near m/z 550, and 30 ppm is outside the default 5, so neither
             // addition matches: precision falls to 4 / 6 = 0.6667 while recall and errors stay.
             f.push_back({5, 550.0, 2, 95, 105});
             f.push_back({6, shifted(500, 30), 2, 95, 105});
         },
         {},
         figures(4, 4, 6, 4, "1.0000", "0.6667", "0.750", "1.500", "2.850")},
        {"no features", [](auto& f) { f.clear(); }, {}, figures(4, 4, 0, 0, "0.0000", "nan", "nan", "nan", "nan")},
    };
    for (const auto& c : cases) {
        // A fresh set per case, so that no change carries over to the next one.
        auto features = perfectFeatures();
        c.change(features);
        // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the name
        // tells which one failed.
        EXPECT_EQ(formatText(scoreOf(features, c.tolerances)), c.expected) << c.name;
    }
}

// Evaluability narrows recall and the mass errors but not precision: a feature matched to a row
// that is not evaluable still counts as a correct one.
TEST_F(FeatureScoring, EvaluableRowsAreTheIntenseOnesWithEnoughIsotopes) {
    auto dropped = perfectFeatures();
    dropped.erase(dropped.begin() + 1);  // compound 1 (intensity 500) unmatched
    // From 0.2 * 1000 on: compounds 0 and 1; only 0 matched, with +1 ppm.
    EXPECT_EQ(formatText(scoreOf(dropped, {}, {0.2, 0})),
              figures(4, 2, 3, 1, "0.5000", "1.0000", "1.000", "1.000", "1.000"));
    // A fraction of 1.0 leaves just the most intense row, since the limit itself is included. With
    // a single match, every quantile is its error of 1 ppm.
    EXPECT_EQ(formatText(scoreOf(dropped, {}, {1.0, 0})),
              figures(4, 1, 3, 1, "1.0000", "1.0000", "1.000", "1.000", "1.000"));

    // Same compounds with isotope counts 4, 1, 3 and 2. A minimum of 3 keeps errors 1 and 0.5,
    // whose p95 at position 0.95 is 0.5 + 0.95 * 0.5 = 0.975.
    const std::string withIsotopes =
        "mz\tcharge\trt\tintensity\tisotopes\n"
        "500.0\t2\t100\t1000\t4\n"
        "600.0\t1\t200\t500\t1\n"
        "700.0\t3\t300\t100\t3\n"
        "800.0\t2\t400\t10\t2\n";
    // At least 3 isotopes: compounds 0 and 2 (+1 and +0.5 ppm).
    EXPECT_EQ(formatText(scoreOf(perfectFeatures(), {}, {0, 3}, withIsotopes)),
              figures(4, 2, 4, 2, "1.0000", "1.0000", "0.750", "0.750", "0.975"));
    // The default truth has no isotopes column, and asking for a minimum must then fail instead of
    // counting every row as not evaluable.
    EXPECT_THROW(scoreOf(perfectFeatures(), {}, {0, 3}), ScoringError);

    // No evaluable row at all: recall and the errors have no denominator.
    EXPECT_EQ(formatText(scoreOf(perfectFeatures(), {}, {0, 5}, withIsotopes)),
              figures(4, 0, 4, 0, "nan", "1.0000", "nan", "nan", "nan"));
}

// Mobility takes part in matching as soon as the truth has the column, without any option to
// switch it on.
TEST_F(FeatureScoring, MobilityRangesCountWhenTheTruthHasMobilities) {
    const std::string truth =
        "mz\tcharge\trt\tmobility\tintensity\n"
        "500.0\t2\t100\t1.0\t1000\n"
        "600.0\t1\t200\t1.15\t500\n";
    auto features = perfectFeatures();
    // Keeps the features of compounds 0 and 1, the two that this truth lists.
    features.resize(2);  // mobility ranges [0.9, 1.1]
    // Mobility 1.0 lies within the range, but 1.15 is above 1.1, so row 1 stays unmatched although
    // its mass, charge and retention time fit.
    const Scores narrow = scoreOf(features, {}, {}, truth);
    EXPECT_EQ(narrow.matched, 1u);
    EXPECT_EQ(narrow.unmatched, std::vector<std::size_t>{1});
    // The window of 0.05 moves the upper bound from 1.1 to 1.15, just enough to take in row 1.
    EXPECT_EQ(scoreOf(features, {5, 0, 0.05}, {}, truth).matched, 2u);
    // Without the column, mobility plays no part.
    EXPECT_EQ(scoreOf(features, {}, {}, "mz\tcharge\trt\tintensity\n600.0\t1\t200\t500\n").matched, 1u);
}

// Calls matchFeatures on values built in memory, because the tie rules need masses whose errors
// are exactly equal.
TEST(FeatureMatching, TiesGoToTheSmallerErrorThenTheLowerTruthRowThenTheLowerFeatureId) {
    // 1024 +- 2^-10 is exactly +-0.95367431640625 ppm either way.
    const double up = 1024 + 1.0 / 1024;
    // Both masses and their distances from 1024 are exact in binary, so the absolute errors
    // compare equal and the tie rule has to decide. Ordinary decimal masses could differ in the
    // last bit and hide it.
    const double down = 1024 - 1.0 / 1024;
    // Translates the feature index of a match into its Id, so the expected pairs read as truth row
    // and feature Id. The default tolerance of 5 ppm applies.
    auto matchedIds = [](const Truth& truth, const std::vector<Feature>& features) {
        std::vector<std::pair<std::size_t, std::int64_t>> pairs;
        for (const auto& m : matchFeatures(truth, features, {})) pairs.emplace_back(m.truthRow, features[m.feature].id);
        return pairs;
    };
    using Pairs = std::vector<std::pair<std::size_t, std::int64_t>>;
    // m/z 1024, charge 2, apex at 100 s and intensity 10, with neither mobility nor isotopes.
    const TruthRow compound{1024, 2, 100, {}, 10, {}};

    // Two features for one compound: equal errors, the lower Id wins; a smaller error beats both.
    Truth one{{compound}, false, false};
    // Id 7 stands first in the list, so getting 3 shows that the Id decides and not the position.
    EXPECT_EQ(matchedIds(one, {{7, up, 2, 90, 110}, {3, down, 2, 90, 110}}), (Pairs{{0, 3}}));
    // 1024.0002 is off by about 0.195 ppm against 0.954 for the others, so it wins despite its
    // highest Id.
    EXPECT_EQ(matchedIds(one, {{7, up, 2, 90, 110}, {3, down, 2, 90, 110}, {9, 1024.0002, 2, 90, 110}}),
              (Pairs{{0, 9}}));

    // Two compounds for one feature: the lower truth row wins.
    Truth two{{compound, compound}, false, false};
    // The compounds are identical, so both pairs tie. Row 0 takes the feature, and row 1 gets
    // nothing because a feature is used once.
    EXPECT_EQ(matchedIds(two, {{4, up, 2, 90, 110}}), (Pairs{{0, 4}}));

    // Greedy by error, not by row: row 1 takes feature 2 (0.5 ppm) first, row 0 then feature 1 (3 ppm).
    Truth near{{TruthRow{1000, 1, 100, {}, 1, {}}, TruthRow{1000.004, 1, 100, {}, 1, {}}}, false, false};
    // Feature 1 is 1 ppm from row 1 and 3 ppm from row 0. Its closer pair comes up after the 0.5
    // ppm pair has taken row 1, so it is passed over and feature 1 stays free for row 0.
    EXPECT_EQ(matchedIds(near, {{1, 1000.003, 1, 90, 110}, {2, 1000.0045, 1, 90, 110}}), (Pairs{{0, 1}, {1, 2}}));
}

// Checks the listing and the JSON text literally, including spacing and key order.
TEST_F(FeatureScoring, UnmatchedRowsMostIntenseFirstAndJson) {
    auto features = perfectFeatures();
    // The later position is erased first, so that index 1 still means compound 1. Compounds 0 and
    // 2 remain, with errors +1 and +0.5 ppm.
    features.erase(features.begin() + 3);
    features.erase(features.begin() + 1);
    const std::string truthFile = writeTruth(dir, "u.truth.tsv", kTruth);
    const Truth truth = readTruth(truthFile);
    const Scores s = score(truth,
                           [&] {
                               // Converts the fixture rows to Feature in memory. The mobility
                               // bounds can be 0 because this truth has no mobilities and they are
                               // not compared.
                               std::vector<Feature> f;
                               for (const auto& row : features)
                                   f.push_back({row.id, row.mz, row.charge, row.rtLower, row.rtUpper, 0, 0});
                               return f;
                           }(),
                           {}, {});
    // Row 1 has intensity 500 and row 3 has 10, hence the order. There is no mobility or isotopes
    // column because the truth has neither.
    EXPECT_EQ(formatUnmatched(s, truth),
              "unmatched: 2\nrow\tmz\tcharge\trt\tintensity\n1\t600\t1\t200\t500\n3\t800\t2\t400\t10\n");
    // Recall is 2 / 4. The errors 0.5 and 1 give the median 0.75 and the p95 0.5 + 0.95 * 0.5 =
    // 0.975.
    EXPECT_EQ(
        formatJson(s, truth, true),
        "{\"truth\": 4, \"evaluable\": 4, \"features\": 2, \"matched\": 2, \"recall\": 0.5000, \"precision\": "
        "1.0000, \"median_mass_error_ppm\": 0.750, \"median_abs_mass_error_ppm\": 0.750, "
        "\"p95_abs_mass_error_ppm\": 0.975, \"unmatched\": [{\"row\": 1, \"mz\": 600, \"charge\": 1, \"rt\": 200, "
        "\"intensity\": 500}, {\"row\": 3, \"mz\": 800, \"charge\": 2, \"rt\": 400, \"intensity\": 10}]}\n");
    // Without features, recall is 0 / 4 and thus a real 0, while precision is 0 / 0 and becomes
    // null. The unmatched key is left out although four rows are unmatched.
    const Scores empty = score(truth, {}, {}, {});
    EXPECT_EQ(formatJson(empty, truth, false),
              "{\"truth\": 4, \"evaluable\": 4, \"features\": 0, \"matched\": 0, \"recall\": 0.0000, \"precision\": "
              "null, \"median_mass_error_ppm\": null, \"median_abs_mass_error_ppm\": null, \"p95_abs_mass_error_ppm\": "
              "null}\n");
}

// The messages are part of what is tested: they must name the column, line, row or table at fault.
TEST_F(FeatureScoring, FilesThatCannotBeScoredSayWhatIsMissing) {
    // Catches ScoringError alone, so an exception of another type escapes and fails the test. The
    // marker text stands for a call that threw nothing.
    auto messageOf = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const ScoringError& e) {
            return e.what();
        }
        return "<no error>";
    };
    const auto contains = [](const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    };
    const std::string missingRt = writeTruth(dir, "a.tsv", "mz\tcharge\tintensity\n500\t2\t1\n");
    EXPECT_TRUE(contains(messageOf([&] { readTruth(missingRt); }), "missing column \"rt\""));
    const std::string badNumber = writeTruth(dir, "b.tsv", "mz\tcharge\trt\tintensity\n500\t2\t1,5\t1\n");
    EXPECT_TRUE(contains(messageOf([&] { readTruth(badNumber); }), "line 2: column \"rt\" holds \"1,5\""));
    // Three fields under four headers must be reported as such, not as a missing intensity.
    const std::string shortLine = writeTruth(dir, "c.tsv", "mz\tcharge\trt\tintensity\n500\t2\t1\n");
    EXPECT_TRUE(contains(messageOf([&] { readTruth(shortLine); }), "line 2: 3 fields, the header has 4"));
    EXPECT_TRUE(contains(messageOf([&] { readTruth(dir.file("none.tsv")); }), "cannot read the file"));
    const std::string good = writeTruth(dir, "d.tsv", kTruth);
    EXPECT_TRUE(contains(messageOf([&] { readTruth(good, true); }), "missing column \"isotopes\""));

    // Of the columns needed without mobility, RT_upper alone is absent. The table has no rows, so
    // the error must come from the columns and not from reading a value.
    const std::string noUpper =
        writeFeatures(dir, "a.features", {},
                      "CREATE TABLE LcTimsMsFeature (Id INTEGER PRIMARY KEY, MZ REAL, Charge INTEGER, RT_lower REAL)");
    EXPECT_TRUE(
        contains(messageOf([&] { readFeatures(noUpper, false); }), "missing column \"LcTimsMsFeature.RT_upper\""));
    const std::string textMz = writeFeatures(dir, "b.features", {{1, 500, 2, 95, 105}});
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(textMz.c_str(), &db), SQLITE_OK);
        // SQLite column types in ordinary tables are preferences, so a REAL column stores 'abc' as
        // text and the update succeeds. The reader has to check the type of each value itself.
        execSql(db, "UPDATE LcTimsMsFeature SET MZ = 'abc'");
        // Closed before readFeatures opens the same file.
        sqlite3_close(db);
    }
    EXPECT_TRUE(contains(messageOf([&] { readFeatures(textMz, false); }),
                         "LcTimsMsFeature row Id 1: column \"MZ\" is not a number"));
    // SQLite takes an empty file for an empty database, so opening works and the lookup of the
    // table is what fails.
    const std::string noTable = dir.write("c.features", "").string();
    EXPECT_TRUE(contains(messageOf([&] { readFeatures(noTable, false); }), "missing table \"LcTimsMsFeature\""));
    // 200 bytes without the SQLite header. The check asks for the file name and leaves the wording
    // of the reason open.
    const std::string notADatabase = dir.write("d.features", std::string(200, 'x')).string();
    EXPECT_TRUE(contains(messageOf([&] { readFeatures(notADatabase, false); }), "d.features: "));
    EXPECT_NE(messageOf([&] { readFeatures(notADatabase, false); }), "<no error>");
    // A path that does not exist must raise an error too, not yield an empty feature list.
    EXPECT_NE(messageOf([&] { readFeatures(dir.file("missing.features"), false); }), "<no error>");
}

}  // namespace
