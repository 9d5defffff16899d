// Work directories: their mode, sharing within a process, removal, and how a later run finds them.

#include "vexo/sys/work_directory.hpp"

#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vexo::sys::FoundWorkDirectory;
using vexo::sys::WorkDirectory;

// Looks at a symbolic link itself, not its target, and keeps the setuid, setgid and sticky bits
// beside the permissions. If `lstat` fails, the zeroed struct makes the result 0.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(WorkDirectory, IsTheUsersAloneSharedInTheProcessAndGoesWithItsLastHolder) {
    vexo::testing::ScratchDirectory dir("work");
    const fs::path root = dir.path().string();
    // `mkdtemp` makes the directory 0700, so the 0755 expected below can only come from the
    // explicit `fchmod`, which no umask narrows. The mask belongs to the whole process and is put
    // back as soon as both calls are done.
    const mode_t mask = ::umask(077);
    fs::path path;
    {
        const auto work = WorkDirectory::in(root);
        const auto again = WorkDirectory::in(root);
        ::umask(mask);
        // The second call finds the first one's directory in the process's registry and makes none
        // of its own.
        EXPECT_EQ(work.get(), again.get());
        path = work->path();
        EXPECT_EQ(path.parent_path(), root);
        EXPECT_TRUE(vexo::sys::isWorkDirectoryName(path.filename().string()));
        EXPECT_EQ(modeOf(path), 0755u);
        // Leaves something inside, so that removal must empty the directory before `rmdir` can
        // succeed.
        std::ofstream(path / "x.new-1") << "temporary";
        // A live run's directory, as another process finds it: its lock is held.
        const FoundWorkDirectory found(root, path.filename().string());
        // Within this process the answer comes from the registry, by device and inode, before any
        // lock is tried.
        EXPECT_EQ(found.state(), FoundWorkDirectory::State::Live);
        EXPECT_FALSE(found.remove());
    }
    EXPECT_FALSE(fs::exists(path));
    {
        // The registry holds weak pointers, so with the earlier holders gone this makes a new
        // directory.
        const auto work = WorkDirectory::in(root);
        path = work->path();
        work->keep();
    }
    EXPECT_TRUE(fs::is_directory(path));
}

