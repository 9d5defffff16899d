// Only regular files open, also through symbolic links; a FIFO never blocks the open.
#include "vexo/sys/regular_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
