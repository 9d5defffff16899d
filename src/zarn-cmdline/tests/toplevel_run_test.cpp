// The program's body over the real top-level workflow on small generated acquisitions. While
// the feature finders are stand-ins, the keys they will declare are parked in the parameter
// set, so that the command line, the top level's derived keys and its outputs run for real.

#include "command_lines.hpp"
#include "test_parameters.hpp"

#include "ruv_synth/ruv_synth.hpp"
#include "timsgen/generator.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/sqlite_rows.hpp"
#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"
#include "vexo/zarn/zarn-cmdline/program_entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

namespace {

using vexo::nupf::ParameterSet;
using namespace vexo::zarn::testing;

const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}, {"TopLevelZarnWorkflow"}});

/// The top-level workflow with every key the options feed declared, where the feature finder
/// does not declare it yet.
class CompleteKeysTopLevel : public vexo::zarn::TopLevelZarnWorkflow {
public:
    using TopLevelZarnWorkflow::TopLevelZarnWorkflow;

    ParameterSet getParameters() override {
        ParameterSet set = TopLevelZarnWorkflow::getParameters();
        const bool lcms = is4d() == 0;
        const ParameterSet table = makeTopLevelParameters(lcms);
        std::vector<KeyRow> rows = kKeyRows;
        if (lcms) rows.insert(rows.end(), kLcmsLeadKeys.begin(), kLcmsLeadKeys.end());
        for (const KeyRow& row : rows) {
            const std::string key = fullKey(row, lcms ? "ZarnWorkflow" : "MerleWorkflow");
            const vexo::nupf::Parameter* declared = table.findParameter(key);
            if (declared != nullptr && set.findParameter(key) == nullptr) {
                declare(set, key, declared->getValue(), declared->getConstraint());
            }
        }
        return set;
    }
};

struct Outcome {
    int exitCode;
    std::string out;
};

const std::vector<std::string> kOptions = withRequired({}, kOtherRequired, {"-o", "-f", "--FeatureWriter.enableMsms"});

Outcome run(const std::string& ff, const std::string& input, std::vector<std::string> more) {
    std::vector<std::string> tokens{"zarn", "--ff", ff, "-i", input};
    tokens.insert(tokens.end(), kOptions.begin(), kOptions.end());
    tokens.insert(tokens.end(), more.begin(), more.end());
    auto argv = argvOf(tokens);
    testing::internal::CaptureStdout();
    const int exitCode = vexo::zarn::runProgram(static_cast<int>(argv.size()), argv.data(), [](bool is4d) {
        auto top = std::make_unique<CompleteKeysTopLevel>(false, is4d ? 1 : 0);
        CompleteKeysTopLevel* workflow = top.get();
        return vexo::zarn::ProgramWorkflow{std::move(top),
                                           [workflow] { workflow->finishOutputs(); },
                                           [workflow] { workflow->commitOutputs(); },
                                           [workflow] { workflow->discardOutputs(); },
                                           {},
                                           {}};
    });
    return {exitCode, testing::internal::GetCapturedStdout()};
}

class TopLevelRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<vexo::testing::ScratchDirectory>("zarn-toplevel-run");
        timsgen::Options o;
        o.outBase = (root_->path() / "Tims").string();
        o.compounds = 6;
        o.minutes = 0.2;
        o.numScans = 40;
        o.msms = timsgen::MsMsKind::Dorix;
        tims_ = timsgen::generate(o).directory;
        ruvsynth::Scenario s;
        s.ms1Spectra = 12;
        s.drawnCompounds = 3;
        s.msmsTopN = 2;
        lcms_ = (root_->path() / "Lcms.d").string();
        ruvsynth::generate(s, lcms_);
    }
    static void TearDownTestSuite() { root_.reset(); }

    static std::unique_ptr<vexo::testing::ScratchDirectory> root_;
    static std::string tims_;
    static std::string lcms_;
};

std::unique_ptr<vexo::testing::ScratchDirectory> TopLevelRun::root_;
std::string TopLevelRun::tims_;
std::string TopLevelRun::lcms_;

