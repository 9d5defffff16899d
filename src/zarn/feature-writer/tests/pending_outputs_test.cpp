// The temporaries of a run: commit order, modes, replacement notes, removal and abandoned files;
// the commit record and the undoing of a commit that did not end.

#include "vexo/zarn/feature-writer/pending_outputs.hpp"

#include "vexo/zarn/feature-writer/acquisition_directory.hpp"

#include "vexo/sys/acquisition_changes.hpp"
#include "vexo/testing/child_process.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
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

/// The work directories in `root`.
std::vector<std::string> workDirectories(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& n : listing(root)) {
        if (n.rfind("zarn.work-", 0) == 0) found.push_back(n);
    }
    return found;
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
    ASSERT_EQ(workDirectories(root).size(), 1u);  // the temporaries are in the run's work directory
    EXPECT_TRUE(fs::equivalent(featureTemporary.parent_path(), root / workDirectories(root)[0]));
    EXPECT_EQ(featureTemporary.filename().string().rfind("S.d.features.new-", 0), 0u);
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
                                      [](const std::string& n) { return n.rfind("zarn.work-", 0) == 0; }),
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

/// "root (user id 0)", as the texts name a user.
std::string userText(uid_t uid) {
    const struct passwd* entry = ::getpwuid(uid);
    return std::string(entry ? entry->pw_name : "an unknown user") + " (user id " + std::to_string(uid) + ")";
}

/// "<dev>:<ino>" of the file at `path`, as a record names a new output.
std::string fileId(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

/// Follows the mend by hand that `text` gives ("moving 'a' aside and renaming 'w/a.kept-1' back to
/// 'a' and 'w/a.kept-1-wal' back to 'a-wal' and removing 'b', then removing 'w' restores the
/// earlier outputs"), each step in its order in `root` ("aside" is a directory beside it);
/// whether the text gave one.
bool followMend(const fs::path& root, const std::string& text) {
    const std::string closing = "' restores the earlier outputs";
    const std::size_t end = text.find(closing);
    if (end == std::string::npos) return false;
    const std::size_t start = text.rfind("; ", end);
    const std::string mend = text.substr(start == std::string::npos ? 0 : start, end + 1 - start);
    const fs::path aside = root.parent_path() / (root.filename().string() + ".aside");
    fs::create_directories(aside);
    const std::regex step("moving '([^']+)' aside|'([^']+)' back to '([^']+)'|removing '([^']+)'");
    for (std::sregex_iterator it(mend.begin(), mend.end(), step), last; it != last; ++it) {
        if ((*it)[1].matched) {
            fs::rename(root / (*it)[1].str(), aside / (*it)[1].str());
        } else if ((*it)[2].matched) {
            fs::rename(root / (*it)[2].str(), root / (*it)[3].str());
        } else {
            fs::remove_all(root / (*it)[4].str());
        }
    }
    return true;
}

/// A killed commit's work directory: the state a kill after both renames leaves (the new feature
/// file in place, the earlier one with its log kept, the MGF file new without an earlier one).
struct KilledCommit {
    fs::path root;
    fs::path work;
    explicit KilledCommit(const fs::path& directory, const std::string& name = "zarn.work-Ab12cD")
        : root(directory), work(directory / name) {
        fs::create_directory(work);
        write(root / "S.d.features", "new features");
        write(work / "S.d.features.kept-41", "earlier features");
        write(work / "S.d.features.kept-41-wal", "earlier journal");
        write(root / "S.mgf", "new mgf");
        record(
            "zarn commit 2\n"
            "earlier\tS.d.features\tS.d.features.new-12\tS.d.features.kept-41\t" +
            fileId(root / "S.d.features") + "\n" + "none\tS.mgf\tS.mgf.new-13\t\t" + fileId(root / "S.mgf") + "\n");
    }
    void record(const std::string& text) const { write(work / "zarn.commit", text); }
    void recover(bool writes) const {
        PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, writes);
    }
};

TEST(PendingOutputs, TheWorkDirectoryIsTheRunsOwnAndGoesWithTheCommitWhateverTheUmask) {
    // Others may read a commit's record to tell a live commit from a killed one; only the run's
    // user may create or rename anything in its work directory.
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    const fs::path hold = root / "hold";
    std::ofstream(root / "S.mgf") << "earlier mgf";
    const mode_t mask = ::umask(0);
    PendingOutputs outputs;
    const fs::path temporary = outputs.create(root / "S.mgf", OutputRank::MgfFile);
    std::ofstream(temporary) << "new mgf";
    ASSERT_EQ(workDirectories(root).size(), 1u);
    const fs::path work = root / workDirectories(root)[0];
    EXPECT_TRUE(fs::equivalent(temporary.parent_path(), work));
    EXPECT_EQ(modeOf(work), 0755u);
    EXPECT_EQ(modeOf(temporary), 0600u);
    ::setenv("ZARN_TEST_HOLD_COMMIT", hold.c_str(), 1);
    ::setenv("ZARN_TEST_COMMIT_STEP", "2", 1);
    mode_t recordMode = 0;
    std::vector<std::string> held;
    std::thread observer([&] {
        for (int i = 0; i < 30000 && !fs::exists(hold); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        recordMode = modeOf(work / "zarn.commit");
        held = listing(work);
        fs::remove(hold);
    });
    outputs.commit();
    observer.join();
    ::unsetenv("ZARN_TEST_HOLD_COMMIT");
    ::unsetenv("ZARN_TEST_COMMIT_STEP");
    ::umask(mask);
    EXPECT_EQ(recordMode, 0644u);
    // At step 2 the earlier MGF file is kept in the work directory beside the temporary.
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0].rfind("S.mgf.kept-", 0), 0u);
    EXPECT_EQ(held[1], temporary.filename().string());
    EXPECT_EQ(held[2], "zarn.commit");
    EXPECT_EQ(listing(root), std::vector<std::string>{"S.mgf"});
    EXPECT_EQ(modeOf(root / "S.mgf"), 0666u);
}

