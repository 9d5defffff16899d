// Multi-row inserts of the feature file's large tables.

#include "chunked_insert.hpp"

#include <algorithm>

namespace vexo::io::timsfeature {
namespace {

// Buffers table rows as typed cells in one flat vector and writes them through two prepared
// statements, a kRows-row INSERT for full chunks and a single-row one for the remainder. prepare()
// comes first, since it sets the row width that the index arithmetic uses. Child rows go through
// resolveParents() before sendChunks(), which sends resolved rows only, while flush() sends
// whatever is buffered and resets the counters.
std::string insertText(const std::string& table, const std::string& columns, std::size_t count, std::size_t rows) {
    std::string row = "(";
    for (std::size_t c = 0; c < count; ++c) row += c == 0 ? "?" : ",?";
    row += ")";
    std::string text = "INSERT INTO " + table + " (" + columns + ") VALUES ";
    for (std::size_t r = 0; r < rows; ++r) {
        if (r > 0) text += ',';
        text += row;
    }
    return text;
}

}  // namespace

void ChunkedInsert::prepare(CppSQLite3DB& db, const std::string& table, const std::string& columns, std::size_t count) {
    columns_ = count;
    one_ = db.compileStatement(insertText(table, columns, count, 1));
    chunk_ = db.compileStatement(insertText(table, columns, count, kRows));
    cells_.reserve(kRows * count);
}

void ChunkedInsert::finalize() noexcept {
    for (auto* statement : {&one_, &chunk_}) {
        try {
            statement->finalize();
        } catch (...) {
        }
    }
}

void ChunkedInsert::resolveParents(std::size_t column, std::int64_t firstParentRow) {
    // The cells hold zero-based parent positions, so position 2 with firstParentRow 101 becomes
    // 103. Starting at resolved_ keeps rows of earlier calls from being shifted twice.
    for (std::size_t cell = resolved_ + column - 1; cell < cells_.size(); cell += columns_) {
        cells_[cell].integer += firstParentRow;
    }
    resolved_ = cells_.size();
}

void ChunkedInsert::bindRow(CppSQLite3Statement& statement, int first, std::size_t cell) {
    for (std::size_t c = 0; c < columns_; ++c) {
        const Cell& value = cells_[cell + c];
        const int n = first + static_cast<int>(c);
        switch (value.kind) {
            case Kind::Integer: statement.bindInt64(n, value.integer); break;
            case Kind::Real: statement.bindDouble(n, value.real); break;
            case Kind::Null: statement.bindNull(n); break;
        }
    }
}

std::int64_t ChunkedInsert::send(CppSQLite3DB& db, std::size_t rows) {
    if (rows == kRows) {
        // Parameters count from 1 across the whole statement: with 6 columns, the second row
        // starts at parameter 7.
        for (std::size_t r = 0; r < kRows; ++r)
            bindRow(chunk_, static_cast<int>(r * columns_) + 1, sent_ + r * columns_);
        sent_ += kRows * columns_;
        chunk_.execDML();
        return db.lastRowId();
    }
    for (std::size_t r = 0; r < rows; ++r) {
        bindRow(one_, 1, sent_);
        sent_ += columns_;
        one_.execDML();
    }
    return db.lastRowId();
}

void ChunkedInsert::compact() {
    cells_.erase(cells_.begin(), cells_.begin() + static_cast<std::ptrdiff_t>(sent_));
    // resolved_ counts from the front of cells_, so it shrinks by the erased cells; the minimum
    // keeps the unsigned value from wrapping below zero.
    resolved_ -= std::min(resolved_, sent_);
    sent_ = 0;
}

void ChunkedInsert::sendChunks(CppSQLite3DB& db) {
    while (resolved_ >= sent_ + kRows * columns_) send(db, kRows);
    compact();
}

std::int64_t ChunkedInsert::flush(CppSQLite3DB& db) {
    const std::size_t count = rows();
    if (count == 0) return 0;
    std::int64_t last = 0;
    std::size_t left = count;
    while (left >= kRows) {
        last = send(db, kRows);
        left -= kRows;
    }
    if (left > 0) last = send(db, left);
    clear();
    // For 130 rows sent as 64, 64 and 2 singles, a last id of 630 gives 630 - 130 + 1 = 501.
    return last - static_cast<std::int64_t>(count) + 1;
}

void ChunkedInsert::clear() {
    cells_.clear();
    sent_ = 0;
    resolved_ = 0;
}

}  // namespace vexo::io::timsfeature
