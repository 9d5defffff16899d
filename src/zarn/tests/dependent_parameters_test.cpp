// The keys derived from the data set, on generated acquisitions of both formats: format and
// mode checks, MS/MS counts, lock mass, the feature writer switched on for the MS/MS rows, the
// parameter snapshot, the calibration segment, the empty retention-time window, the acquired m/z
// range handed back, and the warnings for areas and string clusters that find nothing and values
// that give an odd result.

#include "acquisitions.hpp"

#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"

#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vexo::zarn;
using vexo::nupf::ParameterSet;
using vexo::nupf::ProcessingEvent;
using vexo::zarn::testing::GeneratedAcquisition;

/// The event a derivation throws, as "name: detail".
std::string eventOf(TopLevelZarnWorkflow& top, ParameterSet& set) {
    // The set is taken by reference, so the caller can look afterwards at what the derivation
    // wrote before it threw. Exceptions of other types pass through and fail the test.
    try {
        top.determineDependentParameters(set);
    } catch (const ProcessingEvent& e) {
        return e.name + ": " + e.detail;
    }
    // A fixed text that equals none of the expected events, so a derivation that wrongly succeeds
    // shows up as a plain string mismatch.
    return "<no event>";
}

// The returned set holds only the directory beyond what the workflow supplies; tests add their own
// keys before they derive.
ParameterSet parametersFor(TopLevelZarnWorkflow& top, const std::string& directory) {
    auto set = top.getParameters();
    set.setParameterValue("analysisDirectory", directory);
    return set;
}

TEST(DependentParameters, DataFormatMustMatchTheMode) {
    // Each refusal keeps its fixed text and then says what was found and what to pass instead.
    const auto ruv = vexo::zarn::testing::ruvAcquisition(0);
    // The two generated sets are complete acquisitions, so in the mode mismatch cases the wrong
    // mode is the only reason for a refusal.
    const auto wmx = vexo::zarn::testing::timsAcquisition(false);
    vexo::testing::ScratchDirectory empty("toplevel-empty");
    const std::string missing = empty.file("missing.d");
    const std::string aFile = empty.file("plain-file");
    // The temporary stream closes at the end of the statement, so the file is on disk before a
    // case uses it.
    std::ofstream(aFile) << "x";
    vexo::testing::ScratchDirectory both("toplevel-both");
    // One byte in each is enough, because the expected refusal rests on both names being present
    // and not on their contents.
    std::ofstream(both.file("analysis.ruv")) << "x";
    std::ofstream(both.file("analysis.wmx")) << "x";
    vexo::testing::ScratchDirectory fifo("toplevel-fifo");
    // The entry has the right name but the wrong type. The assertion matters: without the FIFO
    // this case would meet an empty directory and expect the wrong text.
    ASSERT_EQ(mkfifo(fifo.file("analysis.wmx").c_str(), 0600), 0);
    struct Case {
        std::int32_t mode;
        std::string directory;
        std::string event;
    };
    // Whole texts are compared, so a change in wording must be repeated here. A directory with
    // neither data file expects FileFormatNotSupported, while one with both expects
    // FileDoesntExist although it exists, the reason being given in the detail.
    const std::vector<Case> cases = {
        {1, ruv.directory,
         "FileFormatNotSupported: TopLevelWorkflow was initialized as 4d (\"merle\") workflow. Only wmx format can be "
         "input. (Using '" +
             ruv.directory +
             "') The directory holds an LC-MS acquisition (analysis.ruv): use --ff 3d for an LC-MS acquisition."},
        {0, wmx.directory,
         "FileFormatNotSupported: TopLevelWorkflow was initialized as 3d workflow. Only ruv format can be input. "
         "(Using '" +
             wmx.directory +
             "') The directory holds an ion-mobility acquisition (analysis.wmx): use --ff 4d for an ion-mobility "
             "acquisition."},
        {0, empty.path().string(),
         "FileFormatNotSupported: Supported file formats are: [analysis.ruv, analysis.wmx], not found in: " +
             empty.path().string() +
             ": pass with -i (--input) an acquisition directory holding analysis.wmx (--ff 4d) or analysis.ruv "
             "(--ff 3d)"},
        {1, fifo.path().string(),
         "FileFormatNotSupported: Supported file formats are: [analysis.ruv, analysis.wmx], not found in: " +
             fifo.path().string() + " (" + fifo.file("analysis.wmx") +
             " is a FIFO, not a regular file: the acquisition's files must be copied there)"},
        {1, missing,
         "FileDoesntExist: Input directory " + missing +
             " does not exist, cannot be accessed or is not a directory. Reason: The supplied path " + missing +
             " does not exist! Check the path given with -i (--input)."},
        {1, aFile,
         "FileDoesntExist: Input directory " + aFile +
             " does not exist, cannot be accessed or is not a directory. Reason: The supplied path " + aFile +
             " is not a directory! Pass with -i (--input) the acquisition's directory, not a file in it."},
        {1, both.path().string(),
         "FileDoesntExist: Input directory " + both.path().string() +
             " does not exist, cannot be accessed or is not a directory. Reason: Detected multiple analysis formats "
             "in " +
             both.path().string() + " (analysis.ruv, analysis.wmx): an acquisition directory holds one of them"},
    };
    for (const auto& c : cases) {
        // The mode is fixed at construction, so each case needs a workflow of its own.
        TopLevelZarnWorkflow top(false, c.mode);
        auto set = parametersFor(top, c.directory);
        EXPECT_EQ(eventOf(top, set), c.event);
        // A refusal must come before the input source is given its file name, so a failed
        // derivation leaves no half-described input in the set.
        EXPECT_FALSE(set.isParameterSet("InputInfoSource.filename"));
    }
}

