// The MS/MS rows of the feature file: what goes in per precursor, the fill strategies, and
// when the sink refuses to write.

#include "compounds.hpp"

#include "vexo/zarn/algos/msms_sqlite_output.hpp"
#include "vexo/zarn/feature-writer/feature_writer.hpp"
#include "vexo/zarn/feature-writer/pending_outputs.hpp"

#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/sqlite_rows.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace {

using namespace vexo::zarn;
using namespace vexo::zarn::testing;
using vexo::nupf::ParameterSet;
using Settings = std::map<std::string, boost::any>;
using vexo::testing::rows;

// Drives the MS/MS sink against real SQLite files in scratch directories and reads the results
// back with SQL. A feature writer first creates the file with its Precursor rows; the sink then
// takes compounds through consume() and completes its rows in finish(), linking each peak list to
// a precursor already there. Other tests call the row preparation and the fill strategy directly,
// without a file. The remaining ones cover output held back until a commit, and the errors raised
// by consume() or finish().
const vexo::nupf::DummyMetaData meta;

std::unique_ptr<MsmsSqliteOutput<FeatureFinder4d>> sink(const Settings& settings) {
    ParameterSet set("");
    MsmsSqliteOutput<FeatureFinder4d>::declareParameters(set);
    // Settings override the declared defaults, so a test names just the keys it depends on.
    for (const auto& [key, value] : settings) set.setParameterValue(key, value);
    auto body = std::make_unique<MsmsSqliteOutput<FeatureFinder4d>>();
    body->setParameters(set);
    return body;
}

/// An acquisition directory with a feature file written by the feature writer in this process.
struct Acquisition {
    // The order of these members matters: info and file are both initialised from root, which
    // therefore has to be declared first.
    vexo::testing::ScratchDirectory root{"msms-sqlite"};
    vexo::io::MsInputInfo info = exampleInput(root.path().string());
    std::string file = root.file("Sample_A.d/Sample_A.d.features");

    // With false the directory exists but holds no feature file, so a test can check the refusal
    // or put its own file there first.
    explicit Acquisition(bool writeFeatures = true) {
        boost::filesystem::create_directory(root / "Sample_A.d");
        if (writeFeatures) writeFeatureFile();
    }
    void writeFeatureFile() {
        ParameterSet set("");
        FeatureWriter<vexo::algorithm::TimsClusterTable>::declareParameters(set);
        set.setParameterValue("enable", boost::any(true));
        FeatureWriter<vexo::algorithm::TimsClusterTable> writer;
        writer.setParameters(set);
        auto second = examplePrecursor(false);
        // The file then holds precursors 1234 and 1235, the numbers that the compounds in the
        // tests must carry to find their row.
        second.precursorId = 1235;
        writer.consume(info, {}, {examplePrecursor(true), second}, meta);
    }
};

