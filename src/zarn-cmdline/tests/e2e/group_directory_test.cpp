// A group's directory (setgid and group-writable, with the sticky bit or without) that two members
// share, each running with a primary group of his own, and root: every file their runs make in the
// acquisition carries the directory's group, a member recalibrates into the store where its mode
// lets him write and ends 1 with the store's text where it does not, and a run that cannot put its
// outputs in place ends before it reads the data set, the store, the cache and the outputs as
// they were.
//
// The owner rule tells a group's members from the group database, so the test program makes a
// group "zarn-test-lab" there with the members daemon (user and group 1) and bin (2), Debian's
// base accounts, taken again where a killed run left it and removed at the end. Needs root.

#include "vexo/testing/child_process.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"
#include "vexo/testing/stock_sqlite.hpp"
#include "vexo/zarn/zarn-cmdline/testing/example_options.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kMember1 = 1;  // daemon, primary group 1
constexpr uid_t kMember2 = 2;  // bin, primary group 2
constexpr const char* kLab = "zarn-test-lab";

std::string bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string userText(uid_t user) {
    return (user == kMember1 ? "daemon" : "bin") + std::string(" (user id ") + std::to_string(user) + ")";
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

/// The group of both members in the group database, for this test program.
struct LabGroup {
    gid_t gid = 0;
    std::string failure;

    LabGroup() {
        // groupadd -f: a group left by a killed run is taken as it is; gpasswd -M sets its members.
        if (std::system((std::string("groupadd -f -r ") + kLab + " && gpasswd -M daemon,bin " + kLab + " > /dev/null")
                            .c_str()) != 0) {
            failure = "cannot make the group " + std::string(kLab) + " with groupadd and gpasswd";
            return;
        }
        const group* found = ::getgrnam(kLab);
        if (found == nullptr) {
            failure = std::string(kLab) + " is not in the group database";
            return;
        }
        gid = found->gr_gid;
    }
    ~LabGroup() {
        if (failure.empty()) (void)std::system((std::string("groupdel ") + kLab + " 2> /dev/null").c_str());
    }
};

struct Fixtures {
    vexo::testing::ScratchDirectory dir{"group-directory"};
    fs::path root{dir.path().string()};
    fs::path program;     // a copy the members may run
    fs::path calibrants;  // 4d, with calibrants
    fs::path lcms;        // 3d
    std::string failure;

    Fixtures() {
        try {
            fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
            program = root / "zarn";
            fs::copy_file(ZARN_PATH, program);
            const auto generate = [](const std::string& generator, const std::string& out, const std::string& options) {
                const std::string command =
                    vexo::testing::shellQuoted(generator) + " --out " + vexo::testing::shellQuoted(out) + " " + options;
                const auto run = vexo::testing::runCommand(command);
                if (run.exitCode != 0) throw std::runtime_error(command + ": " + run.output);
            };
            generate(MAKE_TIMS_DATASET_PATH, dir.file("cal"),
                     "--compounds 50 --minutes 1 --seed 914 --msms dorix --calibrants --mass-error-ppm 8");
            generate(RUV_SYNTH_PATH, dir.file("lcms.d"), "--spectra 400 --compounds 40 --msms 3");
            calibrants = root / "cal.d";
            lcms = root / "lcms.d";
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
};

const LabGroup& lab() {
    static const LabGroup made;
    return made;
}

const Fixtures& fixtures() {
    static const Fixtures made;
    return made;
}

/// How one member (or root, user 0) runs: with his own primary group, the lab group as a
/// supplementary one, and `umask`.
struct Who {
    uid_t user;
    mode_t umask;
};

/// Runs `argv` as `who`, calling `poll` with its process id every millisecond meanwhile; the raw
/// wait status, the output in `log`.
int runAs(const Who& who, const std::vector<std::string>& argv, const fs::path& log,
          const std::function<void(pid_t)>& poll = {}) {
    vexo::testing::ProgramStart how;
    how.log = log;
    how.umask = static_cast<int>(who.umask);
    how.user = who.user;
    how.group = who.user;  // daemon's group is 1, bin's 2, root's 0
    if (who.user != 0) how.groups = {lab().gid};
    const pid_t pid = vexo::testing::startProgram(argv, how);
    const auto end =
        vexo::testing::awaitChild(pid, std::chrono::seconds(120), poll ? [&] { poll(pid); } : std::function<void()>());
    if (end.killed) ADD_FAILURE() << argv.front() << " did not end within 120 s";
    return end.status;
}

/// The shell's `cp -r` and `chmod` of a member who puts an acquisition into the group directory.
void copyAs(const Who& who, const fs::path& from, const fs::path& to, mode_t mode) {
    const fs::path log = to.parent_path() / "copy.log";
    ASSERT_TRUE(exitedWith(runAs(who, {"/bin/cp", "-r", from.string(), to.string()}, log), 0)) << bytes(log);
    char text[8];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    ASSERT_TRUE(exitedWith(runAs(who, {"/bin/chmod", text, to.string()}, log), 0)) << bytes(log);
    fs::remove(log);
}

enum class Mode { Recalibrate, Last, ThreeD };

/// A zarn run on `set`, writing the feature file and the MGF where `writes`.
std::vector<std::string> zarnArguments(const fs::path& program, const fs::path& set, Mode mode, bool writes) {
    std::vector<std::string> args = {program.string(), "--ff", mode == Mode::ThreeD ? "3d" : "4d", "-i", set.string()};
    const auto& required = vexo::zarn::testing::kOtherRequired;
    args.insert(args.end(), required.begin(), required.end());
    if (mode == Mode::ThreeD) {
        args.insert(args.end(), {"--Workflow.calibrationMode", "off"});
    } else {
        args.insert(args.end(), {"--MsDeisotoping.timsRasterClusters", "--Workflow.calibrationMode",
                                 mode == Mode::Recalibrate ? "doRecalibration" : "last"});
    }
    if (mode == Mode::Recalibrate) {
        args.insert(args.end(), {"-r",
                                 "(158.9641,294.9389,430.9138,566.8886,702.8635,838.8383,974.8132,1110.7880,"
                                 "1246.7628,1382.7377,1518.7125,1654.6874)"});
    }
    if (writes) args.insert(args.end(), {"-o", "-f", "--FeatureWriter.enableMsms"});
    return args;
}

/// Owner, group and mode of every file and directory in `set`, by its name there.
std::map<std::string, std::string> filesOf(const fs::path& set) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(set)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        out[fs::relative(e.path(), set).string()] =
            std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + mode;
    }
    return out;
}

/// The bytes of every file in `set`, by its name there.
std::map<std::string, std::string> contentsOf(const fs::path& set) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(set)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), set).string()] = bytes(e.path());
    }
    return out;
}