TEST(PendingOutputs, TheCommitOfADeadRunIsUndoneAndItsWorkDirectoryGoes) {
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    const KilledCommit killed(root);
    // A finished commit's work directory, killed after its commit point, and names that are none.
    fs::create_directory(root / "zarn.work-Zz99zz");
    write(root / "zarn.work-Zz99zz/S.mgf.kept-77", "finished long ago");
    fs::create_directory(root / "zarn.work-toolong");
    write(root / "zarn.work-x", "not a work directory");
    vexo::testing::LogCapture log;
    killed.recover(true);
    EXPECT_EQ(listing(root),
              (std::vector<std::string>{"S.d.features", "S.d.features-wal", "zarn.work-toolong", "zarn.work-x"}));
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features-wal"), "earlier journal");
    EXPECT_TRUE(log.has("INFO", "Undid the unfinished commit of the outputs in '" + root.string() +
                                    "': gave back the earlier 'S.d.features'; removed the new 'S.mgf'"));
}

using vexo::testing::LockHolder;

TEST(PendingOutputs, OnlyAProcessThatHoldsTheAcquisitionsLockMakesAWorkDirectoryLive) {
    // Anyone who may read a work directory can hold its lock; every commit holds the acquisition's
    // lock as well, so only a holder of both is left its record.
    for (const bool acquisitionToo : {false, true}) {
        SCOPED_TRACE(acquisitionToo ? "both locks held" : "the work directory's lock held");
        vexo::testing::ScratchDirectory dir("pending");
        const fs::path root = dir.path().string();
        const KilledCommit killed(root);
        const auto before = listing(root);
        std::vector<fs::path> held = {killed.work};
        if (acquisitionToo) held.push_back(root);
        {
            const LockHolder holder(held);
            ASSERT_TRUE(holder.held());
            vexo::testing::LogCapture log;
            killed.recover(true);
            EXPECT_EQ(log.has("INFO", "Another run puts its outputs in place in '" + root.string() + "'"),
                      acquisitionToo)
                << log.text();
            if (acquisitionToo) {
                EXPECT_EQ(listing(root), before);
                EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "new features");
            }
        }
        killed.recover(true);
        EXPECT_EQ(listing(root), (std::vector<std::string>{"S.d.features", "S.d.features-wal"}));
        EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
    }
}

TEST(PendingOutputs, ALockOnTheAcquisitionHeldTooLongIsSaidToBeAnotherProcesssNotARuns) {
    // Anyone who may read the directory can hold its lock: the text says no more than that.
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    PendingOutputs outputs;
    std::ofstream(outputs.create(root / "S.mgf", OutputRank::MgfFile)) << "new mgf";
    const LockHolder holder({root});
    ASSERT_TRUE(holder.held());
    try {
        outputs.lockForCommit({}, std::chrono::milliseconds(10));
        ADD_FAILURE() << "the commit took a lock that another process holds";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot put the outputs in place in '" + root.string() +
                                             "': another process holds the lock on the directory (waited 0 s)"),
                  std::string::npos)
            << e.what();
    }
    outputs.discard();
}

TEST(PendingOutputs, AnUndoGivesAKeptCopyBackOnlyOverTheCommitsOwnFile) {
    // What stands at the feature file's name when the undoing comes.
    struct Case {
        const char* name;
        bool absent;   // killed between keeping the earlier file and renaming the new one
        bool another;  // a file that is not the commit's new output
    };
    for (const Case c :
         {Case{"the new output", false, false}, Case{"nothing", true, false}, Case{"another file", false, true}}) {
        SCOPED_TRACE(c.name);
        vexo::testing::ScratchDirectory dir("pending");
        const fs::path root = dir.path().string();
        const KilledCommit killed(root);
        if (c.absent) fs::remove(root / "S.d.features");
        if (c.another) {
            // Made before the new output goes, so that it cannot take its inode.
            write(root / "other", "someone's file");
            fs::rename(root / "other", root / "S.d.features");
        }
        vexo::testing::LogCapture log;
        bool threw = false;
        try {
            killed.recover(true);
        } catch (const std::runtime_error&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.another);
        if (!c.another) {
            EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
            EXPECT_TRUE(workDirectories(root).empty());
            continue;
        }
        EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "someone's file");
        EXPECT_EQ(vexo::testing::readFile(killed.work / "S.d.features.kept-41"), "earlier features");
        // The next run cannot finish while that file stands, and the text says so; its mend, done as
        // written, gives back the earlier outputs without losing that file.
        EXPECT_TRUE(log.has("ERROR",
                            "' stays, and once 'S.d.features' is moved aside, the next run that can write "
                            "the directory finishes undoing the commit; moving 'S.d.features' aside and "
                            "renaming 'zarn.work-Ab12cD/S.d.features.kept-41' back to 'S.d.features'"))
            << log.text();
        ASSERT_TRUE(followMend(root, log.text()));
        EXPECT_EQ(listing(root), (std::vector<std::string>{"S.d.features", "S.d.features-wal"}));
        EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
        EXPECT_EQ(vexo::testing::readFile(root / "S.d.features-wal"), "earlier journal");
        EXPECT_EQ(vexo::testing::readFile(root.parent_path() / (root.filename().string() + ".aside") / "S.d.features"),
                  "someone's file");
        fs::remove_all(root.parent_path() / (root.filename().string() + ".aside"));
        EXPECT_TRUE(log.has("ERROR", "Cannot undo the commit of the outputs in '" + root.string() +
                                         "' ('S.d.features' holds a file that is not this commit's, so the earlier "
                                         "one stays 'zarn.work-Ab12cD/S.d.features.kept-41'), outputs now: "
                                         "'S.d.features' holds a file that is not this commit's, the earlier one is "
                                         "kept as 'zarn.work-Ab12cD/S.d.features.kept-41';"))
            << log.text();
    }
}

