// The temporaries of a run: commit order, modes, replacement notes, removal and abandoned files;
// the commit record and the undoing of a commit that did not end.

#include "vexo/zarn/feature-writer/pending_outputs.hpp"

#include "vexo/zarn/feature-writer/acquisition_directory.hpp"

#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vexo::zarn::OutputRank;
using vexo::zarn::PendingOutputs;

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(PendingOutputs, CommitPutsEveryOutputInPlaceByRankWithItsNotes) {
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    const fs::path features = root / "S.d.features";
    const fs::path mgf = root / "S.mgf";
    std::ofstream(features) << "earlier features";
    std::ofstream(features.string() + "-wal") << "stale journal";
    std::vector<std::string> notes;
    vexo::testing::LogCapture log;
    PendingOutputs outputs;
    const auto mgfTemporary =
        outputs.create(mgf, OutputRank::MgfFile, [&](const std::string& p) { notes.push_back(p); });
    const auto featureTemporary =
        outputs.create(features, OutputRank::FeatureFile, [&](const std::string& p) { notes.push_back(p); });
    EXPECT_EQ(outputs.temporaryOf(features), featureTemporary);
    EXPECT_EQ(featureTemporary.string().rfind(features.string() + ".new-", 0), 0u);
    EXPECT_EQ(modeOf(featureTemporary), 0600u);
    std::ofstream(featureTemporary) << "new features";
    std::ofstream(mgfTemporary) << "new mgf";
    EXPECT_EQ(vexo::testing::readFile(features), "earlier features");  // nothing in place before the commit
    outputs.commit();
    EXPECT_EQ(vexo::testing::readFile(features), "new features");
    EXPECT_EQ(vexo::testing::readFile(mgf), "new mgf");
    EXPECT_EQ(listing(root), (std::vector<std::string>{"S.d.features", "S.mgf"}));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(modeOf(features), 0666u & ~mask);
    EXPECT_EQ(notes, std::vector<std::string>{features.string()});  // only the existing one is replaced
    const auto first = log.lines();
    const auto at = [&](const std::string& part) {
        return std::find_if(first.begin(), first.end(),
                            [&](const auto& l) { return l.find(part) != std::string::npos; });
    };
    ASSERT_NE(at("Committed output file '" + features.string() + "'"), first.end());
    ASSERT_NE(at("Committed output file '" + mgf.string() + "'"), first.end());
    EXPECT_LT(at("Committed output file '" + features.string() + "'"),
              at("Committed output file '" + mgf.string() + "'"));
    EXPECT_TRUE(outputs.empty());
}

TEST(PendingOutputs, DiscardAndDestructionLeaveEarlierOutputsAsTheyWere) {
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    std::ofstream(root / "S.mgf") << "earlier mgf";
    {
        PendingOutputs outputs;
        const auto t = outputs.create(root / "S.mgf", OutputRank::MgfFile);
        std::ofstream(t) << "partial";
        std::ofstream(t.string() + "-journal") << "x";
        outputs.discard();
        const auto u = outputs.create(root / "S.d.features", OutputRank::FeatureFile);
        std::ofstream(u.string() + "-wal") << "x";
        // destruction without commit removes it too
    }
    EXPECT_EQ(listing(root), std::vector<std::string>{"S.mgf"});
    EXPECT_EQ(vexo::testing::readFile(root / "S.mgf"), "earlier mgf");
}

