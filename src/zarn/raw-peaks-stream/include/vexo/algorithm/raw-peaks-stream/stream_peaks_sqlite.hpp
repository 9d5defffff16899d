#pragma once
// The raw-peaks stream: every peak of every cluster of an ion-mobility cluster table,
// with its cluster id, written to the table Peaks of an SQLite file of its own so that
// clusters can be inspected outside the program.
//
//   Peaks (ClusterId INT, Rt REAL, K0 REAL, Mz REAL, Intensity REAL, PeakId INT, ParentId INT)
//
// The file is a scratch output written as fast as possible: no journal, no synchronous
// writes, one transaction per 100,000 rows.

#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace vexo {

template <class Map>
class StreamPeaksSQlite;

/// Constructed closed -> Init (open, transaction active) -> writeClusterPeaks ... -> the
/// caller's "COMMIT TRANSACTION" and close (database()). One stream per dump; not thread safe.
template <>
class StreamPeaksSQlite<algorithm::TimsFrameTable> {
public:
    static constexpr std::uint64_t kRowsPerTransaction = 100000;

    StreamPeaksSQlite();
    virtual ~StreamPeaksSQlite();

    /// Prepares the file: a regular file is emptied in place, a missing one created; a symbolic
    /// link or any other kind of file is refused and left alone. Then no journal, no synchronous
    /// writes, the table, and "BEGIN TRANSACTION"; the row counter restarts at 0.
    /// Throws std::runtime_error "StreamSQlite::Init() : <reason>" (logged at ERROR first).
    void Init(const std::string& fileName);
    void createPeaksTable();
    /// One row per peak, PeakId counting from 0 within this call, ParentId -1; commits and
    /// begins a new transaction whenever the row counter reaches a multiple of 100,000.
    /// SQLite failures propagate as CppSQLite3Exception; rows of the open transaction stay
    /// uncommitted.
    void writeClusterPeaks(const algorithm::TimsClusterTable& clusters);

    CppSQLite3DB& database() { return db_; }
    std::uint64_t rowCount() const { return rows_; }
    /// Told the row counter after every intermediate commit (for tests of the rhythm).
    void setCommitObserver(std::function<void(std::uint64_t)> observer) { commitObserver_ = std::move(observer); }

private:
    logging::Logger logger_;
    CppSQLite3DB db_;
    std::uint64_t rows_ = 0;
    std::function<void(std::uint64_t)> commitObserver_;
};

}  // namespace vexo
