/*
 * Checks the SQLite wrapper classes against real database files: exception texts and codes,
 * opening and closing, binding and rerunning statements, reading queries and whole tables, moves,
 * and two connections contending for a lock. The fixture opens a new database before each of its
 * tests, while the plain TEST cases build their own objects to see them closed or failing to open.
 * Expected failures go through one helper that turns a throw into a value, so a test can compare
 * its text and code. Code 1000 marks errors raised by the wrapper itself rather than by SQLite.
 */
#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

using TempDir = vexo::testing::ScratchDirectory;

namespace {

/// The exception thrown by `f`, or a failure.
CppSQLite3Exception caught(const std::function<void()>& f) {
    try {
        f();
    } catch (const CppSQLite3Exception& e) {
        return e;
    }
    // ADD_FAILURE does not leave the function, so a value must still be returned. Code -1 matches
    // no code expected in these tests.
    ADD_FAILURE() << "no CppSQLite3Exception";
    return CppSQLite3Exception(-1, "none");
}

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override { db.open(dir.file("test.sqlite")); }

    // Members are destroyed in reverse order, so the connection closes before the directory with
    // its file is removed.
    TempDir dir;
    CppSQLite3DB db;
};

// The text is the code's name, the code in brackets, then the message. A null message leaves the
// tail empty, so code 0 gives "SQLITE_OK[0]: ", and a code without a name, such as 26, becomes
// UNKNOWN_ERROR but keeps its number.
TEST(CppSQLite3Exception, Texts) {
    const struct {
        int code;
        const char* message;
        const char* text;
    } cases[] = {
        {1000, "Invalid scalar query", "CPPSQLITE_ERROR[1000]: Invalid scalar query"},
        {14, "unable to open database file", "SQLITE_CANTOPEN[14]: unable to open database file"},
        {1, "no such table: Frames", "SQLITE_ERROR[1]: no such table: Frames"},
        {0, nullptr, "SQLITE_OK[0]: "},
        {19, "x", "SQLITE_CONSTRAINT[19]: x"},
        {101, "done", "SQLITE_DONE[101]: done"},
        {26, "m", "UNKNOWN_ERROR[26]: m"},
        {266, "m", "UNKNOWN_ERROR[266]: m"},  // extended result codes are not named
    };
    for (const auto& c : cases) {
        const CppSQLite3Exception e(c.code, c.message);
        EXPECT_STREQ(e.what(), c.text);
        EXPECT_STREQ(e.errorMessage(), c.text);
        EXPECT_EQ(e.errorCode(), c.code);
    }
    // A message from SQLite's allocator is taken over and freed.
    const CppSQLite3Exception owned(5, sqlite3_mprintf("%s", "database is locked"), true);
    EXPECT_STREQ(owned.what(), "SQLITE_BUSY[5]: database is locked");
}

TEST(CppSQLite3DB, FailedOpenCanBeRetried) {
    TempDir dir;
    CppSQLite3DB db;
    // SQLite creates a missing file but not missing directories, so this open fails with code 14.
    const auto e = caught([&] { db.open(dir.file("missing/dir/x.sqlite")); });
    EXPECT_STREQ(e.what(), "SQLITE_CANTOPEN[14]: unable to open database file");
    EXPECT_EQ(e.errorCode(), 14);
    // SQLite can hand back a handle even when an open fails. The object must still count as
    // closed, so that the next open starts afresh on it.
    EXPECT_FALSE(db.isOpen());
    db.open(dir.file("present.sqlite"));
    EXPECT_EQ(db.execScalar("SELECT 7"), 7);
}

// The opens that follow no link refuse one at the file's own name, but not a linked directory on
// the way to it: a user may give an acquisition through one.
TEST(CppSQLite3DB, OpensWithoutFollowingALinkAtTheNameButThroughALinkedDirectory) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("real.d"));
    // The target is relative and is resolved against the directory holding the link, so it names
    // the real.d beside it.
    std::filesystem::create_directory_symlink("real.d", dir.file("link.d"));
    {
        CppSQLite3DB db;
        db.open(dir.file("real.d/store.sqlite"));
        db.execDML("CREATE TABLE t (v); INSERT INTO t VALUES (7)");
    }
    // The doubled slash is deliberate: an empty path component must not keep the file from being
    // found.
    const std::string throughLink = dir.file("link.d") + "//store.sqlite";
    CppSQLite3DB db;
    db.openExisting(throughLink.c_str());
    EXPECT_EQ(db.execScalar("SELECT v FROM t"), 7);
    db.close();

    // O_EXCL makes sure the file is new. SQLite takes an empty file as an empty database, so a
    // table can be created in it.
    const int fd = ::open(dir.file("real.d/made.sqlite").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    db.openForOneThreadAs(dir.file("link.d") + "/made.sqlite", fd);
    db.execDML("CREATE TABLE u (v)");
    // The connection closes before the test's own descriptor does, because closing any descriptor
    // of a file drops all POSIX locks the process holds on it.
    db.close();
    ::close(fd);

    std::filesystem::create_symlink("real.d/store.sqlite", dir.file("named.sqlite"));
    // The low byte of an extended result code is its primary code, so the mask accepts 14 as well
    // as an extended form: 1550, SQLITE_CANTOPEN_SYMLINK, also gives 14.
    EXPECT_EQ(caught([&] { db.openExisting(dir.file("named.sqlite").c_str()); }).errorCode() & 0xff, SQLITE_CANTOPEN);
    EXPECT_FALSE(db.isOpen());
}

