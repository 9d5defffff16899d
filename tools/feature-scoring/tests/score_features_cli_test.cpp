// The score-features program: its output, exit status and command-line errors.

#include "scoring_fixtures.hpp"

#include "vexo/testing/file_contents.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace scoring_test;

namespace {

// Runs the score-features program through the shell and checks what a caller sees of it. The
// fixture writes a truth file of four compounds and a feature file that lacks one of them; run()
// passes a command line to the program and collects the result in an Outcome. The tests expect
// status 0 when the thresholds given are met, 1 when one is missed and 2 for bad arguments or
// input files.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class ScoreFeatures : public ::testing::Test {
protected:
    void SetUp() override {
        truth = writeTruth(dir, "x.truth.tsv", kTruth);
        auto dropped = perfectFeatures();
        // Without the 600 m/z feature the errors left are 0.5, 1 and 3 ppm. The median is 1, and
        // the 95th percentile lies at position 0.95 * 2 = 1.9, so 1 + 0.9 * (3 - 1) = 2.8.
        dropped.erase(dropped.begin() + 1);  // recall 0.75, p95 abs error 2.8 ppm
        features = writeFeatures(dir, "x.features", dropped);
    }

    // The arguments reach the shell as they stand, so callers must quote paths. The next run
    // overwrites both output files, hence they are read back at once.
    Outcome run(const std::string& arguments) const {
        const std::string out = dir.file("out.txt");
        const std::string err = dir.file("err.txt");
        const std::string command =
            std::string(SCORE_FEATURES_PATH) + " " + arguments + " > '" + out + "' 2> '" + err + "'";
        const int raw = std::system(command.c_str());
        // A status of -1 marks a shell that did not exit normally, which no test expects.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, vexo::testing::readFile(out), vexo::testing::readFile(err)};
    }
    std::string files() const { return "'" + features + "' '" + truth + "'"; }

    vexo::testing::ScratchDirectory dir{"score-features-test"};
    std::string truth;
    std::string features;
};

TEST_F(ScoreFeatures, PrintsTheFiguresAndTheUnmatchedRows) {
    const Outcome r = run(files() + " --unmatched");
    EXPECT_EQ(r.status, 0) << r.err;
    // Rows count from 0, so the second compound of the truth file is listed as row 1.
    EXPECT_EQ(r.out,
              "truth: 4\nevaluable: 4\nfeatures: 3\nmatched: 3\nrecall: 0.7500\nprecision: 1.0000\n"
              "median mass error ppm: 1.000\nmedian abs mass error ppm: 1.000\np95 abs mass error ppm: 2.800\n"
              "unmatched: 1\nrow\tmz\tcharge\trt\tintensity\n1\t600\t1\t200\t500\n");
    EXPECT_EQ(r.err, "");
    const Outcome json = run(files() + " --json --ppm=5 --min-rel-intensity 0.2");
    EXPECT_EQ(json.status, 0) << json.err;
    // A cut at 0.2 of the top intensity is 200 and keeps the compounds of 1000 and 500. Only the
    // first has a feature, so recall is 1/2, while precision stays 1 because features of compounds
    // below the cut do not count as wrong.
    EXPECT_EQ(json.out,
              "{\"truth\": 4, \"evaluable\": 2, \"features\": 3, \"matched\": 1, \"recall\": 0.5000, \"precision\": "
              "1.0000, \"median_mass_error_ppm\": 1.000, \"median_abs_mass_error_ppm\": 1.000, "
              "\"p95_abs_mass_error_ppm\": 1.000}\n");
}

TEST_F(ScoreFeatures, ThresholdsSetTheExitStatus) {
    // Limits are inclusive: 0.75 and 2.8 pass at exactly those values. The error limit applies to
    // the 95th percentile, since the median of 1 would pass 2.7 too.
    const struct {
        const char* options;
        int status;
    } cases[] = {
        {"--min-recall 0.75", 0},
        {"--min-recall 0.8", 1},
        {"--max-abs-ppm 2.8", 0},
        {"--max-abs-ppm 2.7", 1},
        {"--min-recall 0.5 --max-abs-ppm 3", 0},
        {"--min-recall 0.5 --max-abs-ppm 1", 1},
        {"--min-recall 0.5 --min-rel-intensity 1 --max-abs-ppm 1", 0},
    };
    for (const auto& c : cases) {
        const Outcome r = run(files() + " " + c.options);
        EXPECT_EQ(r.status, c.status) << c.options << "\n" << r.err;
        EXPECT_NE(r.out.find("recall: "), std::string::npos) << c.options;
    }
    // No match at all: the error figures are nan and never reach a threshold.
    const std::string none = writeFeatures(dir, "none.features", {});
    // A plain greater-than comparison with nan is false, so the missing figure must be made to
    // fail the limit.
    EXPECT_EQ(run("'" + none + "' '" + truth + "' --max-abs-ppm 100").status, 1);
    EXPECT_EQ(run("'" + none + "' '" + truth + "'").status, 0);
}

