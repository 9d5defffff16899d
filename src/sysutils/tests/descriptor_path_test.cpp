// Paths through descriptors: they reach what was opened after a rename, and name it as it is named now.

#include "vexo/sys/descriptor_path.hpp"

#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using vexo::sys::isThroughDescriptor;

TEST(DescriptorPath, ReachesTheDirectoryOpenedWhateverItsNameAndNamesItAsItIsNamedNow) {
    vexo::testing::ScratchDirectory dir("descriptor");
    // Links are resolved first, because nameNow is compared with this path below and would not
    // show a link in the scratch directory's own path.
    const fs::path root = fs::canonical(dir.path().string());
    fs::create_directory(root / "first");
    const int fd = ::open((root / "first").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const fs::path through = vexo::sys::throughDescriptor(fd);
    // An empty path must stop the test here, or through / "file" would be a relative path and
    // write into the working directory.
    ASSERT_FALSE(through.empty());
    // Another directory put at the old name after a rename is not reached.
    fs::rename(root / "first", root / "second");
    fs::create_directory(root / "first");
    // Written after both names are settled, so where the file lands shows whether the path follows
    // the descriptor or the old name.
    std::ofstream(through / "file") << "inside";
    EXPECT_TRUE(fs::exists(root / "second" / "file"));
    EXPECT_FALSE(fs::exists(root / "first" / "file"));
    EXPECT_EQ(vexo::sys::nameNow(fd), root / "second");
    EXPECT_EQ(vexo::sys::shownPath((through / "file").string()), (root / "second" / "file").string());
    // A path that does not lead through a descriptor comes back unchanged.
    EXPECT_EQ(vexo::sys::shownPath("/data/x.d/file"), "/data/x.d/file");
    ::close(fd);
}

// Only a descriptor number followed by a single file name counts. The refused cases each break one
// part: an empty name, a deeper path, a non-number, no slash after the number, and another prefix.
TEST(DescriptorPath, TellsAFileInADirectoryReachedThroughADescriptorFromOtherPaths) {
    const std::string prefix = "/proc/self/fd/";
    for (const auto& [path, expected] : std::initializer_list<std::pair<std::string, bool>>{
             {prefix + "12/x.d.features", true},
             {prefix + "12/", false},
             {prefix + "12/sub/file", false},
             {prefix + "x/file", false},
             {prefix + "12", false},
             {"/data/x.d/x.d.features", false},
         }) {
        EXPECT_EQ(isThroughDescriptor(path), expected) << path;
    }
}

}  // namespace
