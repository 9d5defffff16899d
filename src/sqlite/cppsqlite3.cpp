#include "vexo/sqlite/cppsqlite3.hpp"

#include "trusted_vfs.hpp"
#include "vexo/sys/descriptor_path.hpp"
#include "vexo/sys/regular_file.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

namespace {

std::string exceptionText(int code, const char* message, bool deleteMessage) {
    std::string text;
    if (char* formatted = sqlite3_mprintf("%s[%d]: %s", CppSQLite3Exception::errorCodeAsString(code), code,
                                          message != nullptr ? message : "")) {
        text = formatted;
        sqlite3_free(formatted);
    }
    if (deleteMessage && message != nullptr) sqlite3_free(const_cast<char*>(message));
    return text;
}

[[noreturn]] void throwOwn(const char* text) { throw CppSQLite3Exception(CPPSQLITE_ERROR, text); }

using vexo::sqlite::detail::forgetRefusal;

/// The failure `code` (extended: `extendedCode`) of an SQLite call with SQLite's `message`, naming
/// the file the wrapper's VFS refused if that made the call fail: "<message> ('<file>' has 2
/// links; SQLite does not use it)".
CppSQLite3Exception sqliteFailure(int code, int extendedCode, const char* message, bool deleteMessage = false) {
    const std::string refused = vexo::sqlite::detail::takeRefusal(extendedCode);
    if (refused.empty()) return CppSQLite3Exception(code, message, deleteMessage);
    const std::string text = std::string(message != nullptr ? message : "") + " (" + refused + ")";
    if (deleteMessage && message != nullptr) sqlite3_free(const_cast<char*>(message));
    CppSQLite3Exception failure(code, text.c_str());
    failure.markRefusedFile();
    return failure;
}

/// The failure `code` of a call on the connection `db`.
CppSQLite3Exception sqliteFailure(sqlite3* db, int code, const char* message, bool deleteMessage = false) {
    return sqliteFailure(code, db != nullptr ? sqlite3_extended_errcode(db) : code, message, deleteMessage);
}

void checkBound(int rc, const char* failureText) {
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, failureText);
}

/// The name with its directory as the file system resolves it, for an open with
/// SQLITE_OPEN_NOFOLLOW: SQLite refuses a symbolic link anywhere on the path, while only one at
/// the file's own name is to be refused (an acquisition given through a linked directory is
/// the user's choice). Unchanged where the directory cannot be resolved: the open then fails on
/// it.
std::string withPhysicalDirectory(const std::string& fileName) {
    // A name SQLite reads as no file, or as a URI, stays as it is.
    if (fileName.empty() || fileName == ":memory:" || fileName.rfind("file:", 0) == 0) return fileName;
    // Reached through a directory's descriptor (a run's work directory): the directory itself,
    // whatever its name is by now.
    if (vexo::sys::isThroughDescriptor(fileName)) return fileName;
    const std::filesystem::path name(fileName);
    std::error_code ec;
    const auto directory = std::filesystem::canonical(name.has_parent_path() ? name.parent_path() : ".", ec);
    if (ec || !name.has_filename()) return fileName;
    return (directory / name.filename()).string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CppSQLite3Exception::CppSQLite3Exception(int errorCode, const char* errorMessage, bool deleteMessage)
    : std::runtime_error(exceptionText(errorCode, errorMessage, deleteMessage)), code_(errorCode) {}

const char* CppSQLite3Exception::errorCodeAsString(int errorCode) {
    switch (errorCode) {
        case SQLITE_OK: return "SQLITE_OK";
        case SQLITE_ERROR: return "SQLITE_ERROR";
        case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
        case SQLITE_PERM: return "SQLITE_PERM";
        case SQLITE_ABORT: return "SQLITE_ABORT";
        case SQLITE_BUSY: return "SQLITE_BUSY";
        case SQLITE_LOCKED: return "SQLITE_LOCKED";
        case SQLITE_NOMEM: return "SQLITE_NOMEM";
        case SQLITE_READONLY: return "SQLITE_READONLY";
        case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
        case SQLITE_IOERR: return "SQLITE_IOERR";
        case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
        case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
        case SQLITE_FULL: return "SQLITE_FULL";
        case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
        case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
        case SQLITE_EMPTY: return "SQLITE_EMPTY";
        case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
        case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
        case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
        case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
        case SQLITE_MISUSE: return "SQLITE_MISUSE";
        case SQLITE_NOLFS: return "SQLITE_NOLFS";
        case SQLITE_AUTH: return "SQLITE_AUTH";
        case SQLITE_FORMAT: return "SQLITE_FORMAT";
        case SQLITE_RANGE: return "SQLITE_RANGE";
        case SQLITE_ROW: return "SQLITE_ROW";
        case SQLITE_DONE: return "SQLITE_DONE";
        case CPPSQLITE_ERROR: return "CPPSQLITE_ERROR";
        default: return "UNKNOWN_ERROR";
    }
}

// ---------------------------------------------------------------------------------------------

CppSQLite3Query::CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool ownsStatement)
    : db_(db), stmt_(stmt), eof_(eof), cols_(sqlite3_column_count(stmt)), owns_(ownsStatement) {}

CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      eof_(other.eof_),
      cols_(other.cols_),
      owns_(other.owns_) {}

CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) noexcept {
    if (this != &other) {
        try {
            finalize();
        } catch (...) {
        }
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        eof_ = other.eof_;
        cols_ = other.cols_;
        owns_ = other.owns_;
    }
    return *this;
}

CppSQLite3Query::~CppSQLite3Query() {
    try {
        finalize();
    } catch (...) {
    }
}

void CppSQLite3Query::checkVM() const {
    if (stmt_ == nullptr) throwOwn("Null Virtual Machine pointer");
}

void CppSQLite3Query::checkIndex(int n) const {
    if (n < 0 || n > cols_ - 1) throwOwn("Invalid field index requested");
}

bool CppSQLite3Query::eof() const {
    checkVM();
    return eof_;
}

void CppSQLite3Query::nextRow() {
    checkVM();
    forgetRefusal();
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
        eof_ = true;
    } else if (rc == SQLITE_ROW) {
        eof_ = false;
    } else {
        const int result = owns_ ? sqlite3_finalize(stmt_) : sqlite3_reset(stmt_);
        stmt_ = nullptr;
        throw sqliteFailure(db_, result, sqlite3_errmsg(db_));
    }
}

void CppSQLite3Query::finalize() {
    if (stmt_ != nullptr && owns_) {
        forgetRefusal();
        const int rc = sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        if (rc != SQLITE_OK) throw sqliteFailure(db_, rc, sqlite3_errmsg(db_));
    }
}

int CppSQLite3Query::numFields() const {
    checkVM();
    return cols_;
}

int CppSQLite3Query::fieldIndex(const char* name) const {
    checkVM();
    if (name != nullptr) {
        for (int i = 0; i < cols_; ++i) {
            const char* column = sqlite3_column_name(stmt_, i);
            if (column != nullptr && std::strcmp(name, column) == 0) return i;
        }
    }
    throwOwn("Invalid field name requested");
}

const char* CppSQLite3Query::fieldName(int n) const {
    checkVM();
    checkIndex(n);
    return sqlite3_column_name(stmt_, n);
}

int CppSQLite3Query::fieldDataType(int n) const {
    checkVM();
    checkIndex(n);
    return sqlite3_column_type(stmt_, n);
}

bool CppSQLite3Query::fieldIsNull(int n) const { return fieldDataType(n) == SQLITE_NULL; }

const char* CppSQLite3Query::fieldValue(int n) const {
    checkVM();
    checkIndex(n);
    return reinterpret_cast<const char*>(sqlite3_column_text(stmt_, n));
}

int CppSQLite3Query::getIntField(int n, int nullValue) const {
    return fieldDataType(n) == SQLITE_NULL ? nullValue : sqlite3_column_int(stmt_, n);
}

std::int64_t CppSQLite3Query::getInt64Field(int n, std::int64_t nullValue) const {
    return fieldDataType(n) == SQLITE_NULL ? nullValue : sqlite3_column_int64(stmt_, n);
}

double CppSQLite3Query::getFloatField(int n, double nullValue) const {
    return fieldDataType(n) == SQLITE_NULL ? nullValue : sqlite3_column_double(stmt_, n);
}