TEST(PendingOutputs, AFailedCommitLeavesEveryEarlierOutputAndNoTemporary) {
    // What stands at the MGF file's name when its rename comes; `during`: put there while the
    // commit is held after the feature file's rename (the rename itself fails), else before
    // the commit (it is refused before the first rename).
    struct Case {
        const char* name;
        bool during;
        bool earlierMgf;
    };
    for (const Case c :
         {Case{"directory before the commit", false, false}, Case{"directory after the first rename", true, false},
          Case{"directory after the first rename, earlier MGF file moved away", true, true}}) {
        SCOPED_TRACE(c.name);
        vexo::testing::ScratchDirectory dir("pending");
        const fs::path root = dir.path().string();
        const fs::path features = root / "S.d.features";
        const fs::path mgf = root / "S.mgf";
        const fs::path hold = root / "hold";
        std::ofstream(features) << "earlier features";
        std::ofstream(features.string() + "-wal") << "earlier journal";
        if (c.earlierMgf) std::ofstream(mgf) << "earlier mgf";
        if (!c.during) fs::create_directory(mgf);
        PendingOutputs outputs;
        std::ofstream(outputs.create(features, OutputRank::FeatureFile)) << "new features";
        std::ofstream(outputs.create(mgf, OutputRank::MgfFile)) << "new mgf";
        std::vector<std::string> expected = listing(root);
        expected.erase(std::remove_if(expected.begin(), expected.end(),
                                      [](const std::string& n) { return n.find(".new-") != std::string::npos; }),
                       expected.end());
        if (c.during) {
            ::setenv("ZARN_TEST_HOLD_COMMIT", hold.c_str(), 1);
            std::thread intruder([&] {
                for (int i = 0; i < 30000 && !fs::exists(hold); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_EQ(vexo::testing::readFile(features), "new features");
                if (c.earlierMgf) fs::rename(mgf, root / "moved");
                fs::create_directory(mgf);
                fs::remove(hold);
            });
            EXPECT_THROW(outputs.commit(), std::filesystem::filesystem_error);
            intruder.join();
            ::unsetenv("ZARN_TEST_HOLD_COMMIT");
            expected.push_back(c.earlierMgf ? "moved" : "S.mgf");
            std::sort(expected.begin(), expected.end());
        } else {
            EXPECT_THROW(outputs.commit(), std::filesystem::filesystem_error);
        }
        EXPECT_EQ(vexo::testing::readFile(features), "earlier features");
        EXPECT_EQ(vexo::testing::readFile(features.string() + "-wal"), "earlier journal");
        EXPECT_TRUE(fs::is_directory(mgf));
        EXPECT_EQ(listing(root), expected);
        EXPECT_TRUE(outputs.empty());
    }
}

TEST(PendingOutputs, ACommitWithoutEarlierOutputsThatFailsLeavesNothing) {
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    const fs::path hold = root / "hold";
    PendingOutputs outputs;
    std::ofstream(outputs.create(root / "S.d.features", OutputRank::FeatureFile)) << "new features";
    std::ofstream(outputs.create(root / "S.mgf", OutputRank::MgfFile)) << "new mgf";
    ::setenv("ZARN_TEST_HOLD_COMMIT", hold.c_str(), 1);
    std::thread intruder([&] {
        for (int i = 0; i < 30000 && !fs::exists(hold); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fs::create_directory(root / "S.mgf");
        fs::remove(hold);
    });
    EXPECT_THROW(outputs.commit(), std::filesystem::filesystem_error);
    intruder.join();
    ::unsetenv("ZARN_TEST_HOLD_COMMIT");
    EXPECT_EQ(listing(root), std::vector<std::string>{"S.mgf"});
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

/// "root (user id 0)", as the remedy names a user.
std::string userText(uid_t uid) {
    const struct passwd* entry = ::getpwuid(uid);
    return std::string(entry ? entry->pw_name : "an unknown user") + " (user id " + std::to_string(uid) + ")";
}

uid_t ownerOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_uid;
}

TEST(PendingOutputs, TheRecordIsTheOwnersOnlyWhateverTheUmask) {
    // Another user who could rewrite a killed commit's record could make the next run move files.
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    const fs::path hold = root / "hold";
    std::ofstream(root / "S.mgf") << "earlier mgf";
    PendingOutputs outputs;
    std::ofstream(outputs.create(root / "S.mgf", OutputRank::MgfFile)) << "new mgf";
    const mode_t mask = ::umask(0);
    ::setenv("ZARN_TEST_HOLD_COMMIT", hold.c_str(), 1);
    ::setenv("ZARN_TEST_COMMIT_STEP", "1", 1);
    mode_t mode = 0;
    std::thread observer([&] {
        for (int i = 0; i < 30000 && !fs::exists(hold); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mode = modeOf(root / "zarn.commit");
        fs::remove(hold);
    });
    outputs.commit();
    observer.join();
    ::unsetenv("ZARN_TEST_HOLD_COMMIT");
    ::unsetenv("ZARN_TEST_COMMIT_STEP");
    ::umask(mask);
    EXPECT_EQ(mode, 0600u);
    EXPECT_EQ(modeOf(root / "S.mgf"), 0666u);
}

TEST(PendingOutputs, TheCommitOfADeadRunIsUndoneAndKeptCopiesOfFinishedCommitsGo) {
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    // Killed after both renames: the earlier feature file (with its journal) is kept, the MGF file
    // had no earlier one; an older commit left a kept copy of the MGF file.
    write(root / "S.d.features", "new features");
    write(root / "S.d.features.kept-41", "earlier features");
    write(root / "S.d.features.kept-41-wal", "earlier journal");
    write(root / "S.mgf", "new mgf");
    write(root / "S.mgf.kept-77", "finished long ago");
    write(root / "S.mgf.kept-x", "not a kept copy");
    write(root / "other.kept-5", "not an output");
    write(root / "zarn.commit",
          "zarn commit 1\n"
          "earlier\tS.d.features\tS.d.features.new-12\tS.d.features.kept-41\n"
          "none\tS.mgf\tS.mgf.new-13\t\n");
    vexo::testing::LogCapture log;
    PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, true);
    EXPECT_EQ(listing(root),
              (std::vector<std::string>{"S.d.features", "S.d.features-wal", "S.mgf.kept-x", "other.kept-5"}));
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features-wal"), "earlier journal");
    EXPECT_TRUE(log.has("INFO", "Undid the unfinished commit of the outputs in '" + root.string() +
                                    "': gave back the earlier 'S.d.features'; removed the new 'S.mgf'"));
    // Undoing again changes nothing.
    PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, true);
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
}

TEST(PendingOutputs, ARecordThatALiveCommitHoldsIsLeftAlone) {
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    write(root / "S.mgf.kept-3", "earlier mgf");
    write(root / "zarn.commit", "zarn commit 1\nearlier\tS.mgf\tS.mgf.new-1\tS.mgf.kept-3\n");
    const int held = ::open((root / "zarn.commit").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, true);
    EXPECT_EQ(listing(root), (std::vector<std::string>{"S.mgf.kept-3", "zarn.commit"}));
    ::close(held);
    PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, true);
    EXPECT_EQ(listing(root), std::vector<std::string>{"S.mgf"});
}

