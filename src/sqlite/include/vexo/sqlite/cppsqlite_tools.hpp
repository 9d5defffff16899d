#pragma once
// Single-value queries with checked results, a prepared statement's run that resets it, and
// SQL whose values are bound as statement parameters.

#include "vexo/sqlite/cppsqlite3.hpp"

#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <variant>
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

/// SQL put together from pieces whose values are bound as statement parameters, never spliced
/// into the text: `sql` holds a "?" in the place of each value, `shown` the same text with the
/// values written in, for messages and logs.
///
///   const BoundSql where = BoundSql(" WHERE Polarity = ") + BoundSql::value("+");
///   CppSQLite3Statement statement = (BoundSql("SELECT Id FROM Frames") + where).compile(db);
class BoundSql {
public:
    using Value = std::variant<std::int64_t, double, std::string>;

    /// Text without values.
    BoundSql(const char* text = "") : sql_(text), shown_(text) {}
    BoundSql(const std::string& text) : sql_(text), shown_(text) {}

    /// One value, shown as a number...
    static BoundSql value(std::int64_t number);
    /// ... as the given text (say, a number with the digits it has always been written with) ...
    static BoundSql value(double number, const std::string& shown);
    /// ... or as a quoted SQL literal.
    static BoundSql value(const std::string& text);

    BoundSql& operator+=(const BoundSql& other);
    friend BoundSql operator+(BoundSql left, const BoundSql& right) { return left += right; }

    const std::string& sql() const { return sql_; }
    const std::string& shown() const { return shown_; }
    const std::vector<Value>& values() const { return values_; }

    /// The statement of the text with the values bound, in order, to its parameters 1, 2, ...
    CppSQLite3Statement compile(CppSQLite3DB& db) const;

private:
    std::string sql_;
    std::string shown_;
    std::vector<Value> values_;
};

/// As CppSQLite3DB::execScalar, with the values bound: column 0 of the first row as int,
/// `nullValue` for NULL; CppSQLite3Exception "Invalid scalar query" without a row.
int execScalar(CppSQLite3DB& db, const BoundSql& sql, int nullValue = 0);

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
#define VEXO_SQLITE_CHECKED_QUERIES(prefix, T)                                                         \
    prefix boost::optional<T> simpleCheckedOptionalQuery<T>(CppSQLite3DB&, const std::string&);        \
    prefix T simpleCheckedQuery<T>(CppSQLite3DB&, const std::string&);                                 \
    prefix boost::optional<T> simpleCheckedOptionalQuery<T>(CppSQLite3Statement&, const std::string&); \
    prefix T simpleCheckedQuery<T>(CppSQLite3Statement&, const std::string&);                          \
    prefix boost::optional<T> simpleCheckedOptionalQuery<T>(CppSQLite3DB&, const std::string&,         \
                                                            const std::vector<std::string>&);          \
    prefix T simpleCheckedQuery<T>(CppSQLite3DB&, const std::string&, const std::vector<std::string>&);

#define VEXO_SQLITE_CHECKED_QUERY_TYPES(prefix)       \
    VEXO_SQLITE_CHECKED_QUERIES(prefix, int)          \
    VEXO_SQLITE_CHECKED_QUERIES(prefix, unsigned int) \
    VEXO_SQLITE_CHECKED_QUERIES(prefix, std::int64_t) \
    VEXO_SQLITE_CHECKED_QUERIES(prefix, bool)         \
    VEXO_SQLITE_CHECKED_QUERIES(prefix, std::string)

VEXO_SQLITE_CHECKED_QUERY_TYPES(extern template)
