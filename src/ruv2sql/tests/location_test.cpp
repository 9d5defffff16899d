// Where the cache lives, when it is reused, and that files not made by the library
// are never touched.

#include "ruv_test_support.hpp"

#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/ruv2sql.hpp>

#include <vexo/sqlite/cppsqlite3.hpp>
#include <vexo/testing/file_contents.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

using namespace vexo::io;
using namespace ruvtest;

namespace {

void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p.string(), std::ios::binary);
    out << text;
}

/// Points TMPDIR at a private directory while alive.
class TempDirScope {
public:
    // The member dir_ is built before this body runs, so the directory exists by the time TMPDIR
    // names it. The old value is copied into a string because setenv may invalidate the pointer
    // that getenv returned.
    TempDirScope() {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    // An empty old_ means TMPDIR was not set at all, so it is unset again rather than set to an
    // empty text. This body runs before dir_ is destroyed, so TMPDIR stops naming the directory
    // first.
    ~TempDirScope() {
        if (old_) setenv("TMPDIR", old_->c_str(), 1);
        else unsetenv("TMPDIR");
    }
    const fs::path& path() const { return dir_.path(); }
    // Lists the entries of the private directory whose names do not start with "ruv-test-"; rfind
    // with position 0 can match at the start only. Tests take a nonempty result as a temporary
    // cache that still exists.
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            if (e.path().filename().string().rfind("ruv-test-", 0) != 0) out.push_back(e.path());
        return out;
    }

private:
    TempDir dir_;
    std::optional<std::string> old_;
};

// Collects names with ".partial-" anywhere in them, so a test can check that building a cache
// leaves no unfinished file beside the data.
std::vector<std::string> sideFiles(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".partial-") != std::string::npos) out.push_back(e.path().string());
    return out;
}

Ruv2Sql::VariablesPrefs named(std::unordered_set<std::string> names) {
    return Ruv2Sql::VariablesPrefs{1, std::move(names)};
}

// GoogleTest builds a new fixture object for each test, and tmp is a member, so TMPDIR is already
// redirected when the test body creates its data set and stays so until the body's locals are
// gone.
class LocationTest : public testing::Test {
protected:
    TempDirScope tmp;
};

}  // namespace

TEST_F(LocationTest, NewCacheBesideTheDataThenReused) {
    GeneratedSet set(smallScenario());
    // The umask can only be read by setting it, so it is set to 022 for a moment and the returned
    // value is put back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    { Ruv2Sql r(set.dir, {}, {}); }
    ASSERT_TRUE(fs::is_regular_file(set.cache()));
    struct stat st {};
    ASSERT_EQ(::stat(set.cache().c_str(), &st), 0);
    // A cache beside the data gets ordinary file permissions: with a umask of 022 this is 0666 &
    // ~022 = 0644. The temporary cache is stricter, see TemporaryCacheLivesUntilTheLastHolder.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    EXPECT_TRUE(sideFiles(set.dir).empty());
    EXPECT_TRUE(tmp.files().empty());

    // The capture starts after the first open, so the "Generating" record of that open cannot
    // disturb the check. The second open names the .ruv file instead of the directory and must
    // find the same cache.
    LogCapture log;
    { Ruv2Sql r(set.dir / "analysis.ruv", {}, {}); }
    const auto text = log.text();
    EXPECT_NE(text.find("Existing SQLite cache seems to be okay; re-using."), std::string::npos) << text;
    EXPECT_EQ(text.find("Generating new SQLite cache"), std::string::npos) << text;
}

