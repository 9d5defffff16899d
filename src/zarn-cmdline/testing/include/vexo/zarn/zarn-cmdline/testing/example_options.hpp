#pragma once
// The options that every example run of the program gives, for its tests and the damage runs:
// the required ones at values that both modes accept, and the outputs of a run.
//
//   #include "vexo/zarn/zarn-cmdline/testing/example_options.hpp"   // target: zarn-cmdline-testing
//
//   std::vector<std::string> arguments = {"--ff", "4d", "-i", "x.d"};
//   const auto options = vexo::zarn::testing::exampleRunOptions();
//   arguments.insert(arguments.end(), options.begin(), options.end());

#include <string>
#include <vector>

namespace vexo::zarn::testing {

/// The required options besides "ff" and "input", with values that both modes accept (the four
/// clustering options are required in both).
// clang-format off
inline const std::vector<std::string> kOtherRequired{
    "-c", "5",
    "--MsmsDeisotoping.upperCharge", "4",
    "--TimsClustering.minClusterSize", "50",
    "--TimsClustering.mzTolerance", "0.4",
    "--TimsClustering.mobilityDistance", "0.05",
    "--TimsClustering.rtDistanceInFrames", "5"};
// clang-format on

/// kOtherRequired, then calibration off (the generated sets carry no calibrants) and the outputs:
/// the MGF file and the feature file with the MS/MS data.
inline std::vector<std::string> exampleRunOptions() {
    std::vector<std::string> options = kOtherRequired;
    options.insert(options.end(), {"--Workflow.calibrationMode", "off", "-o", "-f", "--FeatureWriter.enableMsms"});
    return options;
}

/// The options as words of a shell command line, each after a blank (" -c 5 …"); the options
/// above need no quoting.
inline std::string asShellWords(const std::vector<std::string>& options) {
    std::string words;
    for (const std::string& option : options) words += " " + option;
    return words;
}

}  // namespace vexo::zarn::testing
