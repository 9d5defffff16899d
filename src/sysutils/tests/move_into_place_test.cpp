// Moving a file onto a name that must be free: the name is taken only when nothing is there,
// also no dangling link, and a failing move changes nothing. (The paths for file systems without
// exclusive renames and hard links are tested with those calls refused, in the program's tests.)

#include "vexo/sys/move_into_place.hpp"

#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using vexo::sys::MoveOutcome;
using namespace std::chrono_literals;

std::string text(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MoveWithoutReplacing, TakesOnlyAFreeName) {
    struct Row {
        const char* name;
        void (*plant)(const fs::path& to);  // what is at the name before the move
        MoveOutcome outcome;
    };
    const Row rows[] = {
        {"free", [](const fs::path&) {}, MoveOutcome::Moved},
        {"a file", [](const fs::path& to) { std::ofstream(to) << "theirs"; }, MoveOutcome::Exists},
        {"a dangling link", [](const fs::path& to) { fs::create_symlink("nowhere", to); }, MoveOutcome::Exists},
        {"a directory", [](const fs::path& to) { fs::create_directory(to); }, MoveOutcome::Exists},
    };
    for (const auto mode : {vexo::sys::UnlockedMove::Refuse, vexo::sys::UnlockedMove::CheckAndRename}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            vexo::testing::ScratchDirectory dir("move-into-place");
            const fs::path from = fs::path(dir.path().string()) / "new", to = fs::path(dir.path().string()) / "final";
            std::ofstream(from) << "ours";
            row.plant(to);
            const auto moved = vexo::sys::moveWithoutReplacing(from, to, 1000ms, mode);
            EXPECT_EQ(moved.outcome, row.outcome);
            if (row.outcome == MoveOutcome::Moved) {
                EXPECT_EQ(text(to), "ours");
                EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
            } else {
                EXPECT_EQ(text(from), "ours");
            }
        }
    }
}

TEST(MoveWithoutReplacing, AFailedMoveSaysWhyAndChangesNothing) {
    vexo::testing::ScratchDirectory dir("move-into-place");
    const fs::path root = dir.path().string();
    const auto moved =
        vexo::sys::moveWithoutReplacing(root / "missing", root / "final", 1000ms, vexo::sys::UnlockedMove::Refuse);
    EXPECT_EQ(moved.outcome, MoveOutcome::Failed);
    EXPECT_EQ(moved.error, ENOENT);
    EXPECT_EQ(moved.reason, "No such file or directory");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "final")));
}

}  // namespace