TEST(PendingOutputs, ARecordItMayNotTakeStaysWithEveryKeptCopyAndStopsOnlyACommit) {
    // Each record on the state a kill after the first rename leaves: the new feature file in
    // place, the earlier one kept, the earlier MGF file.
    struct Case {
        const char* record;
        const char* reason;  // in the WARN
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"garbage\n", "it is not a record this program writes: its first line is not 'zarn commit 1'"},
        {"zarn commit 1\nearlier\tS.d.features\tS.d.features.new-1\tS.d.features.kep", "its last line is cut"},
        {"zarn commit 1\r\nearlier\tS.d.features\tS.d.features.new-1\tS.d.features.kept-4\r\n",
         "its first line is not 'zarn commit 1'"},
        {"zarn commit 1\nearlier\t../S.mgf\tS.mgf.new-1\tS.mgf.kept-1\n", "line 2 is malformed"},
        {"zarn commit 1\nearlier\tS.mgf\tS.mgf.new-1\tvictim\n", "line 2 is malformed"},
        {"zarn commit 1\nnone\tS.mgf\tvictim\t\n", "line 2 is malformed"},
        {"zarn commit 1\nnone\tS.mgf\n", "line 2 is malformed"},
        {"zarn commit 1\nnone\tvictim\tvictim.new-5\t\n", "it names 'victim', not an output of this acquisition"},
        {"zarn commit 1\nearlier\tsub\t\tsub.kept-7\n", "it names 'sub', not an output of this acquisition"},
        {"zarn commit 1\nnone\tS.mgf\tS.mgf.new-5\t\nnone\tS.mgf\tS.mgf.new-6\t\n", "it names 'S.mgf' twice"},
        {"zarn commit 1\nnone\tS.mgf\t\t\n", "'S.mgf' is a directory"},
        {"zarn commit 1\nearlier\tS.d.features\t\tS.d.features.kept-9\n", "'S.d.features.kept-9' is a symbolic link"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        vexo::testing::ScratchDirectory dir("pending");
        const fs::path root = dir.path().string();
        write(root / "S.d.features", "new features");
        write(root / "S.d.features.kept-4", "earlier features");
        write(root / "victim", "someone's file");
        if (std::string(c.reason).find("'S.mgf' is a directory") != std::string::npos) {
            fs::create_directory(root / "S.mgf");
        } else {
            write(root / "S.mgf", "earlier mgf");
        }
        fs::create_directory(root / "sub");
        fs::create_symlink(root / "victim", root / "S.d.features.kept-9");
        write(root / "zarn.commit", c.record);
        const auto before = listing(root);
        {
            vexo::testing::LogCapture log;
            PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, false);
            EXPECT_TRUE(log.has("WARN", "Left the commit record '" + (root / "zarn.commit").string() + "' as it is: "))
                << log.text();
            EXPECT_TRUE(log.has("WARN", c.reason)) << log.text();
        }
        EXPECT_EQ(listing(root), before);
        EXPECT_EQ(vexo::testing::readFile(root / "S.d.features.kept-4"), "earlier features");
        EXPECT_EQ(vexo::testing::readFile(root / "victim"), "someone's file");
        // A commit must put its own record there: it stops before replacing anything.
        PendingOutputs outputs;
        outputs.setAcquisitionOutputs({"S.d.features", "S.mgf"});
        std::ofstream(outputs.create(root / "S.d.features", OutputRank::FeatureFile)) << "newer features";
        try {
            outputs.commit();
            ADD_FAILURE() << "the commit succeeded";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("Cannot put the outputs in place in '" + root.string() + "': the commit record '" +
                                (root / "zarn.commit").string() + "' is not this run's to undo ("),
                      std::string::npos)
                << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
            EXPECT_NE(what.find("the record belongs to " + userText(::geteuid()) +
                                "; renaming 'S.d.features.kept-4' back to 'S.d.features' and then removing the "
                                "record restores the earlier outputs ('S.d.features.kept-9' is a symbolic link, not "
                                "to be renamed back); removing the record alone keeps the outputs as they are now: "
                                "'S.d.features' new, 'S.mgf' the earlier one, and lets the next run remove the kept "
                                "copies; this run changed nothing"),
                      std::string::npos)
                << what;
        }
        EXPECT_EQ(listing(root), before);
        EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "new features");
    }
}