/// Hard links of every file under `root` in `snapshot` (inodes kept, so that a record's device and
/// inode still name them), and the way back to what was there.
struct Snapshot {
    fs::path root, snapshot;
    std::vector<fs::path> directories, files;  // relative to root
    Snapshot(const fs::path& r, const fs::path& s) : root(r), snapshot(s) {
        fs::create_directory(snapshot);
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            const fs::path relative = fs::relative(e.path(), root);
            if (e.is_directory()) {
                directories.push_back(relative);
                continue;
            }
            fs::path flat = snapshot / std::to_string(files.size());
            fs::create_hard_link(e.path(), flat);
            files.push_back(relative);
        }
    }
    void restore() const {
        for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
        for (const auto& d : directories) {
            fs::create_directory(root / d);
            fs::permissions(root / d, fs::perms(0755));
        }
        for (std::size_t i = 0; i < files.size(); ++i)
            fs::create_hard_link(snapshot / std::to_string(i), root / files[i]);
    }
};

std::map<std::string, std::string> contentsOf(const fs::path& root) {
    std::map<std::string, std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(e.path(), root).string();
        found[e.is_directory() ? relative + "/" : relative] = e.is_directory() ? "" : vexo::testing::readFile(e.path());
    }
    return found;
}

/// `text` with the last line of a record this release writes.
std::string withEndLine(const std::string& text) {
    char line[32];
    std::snprintf(line, sizeof line, "end\t%08lx\n",
                  ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    return text + line;
}

/// Kills, in a child process, a commit of a new feature file and MGF file (or, `mgfBlock` false, of
/// the feature file alone that removes the earlier MGF file) over the outputs there right after
/// `step`; true when the hold came.
bool killCommitAfter(const fs::path& root, int step, bool mgfBlock = true) {
    const fs::path hold = root.parent_path() / (root.filename().string() + ".hold");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("ZARN_TEST_HOLD_COMMIT", hold.c_str(), 1);
        ::setenv("ZARN_TEST_COMMIT_STEP", std::to_string(step).c_str(), 1);
        PendingOutputs outputs;
        outputs.setAcquisitionOutputs({"S.d.features", "S.mgf"});
        std::ofstream(outputs.create(root / "S.d.features", OutputRank::FeatureFile)) << "new features";
        if (mgfBlock) {
            std::ofstream(outputs.create(root / "S.mgf", OutputRank::MgfFile)) << "new mgf";
        } else {
            outputs.removeOnCommit(root / "S.mgf", OutputRank::MgfFile, {});
        }
        outputs.commit();
        ::_exit(3);
    }
    bool held = false;
    for (int i = 0; i < 30000 && !(held = fs::exists(hold)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    fs::remove(hold);
    return held;
}

TEST(PendingOutputs, AnOwnRecordThatCannotBeUsedKeepsItsWorkDirectoryWhileItHoldsAKeptCopy) {
    // Whatever the record says, nothing moves: a work directory with a kept copy stays with a text
    // that says what it holds and how to restore the earlier outputs; one without any goes.
    // clang-format off
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"garbage\n", "its first line is not 'zarn commit 3'"},
        {"zarn commit 2\nearlier\tS.d.features\tS.d.features.new-1\tS.d.fea", "its last line is cut"},
        {"zarn commit 2\nearlier\t../S.mgf\tS.mgf.new-1\tS.mgf.kept-1\t1:2\n", "line 2 is malformed"},
        {"zarn commit 2\nearlier\tS.mgf\tS.mgf.new-1\tvictim\t1:2\n", "line 2 is malformed"},
        {"zarn commit 2\nnone\tS.mgf\tS.mgf.new-1\t\tx\n", "line 2 is malformed"},
        {"zarn commit 2\nnone\tvictim\tvictim.new-5\t\t1:2\n", "it names 'victim', not an output of this acquisition"},
        {"zarn commit 2\nnone\tS.mgf\tS.mgf.new-5\t\t1:2\nnone\tS.mgf\tS.mgf.new-6\t\t1:3\n", "it names 'S.mgf' twice"},
        {"zarn commit 2\nnone\tS.mgf\tS.mgf.new-5\t\t1:2\n", "it does not name the kept copy 'zarn.work-Ab12cD/S.d.features.kept-41'"},
        {"zarn commit 3\nnone\tS.mgf\tS.mgf.new-5\t\t1:2\n", "it ends before its last line"},
        {"zarn commit 3\nnone\tS.mgf\tS.mgf.new-5\t\t1:2\nend\t00000000\n", "it was changed after it was written"},
        // Changed, but its line of the MGF file names the new file that stands there: that one the
        // files bear out, and the mend removes it.
        {"zarn commit 3\nearlier\tS.d.features\tS.d.features.new-12\tS.d.features.kept-41\t{features}\n"
         "none\tS.mgf\tS.mgf.new-13\t\t{mgf}\nend\t00000000\n", "it was changed after it was written"},
    };
    // clang-format on
    for (const bool keptCopy : {true, false}) {
        for (const auto& [text, reason] : cases) {
            // Without the kept copy, that record is whole.
            if (!keptCopy && std::string(reason).find("does not name the kept copy") != std::string::npos) continue;
            SCOPED_TRACE(text + (keptCopy ? "" : ", no kept copy"));
            vexo::testing::ScratchDirectory dir("pending");
            const fs::path root = dir.path().string();
            const KilledCommit killed(root);
            if (!keptCopy) {
                fs::remove(killed.work / "S.d.features.kept-41");
                fs::remove(killed.work / "S.d.features.kept-41-wal");
            }
            std::string record = text;
            const bool mgfBorneOut = record.find("{mgf}") != std::string::npos;
            if (mgfBorneOut) {
                record.replace(record.find("{features}"), 10, fileId(root / "S.d.features"));
                record.replace(record.find("{mgf}"), 5, fileId(root / "S.mgf"));
            }
            killed.record(record);
            write(root / "victim", "someone's file");
            const auto before = contentsOf(root);
            for (const bool writes : {false, true}) {
                vexo::testing::LogCapture log;
                bool threw = false;
                try {
                    killed.recover(writes);
                } catch (const std::runtime_error&) {
                    threw = true;
                }
                if (!keptCopy) {
                    EXPECT_FALSE(threw);
                    EXPECT_TRUE(log.has(
                        "WARN", "Removing '" + killed.work.string() + "', whose commit record cannot be used ("))
                        << log.text();
                    EXPECT_TRUE(log.has("WARN", "): it holds no kept copy of an earlier output")) << log.text();
                    EXPECT_EQ(listing(root), (std::vector<std::string>{"S.d.features", "S.mgf", "victim"}));
                    break;
                }
                EXPECT_EQ(threw, writes);
                const std::string said =
                    "Cannot use the commit record '" + (killed.work / "zarn.commit").string() + "' (";
                EXPECT_TRUE(log.has(writes ? "ERROR" : "WARN", said)) << log.text();
                EXPECT_TRUE(log.has(writes ? "ERROR" : "WARN", reason)) << log.text();
                // Every output name is told: the MGF file's as new where a line bears it out, else as
                // one the record cannot tell about, which the mend does not claim to restore.
                const std::string untold = ", which the record cannot tell as new or earlier";
                EXPECT_TRUE(log.has(
                    writes ? "ERROR" : "WARN",
                    "), and its work directory holds earlier outputs, outputs now: 'S.d.features' "
                    "holds a file, an earlier one is kept as 'zarn.work-Ab12cD/S.d.features.kept-41'; 'S.mgf' " +
                        std::string(mgfBorneOut ? "is new (no earlier one);"
                                                : "holds a file that the record cannot "
                                                  "tell as new or earlier;") +
                        " the work directory '" + killed.work.string() +
                        "' stays with everything in it; moving 'S.d.features' aside and renaming "
                        "'zarn.work-Ab12cD/S.d.features.kept-41' back to 'S.d.features' and "
                        "'zarn.work-Ab12cD/S.d.features.kept-41-wal' back to 'S.d.features-wal'" +
                        (mgfBorneOut ? " and removing 'S.mgf'" : "") +
                        ", then removing 'zarn.work-Ab12cD' restores the earlier outputs" +
                        (mgfBorneOut ? "" : " but 'S.mgf'" + untold) +
                        "; removing 'zarn.work-Ab12cD' alone keeps the outputs now there"))
                    << log.text();
                EXPECT_EQ(contentsOf(root), before);
                if (!writes) continue;
                // Done as written, the mend gives back the earlier feature file and its log, and
                // leaves every name it tells about as before the killed commit (which made the MGF).
                ASSERT_TRUE(followMend(root, log.text()));
                EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
                EXPECT_EQ(vexo::testing::readFile(root / "S.d.features-wal"), "earlier journal");
                EXPECT_EQ(fs::exists(root / "S.mgf"), !mgfBorneOut);
                EXPECT_FALSE(fs::exists(killed.work));
                fs::remove_all(root.parent_path() / (root.filename().string() + ".aside"));
            }
        }
    }
}