/// The states in the store file itself (no side file read); -1 where there is none.
int statesIn(const fs::path& store) {
    if (!fs::exists(store)) return -1;
    vexo::testing::StockSqlite db("file:" + store.string() + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    return std::stoi(db.rows("SELECT COUNT(*) FROM CalibrationState").at(0));
}

/// The group directory of a row, root's (an administrator's), with `mode`.
fs::path groupDirectory(const std::string& name, mode_t mode) {
    const fs::path made = fixtures().root / name;
    fs::create_directory(made);
    EXPECT_EQ(::chown(made.c_str(), 0, lab().gid), 0);
    EXPECT_EQ(::chmod(made.c_str(), mode), 0);
    return made;
}

void requireRootAndFixtures() {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as two other users need root";
    ASSERT_EQ(lab().failure, "");
    ASSERT_EQ(fixtures().failure, "");
}

TEST(GroupDirectory, EveryFileOfTheMembersAndRootsRunsIsTheGroupsAndEachRecalibratesWhereTheStoreLetsHim) {
    requireRootAndFixtures();
    if (HasFatalFailure() || IsSkipped()) return;
    const Fixtures& f = fixtures();
    for (const mode_t directoryMode : {03775u, 02775u}) {
        for (const mode_t umask : {002u, 022u}) {
            char name[32];
            std::snprintf(name, sizeof name, "group-%o-umask-%03o", static_cast<unsigned>(directoryMode),
                          static_cast<unsigned>(umask));
            SCOPED_TRACE(name);
            const fs::path shared = groupDirectory(name, directoryMode);
            const fs::path set = shared / "cal.d";
            const Who first{kMember1, umask}, second{kMember2, umask}, root{0, umask};
            copyAs(first, f.calibrants, set, directoryMode);
            // The store's mode is what its maker's umask left: group-writable under umask 002.
            const bool groupWrites = (umask & 020) == 0;
            struct Step {
                const char* name;
                Who who;
                Mode mode;
                bool writes;
                bool ends0;
            };
            const std::vector<Step> steps = {
                {"first member recalibrates", first, Mode::Recalibrate, true, true},
                {"second member recalibrates", second, Mode::Recalibrate, false, groupWrites},
                {"first member's last", first, Mode::Last, false, true},
                {"second member's last", second, Mode::Last, false, true},
                {"root's last", root, Mode::Last, true, true},
                {"the owner recalibrates again", first, Mode::Recalibrate, true, true},
            };
            const fs::path store = set / "calibration.sqlite";
            int states = 0;
            for (const Step& step : steps) {
                SCOPED_TRACE(step.name);
                const fs::path log = f.root / (std::string(name) + ".log");
                const int status = runAs(step.who, zarnArguments(f.program, set, step.mode, step.writes), log);
                const std::string text = bytes(log);
                if (step.ends0) {
                    EXPECT_TRUE(exitedWith(status, 0))
                        << status << "\n"
                        << (text.find("belongs to another user, bin (user id 2), who may not write") !=
                                    std::string::npos
                                ? "(on the second member's side file beside the store: needs the reader that makes "
                                  "no side files, branch sqlite-read)\n"
                                : "")
                        << text;
                } else {
                    EXPECT_TRUE(exitedWith(status, 1)) << status << "\n" << text;
                    EXPECT_NE(text.find("SQLITE_READONLY[8]: attempt to write a readonly database"), std::string::npos)
                        << text;
                }
                if (step.mode == Mode::Recalibrate && step.ends0) ++states;
                EXPECT_EQ(statesIn(store), states);
                const auto files = filesOf(set);
                for (const auto& [file, stat] : files) {
                    const std::string group = stat.substr(stat.find(':') + 1, stat.find(' ') - stat.find(':') - 1);
                    EXPECT_EQ(group, std::to_string(lab().gid)) << file << " " << stat;
                }
                char storeMode[8];
                std::snprintf(storeMode, sizeof storeMode, "%04o", static_cast<unsigned>(0666 & ~umask));
                EXPECT_EQ(files.at("calibration.sqlite"),
                          std::to_string(kMember1) + ":" + std::to_string(lab().gid) + " " + storeMode);
                // A run that may not write the store reads it without a file beside it.
                if (step.who.user == kMember2 && !groupWrites) {
                    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
                        struct stat st {};
                        const bool left = ::lstat((store.string() + suffix).c_str(), &st) == 0;
                        EXPECT_FALSE(left && st.st_uid == kMember2)
                            << suffix << " of the member who may not write the store stays beside it (needs the "
                            << "reader that makes no side files, branch sqlite-read)";
                    }
                }
            }
            fs::remove_all(shared);
        }
    }
}