TEST(PendingOutputs, ACommitRefusedByAForeignRecordSaysWhatStandsAndTheUserCanMendIt) {
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    write(root / "S.d.features", "new features");
    write(root / "S.d.features.kept-4", "earlier features");
    write(root / "S.d.features.kept-4-wal", "earlier journal");
    write(root / "S.mgf", "earlier mgf");
    write(root / "zarn.commit", "garbage\n");
    PendingOutputs outputs;
    outputs.setAcquisitionOutputs({"S.d.features", "S.mgf"});
    std::ofstream(outputs.create(root / "S.mgf", OutputRank::MgfFile)) << "new mgf";
    try {
        outputs.commit();
        ADD_FAILURE() << "the commit succeeded";
    } catch (const std::runtime_error& e) {
        // The record's word is not taken: what stands is told from the directory.
        EXPECT_NE(std::string(e.what()).find("outputs now: 'S.d.features' is there, kept beside it: "
                                             "'S.d.features.kept-4'; 'S.mgf' is there; the record belongs to " +
                                             userText(::geteuid()) +
                                             "; renaming 'S.d.features.kept-4' back to 'S.d.features' and "
                                             "'S.d.features.kept-4-wal' back to 'S.d.features-wal' and then "
                                             "removing the record restores the earlier outputs; removing the record "
                                             "alone keeps the outputs as they are now: 'S.d.features' new, 'S.mgf' "
                                             "the earlier one, and lets the next run remove the kept copies"),
                  std::string::npos)
            << e.what();
    }
    // As the text says: the kept copy and its journal back to their names, then the record removed.
    fs::rename(root / "S.d.features.kept-4", root / "S.d.features");
    fs::rename(root / "S.d.features.kept-4-wal", root / "S.d.features-wal");
    fs::remove(root / "zarn.commit");
    std::ofstream(outputs.create(root / "S.mgf", OutputRank::MgfFile)) << "new mgf";
    outputs.commit();
    EXPECT_EQ(listing(root), (std::vector<std::string>{"S.d.features", "S.d.features-wal", "S.mgf"}));
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features-wal"), "earlier journal");
}

