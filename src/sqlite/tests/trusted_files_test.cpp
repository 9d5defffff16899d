// The files SQLite opens for the program beside a database (journal, write-ahead log, its index)
// and a database written: used only when the rule trusts them, and named with their owner when
// refused, with no byte of a refused file in the database.

#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/sqlite/trusted_files.hpp"
#include "vexo/sys/directory_lock.hpp"
#include "vexo/sys/system.hpp"
#include "vexo/testing/child_process.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/hang_guard.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"

#include "vexo/testing/sqlite_plants.hpp"
#include "vexo/testing/stock_sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using vexo::testing::messageOf;
using vexo::testing::readFile;
using vexo::testing::ScratchDirectory;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr uid_t kDaemon = 1;

using vexo::testing::SqlitePlants;
using vexo::testing::StockSqlite;

constexpr const char* kContent = "SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY k)";

/// A database of 60 rows with values "original-<k>", in WAL or rollback mode, closed (so that it
/// stands alone, without companions).
void makeDatabase(const std::string& path, bool wal) {
    StockSqlite db(path);
    db.exec(std::string("PRAGMA journal_mode=") + (wal ? "WAL" : "DELETE"));
    db.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
    db.exec(
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 60) "
        "INSERT INTO t SELECT k, 'original-' || k || printf('%.200c', 'x') FROM n");
}

/// What another user can make from a copy of a database he may read: a write-ahead log with valid
/// frames that change every row to "planted-<k>", the log's index, and a hot journal that rolls
/// every row back to "planted-<k>".
SqlitePlants makePlants(const std::string& database, const fs::path& workshop) {
    return vexo::testing::makeSqlitePlants(
        database, workshop, [](StockSqlite& copy) { copy.exec("UPDATE t SET v = 'planted-' || k"); },
        [](StockSqlite& copy) { copy.exec("UPDATE t SET v = 'later'"); });
}

std::string expectedContent(const char* prefix) {
    std::string out;
    for (int k = 1; k <= 60; ++k) {
        if (k > 1) out += ',';
        out += prefix + std::to_string(k);
        if (std::string(prefix) == "original-") out += std::string(200, 'x');
    }
    return out;
}

/// The refusal as the wrapper's exception text holds it.
std::string refusal(const std::string& why) { return "(" + why + "; SQLite does not use it)"; }

/// The refusal of another user's file in `directory`, which has no sticky bit, with who may remove it.
std::string refusalOfAnotherUsers(const std::string& why, const fs::path& directory) {
    return "(" + why + "; SQLite does not use it; whoever may write '" + directory.string() + "' may remove it)";
}

void give(const std::string& path, uid_t uid, gid_t gid) {
    if (::lchown(path.c_str(), uid, gid) != 0) throw std::runtime_error("cannot give " + path + " away");
}

constexpr auto kRead = vexo::sqlite::StateUse::Read;
constexpr auto kWrite = vexo::sqlite::StateUse::Write;

/// Whether the kernel lets only those who may write a file make a hard link to it.
bool linksAreProtected() {
    std::ifstream setting("/proc/sys/fs/protected_hardlinks");
    std::string value;
    return setting >> value && value == "1";
}

/// A user other than this process's: nobody, or daemon where this process is nobody.
const passwd* otherUser() { return ::getpwuid(::geteuid() != kNobody ? kNobody : kDaemon); }

// --- the rule --------------------------------------------------------------------------------------

TEST(TrustedFiles, TheRuleTrustsWhoMayWriteTheDatabaseAndRefusesLinksAndOtherTypes) {
    const uid_t me = ::geteuid();
    // A user other than this process's, member of his primary group.
    const passwd* member = otherUser();
    ASSERT_NE(member, nullptr) << "the system knows neither nobody nor daemon";
    const uid_t memberId = member->pw_uid;
    const gid_t membersGroup = member->pw_gid;
    const std::string memberText = vexo::sys::userText(memberId);
    constexpr uid_t kDatabaseOwner = 4242, kStranger = 4243;
    constexpr gid_t kOtherGroup = 4244;
    struct Case {
        const char* name;
        uid_t owner;
        mode_t type = S_IFREG;
        nlink_t links = 1;
        mode_t databaseMode = 0644;
        gid_t databaseGroup = kOtherGroup;
        std::string why = "";  // after "'c' "; empty: trusted
    };
    const std::string stranger = "belongs to another user, an unknown user (user id 4243), who may not write 'db'";
    const std::vector<Case> cases = {
        {"the run's user's", me},
        {"root's", 0},
        {"the database owner's", kDatabaseOwner},
        {"a stranger's", kStranger, S_IFREG, 1, 0644, kOtherGroup, stranger},
        {"a stranger's beside a world-writable database", kStranger, S_IFREG, 1, 0666},
        {"a stranger's beside a database only its group may write", kStranger, S_IFREG, 1, 0664, kOtherGroup, stranger},
        {"a group member's beside a group-writable database", memberId, S_IFREG, 1, 0664, membersGroup},
        {"a group member's beside a database its group may only read", memberId, S_IFREG, 1, 0644, membersGroup,
         "belongs to another user, " + memberText + ", who may not write 'db'"},
        {"the run's user's symbolic link", me, S_IFLNK, 1, 0644, kOtherGroup, "is a symbolic link"},
        {"the run's user's fifo", me, S_IFIFO, 1, 0644, kOtherGroup, "is not a regular file"},
        {"the run's user's directory", me, S_IFDIR, 1, 0644, kOtherGroup, "is not a regular file"},
        {"the run's user's hard link", me, S_IFREG, 2, 0644, kOtherGroup, "has 2 links"},
        {"root's hard link beside a world-writable database", 0, S_IFREG, 3, 0666, kOtherGroup, "has 3 links"},
    };
    std::vector<Case> all = cases;
    // A member by a supplementary group, where the group database names one.
    ::setgrent();
    while (const group* g = ::getgrent()) {
        const passwd* user = g->gr_mem[0] != nullptr ? ::getpwnam(g->gr_mem[0]) : nullptr;
        if (user != nullptr && user->pw_uid != me && user->pw_uid != 0 && user->pw_gid != g->gr_gid) {
            all.push_back({"a supplementary group member's beside a group-writable database", user->pw_uid, S_IFREG, 1,
                           0664, g->gr_gid});
            break;
        }
    }
    ::endgrent();
    if (all.size() == cases.size()) std::cout << "not judged: no user of a supplementary group is known here\n";
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        struct stat database {};
        database.st_mode = S_IFREG | c.databaseMode;
        database.st_uid = kDatabaseOwner;
        database.st_gid = c.databaseGroup;
        database.st_nlink = 1;
        struct stat file {};
        file.st_mode = c.type | 0644;
        file.st_uid = c.owner;
        file.st_nlink = c.links;
        EXPECT_EQ(vexo::sqlite::whyUntrusted("c", file, "db", database), c.why.empty() ? "" : "'c' " + c.why);
        if (c.type == S_IFREG) {
            EXPECT_EQ(vexo::sqlite::isTrustedOwner(c.owner, database), c.why.empty() || c.links != 1);
        }
    }
}

