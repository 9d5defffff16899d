/*
 * Checks the calibration store as a file on disk: its schema, its permissions, and how it comes
 * into being when rival creators, links or leftovers get in the way.
 * createCalibrationStoreIfMissing reports whether it made the store and leaves an existing file as
 * it is, while CalibrationWriterSqlite can also start from an empty file. The cases work in
 * scratch directories and several look at what remains there, since a leftover temporary is a
 * failure too. Competition is played out with real threads, processes and file locks.
 */
#include "vexo/io/calibration/calibration_sqlite.hpp"

#include <vexo/io/calibration/calibration_writer_sqlite.hpp>
#include <vexo/testing/exceptions.hpp>
#include <vexo/testing/file_contents.hpp>
#include <vexo/testing/scratch_directory.hpp>

#include <vexo/sqlite/cppsqlite_tools.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

using namespace vexo::io::calibration;
using vexo::testing::readFile;

using TempDir = vexo::testing::ScratchDirectory;

TEST(CalibrationStoreFileTest, NewStoreHasTheSchemaInWalMode) {
    TempDir dir;
    const auto path = calibrationFilePath(dir.path());
    EXPECT_EQ(path, dir.path() / "calibration.sqlite");
    ASSERT_TRUE(createCalibrationStoreIfMissing(path));

    CppSQLite3DB db;
    db.open(path.string());
    EXPECT_EQ(simpleCheckedQuery<std::string>(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(simpleCheckedQuery<std::string>(db, "PRAGMA encoding"), "UTF-8");
    // Names starting with sqlite_ belong to SQLite itself and are left out. Ordering by rowid
    // lists the tables as they were created, so the expected vector fixes that order too.
    CppSQLite3Table tables =
        db.getTable("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
    std::vector<std::string> names;
    for (int r = 0; r < tables.numRows(); ++r) {
        tables.setRow(r);
        names.emplace_back(tables.fieldValue(0));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"GlobalMetadata", "CalibrationState", "CalibrationInfo",
                                               "LcMsLockMassCalibrationDiagnostic", "DigitizerConstants",
                                               "RefMzCalibration", "FrameMzCalibration", "TimsCalibration",
                                               "FrameMzCalibrationMapping", "TimsCalibrationMapping"}));
    EXPECT_EQ(simpleCheckedQuery<int>(
                  db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'calibrationstate_key'"),
              1);
    EXPECT_EQ(simpleCheckedQuery<int>(db, "SELECT COUNT(*) FROM GlobalMetadata WHERE typeof(Value) = 'text'"), 3);
    for (const auto& [key, value] :
         {std::pair{"SchemaType", "CALIBRATION_SQLITE"}, {"SchemaVersionMajor", "1"}, {"SchemaVersionMinor", "0"}}) {
        EXPECT_EQ(simpleCheckedQuery<std::string>(
                      db, std::string("SELECT Value FROM GlobalMetadata WHERE Key = '") + key + "'"),
                  value);
    }
    EXPECT_EQ(simpleCheckedQuery<int>(db, "SELECT COUNT(*) FROM CalibrationState"), 0);

    // Keys are unique; HasFrameCalibrators is 0 or 1.
    db.execDML("INSERT INTO CalibrationState (Key, DateTime, Source, HasFrameCalibrators) VALUES ('k', 'd', 's', 0)");
    EXPECT_THROW(db.execDML("INSERT INTO CalibrationState (Key, DateTime, Source, HasFrameCalibrators) "
                            "VALUES ('k', 'd', 's', 0)"),
                 CppSQLite3Exception);
    EXPECT_THROW(db.execDML("INSERT INTO CalibrationState (Key, DateTime, Source, HasFrameCalibrators) "
                            "VALUES ('k2', 'd', 's', 2)"),
                 CppSQLite3Exception);
    // Ids are never reused.
    db.execDML("DELETE FROM CalibrationState");
    // The deleted row had Id 1 and the refused inserts used up none, so the next Id is 2. A plain
    // rowid would start again at 1 in the empty table, and an old reference to Id 1 could then
    // point at the new state.
    db.execDML("INSERT INTO CalibrationState (Key, DateTime, Source, HasFrameCalibrators) VALUES ('k3', 'd', 's', 0)");
    EXPECT_EQ(simpleCheckedQuery<int>(db, "SELECT Id FROM CalibrationState"), 2);
}

// A file that is no database still counts as existing: the call returns false without an error,
// keeps its bytes, and leaves no second entry in the directory.
TEST(CalibrationStoreFileTest, AnExistingFileIsNeverReplaced) {
    TempDir dir;
    const auto path = dir / "calibration.sqlite";
    {
        std::ofstream out(path.string(), std::ios::binary);
        out << "not a database";
    }
    EXPECT_FALSE(createCalibrationStoreIfMissing(path));
    EXPECT_EQ(readFile(path), "not a database");
    EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(CalibrationStoreFileTest, ConcurrentCreatorsMakeExactlyOneStore) {
    for (int round = 0; round < 5; ++round) {
        TempDir dir;
        const auto path = dir / "calibration.sqlite";
        std::atomic<int> ready{0};
        std::atomic<int> created{0};
        std::vector<std::thread> threads;
        constexpr int n = 6;
        for (int t = 0; t < n; ++t) {
            threads.emplace_back([&] {
                // Holds the threads until all six have started, so that their calls overlap as
                // closely as possible; the five rounds give a race more chances to show.
                ++ready;
                while (ready.load() < n) std::this_thread::yield();
                if (createCalibrationStoreIfMissing(path)) ++created;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(created.load(), 1);
        CppSQLite3DB db;
        db.open(path.string());
        EXPECT_EQ(simpleCheckedQuery<int>(db, "SELECT COUNT(*) FROM GlobalMetadata"), 3);
        db.close();
        // No temporary file is left behind.
        for (const auto& entry : boost::filesystem::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
        }
    }
}

TEST(CalibrationStoreFileTest, ALinkAtTheStoresNameIsRefusedAndNothingIsCreated) {
    // A dangling link looks missing to a check that follows links, and creating the store could
    // then write to the link's target. Both kinds of link must fail with the same message, from
    // the function and from the writer.
    for (const bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a store");
        TempDir dir;
        const auto target = dir.path() / "elsewhere.sqlite";
        if (!dangling) {
            ASSERT_TRUE(createCalibrationStoreIfMissing(target));
        }
        const std::string before = dangling ? std::string() : readFile(target);
        const auto path = calibrationFilePath(dir.path());
        boost::filesystem::create_symlink(target, path);
        EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] { createCalibrationStoreIfMissing(path); }),
                  "Calibration store " + path.string() + " is a symbolic link; a store must be a regular file");
        EXPECT_EQ(
            vexo::testing::messageOf<std::runtime_error>([&] { CalibrationWriterSqlite writer(dir.path(), "nupf"); }),
            "Calibration store " + path.string() + " is a symbolic link; a store must be a regular file");
        EXPECT_EQ(boost::filesystem::exists(target), !dangling);
        if (!dangling) {
            EXPECT_EQ(readFile(target), before);
        }
    }
}

namespace {

// Gives the permission bits of the path itself, without following a link; the mask drops the file
// type. If lstat fails, the zeroed struct makes the result 0, which matches none of the modes
// expected below.
mode_t modeOf(const boost::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

/// Restores the umask of the test process when leaving the scope.
class UmaskScope {
public:
    // umask sets the new mask and returns the old one, so a single call both applies and saves it.
    // The mask belongs to the whole process, so files created by other threads in the meantime are
    // affected as well.
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t previous_;
};

}  // namespace

TEST(CalibrationStoreFileTest, ANewStoreGetsTheUmasksModeWhateverItsTemporaryHad) {
    // The store should get 0666 without the bits of the mask: 022 gives 0644 and 077 gives 0600. A
    // temporary created as 0600 and merely renamed would pass for 077 alone, so the looser masks
    // are the telling ones.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        const auto path = calibrationFilePath(dir.path());
        {
            const UmaskScope umask(mask);
            ASSERT_TRUE(createCalibrationStoreIfMissing(path));
        }
        EXPECT_EQ(modeOf(path), 0666 & ~mask);
        EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(dir.path()), {}), 1);
    }
}

TEST(CalibrationStoreFileTest, AbandonedTemporariesGoAndLockedOnesStay) {
    TempDir dir;
    const auto inDir = [&](const std::string& name) { return (dir.path() / name).string(); };
    const std::string abandoned = inDir("calibration.sqlite.0a1b-2c3d-4e5f-6789.tmp");
    const std::string live = inDir("calibration.sqlite.aaaa-bbbb-cccc-dddd.tmp");
    // Names that are not a store's temporary stay whatever their lock.
    const std::vector<std::string> others = {inDir("calibration.sqlite"), inDir("calibration.sqlite.notes.tmp"),
                                             inDir("calibration.sqlite.0a1b-2c3d-4e5f-678.tmp"), inDir("x.tmp")};
    for (const auto& name : others) std::ofstream(name) << "user's";
    for (const auto& name : {abandoned, abandoned + "-wal", abandoned + "-shm", live, live + "-wal",
                             inDir("calibration.sqlite.1111-2222-3333-4444.tmp-journal")}) {
        std::ofstream(name) << "x";
    }
    // flock ties the lock to this open file description, so the cleanup, opening the file on its
    // own, is refused even within one process. The descriptor stays open until the cleanup has
    // run, because closing it frees the lock.
    const int held = ::open(live.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The count covers the temporary itself and not its -wal and -shm companions, which go with
    // it. The -journal file that has no temporary beside it is removed too, but not counted.
    EXPECT_EQ(removeAbandonedStoreTemporaries(dir.path()), 1u);
    ::close(held);
    std::vector<std::string> left;
    for (const auto& e : boost::filesystem::directory_iterator(dir.path())) left.push_back(e.path().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {live, live + "-wal"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

TEST(CalibrationStoreFileTest, AnEmptyFileIsAStoreThatDoesNotExistYet) {
    // Writers in processes of their own, all at once, on a store file of 0 bytes.
    for (const int writers : {1, 4}) {
        SCOPED_TRACE(std::to_string(writers) + " writers");
        TempDir dir;
        const auto path = calibrationFilePath(dir.path());
        std::ofstream(path.string()).close();
        std::vector<pid_t> children;
        for (int w = 0; w < writers; ++w) {
            const pid_t pid = ::fork();
            // The child has to leave through _exit. Otherwise it would run the rest of the test as
            // well, including the destructor of the scratch directory that the parent still uses.
            if (pid == 0) {
                // Stays 1 until commit has returned, so a child that throws on the way reports
                // failure.
                int code = 1;
                try {
                    CalibrationWriterSqlite writer(dir.path(), "nupf");
                    writer.commit();
                    code = 0;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "writer %d: %s\n", w, e.what());
                } catch (...) {
                }
                ::_exit(code);
            }
            children.push_back(pid);
        }
        for (const pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        CppSQLite3DB db;
        db.open(path.string());
        EXPECT_EQ(simpleCheckedQuery<std::string>(db, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(simpleCheckedQuery<std::string>(db, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(simpleCheckedQuery<int>(db, "SELECT COUNT(*) FROM GlobalMetadata"), 3);
        // Each writer adds one state, while the three metadata rows above show that the schema was
        // filled just once.
        EXPECT_EQ(simpleCheckedQuery<int>(db, "SELECT COUNT(*) FROM CalibrationState"), writers);
    }
}