TEST(DependentParameters, LcmsDataSetWithAndWithoutMsms) {
    // 0 gives a set without MS/MS spectra and 2 one with some. The exact number is not fixed here:
    // the test reads the derived count and checks the other keys against it.
    for (const int topN : {0, 2}) {
        SCOPED_TRACE(topN);
        const auto acquisition = vexo::zarn::testing::ruvAcquisition(topN);
        TopLevelZarnWorkflow top(false, 0);
        auto set = parametersFor(top, acquisition.directory);
        set.setParameterValue("MsmsSqliteOutput.enable", true);
        // Must exist before the derivation, since the warning checked below is logged during that
        // call.
        vexo::testing::LogCapture log;
        top.determineDependentParameters(set);
        const auto n = set.getParameterValue<int>("ZarnWorkflow.numberMsmsSpectra");
        EXPECT_EQ(n == 0, topN == 0);
        EXPECT_EQ(log.has("WARN", "Analysis does not contain MS^2 line spectra or frames."), topN == 0);
        // Without spectra both repeat counts are 1, not 0; with spectra they equal the derived
        // count.
        EXPECT_EQ(set.getParameterValue<int>("ZarnWorkflow.RepeatClusters.N"), topN == 0 ? 1 : n);
        EXPECT_EQ(set.getParameterValue<int>("ZarnWorkflow.RepeatInputData.N"), topN == 0 ? 1 : n);
        const auto file = acquisition.directory + "/analysis.ruv";
        EXPECT_EQ(set.getParameterValue<std::string>("InputInfoSource.filename"), file);
        EXPECT_EQ(set.getParameterValue<std::string>("InputInfoSource.dataFormat"), "ruv");
        EXPECT_EQ(set.getParameterValue<std::string>("ZarnWorkflow.MsmsSource.filename"), file);
        EXPECT_EQ(set.getParameterValue<std::string>("ZarnWorkflow.Ms.ClusterDeisotoping.polarity"), "positive");
        // The MS/MS rows need the feature file, in this mode too.
        EXPECT_TRUE(set.getParameterValue<bool>("ZarnWorkflow.Ms.IsotopeClustersOutput.enable"));
        // The snapshot stores values as text, with quotation marks around strings: the parameter
        // positive appears as "positive" including its quotes. The polarity is entered under two
        // keys, with and without the leading Ms.
        const auto all = set.getParameterValue<std::map<std::string, std::string>>(
            "ZarnWorkflow.Ms.IsotopeClustersOutput.allParameters");
        EXPECT_EQ(all.at("Ms.ClusterDeisotoping.polarity"), "\"positive\"");
        EXPECT_EQ(all.at("ClusterDeisotoping.polarity"), "\"positive\"");
        EXPECT_TRUE(set.findParameter("ZarnWorkflow.Ms.IsotopeClustersOutput.allParameters")->isHidden());
    }
}

