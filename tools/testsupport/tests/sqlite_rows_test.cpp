// Query rows as text: columns joined in order, NULL told apart from an empty text, rows in the
// query's order, on a file or an open connection.

#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/sqlite_rows.hpp"

#include <gtest/gtest.h>

namespace {

using vexo::testing::rows;
using vexo::testing::scalar;
using Rows = std::vector<std::string>;

TEST(SqliteRows, ColumnsJoinedAndNullWritten) {
    const vexo::testing::ScratchDirectory dir("sqlite-rows");
    const std::string file = dir.file("t.sqlite");
    {
        CppSQLite3DB db;
        db.open(file);
        db.execDML(
            "CREATE TABLE T (Id INTEGER, Name TEXT, Value REAL);"
            "INSERT INTO T VALUES (2, '', 0.5), (1, 'first', NULL), (3, NULL, 2)");
        EXPECT_EQ(rows(db, "SELECT Name FROM T WHERE Id = 1"), Rows{"first"});
    }
    EXPECT_EQ(rows(file, "SELECT Id, Name, Value FROM T ORDER BY Id"), (Rows{"1|first|NULL", "2||0.5", "3|NULL|2.0"}));
    EXPECT_EQ(rows(file, "SELECT Id FROM T WHERE Id > 3"), Rows{});
    EXPECT_EQ(scalar(file, "SELECT Name, Id FROM T ORDER BY Id DESC"), "NULL|3");
    EXPECT_EQ(scalar(file, "SELECT Id FROM T WHERE Id > 3"), "<none>");
}

}  // namespace
