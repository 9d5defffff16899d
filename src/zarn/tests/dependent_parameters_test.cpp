// The keys derived from the data set, on generated acquisitions of both formats: format and
// mode checks, MS/MS counts, lock mass, the feature writer switched on for the MS/MS rows, the
// parameter snapshot, the calibration segment, the empty retention-time window and the warnings
// for tolerances that lose features and values that give an odd result.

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
    try {
        top.determineDependentParameters(set);
    } catch (const ProcessingEvent& e) {
        return e.name + ": " + e.detail;
    }
    return "<no event>";
}

ParameterSet parametersFor(TopLevelZarnWorkflow& top, const std::string& directory) {
    auto set = top.getParameters();
    set.setParameterValue("analysisDirectory", directory);
    return set;
}

TEST(DependentParameters, DataFormatMustMatchTheMode) {
    // Each refusal keeps its fixed text and then says what was found and what to pass instead.
    const auto ruv = vexo::zarn::testing::ruvAcquisition(0);
    const auto wmx = vexo::zarn::testing::timsAcquisition(false);
    vexo::testing::ScratchDirectory empty("toplevel-empty");
    const std::string missing = empty.file("missing.d");
    const std::string aFile = empty.file("plain-file");
    std::ofstream(aFile) << "x";
    vexo::testing::ScratchDirectory both("toplevel-both");
    std::ofstream(both.file("analysis.ruv")) << "x";
    std::ofstream(both.file("analysis.wmx")) << "x";
    vexo::testing::ScratchDirectory fifo("toplevel-fifo");
    ASSERT_EQ(mkfifo(fifo.file("analysis.wmx").c_str(), 0600), 0);
    struct Case {
        std::int32_t mode;
        std::string directory;
        std::string event;
    };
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
        TopLevelZarnWorkflow top(false, c.mode);
        auto set = parametersFor(top, c.directory);
        EXPECT_EQ(eventOf(top, set), c.event);
        EXPECT_FALSE(set.isParameterSet("InputInfoSource.filename"));
    }
}

TEST(DependentParameters, LcmsDataSetWithAndWithoutMsms) {
    for (const int topN : {0, 2}) {
        SCOPED_TRACE(topN);
        const auto acquisition = vexo::zarn::testing::ruvAcquisition(topN);
        TopLevelZarnWorkflow top(false, 0);
        auto set = parametersFor(top, acquisition.directory);
        set.setParameterValue("MsmsSqliteOutput.enable", true);
        vexo::testing::LogCapture log;
        top.determineDependentParameters(set);
        const auto n = set.getParameterValue<int>("ZarnWorkflow.numberMsmsSpectra");
        EXPECT_EQ(n == 0, topN == 0);
        EXPECT_EQ(log.has("WARN", "Analysis does not contain MS^2 line spectra or frames."), topN == 0);
        EXPECT_EQ(set.getParameterValue<int>("ZarnWorkflow.RepeatClusters.N"), topN == 0 ? 1 : n);
        EXPECT_EQ(set.getParameterValue<int>("ZarnWorkflow.RepeatInputData.N"), topN == 0 ? 1 : n);
        const auto file = acquisition.directory + "/analysis.ruv";
        EXPECT_EQ(set.getParameterValue<std::string>("InputInfoSource.filename"), file);
        EXPECT_EQ(set.getParameterValue<std::string>("InputInfoSource.dataFormat"), "ruv");
        EXPECT_EQ(set.getParameterValue<std::string>("ZarnWorkflow.MsmsSource.filename"), file);
        EXPECT_EQ(set.getParameterValue<std::string>("ZarnWorkflow.Ms.ClusterDeisotoping.polarity"), "positive");
        // The MS/MS rows need the feature file, in this mode too.
        EXPECT_TRUE(set.getParameterValue<bool>("ZarnWorkflow.Ms.IsotopeClustersOutput.enable"));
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
    set.setParameterValue("MerleWorkflow.Ms.featureWriterWriteRawPeaks", true);
    vexo::zarn::testing::ionMobilitySettings(set);
    top.setParameters(set);
    const auto& applied = *top.getParameterSet();
    EXPECT_EQ(applied.getParameterValue<std::string>("InputInfoSource.dataFormat"), "wmx");
    EXPECT_EQ(applied.getParameterValue<std::string>("MerleWorkflow.Msms.MSMSDeisotoping.instrumentType"), "oTOF");
    EXPECT_TRUE(applied.getParameterValue<bool>("MerleWorkflow.Ms.IsotopeClustersOutput.enable"));
    EXPECT_FALSE(applied.getParameterValue<bool>("MerleWorkflow.Ms.featureWriterWriteRawPeaks"));
}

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
        set.setParameterValue("MerleWorkflow.enableLockMass", true);
        set.setParameterValue("MerleWorkflow.lockMass", 622.0);
        set.setParameterValue("noFeatureFinding", true);
        top.determineDependentParameters(set);
        EXPECT_FALSE(set.getParameterValue<bool>("MerleWorkflow.enableLockMass"));
        EXPECT_EQ(set.getParameterValue<double>("MerleWorkflow.lockMass"), 0.0);
        EXPECT_EQ(set.getParameterValue<double>("MerleWorkflow.Ms.ReadTimsData.rtMinInSeconds"), 0.0);
        EXPECT_EQ(set.getParameterValue<double>("MerleWorkflow.Ms.ReadTimsData.rtMaxInSeconds"), 0.0);
    }
    struct Case {
        std::string mode;
        bool manualStart;
        std::string record;
    };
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
        if (c.manualStart) set.setParameterValue(start, 12.5);
        vexo::testing::LogCapture log;
        top.determineDependentParameters(set);
        EXPECT_TRUE(log.has(c.record == "No calibration segment found." ? "INFO" : "DEBUG", c.record)) << log.text();
        EXPECT_EQ(set.getParameterValue<double>(start), c.manualStart ? 12.5 : 0.0);
        EXPECT_EQ(set.getParameterValue<bool>("MerleWorkflow.enableLockMass"), false);
    }
}

