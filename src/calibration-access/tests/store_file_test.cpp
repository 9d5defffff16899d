#include "vexo/io/calibration/calibration_sqlite.hpp"

#include <vexo/io/calibration/calibration_writer_sqlite.hpp>
#include <vexo/testing/exceptions.hpp>
#include <vexo/testing/file_contents.hpp>
#include <vexo/testing/scratch_directory.hpp>

#include <vexo/sqlite/cppsqlite_tools.hpp>

#include <gtest/gtest.h>

#include <atomic>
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
        EXPECT_EQ(simpleCheckedQuery<std::string>(db, std::string("SELECT Value FROM GlobalMetadata WHERE Key = '") +
                                                          key + "'"),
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
    db.execDML("INSERT INTO CalibrationState (Key, DateTime, Source, HasFrameCalibrators) VALUES ('k3', 'd', 's', 0)");
    EXPECT_EQ(simpleCheckedQuery<int>(db, "SELECT Id FROM CalibrationState"), 2);
}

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
    for (const bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a store");
        TempDir dir;
        const auto target = dir.path() / "elsewhere.sqlite";
        if (!dangling) ASSERT_TRUE(createCalibrationStoreIfMissing(target));
        const std::string before = dangling ? std::string() : readFile(target);
        const auto path = calibrationFilePath(dir.path());
        boost::filesystem::create_symlink(target, path);
        EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] { createCalibrationStoreIfMissing(path); }),
                  "Calibration store " + path.string() + " is a symbolic link; a store must be a regular file");
        EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>(
                      [&] { CalibrationWriterSqlite writer(dir.path(), "nupf"); }),
                  "Calibration store " + path.string() + " is a symbolic link; a store must be a regular file");
        EXPECT_EQ(boost::filesystem::exists(target), !dangling);
        if (!dangling) EXPECT_EQ(readFile(target), before);
    }
}
