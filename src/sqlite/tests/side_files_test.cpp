// The side files of a database that another user holds are named with their owner.

#include "vexo/sqlite/side_files.hpp"

#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(SideFiles, AnotherUsersSideFileIsNamedWithItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    vexo::testing::ScratchDirectory dir("side-files");
    const std::string db = dir.file("x.d.features.new-5");
    std::ofstream(db) << "";
    EXPECT_EQ(vexo::sqlite::foreignSideFile(db), "");
    std::ofstream(db + "-wal") << "mine";
    // A side file of the process's own user is passed over, so the result stays empty.
    EXPECT_EQ(vexo::sqlite::foreignSideFile(db), "") << "the run's own side file";
    // The target does not exist, so only a look at the link itself, as lstat gives, can find an
    // owner.
    std::filesystem::create_symlink("nowhere", db + "-shm");
    ASSERT_EQ(::lchown((db + "-shm").c_str(), 65534, 65534), 0);
    // The process's own "-wal" still stands beside the database, and the text must name the "-shm"
    // instead.
    const std::string text = vexo::sqlite::foreignSideFile(db);
    EXPECT_EQ(text.rfind("'" + db + "-shm' belongs to another user, ", 0), 0u) << text;
    EXPECT_NE(text.find(" (user id 65534)"), std::string::npos) << text;
}

}  // namespace
