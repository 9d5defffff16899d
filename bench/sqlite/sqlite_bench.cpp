// Inserts of one row (integer, double, text) through a prepared statement of the
// wrapper, against the same inserts through the SQLite C interface, in one run.
// Both write to a fresh database file inside one transaction.

#include "vexo/sqlite/cppsqlite3.hpp"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

namespace fs = boost::filesystem;

// Id is left out of the insert, so SQLite assigns it as the row id.
const char* const schema = "CREATE TABLE Peaks(Id INTEGER PRIMARY KEY, Frame INTEGER, Mz REAL, Label TEXT)";
const char* const insertSql = "INSERT INTO Peaks(Frame, Mz, Label) VALUES(?, ?, ?)";

// Only makes up a name, replacing each percent sign with a random hexadecimal digit. The file
// itself appears when the database is opened.
fs::path freshFile(const char* stem) {
    return fs::temp_directory_path() / fs::unique_path(std::string(stem) + "-%%%%-%%%%.sqlite");
}

void BM_WrapperPreparedInsert(benchmark::State& state) {
    const fs::path file = freshFile("bench-wrapper");
    {
        // The inner block ends the lifetime of the statement and the database before the file is
        // removed.
        CppSQLite3DB db;
        db.open(file.string());
        db.execDML(schema);
        // One transaction around the loop avoids a commit, with its disk synchronisation, for
        // every row.
        db.execDML("BEGIN TRANSACTION");
        CppSQLite3Statement insert = db.compileStatement(insertSql);
        std::int64_t i = 0;
        for (auto _ : state) {
            insert.bindInt64(1, i);
            insert.bindDouble(2, 100.0 + static_cast<double>(i) * 0.001);
            insert.bindString(3, "peak");
            // No reset is called before the next binding here, while the raw loop below has to
            // call it itself.
            benchmark::DoNotOptimize(insert.execDML());
            ++i;
        }
        insert.finalize();
        db.execDML("COMMIT TRANSACTION");
    }
    fs::remove(file);
    state.SetItemsProcessed(state.iterations());
}

// The expected code is a parameter because success differs by call: SQLITE_DONE for a step of an
// insert, SQLITE_OK for the others. Any other code throws, with SQLite's general text for it.
void check(int rc, int expected, const char* what) {
    if (rc != expected) throw std::runtime_error(std::string(what) + " failed: " + sqlite3_errstr(rc));
}

void BM_RawPreparedInsert(benchmark::State& state) {
    const fs::path file = freshFile("bench-raw");
    sqlite3* db = nullptr;
    check(sqlite3_open(file.string().c_str(), &db), SQLITE_OK, "open");
    sqlite3_busy_timeout(db, 60000);
    check(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK, "create");
    check(sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr), SQLITE_OK, "begin");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, insertSql, -1, &insert, nullptr), SQLITE_OK, "prepare");
    std::int64_t i = 0;
    for (auto _ : state) {
        check(sqlite3_bind_int64(insert, 1, i), SQLITE_OK, "bind");
        check(sqlite3_bind_double(insert, 2, 100.0 + static_cast<double>(i) * 0.001), SQLITE_OK, "bind");
        // A length of -1 reads up to the terminating null, and SQLITE_TRANSIENT makes SQLite take
        // its own copy of the text.
        check(sqlite3_bind_text(insert, 3, "peak", -1, SQLITE_TRANSIENT), SQLITE_OK, "bind");
        check(sqlite3_step(insert), SQLITE_DONE, "step");
        benchmark::DoNotOptimize(sqlite3_changes(db));
        // A stepped statement must be reset before it can be bound again; otherwise the next bind
        // returns SQLITE_MISUSE.
        check(sqlite3_reset(insert), SQLITE_OK, "reset");
        ++i;
    }
    // Must precede the close, since sqlite3_close refuses with SQLITE_BUSY while a statement is
    // still open.
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr), SQLITE_OK, "commit");
    sqlite3_close(db);
    fs::remove(file);
    state.SetItemsProcessed(state.iterations());
}

// Alternate the two so that drifting machine load affects both alike.
BENCHMARK(BM_RawPreparedInsert)->Iterations(200000)->Repetitions(3);
// The fixed iteration count makes both variants insert the same number of rows per repetition, so
// their files grow alike.
BENCHMARK(BM_WrapperPreparedInsert)->Iterations(200000)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