// --- a database taken as the acquisition's state -------------------------------------------------

TEST(AcquisitionState, TheRuleTrustsWhoseWritesTheRunDependsOnAndNotTheDatabasesOwnMode) {
    const uid_t me = ::geteuid();
    // A user other than this process's, member of his primary group.
    const passwd* member = otherUser();
    ASSERT_NE(member, nullptr) << "the system knows neither nobody nor daemon";
    const uid_t memberId = member->pw_uid;
    const gid_t membersGroup = member->pw_gid;
    constexpr uid_t kDirectoryOwner = 4242, kStranger = 4243, kRawOwner = 4245;
    constexpr gid_t kOtherGroup = 4244;
    struct Case {
        const char* name;
        uid_t owner;
        mode_t directoryMode;
        gid_t directoryGroup;
        mode_t rawMode;
        gid_t rawGroup;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"the run's user's", me, 01777, kOtherGroup, 0644, kOtherGroup, true},
        {"root's", 0, 01777, kOtherGroup, 0644, kOtherGroup, true},
        {"the directory owner's", kDirectoryOwner, 01777, kOtherGroup, 0644, kOtherGroup, true},
        {"the raw data owner's", kRawOwner, 01777, kOtherGroup, 0644, kOtherGroup, true},
        {"a stranger's in a sticky directory anyone may write", kStranger, 01777, kOtherGroup, 0644, kOtherGroup,
         false},
        {"a stranger's beside world-writable raw data", kStranger, 01777, kOtherGroup, 0666, kOtherGroup, true},
        {"a member's beside raw data its group may write", memberId, 01777, kOtherGroup, 0664, membersGroup, true},
        {"a member's beside raw data its group may only read", memberId, 01777, kOtherGroup, 0644, membersGroup, false},
        {"a stranger's in a directory anyone may write without the sticky bit", kStranger, 0777, kOtherGroup, 0644,
         kOtherGroup, true},
        {"a member's in a directory its group may write without the sticky bit", memberId, 0775, membersGroup, 0644,
         kOtherGroup, true},
        {"a member's in a sticky directory only its group may write", memberId, 03775, membersGroup, 0644, kOtherGroup,
         true},
        {"a member's in a sticky directory its group and others may write", memberId, 01777, membersGroup, 0644,
         kOtherGroup, false},
        {"a member's in a directory its group may only read", memberId, 0755, membersGroup, 0644, kOtherGroup, false},
        {"a stranger's in a sticky directory of a group he is not in", kStranger, 03775, membersGroup, 0644,
         kOtherGroup, false},
        {"a stranger's in a directory only its owner may write", kStranger, 0755, kOtherGroup, 0644, kOtherGroup,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat directory {};
        directory.st_mode = S_IFDIR | c.directoryMode;
        directory.st_uid = kDirectoryOwner;
        directory.st_gid = c.directoryGroup;
        struct stat raw {};
        raw.st_mode = S_IFREG | c.rawMode;
        raw.st_uid = kRawOwner;
        raw.st_gid = c.rawGroup;
        EXPECT_EQ(vexo::sqlite::isAcquisitionStateOwner(c.owner, directory, {raw}), c.trusted);
    }
}

/// "analysis.sqlite" of `owner` (mode 0666, group `group`) beside root's raw data in a directory
/// anyone may write (mode 1777), as a user who may read a cache makes a copy of it.
struct PlantedState {
    ScratchDirectory dir{"acquisition-state"};
    fs::path home = fs::canonical(dir.path().string());
    std::string database = (home / "analysis.sqlite").string();
    std::string raw = (home / "analysis.ruv").string();

    PlantedState() {
        fs::permissions(home, fs::perms::all | fs::perms::sticky_bit);
        std::ofstream(raw) << "raw data";
        makeDatabase(database, false);
    }
    std::string refused(const std::string& whom) const {
        return "it belongs to another user, " + whom + ", who may not change the acquisition's data";
    }
};

