// Feature finding on small generated acquisitions with realistic noise (persistent background
// ions, counting noise, m/z scatter, isotopes eluting off their monoisotope), scored against the
// generators' truth: recall and precision stay at or above the floors measured when the noise
// options were added. bench/quality/run-realistic-noise prints the same figures for the larger
// sets the README quotes.

#include "vexo/feature-scoring/feature_scoring.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace {

using vexo::testing::runCommand;
using vexo::testing::shellQuoted;

const char* const kCommon =
    " -c 5 --MsmsDeisotoping.upperCharge 4 --TimsClustering.minClusterSize 50 --TimsClustering.mzTolerance 0.4"
    " --TimsClustering.mobilityDistance 0.05 --TimsClustering.rtDistanceInFrames 5 --Workflow.calibrationMode off -f";

TEST(RealisticNoise, RecallAndPrecisionStayAtTheirFloors) {
    const vexo::testing::ScratchDirectory dir("realistic-noise");
    const std::string at = "cd " + shellQuoted(dir.path().string()) + " && ";
    const auto lc = runCommand(at + shellQuoted(RUV_SYNTH_PATH) +
                               " --out s3.d --compounds 100 --spectra 60 --msms 2 --background-ions 20"
                               " --counting-noise 20 --mz-scatter-ppm 3 --isotope-rt-offset 1");
    ASSERT_EQ(lc.exitCode, 0) << lc.output;
    const auto im = runCommand(at + shellQuoted(MAKE_TIMS_DATASET_PATH) +
                               " --out s4 --compounds 100 --minutes 1 --msms dorix --background-ions 20"
                               " --counting-noise 2 --mz-scatter-ppm 3 --isotope-rt-offset 1");
    ASSERT_EQ(im.exitCode, 0) << im.output;

    // Measured: 3d 171 features, recall 1, precision 0.585 (the background ions are cut into
    // many features); with split factor 5: 112, 1, 0.893; 4d: 121, 1, 0.826.
    const struct {
        const char* mode;
        const char* options;
        double minRecall;
        double minPrecision;
    } cases[] = {
        {"3d", "", 0.97, 0.55},
        {"3d", " --Clustering.splitFactor 5", 0.97, 0.85},
        {"4d", " --MsDeisotoping.timsRasterClusters", 0.97, 0.79},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.mode) == "3d" ? "s3" : "s4";
        SCOPED_TRACE(std::string(c.mode) + c.options);
        const auto run =
            runCommand(at + shellQuoted(ZARN_PATH) + " --ff " + c.mode + " -i " + name + ".d" + kCommon + c.options);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        using namespace vexo::scoring;
        const Scores s = scoreFiles(dir.file(name + ".d/" + name + ".d.features"), dir.file(name + ".truth.tsv"),
                                    Tolerances{.ppm = 5}, Evaluability{.minRelIntensity = 0.01, .minIsotopes = 3});
        std::cout << c.mode << c.options << ": features " << s.features << ", recall " << s.recall << ", precision "
                  << s.precision << std::endl;
        EXPECT_GE(s.recall, c.minRecall);
        EXPECT_GE(s.precision, c.minPrecision);
    }
}

}  // namespace
