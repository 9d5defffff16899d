#pragma once
// Thin ownership and error layer over the SQLite 3 C interface: a connection,
// prepared statements, result cursors and whole-result tables. Every failure is a
// CppSQLite3Exception whose text is "<CODE NAME>[<code>]: <message>".
//
// The wrapper runs no transactions of its own; writers issue "BEGIN ..." and
// "COMMIT ..." through execDML where they need them.
//
// Every file SQLite opens through a connection (the database, its journal, write-ahead log and
// shared-memory index) goes through the wrapper's VFS, which uses only files that
// vexo/sqlite/trusted_files.hpp trusts; the failure of a call that met another one names it:
// "SQLITE_CANTOPEN[14]: unable to open database file ('<file>' has 2 links; SQLite does not use
// it)".

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

/// The wrapper's own error code (not an SQLite result code).
inline constexpr int CPPSQLITE_ERROR = 1000;

class CppSQLite3Exception : public std::runtime_error {
public:
    /// `deleteMessage`: the message came from SQLite's allocator and is freed here.
    CppSQLite3Exception(int errorCode, const char* errorMessage, bool deleteMessage = false);

    int errorCode() const { return code_; }
    /// Whether the failure is the wrapper's refusal of a file that SQLite must not use (another
    /// user's journal, log or index, a link at a database written): not a state of the database
    /// that a caller may take for its absence.
    bool refusedFile() const { return refusedFile_; }
    void markRefusedFile() { refusedFile_ = true; }
    const char* errorMessage() const { return what(); }

    /// "SQLITE_ERROR", "SQLITE_BUSY", ..., "CPPSQLITE_ERROR", or "UNKNOWN_ERROR".
    static const char* errorCodeAsString(int errorCode);

private:
    int code_;
    bool refusedFile_ = false;
};

/// A cursor over result rows. An owning query (from CppSQLite3DB::execQuery)
/// finalizes its statement; a query from CppSQLite3Statement::execQuery leaves the
/// statement to its owner, who resets it before executing it again.
class CppSQLite3Query {
public:
    CppSQLite3Query() = default;
    CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool ownsStatement);
    CppSQLite3Query(CppSQLite3Query&& other) noexcept;
    CppSQLite3Query& operator=(CppSQLite3Query&& other) noexcept;
    CppSQLite3Query(const CppSQLite3Query&) = delete;
    CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;
    virtual ~CppSQLite3Query();

    bool eof() const;
    void nextRow();
    void finalize();

    int numFields() const;
    int fieldIndex(const char* name) const;
    const char* fieldName(int n) const;
    /// SQLite's type code of the field (SQLITE_INTEGER ... SQLITE_NULL).
    int fieldDataType(int n) const;
    bool fieldIsNull(int n) const;
    /// The field as text; null for NULL.
    const char* fieldValue(int n) const;

    int getIntField(int n, int nullValue = 0) const;
    std::int64_t getInt64Field(int n, std::int64_t nullValue = 0) const;
    double getFloatField(int n, double nullValue = 0.0) const;
    const char* getStringField(int n, const char* nullValue = "") const;
    /// The blob's bytes (valid until the next step) and their count.
    const unsigned char* getBlobField(int n, int& length) const;
    const unsigned char* getBlobField(const char* name, int& length) const;

private:
    void checkVM() const;
    void checkIndex(int n) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool eof_ = true;
    int cols_ = 0;
    bool owns_ = false;
};

/// A prepared statement. Parameters count from 1; bindings stay in place across
/// executions.
class CppSQLite3Statement {
public:
    CppSQLite3Statement() = default;
    CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt);
    CppSQLite3Statement(CppSQLite3Statement&& other) noexcept;
    /// Finalizes the statement held so far (errors propagate), then takes over.
    CppSQLite3Statement& operator=(CppSQLite3Statement&& other);
    CppSQLite3Statement(const CppSQLite3Statement&) = delete;
    CppSQLite3Statement& operator=(const CppSQLite3Statement&) = delete;
    virtual ~CppSQLite3Statement();

    void bindDouble(int n, double value);
    void bindString(int n, const char* value);
    void bindString(int n, const std::string& value) { bindString(n, value.c_str()); }
    void bindBlob(int n, const unsigned char* data, int length);
    void bindInt64(int n, std::int64_t value);
    void bindNull(int n);

    /// Runs the statement to completion, resets it and returns the rows changed.
    int execDML();
    /// Steps the statement; the query does not own it.
    CppSQLite3Query execQuery();
    /// Steps the statement and hands it to the query, which finalizes it; this object is left
    /// without a statement. For a query with bound values that outlives its statement's scope.
    CppSQLite3Query execQueryOwningStatement();
    void reset();
    void finalize();

private:
    void checkDB() const;
    void checkVM() const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

/// A whole result held in memory.
class CppSQLite3Table {
public:
    CppSQLite3Table() = default;
    CppSQLite3Table(char** results, int rows, int cols);
    CppSQLite3Table(CppSQLite3Table&& other) noexcept;
    CppSQLite3Table& operator=(CppSQLite3Table&& other) noexcept;
    CppSQLite3Table(const CppSQLite3Table&) = delete;
    CppSQLite3Table& operator=(const CppSQLite3Table&) = delete;
    virtual ~CppSQLite3Table();