TEST(DependentParameters, IonMobilityDataSetAndTheWholeSetPassesItsCheck) {
    const auto acquisition = vexo::zarn::testing::timsAcquisition(true);
    TopLevelZarnWorkflow top(false, 1);
    auto set = parametersFor(top, acquisition.directory);
    set.setParameterValue("MsmsSqliteOutput.enable", true);
    // Raw peaks are asked for while the feature writer has not been switched on by the test. The
    // derivation turns the writer on for the MS/MS rows and must then clear this flag, so that
    // rows alone do not bring raw peaks with them.
    set.setParameterValue("MerleWorkflow.Ms.featureWriterWriteRawPeaks", true);
    vexo::zarn::testing::ionMobilitySettings(set);
    // Goes through setParameters instead of calling the derivation directly, so the results are
    // read from the workflow's own set below and not from the local one.
    top.setParameters(set);
    const auto& applied = *top.getParameterSet();
    EXPECT_EQ(applied.getParameterValue<std::string>("InputInfoSource.dataFormat"), "wmx");
    EXPECT_EQ(applied.getParameterValue<std::string>("MerleWorkflow.Msms.MSMSDeisotoping.instrumentType"), "oTOF");
    EXPECT_TRUE(applied.getParameterValue<bool>("MerleWorkflow.Ms.IsotopeClustersOutput.enable"));
    EXPECT_FALSE(applied.getParameterValue<bool>("MerleWorkflow.Ms.featureWriterWriteRawPeaks"));
}

// Counterpart of the previous test: here the caller switched the writer on, so the derivation has
// no reason to touch the raw-peaks flag, and it must stay true.
TEST(DependentParameters, WriterAlreadyOnKeepsItsRawPeaks) {
    const auto acquisition = vexo::zarn::testing::timsAcquisition(false);
    TopLevelZarnWorkflow top(false, 1);
    auto set = parametersFor(top, acquisition.directory);
    set.setParameterValue("MsmsSqliteOutput.enable", true);
    set.setParameterValue("MerleWorkflow.Ms.IsotopeClustersOutput.enable", true);
    set.setParameterValue("MerleWorkflow.Ms.featureWriterWriteRawPeaks", true);
    top.determineDependentParameters(set);
    EXPECT_TRUE(set.getParameterValue<bool>("MerleWorkflow.Ms.featureWriterWriteRawPeaks"));
}