TEST(AcquisitionState, TheFileSqliteHoldsIsJudgedNotTheName) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
    const std::string nobody = vexo::sys::userText(kNobody);
    {
        SCOPED_TRACE("another user's database, its mode and group letting the run's user write it");
        PlantedState s;
        give(s.database, kNobody, 0);
        ASSERT_EQ(::chmod(s.database.c_str(), 0666), 0);
        CppSQLite3DB db;
        db.openReadOnly(s.database);
        EXPECT_EQ(vexo::sqlite::whyNotAcquisitionState(db, s.database, {s.raw}, kRead), s.refused(nobody));
        // The same database beside raw data of his is his to change.
        give(s.raw, kNobody, kNogroup);
        EXPECT_EQ(vexo::sqlite::whyNotAcquisitionState(db, s.database, {s.raw}, kRead), "");
    }
    {
        SCOPED_TRACE("another user's database held, the run's own put at its name since");
        PlantedState s;
        give(s.database, kNobody, kNogroup);
        CppSQLite3DB db;
        db.openReadOnly(s.database);
        const std::string own = (s.home / "own.sqlite").string();
        makeDatabase(own, false);
        ASSERT_EQ(::rename(own.c_str(), s.database.c_str()), 0);
        EXPECT_EQ(vexo::sqlite::whyNotAcquisitionState(db, s.database, {s.raw}, kRead), s.refused(nobody));
        CppSQLite3DB reopened;
        reopened.openReadOnly(s.database);
        EXPECT_EQ(vexo::sqlite::whyNotAcquisitionState(reopened, s.database, {s.raw}, kRead), "");
    }
    {
        SCOPED_TRACE("the run's own database held, another user's put at its name since");
        PlantedState s;
        CppSQLite3DB db;
        db.openExisting(s.database);
        const std::string his = (s.home / "his.sqlite").string();
        makeDatabase(his, false);
        give(his, kNobody, kNogroup);
        ASSERT_EQ(::rename(his.c_str(), s.database.c_str()), 0);
        EXPECT_EQ(vexo::sqlite::whyNotAcquisitionState(db, s.database, {s.raw}, kRead), "");
    }
    {
        SCOPED_TRACE("another user's link at the name to the run's own database");
        PlantedState s;
        const std::string own = (s.home / "elsewhere.sqlite").string();
        ASSERT_EQ(::rename(s.database.c_str(), own.c_str()), 0);
        ASSERT_EQ(::symlink(own.c_str(), s.database.c_str()), 0);
        give(s.database, kNobody, kNogroup);
        // Judged without following the link, which the kernel's link protections refuse here.
        struct stat target {};
        ASSERT_EQ(::stat(own.c_str(), &target), 0);
        EXPECT_EQ(vexo::sqlite::whyNotAcquisitionState(s.database, target, {s.raw}, kRead), s.refused(nobody));
    }
    {
        SCOPED_TRACE("another name of the run's own database elsewhere");
        PlantedState s;
        const std::string elsewhere = (s.home / "other-acquisition.sqlite").string();
        ASSERT_EQ(::rename(s.database.c_str(), elsewhere.c_str()), 0);
        ASSERT_EQ(::link(elsewhere.c_str(), s.database.c_str()), 0);
        CppSQLite3DB db;
        db.openReadOnly(s.database);
        EXPECT_EQ(vexo::sqlite::whyNotAcquisitionState(db, s.database, {s.raw}, kWrite), "it has 2 links");
        // Read, it is used where only a user who may write the file could have linked it.
        EXPECT_EQ(vexo::sqlite::whyNotAcquisitionState(db, s.database, {s.raw}, kRead),
                  linksAreProtected() ? "" : "it has 2 links");
    }
    {
        SCOPED_TRACE("the run's own database with a second name while another run holds the directory's lock");
        PlantedState s;
        const std::string second = (s.home / "being-put-in-place.sqlite").string();
        ASSERT_EQ(::link(s.database.c_str(), second.c_str()), 0);
        CppSQLite3DB db;
        db.openReadOnly(s.database);
        std::promise<void> locked;
        std::thread mover([&] {
            const vexo::sys::DirectoryLock lock(s.home, vexo::sys::kDirectoryLockWait);
            locked.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::unlink(second.c_str());
        });
        locked.get_future().wait();
        EXPECT_EQ(vexo::sqlite::whyNotAcquisitionState(db, s.database, {s.raw}, kWrite), "");
        mover.join();
    }
    {
        SCOPED_TRACE("a database of a member of the group that alone may write the directory");
        PlantedState s;
        give(s.home.string(), 0, kNogroup);
        fs::permissions(s.home, fs::perms::all & ~fs::perms::others_write);
        ASSERT_EQ(::chmod(s.home.c_str(), 03775), 0);
        give(s.database, kNobody, kNogroup);
        CppSQLite3DB db;
        db.openReadOnly(s.database);
        EXPECT_EQ(vexo::sqlite::whyNotAcquisitionState(db, s.database, {s.raw}, kRead), "");
        ASSERT_EQ(::chmod(s.home.c_str(), 01777), 0);
        EXPECT_EQ(vexo::sqlite::whyNotAcquisitionState(db, s.database, {s.raw}, kRead), s.refused(nobody));
    }
}

// --- planted companions ----------------------------------------------------------------------------

enum class Target { WalWritten, RollbackWritten, JustMade, ReadOnly, ReadOnlyThroughLink, ReadCreatingNothing };

const char* targetName(Target t) {
    switch (t) {
        case Target::WalWritten: return "a database written in WAL mode";
        case Target::RollbackWritten: return "a database written in rollback mode";
        case Target::JustMade: return "an empty file made for a new database";
        case Target::ReadOnly: return "a database read only";
        case Target::ReadOnlyThroughLink: return "a database read only through a symbolic link";
        case Target::ReadCreatingNothing: return "a database in WAL mode read creating nothing";
    }
    return "";
}

