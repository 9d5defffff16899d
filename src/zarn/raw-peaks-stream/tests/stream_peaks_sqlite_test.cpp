/*
 * Checks the peak stream by writing small generated cluster tables to scratch files and reading
 * them back through a second SQLite connection. The cases cover the schema and values, the commit
 * rhythm across calls, reuse of an existing file, and the refusals and failures of Init. Reading
 * back depends on finish(), which commits the open transaction and closes the file first.
 */
#include "vexo/algorithm/raw-peaks-stream/stream_peaks_sqlite.hpp"

#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace vexo::algorithm;
using Stream = vexo::StreamPeaksSQlite<TimsFrameTable>;

namespace {

// Builds one cluster per entry of sizes, with ids counting from 100 even where the size is 0. Peak
// i differs from its neighbours in all four values, so a swapped column or row shows up.
TimsClusterTable clusters(const std::vector<std::size_t>& sizes) {
    TimsClusterTable t;
    std::int64_t id = 100;
    for (std::size_t n : sizes) {
        Peaks4d peaks;
        for (std::size_t i = 0; i < n; ++i) {
            peaks.push_back(500.0 + double(i), 1.0f - 0.01f * float(i), 10.0f + float(i), 1000.0f + float(i));
        }
        t.push_back(id++, std::int64_t{7}, 500.0, 10.0, 1.0, 1000.0, std::move(peaks));
    }
    return t;
}

// The commit must precede the close: rows of a transaction still open at that point would be
// rolled back.
void finish(Stream& s) {
    s.database().execDML("COMMIT TRANSACTION");
    s.database().close();
}

}  // namespace

TEST(StreamPeaksSQlite, SchemaAndRows) {
    vexo::testing::ScratchDirectory dir("raw-peaks");
    const std::string file = dir.file("x-clusters.sqlite");
    {
        Stream s;
        s.Init(file);
        // Gives clusters 100, 101 and 102; 101 is empty and must leave neither a row nor a gap in
        // PeakId.
        s.writeClusterPeaks(clusters({3, 0, 2}));
        finish(s);
    }
    CppSQLite3DB db;
    db.open(file);
    auto schema = db.execQuery("SELECT sql FROM sqlite_master WHERE name = 'Peaks'");
    // SQLite keeps the statement's text without its closing semicolon, hence the difference from
    // the string in the source.
    EXPECT_STREQ(schema.fieldValue(0),
                 "CREATE TABLE Peaks (ClusterId INT,Rt REAL,K0 REAL,Mz REAL,Intensity REAL,PeakId INT,ParentId INT)");
    auto q = db.execQuery("SELECT COUNT(*), MIN(PeakId), MAX(PeakId), MIN(ParentId), MAX(ParentId) FROM Peaks");
    EXPECT_EQ(q.getIntField(0), 5);
    EXPECT_EQ(q.getIntField(1), 0);
    EXPECT_EQ(q.getIntField(2), 4);
    EXPECT_EQ(q.getIntField(3), -1);
    EXPECT_EQ(q.getIntField(4), -1);
    auto rows = db.execQuery("SELECT ClusterId, Rt, K0, Mz, Intensity, PeakId FROM Peaks ORDER BY PeakId");
    const std::int64_t expectedCluster[] = {100, 100, 100, 102, 102};
    for (int i = 0; i < 5; ++i, rows.nextRow()) {
        ASSERT_FALSE(rows.eof());
        EXPECT_EQ(rows.getInt64Field(0), expectedCluster[i]);
        const int k = i < 3 ? i : i - 3;  // peak within its cluster
        // Repeats the helper's float arithmetic and widens afterwards, as the writer does;
        // computing 1.0 - 0.01 * k in double would differ in the last bits and fail the exact
        // comparison.
        EXPECT_EQ(rows.getFloatField(1), static_cast<double>(10.0f + float(k)));
        EXPECT_EQ(rows.getFloatField(2), static_cast<double>(1.0f - 0.01f * float(k)));
        EXPECT_EQ(rows.getFloatField(3), 500.0 + k);
        EXPECT_EQ(rows.getFloatField(4), 1000.0 + k);
        EXPECT_EQ(rows.getInt64Field(5), i);
    }
}