/// The own-records table over earlier outputs with or without an MGF file.
void checkOwnRecords(bool earlierMgf) {
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = fs::path(dir.path().string()) / "acq";
    std::map<std::string, std::string> earlier = {{"S.d.features", "earlier features"}};
    if (earlierMgf) earlier["S.mgf"] = "earlier mgf";
    const std::map<std::string, std::string> fresh = {{"S.d.features", "new features"}, {"S.mgf", "new mgf"}};
    const std::vector<std::string> names = {"S.d.features", "S.mgf"};
    int undone = 0, kept = 0;
    for (int step = 2; step <= 5; ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step));
        fs::remove_all(root);
        fs::create_directory(root);
        for (const auto& [name, text] : earlier) write(root / name, text);
        ASSERT_TRUE(killCommitAfter(root, step));
        ASSERT_EQ(workDirectories(root).size(), 1u);
        const fs::path work = root / workDirectories(root)[0];
        const std::string whole = vexo::testing::readFile(work / "zarn.commit");
        ASSERT_EQ(whole.rfind("zarn commit 3\n", 0), 0u) << whole;
        const Snapshot snapshot(root, root.parent_path() / ("snapshot-" + std::to_string(step)));
        // The previous release's form: its header, no last line.
        const std::string body =
            whole.substr(std::strlen("zarn commit 3\n"), whole.rfind("end\t") - std::strlen("zarn commit 3\n"));
        const std::string mgfLine = body.substr(body.rfind('\n', body.find("\tS.mgf\t")) + 1);  // the last line
        std::vector<std::pair<std::string, std::optional<std::string>>> records = {
            {"whole", whole},
            {"the previous release's form", "zarn commit 2\n" + body},
            {"removed", std::nullopt},
        };
        // Without a kept copy of its own, a lost `none` line of that form cannot be seen (the
        // README says so).
        if (earlierMgf) {
            records.push_back({"the previous release's form without the MGF file's line",
                               "zarn commit 2\n" + body.substr(0, body.size() - mgfLine.size())});
        }
        std::string another = "zarn commit 3\n" + body;
        another.replace(another.find("\tS.mgf\t"), 7, "\tS.mgg\t");
        records.push_back({"naming another file", withEndLine(another)});
        for (std::size_t n = 0; n < whole.size(); ++n)
            records.push_back({"cut after " + std::to_string(n) + " bytes", whole.substr(0, n)});
        // Changed where the record still reads as one: a digit of a line's device, inode or
        // temporary, or of the last line's CRC.
        std::vector<std::size_t> changeable;
        for (std::size_t at = whole.find('\n'); at < whole.size(); ++at) {
            if (std::isdigit(static_cast<unsigned char>(whole[at])) == 0) continue;
            const std::size_t lineStart = whole.rfind('\n', at) + 1;
            const std::string line = whole.substr(lineStart, whole.find('\n', at) - lineStart);
            const std::size_t field = std::count(line.begin(), line.begin() + (at - lineStart), '\t');
            if (line.rfind("end\t", 0) == 0 || field == 2 || field == 4) changeable.push_back(at);
        }
        for (std::size_t i = 0; i < changeable.size(); i += 3) {
            std::string changed = whole;
            changed[changeable[i]] = static_cast<char>('0' + (changed[changeable[i]] - '0' + 1) % 10);
            records.push_back({"byte " + std::to_string(changeable[i]) + " changed", changed});
        }
        for (const auto& [name, text] : records) {
            const bool changed = name.rfind("byte ", 0) == 0;
            for (const bool writes : {true, false}) {
                SCOPED_TRACE(name + (writes ? ", a run that writes" : ", a run that writes nothing"));
                snapshot.restore();
                if (text) {
                    write(work / "zarn.commit", *text);
                } else {
                    fs::remove(work / "zarn.commit");
                }
                const auto before = contentsOf(root);
                bool threw = false;
                vexo::testing::LogCapture log;
                try {
                    PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), names, writes);
                } catch (const std::runtime_error&) {
                    threw = true;
                }
                std::map<std::string, std::string> outputs;
                for (const auto& output : names) {
                    if (fs::exists(root / output)) outputs[output] = vexo::testing::readFile(root / output);
                }
                const bool allEarlier = outputs == earlier, allNew = outputs == fresh;
                // Every earlier output is somewhere still: at its name or kept.
                const auto now = contentsOf(root);
                for (const auto& [output, kept] : earlier) {
                    EXPECT_TRUE(allNew ||
                                std::any_of(now.begin(), now.end(), [&](const auto& f) { return f.second == kept; }))
                        << output << " is lost";
                }
                if (threw || !(allEarlier || allNew)) {
                    EXPECT_TRUE(threw || !writes) << "mixed outputs after a run that writes";
                    EXPECT_EQ(now, before);
                    ++kept;
                } else {
                    ++undone;
                }
                if (name == "whole" || name == "the previous release's form") {
                    EXPECT_TRUE(allEarlier && !threw);
                }
                if (changed || (!text && step < 5)) {
                    // Only the last line (or the missing record) tells: the work directory stays, an
                    // ERROR for a run that writes, a WARN and no failure for one that writes nothing.
                    EXPECT_EQ(threw, writes);
                    EXPECT_TRUE(log.has(writes ? "ERROR" : "WARN",
                                        "Cannot use the commit record '" + (work / "zarn.commit").string() + "' (" +
                                            (text ? "it is not a record this program writes: it was changed after it "
                                                    "was written"
                                                  : "it is missing") +
                                            "), and its work directory holds earlier outputs"))
                        << log.text();
                    EXPECT_EQ(now, before);
                }
                if (!text && step == 5) {
                    // Both outputs renamed and no temporary left: the files cannot be told from a commit
                    // past its point, and the new outputs stay.
                    EXPECT_TRUE(allNew && !threw);
                    EXPECT_TRUE(workDirectories(root).empty());
                }
                if (!writes || !threw || !changed) continue;
                // The mend, done as written, leaves every name it tells about as before the commit.
                ASSERT_TRUE(followMend(root, log.text())) << log.text();
                for (const auto& output : names) {
                    if (log.text().find("but '" + output + "', which the record cannot tell") != std::string::npos) {
                        continue;
                    }
                    EXPECT_EQ(fs::exists(root / output), earlier.count(output) == 1) << output << log.text();
                    if (earlier.count(output) == 1) {
                        EXPECT_EQ(vexo::testing::readFile(root / output), earlier.at(output)) << log.text();
                    }
                }
                EXPECT_TRUE(workDirectories(root).empty()) << log.text();
                fs::remove_all(root.parent_path() / (root.filename().string() + ".aside"));
            }
        }
    }
    EXPECT_GT(undone, 0);
    EXPECT_GT(kept, 0);
}