enum class Kind { AnotherUsers, SymbolicLink, HardLink, Fifo };

struct Planted {
    Kind kind;
    const char* name;
    bool needsRoot;
};

const Planted kPlanted[] = {
    {Kind::AnotherUsers, "another user's file", true},
    {Kind::SymbolicLink, "a symbolic link to a file of the run's user", false},
    {Kind::HardLink, "a hard link to a file of the run's user", false},
    {Kind::Fifo, "a fifo", false},
};

/// Puts the planted kind at `path` with `bytes`; the text the refusal gives.
std::string plant(Kind kind, const std::string& path, const std::string& bytes, const std::string& database,
                  const fs::path& workshop) {
    const std::string elsewhere = (workshop / fs::path(path).filename()).string() + ".elsewhere";
    switch (kind) {
        case Kind::AnotherUsers:
            std::ofstream(path, std::ios::binary) << bytes;
            give(path, kNobody, kNogroup);
            return "'" + path + "' belongs to another user, nobody (user id 65534), who may not write '" + database +
                   "'";
        case Kind::SymbolicLink:
            std::ofstream(elsewhere, std::ios::binary) << bytes;
            fs::create_symlink(elsewhere, path);
            return "'" + path + "' is a symbolic link";
        case Kind::HardLink:
            std::ofstream(elsewhere, std::ios::binary) << bytes;
            fs::create_hard_link(elsewhere, path);
            return "'" + path + "' has 2 links";
        case Kind::Fifo:
            if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make a fifo");
            return "'" + path + "' is not a regular file";
    }
    return "";
}

