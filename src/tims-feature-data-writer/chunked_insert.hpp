#pragma once
// Rows of one table collected and sent to SQLite a chunk at a time: one multi-row INSERT does
// the work of a statement (starting and ending it, updating the AUTOINCREMENT sequence) once
// for kRows rows instead of once per row.

#include "vexo/sqlite/cppsqlite3.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexo::io::timsfeature {

class ChunkedInsert {
public:
    static constexpr std::size_t kRows = 64;

    /// Compiles "INSERT INTO <table> (<columns>) VALUES (?,...)" for one row and for kRows rows;
    /// `count` is the number of columns listed.
    void prepare(CppSQLite3DB& db, const std::string& table, const std::string& columns, std::size_t count);
    /// Finalizes both statements; errors are swallowed.
    void finalize() noexcept;

    // The next cell of the row being added, column by column.
    void add(std::int64_t value) { cells_.push_back(Cell{value, 0.0, Kind::Integer}); }
    void add(double value) { cells_.push_back(Cell{0, value, Kind::Real}); }
    void addNull() { cells_.push_back(Cell{0, 0.0, Kind::Null}); }

    /// Complete rows buffered and not sent yet.
    std::size_t rows() const { return (cells_.size() - sent_) / columns_; }
    bool full() const { return rows() >= kRows; }

    /// In the rows added since the last call, replaces the value of `column` (from 1), the
    /// position of the row's parent among the parent rows just sent, by that parent's row id.
    void resolveParents(std::size_t column, std::int64_t firstParentRow);
    /// Sends the whole chunks among the resolved rows; the rest stays buffered.
    void sendChunks(CppSQLite3DB& db);
    /// Sends every buffered row (all resolved) and returns the row id of the first one: rows
    /// sent together get consecutive ids, as an AUTOINCREMENT table hands them out to a
    /// single writer. Returns 0 when nothing was buffered.
    std::int64_t flush(CppSQLite3DB& db);
    /// Drops the buffered rows (after a failed write).
    void clear();

private:
    enum class Kind : std::uint8_t { Null, Integer, Real };
    struct Cell {
        std::int64_t integer;
        double real;
        Kind kind;
    };

    void bindRow(CppSQLite3Statement& statement, int first, std::size_t cell);
    /// Sends `rows` rows from the first unsent one; returns the row id of the last.
    std::int64_t send(CppSQLite3DB& db, std::size_t rows);
    void compact();

    CppSQLite3Statement one_;
    CppSQLite3Statement chunk_;
    std::size_t columns_ = 1;
    std::vector<Cell> cells_;
    std::size_t sent_ = 0;      ///< cells already sent, at the front of cells_
    std::size_t resolved_ = 0;  ///< cells whose parent placeholders are resolved
};

}  // namespace vexo::io::timsfeature