TEST(WorkDirectory, InASetgidDirectoryKeepsTheBitSoThatItsFilesGetTheDirectorysGroup) {
    vexo::testing::ScratchDirectory dir("work");
    const fs::path root = dir.path().string();
    // Another group than the process's own, where the process may give it (root may).
    const gid_t group = ::getegid() == 0 ? 50 : ::getegid();
    // A uid of -1 leaves the owner as it is and changes only the group.
    ASSERT_EQ(::chown(root.c_str(), static_cast<uid_t>(-1), group), 0);
    // Setgid alone, setgid with the sticky bit, and neither: only the setgid bit may pass to the
    // work directory.
    for (const mode_t parentMode : {02775u, 03775u, 0775u}) {
        for (const mode_t mask : {022u, 077u}) {
            SCOPED_TRACE(testing::Message() << std::oct << "parent " << parentMode << ", umask " << mask);
            ASSERT_EQ(::chmod(root.c_str(), parentMode), 0);
            const mode_t before = ::umask(mask);
            // Released at the end of each pass; if it were still held, the next call would return
            // this directory, made under the previous mode and mask.
            const auto work = WorkDirectory::in(root);
            const auto made = work->create("x", ".new-", 0600);
            ::umask(before);
            ASSERT_TRUE(made);
            const mode_t setgid = parentMode & S_ISGID;
            EXPECT_EQ(modeOf(work->path()), 0755u | setgid);
            struct stat st {};
            ASSERT_EQ(::lstat(made.shown().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            // Without the setgid bit the parent's group isn't promised, so it isn't checked.
            if (setgid != 0) {
                EXPECT_EQ(st.st_gid, group);
            }
        }
    }
}

TEST(WorkDirectory, AKilledRunsIsRemovedByItsUserOnlyAndNamesThatAreNoneStay) {
    vexo::testing::ScratchDirectory dir("work");
    const fs::path root = dir.path().string();
    fs::create_directory(root / "zarn.work-a1B2c3");
    std::ofstream(root / "zarn.work-a1B2c3/x.kept-1") << "kept";
    // The link's name has the right form and its target is a real work directory, so only opening
    // without following links keeps it from being taken for one.
    fs::create_symlink(root / "zarn.work-a1B2c3", root / "zarn.work-link00");
    std::ofstream(root / "zarn.work-file00") << "a file";
    // A directory of the user's own, held by no one: only its name makes it no work directory.
    fs::create_directory(root / "zarn.work-toolong");
    struct Case {
        const char* name;
        FoundWorkDirectory::State state;
    };
    // The real directory comes last because its removal leaves the link dangling; until then,
    // following the link would lead to a directory.
    for (const Case c : {Case{"zarn.work-link00", FoundWorkDirectory::State::NotOne},
                         Case{"zarn.work-file00", FoundWorkDirectory::State::NotOne},
                         Case{"zarn.work-toolong", FoundWorkDirectory::State::NotOne},
                         Case{"zarn.work-a1B2c3", FoundWorkDirectory::State::Abandoned}}) {
        SCOPED_TRACE(c.name);
        const FoundWorkDirectory found(root, c.name);
        EXPECT_EQ(found.state(), c.state);
        EXPECT_EQ(found.remove(), c.state == FoundWorkDirectory::State::Abandoned);
    }
    EXPECT_FALSE(fs::exists(root / "zarn.work-a1B2c3"));
    // Asks about the link itself: `fs::exists` would follow it to the removed target and say
    // false.
    EXPECT_TRUE(fs::is_symlink(root / "zarn.work-link00"));
    EXPECT_TRUE(fs::exists(root / "zarn.work-file00"));
    EXPECT_TRUE(fs::is_directory(root / "zarn.work-toolong"));
    // The skip returns from the test here, after the checks that need no privilege have run.
    if (::geteuid() != 0) GTEST_SKIP() << "a directory of another user needs root";
    fs::create_directory(root / "zarn.work-nobody");
    std::ofstream(root / "zarn.work-nobody/x.kept-1") << "his";
    ASSERT_EQ(::chown((root / "zarn.work-nobody").c_str(), 65534, 65534), 0);
    const FoundWorkDirectory found(root, "zarn.work-nobody");
    // Nobody holds its lock, so the shared lock tried on another user's directory succeeds and it
    // counts as abandoned. `own()` is what then stops the removal, even for root, whom the file
    // system would let through.
    EXPECT_EQ(found.state(), FoundWorkDirectory::State::Abandoned);
    EXPECT_FALSE(found.own());
    EXPECT_FALSE(found.remove());
    EXPECT_TRUE(fs::exists(root / "zarn.work-nobody/x.kept-1"));
}

TEST(WorkDirectory, ItsFilesHaveTheModeAskedForAndNumberedNamesAndAreReachedThroughTheDirectoryItself) {
    vexo::testing::ScratchDirectory dir("work");
    const fs::path root = dir.path().string();
    const auto work = WorkDirectory::in(root);
    const fs::path made = work->path();
    std::vector<std::string> names;
    for (const mode_t umask : {000, 022, 077}) {
        for (const mode_t mode : {0600, 0644}) {
            SCOPED_TRACE("umask " + std::to_string(umask) + ", mode " + std::to_string(mode));
            // `openat` applies the umask, so 0644 under 077 starts as 0600 until `create` gives
            // the bits back with `fchmod`. The mask is restored before the assertion, which would
            // leave the test on failure.
            const mode_t previous = ::umask(umask);
            const auto file = work->create("out", ".new-", mode);
            ::umask(previous);
            ASSERT_TRUE(file) << std::strerror(file.error());
            EXPECT_EQ(modeOf(file.shown()), mode);
            const std::string name = file.shown().filename().string();
            EXPECT_EQ(name.rfind("out.new-", 0), 0u) << name;
            // 8 is the length of "out.new-", so only the counter's digits may follow.
            EXPECT_EQ(name.find_first_not_of("0123456789", 8), std::string::npos) << name;
            // One counter serves the whole process, so no number comes twice.
            EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
            names.push_back(name);
        }
    }
    // Renamed aside with something else at its name, the directory is still the one its files
    // are made in.
    fs::rename(made, root / "aside");
    // A decoy at the old path: a file made by path would land here, one made through the held
    // descriptor lands in "aside".
    fs::create_directory(made);
    const auto file = work->create("out", ".new-", 0600);
    ASSERT_TRUE(file);
    EXPECT_TRUE(fs::exists(root / "aside" / file.shown().filename()));
    // `shown()` is built from the path the directory was made at and doesn't follow the rename, so
    // it now points into the decoy.
    EXPECT_FALSE(fs::exists(file.shown()));
    EXPECT_EQ(::write(file.fd(), "x", 1), 1);
}

}  // namespace