TEST(CppSQLite3DB, ClosedObjectsReportTheirState) {
    CppSQLite3DB db;
    const std::function<void()> onClosed[] = {
        [&] { db.execDML("CREATE TABLE t(a)"); }, [&] { db.execQuery("SELECT 1"); },
        [&] { db.compileStatement("SELECT 1"); }, [&] { db.getTable("SELECT 1"); },
        [&] { db.execScalar("SELECT 1"); },       [&] { db.lastRowId(); },
    };
    for (const auto& f : onClosed) EXPECT_STREQ(caught(f).what(), "CPPSQLITE_ERROR[1000]: Database not open");
    // Closing a connection that was never opened does nothing, so callers need not test isOpen()
    // first.
    EXPECT_NO_THROW(db.close());

    CppSQLite3Statement statement;
    EXPECT_STREQ(caught([&] { statement.bindInt64(1, 1); }).what(),
                 "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
    // An empty statement has neither a connection nor a virtual machine. Executing it reports the
    // missing connection, while binding reports the missing machine.
    EXPECT_STREQ(caught([&] { statement.execDML(); }).what(), "CPPSQLITE_ERROR[1000]: Database not open");
    EXPECT_NO_THROW(statement.reset());
    EXPECT_NO_THROW(statement.finalize());
    CppSQLite3Query query;
    EXPECT_STREQ(caught([&] { query.eof(); }).what(), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
    EXPECT_STREQ(caught([&] { query.nextRow(); }).what(), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
    CppSQLite3Table table;
    EXPECT_STREQ(caught([&] { table.numRows(); }).what(), "CPPSQLITE_ERROR[1000]: Null Results pointer");
}

TEST_F(SqliteTest, SqliteErrorsCarryItsMessage) {
    const char* noTable = "SQLITE_ERROR[1]: no such table: Frames";
    EXPECT_STREQ(caught([&] { db.execQuery("SELECT * FROM Frames"); }).what(), noTable);
    EXPECT_STREQ(caught([&] { db.compileStatement("SELECT * FROM Frames"); }).what(), noTable);
    EXPECT_STREQ(caught([&] { db.execDML("DELETE FROM Frames"); }).what(), noTable);
    EXPECT_STREQ(caught([&] { db.getTable("SELECT * FROM Frames"); }).what(), noTable);
    // A syntax error has the same code as a missing table, 1; only the message tells them apart.
    EXPECT_EQ(caught([&] { db.execDML("NOT SQL AT ALL"); }).errorCode(), 1);
    // SQLite compiles empty text without an error but yields no statement, so it is the wrapper's
    // own null check that reports this.
    EXPECT_STREQ(caught([&] { db.execQuery(""); }).what(), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
}

TEST_F(SqliteTest, ExecDmlRunsEveryStatementCompileOnlyTheFirst) {
    // The result is the row count of the last INSERT, not a sum: two rows go in, one by each
    // INSERT, and 1 comes back.
    EXPECT_EQ(db.execDML("CREATE TABLE a(x); CREATE TABLE b(x); INSERT INTO a VALUES(1); INSERT INTO b VALUES(2);"), 1);
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM b"), 1);
    CppSQLite3Statement statement = db.compileStatement("CREATE TABLE c(x); CREATE TABLE d(x);");
    statement.execDML();
    // Only table c exists, since the text after the first statement was never compiled; the count
    // would be 2 otherwise.
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('c','d')"), 1);
    EXPECT_EQ(db.execDML("UPDATE a SET x = x + 1"), 1);
}

TEST_F(SqliteTest, ExecScalar) {
    db.execDML("CREATE TABLE t(v INTEGER)");
    // No row at all is an error, whereas a row holding NULL gives the caller's default, as the -3
    // below shows.
    EXPECT_STREQ(caught([&] { db.execScalar("SELECT v FROM t"); }).what(),
                 "CPPSQLITE_ERROR[1000]: Invalid scalar query");
    EXPECT_EQ(caught([&] { db.execScalar("SELECT v FROM t"); }).errorCode(), 1000);
    db.execDML("INSERT INTO t VALUES(NULL)");
    EXPECT_EQ(db.execScalar("SELECT v FROM t", -3), -3);
    EXPECT_EQ(db.execScalar("SELECT '12'"), 12);
}

TEST_F(SqliteTest, PreparedStatementsBindAndRerun) {
    db.execDML("CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, d REAL, s TEXT, b BLOB, n INTEGER)");
    CppSQLite3Statement insert = db.compileStatement("INSERT INTO t(i, d, s, b, n) VALUES(?, ?, ?, ?, ?)");
    // The leading zero byte would end a C string at once, so the blob survives only if its length
    // is used.
    const unsigned char blob[] = {0, 1, 2, 255};
    std::string text = "first";
    // This value, 1099511627776, does not fit in 32 bits, so a narrowing on the way in or out
    // would show.
    insert.bindInt64(1, 1ll << 40);
    insert.bindDouble(2, 2.5);
    insert.bindString(3, text.c_str());
    insert.bindBlob(4, blob, sizeof blob);
    insert.bindNull(5);
    text = "changed after binding";  // the text was copied
    EXPECT_EQ(insert.execDML(), 1);
    EXPECT_EQ(db.lastRowId(), 1);
    // Bindings stay in place across executions.
    EXPECT_EQ(insert.execDML(), 1);
    insert.bindBlob(4, blob, 0);
    EXPECT_EQ(insert.execDML(), 1);
    EXPECT_EQ(db.lastRowId(), 3);
    // SQLite's own blob binding turns a null pointer into NULL. The wrapper must store an empty
    // blob instead, which the count of 2 below (rows 3 and 4) confirms.
    insert.bindBlob(4, nullptr, 0);  // e.g. the data of an empty vector
    EXPECT_EQ(insert.execDML(), 1);
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM t WHERE typeof(b) = 'blob' AND length(b) = 0"), 2);

    CppSQLite3Query q = db.execQuery("SELECT id, i, d, s, b, n, '12' AS Text12 FROM t ORDER BY id");
    ASSERT_FALSE(q.eof());
    EXPECT_EQ(q.numFields(), 7);
    EXPECT_EQ(q.getInt64Field(1), 1ll << 40);
    EXPECT_EQ(q.getFloatField(2), 2.5);
    EXPECT_STREQ(q.getStringField(3), "first");
    EXPECT_STREQ(q.fieldValue(3), "first");
    int length = -1;
    // The bytes belong to SQLite and last only while the query stays on this row, so they are
    // compared before nextRow().
    const unsigned char* bytes = q.getBlobField("b", length);
    ASSERT_EQ(length, 4);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + length), std::vector<unsigned char>(blob, blob + 4));
    EXPECT_TRUE(q.fieldIsNull(5));
    EXPECT_EQ(q.fieldValue(5), nullptr);
    // A NULL field gives the default passed by the caller, for each of the typed getters below.
    EXPECT_EQ(q.getIntField(5, -1), -1);
    EXPECT_EQ(q.getInt64Field(5, -2), -2);
    EXPECT_EQ(q.getFloatField(5, -0.5), -0.5);
    EXPECT_STREQ(q.getStringField(5, "none"), "none");
    EXPECT_EQ(q.fieldDataType(5), SQLITE_NULL);
    EXPECT_EQ(q.fieldDataType(2), SQLITE_FLOAT);
    EXPECT_EQ(q.getIntField(6), 12);  // text converted by SQLite
    EXPECT_EQ(q.fieldIndex("Text12"), 6);
    // Field names are matched with their case, unlike column names within SQL.
    EXPECT_STREQ(caught([&] { q.fieldIndex("text12"); }).what(), "CPPSQLITE_ERROR[1000]: Invalid field name requested");
    EXPECT_STREQ(caught([&] { q.fieldIndex(nullptr); }).what(), "CPPSQLITE_ERROR[1000]: Invalid field name requested");
    // Seven fields make 0 to 6 valid; -1 and 7 are the nearest indexes outside.
    for (int bad : {-1, 7}) {
        EXPECT_STREQ(caught([&] { q.getIntField(bad, 0); }).what(),
                     "CPPSQLITE_ERROR[1000]: Invalid field index requested");
    }
    // Two steps lead from row 1 to row 3, whose blob was bound with length 0.
    q.nextRow();
    q.nextRow();
    ASSERT_FALSE(q.eof());
    q.getBlobField(4, length);
    EXPECT_EQ(length, 0);
    q.nextRow();
    // Row 4 was bound from a null pointer and must still not read as NULL.
    EXPECT_FALSE(q.fieldIsNull(4));
    q.nextRow();
    EXPECT_TRUE(q.eof());
}

TEST_F(SqliteTest, StatementFailuresResetTheStatement) {
    db.execDML("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    CppSQLite3Statement insert = db.compileStatement("INSERT INTO t VALUES(?, ?)");
    insert.bindInt64(1, 1);
    insert.bindString(2, "a");
    insert.execDML();
    // The bindings are still in place, so a second run repeats key 1 and breaks the primary key.
    const auto duplicate = caught([&] { insert.execDML(); });
    EXPECT_EQ(duplicate.errorCode(), SQLITE_CONSTRAINT);
    // SQLite refuses to bind to a statement that was stepped and not reset, so this also shows
    // that the failure reset it.
    insert.bindInt64(1, 2);
    EXPECT_EQ(insert.execDML(), 1);  // usable again after the failure

    CppSQLite3Statement select = db.compileStatement("SELECT v FROM t");
    // execDML expects a statement to finish without rows. A returned row is a failure here
    // although SQLite has no error to report, hence code 0.
    const auto row = caught([&] { select.execDML(); });
    EXPECT_EQ(row.errorCode(), 0);
    // rfind from position 0 tests for a prefix, which leaves the message after it open.
    EXPECT_EQ(std::string(row.what()).rfind("SQLITE_OK[0]: ", 0), 0u);

    // The statement has two parameters, so index 9 is out of range for each bind function.
    EXPECT_STREQ(caught([&] { insert.bindInt64(9, 1); }).what(), "SQLITE_RANGE[25]: Error binding int64 param");
    EXPECT_STREQ(caught([&] { insert.bindDouble(9, 1); }).what(), "SQLITE_RANGE[25]: Error binding double param");
    EXPECT_STREQ(caught([&] { insert.bindString(9, "x"); }).what(), "SQLITE_RANGE[25]: Error binding string param");
    EXPECT_STREQ(caught([&] { insert.bindBlob(9, nullptr, 0); }).what(), "SQLITE_RANGE[25]: Error binding blob param");
    EXPECT_STREQ(caught([&] { insert.bindNull(9); }).what(), "SQLITE_RANGE[25]: Error binding NULL param");
}

TEST_F(SqliteTest, StatementQueriesRestartAfterReset) {
    db.execDML("CREATE TABLE t(g INTEGER, v INTEGER); INSERT INTO t VALUES(1, 10), (1, 11), (2, 20);");
    CppSQLite3Statement select = db.compileStatement("SELECT v FROM t WHERE g = ? ORDER BY v");
    select.bindInt64(1, 1);
    {
        CppSQLite3Query q = select.execQuery();
        EXPECT_EQ(q.getIntField(0), 10);
    }  // the query leaves the statement where it was
    // The query stopped on the first of two rows, so the statement is still active and must be
    // reset before it can be bound again.
    select.reset();
    select.bindInt64(1, 2);
    CppSQLite3Query q = select.execQuery();
    ASSERT_FALSE(q.eof());
    EXPECT_EQ(q.getIntField(0), 20);
    q.nextRow();
    EXPECT_TRUE(q.eof());
    // This query only borrows the statement; were it destroyed here, the reset, bind and query
    // below could not work.
    q.finalize();  // the statement stays with its owner
    select.reset();
    select.bindInt64(1, 3);
    EXPECT_TRUE(select.execQuery().eof());
}

TEST_F(SqliteTest, TransferLeavesTheSourceEmpty) {
    db.execDML("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(1), (2);");
    CppSQLite3Statement a = db.compileStatement("SELECT v FROM t");
    CppSQLite3Statement b(std::move(a));
    // Using the moved-from object is intended: it must report being empty instead of acting on the
    // statement that b now holds.
    EXPECT_STREQ(caught([&] { a.bindInt64(1, 1); }).what(), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
    EXPECT_FALSE(b.execQuery().eof());
    b.reset();
    // Assigning over a statement in use replaces it, so b now runs the new SQL and counts 2 rows.
    b = db.compileStatement("SELECT COUNT(*) FROM t");
    EXPECT_EQ(b.execQuery().getIntField(0), 2);
    b.reset();

    CppSQLite3Query q1 = db.execQuery("SELECT v FROM t ORDER BY v");
    CppSQLite3Query q2(std::move(q1));
    EXPECT_STREQ(caught([&] { q1.eof(); }).what(), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
    EXPECT_EQ(q2.getIntField(0), 1);
    q2 = db.execQuery("SELECT 5");
    EXPECT_EQ(q2.getIntField(0), 5);
}

TEST_F(SqliteTest, CloseWithLiveStatementFailsAndKeepsTheConnection) {
    db.execDML("CREATE TABLE t(v)");
    {
        CppSQLite3Statement statement = db.compileStatement("SELECT v FROM t");
        EXPECT_STREQ(caught([&] { db.close(); }).what(), "CPPSQLITE_ERROR[1000]: Unable to close database");
        EXPECT_TRUE(db.isOpen());
        // The refused close must leave the connection working, not half closed.
        EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM t"), 0);
    }
    // The statement was destroyed at the end of the block, so nothing holds the connection open
    // any more.
    db.close();
    EXPECT_FALSE(db.isOpen());
}

TEST_F(SqliteTest, TableHoldsTheWholeResult) {
    db.execDML("CREATE TABLE t(a, b); INSERT INTO t VALUES(1, 'x'), (2, NULL);");
    CppSQLite3Table table = db.getTable("SELECT a, b FROM t ORDER BY a");
    EXPECT_EQ(table.numRows(), 2);
    EXPECT_EQ(table.numFields(), 2);
    EXPECT_STREQ(table.fieldValue(1), "x");
    table.setRow(1);
    // A table holds its values as text, so the integer 2 is read as "2"; NULL stays a null
    // pointer.
    EXPECT_STREQ(table.fieldValue(0), "2");
    EXPECT_EQ(table.fieldValue(1), nullptr);
    EXPECT_STREQ(caught([&] { table.fieldValue(2); }).what(), "CPPSQLITE_ERROR[1000]: Invalid field index requested");
    CppSQLite3Table moved(std::move(table));
    EXPECT_EQ(moved.numRows(), 2);
    EXPECT_EQ(db.getTable("SELECT a FROM t WHERE a > 5").numRows(), 0);

    // An empty result that carries its column names has no row to read.
    db.execDML("PRAGMA empty_result_callbacks = ON");
    CppSQLite3Table empty = db.getTable("SELECT a, b FROM t WHERE a > 5");
    EXPECT_EQ(empty.numRows(), 0);
    EXPECT_EQ(empty.numFields(), 2);
    // Field 0 exists here, so the error must name the row and not the field.
    EXPECT_STREQ(caught([&] { empty.fieldValue(0); }).what(), "CPPSQLITE_ERROR[1000]: Invalid row index requested");
}

TEST_F(SqliteTest, SecondConnectionWaitsForABrieflyHeldLock) {
    db.execDML("CREATE TABLE t(v INTEGER)");
    const std::string file = dir.file("test.sqlite");

    db.execDML("BEGIN EXCLUSIVE TRANSACTION");
    db.execDML("INSERT INTO t VALUES(1)");
    std::promise<void> started;
    auto writer = std::async(std::launch::async, [&] {
        CppSQLite3DB second;
        second.open(file);
        // Signalled after the open and before the insert, so the main thread starts its wait only
        // when the second connection is about to meet the lock.
        started.set_value();
        return second.execDML("INSERT INTO t VALUES(2)");
    });
    started.get_future().wait();
    // The pause gives the insert time to run into the lock. It must stay shorter than the
    // wrapper's default busy wait, or the insert would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    db.execDML("COMMIT TRANSACTION");
    // get() also rethrows an exception from the writer's thread, so a busy error there fails this
    // test.
    EXPECT_EQ(writer.get(), 1);
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM t"), 2);

    // Without waiting, the same situation fails busy.
    db.execDML("BEGIN EXCLUSIVE TRANSACTION");
    CppSQLite3DB impatient;
    // Set before the open, so the timeout has to be kept and applied to the connection opened
    // afterwards.
    impatient.setBusyTimeout(0);
    impatient.open(file);
    const auto busy = caught([&] { impatient.execDML("INSERT INTO t VALUES(3)"); });
    EXPECT_EQ(busy.errorCode(), SQLITE_BUSY);
    EXPECT_STREQ(busy.what(), "SQLITE_BUSY[5]: database is locked");
    db.execDML("COMMIT TRANSACTION");
}

}  // namespace
