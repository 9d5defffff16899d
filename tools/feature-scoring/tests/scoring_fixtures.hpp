#pragma once
// Hand-made truth and .features files for the scoring tests: the feature table is
// written with SQLite directly, as the feature writer would lay it out.

#include "vexo/testing/scratch_directory.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace scoring_test {

struct FeatureRow {
    std::int64_t id;
    double mz;
    int charge;
    double rtLower;
    double rtUpper;
    double mobilityLower = 0.9;
    double mobilityUpper = 1.1;
};

/// m/z `ppm` parts per million off `mz`.
inline double shifted(double mz, double ppm) { return mz * (1 + ppm * 1e-6); }

inline void execSql(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(rc, SQLITE_OK) << message << " in " << sql;
}

const char* const kFeatureTable =
    "CREATE TABLE LcTimsMsFeature (Id INTEGER PRIMARY KEY AUTOINCREMENT, FeatureId INTEGER NOT NULL, "
    "AnalysisId INTEGER NOT NULL, MZ REAL NOT NULL, MZ_lower REAL NOT NULL, MZ_upper REAL NOT NULL, "
    "RT REAL NOT NULL, RT_lower REAL NOT NULL, RT_upper REAL NOT NULL, Mobility REAL NOT NULL, "
    "Mobility_lower REAL NOT NULL, Mobility_upper REAL NOT NULL, Charge INTEGER NOT NULL, "
    "Intensity REAL NOT NULL, ClusterCount INTEGER NOT NULL)";

/// A .features file whose feature table (created with `table`) holds `rows`.
inline std::string writeFeatures(const vexo::testing::ScratchDirectory& dir, const std::string& name,
                                 const std::vector<FeatureRow>& rows, const std::string& table = kFeatureTable) {
    const std::string path = dir.file(name);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    execSql(db, table);
    if (rows.empty()) {
        sqlite3_close(db);
        return path;
    }
    sqlite3_stmt* insert = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO LcTimsMsFeature (Id, FeatureId, AnalysisId, MZ, MZ_lower, MZ_upper, RT, "
                                 "RT_lower, RT_upper, Mobility, Mobility_lower, Mobility_upper, Charge, Intensity, "
                                 "ClusterCount) VALUES (?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 100, 2)",
                                 -1, &insert, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    for (const auto& r : rows) {
        sqlite3_bind_int64(insert, 1, r.id);
        sqlite3_bind_int64(insert, 2, r.id);
        sqlite3_bind_double(insert, 3, r.mz);
        sqlite3_bind_double(insert, 4, r.mz - 0.01);
        sqlite3_bind_double(insert, 5, r.mz + 0.01);
        sqlite3_bind_double(insert, 6, (r.rtLower + r.rtUpper) / 2);
        sqlite3_bind_double(insert, 7, r.rtLower);
        sqlite3_bind_double(insert, 8, r.rtUpper);
        sqlite3_bind_double(insert, 9, (r.mobilityLower + r.mobilityUpper) / 2);
        sqlite3_bind_double(insert, 10, r.mobilityLower);
        sqlite3_bind_double(insert, 11, r.mobilityUpper);
        sqlite3_bind_int64(insert, 12, r.charge);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return path;
}

/// A truth file with this exact text.
inline std::string writeTruth(const vexo::testing::ScratchDirectory& dir, const std::string& name,
                              const std::string& text) {
    return dir.write(name, text).string();
}

/// Four compounds as a generator writes them (no mobility), most intense first.
const char* const kTruth =
    "mz\tcharge\tmass\trt\tintensity\n"
    "500.0\t2\t997.98544\t100\t1000\n"
    "600.0\t1\t598.99272\t200\t500\n"
    "700.0\t3\t2096.97816\t300\t100\n"
    "800.0\t2\t1597.98544\t400\t10\n";

/// A feature for each compound of kTruth, +1, -2, +0.5 and +3 ppm off, RT +-5 s.
inline std::vector<FeatureRow> perfectFeatures() {
    return {{1, shifted(500, 1), 2, 95, 105},
            {2, shifted(600, -2), 1, 195, 205},
            {3, shifted(700, 0.5), 3, 295, 305},
            {4, shifted(800, 3), 2, 395, 405}};
}

}  // namespace scoring_test