/// Opens the target through the wrapper and runs its first statement: a write for a database
/// written, a read otherwise.
void openAndUse(Target target, const std::string& path) {
    CppSQLite3DB db;
    if (target == Target::ReadOnly || target == Target::ReadOnlyThroughLink) {
        db.openReadOnly(path);
        db.execQuery(kContent);
    } else if (target == Target::ReadCreatingNothing) {
        db.openReadOnlyCreatingNothing(path);
        db.execQuery(kContent);
    } else if (target == Target::JustMade) {
        db.open(path);
        db.execDML("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
    } else {
        db.open(path);
        db.execDML("INSERT INTO t(k, v) VALUES (61, 'new')");
    }
}

// Each companion of each kind beside each target: the open or the first statement fails naming
// the file (with its owner where that is why), the file is left as it was (beside an empty
// database SQLite would remove it), and the database holds what it held. The planted contents are
// shown to take effect through SQLite's own VFS first. A "-shm" beside a database in rollback
// mode is never opened, nor one without a "-wal" beside a database read creating nothing (a copy
// of the file is read): it changes nothing. A read creating nothing makes no file beside it.
TEST(TrustedFiles, PlantedCompanionsAreRefusedAndNoPlantedByteEntersTheDatabase) {
    const vexo::testing::HangGuard guard("opening databases beside planted fifos");
    for (const Target target : {Target::WalWritten, Target::RollbackWritten, Target::JustMade, Target::ReadOnly,
                                Target::ReadOnlyThroughLink, Target::ReadCreatingNothing}) {
        const bool wal = target == Target::WalWritten || target == Target::ReadOnlyThroughLink ||
                         target == Target::ReadCreatingNothing;
        for (const char* suffix : {"-wal", "-journal", "-shm"}) {
            for (const Planted& planted : kPlanted) {
                SCOPED_TRACE(std::string(targetName(target)) + ", " + suffix + ": " + planted.name);
                if (planted.needsRoot && ::geteuid() != 0) {
                    std::cout << "skipped (giving a file to another user needs root): " << targetName(target) << ", "
                              << suffix << ", " << planted.name << "\n";
                    continue;
                }
                ScratchDirectory dir("trusted-files");
                const fs::path home = fs::canonical(dir.path().string());
                const std::string database = (home / "t.sqlite").string();
                const std::string source = (home / "source.sqlite").string();
                makeDatabase(source, wal);
                const SqlitePlants plants = makePlants(source, home / "workshop");
                if (target == Target::JustMade) {
                    std::ofstream(database).close();
                } else {
                    fs::copy_file(source, database);
                }
                const std::string before = readFile(database);
                std::string opened = database;
                if (target == Target::ReadOnlyThroughLink) {
                    opened = (home / "link.sqlite").string();
                    fs::create_symlink(database, opened);
                }
                const bool ignored = std::string(suffix) == "-shm" && (!wal || target == Target::ReadCreatingNothing);
                if (planted.kind == Kind::AnotherUsers && target != Target::JustMade && std::string(suffix) != "-shm") {
                    // The plant changes the database when SQLite's own VFS meets it.
                    const std::string control = (home / "workshop" / "control.sqlite").string();
                    fs::copy_file(database, control);
                    std::ofstream(control + suffix, std::ios::binary) << plants.forSuffix(suffix);
                    EXPECT_EQ(StockSqlite(control).value(kContent), expectedContent("planted-"));
                }
                const std::string companion = database + suffix;
                const std::string why =
                    plant(planted.kind, companion, plants.forSuffix(suffix), database, home / "workshop");
                struct stat put {};
                ASSERT_EQ(::lstat(companion.c_str(), &put), 0);
                const std::string text = messageOf<CppSQLite3Exception>([&] { openAndUse(target, opened); });
                if (target == Target::ReadCreatingNothing) {
                    for (const char* other : {"-wal", "-journal", "-shm"}) {
                        if (std::string(other) == suffix) continue;
                        EXPECT_FALSE(fs::exists(database + other)) << other;
                    }
                }
                struct stat left {};
                EXPECT_TRUE(::lstat(companion.c_str(), &left) == 0 && left.st_ino == put.st_ino &&
                            left.st_size == put.st_size)
                    << "the planted file was not left as it was";
                fs::remove(companion);
                if (ignored) {
                    EXPECT_EQ(text, "<no exception>");
                    // The write went in (the table made, the row added); a read changed nothing.
                    const std::string now = StockSqlite(database, SQLITE_OPEN_READONLY).value(kContent);
                    EXPECT_EQ(now, target == Target::JustMade          ? ""
                                   : target == Target::RollbackWritten ? expectedContent("original-") + ",new"
                                                                       : expectedContent("original-"));
                    continue;
                }
                EXPECT_NE(
                    text.find(planted.kind == Kind::AnotherUsers ? refusalOfAnotherUsers(why, home) : refusal(why)),
                    std::string::npos)
                    << text;
                EXPECT_TRUE(readFile(database) == before) << "the database was changed";
                if (target != Target::JustMade) {
                    EXPECT_EQ(StockSqlite(database, SQLITE_OPEN_READONLY).value(kContent),
                              expectedContent("original-"));
                }
            }
        }
    }
}

// The database itself, opened for writing: a hard link, a fifo or a symbolic link at its name is
// refused before SQLite reads it.
TEST(TrustedFiles, ADatabaseWrittenIsARegularFileWithOneLinkAndNoLinkAtItsName) {
    const vexo::testing::HangGuard guard("opening a fifo as a database");
    ScratchDirectory dir("trusted-database");
    const fs::path home = fs::canonical(dir.path().string());
    const std::string database = (home / "t.sqlite").string();
    makeDatabase(database, true);
    const std::string before = readFile(database);
    struct Case {
        const char* name;
        std::function<std::string()> plant;  // makes the name; returns the refusal
        std::function<void(CppSQLite3DB&, const std::string&)> open;
    };
    const auto open = [](CppSQLite3DB& db, const std::string& path) { db.open(path); };
    const auto openExisting = [](CppSQLite3DB& db, const std::string& path) { db.openExisting(path); };
    const std::string linked = (home / "linked.sqlite").string();
    const std::string fifo = (home / "fifo.sqlite").string();
    const std::string symlink = (home / "symlink.sqlite").string();
    const std::vector<Case> cases = {
        {"a hard link, opened or created",
         [&] {
             fs::create_hard_link(database, linked);
             return "'" + linked + "' has 2 links";
         },
         open},
        {"a hard link, opened as existing", [&] { return "'" + linked + "' has 2 links"; }, openExisting},
        {"a fifo",
         [&] {
             if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("cannot make a fifo");
             return "'" + fifo + "' is not a regular file";
         },
         open},
        {"a symbolic link",
         [&] {
             fs::create_symlink(database, symlink);
             return "'" + symlink + "' is a symbolic link";
         },
         open},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string why = c.plant();
        const std::string path = why.substr(1, why.find('\'', 1) - 1);
        CppSQLite3DB db;
        const std::string text = messageOf<CppSQLite3Exception>([&] {
            c.open(db, path);
            db.execDML("INSERT INTO t(k, v) VALUES (61, 'new')");
        });
        EXPECT_EQ(text, "SQLITE_CANTOPEN[14]: unable to open database file " + refusal(why));
        EXPECT_FALSE(db.isOpen());
    }
    EXPECT_TRUE(readFile(database) == before) << "the database was changed";
    // Read only, a link to the database and the database under two names are fine.
    CppSQLite3DB db;
    db.openReadOnly(symlink);
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM t"), 60);
    db.openReadOnly(linked);
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM t"), 60);
}

// A call that SQLite lets go on past a refused file (it assumes a journal it may not remove gone)
// leaves no note for the failure of a later call; the refusal that fails a call is named in it.
TEST(TrustedFiles, ARefusalIsNamedOnlyInTheFailureOfItsOwnCall) {
    ScratchDirectory dir("trusted-note");
    const fs::path home = fs::canonical(dir.path().string());
    const std::string database = (home / "t.sqlite").string();
    std::ofstream(database).close();
    std::ofstream((home / "journal").string()) << "not empty";
    fs::create_symlink(home / "journal", database + "-journal");
    CppSQLite3DB db;
    db.open(database);
    EXPECT_EQ(db.execScalar("PRAGMA user_version"), 0);
    EXPECT_EQ(messageOf<CppSQLite3Exception>([&] { db.execQuery("SELECT * FROM missing"); }),
              "SQLITE_ERROR[1]: no such table: missing");
    EXPECT_EQ(messageOf<CppSQLite3Exception>([&] { db.execDML("CREATE TABLE t(v)"); }),
              "SQLITE_CANTOPEN[14]: unable to open database file " +
                  refusal("'" + database + "-journal' is a symbolic link"));
    EXPECT_EQ(messageOf<CppSQLite3Exception>([&] { db.compileStatement("SELECT * FROM missing"); }),
              "SQLITE_ERROR[1]: no such table: missing");
    fs::remove(database + "-journal");
    db.execDML("CREATE TABLE t(v)");
}

// --- a read that creates nothing -------------------------------------------------------------------

/// The side files beside `database`, each with its inode.
std::map<std::string, ino_t> sideFilesOf(const std::string& database) {
    std::map<std::string, ino_t> out;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        struct stat st {};
        if (::lstat((database + suffix).c_str(), &st) == 0) out[suffix] = st.st_ino;
    }
    return out;
}