TEST(PendingOutputs, OwnRecordsOfKilledCommitsWholeCutOrChangedNeverLoseAnEarlierOutput) {
    // Commits killed after each step before the commit point, over an earlier feature file with or
    // without an earlier MGF file, their records then whole, cut after every byte, with bytes
    // changed where the record still reads (only its last line tells), naming another file, in the
    // previous release's form (whole, and without its MGF file's line), or removed. A run that
    // writes ends with all earlier outputs (or all new ones), or with status 1 and every file as it
    // was; one that writes nothing undoes a whole record and leaves everything else as it was; no
    // run removes a kept copy while it holds the only earlier output; a changed record's mend, done
    // as written, leaves every name it tells about as before the killed commit.
    for (const bool earlierMgf : {true, false}) {
        SCOPED_TRACE(earlierMgf ? "an earlier MGF file" : "no earlier MGF file");
        checkOwnRecords(earlierMgf);
    }
}

TEST(PendingOutputs, ACommitThatRemovesTheMgfFileKilledPastItsPointLeavesAWorkDirectoryTheNextRunRemoves) {
    // A feature file's commit that removes the earlier MGF file (its run wrote no MGF block),
    // killed after its record went: the kept copies stay without a record, the MGF file's name is
    // empty by design, and the files show the commit past its point.
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    write(root / "S.d.features", "earlier features");
    write(root / "S.mgf", "earlier mgf");
    ASSERT_TRUE(killCommitAfter(root, 6, false));
    ASSERT_EQ(workDirectories(root).size(), 1u);
    EXPECT_FALSE(fs::exists(root / workDirectories(root)[0] / "zarn.commit"));
    vexo::testing::LogCapture log;
    EXPECT_NO_THROW(
        PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, true));
    EXPECT_EQ(listing(root), std::vector<std::string>{"S.d.features"}) << log.text();
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "new features");
    EXPECT_FALSE(log.has("WARN", "")) << log.text();
}