TEST_F(LocationTest, RequestedVariablesDecideReuse) {
    GeneratedSet set(smallScenario());
    // Opens the set with the given preferences and tells from the log whether a cache was
    // generated. The cache file stays between calls, so every expectation below depends on the
    // calls before it and their order matters.
    auto generates = [&](Ruv2Sql::VariablesPrefs prefs) {
        LogCapture log;
        { Ruv2Sql r(set.dir, {}, std::move(prefs)); }
        return log.text().find("Generating new SQLite cache in analysis directory") != std::string::npos;
    };
    EXPECT_TRUE(generates(named({"DM", "TD"})));
    // The cache now holds DM and TD, so a subset of them, or no names, needs no new one.
    EXPECT_FALSE(generates(named({"DM"})));
    EXPECT_FALSE(generates(named({})));
    // MW_low is not in the cache made for DM and TD, so one missing name is enough to generate
    // again.
    EXPECT_TRUE(generates(named({"DM", "MW_low"})));
    EXPECT_TRUE(generates(Ruv2Sql::VariablesPrefs{2, {}}));
    // The cache left by the call with 2 and no names serves even a name that was never requested
    // before.
    EXPECT_FALSE(generates(named({"anything"})));
    EXPECT_FALSE(generates(Ruv2Sql::VariablesPrefs{2, {}}));
}

TEST_F(LocationTest, ChangedFileSizeRegenerates) {
    GeneratedSet set(smallScenario());
    { Ruv2Sql r(set.dir, {}, {}); }
    // Eight more bytes change the size of the XTR file and nothing else in the set. The stream is
    // a temporary that closes at the end of the statement, so the bytes are on file before the
    // next open.
    std::ofstream(set.dir.string() + "/analysis.ruv_xtr", std::ios::app | std::ios::binary) << std::string(8, '\0');
    LogCapture log;
    try {
        Ruv2Sql r(set.dir, {}, {});
    } catch (const std::exception&) {
        // Trailing bytes may or may not be accepted by the reader; the decision is what matters.
    }
    const auto text = log.text();
    EXPECT_NE(text.find("was generated for differently-sized RUV/XTR/IDX => inconsistent."), std::string::npos) << text;
}

TEST_F(LocationTest, OwnLeftoversAreReplaced) {
    // Both contents, the probe text and an empty file, count as the library's own remains. They
    // are replaced in place, so no cache appears in the temporary directory.
    for (const std::string& leftover : std::vector<std::string>{"I can write!\n", ""}) {
        GeneratedSet set(smallScenario());
        writeFile(set.cache(), leftover);
        { Ruv2Sql r(set.dir, {}, {}); }
        CppSQLite3DB db;
        db.openReadOnly(set.cache().string());
        EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM Info"), 1);
        EXPECT_TRUE(tmp.files().empty());
    }
}

TEST_F(LocationTest, ForeignFilesAndSymlinksAreLeftAlone) {
    GeneratedSet set(smallScenario());
    // A foreign text file.
    writeFile(set.cache(), "my notes\n");
    {
        LogCapture log;
        Ruv2Sql r(set.dir, {}, {});
        EXPECT_EQ(vexo::testing::readFile(set.cache()), "my notes\n");
        // The temporary cache exists only while the reader does, so it is counted inside this
        // block and must be gone right after it.
        ASSERT_EQ(tmp.files().size(), 1u);
        EXPECT_NE(log.text().find("Generating new SQLite cache in tmpdir: "), std::string::npos);
    }
    EXPECT_TRUE(tmp.files().empty());

    // A foreign SQLite database with a leftover journal.
    fs::remove(set.cache());
    {
        CppSQLite3DB db;
        db.open(set.cache().string());
        db.execDML("CREATE TABLE Mine (x); INSERT INTO Mine VALUES (1);");
    }
    // SQLite takes a file of this name for the rollback journal of the database and may delete it
    // when opening. Comparing both files byte for byte afterwards shows that neither was touched.
    // The database is closed by now, so its bytes are settled.
    writeFile(fs::path(set.cache().string() + "-journal"), std::string(512, 'j'));
    const auto before = vexo::testing::readFile(set.cache());
    {
        Ruv2Sql r(set.dir, {}, {});
        EXPECT_EQ(tmp.files().size(), 1u);
    }
    EXPECT_EQ(vexo::testing::readFile(set.cache()), before);
    EXPECT_EQ(vexo::testing::readFile(fs::path(set.cache().string() + "-journal")), std::string(512, 'j'));
    fs::remove(fs::path(set.cache().string() + "-journal"));

    // A symlink to a foreign file is not replaced through.
    fs::remove(set.cache());
    const fs::path target = set.tmp.path() / "target.txt";
    writeFile(target, "target\n");
    fs::create_symlink(target, set.cache());
    {
        Ruv2Sql r(set.dir, {}, {});
        EXPECT_EQ(tmp.files().size(), 1u);
    }
    // is_symlink looks at the link itself and the next check at its target, so both replacing the
    // link and writing through it would be noticed.
    EXPECT_TRUE(fs::is_symlink(set.cache()));
    EXPECT_EQ(vexo::testing::readFile(target), "target\n");
    EXPECT_TRUE(sideFiles(set.dir).empty());
}

