/*
 * Turns one column of the current query row into a number, where it has one, and a text to show,
 * chosen by the storage type SQLite reports.
 */
#include "vexo/sqlite/cell_number.hpp"

#include "vexo/sys/parse_number.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

CellNumber cellNumber(const CppSQLite3Query& row, int column) {
    CellNumber cell;
    switch (row.fieldDataType(column)) {
        case SQLITE_NULL: cell.shown = "NULL"; break;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            // Integers are read as double too, so beyond 2^53 they may be rounded.
            cell.value = row.getFloatField(column);
            cell.shown = fmt::format("{}", *cell.value);
            break;
        case SQLITE_TEXT: {
            const std::string text = row.getStringField(column);
            cell.value = vexo::sys::parseNumber<double>(text);
            cell.shown = "'" + text + "'";
            break;
        }
        default: {
            int length = 0;
            // Called for the length alone; value stays unset.
            row.getBlobField(column, length);
            cell.shown = fmt::format("(a blob of {} bytes)", length);
        }
    }
    return cell;
}
