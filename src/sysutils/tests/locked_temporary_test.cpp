// Locked temporaries: a name is taken only where it and its companions' names are free, the mode
// is the one asked for whatever the umask, and the file is held under a lock that no other
// descriptor can take. (Without file locks, in the program's tests with flock refused.)

#include "vexo/sys/locked_temporary.hpp"

#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vexo::sys::createLockedTemporary;

constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

/// Names ".t-1", ".t-2", ... in turn.
vexo::sys::TemporaryName counting() {
    return [n = 0]() mutable { return ".t-" + std::to_string(++n); };
}

TEST(LockedTemporary, TakesTheFirstNameFreeWithItsCompanions) {
    struct Row {
        const char* name;
        std::vector<std::string> planted;  // names beside "out" before the call
        const char* made;                  // the name taken; empty: none
        int error;
    };
    const Row rows[] = {
        {"all free", {}, "out.t-1", 0},
        {"the name taken", {"out.t-1"}, "out.t-2", 0},
        {"a companion taken", {"out.t-1-shm"}, "out.t-2", 0},
        {"a journal and a dangling link taken", {"out.t-1-journal", "out.t-2-wal"}, "out.t-3", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vexo::testing::ScratchDirectory dir{"locked-temporary"};
        for (const auto& p : row.planted) {
            if (p == "out.t-2-wal") {
                fs::create_symlink("nowhere", dir.file(p));
            } else {
                std::ofstream(dir.file(p)) << "theirs";
            }
        }
        const auto made = createLockedTemporary(dir.file("out"), counting(), 0600, kCompanions);
        ASSERT_TRUE(made) << std::strerror(made.error());
        EXPECT_EQ(made.path(), fs::path(dir.file(row.made)));
        EXPECT_TRUE(made.locked());
        EXPECT_TRUE(vexo::sys::isSameFile(made.fd(), made.path()));
        // Nothing planted was touched, and no candidate is left beside them.
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(dir.path().string())) {
            ++files;
            (void)e;
        }
        EXPECT_EQ(files, row.planted.size() + 1);
    }
}

TEST(LockedTemporary, NoFreeNameOrNoDirectoryIsAnErrorWithoutAFile) {
    vexo::testing::ScratchDirectory dir{"locked-temporary"};
    std::ofstream(dir.file("out.same")) << "theirs";
    const auto taken = createLockedTemporary(
        dir.file("out"), [] { return std::string(".same"); }, 0600);
    EXPECT_FALSE(taken);
    EXPECT_EQ(taken.error(), EEXIST);
    const auto missing = createLockedTemporary(dir.file("absent/out"), counting(), 0600);
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
}

// The outputs' mode is 0666 less the umask, read without setting it: a thread that creates a
// file meanwhile sees the umask as it was.
TEST(LockedTemporary, TheOrdinaryModeIsReadWithoutChangingTheUmask) {
    for (const mode_t umask : {000, 002, 022, 027, 077}) {
        SCOPED_TRACE("umask " + std::to_string(umask));
        const mode_t previous = ::umask(umask);
        char expected[16];
        std::snprintf(expected, sizeof expected, "Umask:\t%04o", static_cast<unsigned>(umask));
        std::atomic<bool> stop{false};
        std::atomic<bool> changed{false};
        std::thread watcher([&] {
            std::ifstream status;
            while (!stop) {
                status.open("/proc/self/status");
                for (std::string line; std::getline(status, line);) {
                    if (line.rfind("Umask:", 0) == 0 && line != expected) changed = true;
                }
                status.close();
                status.clear();
            }
        });
        for (int i = 0; i < 200; ++i) EXPECT_EQ(vexo::sys::ordinaryFileMode(), 0666 & ~umask);
        stop = true;
        watcher.join();
        ::umask(previous);
        EXPECT_FALSE(changed);
    }
}

TEST(LockedTemporary, HasTheModeAskedForWhateverTheUmaskAndHoldsItsLock) {
    vexo::testing::ScratchDirectory dir{"locked-temporary"};
    for (const mode_t umask : {000, 022, 077}) {
        for (const mode_t mode : {0600, 0644}) {
            SCOPED_TRACE("umask " + std::to_string(umask) + ", mode " + std::to_string(mode));
            const mode_t previous = ::umask(umask);
            const auto made = createLockedTemporary(dir.file("out"), vexo::sys::numberedName(".new-"), mode);
            ::umask(previous);
            ASSERT_TRUE(made);
            struct stat st {};
            ASSERT_EQ(::lstat(made.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode);
            const std::string name = made.path().filename().string();
            EXPECT_EQ(name.rfind("out.new-", 0), 0u) << name;
            EXPECT_EQ(name.find_first_not_of("0123456789", 8), std::string::npos) << name;
            // Another descriptor, as a clean-up's, cannot take the lock while it is held.
            const int other = ::open(made.path().c_str(), O_RDONLY);
            EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
            ::close(other);
        }
    }
}

}  // namespace