TEST(PendingOutputs, TheCommitPointRemovesItsOwnRecordWhateverStandsAtTheWorkDirectorysNameByThen) {
    // Held after the last rename, the work directory is renamed aside and another directory with
    // a "zarn.commit" of someone else's put at its name: the commit ends well, removing its own
    // record, and the other file stays.
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    const fs::path hold = root.parent_path() / (root.filename().string() + ".hold");
    write(root / "S.mgf", "earlier mgf");
    PendingOutputs outputs;
    std::ofstream(outputs.create(root / "S.d.features", OutputRank::FeatureFile)) << "new features";
    std::ofstream(outputs.create(root / "S.mgf", OutputRank::MgfFile)) << "new mgf";
    ::setenv("ZARN_TEST_HOLD_COMMIT", hold.c_str(), 1);
    ::setenv("ZARN_TEST_COMMIT_STEP", "5", 1);
    fs::path work;
    std::thread swapper([&] {
        for (int i = 0; i < 30000 && !fs::exists(hold); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        work = root / workDirectories(root).at(0);
        fs::rename(work, root / "aside");
        fs::create_directory(work);
        write(work / "zarn.commit", "someone else's");
        fs::remove(hold);
    });
    outputs.commit();
    swapper.join();
    ::unsetenv("ZARN_TEST_HOLD_COMMIT");
    ::unsetenv("ZARN_TEST_COMMIT_STEP");
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "new features");
    EXPECT_EQ(vexo::testing::readFile(root / "S.mgf"), "new mgf");
    EXPECT_EQ(vexo::testing::readFile(work / "zarn.commit"), "someone else's");
    EXPECT_FALSE(fs::exists(root / "aside" / "zarn.commit"));
}

