// Another user's record: which of its lines his files show, and the mend that such lines get.

#include "../another_users_records.hpp"
#include "../commit_texts.hpp"

#include "vexo/zarn/feature-writer/acquisition_directory.hpp"
#include "vexo/zarn/feature-writer/pending_outputs.hpp"

#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vexo::zarn::commit::FileId;
using vexo::zarn::commit::Record;
using vexo::zarn::commit::RecordedOutput;

// Builds work directories and outputs that belong to a second user id, then checks what is
// concluded from them. The first two tests hand a Record straight to shownLines and to the
// functions that word the mend, with no record file on disk; the third puts an unreadable record
// file in place and runs PendingOutputs::recover over it. All of them give files away with chown,
// so they skip unless run as root. Each scene lives in its own scratch directory.
constexpr uid_t kHim = 65534;

/// Writes `text` into `path`, owned by `owner`.
void make(const fs::path& path, const std::string& text, uid_t owner) {
    // The stream is a temporary, closed at the end of this statement, so the text is written out
    // before the owner changes.
    std::ofstream(path) << text;
    // A failure here returns from make only; the calling test is marked as failed but runs on.
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

// The cases show that a line counts when the recorded new file stands at its name and is his. A
// kept copy over an empty name counts only beside such a line: with his new MGF file both lines
// are shown, without it none.
TEST(AnotherUsersRecord, ShowsTheLinesOfHisNewOutputsAndHisKeptCopiesOverEmptyNamesBesideThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root";
    // The record's lines: the feature file kept and replaced, the MGF file without an earlier one.
    struct Case {
        const char* name;
        uid_t featuresOwner;  // of the file at the feature file's name; 0: none there
        // When false, the record gets an id that differs from the file's, so whatever stands at
        // the name is not the recorded one.
        bool featuresNew;     // that file is the one the record names as new
        uid_t mgfOwner;       // of the file at the MGF file's name; 0: none there
        bool keptCopy;        // his kept copy of the feature file is in his work directory
        // Final names in the order of the record's lines, since the vectors are compared element
        // by element.
        std::vector<std::string> shown;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"both his new outputs",                        kHim, true,  kHim, true,  {"S.d.features", "S.mgf"}},
        {"his new MGF, his kept copy over an empty name", 0,  false, kHim, true,  {"S.d.features", "S.mgf"}},
        {"his kept copy over an empty name alone",        0,  false, 0,    true,  {}},
        {"his new MGF, another file over his kept copy", 1,   false, kHim, true,  {"S.mgf"}},
        {"the recorded files, but not his",              1,   true,  1,    true,  {}},
        {"his new feature file, its kept copy gone",   kHim, true,  0,    false, {"S.d.features"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vexo::testing::ScratchDirectory dir("his-record");
        const fs::path root = dir.path().string();
        const fs::path work = root / "zarn.work-Pl4nt1";
        fs::create_directory(work);
        ASSERT_EQ(::chown(work.c_str(), kHim, kHim), 0);
        if (c.keptCopy) make(work / "S.d.features.kept-2", "earlier features", kHim);
        if (c.featuresOwner != 0) make(root / "S.d.features", "features", c.featuresOwner);
        if (c.mgfOwner != 0) make(root / "S.mgf", "mgf", c.mgfOwner);
        // Must run after the files are made, because it takes device and inode from the file on
        // disk.
        const auto idOf = [](const fs::path& p, bool recorded) {
            struct stat st {};
            if (!recorded || ::lstat(p.c_str(), &st) != 0) return FileId{1, 1};  // a file that is not there
            return FileId{st.st_dev, st.st_ino};
        };
        // The work directory is passed twice, as its path and as the way to reach it, which are
        // the same here.
        const Record record(root, work, work,
                            {RecordedOutput{"S.d.features", "S.d.features.new-1", "S.d.features.kept-2",
                                            idOf(root / "S.d.features", c.featuresNew)},
                             RecordedOutput{"S.mgf", "S.mgf.new-3", "", idOf(root / "S.mgf", true)}});
        std::vector<std::string> shown;
        for (const auto& line : vexo::zarn::commit::shownLines(record, kHim)) shown.push_back(line.finalName);
        EXPECT_EQ(shown, c.shown);
    }
}

// The record names S.mgf.kept-4 but no such file is made, so removing his MGF file is the only
// mend left for that line. The feature line is not shown, yet its kept copy lies in the work
// directory and has to be mentioned.
TEST(AnotherUsersRecord, AMendRemovesHisFileWhereItsEarlierOneIsKeptNowhereAndLeavesAWorkDirectoryWithAKeptCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root";
    vexo::testing::ScratchDirectory dir("his-record");
    const fs::path root = dir.path().string();
    const fs::path work = root / "zarn.work-Pl4nt1";
    fs::create_directory(work);
    ASSERT_EQ(::chown(work.c_str(), kHim, kHim), 0);
    make(root / "S.mgf", "his mgf", kHim);
    // A kept copy of a line that his files do not show: another file stands at its name.
    make(work / "S.d.features.kept-2", "earlier features", kHim);
    make(root / "S.d.features", "someone's features", 1);
    struct stat st {};
    ASSERT_EQ(::lstat((root / "S.mgf").c_str(), &st), 0);
    const Record full(root, work, work,
                      {RecordedOutput{"S.d.features", "S.d.features.new-1", "S.d.features.kept-2", FileId{1, 1}},
                       RecordedOutput{"S.mgf", "S.mgf.new-3", "S.mgf.kept-4", FileId{st.st_dev, st.st_ino}}});
    // Holds the shown lines alone. S.d.features is no longer among them, so the mend text below
    // can know of it only from the kept copy on disk.
    const Record shown(root, work, work, vexo::zarn::commit::shownLines(full, kHim));
    // Stops the test if the feature line slipped through, as both texts below are worded for the
    // MGF line alone.
    ASSERT_EQ(shown.outputs().size(), 1u);
    EXPECT_EQ(vexo::zarn::commit::describeOutputs(shown), " 'S.mgf' is new, and its earlier one is kept nowhere;");
    EXPECT_EQ(vexo::zarn::commit::mendByHand(shown),
              "removing 'S.mgf' restores the earlier outputs but 'S.d.features', whose earlier one stays kept in "
              "'zarn.work-Pl4nt1'");
}

// Covers two ways for a record to stay unread: 70000 bytes exceed the limit of 65536, and a
// directory can be opened for reading but is no regular file. Either way recover must not throw,
// must log the reason and must leave the record where it is.
TEST(AnotherUsersRecord, ThatIsNotReadIsSaidToBeSoAndStopsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root";
    struct Case {
        const char* name;
        std::size_t size;  // of the record file; 0: a directory at its name
        // The end of the log message: the reason from readRecord without its "it ", put after "its
        // commit record".
        const char* said;
    };
    for (const Case c : {Case{"larger than any record", 70000,
                              "its commit record is larger than any record this program writes (70000 bytes), so "
                              "it was not read"},
                         Case{"a directory", 0, "its commit record cannot be read whole"}}) {
        SCOPED_TRACE(c.name);
        vexo::testing::ScratchDirectory dir("his-record");
        const fs::path root = dir.path().string();
        const fs::path work = root / "zarn.work-Pl4nt1";
        fs::create_directory(work);
        if (c.size == 0) {
            fs::create_directory(work / "zarn.commit");
            ASSERT_EQ(::chown((work / "zarn.commit").c_str(), kHim, kHim), 0);
        } else {
            // The header with its newline takes 14 bytes, so the file is exactly c.size bytes
            // long, the number the message repeats. The valid first line shows that size alone
            // decides.
            make(work / "zarn.commit", "zarn commit 3\n" + std::string(c.size - 14, 'x'), kHim);
        }
        ASSERT_EQ(::chown(work.c_str(), kHim, kHim), 0);
        vexo::testing::LogCapture log;
        EXPECT_NO_THROW(vexo::zarn::PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root),
                                                            {"S.d.features", "S.mgf"}, true));
        // The user is given by name and number, so this expects the system to call user id 65534
        // nobody.
        EXPECT_TRUE(log.has("INFO", "Left the work directory '" + work.string() +
                                        "' of another user, nobody (user id 65534), as it is: " + c.said))
            << log.text();
        EXPECT_TRUE(fs::exists(work / "zarn.commit"));
    }
}

}  // namespace