TEST_F(LocationTest, SymlinkToAGoodCacheIsReused) {
    GeneratedSet set(smallScenario());
    { Ruv2Sql r(set.dir, {}, {}); }
    const fs::path elsewhere = set.tmp.path() / "kept.sqlite";
    // The good cache moves away and a link takes its place. A link is followed for reuse, while in
    // the test above a link to a foreign file is left alone.
    fs::rename(set.cache(), elsewhere);
    fs::create_symlink(elsewhere, set.cache());
    LogCapture log;
    { Ruv2Sql r(set.dir, {}, {}); }
    EXPECT_NE(log.text().find("Existing SQLite cache seems to be okay; re-using."), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(set.cache()));
    EXPECT_TRUE(tmp.files().empty());
}

TEST_F(LocationTest, MissingIndexOrExtraFile) {
    for (const char* name : {"analysis.ruv_idx", "analysis.ruv_xtr"}) {
        GeneratedSet set(smallScenario());
        fs::remove(set.dir / name);
        const auto message = messageOf<Ruv2SqlFileNotFoundError>([&] { Ruv2Sql r(set.dir, {}, {}); });
        // The message names the missing companion file, not the .ruv file. Each pass uses a new
        // set, so exactly one file is missing.
        EXPECT_EQ(message, "Specified RUV file '" + (set.dir / name).string() + "' doesn't exist.");
        EXPECT_THROW(Ruv2Sql(set.dir, {}, {}), Ruv2SqlFileNotFoundError);
    }
}

