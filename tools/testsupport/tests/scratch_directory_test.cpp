// Scratch directories: fresh, private, and gone with everything in them.

#include "vexo/testing/scratch_directory.hpp"

#include "vexo/testing/file_contents.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>
#include <string>

namespace fs = boost::filesystem;
using vexo::testing::ScratchDirectory;

namespace {

TEST(ScratchDirectory, IsAFreshPrivateDirectoryNamedByItsPrefix) {
    const ScratchDirectory a("scratch-test");
    const ScratchDirectory b("scratch-test");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(a.path().parent_path(), fs::temp_directory_path());
    EXPECT_EQ(a.path().filename().string().rfind("scratch-test-", 0), 0u) << a.path();
    EXPECT_EQ(fs::status(a.path()).permissions() & (fs::group_all | fs::others_all), fs::no_perms);
    EXPECT_EQ(a / "x.sqlite", a.path() / "x.sqlite");
    EXPECT_EQ(a.file("x.sqlite"), (a.path() / "x.sqlite").string());
}

TEST(ScratchDirectory, WritesFilesWithExactlyTheGivenBytes) {
    const ScratchDirectory dir;
    // The explicit length of 5 keeps the bytes behind the embedded NUL; built from the bare
    // literal, the string would end after "a". The CR LF pair would show any newline translation.
    const std::string bytes("a\0b\r\n", 5);
    EXPECT_EQ(vexo::testing::readFile(dir.write("text.bin", bytes)), bytes);
    // A second, shorter write to the same name: old bytes left at the end would show that the file
    // was not truncated first.
    EXPECT_EQ(vexo::testing::readFile(dir.write("text.bin", "shorter")), "shorter");
    const std::vector<unsigned char> raw{0xff, 0x00, 0x7f};
    EXPECT_EQ(vexo::testing::readFile(dir.write("raw.bin", raw)), std::string("\xff\x00\x7f", 3));
    EXPECT_THROW(dir.write("missing/raw.bin", raw), std::runtime_error);
}

TEST(ScratchDirectory, GoesWithEverythingInItEvenWithoutPermissions) {
    fs::path kept;
    {
        const ScratchDirectory dir;
        // Copied out because the object is gone when the path is checked below.
        kept = dir.path();
        fs::create_directories(dir / "a/b");
        dir.write("a/b/file", "x");
        // The inner directory goes first: once "a" has no permissions, an ordinary user can no
        // longer reach "a/b" to change it.
        fs::permissions(dir / "a/b", fs::owner_read);
        fs::permissions(dir / "a", fs::no_perms);
    }
    EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
