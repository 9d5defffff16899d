/*
 * Runs single-value queries with strict checks and builds SQL whose values travel as bound
 * parameters. The checked queries all end in one helper that reads column 0 as text, converts it
 * and steps once more to prove there is no second row; the non-optional forms then turn a missing
 * row into an error. BoundSql grows its SQL, its readable text and its value list side by side,
 * and the order of the values is what ties them to the placeholders when compiled.
 */
#include "vexo/sqlite/cppsqlite_tools.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <boost/lexical_cast.hpp>

#include <stdexcept>
#include <type_traits>

namespace {

/// Whether the conversion wrapped a negative number into an unsigned type ("-1" gives
/// 4294967295): such a value is of the wrong type, not a huge count.
template <class T>
bool wrappedNegative(const std::string& text, const T& value) {
    // bool counts as unsigned in std::is_unsigned, so it is excluded by name. "-0" converts to 0
    // and passes, as nothing wrapped.
    if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
        return !text.empty() && text.front() == '-' && value != 0;
    } else {
        return false;
    }
}

/// Column 0 of the query's single row, checked; the query is left behind that row.
template <class T>
boost::optional<T> singleCheckedValue(CppSQLite3Query& query, const std::string& sql) {
    if (query.eof()) return boost::none;
    if (query.fieldIsNull(0)) VEXO_THROW(std::runtime_error("Query result unexpectedly NULL: " + sql));
    T value{};
    const char* field = query.fieldValue(0);
    const std::string text = field != nullptr ? field : "";
    // The whole text must convert: for int, "42" passes while "3.0", "12 " and a number out of
    // range fail.
    if (!boost::conversion::try_lexical_convert(text, value) || wrappedNegative(text, value)) {
        VEXO_THROW(std::runtime_error("Query result has wrong type: " + sql));
    }
    // The value is already converted here, because the step may invalidate the field's text.
    query.nextRow();
    if (!query.eof()) VEXO_THROW(std::runtime_error("Query resulted in more than one result: " + sql));
    return value;
}

template <class T>
T requireValue(boost::optional<T> value, const std::string& sql) {
    // This tests for presence, not for the value, so a stored 0 or false is returned normally.
    if (!value) VEXO_THROW(std::runtime_error("Query result unexpectedly empty: " + sql));
    return std::move(*value);
}

/// Resets a statement when leaving the scope, whatever the outcome.
class ResetOnExit {
public:
    explicit ResetOnExit(CppSQLite3Statement& statement) : statement_(statement) {}
    ~ResetOnExit() {
        try {
            statement_.reset();
        } catch (...) {
            // The step's own error (if any) is the one to report.
        }
    }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    CppSQLite3Statement& statement_;
};

}  // namespace

BoundSql BoundSql::value(std::int64_t number) {
    BoundSql piece("?");
    piece.shown_ = std::to_string(number);
    piece.values_.emplace_back(number);
    return piece;
}

BoundSql BoundSql::value(double number, const std::string& shown) {
    BoundSql piece("?");
    piece.shown_ = shown;
    piece.values_.emplace_back(number);
    return piece;
}

BoundSql BoundSql::value(const std::string& text) {
    BoundSql piece("?");
    piece.shown_ = "'";
    // Quotes are doubled only in the shown text, so O'Brien is shown as 'O''Brien' while the bound
    // value stays unescaped.
    for (char c : text) piece.shown_ += c == '\'' ? std::string("''") : std::string(1, c);
    piece.shown_ += "'";
    piece.values_.emplace_back(text);
    return piece;
}

BoundSql& BoundSql::operator+=(const BoundSql& other) {
    sql_ += other.sql_;
    shown_ += other.shown_;
    // Values are appended in the same order as the SQL text, so the nth value keeps belonging to
    // the nth "?".
    values_.insert(values_.end(), other.values_.begin(), other.values_.end());
    return *this;
}

CppSQLite3Statement BoundSql::compile(CppSQLite3DB& db) const {
    CppSQLite3Statement statement = db.compileStatement(sql_);
    // SQLite numbers parameters from 1. A text piece must not bring a "?" of its own, since that
    // would take a number and shift the values after it.
    int parameter = 1;
    for (const Value& value : values_) {
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            statement.bindInt64(parameter++, *number);
        } else if (const auto* real = std::get_if<double>(&value)) {
            statement.bindDouble(parameter++, *real);
        } else {
            statement.bindString(parameter++, std::get<std::string>(value));
        }
    }
    return statement;
}

int execScalar(CppSQLite3DB& db, const BoundSql& sql, int nullValue) {
    CppSQLite3Statement statement = sql.compile(db);
    CppSQLite3Query query = statement.execQuery();
    // Only the first row is looked at; unlike the checked queries, further rows are no error.
    if (query.eof() || query.numFields() < 1) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid scalar query");
    return query.getIntField(0, nullValue);
}

template <class T>
boost::optional<T> simpleCheckedOptionalQuery(CppSQLite3DB& db, const std::string& sql) {
    CppSQLite3Query query = db.execQuery(sql);
    return singleCheckedValue<T>(query, sql);
}

template <class T>
T simpleCheckedQuery(CppSQLite3DB& db, const std::string& sql) {
    return requireValue(simpleCheckedOptionalQuery<T>(db, sql), sql);
}

template <class T>
boost::optional<T> simpleCheckedOptionalQuery(CppSQLite3Statement& statement, const std::string& sql) {
    // Declared before the query so that it is destroyed after it, and so that the reset also
    // happens when execQuery throws.
    ResetOnExit reset(statement);
    CppSQLite3Query query = statement.execQuery();
    return singleCheckedValue<T>(query, sql);
}

template <class T>
T simpleCheckedQuery(CppSQLite3Statement& statement, const std::string& sql) {
    return requireValue(simpleCheckedOptionalQuery<T>(statement, sql), sql);
}

template <class T>
boost::optional<T> simpleCheckedOptionalQuery(CppSQLite3DB& db, const std::string& sql,
                                              const std::vector<std::string>& textParameters) {
    CppSQLite3Statement statement = db.compileStatement(sql);
    for (std::size_t i = 0; i < textParameters.size(); ++i) {
        statement.bindString(static_cast<int>(i + 1), textParameters[i]);
    }
    return simpleCheckedOptionalQuery<T>(statement, sql);
}

template <class T>
T simpleCheckedQuery(CppSQLite3DB& db, const std::string& sql, const std::vector<std::string>& textParameters) {
    return requireValue(simpleCheckedOptionalQuery<T>(db, sql, textParameters), sql);
}

// The templates are defined only here, so this must follow their definitions, and a further result
// type has to be added to the macro's list or its callers fail to link.
VEXO_SQLITE_CHECKED_QUERY_TYPES(template)
