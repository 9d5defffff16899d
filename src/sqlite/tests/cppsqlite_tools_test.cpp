/*
 * Checks the helpers that run a query for one value and convert it strictly, the SQL builder that
 * binds its values, the reading of cells as numbers, and the read-only ways to open a database.
 * The fixture fills a small table whose rows serve the cases: k = 1 holds numeric text, k = 2 a
 * NULL, and k = 3 two rows. The helpers take a connection with SQL, or a prepared statement with
 * the text to show in errors. The read-only tests make their own files and close the writing
 * connection before they read.
 */
#include "vexo/sqlite/cppsqlite_tools.hpp"

#include <vexo/sqlite/cell_number.hpp>
#include <vexo/testing/exceptions.hpp>
#include <vexo/testing/scratch_directory.hpp>

#include <boost/exception/exception.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

using TempDir = vexo::testing::ScratchDirectory;
using vexo::testing::messageOf;

namespace {

class SimpleCheckedQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        db.open(dir.file("tools.sqlite"));
        // Column v has no declared type and so no affinity: '01' stays text. An INTEGER column
        // would store 1 and lose the zero.
        db.execDML("CREATE TABLE t(k INTEGER, v); INSERT INTO t VALUES(1, '01'), (2, NULL), (3, 'abc'), (3, 'def');");
    }

    TempDir dir;
    CppSQLite3DB db;
};

TEST_F(SimpleCheckedQueryTest, ConvertsTheSingleValue) {
    EXPECT_EQ(simpleCheckedQuery<int>(db, "SELECT -42"), -42);
    // This value is above the largest int, 2147483647, but fits an unsigned 32-bit one.
    EXPECT_EQ(simpleCheckedQuery<unsigned int>(db, "SELECT 4000000000"), 4000000000u);
    EXPECT_EQ(simpleCheckedQuery<std::int64_t>(db, "SELECT 1099511627776"), 1099511627776ll);
    EXPECT_EQ(simpleCheckedQuery<std::string>(db, "SELECT v FROM t WHERE k = 1"), "01");
    EXPECT_EQ(simpleCheckedQuery<int>(db, "SELECT v FROM t WHERE k = 1"), 1);

    const struct {
        const char* sql;
        bool value;
    } bools[] = {{"SELECT '1'", true},  {"SELECT '0'", false},  {"SELECT '001'", true},
                 {"SELECT '+1'", true}, {"SELECT '-0'", false}, {"SELECT 1", true}};
    // The number decides, not its spelling: '001' and '+1' are 1, '-0' is 0. A number other than 0
    // or 1 is refused, as the failure tests show for 2.
    for (const auto& b : bools) EXPECT_EQ(simpleCheckedQuery<bool>(db, b.sql), b.value) << b.sql;

    // No row gives an empty optional here, where simpleCheckedQuery would throw.
    EXPECT_FALSE(simpleCheckedOptionalQuery<int>(db, "SELECT k FROM t WHERE k = 99"));
    EXPECT_EQ(simpleCheckedOptionalQuery<int>(db, "SELECT k FROM t WHERE k = 2").value_or(-1), 2);
}

TEST_F(SimpleCheckedQueryTest, Failures) {
    const std::string empty = "SELECT k FROM t WHERE k = 99";
    EXPECT_EQ(messageOf<std::runtime_error>([&] { simpleCheckedQuery<int>(db, empty); }),
              "Query result unexpectedly empty: " + empty);
    const std::string null = "SELECT v FROM t WHERE k = 2";
    // Even the optional form refuses NULL: an empty optional stands for a missing row only.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { simpleCheckedOptionalQuery<std::string>(db, null); }),
              "Query result unexpectedly NULL: " + null);
    const std::string text = "SELECT v FROM t WHERE k = 3 AND v = 'abc'";
    EXPECT_EQ(messageOf<std::runtime_error>([&] { simpleCheckedQuery<int>(db, text); }),
              "Query result has wrong type: " + text);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { simpleCheckedQuery<bool>(db, "SELECT 2"); }),
              "Query result has wrong type: SELECT 2");
    // 4294967296 is 2 to the 32nd; cut to 32 bits it would pass as 0, so the range has to be
    // checked before narrowing.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { simpleCheckedQuery<int>(db, "SELECT 4294967296"); }),
              "Query result has wrong type: SELECT 4294967296");
    // A negative number is no unsigned value (the conversion alone would wrap it around).
    EXPECT_EQ(messageOf<std::runtime_error>([&] { simpleCheckedQuery<unsigned int>(db, "SELECT -1"); }),
              "Query result has wrong type: SELECT -1");
    // The sign alone is no reason to refuse: '-0' is zero and fits an unsigned type.
    EXPECT_EQ(simpleCheckedQuery<unsigned int>(db, "SELECT '-0'"), 0u);
    const std::string two = "SELECT v FROM t WHERE k = 3";
    EXPECT_EQ(messageOf<std::runtime_error>([&] { simpleCheckedQuery<std::string>(db, two); }),
              "Query resulted in more than one result: " + two);
    // A failure of the SQL itself arrives as the wrapper's exception, not as one of the checks'
    // messages.
    EXPECT_THROW(simpleCheckedQuery<int>(db, "SELECT * FROM missing"), CppSQLite3Exception);
    // The checks' errors carry the throw information (function, file, line, stack trace).
    EXPECT_THROW(simpleCheckedQuery<int>(db, empty), boost::exception);
}