TEST_F(TopLevelRun, BothModesRunToTheEnd) {
    const Outcome tims = run("4d", tims_, {"--Workflow.calibrationMode", "off", "--MsDeisotoping.timsRasterClusters"});
    EXPECT_EQ(tims.exitCode, 0) << tims.out;
    EXPECT_NE(tims.out.find("Setting parameters...\nRunning workflow...  Done.\n"), std::string::npos) << tims.out;
    EXPECT_NE(tims.out.find("Time statistics (only listing nodes that collect such statistics):\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(tims_ + "/Tims.d.features")) << tims.out;

    const Outcome lcms = run("3d", lcms_, {"--Workflow.calibrationMode", "off"});
    EXPECT_EQ(lcms.exitCode, 0) << lcms.out;
    EXPECT_NE(lcms.out.find("Running workflow...  Done.\n"), std::string::npos) << lcms.out;
}

TEST_F(TopLevelRun, DataSetsTheModeCannotRead) {
    const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
        {{"3d", tims_}, "FileFormatNotSupported"},
        {{"4d", lcms_}, "FileFormatNotSupported"},
        {{"4d", tims_ + "-missing"}, "FileDoesntExist"},
    };
    for (const auto& [input, text] : cases) {
        vexo::testing::LogCapture log;
        const Outcome o = run(input.first, input.second, {"--Workflow.calibrationMode", "off"});
        EXPECT_EQ(o.exitCode, 1) << input.second;
        EXPECT_EQ(o.out, "Setting parameters...\n") << input.second;
        EXPECT_TRUE(log.has("ERROR", text)) << input.second << "\n" << log.text();
    }
}

TEST_F(TopLevelRun, CalibrationStateWithoutParameter) {
    // "n/a" stands for no parameter: "last" takes the last state of any source...
    const Outcome last = run("4d", tims_, {"--Workflow.calibrationMode", "last"});
    EXPECT_EQ(last.exitCode, 0) << last.out;
    // ... and "uuid" needs one.
    vexo::testing::LogCapture log;
    const Outcome uuid = run("4d", tims_, {"--Workflow.calibrationMode", "uuid"});
    EXPECT_EQ(uuid.exitCode, 1);
    EXPECT_TRUE(log.has("ERROR", "Invalid parameter for recalib mode uuid, recalibParam must not be empty"))
        << log.text();
}

/// The files of a run that say which calibration it read with: its features' m/z, its MS/MS
/// peaks and the lines of its MGF.
struct CalibratedOutputs {
    std::vector<std::string> features;
    std::vector<std::string> msmsPeaks;
    std::vector<std::string> mgf;
};

/// The first line where `a` and `b` differ, with its number; empty where they are equal.
std::string firstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string left = i < a.size() ? a[i] : "<none>", right = i < b.size() ? b[i] : "<none>";
        if (left != right) return "line " + std::to_string(i + 1) + ": " + left + " | " + right;
    }
    return "";
}

CalibratedOutputs calibratedOutputs(const std::filesystem::path& acquisition) {
    const std::string features = (acquisition / (acquisition.filename().string() + ".features")).string();
    std::ifstream mgf(acquisition / (acquisition.stem().string() + ".mgf"), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(mgf, line);) lines.push_back(line);
    return {vexo::testing::rows(features, "SELECT * FROM LcTimsMsFeature ORDER BY Id"),
            vexo::testing::rows(features, "SELECT * FROM MsmsPeak ORDER BY rowid"), lines};
}

/// An acquisition "Cal.d" in a directory, whose stored calibration is 8 ppm off and whose
/// calibrants a recalibration with `calibrants` finds; in a mode, with the options it needs.
struct CalibratedAcquisition {
    std::string mode;
    std::function<void(const std::filesystem::path& directory)> make;
    std::string calibrants;
    std::vector<std::string> options;
};

