#pragma once
// Single-value queries with checked results, and a prepared statement's run that resets it.

#include "vexo/sqlite/cppsqlite3.hpp"

#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <vector>

/// Runs a prepared statement and resets it when the caller no longer needs the row, so that no
/// read transaction stays open between calls. The statement must outlive the run.
class StatementRun {
public:
    explicit StatementRun(CppSQLite3Statement& statement) : statement_(statement), query_(statement.execQuery()) {}
    StatementRun(const StatementRun&) = delete;
    StatementRun& operator=(const StatementRun&) = delete;
    ~StatementRun() {
        try {
            statement_.reset();
        } catch (...) {
        }
    }
    CppSQLite3Query& query() { return query_; }

private:
    CppSQLite3Statement& statement_;
    CppSQLite3Query query_;
};

/// Column 0 of the query's single row converted to T (int, unsigned int,
/// std::int64_t, bool, std::string); nothing when there is no row. Throws
/// std::runtime_error for a NULL value ("Query result unexpectedly NULL: "), a
/// value that does not convert ("Query result has wrong type: ") and a second
/// row ("Query resulted in more than one result: "), each followed by the SQL.
template <class T>
boost::optional<T> simpleCheckedOptionalQuery(CppSQLite3DB& db, const std::string& sql);

/// As simpleCheckedOptionalQuery; no row throws "Query result unexpectedly empty: " + the SQL.
template <class T>
T simpleCheckedQuery(CppSQLite3DB& db, const std::string& sql);

/// The same checks on a prepared statement whose parameters are bound already;
/// `sql` is its text for the messages. The statement is reset afterwards (its
/// bindings stay), also when a check fails.
template <class T>
boost::optional<T> simpleCheckedOptionalQuery(CppSQLite3Statement& statement, const std::string& sql);
template <class T>
T simpleCheckedQuery(CppSQLite3Statement& statement, const std::string& sql);

/// The same checks on `sql` with the texts bound, in order, to its parameters 1, 2, ...
template <class T>
boost::optional<T> simpleCheckedOptionalQuery(CppSQLite3DB& db, const std::string& sql,
                                              const std::vector<std::string>& textParameters);
template <class T>
T simpleCheckedQuery(CppSQLite3DB& db, const std::string& sql, const std::vector<std::string>& textParameters);

// Built once in the library for int, unsigned int, std::int64_t, bool and std::string.
#define VEXO_SQLITE_CHECKED_QUERIES(prefix, T)                                                                        \
    prefix boost::optional<T> simpleCheckedOptionalQuery<T>(CppSQLite3DB&, const std::string&);                       \
    prefix T simpleCheckedQuery<T>(CppSQLite3DB&, const std::string&);                                                \
    prefix boost::optional<T> simpleCheckedOptionalQuery<T>(CppSQLite3Statement&, const std::string&);                \
    prefix T simpleCheckedQuery<T>(CppSQLite3Statement&, const std::string&);                                         \
    prefix boost::optional<T> simpleCheckedOptionalQuery<T>(CppSQLite3DB&, const std::string&,                        \
                                                            const std::vector<std::string>&);                         \
    prefix T simpleCheckedQuery<T>(CppSQLite3DB&, const std::string&, const std::vector<std::string>&);

#define VEXO_SQLITE_CHECKED_QUERY_TYPES(prefix)       \
    VEXO_SQLITE_CHECKED_QUERIES(prefix, int)          \
    VEXO_SQLITE_CHECKED_QUERIES(prefix, unsigned int) \
    VEXO_SQLITE_CHECKED_QUERIES(prefix, std::int64_t) \
    VEXO_SQLITE_CHECKED_QUERIES(prefix, bool)         \
    VEXO_SQLITE_CHECKED_QUERIES(prefix, std::string)

VEXO_SQLITE_CHECKED_QUERY_TYPES(extern template)