TEST_F(SimpleCheckedQueryTest, BoundParametersAndPreparedStatements) {
    // The doubled quotes are SQL escapes; the stored text is x' OR '1'='1.
    db.execDML("INSERT INTO t VALUES(7, 'x'' OR ''1''=''1')");
    const std::string byValue = "SELECT k FROM t WHERE v = ?";
    EXPECT_EQ(simpleCheckedQuery<int>(db, byValue, {"x' OR '1'='1"}), 7);
    // Pasted into the SQL, this text would change the condition; bound, it is compared as a whole
    // and equals no v.
    EXPECT_FALSE(simpleCheckedOptionalQuery<int>(db, byValue, {"' OR 1=1 --"}));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { simpleCheckedQuery<int>(db, byValue, {"nothing"}); }),
              "Query result unexpectedly empty: " + byValue);
    // The text "3" matches the integer k because the column's INTEGER affinity applies to the
    // value it is compared with.
    EXPECT_EQ(simpleCheckedQuery<std::int64_t>(db, "SELECT COUNT(*) FROM t WHERE k = ? AND v = ?", {"3", "def"}), 1);

    // A prepared statement is reset after every use, also after a failed check.
    const std::string sql = "SELECT v FROM t WHERE k = ?";
    CppSQLite3Statement statement = db.compileStatement(sql);
    statement.bindInt64(1, 3);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { simpleCheckedQuery<std::string>(statement, sql); }),
              "Query resulted in more than one result: " + sql);
    // Binding again works only on a reset statement, so this depends on the reset after the failed
    // check above.
    statement.bindInt64(1, 1);
    EXPECT_EQ(simpleCheckedQuery<std::string>(statement, sql), "01");
    EXPECT_EQ(simpleCheckedQuery<std::string>(statement, sql), "01");
    statement.bindInt64(1, 99);
    EXPECT_FALSE(simpleCheckedOptionalQuery<std::string>(statement, sql));
}

TEST_F(SimpleCheckedQueryTest, BoundSqlBindsItsValuesAndShowsThemWrittenIn) {
    db.execDML("INSERT INTO t VALUES(7, 'x'' OR ''1''=''1'), (8, 2.5)");
    const BoundSql byText = BoundSql("SELECT k FROM t WHERE v = ") + BoundSql::value("x' OR '1'='1");
    EXPECT_EQ(byText.sql(), "SELECT k FROM t WHERE v = ?");
    EXPECT_EQ(byText.shown(), "SELECT k FROM t WHERE v = 'x'' OR ''1''=''1'");
    CppSQLite3Statement statement = byText.compile(db);
    // The shown text serves for error messages only; the statement runs with its bound value.
    EXPECT_EQ(simpleCheckedQuery<int>(statement, byText.shown()), 7);

    // Pieces keep their values in order; a number is compared as a number, shown as it is given.
    BoundSql range = BoundSql(" WHERE k > ") + BoundSql::value(std::int64_t{2});
    range += BoundSql(" AND v < ") + BoundSql::value(2.75, "2.750000");
    const BoundSql count = BoundSql("SELECT COUNT(*), MIN(k) FROM t") + range;
    EXPECT_EQ(count.shown(), "SELECT COUNT(*), MIN(k) FROM t WHERE k > 2 AND v < 2.750000");
    ASSERT_EQ(count.values().size(), 2u);
    CppSQLite3Statement counting = count.compile(db);
    CppSQLite3Query row = counting.execQuery();
    // Four rows have k above 2, but three of them hold text, which SQLite sorts after every
    // number. Only 2.5 is below 2.75, so the count is 1 and the smallest k is 8.
    EXPECT_EQ(row.getIntField(0), 1);
    EXPECT_EQ(row.getIntField(1), 8);

    // An owning query outlives the statement it was stepped from.
    CppSQLite3Query owning;
    {
        CppSQLite3Statement select =
            (BoundSql("SELECT v FROM t WHERE k = ") + BoundSql::value(std::int64_t{3})).compile(db);
        // The statement object ends with this block, so the query must take over what it needs to
        // go on stepping.
        owning = select.execQueryOwningStatement();
    }
    std::string values;
    for (; !owning.eof(); owning.nextRow()) values += owning.getStringField(0);
    EXPECT_EQ(values, "abcdef");
    // A step that fails throws and leaves the statement where it was.
    CppSQLite3Statement overflowing =
        (BoundSql("SELECT abs(") + BoundSql::value(std::numeric_limits<std::int64_t>::min()) + ")").compile(db);
    // The smallest 64-bit integer has no positive counterpart, so abs() overflows. That happens
    // when the statement is stepped, after it compiled without error.
    EXPECT_THROW(overflowing.execQueryOwningStatement(), CppSQLite3Exception);
}

