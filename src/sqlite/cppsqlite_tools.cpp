#include "vexo/sqlite/cppsqlite_tools.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <boost/lexical_cast.hpp>

#include <stdexcept>

template <class T>
boost::optional<T> simpleCheckedOptionalQuery(CppSQLite3DB& db, const std::string& sql) {
    CppSQLite3Query query = db.execQuery(sql);
    if (query.eof()) return boost::none;
    if (query.fieldIsNull(0)) VEXO_THROW(std::runtime_error("Query result unexpectedly NULL: " + sql));
    T value{};
    const char* text = query.fieldValue(0);
    if (!boost::conversion::try_lexical_convert(std::string(text != nullptr ? text : ""), value)) {
        VEXO_THROW(std::runtime_error("Query result has wrong type: " + sql));
    }
    query.nextRow();
    if (!query.eof()) VEXO_THROW(std::runtime_error("Query resulted in more than one result: " + sql));
    return value;
}

template <class T>
T simpleCheckedQuery(CppSQLite3DB& db, const std::string& sql) {
    boost::optional<T> value = simpleCheckedOptionalQuery<T>(db, sql);
    if (!value) VEXO_THROW(std::runtime_error("Query result unexpectedly empty: " + sql));
    return *value;
}

template boost::optional<int> simpleCheckedOptionalQuery<int>(CppSQLite3DB&, const std::string&);
template boost::optional<unsigned int> simpleCheckedOptionalQuery<unsigned int>(CppSQLite3DB&, const std::string&);
template boost::optional<std::int64_t> simpleCheckedOptionalQuery<std::int64_t>(CppSQLite3DB&, const std::string&);
template boost::optional<bool> simpleCheckedOptionalQuery<bool>(CppSQLite3DB&, const std::string&);
template boost::optional<std::string> simpleCheckedOptionalQuery<std::string>(CppSQLite3DB&, const std::string&);
template int simpleCheckedQuery<int>(CppSQLite3DB&, const std::string&);
template unsigned int simpleCheckedQuery<unsigned int>(CppSQLite3DB&, const std::string&);
template std::int64_t simpleCheckedQuery<std::int64_t>(CppSQLite3DB&, const std::string&);
template bool simpleCheckedQuery<bool>(CppSQLite3DB&, const std::string&);
template std::string simpleCheckedQuery<std::string>(CppSQLite3DB&, const std::string&);