TEST(PendingOutputs, ARunThatWritesNothingOnlyWarnsWhenTheUndoingFails) {
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    write(root / "S.d.features", "new features");
    write(root / "S.d.features.kept-4", "earlier features");
    write(root / "zarn.commit", "zarn commit 1\nearlier\tS.d.features\tS.d.features.new-1\tS.d.features.kept-4\n");
    ::setenv("ZARN_TEST_REFUSE_RENAMES_FROM", "1", 1);
    for (const bool writes : {false, true}) {
        SCOPED_TRACE(writes ? "a run that writes" : "a run that writes nothing");
        vexo::testing::LogCapture log;
        bool threw = false;
        try {
            PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, writes);
        } catch (const std::runtime_error& e) {
            threw = true;
        }
        EXPECT_EQ(threw, writes);
        EXPECT_TRUE(log.has(writes ? "ERROR" : "WARN",
                            "Cannot undo the commit of the outputs in '" + root.string() +
                                "' (Read-only file system), outputs now: 'S.d.features' is new, the earlier one is "
                                "kept as 'S.d.features.kept-4';"))
            << log.text();
    }
    ::unsetenv("ZARN_TEST_REFUSE_RENAMES_FROM");
    PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, false);
    EXPECT_EQ(listing(root), std::vector<std::string>{"S.d.features"});
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
}

TEST(PendingOutputs, InAStickyDirectoryOnlyTheRecordOwnersFilesAreUndone) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
    constexpr uid_t kNobody = 65534;
    constexpr uid_t kDaemon = 1;
    struct Case {
        const char* what;
        const char* reason;  // in the WARN; empty: the commit is undone
    };
    const std::vector<Case> cases = {
        {"record of another user", "it was written by another user (user id 65534)"},
        {"record writable by the group", "others than its owner may write it in a directory with the sticky bit"},
        {"kept copy of another user", "'S.d.features.kept-4' belongs to another user"},
        {"journal of another user", "'S.d.features.kept-4-wal' belongs to another user"},
        // The earlier output's mode under the owner's umask (002, 000): the owner's own still.
        {"kept copy writable by the group", ""},
        {"kept copy writable by others", ""},
        // Root replaced the outputs of the directory's owner, who keeps owning them.
        {"kept copy of the directory's owner", ""},
        {"kept copy of a third user in a directory of another", "'S.d.features.kept-4' belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vexo::testing::ScratchDirectory dir("pending");
        const fs::path root = dir.path().string();
        fs::permissions(root, fs::perms::all | fs::perms::sticky_bit);
        write(root / "S.d.features", "new features");
        write(root / "S.d.features.kept-4", "earlier features");
        write(root / "zarn.commit", "zarn commit 1\nearlier\tS.d.features\tS.d.features.new-1\tS.d.features.kept-4\n");
        ::chmod((root / "zarn.commit").c_str(), 0600);
        ::chmod((root / "S.d.features.kept-4").c_str(), 0644);
        const std::string what = c.what;
        if (what == "record of another user") {
            ASSERT_EQ(::chown((root / "zarn.commit").c_str(), kNobody, kNobody), 0);
        }
        if (what == "record writable by the group") ::chmod((root / "zarn.commit").c_str(), 0620);
        if (what == "kept copy of another user") ::chown((root / "S.d.features.kept-4").c_str(), kNobody, kNobody);
        if (what == "journal of another user") {
            write(root / "S.d.features.kept-4-wal", "planted journal");
            ::chown((root / "S.d.features.kept-4-wal").c_str(), kNobody, kNobody);
        }
        if (what == "kept copy writable by the group") ::chmod((root / "S.d.features.kept-4").c_str(), 0664);
        if (what == "kept copy writable by others") ::chmod((root / "S.d.features.kept-4").c_str(), 0666);
        if (what == "kept copy of the directory's owner" ||
            what == "kept copy of a third user in a directory of another") {
            ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
            const uid_t owner = what == "kept copy of the directory's owner" ? kNobody : kDaemon;
            ASSERT_EQ(::chown((root / "S.d.features.kept-4").c_str(), owner, owner), 0);
        }
        const auto before = listing(root);
        vexo::testing::LogCapture log;
        PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, true);
        if (*c.reason == '\0') {
            EXPECT_TRUE(log.has("INFO", "gave back the earlier 'S.d.features'")) << log.text();
            EXPECT_EQ(listing(root), std::vector<std::string>{"S.d.features"});
            EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
            continue;
        }
        EXPECT_TRUE(log.has("WARN", c.reason)) << log.text();
        EXPECT_EQ(listing(root), before);
        EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "new features");
    }
}