TEST(DependentParameters, RecalibrationModeLockMassAndRetentionTimeWindows) {
    const auto acquisition = vexo::zarn::testing::timsAcquisition(false);
    {
        TopLevelZarnWorkflow top(false, 1);
        auto set = parametersFor(top, acquisition.directory);
        set.setParameterValue("recalibMode", std::string("off"));
        // Lock mass is switched on with a non-zero value first, so that the false and 0.0 expected
        // below can only come from the derivation with recalibMode off.
        set.setParameterValue("MerleWorkflow.enableLockMass", true);
        set.setParameterValue("MerleWorkflow.lockMass", 622.0);
        set.setParameterValue("noFeatureFinding", true);
        top.determineDependentParameters(set);
        EXPECT_FALSE(set.getParameterValue<bool>("MerleWorkflow.enableLockMass"));
        EXPECT_EQ(set.getParameterValue<double>("MerleWorkflow.lockMass"), 0.0);
        // noFeatureFinding shows up as a retention-time window from 0.0 to 0.0 in the reader's
        // keys.
        EXPECT_EQ(set.getParameterValue<double>("MerleWorkflow.Ms.ReadTimsData.rtMinInSeconds"), 0.0);
        EXPECT_EQ(set.getParameterValue<double>("MerleWorkflow.Ms.ReadTimsData.rtMaxInSeconds"), 0.0);
    }
    struct Case {
        std::string mode;
        bool manualStart;
        std::string record;
    };
    // Only the first case gets as far as looking for a segment, and the generated set has none. A
    // manual start time, or a mode other than doRecalibration, switches the search off, and the
    // record then says useCalibrationSegment is false although the test set it to true.
    const std::vector<Case> cases = {
        {"doRecalibration", false, "No calibration segment found."},
        {"doRecalibration", true, "useCalibrationSegment is false."},
        {"last", false, "useCalibrationSegment is false."},
    };
    const std::string start = "MerleWorkflow.Ms.Calibration.MassRecalibration.Calibration.retentionTimeInSecondsStart";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + (c.manualStart ? " manual" : ""));
        TopLevelZarnWorkflow top(false, 1);
        auto set = parametersFor(top, acquisition.directory);
        set.setParameterValue("useCalibrationSegment", true);
        set.setParameterValue("recalibMode", c.mode);
        // Set only in the manual case: 12.5 must survive the derivation, while the other cases
        // must end at 0.0.
        if (c.manualStart) set.setParameterValue(start, 12.5);
        vexo::testing::LogCapture log;
        top.determineDependentParameters(set);
        // The level depends on the outcome: a search that found nothing is logged at INFO, a
        // search not made at DEBUG.
        EXPECT_TRUE(log.has(c.record == "No calibration segment found." ? "INFO" : "DEBUG", c.record)) << log.text();
        EXPECT_EQ(set.getParameterValue<double>(start), c.manualStart ? 12.5 : 0.0);
        EXPECT_EQ(set.getParameterValue<bool>("MerleWorkflow.enableLockMass"), false);
    }
}

/// The WARN records of a derivation about clusters, without their prefixes.
std::vector<std::string> clusterWarnings(const vexo::testing::LogCapture& log) {
    // Includes the logger and method name, so warnings from elsewhere are left out and the
    // remaining text can be compared whole.
    const std::string prefix = "vexo.zarn.TopLevelZarnWorkflow.determineDependentParameters: ";
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
        const auto at = line.find(prefix);
        // The bracket is left unclosed so that whatever follows the level name does not matter.
        if (line.find("[WARN") == std::string::npos || at == std::string::npos) continue;
        const std::string text = line.substr(at + prefix.size());
        // Keeps only texts that mention clusters; other warnings of the same derivation would
        // otherwise break the exact comparison with the expected list.
        if (text.find("cluster") != std::string::npos) found.push_back(text);
    }
    return found;
}