/// The tolerance warnings among the WARN records of a derivation, without their prefixes.
std::vector<std::string> toleranceWarnings(const vexo::testing::LogCapture& log) {
    const std::string prefix = "vexo.zarn.TopLevelZarnWorkflow.determineDependentParameters: ";
    std::vector<std::string> warnings;
    for (const auto& line : log.lines()) {
        const auto at = line.find(prefix);
        if (line.find("[WARN") == std::string::npos || at == std::string::npos) continue;
        const std::string text = line.substr(at + prefix.size());
        if (text.find("olerance") != std::string::npos) warnings.push_back(text);
    }
    return warnings;
}

TEST(DependentParameters, TolerancesThatCannotMatchAnythingAreNamedBeforeTheRun) {
    const auto ruv = vexo::zarn::testing::ruvAcquisition(0);       // acquired m/z 51 to 1999
    const auto wmx = vexo::zarn::testing::timsAcquisition(false);  // acquired m/z 100 to 1700
    using Adjust = std::function<void(ParameterSet&)>;
    // The keys the command line fills from -u, -m, -d and the clustering and de-isotoping options.
    const auto unit = [](const std::string& w, const char* u) {
        return [=](ParameterSet& set) { set.setParameterValue(w + ".massToleranceUnit", std::string(u)); };
    };
    const Adjust raster = [](ParameterSet& set) {
        set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.timsRasterClusters", true);
    };
    const std::string ppmM =
        "LcmsClustering.massTolerance is 0.009 ppm after --Workflow.massToleranceUnit ppm: clustering below 3 ppm may "
        "lose features where m/z values scatter by a few ppm; give -m of 5 ppm";
    const std::string ppmD =
        "MsDeisotoping.massTolerance is 0.007 ppm after --Workflow.massToleranceUnit ppm: de-isotoping below 5 ppm "
        "may lose features where m/z values scatter by a few ppm; give -d of 10 ppm";
    const std::string ppmD4 =
        "MsDeisotoping.massTolerance is 0.007 ppm after --Workflow.massToleranceUnit ppm: de-isotoping below 6 ppm "
        "may lose features where m/z values scatter by a few ppm; give -d of 10 ppm";
    const std::string stringClusters =
        "MsDeisotoping.mobilityTolerance_ is 0 with string clusters: pass --MsDeisotoping.timsRasterClusters or a "
        "mobility tolerance";
    struct Case {
        const char* name;
        std::int32_t mode;
        std::vector<Adjust> options;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"3d example: defaults in Da", 0, {}, {}},
        {"3d -u ppm with the default -m and -d", 0, {unit("ZarnWorkflow", "ppm")}, {ppmM, ppmD}},
        {"3d -u ppm -m 15 -d 10",
         0,
         {unit("ZarnWorkflow", "ppm"),
          [](ParameterSet& set) {
              set.setParameterValue("ZarnWorkflow.massToleranceClustering", 15.0);
              set.setParameterValue("ZarnWorkflow.massToleranceDeisotoping", 10.0);
          }},
         {}},
        {"3d -m 1e-6 Da",
         0,
         {[](ParameterSet& set) { set.setParameterValue("ZarnWorkflow.massToleranceClustering", 1e-6); }},
         {"LcmsClustering.massTolerance is 1e-06 Da: clustering below 0.004 Da may lose features where m/z values "
          "scatter by a few ppm; give -m of 0.009 Da (the default)"}},
        {"3d -d 0.0021 Da, the advice of the past, loses half the features of noisy data",
         0,
         {[](ParameterSet& set) { set.setParameterValue("ZarnWorkflow.massToleranceDeisotoping", 0.0021); }},
         {"MsDeisotoping.massTolerance is 0.0021 Da: de-isotoping below 0.006 Da may lose features where m/z values "
          "scatter by a few ppm; give -d of 0.007 Da (the default)"}},
        {"3d -d 0.006 and 0.3 Da, the limits",
         0,
         {[](ParameterSet& set) {
             set.setParameterValue("ZarnWorkflow.massToleranceDeisotoping", 0.006);
             set.setParameterValue("ZarnWorkflow.massToleranceClustering", 0.004);
         }},
         {}},
        {"3d -d 0.5 Da joins isotopes",
         0,
         {[](ParameterSet& set) { set.setParameterValue("ZarnWorkflow.massToleranceDeisotoping", 0.5); }},
         {"MsDeisotoping.massTolerance is 0.5 Da: de-isotoping above 0.3 Da may join neighbouring isotopes and "
          "compounds and lose features; give -d of 0.007 Da (the default)"}},
        {"3d -m 0.5 Da merges the isotope traces of charge 5",
         0,
         {[](ParameterSet& set) { set.setParameterValue("ZarnWorkflow.massToleranceClustering", 0.5); }},
         {"LcmsClustering.massTolerance is 0.5 Da, at least half the 0.2 Da between the isotope peaks of charge 5 "
          "(-c 5): neighbouring traces merge into one cluster; give -m of 0.009 Da (the default)"}},
        {"3d -u ppm -m 200 -d 10: 0.4 Da at m/z 1999",
         0,
         {unit("ZarnWorkflow", "ppm"),
          [](ParameterSet& set) {
              set.setParameterValue("ZarnWorkflow.massToleranceClustering", 200.0);
              set.setParameterValue("ZarnWorkflow.massToleranceDeisotoping", 10.0);
          }},
         {"LcmsClustering.massTolerance is 200 ppm, 0.4 Da at m/z 1999, at least half the 0.2 Da between the "
          "isotope peaks of charge 5 (-c 5): neighbouring traces merge into one cluster; give -m of 5 ppm"}},
        {"4d example: raster clusters", 1, {raster}, {}},
        {"4d string clusters with mobility tolerance 0", 1, {}, {stringClusters}},
        {"4d string clusters with a mobility tolerance",
         1,
         {[](ParameterSet& set) {
             set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.mobilityTolerance_", 0.02);
         }},
         {}},
        {"4d -u ppm with the default -d", 1, {raster, unit("MerleWorkflow", "ppm")}, {ppmD4}},
        {"4d -u ppm -d 10, the advised value",
         1,
         {raster, unit("MerleWorkflow", "ppm"),
          [](ParameterSet& set) { set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.massTolerance", 10.0); }},
         {}},
        {"4d -d 1e-5 Da",
         1,
         {raster,
          [](ParameterSet& set) { set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.massTolerance", 1e-5); }},
         {"MsDeisotoping.massTolerance is 1e-05 Da: de-isotoping below 0.005 Da may lose features where m/z values "
          "scatter by a few ppm; give -d of 0.007 Da (the default)"}},
        {"4d clustering tolerance of 5e-6 Da (m/z bins: as good as 0.4) and -u ppm -d 5",
         1,
         {raster, unit("MerleWorkflow", "ppm"),
          [](ParameterSet& set) {
              set.setParameterValue("MerleWorkflow.Ms.Clustering.mzTolerance", 5e-6);
              set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.massTolerance", 5.0);
          }},
         {"MsDeisotoping.massTolerance is 5 ppm after --Workflow.massToleranceUnit ppm: de-isotoping below 6 ppm may "
          "lose features where m/z values scatter by a few ppm; give -d of 10 ppm"}},
        {"4d without feature finding",
         1,
         {[](ParameterSet& set) { set.setParameterValue("noFeatureFinding", true); }},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TopLevelZarnWorkflow top(false, c.mode);
        auto set = parametersFor(top, c.mode == 0 ? ruv.directory : wmx.directory);
        // What the command line always sets: -c 5, -m 0.009 and -d 0.007 (Da), string clusters unless
        // --MsDeisotoping.timsRasterClusters, and the example's --TimsClustering.mzTolerance 0.4.
        if (c.mode == 0) {
            set.setParameterValue("ZarnWorkflow.massToleranceClustering", 0.009);
            set.setParameterValue("ZarnWorkflow.Ms.ClusterDeisotoping.massTolerance", 0.007);
            set.setParameterValue("ZarnWorkflow.massToleranceDeisotoping", 0.007);
            set.setParameterValue("ZarnWorkflow.Ms.ClusterDeisotoping.chargeMax", 5);
        } else {
            set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.massTolerance", 0.007);
            set.setParameterValue("MerleWorkflow.Ms.Clustering.mzTolerance", 0.4);
            set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.timsRasterClusters", false);
        }
        for (const auto& adjust : c.options) adjust(set);
        vexo::testing::LogCapture log;
        top.determineDependentParameters(set);  // the run goes on
        EXPECT_EQ(toleranceWarnings(log), c.warnings);
    }
}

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
        ADD_FAILURE() << "no exception";
    } catch (const ProcessingEvent& e) {
        EXPECT_EQ(e.name, "DataCorrupt");
        EXPECT_EQ(e.detail, "frame 3");
    }
}

}  // namespace
