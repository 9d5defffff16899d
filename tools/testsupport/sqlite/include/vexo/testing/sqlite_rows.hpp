#pragma once
// The rows of a query as text, for tests that check what a writer put into an SQLite file.
//
//   #include "vexo/testing/sqlite_rows.hpp"   // target: testsupport-sqlite
//
//   EXPECT_EQ(vexo::testing::rows(file, "SELECT Id, Name FROM T ORDER BY Id"),
//             (std::vector<std::string>{"1|first", "2|NULL"}));
//   EXPECT_EQ(vexo::testing::scalar(file, "PRAGMA integrity_check"), "ok");

#include "vexo/sqlite/cppsqlite3.hpp"

#include <string>
#include <vector>

namespace vexo::testing {

/// Each row of the query as its column texts joined by '|', a NULL column written "NULL".
inline std::vector<std::string> rows(CppSQLite3DB& db, const std::string& sql) {
    std::vector<std::string> out;
    for (auto q = db.execQuery(sql); !q.eof(); q.nextRow()) {
        std::string row;
        for (int i = 0; i < q.numFields(); ++i) {
            if (i > 0) row += '|';
            row += q.fieldIsNull(i) ? "NULL" : q.fieldValue(i);
        }
        out.push_back(std::move(row));
    }
    return out;
}

/// The same on the database file, opened for this query only.
inline std::vector<std::string> rows(const std::string& file, const std::string& sql) {
    CppSQLite3DB db;
    db.open(file);
    return rows(db, sql);
}

/// The first row as rows() writes it; "<none>" when there is no row.
inline std::string scalar(const std::string& file, const std::string& sql) {
    const auto all = rows(file, sql);
    return all.empty() ? "<none>" : all.front();
}

}  // namespace vexo::testing