TEST(PendingOutputs, AnotherUsersKilledCommitIsLeftAndNamedWithItsMend) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
    constexpr uid_t kNobody = 65534;
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    fs::permissions(root, fs::perms::all | fs::perms::sticky_bit);
    const KilledCommit killed(root);
    for (const auto& e : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
    const auto before = listing(root);
    const std::string text =
        "the commit of the outputs by another user, " + userText(kNobody) +
        ", was killed: his work directory 'zarn.work-Ab12cD' holds its record, outputs now: 'S.d.features' is new, "
        "the earlier one is kept as 'zarn.work-Ab12cD/S.d.features.kept-41'; 'S.mgf' is new (no earlier one); his "
        "next run on the acquisition undoes it; as root, renaming 'zarn.work-Ab12cD/S.d.features.kept-41' back to "
        "'S.d.features' and 'zarn.work-Ab12cD/S.d.features.kept-41-wal' back to 'S.d.features-wal' and removing "
        "'S.mgf', then removing 'zarn.work-Ab12cD' restores the earlier outputs";
    {
        vexo::testing::LogCapture log;
        killed.recover(false);
        EXPECT_TRUE(log.has("WARN", "Left the outputs in '" + root.string() + "' as they are: " + text)) << log.text();
    }
    PendingOutputs outputs;
    outputs.setAcquisitionOutputs({"S.d.features", "S.mgf"});
    std::ofstream(outputs.create(root / "S.mgf", OutputRank::MgfFile)) << "newer mgf";
    try {
        outputs.commit();
        ADD_FAILURE() << "the commit succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot put the outputs in place in '" + root.string() + "': " + text +
                                             "; this run changed nothing"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(listing(root), before);
    // The mend as the text gives it.
    fs::rename(killed.work / "S.d.features.kept-41", root / "S.d.features");
    fs::rename(killed.work / "S.d.features.kept-41-wal", root / "S.d.features-wal");
    fs::remove(root / "S.mgf");
    fs::remove_all(killed.work);
    EXPECT_EQ(listing(root), (std::vector<std::string>{"S.d.features", "S.d.features-wal"}));
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
}

TEST(PendingOutputs, ARunThatWritesNothingOnlyWarnsWhenTheUndoingFails) {
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    const KilledCommit killed(root);
    ::setenv("ZARN_TEST_REFUSE_RENAMES_FROM", "1", 1);
    for (const bool writes : {false, true}) {
        SCOPED_TRACE(writes ? "a run that writes" : "a run that writes nothing");
        vexo::testing::LogCapture log;
        bool threw = false;
        try {
            killed.recover(writes);
        } catch (const std::runtime_error& e) {
            threw = true;
        }
        EXPECT_EQ(threw, writes);
        EXPECT_TRUE(log.has(writes ? "ERROR" : "WARN",
                            "Cannot undo the commit of the outputs in '" + root.string() +
                                "' (Read-only file system), outputs now: 'S.d.features' is new, the earlier one is "
                                "kept as 'zarn.work-Ab12cD/S.d.features.kept-41';"))
            << log.text();
    }
    ::unsetenv("ZARN_TEST_REFUSE_RENAMES_FROM");
    killed.recover(false);
    EXPECT_EQ(listing(root), (std::vector<std::string>{"S.d.features", "S.d.features-wal"}));
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
}

TEST(PendingOutputs, ACommitThatCannotBeUndoneSaysWhatItLeftAndItsWorkDirectoryStays) {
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
                                             "earlier one is kept as 'zarn.work-"),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("'S.mgf' is the earlier one;"), std::string::npos) << e.what();
    }
    ::unsetenv("ZARN_TEST_REFUSE_RENAMES_FROM");
    EXPECT_TRUE(log.has("ERROR", "Cannot undo the commit of the outputs in"));
    ASSERT_EQ(workDirectories(root).size(), 1u);
    EXPECT_TRUE(fs::exists(root / workDirectories(root)[0] / "zarn.commit"));
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "new features");
    PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, true);
    EXPECT_EQ(listing(root), (std::vector<std::string>{"S.d.features", "S.mgf"}));
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
    EXPECT_EQ(vexo::testing::readFile(root / "S.mgf"), "earlier mgf");
}

TEST(PendingOutputs, ARecordWhoseNamesHoldATabANewlineOrABackslashIsReadBackAsWritten) {
    // The commit of outputs with such names, held after the feature file's rename and copied
    // as a kill would leave it: the record it wrote then undoes it.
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
    const fs::path copy = root / "zarn.work-copy01";
    ::setenv("ZARN_TEST_HOLD_COMMIT", hold.c_str(), 1);
    std::string record;
    std::thread observer([&] {
        for (int i = 0; i < 30000 && !fs::exists(hold); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fs::create_directory(copy);
        for (const auto& e : fs::directory_iterator(root)) {
            if (e.path().filename().string().rfind("zarn.work-", 0) == 0 && e.path() != copy) {
                for (const auto& f : fs::directory_iterator(e.path())) fs::copy(f.path(), copy / f.path().filename());
            }
        }
        record = vexo::testing::readFile(copy / "zarn.commit");
        fs::copy(features, root / "held-features");
        fs::remove(hold);
    });
    outputs.commit();
    observer.join();
    ::unsetenv("ZARN_TEST_HOLD_COMMIT");
    EXPECT_NE(record.find("a\\tb\\nc\\\\d.d.features\t"), std::string::npos) << record;
    // Back to the state of the hold: the new feature file in place, the earlier MGF file not yet kept.
    fs::rename(root / "held-features", features);
    write(mgf, "earlier mgf");
    std::string rewritten;
    {
        // The copied new feature file is another inode: the record names it instead.
        std::istringstream lines(record);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("end\t", 0) == 0) break;
            if (line.find(".features\t") != std::string::npos)
                line = line.substr(0, line.rfind('\t') + 1) + fileId(features);
            rewritten += line + "\n";
        }
    }
    write(copy / "zarn.commit", withEndLine(rewritten));
    PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {name + ".features", "a\tb\nc\\d.mgf"}, true);
    EXPECT_EQ(listing(root), (std::vector<std::string>{name + ".features", "a\tb\nc\\d.mgf"}));
    EXPECT_EQ(vexo::testing::readFile(features), "earlier features");
    EXPECT_EQ(vexo::testing::readFile(mgf), "earlier mgf");
}

TEST(PendingOutputs, AnOwnRecordOfThePreviousLayoutIsUndoneAndItsLeftoversGo) {
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    write(root / "S.d.features", "new features");
    write(root / "S.d.features.kept-41", "earlier features");
    write(root / "S.d.features.kept-41-wal", "earlier journal");
    write(root / "S.mgf", "new mgf");
    write(root / "S.mgf.kept-77", "finished long ago");
    write(root / "S.mgf.new-5", "a temporary of a killed run");
    write(root / "S.mgf.kept-x", "not a kept copy");
    write(root / "zarn.commit",
          "zarn commit 1\n"
          "earlier\tS.d.features\tS.d.features.new-12\tS.d.features.kept-41\n"
          "none\tS.mgf\tS.mgf.new-13\t\n");
    vexo::testing::LogCapture log;
    PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, true);
    EXPECT_EQ(listing(root), (std::vector<std::string>{"S.d.features", "S.d.features-wal", "S.mgf.kept-x"}));
    EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
    EXPECT_TRUE(log.has("INFO", "Undid the unfinished commit of an earlier release in '" + root.string() + "'"));
}