/// Whether the log holds a record of reading the data set: its description (which makes the 3d
/// cache), the 3d reader's opening, the 4d clustering.
bool readTheData(const std::string& log) {
    for (const char* record : {"to read io::MsInputInfo", "ReadMsData: Trying to open", "Start Tims Clustering"}) {
        if (log.find(record) != std::string::npos) return true;
    }
    return false;
}

TEST(GroupDirectory, ARunThatCannotPutItsOutputsInPlaceEndsBeforeItReadsTheDataSetChangingNothing) {
    requireRootAndFixtures();
    if (HasFatalFailure() || IsSkipped()) return;
    const Fixtures& f = fixtures();
    struct Row {
        const char* name;
        mode_t acquisitionMode;  // 3775: the second member may not rename the first one's outputs
        bool threeD;
    };
    for (const Row& row : {Row{"another member's outputs, sticky, recalibration", 03775, false},
                           Row{"another member's outputs, sticky, 3d", 03775, true},
                           Row{"a directory the run may not write, recalibration", 02755, false},
                           Row{"a directory the run may not write, 3d", 02755, true}}) {
        SCOPED_TRACE(row.name);
        const fs::path shared = groupDirectory("outputs", 03775);
        const Who first{kMember1, 002}, second{kMember2, 002};
        const fs::path from = row.threeD ? f.lcms : f.calibrants;
        const fs::path set = shared / from.filename();
        copyAs(first, from, set, row.acquisitionMode);
        const Mode mode = row.threeD ? Mode::ThreeD : Mode::Recalibrate;
        const fs::path log = f.root / "outputs.log";
        ASSERT_TRUE(exitedWith(runAs(first, zarnArguments(f.program, set, mode, true), log), 0)) << bytes(log);
        // The 3d cache and the outputs are the group's too.
        for (const auto& [file, stat] : filesOf(set)) {
            EXPECT_NE(stat.find(":" + std::to_string(lab().gid) + " "), std::string::npos) << file << " " << stat;
        }
        const auto before = contentsOf(set);
        const auto filesBefore = filesOf(set);
        const int states = statesIn(set / "calibration.sqlite");
        const int status = runAs(second, zarnArguments(f.program, set, mode, true), log);
        const std::string text = bytes(log);
        EXPECT_TRUE(exitedWith(status, 1)) << status << "\n" << text;
        const std::string features = set.filename().string() + ".features";
        const std::string expected =
            row.acquisitionMode == 03775
                ? "Cannot put the outputs in place in '" + set.string() + "': the earlier output '" + features +
                      "' belongs to " + userText(kMember1) +
                      ", and in a directory with the sticky bit only its owner, the directory's owner or root may "
                      "rename it; this run changed nothing"
                : "Cannot create a file next to " + (set / features).string() + ": Permission denied";
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        EXPECT_FALSE(readTheData(text)) << text;
        EXPECT_EQ(statesIn(set / "calibration.sqlite"), states);
        EXPECT_EQ(contentsOf(set), before) << "the store, the cache or an output changed";
        EXPECT_EQ(filesOf(set), filesBefore);
        fs::remove_all(shared);
    }
}