TEST(DependentParameters, AreasAndStringClustersThatFindNothingAreNamedAndTheRangeIsHandedBack) {
    // The m/z tolerances are judged by the command line from the range handed back here.
    const auto ruv = vexo::zarn::testing::ruvAcquisition(0);       // acquired m/z 51 to 1999
    const auto wmx = vexo::zarn::testing::timsAcquisition(false);  // acquired m/z 100 to 1700
    using Adjust = std::function<void(ParameterSet&)>;
    // The inner lambda captures by copy because it runs long after this call, when the string
    // passed as prefix may be gone.
    const auto area = [](const std::string& prefix, double lower, double upper) {
        return [=](ParameterSet& set) {
            set.setParameterValue(prefix + "mzLower", lower);
            set.setParameterValue(prefix + "mzUpper", upper);
        };
    };
    const Adjust raster = [](ParameterSet& set) {
        set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.timsRasterClusters", true);
    };
    // Takes the m/z as text because the message prints it without decimals: 500, not 500.0.
    const auto oneMz = [](const char* mz) {
        return std::string("--Workflow.clusterAreaMzMin and --Workflow.clusterAreaMzMax are both ") + mz +
               ": the area holds only peaks of exactly that m/z, and no cluster can be found; give an area around "
               "the m/z of the ions sought";
    };
    // The options run in order on top of the base settings made in the loop, so they can override
    // those; the warnings are the full expected list, and an empty one means silence.
    struct Case {
        const char* name;
        std::int32_t mode;
        std::vector<Adjust> options;
        std::vector<std::string> warnings;
    };
    // The 4d area case also turns raster clusters on, since string clusters with mobility
    // tolerance 0 would add a second warning. That second warning goes away with raster clusters,
    // with a tolerance such as 0.02, or with feature finding switched off.
    const std::vector<Case> cases = {
        {"3d example", 0, {}, {}},
        {"3d area of one m/z", 0, {area("ZarnWorkflow.Ms.MakeSubsetRanges.", 500, 500)}, {oneMz("500")}},
        {"4d example: raster clusters", 1, {raster}, {}},
        {"4d area of one m/z", 1, {raster, area("MerleWorkflow.Ms.ReadTimsData.", 750, 750)}, {oneMz("750")}},
        {"4d string clusters with mobility tolerance 0",
         1,
         {},
         {"MsDeisotoping.mobilityTolerance_ is 0 with string clusters: pass --MsDeisotoping.timsRasterClusters or a "
          "mobility tolerance"}},
        {"4d string clusters with a mobility tolerance",
         1,
         {[](ParameterSet& set) {
             set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.mobilityTolerance_", 0.02);
         }},
         {}},
        {"4d without feature finding",
         1,
         {[](ParameterSet& set) { set.setParameterValue("noFeatureFinding", true); }},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TopLevelZarnWorkflow top(false, c.mode);
        // The range is a result of the derivation, so a newly built workflow must not have one.
        EXPECT_FALSE(top.acquiredMzRange());
        auto set = parametersFor(top, c.mode == 0 ? ruv.directory : wmx.directory);
        // What the command line always sets: -f, and string clusters unless --MsDeisotoping.timsRasterClusters.
        set.setParameterValue(c.mode == 0 ? "ZarnWorkflow.Ms.IsotopeClustersOutput.enable"
                                          : "MerleWorkflow.Ms.IsotopeClustersOutput.enable",
                              true);
        // Set before the options run, so that the raster option can turn it back to true.
        if (c.mode == 1) set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.timsRasterClusters", false);
        for (const auto& adjust : c.options) adjust(set);
        vexo::testing::LogCapture log;
        top.determineDependentParameters(set);  // the run goes on
        EXPECT_EQ(clusterWarnings(log), c.warnings);
        const auto range = top.acquiredMzRange();
        // Stops this test before the dereference below, which would be undefined on an empty
        // optional.
        ASSERT_TRUE(range);
        EXPECT_EQ(*range, c.mode == 0 ? std::make_pair(51.0, 1999.0) : std::make_pair(100.0, 1700.0));
    }
}

// Works on a hand-made description without a workflow. An empty segment list gives nothing; then
// segment 1 is passed over because its flag is false, and 2 is returned although 3 is flagged too,
// so the first match in list order wins.
TEST(DependentParameters, CalibrationSegmentSetsTheRange) {
    vexo::io::MsInputInfo info;
    EXPECT_FALSE(findCalibrationSegment(info));
    info.calibrationSegments = {{1, 0.0, 30.0, false}, {2, 30.0, 45.5, true}, {3, 45.5, 60.0, true}};
    const auto found = findCalibrationSegment(info);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 2);
}

TEST(DependentParameters, TheCallbackThrowsAllButAMissingReferenceTransformator) {
    const TlwAlgorithmCallback callback;
    EXPECT_FALSE(callback.isCancelled());
    EXPECT_NO_THROW(callback.reportEvent(ProcessingEvent("ReferenceTransformatorMissing", "x")));
    try {
        callback.reportEvent(ProcessingEvent("DataCorrupt", "frame 3"));
        // Without this line a callback that returned normally would let the test pass.
        ADD_FAILURE() << "no exception";
    } catch (const ProcessingEvent& e) {
        EXPECT_EQ(e.name, "DataCorrupt");
        EXPECT_EQ(e.detail, "frame 3");
    }
}

}  // namespace