TEST(PendingOutputs, AnotherUsersFilesAtTheCommitsNamesAreLeftAndTheUndoGoesOn) {
    // What a kill after the feature file's rename leaves, and another user's file at one of the
    // names of the commit: it is not the commit's, so it neither stops the undo nor is removed.
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* what;
        bool earlier;         // the features had an earlier file (an "earlier" line, else "none")
        const char* planted;  // another user's file
        bool sticky;
        bool link = false;  // a symbolic link to another file of that user
    };
    const std::vector<Case> cases = {
        {"at the temporary's name after a none line", false, "S.d.features.new-5", true},
        {"at the temporary's name after an earlier line", true, "S.d.features.new-5", true},
        {"at the temporary's -shm", false, "S.d.features.new-5-shm", true},
        {"at the temporary's -journal, no sticky bit", true, "S.d.features.new-5-journal", false},
        {"at the final name's -wal", false, "S.d.features-wal", true},
        {"at the temporary's name, no sticky bit", false, "S.d.features.new-5", false},
        {"a symbolic link at the temporary's name", true, "S.d.features.new-5", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vexo::testing::ScratchDirectory dir("pending");
        const fs::path root = dir.path().string();
        fs::permissions(root, fs::perms::all | (c.sticky ? fs::perms::sticky_bit : fs::perms::none));
        write(root / "S.d.features", "new features");
        write(root / "S.mgf", "earlier mgf");
        if (c.earlier) write(root / "S.d.features.kept-4", "earlier features");
        write(root / "zarn.commit", std::string("zarn commit 1\n") +
                                        (c.earlier ? "earlier\tS.d.features\tS.d.features.new-5\tS.d.features.kept-4\n"
                                                   : "none\tS.d.features\tS.d.features.new-5\t\n") +
                                        "earlier\tS.mgf\tS.mgf.new-6\tS.mgf.kept-7\n");
        ::chmod((root / "zarn.commit").c_str(), 0600);
        write(root / "S.mgf.new-6", "new mgf");
        if (c.link) {
            write(root / "victim", "another user's");
            ASSERT_EQ(::chown((root / "victim").c_str(), kNobody, kNobody), 0);
            fs::create_symlink("victim", root / c.planted);
            ASSERT_EQ(::lchown((root / c.planted).c_str(), kNobody, kNobody), 0);
        } else {
            write(root / c.planted, "another user's");
            ASSERT_EQ(::chown((root / c.planted).c_str(), kNobody, kNobody), 0);
        }
        vexo::testing::LogCapture log;
        PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, true);
        EXPECT_TRUE(log.has("WARN", "'" + std::string(c.planted) + "' belongs to another user; it was left"))
            << log.text();
        EXPECT_TRUE(log.has(
            "INFO", "Undid the unfinished commit of the outputs in '" + root.string() + "': " +
                        (c.earlier ? "gave back the earlier 'S.d.features'" : "removed the new 'S.d.features'")))
            << log.text();
        std::vector<std::string> expected = {"S.mgf", c.planted};
        if (c.earlier) expected.push_back("S.d.features");
        if (c.link) expected.push_back("victim");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listing(root), expected);
        EXPECT_EQ(vexo::testing::readFile(root / c.planted), "another user's");
        if (c.earlier) {
            EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
        }
        // A commit that needs the final name's journal's name stops before it changes anything and
        // says whose the file is; any other commit goes on beside the file left.
        PendingOutputs outputs;
        outputs.setAcquisitionOutputs({"S.d.features", "S.mgf"});
        std::ofstream(outputs.create(root / "S.d.features", OutputRank::FeatureFile)) << "newer features";
        if (std::string(c.planted) == "S.d.features-wal") {
            try {
                outputs.commit();
                ADD_FAILURE() << "the commit succeeded";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("Cannot put the outputs in place in '" + root.string() +
                                                     "': 'S.d.features-wal' belongs to another user, " +
                                                     userText(kNobody) + "; it was left"),
                          std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(listing(root), expected);
        } else {
            outputs.commit();
            EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "newer features");
            EXPECT_EQ(ownerOf(root / c.planted), kNobody);
        }
    }
}

