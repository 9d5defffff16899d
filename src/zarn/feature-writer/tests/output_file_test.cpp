// Naming of the feature file next to the acquisition, and the record of completed files.

#include "vexo/zarn/feature-writer/output_file.hpp"

#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

namespace {

using vexo::io::MsInputInfo;

// Checks how an output path is made from the input's path and analysis name, and how the record of
// feature files moves between started and completed. The path tests get their descriptions from
// this helper, which sets just those two fields; the record test depends on the order of its
// calls.
MsInputInfo input(const std::string& fileName, const std::string& analysisName) {
    MsInputInfo info;
    info.fileName = fileName;
    info.analysisName = analysisName;
    return info;
}

TEST(OutputFilePath, JoinsTheInputDirectoryAndTheAnalysisName) {
    struct Case {
        std::string fileName, analysisName, extension, expected;
    };
    // The directory keeps its spelling and its separators, and the name is joined with "/", so a
    // backslash path ends up mixed. The ".d" of the analysis name stays before the extension.
    const std::vector<Case> cases = {
        {"D:/runs/Sample_A.d/analysis.wmx", "Sample_A.d", "features", "D:/runs/Sample_A.d/Sample_A.d.features"},
        {"D:\\runs\\Sample_A.d\\analysis.ruv", "Sample_A.d", "features", "D:\\runs\\Sample_A.d/Sample_A.d.features"},
        {"/data/Run7.d/analysis.wmx", "Run7.d", "mgf", "/data/Run7.d/Run7.d.mgf"},
        {"relative/Run7.d/analysis.ruv", "Run7.d", "features", "relative/Run7.d/Run7.d.features"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vexo::zarn::makeOutputFilePath(input(c.fileName, c.analysisName), c.extension), c.expected);
    }
}

TEST(OutputFilePath, InputWithoutDirectoryIsRefusedNamingIt) {
    for (const std::string fileName : {"", "analysis.wmx"}) {
        EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>(
                      [&] { vexo::zarn::makeOutputFilePath(input(fileName, "S.d"), "features"); }),
                  "Cannot name the output file: the input file path '" + fileName + "' names no directory");
    }
}

TEST(FeatureFileRecord, CompletedOnlyAfterTheLatestStart) {
    namespace record = vexo::zarn::feature_file_record;
    // Nothing is created at this path, so the record answers without a file being there.
    const std::string path = "/tmp/record-test/S.d/S.d.features";
    EXPECT_FALSE(record::isCompleted(path));
    record::markStarted(path);
    EXPECT_FALSE(record::isCompleted(path));
    record::markCompleted("/tmp/record-test/S.d/./S.d.features");  // the same file, spelt otherwise
    EXPECT_TRUE(record::isCompleted(path));
    // A new start takes the completed mark away again.
    record::markStarted(path);
    EXPECT_FALSE(record::isCompleted(path));
}

}  // namespace
