// End to end: a generated ion-mobility acquisition whose stored mobility calibration reads 1/K0 2 %
// off, with calibrants of known CCS, read frame by frame, its calibrant peaks extracted, the
// calibrant block chosen, the block summed by position and the mobility calibration refitted.

#include "vexo/algorithm/lcms-calibration/lcms-mobility-calibration.hpp"
#include "vexo/algorithm/lcms-calibration/tims_calibrant_extraction.hpp"

#include "timsgen/generator.hpp"
#include "vexo/algorithm/process-frames/frame_merging.hpp"
#include "vexo/io/tims/sequential_frame_reader_wmx.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vexo::algorithm {
namespace {

// Initialised at namespace scope so that the capture is set up before a test body runs; the call
// is what matters, the value is not read here.
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}});

using io::nupf::ScanMetaData;

// `calibrantMap`, `metadata` and `frames` hold one entry per frame in reading order, so a block
// position found in the map is valid as an index into the other two.
struct Acquisition {
    timsgen::Dataset dataset;
    std::vector<timsgen::CalibrantRecord> withCcs;
    LCMSMap calibrantMap;
    std::vector<ScanMetaData> metadata;
    std::vector<DataFrame<int, int>> frames;
};

// Generates the data set, then reads it once from start to end. Each frame is searched for
// calibrant peaks and kept in memory, so the later steps need no second pass over the files.
Acquisition generateAndRead(const std::string& directory) {
    timsgen::Options o;
    o.outBase = directory + "/run";
    o.compounds = 20;
    o.minutes = 1.0;
    o.numScans = 300;
    o.resolution = 20000.0;
    o.calibrants = true;
    // This is the error the test later looks for: the stored axis must be about 0.02 off in
    // relative 1/K0 before the fit.
    o.mobilityError = 0.02;
    o.keepPairs = false;
    Acquisition a;
    a.dataset = timsgen::generate(o);
    for (const auto& c : a.dataset.calibrants) {
        // A calibrant without a CCS has no reference 1/K0 to fit against, so it is left out of the
        // extraction, the block search and the fit alike.
        if (c.ccs > 0.0) a.withCcs.push_back(c);
    }

    nupf::ParameterSet set("");
    TimsCalibrantExtraction::declareParameters(set);
    set.setParameterValue("rawMassTolerance", 0.05);
    set.setParameterValue("rawMassToleranceUnit", std::string("Da"));
    set.setParameterValue("resolution", 20000.0);
    std::vector<double> masses;
    for (const auto& c : a.withCcs) masses.push_back(c.mz);
    set.setParameterValue("refMZ", std::vector<std::vector<double>>{masses});
    TimsCalibrantExtraction extraction;
    extraction.setParameters(set);

    auto reader = io::tims::createSequentialFrameReader(a.dataset.directory, boost::none, 0, boost::none);
    for (std::size_t position = 0; !reader->isEof(); reader->next(), ++position) {
        DataFrame<int, int> frame;
        reader->getCurrentFrame(frame);
        ScanMetaData m;
        // The index is the position counted from 0 in this loop, while `frameId` is the reader's
        // own number; the block bounds refer to the former.
        m.frameIndex = position;
        m.frameId = reader->getCurrentFrameId();
        m.retentionTime = static_cast<float>(reader->getRetentionTime());
        m.mzTransformator = reader->getMzTransformator(true);
        m.mobilityTransformator = reader->getMobilityTransformator();
        extraction.process(frame, m.mzTransformator, m.retentionTime, a.calibrantMap);
        a.metadata.push_back(m);
        // The frame is moved away, so this has to come after the extraction, which still reads it.
        a.frames.push_back(std::move(frame));
    }
    return a;
}

MobilityCalibrantRangeSettings rangeSettings(const Acquisition& a) {
    MobilityCalibrantRangeSettings s;
    s.rawMassTolerance = 0.05;
    s.rawMassToleranceUnit = "Da";
    for (const auto& c : a.withCcs) s.referenceMobilityMassList.push_back(c.mz);
    return s;
}

/// The frames at positions first..last summed scan by scan.
DataFrame<int, int> sumByPosition(const Acquisition& a, ClosedInterval<int> block) {
    // The block is closed but an iterator range is half open, hence the + 1: block {10, 13} copies
    // the four frames 10, 11, 12 and 13. Weights of 1.0 then make the merge a plain sum.
    std::vector<DataFrame<int, int>> frames(a.frames.begin() + block.lower, a.frames.begin() + block.upper + 1);
    DataFrame<int, int> sum;
    MergeFrames().mergeFrames(frames, sum, std::vector<double>(frames.size(), 1.0), true);
    return sum;
}