TEST(StreamPeaksSQlite, CommitsEveryHundredThousandRowsAndPeakIdsRestartPerCall) {
    vexo::testing::ScratchDirectory dir("raw-peaks");
    const std::string file = dir.file("big-clusters.sqlite");
    Stream s;
    std::vector<std::uint64_t> commits;
    s.setCommitObserver([&](std::uint64_t rows) { commits.push_back(rows); });
    s.Init(file);
    // 250 clusters of 1,000 peaks make 250,000 rows, so 50,000 remain uncommitted when the call
    // returns.
    s.writeClusterPeaks(clusters(std::vector<std::size_t>(250, 1000)));
    EXPECT_EQ(commits, (std::vector<std::uint64_t>{100000, 200000}));
    // Rows 250,001 to 310,000 pass one multiple of 100,000; a counter restarted per call would
    // give no commit here.
    s.writeClusterPeaks(clusters({60000}));  // the rhythm goes on across calls
    EXPECT_EQ(commits, (std::vector<std::uint64_t>{100000, 200000, 300000}));
    EXPECT_EQ(s.rowCount(), 310000u);
    finish(s);
    CppSQLite3DB db;
    db.open(file);
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM Peaks"), 310000);
    // The maximum stems from the first call, since the second one only reaches 59,999.
    EXPECT_EQ(db.execScalar("SELECT MAX(PeakId) FROM Peaks"), 249999);
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM Peaks WHERE PeakId = 0"), 2);
}

TEST(StreamPeaksSQlite, EmptyTableGivesAnEmptyPeaksTableAndAnExistingFileIsReplaced) {
    vexo::testing::ScratchDirectory dir("raw-peaks");
    const std::string file = dir.file("old-clusters.sqlite");
    {
        Stream s;
        s.Init(file);
        s.writeClusterPeaks(clusters({4}));
        finish(s);
    }
    {
        Stream s;
        s.Init(file);
        // Init on the same path succeeds only if the old table is gone, and the count of 0 below
        // shows that the four earlier rows went with it.
        s.writeClusterPeaks(TimsClusterTable{});
        finish(s);
    }
    CppSQLite3DB db;
    db.open(file);
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM Peaks"), 0);
}

TEST(StreamPeaksSQlite, PlantedLinksAndOtherFilesAreRefusedAndLeftAlone) {
    vexo::testing::ScratchDirectory dir("raw-peaks");
    dir.write("victim.txt", "keep me");
    const std::string link = dir.file("planted-clusters.sqlite");
    ASSERT_EQ(::symlink(dir.file("victim.txt").c_str(), link.c_str()), 0);
    Stream s;
    const std::string message = vexo::testing::messageOf<std::runtime_error>([&] { s.Init(link); });
    EXPECT_EQ(message.rfind("StreamSQlite::Init() : ", 0), 0u) << message;
    EXPECT_EQ(vexo::testing::readFile(dir.file("victim.txt")), "keep me");
    struct stat st {};
    // lstat looks at the link itself, so this shows it was not replaced by a regular file.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // a dangling link is refused too (nothing is created at its target)
    const std::string dangling = dir.file("dangling-clusters.sqlite");
    ASSERT_EQ(::symlink(dir.file("nowhere.sqlite").c_str(), dangling.c_str()), 0);
    // The same stream can be tried again because the refusal comes before the database is opened.
    EXPECT_THROW(s.Init(dangling), std::runtime_error);
    EXPECT_NE(::access(dir.file("nowhere.sqlite").c_str(), F_OK), 0);
    // a directory is not a regular file
    EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] {
                  s.Init(dir.path().string());
              }).rfind("StreamSQlite::Init() : ", 0),
              0u);
}

TEST(StreamPeaksSQlite, SqliteFailureInInitIsReported) {
    vexo::testing::ScratchDirectory dir("raw-peaks");
    dir.write("not-a-db-clusters.sqlite", std::string(4096, 'x'));
    // an existing regular file is emptied, so even a foreign file becomes a fresh database
    Stream s;
    // 4096 bytes of 'x' are no SQLite header, but emptied to zero length the file counts as a new
    // database.
    EXPECT_NO_THROW(s.Init(dir.file("not-a-db-clusters.sqlite")));
    finish(s);
    // a file in a directory that does not exist cannot be opened
    Stream t;
    // lstat reports ENOENT here, which prepareFile accepts, so the failure comes from SQLite and
    // passes through Init's catch block with the same message prefix.
    const std::string message =
        vexo::testing::messageOf<std::runtime_error>([&] { t.Init(dir.file("missing/x-clusters.sqlite")); });
    EXPECT_EQ(message.rfind("StreamSQlite::Init() : ", 0), 0u) << message;
}