TEST(PendingOutputs, ACommitOverAnotherUsersOutputsInAStickyDirectorySaysWhoseTheyAre) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
    constexpr uid_t kNobody = 65534;
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    fs::permissions(root, fs::perms::all | fs::perms::sticky_bit);
    write(root / "S.mgf", "nobody's mgf");
    ASSERT_EQ(::chown((root / "S.mgf").c_str(), kNobody, kNobody), 0);
    // As the user daemon, who may not rename nobody's file there.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(1) != 0 || ::setuid(1) != 0) ::_exit(2);
        PendingOutputs outputs;
        std::ofstream(outputs.create(root / "S.mgf", OutputRank::MgfFile)) << "new mgf";
        try {
            outputs.commit();
        } catch (const std::runtime_error& e) {
            const std::string expected = "Cannot put the outputs in place in '" + root.string() +
                                         "': the earlier output 'S.mgf' belongs to " + userText(kNobody) +
                                         ", and in a directory with the sticky bit only its owner, the directory's "
                                         "owner or root may rename it; this run changed nothing";
            ::_exit(std::string(e.what()).find(expected) != std::string::npos ? 0 : 3);
        }
        ::_exit(4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(listing(root), std::vector<std::string>{"S.mgf"});
    EXPECT_EQ(vexo::testing::readFile(root / "S.mgf"), "nobody's mgf");
}

