#pragma once
// Single-value queries with checked results.

#include "vexo/sqlite/cppsqlite3.hpp"

#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <vector>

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

extern template boost::optional<int> simpleCheckedOptionalQuery<int>(CppSQLite3DB&, const std::string&);
extern template boost::optional<unsigned int> simpleCheckedOptionalQuery<unsigned int>(CppSQLite3DB&,
                                                                                        const std::string&);
extern template boost::optional<std::int64_t> simpleCheckedOptionalQuery<std::int64_t>(CppSQLite3DB&,
                                                                                        const std::string&);
extern template boost::optional<bool> simpleCheckedOptionalQuery<bool>(CppSQLite3DB&, const std::string&);
extern template boost::optional<std::string> simpleCheckedOptionalQuery<std::string>(CppSQLite3DB&,
                                                                                      const std::string&);
extern template int simpleCheckedQuery<int>(CppSQLite3DB&, const std::string&);
extern template unsigned int simpleCheckedQuery<unsigned int>(CppSQLite3DB&, const std::string&);
extern template std::int64_t simpleCheckedQuery<std::int64_t>(CppSQLite3DB&, const std::string&);
extern template bool simpleCheckedQuery<bool>(CppSQLite3DB&, const std::string&);
extern template std::string simpleCheckedQuery<std::string>(CppSQLite3DB&, const std::string&);
extern template boost::optional<int> simpleCheckedOptionalQuery<int>(CppSQLite3Statement&, const std::string&);
extern template int simpleCheckedQuery<int>(CppSQLite3Statement&, const std::string&);
extern template boost::optional<int> simpleCheckedOptionalQuery<int>(CppSQLite3DB&, const std::string&,
                                                                        const std::vector<std::string>&);
extern template int simpleCheckedQuery<int>(CppSQLite3DB&, const std::string&, const std::vector<std::string>&);
extern template boost::optional<unsigned int> simpleCheckedOptionalQuery<unsigned int>(CppSQLite3Statement&, const std::string&);
extern template unsigned int simpleCheckedQuery<unsigned int>(CppSQLite3Statement&, const std::string&);
extern template boost::optional<unsigned int> simpleCheckedOptionalQuery<unsigned int>(CppSQLite3DB&, const std::string&,
                                                                        const std::vector<std::string>&);
extern template unsigned int simpleCheckedQuery<unsigned int>(CppSQLite3DB&, const std::string&, const std::vector<std::string>&);
extern template boost::optional<std::int64_t> simpleCheckedOptionalQuery<std::int64_t>(CppSQLite3Statement&, const std::string&);
extern template std::int64_t simpleCheckedQuery<std::int64_t>(CppSQLite3Statement&, const std::string&);
extern template boost::optional<std::int64_t> simpleCheckedOptionalQuery<std::int64_t>(CppSQLite3DB&, const std::string&,
                                                                        const std::vector<std::string>&);
extern template std::int64_t simpleCheckedQuery<std::int64_t>(CppSQLite3DB&, const std::string&, const std::vector<std::string>&);
extern template boost::optional<bool> simpleCheckedOptionalQuery<bool>(CppSQLite3Statement&, const std::string&);
extern template bool simpleCheckedQuery<bool>(CppSQLite3Statement&, const std::string&);
extern template boost::optional<bool> simpleCheckedOptionalQuery<bool>(CppSQLite3DB&, const std::string&,
                                                                        const std::vector<std::string>&);
extern template bool simpleCheckedQuery<bool>(CppSQLite3DB&, const std::string&, const std::vector<std::string>&);
extern template boost::optional<std::string> simpleCheckedOptionalQuery<std::string>(CppSQLite3Statement&, const std::string&);
extern template std::string simpleCheckedQuery<std::string>(CppSQLite3Statement&, const std::string&);
extern template boost::optional<std::string> simpleCheckedOptionalQuery<std::string>(CppSQLite3DB&, const std::string&,
                                                                        const std::vector<std::string>&);
extern template std::string simpleCheckedQuery<std::string>(CppSQLite3DB&, const std::string&, const std::vector<std::string>&);
