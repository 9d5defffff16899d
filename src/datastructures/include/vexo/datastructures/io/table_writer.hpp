#pragma once
// Tables as indented tab-separated text, for diagnostic log records.

#include "vexo/datastructures/table/table.hpp"

#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>

namespace vexo::algorithm {

namespace table_writer_detail {

/// The column name of a tag: its type name without the tag namespace
/// ("Intensity", "FWHM<MZ>"); names outside the tag namespace stay whole.
std::string columnName(const std::type_info& tag);

/// Raises the nesting level by one and returns the indentation of the new level;
/// a negative level logs an error and throws std::runtime_error.
std::string enterLevel(int& nestedLevel);

template <class T>
void writeValue(std::ostream& os, const T& v) {
    if constexpr (std::is_same_v<T, bool>) os << (v ? '1' : '0');
    else os << v;
}

/// Writes the table as tab-separated lines: an optional header line of column
/// names, then one line per row. The caller's counter nestedLevel is increased by
/// one (the outermost call passes -1); each level indents two blanks deeper.
/// Values use the stream's format flags and precision.
template <class... Attrs>
void writeTable(std::ostream& os, const TableC<Attrs...>& table, bool writeHeader, int& nestedLevel) {
    const std::string indent = enterLevel(nestedLevel);
    if (writeHeader) {
        std::string line;
        ((line += columnName(typeid(typename Attrs::tag)), line += '\t'), ...);
        line.pop_back();
        os << indent << line << '\n';
    }
    for (std::size_t i = 0; i < table.size(); ++i) {
        std::ostringstream row;
        row.flags(os.flags());
        row.precision(os.precision());
        ((writeValue(row, table.template value<typename Attrs::tag>(i)), row << '\t'), ...);
        std::string text = row.str();
        text.pop_back();
        os << indent << text << '\n';
    }
}

}  // namespace table_writer_detail

}  // namespace vexo::algorithm