TEST_F(LocationTest, TemporaryCacheLivesUntilTheLastHolder) {
    GeneratedSet set(smallScenario());
    writeFile(set.cache(), "foreign\n");
    std::shared_ptr<CppSQLite3DB> db;
    {
        Ruv2Sql r(set.dir, {}, {});
        // This copy of the pointer outlives the reader, so the database must stay usable and its
        // file must stay in place until db.reset() below.
        db = r.getDatabase();
    }
    const auto files = tmp.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(files[0].filename().string(), std::regex("^[0-9a-f]{4}(-[0-9a-f]{4}){3}-ruv\\.sqlite$")))
        << files[0];
    // Only the owner may read or write the temporary cache, since the temporary directory can be
    // shared with other users.
    EXPECT_EQ(fs::status(files[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(db->execScalar("SELECT COUNT(*) FROM Info"), 1);
    db.reset();
    EXPECT_TRUE(tmp.files().empty());
}

TEST_F(LocationTest, WriteProtectedDirectoryUsesTheTemporaryDirectory) {
    // Run as an unprivileged user in a child process: root ignores permission bits.
    GeneratedSet set(smallScenario());
    // The child may run as another user, so it needs to pass through the parent directory and read
    // the data files, must not write to the data directory, and must be able to write to the
    // temporary one.
    ASSERT_EQ(::chmod(set.tmp.path().c_str(), 0755), 0);
    for (const auto& e : fs::directory_iterator(set.dir)) ASSERT_EQ(::chmod(e.path().c_str(), 0644), 0);
    ASSERT_EQ(::chmod(set.dir.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    const bool root = ::geteuid() == 0;
    // GoogleTest failures recorded in the child would be lost, so it reports by exit code: 3 and 4
    // become skips, 5 to 7 fail. It leaves with _exit, which runs no destructors, so the parent's
    // directories are not removed by the child.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it.
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
        if (!root && ::access(set.dir.c_str(), W_OK) == 0) _exit(4);
        try {
            Ruv2Sql r(set.dir, {}, {});
            auto db = r.getDatabase();
            int n = 0;
            for (const auto& e : fs::directory_iterator(tmp.path()))
                n += std::regex_match(e.path().filename().string(),
                                      std::regex("^[0-9a-f]{4}(-[0-9a-f]{4}){3}-ruv\\.sqlite$"));
            if (n != 1) _exit(5);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            _exit(6);
        }
        // Reader and database went out of scope with the try block, so the temporary cache must be
        // gone here.
        _exit(tmp.files().empty() ? 0 : 7);
    }
    // The directory is made writable again before the assertions, which may leave the test early;
    // otherwise its contents could not be removed during cleanup.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod(set.dir.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop privileges to uid 65534";
    if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "directory stays writable for this user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(set.cache()));
}

TEST_F(LocationTest, TwoProcessesOpeningAFreshSet) {
    auto s = smallScenario();
    // More spectra make generation take longer, so the two children are more likely to overlap.
    s.ms1Spectra = 200;
    GeneratedSet set(s);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                Ruv2Sql r(set.dir, {}, {});
                // _exit skips the reader's destructor, so a cache placed in the temporary
                // directory would remain and fail the last check of this test.
                _exit(r.getDatabase()->execScalar("SELECT COUNT(*) FROM Info") == 1 ? 0 : 2);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                _exit(1);
            }
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    CppSQLite3DB db;
    db.openReadOnly(set.cache().string());
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM Info"), 1);
    EXPECT_TRUE(sideFiles(set.dir).empty());
    EXPECT_TRUE(tmp.files().empty());
}

TEST_F(LocationTest, FailedCalibrationChoiceRemovesTheTemporaryCache) {
    GeneratedSet set(smallScenario());
    writeFile(set.cache(), "foreign\n");
    // The foreign file sends the cache to the temporary directory, then the unknown calibration
    // state makes the constructor throw. The destructor of Ruv2Sql does not run in that case, so
    // the cache must be removed by other means.
    Ruv2Sql::CalibrationPrefs prefs{vexo::io::calibration::CalibrationStateSelector::byUuid("missing"), false};
    EXPECT_THROW(Ruv2Sql(set.dir, prefs, {}), Ruv2SqlCalibrationStateError);
    EXPECT_TRUE(tmp.files().empty());
    EXPECT_EQ(vexo::testing::readFile(set.cache()), "foreign\n");
}

TEST_F(LocationTest, LookalikeDatabaseIsForeign) {
    GeneratedSet set(smallScenario());
    {
        CppSQLite3DB db;
        db.open(set.cache().string());
        // An Info table with a SchemaVersion is not enough to count as the library's own cache.
        db.execDML("CREATE TABLE Info (SchemaVersion text); INSERT INTO Info VALUES ('1.6.2c');");
    }
    const auto before = vexo::testing::readFile(set.cache());
    {
        Ruv2Sql r(set.dir, {}, {});
        // The foreign database has no Spectra table, so a count that matches the manifest can only
        // come from the newly generated cache.
        EXPECT_EQ(r.getDatabase()->execScalar("SELECT COUNT(*) FROM Spectra"),
                  static_cast<int>(set.manifest.spectra.size()));
    }
    EXPECT_EQ(vexo::testing::readFile(set.cache()), before);
    EXPECT_TRUE(tmp.files().empty());
}