TEST(PendingOutputs, APreviousLayoutRecordThatNamesAnotherFileMovesNothing) {
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    write(root / "analysis.wmx_bin", "the raw data");
    write(root / "zarn.commit", "zarn commit 1\nnone\tanalysis.wmx_bin\tanalysis.wmx_bin.new-5\t\n");
    vexo::testing::LogCapture log;
    PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, false);
    EXPECT_TRUE(log.has("WARN", "Left the commit record '" + (root / "zarn.commit").string() +
                                    "' of an earlier release as it is: it names 'analysis.wmx_bin', not an output of "
                                    "this acquisition; no output was moved or removed"))
        << log.text();
    EXPECT_EQ(listing(root), (std::vector<std::string>{"analysis.wmx_bin", "zarn.commit"}));
    EXPECT_THROW(PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, true),
                 std::runtime_error);
    EXPECT_EQ(vexo::testing::readFile(root / "analysis.wmx_bin"), "the raw data");
}

TEST(PendingOutputs, AnotherUsersRecordOfThePreviousLayoutStopsOnlyARunThatWrites) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
    constexpr uid_t kNobody = 65534;
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    write(root / "S.mgf", "new mgf");
    write(root / "S.mgf.kept-3", "earlier mgf");
    write(root / "zarn.commit", "zarn commit 1\nearlier\tS.mgf\tS.mgf.new-1\tS.mgf.kept-3\n");
    for (const char* n : {"S.mgf", "S.mgf.kept-3", "zarn.commit"})
        ASSERT_EQ(::chown((root / n).c_str(), kNobody, kNobody), 0);
    const auto before = listing(root);
    const std::string why = "the commit record '" + (root / "zarn.commit").string() +
                            "' of an earlier release is not this run's to undo (it belongs to another user, " +
                            userText(kNobody);
    {
        vexo::testing::LogCapture log;
        PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, false);
        EXPECT_TRUE(log.has("WARN", "Left the commit record '" + (root / "zarn.commit").string() +
                                        "' of an earlier release as it is: it belongs to another user, " +
                                        userText(kNobody)))
            << log.text();
    }
    try {
        PendingOutputs::recover(root, vexo::zarn::AcquisitionDirectory(root), {"S.d.features", "S.mgf"}, true);
        ADD_FAILURE() << "the run went on";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot put the outputs in place in '" + root.string() + "': " + why),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(listing(root), before);
}

/// Runs `body` as the user daemon in a child: 0 where it returned true.
int asDaemon(const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(1) != 0 || ::setuid(1) != 0) ::_exit(2);
        ::_exit(body() ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PendingOutputs, ACommitOverAnotherUsersOutputsInAStickyDirectorySaysWhoseTheyAreAsTheCheckBeforeItDoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
    constexpr uid_t kNobody = 65534;
    const std::string refusal = "the earlier output 'S.mgf' belongs to " + userText(kNobody) +
                                ", and in a directory with the sticky bit only its owner, the directory's owner or "
                                "root may rename it";
    struct Case {
        const char* name;
        bool early;    // the check before the run reads its data set, else the commit
        bool changed;  // the run changed another file of the directory before (a calibration state)
        const char* end;
    };
    for (const Case& c : {Case{"early check", true, false, "; this run changed nothing"},
                          Case{"commit", false, false, "; this run changed nothing"},
                          Case{"commit after a stored state", false, true, "; this run changed no output"}}) {
        SCOPED_TRACE(c.name);
        vexo::testing::ScratchDirectory dir("pending");
        const fs::path root = dir.path().string();
        fs::permissions(root, fs::perms::all | fs::perms::sticky_bit);
        write(root / "S.mgf", "nobody's mgf");
        ASSERT_EQ(::chown((root / "S.mgf").c_str(), kNobody, kNobody), 0);
        const std::string expected = "Cannot put the outputs in place in '" + root.string() + "': " + refusal + c.end;
        // As the user daemon, who may not rename nobody's file there.
        EXPECT_EQ(asDaemon([&] {
                      PendingOutputs outputs;
                      try {
                          if (c.early) {
                              PendingOutputs::checkCanPutInPlace({root / "S.features", root / "S.mgf"});
                              return false;
                          }
                          if (c.changed) vexo::sys::noteChangeIn(root);
                          std::ofstream(outputs.create(root / "S.mgf", OutputRank::MgfFile)) << "new mgf";
                          outputs.commit();
                      } catch (const std::runtime_error& e) {
                          return std::string(e.what()).find(expected) != std::string::npos;
                      }
                      return false;
                  }),
                  0);
        EXPECT_EQ(listing(root), std::vector<std::string>{"S.mgf"});
        EXPECT_EQ(vexo::testing::readFile(root / "S.mgf"), "nobody's mgf");
    }
}

TEST(PendingOutputs, TheCheckBeforeARunSaysWhatCreateSaysWhereNoFileCanBeMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "a directory the run may not write needs another user";
    vexo::testing::ScratchDirectory dir("pending");
    const fs::path root = dir.path().string();
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const std::string expected =
        "Cannot create a file next to " + (root / "S.features").string() + ": " + std::strerror(EACCES);
    const auto says = [&](const std::function<void()>& call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string(e.what()).find(expected) != std::string::npos;
        }
        return false;
    };
    EXPECT_EQ(asDaemon([&] {
                  return says([&] { PendingOutputs::checkCanPutInPlace({root / "S.features", root / "S.mgf"}); });
              }),
              0);
    EXPECT_EQ(asDaemon([&] {
                  PendingOutputs outputs;
                  return says([&] { outputs.create(root / "S.features", OutputRank::FeatureFile); });
              }),
              0);
    EXPECT_TRUE(listing(root).empty());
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