// A database in WAL mode alone (a copy of the file is read), and beside a live writer whose newest
// commit is in its log only (SQLite reads it with "readonly_shm"): what was committed last is read,
// no file is made or changed beside it, the connection holds the file it read, and a write fails.
TEST(ReadCreatingNothing, ReadsTheNewestCommitAndMakesNoFileBesideTheDatabase) {
    for (const bool liveWriter : {false, true}) {
        SCOPED_TRACE(liveWriter ? "beside a live writer" : "alone");
        ScratchDirectory dir("read-creating-nothing");
        const fs::path home = fs::canonical(dir.path().string());
        const std::string database = (home / "t.sqlite").string();
        makeDatabase(database, true);
        std::unique_ptr<StockSqlite> writer;
        if (liveWriter) {
            writer = std::make_unique<StockSqlite>(database);
            writer->exec("PRAGMA wal_autocheckpoint=0");
            writer->exec("UPDATE t SET v = 'newest-' || k");
        }
        const std::string before = readFile(database);
        const auto besideBefore = sideFilesOf(database);
        EXPECT_EQ(besideBefore.size(), liveWriter ? 2u : 0u);
        CppSQLite3DB db;
        db.openReadOnlyCreatingNothing(database);
        EXPECT_EQ(db.execQuery(kContent).getStringField(0),
                  liveWriter ? expectedContent("newest-") : expectedContent("original-"));
        EXPECT_EQ(messageOf<CppSQLite3Exception>([&] { db.execDML("UPDATE t SET v = 'x'"); }),
                  "SQLITE_READONLY[8]: attempt to write a readonly database");
        struct stat held {};
        struct stat file {};
        ASSERT_TRUE(db.heldFileStatus(held));
        ASSERT_EQ(::stat(database.c_str(), &file), 0);
        EXPECT_EQ(held.st_ino, file.st_ino);
        db.close();
        EXPECT_EQ(sideFilesOf(database), besideBefore);
        EXPECT_TRUE(readFile(database) == before) << "the database was changed";
    }
}

// A log without its index (a writer killed, the index removed), or a journal without a log beside a
// database in WAL mode, is not read past: the index or the log SQLite would need is not made.
TEST(ReadCreatingNothing, ASideFileWithoutTheOtherFailsTheReadAndNothingIsMade) {
    for (const char* standing : {"-wal", "-journal"}) {
        SCOPED_TRACE(standing);
        ScratchDirectory dir("read-creating-nothing");
        const fs::path home = fs::canonical(dir.path().string());
        const std::string database = (home / "t.sqlite").string();
        makeDatabase(database, true);
        const SqlitePlants plants = makePlants(database, home / "workshop");
        std::ofstream(database + standing, std::ios::binary) << plants.forSuffix(standing);
        const auto before = sideFilesOf(database);
        CppSQLite3DB db;
        // A log needs its index; a hot journal needs a rollback, which a read may not make.
        EXPECT_EQ(messageOf<CppSQLite3Exception>([&] { db.openReadOnlyCreatingNothing(database); }),
                  std::string(standing) == "-wal" ? "SQLITE_CANTOPEN[14]: unable to open database file"
                                                  : "SQLITE_READONLY[8]: attempt to write a readonly database");
        EXPECT_EQ(sideFilesOf(database), before);
        // Emptied, it holds nothing beyond the file: the file is read, and still nothing is made.
        std::ofstream(database + standing, std::ios::binary | std::ios::trunc).close();
        const auto emptied = sideFilesOf(database);
        db.openReadOnlyCreatingNothing(database);
        EXPECT_EQ(db.execQuery(kContent).getStringField(0), expectedContent("original-"));
        db.close();
        EXPECT_EQ(sideFilesOf(database), emptied);
    }
}

// The file that a copy is read from is the one judged: another user's database held by the copy
// stays his after the run's own is put at its name.
TEST(ReadCreatingNothing, TheCopysFileIsJudged) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
    PlantedState s;
    makeDatabase((s.home / "wal.sqlite").string(), true);
    fs::rename(s.home / "wal.sqlite", s.database);
    give(s.database, kNobody, kNogroup);
    CppSQLite3DB db;
    db.openReadOnlyCreatingNothing(s.database);
    const std::string own = (s.home / "own.sqlite").string();
    makeDatabase(own, true);
    ASSERT_EQ(::rename(own.c_str(), s.database.c_str()), 0);
    EXPECT_EQ(vexo::sqlite::whyNotAcquisitionState(db, s.database, {s.raw}, kRead),
              s.refused(vexo::sys::userText(kNobody)));
    EXPECT_EQ(db.execQuery(kContent).getStringField(0), expectedContent("original-"));
}

// --- trusted companions ----------------------------------------------------------------------------