    int numRows() const;
    int numFields() const;
    void setRow(int row);
    /// Field n of the current row as text; null for NULL.
    const char* fieldValue(int n) const;

private:
    void checkResults() const;

    char** results_ = nullptr;
    int rows_ = 0;
    int cols_ = 0;
    int currentRow_ = 0;
};

/// One connection. It waits up to the busy timeout (60 s by default) for a lock
/// held by another connection before failing with SQLITE_BUSY.
class CppSQLite3DB {
public:
    static constexpr int defaultBusyTimeoutMs = 60000;

    CppSQLite3DB() = default;
    CppSQLite3DB(const CppSQLite3DB&) = delete;
    CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;
    virtual ~CppSQLite3DB();

    /// Opens or creates the file (UTF-8 name); a symbolic link at the name is not followed (one
    /// on the way to it is). A connection still open is closed first.
    void open(const char* fileName);
    void open(const std::string& fileName) { open(fileName.c_str()); }
    /// Opens or creates the file as open() does, for a connection that only one thread at a
    /// time uses: SQLite then takes no lock of its own around each call on it.
    void openForOneThread(const std::string& fileName);
    /// Opens or creates the file as openForOneThread() does, but only the very file that the
    /// descriptor `fd` (left open) refers to: a symbolic link at the name is not followed, and
    /// after the open the name must lead to that file and SQLite must hold that file (same device
    /// and inode), so that nothing another user puts at the name is written. Otherwise the
    /// connection is closed and CppSQLite3Exception(SQLITE_CANTOPEN) says "'<name>' was replaced
    /// by another file".
    void openForOneThreadAs(const std::string& fileName, int fd);
    /// Opens an existing regular file for reading and writing (UTF-8 name): a missing file
    /// or a symbolic link at the name fails instead of being created or followed. A
    /// connection still open is closed first.
    void openExisting(const char* fileName);
    void openExisting(const std::string& fileName) { openExisting(fileName.c_str()); }
    /// Opens an existing file for reading only (UTF-8 name); a missing file fails
    /// instead of being created. A connection still open is closed first.
    void openReadOnly(const char* fileName);
    void openReadOnly(const std::string& fileName) { openReadOnly(fileName.c_str()); }
    /// Opens an existing file for reading only as a file that nothing changes while it is
    /// open (SQLite's "immutable" URI parameter): no locks are taken and no journal,
    /// write-ahead log or shared-memory file is created beside it. Only for files that no
    /// other connection writes.
    void openReadOnlyImmutable(const std::string& fileName);
    /// Opens an existing file for reading only, with what its writers have committed, and
    /// creates no file beside it, also where SQLite would (a database in WAL mode without its
    /// "-wal" and "-shm"): where a "-wal" or "-journal" stands beside it, through SQLite with
    /// "readonly_shm" (a live writer's newest commit; the companions judged as every open judges
    /// them, none made); where neither does, as a copy of the file in memory, read again
    /// while the file's device, inode, size, mtime or ctime change during the read (in WAL mode
    /// only a checkpoint writes the file). Every write fails (SQLITE_READONLY). A link at the name
    /// is followed. Throws CppSQLite3Exception, SQLITE_BUSY where the file changed during 20 reads.
    void openReadOnlyCreatingNothing(const std::string& fileName);
    void close();
    bool isOpen() const { return db_ != nullptr; }
    /// The status (fstat) of the database file this connection holds: the very file SQLite reads
    /// and writes, whatever stands at its name now (for a copy in memory, of the file it was read
    /// from, as it was read). False when no connection is open.
    bool heldFileStatus(struct stat& status) const;

    /// Busy timeout in milliseconds; applies to the open connection and later opens.
    void setBusyTimeout(int milliseconds);
    int busyTimeout() const { return busyTimeoutMs_; }

    CppSQLite3Statement compileStatement(const char* sql);
    CppSQLite3Statement compileStatement(const std::string& sql) { return compileStatement(sql.c_str()); }
    /// Runs every statement of the text; returns the rows changed by the last one.
    int execDML(const char* sql);
    int execDML(const std::string& sql) { return execDML(sql.c_str()); }
    /// An owning query on the first row (or at its end).
    CppSQLite3Query execQuery(const char* sql);
    CppSQLite3Query execQuery(const std::string& sql) { return execQuery(sql.c_str()); }
    /// Column 0 of the first row as int, `nullValue` for NULL.
    int execScalar(const char* sql, int nullValue = 0);
    int execScalar(const std::string& sql, int nullValue = 0) { return execScalar(sql.c_str(), nullValue); }
    CppSQLite3Table getTable(const char* sql);
    CppSQLite3Table getTable(const std::string& sql) { return getTable(sql.c_str()); }

    std::int64_t lastRowId() const;

private:
    void checkDB() const;
    void openWithFlags(const char* fileName, int flags);
    /// The copy of openReadOnlyCreatingNothing; false where the file changed while it was read.
    bool openCopy(const std::string& fileName);
    sqlite3_stmt* compile(const char* sql);

    sqlite3* db_ = nullptr;
    std::unique_ptr<struct stat> copied_;  // the status of the file a copy in memory was read from
    int busyTimeoutMs_ = defaultBusyTimeoutMs;
};
