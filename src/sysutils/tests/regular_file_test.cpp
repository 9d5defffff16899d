// Only regular files open, also through symbolic links; a FIFO never blocks the open. The mode an
// ordinary new file gets is read without changing the umask.
#include "vexo/sys/regular_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

TEST(RegularFile, OnlyRegularFilesOpenAndAFifoDoesNotBlock) {
    const fs::path dir = fs::temp_directory_path() / ("regular-file-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "text";
    fs::create_directory(dir / "dir");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink(dir / "fifo", dir / "fifolink");
    struct Case {
        const char* name;
        bool regular;
    } cases[] = {{"file", true},  {"link", true},     {"dir", false},     {"fifo", false},
                 {"zero", false}, {"missing", false}, {"fifolink", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = (dir / c.name).string();
        EXPECT_EQ(vexo::sys::isRegularFile(p), c.regular);
        std::ifstream in;
        EXPECT_EQ(vexo::sys::openRegularFile(in, p), c.regular);
        EXPECT_EQ(in.is_open(), c.regular);
        if (c.regular) {
            std::string text;
            in >> text;
            EXPECT_EQ(text, "text");
        }
    }
    fs::remove_all(dir);
}

// The outputs' mode is 0666 less the umask, read without setting it: a thread that creates a
// file meanwhile sees the umask as it was.
TEST(OrdinaryFileMode, IsReadWithoutChangingTheUmask) {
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

}  // namespace