// A log beside a database that its writer's user, root, the database's owner or a user whom the
// database's mode lets write it put there is SQLite's to use, as any log it left.
TEST(TrustedFiles, CompanionsOfThoseWhoMayWriteTheDatabaseAreUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
    struct Case {
        const char* name;
        uid_t databaseOwner;
        gid_t databaseGroup;
        mode_t databaseMode;
        uid_t logOwner;
        bool used;
    };
    const std::vector<Case> cases = {
        {"the run's user's, root's", 0, 0, 0644, 0, true},
        {"the database owner's", kNobody, kNogroup, 0644, kNobody, true},
        {"the run's user's beside another user's database", kNobody, kNogroup, 0644, 0, true},
        {"a group member's beside a group-writable database", 0, kNogroup, 0664, kNobody, true},
        {"a group member's beside a database its group may only read", 0, kNogroup, 0644, kNobody, false},
        {"anyone's beside a world-writable database", 0, 0, 0666, kDaemon, true},
        {"a third user's beside another user's database", kNobody, kNogroup, 0664, kDaemon, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir("trusted-companions");
        const fs::path home = fs::canonical(dir.path().string());
        const std::string database = (home / "t.sqlite").string();
        makeDatabase(database, true);
        const SqlitePlants plants = makePlants(database, home / "workshop");
        give(database, c.databaseOwner, c.databaseGroup);
        ASSERT_EQ(::chmod(database.c_str(), c.databaseMode), 0);
        std::ofstream(database + "-wal", std::ios::binary) << plants.wal;
        give(database + "-wal", c.logOwner, c.logOwner == 0 ? 0 : c.logOwner == kNobody ? kNogroup : 1);
        CppSQLite3DB db;
        db.open(database);
        const std::string text = messageOf<CppSQLite3Exception>([&] {
            auto q = db.execQuery(kContent);
            EXPECT_EQ(q.getStringField(0), expectedContent("planted-"));
        });
        if (c.used) {
            EXPECT_EQ(text, "<no exception>");
            // The index SQLite needed was made with the database's mode and, for root, owner.
            struct stat shm {};
            ASSERT_EQ(::lstat((database + "-shm").c_str(), &shm), 0);
            EXPECT_EQ(shm.st_mode & 0777, c.databaseMode);
            EXPECT_EQ(shm.st_uid, c.databaseOwner);
        } else {
            EXPECT_NE(text.find(" who may not write '" + database + "'; SQLite does not use it; "), std::string::npos)
                << text;
        }
    }
}

// The run's own hot journal (a write cut short) is rolled back as SQLite's own VFS rolls it back,
// and removed; its own log is put into the database.
TEST(TrustedFiles, TheRunsOwnJournalAndLogAreUsedAsSqliteUsesThem) {
    for (const char* suffix : {"-journal", "-wal"}) {
        SCOPED_TRACE(suffix);
        ScratchDirectory dir("trusted-own");
        const fs::path home = fs::canonical(dir.path().string());
        const std::string database = (home / "t.sqlite").string();
        makeDatabase(database, std::string(suffix) == "-wal");
        const SqlitePlants plants = makePlants(database, home / "workshop");
        const std::string stock = (home / "stock.sqlite").string();
        fs::copy_file(database, stock);
        std::ofstream(database + suffix, std::ios::binary) << plants.forSuffix(suffix);
        std::ofstream(stock + suffix, std::ios::binary) << plants.forSuffix(suffix);
        {
            CppSQLite3DB db;
            db.open(database);
            EXPECT_EQ(db.execQuery(kContent).getStringField(0), expectedContent("planted-"));
            db.execDML("INSERT INTO t(k, v) VALUES (61, 'new')");
        }
        {
            StockSqlite db(stock);
            db.exec("INSERT INTO t(k, v) VALUES (61, 'new')");
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(database + suffix)));
        EXPECT_TRUE(readFile(database) == readFile(stock)) << "the files differ";
    }
}

// Run as another user than root in a world-writable directory: a log root put beside his
// database is used (root may write anything), a third user's is refused, also one he may not open.
TEST(TrustedFiles, ANonRootRunTrustsRootsCompanionAndRefusesAThirdUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a run as another user needs root";
    const struct {
        uid_t planter;
        mode_t mode;
        const char* name;
    } cases[] = {{0, 0666, "root's log"}, {kDaemon, 0666, "daemon's log"}, {kDaemon, 0600, "daemon's unreadable log"}};
    for (const auto& [planter, mode, name] : cases) {
        SCOPED_TRACE(name);
        ScratchDirectory dir("trusted-non-root");
        const fs::path home = fs::canonical(dir.path().string());
        fs::permissions(home, fs::perms::all);
        const std::string database = (home / "t.sqlite").string();
        makeDatabase(database, true);
        const SqlitePlants plants = makePlants(database, home / "workshop");
        give(database, kNobody, kNogroup);
        std::ofstream(database + "-wal", std::ios::binary) << plants.wal;
        ASSERT_EQ(::chmod((database + "-wal").c_str(), mode), 0);
        give(database + "-wal", planter, planter);
        const auto child = vexo::testing::runInChild(
            [&](std::string& text) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) {
                    text = "cannot become nobody";
                    return 2;
                }
                try {
                    CppSQLite3DB db;
                    db.open(database);
                    text = db.execQuery(kContent).getStringField(0);
                    return 0;
                } catch (const std::exception& e) {
                    text = e.what();
                    return 1;
                }
            },
            {});
        ASSERT_TRUE(child.finished);
        if (planter == 0) {
            EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.text;
            EXPECT_EQ(child.text, expectedContent("planted-"));
        } else {
            EXPECT_EQ(WEXITSTATUS(child.status), 1) << child.text;
            EXPECT_NE(child.text.find(refusalOfAnotherUsers(
                          "'" + database + "-wal' belongs to another user, daemon (user id 1), who may not write '" +
                              database + "'",
                          home)),
                      std::string::npos)
                << child.text;
        }
    }
}

