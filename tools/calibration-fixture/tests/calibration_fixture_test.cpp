/*
 * Runs the calibration fixture program once as a separate process and reads the directory it wrote
 * back through the SQLite calibration reader, under two different selectors, and through the
 * reader of Calibrator.ovu. The expected types, strategies and entry counts have to agree with
 * what that program writes, so a change there needs a matching change here.
 */
#include <vexo/io/calibration/calibration_reader_sqlite.hpp>
#include <vexo/io/calibrator_ovu_reader.hpp>
#include <vexo/io/ovu_reader/records.hpp>
#include <vexo/testing/scratch_directory.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vexo::io;
using namespace vexo::io::calibration;

TEST(CalibrationFixtureToolTest, ExamplesAreReadable) {
    const vexo::testing::ScratchDirectory temp;
    const auto dir = temp / "example.d";
    const std::string command = std::string(CALIBRATION_FIXTURE_PATH) + " " + dir.string() + " > /dev/null";
    // Everything below reads this run's output, so a non-zero status ends the test here.
    ASSERT_EQ(std::system(command.c_str()), 0);

    auto selector = CalibrationStateSelector::first(std::string("nupf"));
    selector.setAnalysisInfo(5, true, false, true);
    auto store = createCalibrationReaderSqlite(dir, selector);
    // An assertion, not an expectation, because the next lines dereference the store.
    ASSERT_TRUE(store);
    EXPECT_EQ(store->getMzTrafo(5)->GetTransformatorType(), 1);
    EXPECT_EQ(store->getMobTrafo(3)->getStrategy(), 2);
    auto references = createCalibrationReaderSqlite(dir, CalibrationStateSelector::lastIncomplete(std::string("ext")));
    ASSERT_TRUE(references);
    EXPECT_EQ(references->getReferenceMzTrafo(true)->GetTransformatorType(), 9);

    CalibratorOvuReader ovu;
    ASSERT_TRUE(ovu.open(dir / "Calibrator.ovu"));
    EXPECT_EQ(ovu.organizer().referenceCalibrators()->entries().size(), 2u);
    EXPECT_EQ(ovu.organizer().lockMassCalibrationMgr().entryCount(), 4u);
    vexo::calibration::ICalibrationTransformatorPtr calibrator;
    EXPECT_TRUE(ovu.getCalibrator(2, ovu_reader::ePositive, calibrator));
    EXPECT_TRUE(calibrator);
}
