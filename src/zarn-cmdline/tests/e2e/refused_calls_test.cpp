// Runs on file systems that lack hard links, exclusive renames or locks (an exFAT volume through
// FUSE refuses the first two): the interposer of target testsupport-refuse-calls refuses those
// calls in the program, which still stores its calibration state and keeps its 3d cache, or,
// where it cannot put a new store in place without risking another run's, says so and leaves
// nothing behind.

#include "vexo/testing/refuse_calls.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"
#include "vexo/testing/sqlite_rows.hpp"
#include "vexo/zarn/zarn-cmdline/testing/example_options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vexo::testing::runCommand;
using vexo::testing::shellQuoted;
using vexo::zarn::testing::asShellWords;

const char* const kCalibrants =
    "(158.9641,294.9389,430.9138,566.8886,702.8635,838.8383,974.8132,1110.7880,1246.7628,1382.7377,1518.7125,"
    "1654.6874)";

/// The names in `set` that a run leaves only when it failed to clean up: its work directory, and
/// temporaries of the store, the cache and the outputs beside the outputs.
std::vector<std::string> temporaries(const fs::path& set) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(set)) {
        const std::string name = e.path().filename().string();
        for (const char* part : {"zarn.work-", ".tmp", ".partial-", ".new-", ".kept-"}) {
            if (name.find(part) != std::string::npos) found.push_back(name);
        }
    }
    return found;
}

class RefusedCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<vexo::testing::ScratchDirectory>("zarn-refused-calls");
        const fs::path base = root();
        const auto made =
            runCommand(shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out " + shellQuoted((base / "cal").string()) +
                       " --compounds 20 --msms dorix --calibrants --mass-error-ppm 8");
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const auto synth =
            runCommand(shellQuoted(RUV_SYNTH_PATH) + " --out " + shellQuoted((base / "lcms.d").string()) +
                       " --spectra 200 --compounds 20 --msms 3");
        ASSERT_EQ(synth.exitCode, 0) << synth.output;
    }
    static void TearDownTestSuite() { root_.reset(); }

    /// A fresh copy of the generated acquisition `name`.
    static fs::path copyOf(const std::string& name, const std::string& as) {
        const fs::path copy = root() / as;
        fs::remove_all(copy);
        fs::copy(root() / name, copy, fs::copy_options::recursive);
        return copy;
    }

    /// The command line of zarn with the calls of `refused` refused, in the acquisitions' directory.
    static std::string zarnCommand(const std::string& refused, const std::string& arguments) {
        return "cd " + shellQuoted(root().string()) + " && " +
               vexo::testing::refusingCalls(REFUSE_CALLS_PATH, refused) + shellQuoted(ZARN_PATH) + " " + arguments;
    }

    static vexo::testing::CommandResult zarn(const std::string& refused, const std::string& arguments) {
        return runCommand(zarnCommand(refused, arguments) + " 2>&1");
    }

    /// The arguments of a recalibration of `set` with the outputs of `outputs`.
    static std::string recalibration(const std::string& set, const std::string& outputs) {
        return "--ff 4d -i " + set + asShellWords(vexo::zarn::testing::kOtherRequired) + outputs +
               " --MsDeisotoping.timsRasterClusters --Workflow.calibrationMode doRecalibration -r " +
               shellQuoted(kCalibrants);
    }

    static fs::path root() { return root_->path().string(); }

    static std::unique_ptr<vexo::testing::ScratchDirectory> root_;
};

std::unique_ptr<vexo::testing::ScratchDirectory> RefusedCalls::root_;

TEST_F(RefusedCalls, WithoutHardLinksAndExclusiveRenamesARecalibrationStoresItsState) {
    // Two at once on an acquisition without a store, then a third: each adds its state to the one
    // store that the first to finish put in place, none replaces it.
    const fs::path set = copyOf("cal.d", "recal.d");
    const std::string command = zarnCommand("link,renameat2", recalibration("recal.d", " -f"));
    const auto pair =
        runCommand("{ " + command + " > a.log 2>&1; echo a $?; } & { " + command + " > b.log 2>&1; echo b $?; }; wait");
    EXPECT_NE(pair.output.find("a 0"), std::string::npos) << pair.output;
    EXPECT_NE(pair.output.find("b 0"), std::string::npos) << pair.output;
    const std::string store = (set / "calibration.sqlite").string();
    EXPECT_EQ(vexo::testing::scalar(store, "SELECT COUNT(*) FROM CalibrationState"), "2");
    const auto third = zarn("link,renameat2", recalibration("recal.d", " -f"));
    ASSERT_EQ(third.exitCode, 0) << third.output;
    EXPECT_EQ(third.output.find("[ERROR"), std::string::npos) << third.output;
    EXPECT_EQ(vexo::testing::scalar(store, "SELECT COUNT(*) FROM CalibrationState"), "3");
    EXPECT_TRUE(fs::exists(set / "recal.d.features"));
    EXPECT_EQ(temporaries(set), std::vector<std::string>{});
}