const std::vector<CalibratedAcquisition> kCalibratedAcquisitions = {
    {"4d",
     [](const std::filesystem::path& directory) {
         timsgen::Options o;
         o.outBase = (directory / "Cal").string();
         o.compounds = 20;
         o.msms = timsgen::MsMsKind::Dorix;
         o.calibrants = true;
         o.massErrorPpm = 8;
         timsgen::generate(o);
     },
     "(158.9641,294.9389,430.9138,566.8886,702.8635,838.8383,974.8132,1110.7880,1246.7628,1382.7377,1518.7125,"
     "1654.6874)",
     {"--MsDeisotoping.timsRasterClusters"}},
    // The older format's compounds are the calibrants: singly charged, their m/z one proton above
    // their masses, 199 to 1327 Da.
    {"3d",
     [](const std::filesystem::path& directory) {
         ruvsynth::Scenario s;
         s.ms1Spectra = 200;
         s.msmsTopN = 3;
         s.massErrorPpm = 8;
         for (int i = 0; i < 12; ++i) s.compounds.push_back({199.0 + 102.0 * i, 1, 10.0 + 8 * i, 4, 200000});
         ruvsynth::generate(s, (directory / "Cal.d").string());
     },
     "(200.0073,302.0073,404.0073,506.0073,608.0073,710.0073,812.0073,914.0073,1016.0073,1118.0073,1220.0073,"
     "1322.0073)",
     {}},
};

// A "last" run whose first opening finds no stored state reads with the instrument calibration
// throughout, also where another run stores a state before its later openings (the MS data, the
// MS/MS spectra and the precursors): the hold puts a complete state in place at the moment the
// run's input source warns that it found none.
TEST_F(TopLevelRun, ALastRunThatFoundNoStateReadsEverythingWithoutOne) {
    namespace fs = std::filesystem;
    for (const CalibratedAcquisition& c : kCalibratedAcquisitions) {
        SCOPED_TRACE(c.mode);
        const vexo::testing::ScratchDirectory scratch("zarn-one-state");
        const fs::path dir = scratch.path().string();
        for (const char* copy : {"recalibrated", "last", "off"}) {
            fs::create_directories(dir / copy);
            if (copy == std::string("recalibrated")) {
                c.make(dir / copy);
            } else {
                fs::copy(dir / "recalibrated" / "Cal.d", dir / copy / "Cal.d", fs::copy_options::recursive);
            }
        }
        auto options = [&](std::vector<std::string> mode) {
            mode.insert(mode.end(), c.options.begin(), c.options.end());
            return mode;
        };
        const fs::path recalibrated = dir / "recalibrated" / "Cal.d";
        const Outcome recalibration =
            run(c.mode, recalibrated.string(),
                options({"--Workflow.calibrationMode", "doRecalibration", "-r", c.calibrants}));
        ASSERT_EQ(recalibration.exitCode, 0) << recalibration.out;
        const fs::path state = recalibrated / "calibration.sqlite";
        ASSERT_EQ(vexo::testing::scalar(state.string(), "SELECT COUNT(*) FROM CalibrationState"), "1");

        const Outcome off =
            run(c.mode, (dir / "off" / "Cal.d").string(), options({"--Workflow.calibrationMode", "off"}));
        ASSERT_EQ(off.exitCode, 0) << off.out;

        const fs::path last = dir / "last" / "Cal.d";
        std::atomic<int> holds{0};
        vexo::testing::LogCapture log([&](const std::string& record) {
            if (record.find("first/last calibration state selected, unknown uuid") != std::string::npos &&
                holds++ == 0) {
                fs::copy_file(state, last / "calibration.sqlite");
            }
        });
        const Outcome lastRun = run(c.mode, last.string(), options({"--Workflow.calibrationMode", "last"}));
        ASSERT_EQ(lastRun.exitCode, 0) << lastRun.out;
        EXPECT_EQ(holds.load(), 1) << log.text();
        EXPECT_TRUE(log.has("INFO", "usedInstrumentCalibration: yes")) << log.text();
        EXPECT_TRUE(log.has("INFO", "usedExistingCalibrationState: no")) << log.text();

        const CalibratedOutputs instrument = calibratedOutputs(dir / "off" / "Cal.d");
        const CalibratedOutputs read = calibratedOutputs(last);
        ASSERT_FALSE(instrument.features.empty());
        ASSERT_FALSE(instrument.msmsPeaks.empty());
        ASSERT_FALSE(instrument.mgf.empty());
        EXPECT_EQ(firstDifference(read.features, instrument.features), "");
        EXPECT_EQ(firstDifference(read.msmsPeaks, instrument.msmsPeaks), "");
        EXPECT_EQ(firstDifference(read.mgf, instrument.mgf), "");
    }
}

}  // namespace
