#pragma once
// A cell that should hold a number, read whatever its storage class, with the text messages
// quote it by.

#include "vexo/sqlite/cppsqlite3.hpp"

#include <optional>
#include <string>

struct CellNumber {
    std::optional<double> value;  ///< none for NULL, a blob, or text that is no number
    std::string shown;            ///< the number, 'the text', "(a blob of N bytes)" or "NULL"
};

/// The cell in `column` of the query's current row: an integer or real as it is, text read as a
/// number without the locale.
CellNumber cellNumber(const CppSQLite3Query& row, int column);