const char* CppSQLite3Query::getStringField(int n, const char* nullValue) const {
    return fieldDataType(n) == SQLITE_NULL ? nullValue : reinterpret_cast<const char*>(sqlite3_column_text(stmt_, n));
}

const unsigned char* CppSQLite3Query::getBlobField(int n, int& length) const {
    checkVM();
    checkIndex(n);
    length = sqlite3_column_bytes(stmt_, n);
    return static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, n));
}

const unsigned char* CppSQLite3Query::getBlobField(const char* name, int& length) const {
    return getBlobField(fieldIndex(name), length);
}

// ---------------------------------------------------------------------------------------------

CppSQLite3Statement::CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

CppSQLite3Statement::CppSQLite3Statement(CppSQLite3Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

CppSQLite3Statement& CppSQLite3Statement::operator=(CppSQLite3Statement&& other) {
    if (this != &other) {
        finalize();
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

CppSQLite3Statement::~CppSQLite3Statement() {
    try {
        finalize();
    } catch (...) {
    }
}

void CppSQLite3Statement::checkDB() const {
    if (db_ == nullptr) throwOwn("Database not open");
}

void CppSQLite3Statement::checkVM() const {
    if (stmt_ == nullptr) throwOwn("Null Virtual Machine pointer");
}

void CppSQLite3Statement::bindDouble(int n, double value) {
    checkVM();
    checkBound(sqlite3_bind_double(stmt_, n, value), "Error binding double param");
}

void CppSQLite3Statement::bindString(int n, const char* value) {
    checkVM();
    checkBound(sqlite3_bind_text(stmt_, n, value, -1, SQLITE_TRANSIENT), "Error binding string param");
}

void CppSQLite3Statement::bindBlob(int n, const unsigned char* data, int length) {
    checkVM();
    // SQLite binds NULL for a null pointer; an empty blob without bytes is still a blob.
    static const unsigned char noBytes = 0;
    if (data == nullptr && length == 0) data = &noBytes;
    checkBound(sqlite3_bind_blob(stmt_, n, data, length, SQLITE_TRANSIENT), "Error binding blob param");
}

void CppSQLite3Statement::bindInt64(int n, std::int64_t value) {
    checkVM();
    checkBound(sqlite3_bind_int64(stmt_, n, value), "Error binding int64 param");
}

void CppSQLite3Statement::bindNull(int n) {
    checkVM();
    checkBound(sqlite3_bind_null(stmt_, n), "Error binding NULL param");
}

int CppSQLite3Statement::execDML() {
    checkDB();
    checkVM();
    forgetRefusal();
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
        const int changes = sqlite3_changes(db_);
        if (const int reset = sqlite3_reset(stmt_); reset != SQLITE_OK) {
            throw sqliteFailure(db_, reset, sqlite3_errmsg(db_));
        }
        return changes;
    }
    const int reset = sqlite3_reset(stmt_);
    throw sqliteFailure(db_, reset, sqlite3_errmsg(db_));
}

CppSQLite3Query CppSQLite3Statement::execQuery() {
    checkDB();
    checkVM();
    forgetRefusal();
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return CppSQLite3Query(db_, stmt_, rc == SQLITE_DONE, false);
    const int reset = sqlite3_reset(stmt_);
    throw sqliteFailure(db_, reset, sqlite3_errmsg(db_));
}

CppSQLite3Query CppSQLite3Statement::execQueryOwningStatement() {
    // When stepping fails this throws, and the statement stays here to be finalized.
    const bool eof = execQuery().eof();
    return CppSQLite3Query(db_, std::exchange(stmt_, nullptr), eof, true);
}

void CppSQLite3Statement::reset() {
    if (stmt_ != nullptr) {
        forgetRefusal();
        if (const int rc = sqlite3_reset(stmt_); rc != SQLITE_OK) throw sqliteFailure(db_, rc, sqlite3_errmsg(db_));
    }
}

void CppSQLite3Statement::finalize() {
    if (stmt_ != nullptr) {
        forgetRefusal();
        const int rc = sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        if (rc != SQLITE_OK) throw sqliteFailure(db_, rc, sqlite3_errmsg(db_));
    }
}

// ---------------------------------------------------------------------------------------------

CppSQLite3Table::CppSQLite3Table(char** results, int rows, int cols) : results_(results), rows_(rows), cols_(cols) {}

CppSQLite3Table::CppSQLite3Table(CppSQLite3Table&& other) noexcept
    : results_(std::exchange(other.results_, nullptr)),
      rows_(other.rows_),
      cols_(other.cols_),
      currentRow_(other.currentRow_) {}

CppSQLite3Table& CppSQLite3Table::operator=(CppSQLite3Table&& other) noexcept {
    if (this != &other) {
        if (results_ != nullptr) sqlite3_free_table(results_);
        results_ = std::exchange(other.results_, nullptr);
        rows_ = other.rows_;
        cols_ = other.cols_;
        currentRow_ = other.currentRow_;
    }
    return *this;
}

CppSQLite3Table::~CppSQLite3Table() {
    if (results_ != nullptr) sqlite3_free_table(results_);
}

void CppSQLite3Table::checkResults() const {
    if (results_ == nullptr) throwOwn("Null Results pointer");
}

int CppSQLite3Table::numRows() const {
    checkResults();
    return rows_;
}

int CppSQLite3Table::numFields() const {
    checkResults();
    return cols_;
}

void CppSQLite3Table::setRow(int row) {
    checkResults();
    if (row < 0 || row > rows_ - 1) throwOwn("Invalid row index requested");
    currentRow_ = row;
}

const char* CppSQLite3Table::fieldValue(int n) const {
    checkResults();
    if (n < 0 || n > cols_ - 1) throwOwn("Invalid field index requested");
    // An empty result can still carry its column names (PRAGMA empty_result_callbacks): no current row then.
    if (currentRow_ > rows_ - 1) throwOwn("Invalid row index requested");
    // The first row of the result array holds the column names.
    return results_[(currentRow_ + 1) * cols_ + n];
}

// ---------------------------------------------------------------------------------------------

CppSQLite3DB::~CppSQLite3DB() {
    try {
        close();
    } catch (...) {
    }
}

void CppSQLite3DB::checkDB() const {
    if (db_ == nullptr) throwOwn("Database not open");
}

void CppSQLite3DB::open(const char* fileName) {
    openWithFlags(withPhysicalDirectory(fileName).c_str(),
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
}

void CppSQLite3DB::openForOneThread(const std::string& fileName) {
    openWithFlags(withPhysicalDirectory(fileName).c_str(),
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
}

void CppSQLite3DB::openForOneThreadAs(const std::string& fileName, int fd) {
    const auto replaced = [&] {
        close();
        const std::string text = "'" + fileName + "' was replaced by another file";
        return CppSQLite3Exception(SQLITE_CANTOPEN, text.c_str());
    };
    try {
        openWithFlags(withPhysicalDirectory(fileName).c_str(),
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    } catch (const CppSQLite3Exception&) {
        if (!vexo::sys::isSameFile(fd, fileName)) throw replaced();
        throw;
    }
    // The name leads to the file of `fd` before and after SQLite says that its file is the one at
    // the name: then both are the same.
    int moved = 1;
    if (!vexo::sys::isSameFile(fd, fileName) ||
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0 ||
        !vexo::sys::isSameFile(fd, fileName)) {
        throw replaced();
    }
}

void CppSQLite3DB::openExisting(const char* fileName) {
    openWithFlags(withPhysicalDirectory(fileName).c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
}

void CppSQLite3DB::openReadOnly(const char* fileName) { openWithFlags(fileName, SQLITE_OPEN_READONLY); }

namespace {

/// The URI of the file `fileName` with the query `query`: the characters that end or escape a URI
/// path are encoded.
std::string uriOf(const std::string& fileName, const char* query) {
    std::string uri = "file:";
    for (const char c : fileName) {
        if (c == '%' || c == '?' || c == '#') {
            static const char hex[] = "0123456789ABCDEF";
            uri += '%';
            uri += hex[static_cast<unsigned char>(c) >> 4];
            uri += hex[static_cast<unsigned char>(c) & 15];
        } else {
            uri += c;
        }
    }
    return uri + "?" + query;
}

bool sameStatus(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

/// How often a file that changes while it is copied is read again.
constexpr int kCopyAttempts = 20;

}  // namespace

void CppSQLite3DB::openReadOnlyImmutable(const std::string& fileName) {
    openWithFlags(uriOf(fileName, "immutable=1").c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
}

void CppSQLite3DB::openReadOnlyCreatingNothing(const std::string& fileName) {
    // A "-shm" alone holds nothing of the database's content, and neither does an empty log or
    // journal (one whose index was removed by hand, say): the file then holds every commit.
    const auto anySideFile = [&] {
        for (const char* suffix : {"-wal", "-journal"}) {
            struct stat st {};
            if (::lstat((fileName + suffix).c_str(), &st) == 0 ? !S_ISREG(st.st_mode) || st.st_size > 0
                                                               : errno != ENOENT) {
                return true;
            }
        }
        return false;
    };
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        if (!anySideFile()) {
            if (openCopy(fileName)) return;
            continue;
        }
        // SQLite opens the log and maps its index at the first read: read now, so that side files
        // that their last writer removed meanwhile send this open to the copy.
        openWithFlags(uriOf(fileName, "readonly_shm=1").c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        forgetRefusal();
        char* message = nullptr;
        const int rc = sqlite3_exec(db_, "PRAGMA schema_version", nullptr, nullptr, &message);
        if (rc == SQLITE_OK) return;
        CppSQLite3Exception failure = sqliteFailure(db_, rc, message, true);
        close();
        if (failure.refusedFile() || (rc & 0xff) != SQLITE_CANTOPEN || anySideFile()) throw failure;
    }
    const std::string text =
        "'" + fileName + "' changed while it was read, " + std::to_string(kCopyAttempts) + " times";
    throw CppSQLite3Exception(SQLITE_BUSY, text.c_str());
}

bool CppSQLite3DB::openCopy(const std::string& fileName) {
    // Read through SQLite's VFS, without locks: a descriptor of the file's own, closed, would drop
    // the locks that another connection of this process holds on it.
    openReadOnlyImmutable(fileName);
    struct stat before {};
    struct stat after {};
    if (!heldFileStatus(before)) {
        close();
        throw CppSQLite3Exception(SQLITE_IOERR, "disk I/O error");
    }
    sqlite3_int64 size = 0;
    // Freed by SQLite once handed over, also when the hand-over fails.
    std::unique_ptr<unsigned char, void (*)(void*)> bytes(sqlite3_serialize(db_, "main", &size, 0), sqlite3_free);
    if (!bytes && before.st_size > 0) {
        CppSQLite3Exception failure = sqliteFailure(db_, sqlite3_errcode(db_), sqlite3_errmsg(db_));
        close();
        throw failure;
    }
    // In WAL mode only a checkpoint writes the file: where none ran meanwhile, the copy is one
    // committed state.
    const bool same = heldFileStatus(after) && sameStatus(before, after);
    close();
    if (!same) return false;
    if (!bytes) {
        // An empty file: an empty database.
        bytes.reset(static_cast<unsigned char*>(sqlite3_malloc64(1)));
        if (!bytes) throw CppSQLite3Exception(SQLITE_NOMEM, "out of memory");
        size = 0;
    }
    // A copy in memory has no log: its header says that it is read without one.
    if (size >= 20 && bytes.get()[18] == 2 && bytes.get()[19] == 2) bytes.get()[18] = bytes.get()[19] = 1;
    openWithFlags(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    const int rc = sqlite3_deserialize(db_, "main", bytes.release(), size, size,
                                       SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
    if (rc != SQLITE_OK) {
        CppSQLite3Exception failure = sqliteFailure(db_, rc, sqlite3_errmsg(db_));
        close();
        throw failure;
    }
    copied_ = std::make_unique<struct stat>(before);
    return true;
}

namespace {

/// SQLite counts every allocation under one process-wide lock by default: threads reading over
/// separate connections then queue on it. The counts are never read here. Set once, before
/// SQLite initialises (a later call is refused by SQLite and changes nothing). Then the VFS that
/// holds the rule for the files SQLite opens becomes the default, for every open and URI.
void configureSqliteOnce() {
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        vexo::sqlite::detail::registerTrustedVfs();
        return true;
    }();
    (void)configured;
}

/// SQLite refuses a symbolic link at the name of a file opened with SQLITE_OPEN_NOFOLLOW before
/// its VFS sees the file: the refusal is noted here.
void noteLinkAtName(const char* fileName, int flags, int rc) {
    struct stat st {};
    if ((flags & SQLITE_OPEN_NOFOLLOW) != 0 && (rc & 0xff) == SQLITE_CANTOPEN && ::lstat(fileName, &st) == 0 &&
        S_ISLNK(st.st_mode)) {
        vexo::sqlite::detail::noteRefusal("'" + std::string(fileName) + "' is a symbolic link");
    }
}

}  // namespace

void CppSQLite3DB::openWithFlags(const char* fileName, int flags) {
    configureSqliteOnce();
    close();
    forgetRefusal();
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(fileName, &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // Release the handle SQLite hands back even on failure, so the object can be opened again.
        const std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        const int extendedCode = handle != nullptr ? sqlite3_extended_errcode(handle) : rc;
        sqlite3_close(handle);
        noteLinkAtName(fileName, flags, rc);
        throw sqliteFailure(rc, extendedCode, message.c_str());
    }
    db_ = handle;
    sqlite3_busy_timeout(db_, busyTimeoutMs_);
}

void CppSQLite3DB::close() {
    copied_.reset();
    if (db_ == nullptr) return;
    if (sqlite3_close(db_) != SQLITE_OK) throwOwn("Unable to close database");
    db_ = nullptr;
}

bool CppSQLite3DB::heldFileStatus(struct stat& status) const {
    if (db_ == nullptr) return false;
    if (copied_) {
        status = *copied_;
        return true;
    }
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr) {
        return false;
    }
    return vexo::sqlite::detail::heldFileStatus(file, status);
}

void CppSQLite3DB::setBusyTimeout(int milliseconds) {
    busyTimeoutMs_ = milliseconds;
    if (db_ != nullptr) sqlite3_busy_timeout(db_, busyTimeoutMs_);
}

sqlite3_stmt* CppSQLite3DB::compile(const char* sql) {
    checkDB();
    forgetRefusal();
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) throw sqliteFailure(db_, rc, sqlite3_errmsg(db_));
    return stmt;
}

CppSQLite3Statement CppSQLite3DB::compileStatement(const char* sql) { return CppSQLite3Statement(db_, compile(sql)); }

int CppSQLite3DB::execDML(const char* sql) {
    checkDB();
    forgetRefusal();
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) throw sqliteFailure(db_, rc, message, true);
    return sqlite3_changes(db_);
}

CppSQLite3Query CppSQLite3DB::execQuery(const char* sql) {
    checkDB();
    sqlite3_stmt* stmt = compile(sql);
    // A text without a statement (empty, or only a comment) compiles to nothing.
    if (stmt == nullptr) throwOwn("Null Virtual Machine pointer");
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return CppSQLite3Query(db_, stmt, rc == SQLITE_DONE, true);
    const int result = sqlite3_finalize(stmt);
    throw sqliteFailure(db_, result, sqlite3_errmsg(db_));
}

int CppSQLite3DB::execScalar(const char* sql, int nullValue) {
    CppSQLite3Query query = execQuery(sql);
    if (query.eof() || query.numFields() < 1) throwOwn("Invalid scalar query");
    return query.getIntField(0, nullValue);
}

CppSQLite3Table CppSQLite3DB::getTable(const char* sql) {
    checkDB();
    forgetRefusal();
    char** results = nullptr;
    int rows = 0;
    int cols = 0;
    char* message = nullptr;
    const int rc = sqlite3_get_table(db_, sql, &results, &rows, &cols, &message);
    if (rc != SQLITE_OK) throw sqliteFailure(db_, rc, message, true);
    return CppSQLite3Table(results, rows, cols);
}

std::int64_t CppSQLite3DB::lastRowId() const {
    checkDB();
    return sqlite3_last_insert_rowid(db_);
}
