#include "temp_dir.hpp"
#include "vexo/sqlite/cppsqlite_tools.hpp"

#include <boost/exception/exception.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using vexo::sqlite::testing::TempDir;

namespace {

class SimpleCheckedQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        db.open(dir.file("tools.sqlite"));
        db.execDML("CREATE TABLE t(k INTEGER, v); INSERT INTO t VALUES(1, '01'), (2, NULL), (3, 'abc'), (3, 'def');");
    }

    std::string errorOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(dynamic_cast<const boost::exception*>(&e), nullptr) << "no error information attached";
            return e.what();
        }
        ADD_FAILURE() << "no exception";
        return {};
    }

    TempDir dir;
    CppSQLite3DB db;
};

TEST_F(SimpleCheckedQueryTest, ConvertsTheSingleValue) {
    EXPECT_EQ(simpleCheckedQuery<int>(db, "SELECT -42"), -42);
    EXPECT_EQ(simpleCheckedQuery<unsigned int>(db, "SELECT 4000000000"), 4000000000u);
    EXPECT_EQ(simpleCheckedQuery<std::int64_t>(db, "SELECT 1099511627776"), 1099511627776ll);
    EXPECT_EQ(simpleCheckedQuery<std::string>(db, "SELECT v FROM t WHERE k = 1"), "01");
    EXPECT_EQ(simpleCheckedQuery<int>(db, "SELECT v FROM t WHERE k = 1"), 1);

    const struct {
        const char* sql;
        bool value;
    } bools[] = {{"SELECT '1'", true}, {"SELECT '0'", false}, {"SELECT '001'", true},
                 {"SELECT '+1'", true}, {"SELECT '-0'", false}, {"SELECT 1", true}};
    for (const auto& b : bools) EXPECT_EQ(simpleCheckedQuery<bool>(db, b.sql), b.value) << b.sql;

    EXPECT_FALSE(simpleCheckedOptionalQuery<int>(db, "SELECT k FROM t WHERE k = 99"));
    EXPECT_EQ(simpleCheckedOptionalQuery<int>(db, "SELECT k FROM t WHERE k = 2").value_or(-1), 2);
}

TEST_F(SimpleCheckedQueryTest, Failures) {
    const std::string empty = "SELECT k FROM t WHERE k = 99";
    EXPECT_EQ(errorOf([&] { simpleCheckedQuery<int>(db, empty); }), "Query result unexpectedly empty: " + empty);
    const std::string null = "SELECT v FROM t WHERE k = 2";
    EXPECT_EQ(errorOf([&] { simpleCheckedOptionalQuery<std::string>(db, null); }),
              "Query result unexpectedly NULL: " + null);
    const std::string text = "SELECT v FROM t WHERE k = 3 AND v = 'abc'";
    EXPECT_EQ(errorOf([&] { simpleCheckedQuery<int>(db, text); }), "Query result has wrong type: " + text);
    EXPECT_EQ(errorOf([&] { simpleCheckedQuery<bool>(db, "SELECT 2"); }), "Query result has wrong type: SELECT 2");
    EXPECT_EQ(errorOf([&] { simpleCheckedQuery<int>(db, "SELECT 4294967296"); }),
              "Query result has wrong type: SELECT 4294967296");
    const std::string two = "SELECT v FROM t WHERE k = 3";
    EXPECT_EQ(errorOf([&] { simpleCheckedQuery<std::string>(db, two); }),
              "Query resulted in more than one result: " + two);
    EXPECT_THROW(simpleCheckedQuery<int>(db, "SELECT * FROM missing"), CppSQLite3Exception);
}

}  // namespace