TEST_F(SimpleCheckedQueryTest, CellNumbersOfEveryStorageClassWithTheirText) {
    const struct {
        const char* cell;
        std::optional<double> value;
        const char* shown;
    } cases[] = {
        {"7", 7.0, "7"},
        {"2.5", 2.5, "2.5"},
        {"1e999", std::numeric_limits<double>::infinity(), "inf"},
        {"'1e3'", 1000.0, "'1e3'"},
        {"'soon'", std::nullopt, "'soon'"},
        {"x'0102'", std::nullopt, "(a blob of 2 bytes)"},
        {"NULL", std::nullopt, "NULL"},
    };
    for (const auto& c : cases) {
        // The cell is written into the SQL as a literal, so its spelling sets the storage class:
        // 2.5 is a real, '1e3' is text, and 1e999 overflows to infinity.
        CppSQLite3Query row = db.execQuery(std::string("SELECT ") + c.cell);
        const CellNumber cell = cellNumber(row, 0);
        EXPECT_EQ(cell.value, c.value) << c.cell;
        EXPECT_EQ(cell.shown, c.shown) << c.cell;
    }
}

TEST(CppSQLite3ReadOnlyTest, OpensOnlyExistingFilesAndNeverWrites) {
    TempDir dir;
    const std::string path = dir.file("ro.sqlite");
    CppSQLite3DB ro;
    // A read-only open must fail on a missing file and, as the next line checks, not create it.
    EXPECT_THROW(ro.openReadOnly(path), CppSQLite3Exception);
    EXPECT_FALSE(boost::filesystem::exists(path));

    {
        CppSQLite3DB rw;
        rw.open(path);
        rw.execDML("CREATE TABLE t(k INTEGER); INSERT INTO t VALUES(5);");
    }
    ro.openReadOnly(path);
    EXPECT_EQ(simpleCheckedQuery<int>(ro, "SELECT k FROM t"), 5);
    try {
        ro.execDML("INSERT INTO t VALUES(6)");
        ADD_FAILURE() << "write on a read-only connection succeeded";
    } catch (const CppSQLite3Exception& e) {
        EXPECT_EQ(e.errorCode(), 8);  // SQLITE_READONLY
    }
    // The refused insert left the single row in place.
    EXPECT_EQ(simpleCheckedQuery<int>(ro, "SELECT COUNT(*) FROM t"), 1);
}

TEST(CppSQLite3ReadOnlyTest, ImmutableOpenOfAWalFileCreatesNothingBesideIt) {
    TempDir dir;
    const std::string path = dir.file("wal #1?%.sqlite");  // characters a URI would read otherwise
    {
        CppSQLite3DB rw;
        rw.open(path);
        rw.execDML("PRAGMA journal_mode=WAL; CREATE TABLE t(k INTEGER); INSERT INTO t VALUES(7);");
    }
    // Closing the last connection moves the log into the database and removes it. This must hold
    // here, because an immutable open does not look at a log.
    ASSERT_FALSE(boost::filesystem::exists(path + "-wal"));
    CppSQLite3DB ro;
    // A database in WAL mode is normally read with the help of a shared index file; an immutable
    // open takes the file as unchanging and needs none.
    ro.openReadOnlyImmutable(path);
    EXPECT_EQ(simpleCheckedQuery<int>(ro, "SELECT k FROM t"), 7);
    // Closed before the checks, so that a file made while closing would be noticed too.
    ro.close();
    EXPECT_FALSE(boost::filesystem::exists(path + "-wal"));
    EXPECT_FALSE(boost::filesystem::exists(path + "-shm"));
    EXPECT_THROW(ro.openReadOnlyImmutable(dir.file("missing.sqlite")), CppSQLite3Exception);
    EXPECT_FALSE(boost::filesystem::exists(dir.file("missing.sqlite")));
}

}  // namespace