// Two members of a database's group write it at once in a sticky directory that others may write
// (the owner neither's): the log and the index the first one makes get the database's group and
// mode whatever his umask and the group he runs with, and the second one opens them for writing,
// also where the kernel refuses O_CREAT on a third user's file there (fs.protected_regular).
TEST(TrustedFiles, TwoMembersOfTheDatabasesGroupWriteItAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as two other users need root";
    const vexo::testing::HangGuard guard("two members of a database's group");
    ScratchDirectory dir("trusted-group");
    const fs::path home = fs::canonical(dir.path().string());
    fs::permissions(home, fs::perms::all | fs::perms::sticky_bit);
    const std::string database = (home / "t.sqlite").string();
    makeDatabase(database, true);
    give(database, 0, kNogroup);
    ASSERT_EQ(::chmod(database.c_str(), 0664), 0);
    const auto insertAs = [&](uid_t user, gid_t group, const std::vector<gid_t>& groups, int key) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0) {
            throw std::runtime_error("cannot become user " + std::to_string(user));
        }
        ::umask(077);
        auto db = std::make_unique<CppSQLite3DB>();
        db->open(database);
        db->execDML("INSERT INTO t(k, v) VALUES (" + std::to_string(key) + ", 'by " + std::to_string(user) + "')");
        return db;
    };
    // The first one (sync: user and group 4, nogroup beside it) keeps his connection, and with it
    // his log and index, until the second one is done.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    constexpr uid_t kSync = 4;
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        int code = 0;
        try {
            const auto db = insertAs(kSync, kSync, {kNogroup}, 61);
            char c = 1;
            if (::write(ready[1], &c, 1) != 1 || ::read(done[0], &c, 1) < 0) code = 3;
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the first writer did not write";
    for (const char* suffix : {"-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((database + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_uid, kSync) << suffix;
        EXPECT_EQ(st.st_gid, kNogroup) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0664u) << suffix;
    }
    const auto second = vexo::testing::runInChild(
        [&](std::string& text) {
            try {
                insertAs(kNobody, kNogroup, {}, 62);
                return 0;
            } catch (const std::exception& e) {
                text = e.what();
                return 1;
            }
        },
        {});
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    ::close(ready[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(WEXITSTATUS(second.status), 0) << second.text;
    StockSqlite db(database);
    EXPECT_EQ(db.rows("SELECT v FROM t WHERE k > 60 ORDER BY k"),
              (std::vector<std::string>{"by 4", "by " + std::to_string(kNobody)}));
}

// --- ordinary use ----------------------------------------------------------------------------------

/// Whether another process (the SQLite shell) finds the database's write lock taken.
bool anotherProcessFindsItLocked(const std::string& database) {
    const auto run =
        vexo::testing::runCommand("sqlite3 " + vexo::testing::shellQuoted(database) + " 'BEGIN IMMEDIATE; SELECT 1;'");
    return run.exitCode != 0 && run.output.find("database is locked") != std::string::npos;
}

// Two connections of one process to one database: the checks of the second one's files leave the
// first one's locks in place (a close of any descriptor of a file would drop all of the process's
// locks on it), in WAL mode and in rollback mode with its journal made anew at each transaction.
TEST(TrustedFiles, TwoConnectionsOfOneProcessKeepTheirLocks) {
    for (const bool wal : {true, false}) {
        SCOPED_TRACE(wal ? "WAL mode" : "rollback mode");
        ScratchDirectory dir("trusted-locks");
        const std::string database = dir.file("t.sqlite");
        CppSQLite3DB writer;
        writer.open(database);
        writer.execDML(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
        writer.execDML("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
        for (int i = 0; i < 5; ++i) writer.execDML("INSERT INTO t(v) VALUES ('row')");
        writer.execDML("BEGIN IMMEDIATE");
        writer.execDML("INSERT INTO t(v) VALUES ('held')");

        CppSQLite3DB other;
        other.setBusyTimeout(0);
        other.open(database);
        EXPECT_EQ(other.execScalar("SELECT COUNT(*) FROM t"), 5);
        EXPECT_EQ(messageOf<CppSQLite3Exception>([&] { other.execDML("BEGIN IMMEDIATE"); }),
                  "SQLITE_BUSY[5]: database is locked");
        EXPECT_TRUE(anotherProcessFindsItLocked(database));
        writer.execDML("COMMIT");

        other.execDML("BEGIN IMMEDIATE");
        other.execDML("INSERT INTO t(v) VALUES ('second')");
        EXPECT_TRUE(anotherProcessFindsItLocked(database));
        other.execDML("COMMIT");
        if (wal) {
            CppSQLite3Query checkpoint = other.execQuery("PRAGMA wal_checkpoint(TRUNCATE)");
            EXPECT_EQ(checkpoint.getIntField(0), 0) << "the checkpoint was blocked";
        }
        EXPECT_EQ(writer.execScalar("SELECT COUNT(*) FROM t"), 7);
        EXPECT_EQ(sqlite3_vfs_find(nullptr)->zName, std::string(vexo::sqlite::kTrustedVfsName));
    }
}

/// The same statements through the wrapper and through SQLite's own VFS give the same bytes.
TEST(TrustedFiles, DatabasesWrittenThroughTheWrappersVfsAreByteIdenticalToSqlitesOwn) {
    for (const bool wal : {true, false}) {
        SCOPED_TRACE(wal ? "WAL mode" : "rollback mode");
        ScratchDirectory dir("trusted-bytes");
        const std::vector<std::string> statements = {
            wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE",
            "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT, b BLOB)",
            "CREATE INDEX tv ON t(v)",
            "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 2000) "
            "INSERT INTO t SELECT k, 'value ' || (k * 7919 % 2000), zeroblob(k % 300) FROM n",
            "BEGIN; UPDATE t SET v = v || '!' WHERE k % 3 = 0; DELETE FROM t WHERE k % 11 = 0; COMMIT",
            "INSERT INTO t(v) VALUES ('last')",
        };
        const std::string ours = dir.file("ours.sqlite");
        {
            CppSQLite3DB db;
            db.open(ours);
            for (const auto& s : statements) db.execDML(s);
        }
        const std::string stock = dir.file("stock.sqlite");
        {
            StockSqlite db(stock);
            for (const auto& s : statements) db.exec(s);
        }
        EXPECT_TRUE(readFile(ours) == readFile(stock)) << "the files differ";
        for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(ours + suffix)) << suffix;
    }
}

}  // namespace