TEST(MobilityRecalibrationEndToEnd, RefitsAStoredCalibrationTwoPercentOff) {
    const vexo::testing::ScratchDirectory scratch("mobility-recalibration-e2e");
    Acquisition a = generateAndRead(scratch.path().string());
    ASSERT_EQ(a.withCcs.size(), 3u);
    // The block search returns positions in the map, and these are used as indices into the
    // metadata below, so both must have the same length.
    ASSERT_EQ(a.calibrantMap.size(), a.metadata.size());

    const ClosedInterval<int> block = determineBestMobilityCalibrantRange(a.calibrantMap, rangeSettings(a));
    // The block lies inside the calibrants' retention-time window.
    EXPECT_GE(a.metadata[static_cast<std::size_t>(block.lower)].retentionTime, a.withCcs[0].rtStart);
    EXPECT_LE(a.metadata[static_cast<std::size_t>(block.upper)].retentionTime, a.withCcs[0].rtEnd);
    // The bounds are inclusive, so a difference of 3 means at least four frames. `process()` would
    // refuse a shorter block and only record the failure.
    ASSERT_GE(block.upper - block.lower, 3);

    nupf::ParameterSet set("");
    LcmsMobilityCalibration::declareParameters(set);
    std::vector<double> mzs, ccs;
    std::vector<int> charges;
    for (const auto& c : a.withCcs) {
        mzs.push_back(c.mz);
        ccs.push_back(c.ccs);
        charges.push_back(c.charge);
    }
    set.setParameterValue("rawMassTolerance", 0.05);
    set.setParameterValue("rawMassToleranceUnit", std::string("Da"));
    set.setParameterValue("relativeOneOverK0Tolerance", 0.1);
    set.setParameterValue("refMZ", mzs);
    set.setParameterValue("refCCS", ccs);
    set.setParameterValue("refCharge", charges);
    LcmsMobilityCalibration calibration;
    calibration.setParameters(set);
    nupf::testkit::RecordingCallback callback;
    calibration.callback = &callback;
    CalibrationCharacteristicsMobility characteristics;
    // Kept before `process()`, because the metadata is passed as input and output and its
    // transformators are replaced in place.
    const auto old = a.metadata.front().mobilityTransformator;
    vexo::testing::LogCapture log;
    // The block is used twice and has to be the same both times: to sum the frames and to tell
    // `process()` which metadata entries that sum belongs to.
    calibration.process(sumByPosition(a, block), block, a.metadata, a.metadata, characteristics);

    ASSERT_TRUE(characteristics.successfulCalibration) << log.text();
    EXPECT_TRUE(callback.eventNames().empty());
    const auto& fitted = a.metadata.front().mobilityTransformator;
    ASSERT_NE(fitted, old);
    for (const auto& m : a.metadata) EXPECT_EQ(m.mobilityTransformator, fitted);
    for (const auto& c : a.withCcs) {
        // Stored: 2 % off; refitted: where the calibrant truly is, within 0.1 %.
        EXPECT_NEAR(std::abs(old->scanNumberToOneOverK0(c.scan) / c.oneOverK0 - 1.0), 0.02, 0.005) << c.name;
        // The allowed deviation of 0.001 is a twentieth of the stored error of 0.02, so the old
        // axis could not pass this check.
        EXPECT_NEAR(fitted->scanNumberToOneOverK0(c.scan), c.oneOverK0, c.oneOverK0 * 1e-3) << c.name;
    }

    // A mobility window beyond the last frame: no block, the old calibration stays.
    auto outside = rangeSettings(a);
    // The run lasts one minute, so a window from 1000 s to 2000 s contains no frame. The block
    // search throws, and with no block `process()` is not called, so the metadata keeps what it
    // holds.
    outside.rtMinMobilityCalibrantsInSeconds = 1000.0;
    outside.rtMaxMobilityCalibrantsInSeconds = 2000.0;
    try {
        determineBestMobilityCalibrantRange(a.calibrantMap, outside);
        FAIL();
    } catch (const nupf::ProcessingEvent& e) {
        EXPECT_EQ(e.name, "CalibrantSpectraRTWindowInvalid");
    }
}

}  // namespace
}  // namespace vexo::algorithm
