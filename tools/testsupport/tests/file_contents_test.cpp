// Whole files: every byte comes back under each kind of name, and a file that is not there (or
// is a directory) is an error naming it, never an empty text.

#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using vexo::testing::messageOf;
using vexo::testing::readBytes;
using vexo::testing::readFile;
using vexo::testing::ScratchDirectory;

TEST(FileContents, EveryByteUnderEachKindOfName) {
    const ScratchDirectory dir("file-contents");
    std::string bytes("a\0b\r\n\xff", 6);
    bytes += std::string(100000, 'x');  // more than one buffer
    const auto path = dir.write("data.bin", bytes);
    EXPECT_EQ(readFile(path), bytes);
    EXPECT_EQ(readFile(path.string()), bytes);
    EXPECT_EQ(readFile(path.string().c_str()), bytes);
    EXPECT_EQ(readFile(std::filesystem::path(path.string())), bytes);
    EXPECT_EQ(readBytes(path), std::vector<unsigned char>(bytes.begin(), bytes.end()));
    EXPECT_EQ(readFile(dir.write("empty", "")), "");
}

TEST(FileContents, MissingFileOrDirectoryIsAnErrorNamingIt) {
    const ScratchDirectory dir("file-contents");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { readFile(dir / "missing.txt"); }),
              "cannot open " + dir.file("missing.txt"));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { readBytes(dir.path()); }), dir.path().string() + " is a directory");
}

}  // namespace