TEST_F(ScoreFeatures, CommandLineAndFileErrorsGiveOneLineAndStatus2) {
    const std::string noRt = writeTruth(dir, "bad.truth.tsv", "mz\tcharge\tintensity\n500\t2\t1\n");
    // The last row fails because kTruth has no isotopes column, which the default of 0 does not
    // need.
    const struct {
        std::string arguments;
        std::string named;
    } cases[] = {
        {files() + " --bogus", "--bogus"},
        {files() + " -x", "'-x'"},
        {files() + " --ppm", "--ppm"},
        {files() + " --ppm abc", "--ppm"},
        {files() + " --ppm 0", "--ppm"},
        {files() + " --ppm -5", "--ppm"},
        {files() + " --ppm nan", "--ppm"},
        {files() + " --rt-window -1", "--rt-window"},
        {files() + " --mobility-window 1x", "--mobility-window"},
        {files() + " --min-rel-intensity 1.5", "--min-rel-intensity"},
        {files() + " --min-isotopes 2.5", "--min-isotopes"},
        {files() + " --min-isotopes -1", "--min-isotopes"},
        {files() + " --min-recall 2", "--min-recall"},
        {files() + " --max-abs-ppm -0.1", "--max-abs-ppm"},
        {"'" + features + "'", "two arguments"},
        {files() + " extra", "two arguments"},
        {"'" + features + "' '" + noRt + "'", "missing column \"rt\""},
        {"'" + features + "' '" + dir.file("absent.tsv") + "'", "absent.tsv"},
        {"'" + dir.file("absent.features") + "' '" + truth + "'", "absent.features"},
        {files() + " --min-isotopes 1", "missing column \"isotopes\""},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.arguments);
        EXPECT_EQ(r.status, 2) << c.arguments;
        EXPECT_EQ(r.out, "") << c.arguments;
        EXPECT_EQ(r.err.rfind("score-features: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << c.arguments << "\n" << r.err;
        // The first newline must also be the last character. Empty text would pass this
        // comparison, but the prefix check above rejects it.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

TEST_F(ScoreFeatures, HelpListsEveryOptionWithItsDefault) {
    const Outcome r = run("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* option :
         {"--ppm arg (=5)", "--rt-window arg (=0)", "--mobility-window arg (=0)", "--min-rel-intensity arg (=0)",
          "--min-isotopes arg (=0)", "--min-recall arg", "--max-abs-ppm arg", "--json", "--unmatched"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option << "\n" << r.out;
    }
}

// Scoring reads a file beside a user's acquisition, possibly in a directory they cannot
// write: a file in write-ahead-log mode gets no -wal or -shm file beside it, and one whose
// writer still holds pages in its write-ahead log is scored with those pages.
TEST_F(ScoreFeatures, ReadsAWriteAheadLogFileWithoutLeavingFilesBesideIt) {
    const std::string wal = writeFeatures(dir, "w.features", perfectFeatures());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(wal.c_str(), &db), SQLITE_OK);
    // The mode is stored in the file, so it outlasts this connection; closing the last connection
    // removes the log again.
    execSql(db, "PRAGMA journal_mode=WAL");
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
    ASSERT_FALSE(std::filesystem::exists(wal + "-wal"));

    const Outcome closed = run("'" + wal + "' '" + truth + "'");
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_NE(closed.out.find("features: 4\nmatched: 4\n"), std::string::npos) << closed.out;
    EXPECT_FALSE(std::filesystem::exists(wal + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(wal + "-shm"));

    // A writer that keeps its connection open with a row in the log only.
    ASSERT_EQ(sqlite3_open(wal.c_str(), &db), SQLITE_OK);
    // Without this a checkpoint could move the deletion into the main file, and the test would no
    // longer depend on the log.
    execSql(db, "PRAGMA wal_autocheckpoint=0");
    execSql(db, "DELETE FROM LcTimsMsFeature WHERE Id = 4");
    ASSERT_GT(std::filesystem::file_size(wal + "-wal"), 0u);
    const Outcome open = run("'" + wal + "' '" + truth + "'");
    EXPECT_EQ(open.status, 0) << open.err;
    // A reader that ignored the log would still count 4 features.
    EXPECT_NE(open.out.find("features: 3\nmatched: 3\n"), std::string::npos) << open.out;
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace
