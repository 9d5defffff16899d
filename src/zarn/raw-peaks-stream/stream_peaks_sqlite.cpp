/*
 * Dumps the peaks of cluster tables as rows of one SQLite table, giving up crash protection for
 * speed. Init empties or refuses the target path, opens the database, creates the table and begins
 * a transaction; writeClusterPeaks then inserts inside that transaction and renews it at
 * intervals. The row counter is a member, so the commit rhythm runs on across calls. The last
 * transaction stays open until the caller commits it through database().
 */
#include "vexo/algorithm/raw-peaks-stream/stream_peaks_sqlite.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace vexo {

namespace tags = algorithm::tags;

namespace {

/// Empties an existing regular file in place; refuses links and other kinds of files.
/// Returns an empty text on success, else the reason.
std::string prepareFile(const std::string& fileName) {
    struct stat st {};
    if (::lstat(fileName.c_str(), &st) != 0) {
        // errno is copied first because building the message could change it.
        const int error = errno;
        // A missing file counts as success: Init's open creates it afterwards.
        if (error == ENOENT) return {};
        return fileName + ": " + std::strerror(error);
    }
    if (S_ISLNK(st.st_mode)) return fileName + " is a symbolic link";
    if (!S_ISREG(st.st_mode)) return fileName + " is not a regular file";
    // O_NOFOLLOW makes the open fail if the path has become a link since lstat, and the fstat
    // below judges the opened file itself instead of the path.
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return fileName + ": " + std::strerror(error);
    }
    struct stat opened {};
    std::string reason;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        reason = fileName + " is not a regular file";
    } else if (::ftruncate(fd, 0) != 0) {
        const int error = errno;
        reason = fileName + ": " + std::strerror(error);
    }
    ::close(fd);
    return reason;
}

}  // namespace

StreamPeaksSQlite<algorithm::TimsFrameTable>::StreamPeaksSQlite()
    : logger_(logging::Logger::getLogger("vexo.algorithm.clustering.tims.io")) {}

StreamPeaksSQlite<algorithm::TimsFrameTable>::~StreamPeaksSQlite() = default;

void StreamPeaksSQlite<algorithm::TimsFrameTable>::Init(const std::string& fileName) {
    const std::string refused = prepareFile(fileName);
    if (!refused.empty()) {
        VEXO_LOG_ERROR(logger_) << refused;
        VEXO_THROW(std::runtime_error("StreamSQlite::Init() : " + refused));
    }
    try {
        db_.open(fileName);
        db_.execDML("PRAGMA journal_mode=OFF");
        db_.execDML("PRAGMA synchronous=OFF");
        // A plain CREATE TABLE works only because prepareFile has emptied the file; an earlier
        // Peaks table would make it fail.
        createPeaksTable();
        db_.execDML("BEGIN TRANSACTION");
    } catch (const CppSQLite3Exception& e) {
        VEXO_LOG_ERROR(logger_) << e.errorMessage();
        VEXO_THROW(std::runtime_error(std::string("StreamSQlite::Init() : ") + e.errorMessage()));
    }
    rows_ = 0;
}

void StreamPeaksSQlite<algorithm::TimsFrameTable>::createPeaksTable() {
    db_.execDML(
        "CREATE TABLE Peaks ("
        "ClusterId INT,"
        "Rt REAL,"
        "K0 REAL,"
        "Mz REAL,"
        "Intensity REAL,"
        "PeakId INT,"
        "ParentId INT);");
}

void StreamPeaksSQlite<algorithm::TimsFrameTable>::writeClusterPeaks(const algorithm::TimsClusterTable& clusters) {
    CppSQLite3Statement insert = db_.compileStatement("INSERT INTO Peaks VALUES (?,?,?,?,?,?,?)");
    const auto& ids = clusters.getColumn<tags::ID>();
    const auto& peakLists = clusters.getColumn<tags::Peaklist>();
    // Declared outside the cluster loop, so numbers run on from cluster to cluster; a cluster
    // without peaks uses none.
    std::int64_t peakId = 0;
    for (std::size_t row = 0; row < clusters.size(); ++row) {
        const auto& peaks = peakLists[row];
        const auto& rt = peaks.getColumn<tags::RT>();
        const auto& mobility = peaks.getColumn<tags::Mobility>();
        const auto& mz = peaks.getColumn<tags::MZ>();
        const auto& intensity = peaks.getColumn<tags::Intensity>();
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            insert.bindInt64(1, ids[row]);
            insert.bindDouble(2, static_cast<double>(rt[i]));
            insert.bindDouble(3, static_cast<double>(mobility[i]));
            insert.bindDouble(4, mz[i]);
            insert.bindDouble(5, static_cast<double>(intensity[i]));
            insert.bindInt64(6, peakId);
            insert.bindInt64(7, -1);
            insert.execDML();
            insert.reset();
            ++rows_;
            // Tests the member counter: if one call ends at 250,000 rows, the next commit comes
            // after 50,000 rows of the following call.
            if (rows_ % kRowsPerTransaction == 0) {
                db_.execDML("COMMIT TRANSACTION");
                db_.execDML("BEGIN TRANSACTION");
                if (commitObserver_) commitObserver_(rows_);
            }
            ++peakId;
        }
    }
}

}  // namespace vexo