/// Creates `file` as `who` would, with `text`; 0 or the errno of the failed creation.
int createAs(const Who& who, const fs::path& file, const std::string& text) {
    return vexo::testing::createFileAs(
        {.user = who.user, .group = who.user, .groups = {lab().gid}, .umask = who.umask, .mode = 0666}, file, text);
}

TEST(GroupDirectory, ACommitThatFindsAnotherMembersOutputAfterAStoredStateOrAKeptCacheSaysItChangedNoOutput) {
    requireRootAndFixtures();
    if (HasFatalFailure() || IsSkipped()) return;
    const Fixtures& f = fixtures();
    for (const bool threeD : {false, true}) {
        SCOPED_TRACE(threeD ? "3d, a cache kept" : "a state stored");
        const fs::path shared = groupDirectory("meanwhile", 03775);
        const Who first{kMember1, 002}, second{kMember2, 002};
        const fs::path from = threeD ? f.lcms : f.calibrants;
        const fs::path set = shared / from.filename();
        copyAs(first, from, set, 03775);
        const Mode mode = threeD ? Mode::ThreeD : Mode::Recalibrate;
        const fs::path log = f.root / "meanwhile.log";
        // The second member's run passes the check before it reads the data set; the first one's
        // feature file appears while it finds its features.
        const std::string features = set.filename().string() + ".features";
        int planted = -1;
        const int status = runAs(second, zarnArguments(f.program, set, mode, true), log, [&](pid_t run) {
            if (planted >= 0 || bytes(log).find("Trying to open tims feature file") == std::string::npos) return;
            ::kill(run, SIGSTOP);
            planted = createAs(first, set / features, "the first member's");
            ::kill(run, SIGCONT);
        });
        const std::string text = bytes(log);
        ASSERT_EQ(planted, 0) << text;
        EXPECT_TRUE(exitedWith(status, 1)) << status << "\n" << text;
        const std::string expected = "Cannot put the outputs in place in '" + set.string() + "': the earlier output '" +
                                     features + "' belongs to " + userText(kMember1) +
                                     ", and in a directory with the sticky bit only its owner, the directory's owner "
                                     "or root may rename it; this run changed no output";
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        if (threeD) {
            EXPECT_TRUE(fs::exists(set / "analysis.sqlite")) << text;
        } else {
            EXPECT_EQ(statesIn(set / "calibration.sqlite"), 1) << text;
        }
        EXPECT_EQ(bytes(set / features), "the first member's");
        fs::remove_all(shared);
    }
}

}  // namespace
