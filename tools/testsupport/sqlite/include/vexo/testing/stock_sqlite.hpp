#pragma once
// A connection through SQLite's own "unix" VFS, past the program's rule for the files SQLite
// keeps beside a database: for tests that make the files another user would plant, show that
// such a file takes effect without the rule, and read what a run left as SQLite itself reads it.
//
//   #include "vexo/testing/stock_sqlite.hpp"   // target: testsupport-sqlite
//
//   vexo::testing::StockSqlite db("x.sqlite");          // or "file:x.sqlite?immutable=1"
//   db.exec("PRAGMA journal_mode=WAL");
//   db.value("SELECT COUNT(*) FROM t");                 // "60"

#include <sqlite3.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexo::testing {

class StockSqlite {
public:
    /// Opens `name` (a path or a "file:" URI) with `flags`; throws std::runtime_error.
    explicit StockSqlite(const std::string& name, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
        if (sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_URI, "unix") != SQLITE_OK) {
            const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "no memory";
            sqlite3_close(db_);
            throw std::runtime_error("cannot open " + name + ": " + message);
        }
    }
    ~StockSqlite() { sqlite3_close(db_); }
    StockSqlite(const StockSqlite&) = delete;
    StockSqlite& operator=(const StockSqlite&) = delete;

    /// Runs every statement of `sql`; throws std::runtime_error.
    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string text = message != nullptr ? message : "";
            sqlite3_free(message);
            throw std::runtime_error(sql + ": " + text);
        }
    }
    /// Each row as its columns joined by '|', a NULL column written "NULL".
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        query(sql, [&](sqlite3_stmt* statement) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                if (i > 0) row += '|';
                const auto* text = sqlite3_column_text(statement, i);
                row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
            }
            out.push_back(std::move(row));
            return true;
        });
        return out;
    }
    /// The first column of the first row as text; empty where there is none or it is NULL.
    std::string value(const std::string& sql) {
        std::string first;
        query(sql, [&](sqlite3_stmt* statement) {
            if (const auto* text = sqlite3_column_text(statement, 0)) first = reinterpret_cast<const char*>(text);
            return false;
        });
        return first;
    }

private:
    /// Steps through the rows of `sql`, calling `onRow` on each while it returns true; throws
    /// std::runtime_error.
    void query(const std::string& sql, const std::function<bool(sqlite3_stmt*)>& onRow) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
        }
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW && onRow(statement)) {
        }
        const std::string error = sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sql + ": " + error);
    }

    sqlite3* db_ = nullptr;
};

}  // namespace vexo::testing