TEST(PendingOutputs, ARecordWhoseNamesHoldATabANewlineOrABackslashIsReadBackAsWritten) {
    // The commit of outputs with such names, killed (held) after the feature file's rename: the
    // record it wrote then undoes it.
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    const std::string name = "a\tb\nc\\d.d";
    const fs::path features = root / (name + ".features");
    const fs::path mgf = root / "a\tb\nc\\d.mgf";
    write(features, "earlier features");
    write(mgf, "earlier mgf");
    PendingOutputs outputs;
    std::ofstream(outputs.create(features, OutputRank::FeatureFile)) << "new features";
    std::ofstream(outputs.create(mgf, OutputRank::MgfFile)) << "new mgf";
    const fs::path hold = root / "hold";
    ::setenv("ZARN_TEST_HOLD_COMMIT", hold.c_str(), 1);
    std::map<std::string, std::string> killed;  // the directory at the hold
    std::thread observer([&] {
        for (int i = 0; i < 30000 && !fs::exists(hold); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const auto& e : fs::directory_iterator(root)) {
            if (e.path() != hold) killed[e.path().filename().string()] = vexo::testing::readFile(e.path());
        }
        fs::remove(hold);
    });
    outputs.commit();
    observer.join();
    ::unsetenv("ZARN_TEST_HOLD_COMMIT");
    ASSERT_EQ(killed.count("zarn.commit"), 1u);
    EXPECT_NE(killed.at("zarn.commit").find("a\\tb\\nc\\\\d.d.features\t"), std::string::npos)
        << killed.at("zarn.commit");
    for (const auto& e : fs::directory_iterator(root)) fs::remove(e.path());
    for (const auto& [file, text] : killed) write(root / file, text);
    PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {name + ".features", "a\tb\nc\\d.mgf"}, true);
    EXPECT_EQ(listing(root), (std::vector<std::string>{name + ".features", "a\tb\nc\\d.mgf"}));
    EXPECT_EQ(vexo::testing::readFile(features), "earlier features");
    EXPECT_EQ(vexo::testing::readFile(mgf), "earlier mgf");
}

TEST(PendingOutputs, AnOutputRemovedByTheCommitGoesAtTheCommitPointWithItsNote) {
    for (const bool earlier : {true, false}) {
        SCOPED_TRACE(earlier ? "with an earlier MGF file" : "without one");
        vexo::testing::ScratchDirectory dir("pending");
        const fs::path root = dir.path().string();
        if (earlier) write(root / "S.mgf", "earlier mgf");
        std::vector<std::string> notes;
        PendingOutputs outputs;
        std::ofstream(outputs.create(root / "S.d.features", OutputRank::FeatureFile)) << "new features";
        outputs.removeOnCommit(root / "S.mgf", OutputRank::MgfFile, [&](const std::string& p) { notes.push_back(p); });
        outputs.commit();
        EXPECT_EQ(listing(root), std::vector<std::string>{"S.d.features"});
        EXPECT_EQ(notes, earlier ? std::vector<std::string>{(root / "S.mgf").string()} : std::vector<std::string>{});
    }
}

TEST(PendingOutputs, ACommitThatCannotBeUndoneSaysWhatItLeftAndTheRecordStays) {
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    write(root / "S.d.features", "earlier features");
    write(root / "S.mgf", "earlier mgf");
    PendingOutputs outputs;
    std::ofstream(outputs.create(root / "S.d.features", OutputRank::FeatureFile)) << "new features";
    std::ofstream(outputs.create(root / "S.mgf", OutputRank::MgfFile)) << "new mgf";
    // From the MGF file's keeping on, the directory refuses every change.
    ::setenv("ZARN_TEST_REFUSE_RENAMES_FROM", "4", 1);
    vexo::testing::LogCapture log;
    try {
        outputs.commit();
        ADD_FAILURE() << "the commit succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot undo the commit of the outputs in '" + root.string() +
                                             "' (Read-only file system), outputs now: 'S.d.features' is new, the "
                                             "earlier one is kept as 'S.d.features.kept-"),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("'S.mgf' is the earlier one;"), std::string::npos) << e.what();
    }
    ::unsetenv("ZARN_TEST_REFUSE_RENAMES_FROM");
    EXPECT_TRUE(log.has("ERROR", "Cannot undo the commit of the outputs in"));
    EXPECT_TRUE(fs::exists(root / "zarn.commit"));
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "new features");
    PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, true);
    EXPECT_EQ(listing(root), (std::vector<std::string>{"S.d.features", "S.mgf"}));
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
    EXPECT_EQ(vexo::testing::readFile(root / "S.mgf"), "earlier mgf");
}

TEST(PendingOutputs, ScopeMakesTheRunsRegistryCurrent) {
    EXPECT_EQ(PendingOutputs::current(), nullptr);
    {
        PendingOutputs outputs;
        PendingOutputs::Scope scope(outputs);
        EXPECT_EQ(PendingOutputs::current(), &outputs);
    }
    EXPECT_EQ(PendingOutputs::current(), nullptr);
}

}  // namespace