TEST(MsmsSqliteOutput, OnePeaklistPerPrecursorWithPeaksAndChargeStates) {
    Acquisition a;
    auto body = sink({{"enable", true}});
    // Precursors arrive in any order; the peak lists are numbered in precursor order.
    auto raw = exampleCompound(false);
    raw.precursorInfo.precursorId = 1235;
    // The higher number goes in first, so numbering by arrival would give 1235 the first peak list
    // and fail the check below.
    body->consume(a.info, raw, meta);
    body->consume(a.info, exampleCompound(true), meta);
    body->finish();

    // The link table's PrecursorId refers to the row key Precursor.Id, not to the acquisition's
    // own precursor number, hence the join to get 1234 and 1235 back.
    EXPECT_EQ(rows(a.file,
                   "SELECT l.MsmsPeaklistId, p.PrecursorId FROM MsmsPeaklistToPrecursor l JOIN Precursor p "
                   "ON p.Id = l.PrecursorId ORDER BY 1"),
              (std::vector<std::string>{"1|1234", "2|1235"}));
    // Charge-state peaks (5) and the fill peaks above 10 (812, 377).
    EXPECT_EQ(rows(a.file, "SELECT COUNT(*) FROM MsmsPeak WHERE MsmsPeaklistId = 1"), std::vector<std::string>{"7"});
    // Reading the m/z from both tables shows that each monoisotopic peak id points at the right
    // peak row; a shifted id would make the last two columns differ.
    EXPECT_EQ(rows(a.file,
                   "SELECT c.Charge, c.Intensity, c.MZ, m.MZ FROM DeisotopedChargeState c JOIN MsmsPeak m ON "
                   "m.Id = c.MonoisotopicMsmsPeakId WHERE c.MsmsPeaklistId = 1 ORDER BY c.Id"),
              (std::vector<std::string>{"1|2104.0|175.118952|175.118952", "2|15320.0|488.2451|488.2451",
                                        "0|950.0|301.1416|301.1416"}));
    // This count has no filter on the peak list, so it covers both precursors, unlike the two
    // queries before it.
    EXPECT_EQ(rows(a.file, "SELECT COUNT(*) FROM DeisotopedChargeStateToMsmsPeak"), std::vector<std::string>{"10"});
    EXPECT_EQ(rows(a.file, "PRAGMA foreign_key_check"), std::vector<std::string>{});
    EXPECT_EQ(rows(a.file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});

    // Where a reader numbered the precursors, its order decides, and each peak list stays with
    // its own precursor.
    Acquisition b;
    auto numbered = sink({{"enable", true}});
    auto readFirst = exampleCompound(false);
    readFirst.precursorInfo.precursorId = 1235;
    // Reading order 1 goes to precursor 1235 and 2 to 1234, and they are consumed in reverse; the
    // expected 1235 before 1234 can thus come neither from the precursor number nor from arrival.
    readFirst.precursorInfo.readingOrder = 1;
    auto readSecond = exampleCompound(true);
    readSecond.precursorInfo.readingOrder = 2;
    numbered->consume(b.info, readSecond, meta);
    numbered->consume(b.info, readFirst, meta);
    numbered->finish();
    EXPECT_EQ(rows(b.file,
                   "SELECT l.MsmsPeaklistId, p.PrecursorId FROM MsmsPeaklistToPrecursor l JOIN Precursor p "
                   "ON p.Id = l.PrecursorId ORDER BY 1"),
              (std::vector<std::string>{"1|1235", "2|1234"}));

    // As another program sees the file.
    std::FILE* pipe = ::popen(("sqlite3 '" + a.file + "' .tables").c_str(), "r");
    // A non-null pipe shows only that the shell was started. If sqlite3 cannot be run, the output
    // stays empty and the comparison of names fails instead.
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    std::istringstream words(out);
    // The .tables command prints names in padded columns, so splitting at white space into a set
    // makes the check independent of layout and order. Views are listed too, such as
    // FeatureClusterView.
    std::set<std::string> names{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    EXPECT_EQ(names, (std::set<std::string>{"Analysis", "DeisotopedChargeState", "DeisotopedChargeStateToMsmsPeak",
                                            "FeatureClusterMapping", "FeatureClusterView", "FeaturePrecursorMapping",
                                            "GlobalMetadata", "LcTimsMsCluster", "LcTimsMsFeature", "MsmsFrame",
                                            "MsmsPeak", "MsmsPeaklist", "MsmsPeaklistToPrecursor", "Precursor",
                                            "ProcessingParameter", "RawPeaks"}));
}

TEST(MsmsSqliteOutput, AllRawPeaksWithoutFill) {
    const auto c = exampleCompound(true);
    const auto all = MsmsSqliteOutputBase::preparePeakRows(c);
    // One more than the 7 rows stored in the test above: here the free peak that the fill leaves
    // out is counted as well.
    EXPECT_EQ(all.size(), 8u);
    EXPECT_EQ(MsmsSqliteOutputBase::prepareChargeStatePeakRows(c).peakIndex,
              (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

/// A spectrum with charge states of the given intensities and free peaks.
ZarnCompound spectrum(const std::vector<float>& states, const std::vector<float>& free) {
    SpectrumBuilder b;
    for (std::size_t i = 0; i < states.size(); ++i) {
        const auto p = b.peak(1000.0 + static_cast<double>(i), states[i]);
        // Each state is a component of one peak, with index 0 designating that peak as the main
        // one. States start at m/z 1000 and free peaks at 100, which keeps the two groups apart
        // for the short lists used here.
        b.component(1, {p}, 0, states[i]);
    }
    for (std::size_t i = 0; i < free.size(); ++i) b.peak(100.0 + static_cast<double>(i), free[i]);
    ZarnCompound c;
    c.compounds = b.build();
    return c;
}

TEST(MsmsSqliteOutput, FillStrategies) {
    std::vector<float> twelve(12, 10.0f);
    // One strong state among eleven weak ones tells threshold rules apart: a cutoff at a tenth of
    // the strongest, 100, would drop the free peaks 90 and 80, yet the case below expects both to
    // stay and only 70 to go.
    twelve[0] = 1000.0f;
    struct Case {
        const char* name;
        // Strategy and value end up in a boost::any, which keeps the exact type it is given; a
        // const char* or an int here would not be read back as std::string or double.
        std::string strategy;
        double value;
        ZarnCompound compound;
        std::vector<double> appended;
    };
    const std::vector<Case> cases = {
        {"topN skips 10 and less", "topN", 150, spectrum({}, {50, 8, 20}), {50, 20}},
        {"topN 2.5 rounds up", "topN", 2.5, spectrum({}, {50, 40, 30, 20}), {50, 40, 30}},
        {"topN 2.4 rounds down", "topN", 2.4, spectrum({}, {50, 40, 30, 20}), {50, 40}},
        {"threshold", "threshold", 0.1, spectrum(twelve, {500, 90, 80, 70}), {500, 90, 80}},
        {"threshold without charge states", "threshold", 0.1, spectrum({}, {1, 2, 3}), {3, 2, 1}},
        {"zero", "topN", 0.0, spectrum({}, {50}), {}},
        {"negative", "threshold", -5.0, spectrum({}, {50}), {}},
        {"huge", "topN", 1e300, spectrum({}, {50, 40}), {50, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = sink({{"fillStrategy", c.strategy}, {"fillNonDeconvolutedValue", c.value}});
        vexo::io::timsfeature::MsmsPeakRows peaks;
        // The rows start empty and the file is not involved, so what is compared is just the
        // appended free peaks, strongest first: {1, 2, 3} comes back as {3, 2, 1}.
        body->applyFillStrategy(c.compound, peaks);
        EXPECT_EQ(peaks.intensity, c.appended);
    }
}

TEST(MsmsSqliteOutput, WithinARunTheRowsGoIntoTheRunsTemporaryFeatureFile) {
    PendingOutputs outputs;
    // Declared after outputs, the scope is destroyed before the object it refers to.
    PendingOutputs::Scope scope(outputs);
    Acquisition a(false);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the feature writer runs.
    std::ofstream(a.file) << "the previous run's file";
    a.writeFeatureFile();
    auto body = sink({{"enable", true}});
    body->consume(a.info, exampleCompound(true), meta);
    body->finish();
    // Even after finish() the final name still holds the earlier file; the new rows appear there
    // only with commit().
    EXPECT_EQ(vexo::testing::readFile(a.file), "the previous run's file");
    const auto temporary = outputs.temporaryOf(a.file);
    ASSERT_TRUE(temporary);
    EXPECT_EQ(rows(temporary->string(), "SELECT COUNT(*) FROM MsmsPeaklist"), std::vector<std::string>{"1"});
    outputs.commit();
    EXPECT_EQ(rows(a.file, "SELECT COUNT(*) FROM MsmsPeaklist"), std::vector<std::string>{"1"});
    // Two precursors from the feature writer next to one peak list from the sink show that both
    // wrote to the same temporary file.
    EXPECT_EQ(rows(a.file, "SELECT COUNT(*) FROM Precursor"), std::vector<std::string>{"2"});
}

TEST(MsmsSqliteOutput, RefusalsAndFailures) {
    {
        Acquisition a(false);
        auto body = sink({{"enable", true}});
        EXPECT_EQ(
            vexo::testing::messageOf<std::runtime_error>([&] { body->consume(a.info, exampleCompound(true), meta); }),
            "Feature file '" + a.file + "' was not written in this run; MS/MS rows not added");
        // SQLite by default creates a missing database when it opens one, so a refusal must not
        // leave an empty file behind.
        EXPECT_FALSE(boost::filesystem::exists(a.file));
        // The reader's end marker needs no file at all.
        body->consume(a.info, emptyChunk(), meta);
        body->finish();
        EXPECT_FALSE(boost::filesystem::exists(a.file));
    }
    {
        Acquisition a;
        std::ofstream(a.file, std::ios::trunc) << "not a database, but long enough to be read as one by SQLite";
        auto body = sink({{"enable", true}});
        const auto message =
            vexo::testing::messageOf<std::runtime_error>([&] { body->consume(a.info, exampleCompound(true), meta); });
        // Only the start of the message is compared, because the rest is the reason for the failed
        // opening.
        EXPECT_EQ(message.rfind("Couldn't open output file " + a.file + ": ", 0), 0u) << message;
    }
    {
        Acquisition a;
        auto body = sink({{"enable", true}});
        auto unknown = exampleCompound(true);
        unknown.precursorInfo.precursorId = 999;
        body->consume(a.info, unknown, meta);  // waits for the precursors before it until finish()
        SpectrumBuilder b;
        const auto p = b.peak(300.0, 100.0f);
        // Index -1 leaves the component without a main peak, which makes consume() itself throw,
        // whereas the unknown precursor 999 surfaces only in finish().
        b.component(2, {p}, -1, 100.0f);
        auto noMain = exampleCompound(true);
        noMain.compounds = b.build();
        const auto text = vexo::testing::messageOf<std::runtime_error>([&] { body->consume(a.info, noMain, meta); });
        EXPECT_EQ(text.rfind("Can't get main peak because it has not been designated.", 0), 0u) << text;
        EXPECT_EQ(vexo::testing::messageOf<vexo::io::timsfeature::InvalidId>([&] { body->finish(); }),
                  "Invalid precursorId [999] for analysis [" + a.root.file("Sample_A.d") + "]");
        // A failed finish() must leave no peak list in the feature file.
        EXPECT_EQ(rows(a.file, "SELECT COUNT(*) FROM MsmsPeaklist"), std::vector<std::string>{"0"});
    }
    {
        Acquisition a;
        vexo::testing::LogCapture log;
        auto body = sink({{"enable", false}});
        // Clears whatever setting up the sink logged, so the count below covers consume() and
        // finish() alone.
        log.clear();
        body->consume(a.info, exampleCompound(true), meta);
        body->finish();
        EXPECT_EQ(rows(a.file, "SELECT COUNT(*) FROM MsmsPeaklist"), std::vector<std::string>{"0"});
        EXPECT_EQ(log.count("vexo.zarn.MsmsSqliteOutput"), 0u);
    }
}

}  // namespace