TEST_F(RefusedCalls, WithoutTheLockTooARecalibrationMakesNoStoreAndNamesTheWayOut) {
    const fs::path set = copyOf("cal.d", "nolock.d");
    const auto result = zarn("link,renameat2,flock", recalibration("nolock.d", " -f -o"));
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("[ERROR"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Cannot create nolock.d/calibration.sqlite: the file system refuses link (Operation "
                                 "not permitted), renameat2 (Invalid argument) and the lock of 'nolock.d' (No locks "
                                 "available), so it could replace a file that another run has just put there; an "
                                 "empty file made at its name first (touch 'nolock.d/calibration.sqlite') lets a "
                                 "recalibration store its state there, one run at a time on the acquisition"),
              std::string::npos)
        << result.output;
    EXPECT_FALSE(fs::exists(set / "calibration.sqlite"));
    EXPECT_EQ(temporaries(set), std::vector<std::string>{});
    // The way out the text names: the same recalibration then stores its state.
    ASSERT_EQ(runCommand("touch " + shellQuoted((set / "calibration.sqlite").string())).exitCode, 0);
    const auto again = zarn("link,renameat2,flock", recalibration("nolock.d", " -f -o"));
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(vexo::testing::scalar((set / "calibration.sqlite").string(), "SELECT COUNT(*) FROM CalibrationState"),
              "1");
    EXPECT_TRUE(fs::exists(set / "nolock.d.features"));
    EXPECT_EQ(temporaries(set), std::vector<std::string>{});
}

TEST_F(RefusedCalls, WithoutLocksAnExistingStoreIsRecalibratedInto) {
    // The store made where locks work; then without any lock, one run at a time.
    const fs::path set = copyOf("cal.d", "nolock-store.d");
    const auto first = zarn("", recalibration("nolock-store.d", " -f -o"));
    ASSERT_EQ(first.exitCode, 0) << first.output;
    const auto second = zarn("flock", recalibration("nolock-store.d", " -f -o"));
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("Setting up the calibration store in 'nolock-store.d' without a lock on the "
                                 "directory: No locks available; on such a file system only one run at a time may "
                                 "work on an acquisition"),
              std::string::npos)
        << second.output;
    const std::string store = (set / "calibration.sqlite").string();
    EXPECT_EQ(vexo::testing::scalar(store, "SELECT COUNT(*) FROM CalibrationState"), "2");
    EXPECT_TRUE(fs::exists(set / "nolock-store.d.features"));
    EXPECT_EQ(temporaries(set), std::vector<std::string>{});
}

TEST_F(RefusedCalls, A3dRunKeepsItsCacheForTheNextRun) {
    // With the lock or without: a cache that another run puts in place meanwhile is equal to it.
    for (const std::string refused : {"link,renameat2", "link,renameat2,flock"}) {
        SCOPED_TRACE(refused);
        const fs::path set = copyOf("lcms.d", "lcms-copy.d");
        const std::string arguments = "--ff 3d -i lcms-copy.d" + asShellWords(vexo::zarn::testing::kOtherRequired) +
                                      " --Workflow.calibrationMode off -f -o";
        const auto first = zarn(refused, arguments);
        ASSERT_EQ(first.exitCode, 0) << first.output;
        EXPECT_NE(first.output.find("Generating new SQLite cache in analysis directory"), std::string::npos)
            << first.output;
        EXPECT_EQ(first.output.find("Cannot keep the SQLite cache"), std::string::npos) << first.output;
        EXPECT_TRUE(fs::is_regular_file(set / "analysis.sqlite"));
        EXPECT_EQ(temporaries(set), std::vector<std::string>{});
        const auto second = zarn(refused, arguments);
        ASSERT_EQ(second.exitCode, 0) << second.output;
        EXPECT_EQ(second.output.find("Generating new SQLite cache"), std::string::npos) << second.output;
    }
}

}  // namespace
