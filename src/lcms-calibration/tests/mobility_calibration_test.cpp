// Mobility recalibration on generated summed frames: calibrants at known scan positions of a known
// linear voltage ramp, a stored mobility calibration that is off, and the block and frame checks.

#include "vexo/algorithm/lcms-calibration/lcms-mobility-calibration.hpp"

#include "timsgen/generator.hpp"
#include "vexo/algorithm/lcms-calibration/testing/map_builder.hpp"
#include "vexo/algorithm/lcms-calibration/testing/summed_frame.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/testing/log_capture.hpp"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cmath>

namespace vexo::algorithm {
namespace {

namespace tims = calibration::tims;
using io::nupf::ScanMetaData;
using testing::MobilityCalibrantPeak;

// Calibrant apexes lie between scan 120 and scan 310, so with 400 scans every generated profile
// stays well clear of both ends of the frame.
constexpr std::size_t kScans = 400;

// One record feeds both sides of a test: `frame()` draws the peak from mz, scan and height, while
// `parameters()` derives the reference CCS from mz, charge and scan. Changing an entry therefore
// moves the measured peak and its reference together.
struct Calibrant {
    double mz;
    int charge;
    double scan;  ///< true apex scan
    double height;
};

// Listed by rising m/z and rising scan. The order matters: positions 0 to 3 are the indices used
// in the reference lists and in `characteristics.calibrants`, and the box-profile test needs the
// third entry to have a higher mass index than the first two.
const std::vector<Calibrant> kCalibrants{{622.0290, 1, 120.0, 40000.0},
                                         {922.0098, 1, 180.0, 60000.0},
                                         {1221.9906, 1, 250.0, 50000.0},
                                         {1521.9715, 1, 310.0, 30000.0}};

/// The reference CCS that puts the calibrant at `scan` on the true axis (1/K0 is linear in CCS).
double ccsAt(const tims::ITransformator& truth, const Calibrant& c) {
    // Because 1/K0 is proportional to CCS, the value for a CCS of 1.0 is the factor between them.
    // If that factor were 0.005 and the true 1/K0 at the scan 1.0, the reference CCS would be 200.
    return truth.scanNumberToOneOverK0(c.scan) / timsgen::oneOverK0FromCcs(1.0, c.mz, c.charge);
}

// Holds two mobility axes: peaks and reference CCS values follow `truth`, while the frame metadata
// carries `stored`. A successful fit has to move from the second to the first. Tests change the
// members before `run()`, which builds the frame and the parameters afresh on each call.
struct Fixture {
    TrafoPtr mass = testing::makePlainTof2Transformator();
    boost::shared_ptr<tims::ITransformator> truth = testing::makeMobilityTransformator(0.0, 125.0);
    /// Stored 2 % off in K0.
    boost::shared_ptr<tims::ITransformator> stored = testing::makeMobilityTransformator(0.0, 125.0 * 1.02);
    std::vector<Calibrant> calibrants = kCalibrants;
    std::vector<double> ccs;  ///< defaults to the true ones
    double intensityThreshold = 0.0;

    // Peaks are placed at their true scans and never pass through `stored`, so the summed frame is
    // the same whatever axis the metadata holds.
    DataFrame<int, int> frame() const {
        std::vector<MobilityCalibrantPeak> peaks;
        for (const auto& c : calibrants) peaks.push_back({mass->MassToDIndex(c.mz), c.scan, c.height, 2.5});
        return testing::makeSummedFrame(kScans, peaks);
    }

    nupf::ParameterSet parameters() const {
        nupf::ParameterSet set("");
        LcmsMobilityCalibration::declareParameters(set);
        std::vector<double> mzs, ccsValues;
        std::vector<int> charges;
        for (std::size_t i = 0; i < calibrants.size(); ++i) {
            mzs.push_back(calibrants[i].mz);
            charges.push_back(calibrants[i].charge);
            // An entry given in `ccs` wins over the computed one, position by position. With all
            // four entries filled, `ccsAt` is not called here, which the charge 0 test relies on.
            ccsValues.push_back(i < ccs.size() ? ccs[i] : ccsAt(*truth, calibrants[i]));
        }
        set.setParameterValue("rawMassTolerance", 0.05);
        set.setParameterValue("rawMassToleranceUnit", std::string("Da"));
        // A 10 % relative window leaves room for the stored axis, which reads 1/K0 about 2 % low,
        // so the calibrants are still found before the fit.
        set.setParameterValue("relativeOneOverK0Tolerance", 0.1);
        // The three reference lists are parallel: entry i of m/z, CCS and charge describes the
        // same calibrant, so they have to be filled in the same loop.
        set.setParameterValue("refMZ", mzs);
        set.setParameterValue("refCCS", ccsValues);
        set.setParameterValue("refCharge", charges);
        set.setParameterValue("intensityThreshold", intensityThreshold);
        return set;
    }

    // Carries the results out of `run()`, where the calibration and the recording callback are
    // locals that end with the call.
    struct Outcome {
        CalibrationCharacteristicsMobility characteristics;
        std::vector<ScanMetaData> frames;
        std::vector<std::string> events;
    };

    // The block is closed, so {10, 13} means four frames, and its upper position must be below
    // `frames`. The defaults satisfy both the block size check and the metadata size check.
    Outcome run(ClosedInterval<int> block = {10, 13}, std::size_t frames = 20) const {
        Outcome o;
        o.frames = testing::makeFrameMetadata(frames, mass, stored);
        LcmsMobilityCalibration calibration;
        calibration.setParameters(parameters());
        nupf::testkit::RecordingCallback callback;
        // Only the address is handed over, so the recorder has to stay alive until `process()` has
        // returned; its event names are copied out right after that.
        calibration.callback = &callback;
        // The same vector serves as input and output, so the metadata is recalibrated in place. On
        // failure the tests can then check that `stored` is still there.
        calibration.process(frame(), block, o.frames, o.frames, o.characteristics);
        o.events = callback.eventNames();
        return o;
    }
};

// Checks the refit from three sides: the two coefficients, the 1/K0 at each true scan, and the old
// and new values recorded per calibrant.
TEST(MobilityCalibrationTest, RefitsTheStoredAxisAndSharesTheNewTransformator) {
    const Fixture f;
    vexo::testing::LogCapture log;
    const auto o = f.run();
    const auto& c = o.characteristics;
    ASSERT_TRUE(c.successfulCalibration) << log.text();
    EXPECT_TRUE(o.events.empty());
    EXPECT_TRUE(c.processingEvents.empty());
    const auto& fitted = o.frames.front().mobilityTransformator;
    ASSERT_TRUE(fitted);
    EXPECT_NE(fitted, f.stored);
    // Pointer equality over all 20 frames shows that the frames outside block 10 to 13 also
    // receive the new axis, as one shared object rather than equal copies.
    for (const auto& frame : o.frames) EXPECT_EQ(frame.mobilityTransformator, fitted);
    // The cast is to a reference, so a fitted axis of another kind would throw `std::bad_cast`
    // here instead of giving a null pointer.
    const auto coefficients =
        dynamic_cast<const tims::ILinearVoltageRampBasedTransformator&>(*fitted).getCoefficients();
    EXPECT_NEAR(coefficients[0], 0.0, 1e-6);
    // `truth` was made with 125.0 and `stored` with 125.0 * 1.02 = 127.5, so a tolerance of 1e-4
    // cannot be met by an axis that was left unchanged.
    EXPECT_NEAR(coefficients[1], 125.0, 1e-4);
    for (const auto& cal : f.calibrants) {
        const double ref = f.truth->scanNumberToOneOverK0(cal.scan);
        EXPECT_NEAR(fitted->scanNumberToOneOverK0(cal.scan), ref, ref * 1e-6) << cal.mz;
    }
    // Block (10, 13): closed, the middle frame 12, the range from frame 10 to frame 13.
    EXPECT_EQ(c.calibrantRtRangeStart, o.frames[10].retentionTime);
    EXPECT_EQ(c.calibrantRtRangeEnd, o.frames[13].retentionTime);
    // With four frames the middle is rounded up: 10 to 13 gives frame 12. The times follow the
    // same step, 20 s at frame 10, 22 s at frame 12 and 23 s at frame 13.
    EXPECT_TRUE(log.has("DEBUG", "Mobility calibrant RT region: [20,23] s, using trafos @ 22 s (idx = 12)"));
    ASSERT_EQ(c.calibrants.size(), f.calibrants.size());
    for (const auto& cal : c.calibrants) {
        ASSERT_TRUE(cal.measurement.has_value());
        EXPECT_NEAR(cal.measurement->newPeakOneOverK0, cal.refPeakOneOverK0, cal.refPeakOneOverK0 * 1e-6);
        // The stored axis reads K0 2 % high, so 1/K0 about 2 % low.
        EXPECT_NEAR(cal.measurement->oldPeakOneOverK0 / cal.refPeakOneOverK0, 1.0 / 1.02, 1e-6);
    }
    // Four calibrants against two fitted coefficients leave residuals to take a spread from; with
    // only two calibrants the value is NaN, as `PeakAcceptance` checks.
    EXPECT_TRUE(std::isfinite(c.standardDeviation));
}

// Separates the two ways a bad call ends. A block that is merely too short is recorded in the
// characteristics, while an empty range or too few metadata entries throws
// `std::invalid_argument`.
TEST(MobilityCalibrationTest, BlockAndFrameChecks) {
    const Fixture f;
    // Block {10, 12} spans a difference of 2 and is too small, where {10, 13} with a difference of
    // 3 passes elsewhere. In {3, 3} both bounds are equal, which counts as empty although the
    // interval is closed.
    for (const ClosedInterval<int> block : {ClosedInterval<int>{10, 12}, ClosedInterval<int>{3, 3}}) {
        SCOPED_TRACE(block.upper);
        if (block.lower == block.upper) {
            // The inner handler compares the message and rethrows, because `EXPECT_THROW` checks
            // only the type and would report a failure if the exception ended there.
            EXPECT_THROW(
                {
                    try {
                        f.run(block);
                    } catch (const std::invalid_argument& e) {
                        EXPECT_STREQ(e.what(), "Empty calibrant range!");
                        throw;
                    }
                },
                std::invalid_argument);
            continue;
        }
        const auto o = f.run(block);
        EXPECT_FALSE(o.characteristics.successfulCalibration);
        EXPECT_EQ(o.characteristics.processingEvents,
                  std::vector<MobilityCalibrationErrorCode>{MobilityCalibrationErrorCode::CalibrantRegionTooSmall});
        EXPECT_TRUE(o.events.empty());  // recorded only
        EXPECT_EQ(o.frames[0].mobilityTransformator, f.stored);
    }
    try {
        // Twenty frames have positions 0 to 19, so a block ending at 25 reaches past the metadata.
        // The message names the number of frames supplied, not the number needed.
        f.run({16, 25}, 20);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "FrameMetaData input object too small: 20 frames.");
    }
}

// Uses separate input and output vectors, unlike `Fixture::run`, to show that the output is filled
// even when the calibration is refused.
TEST(MobilityCalibrationTest, DifferentTransformatorsAreRecordedOnly) {
    const Fixture f;
    auto frames = testing::makeFrameMetadata(20, f.mass, f.stored);
    // Frame 7 lies outside the block 10 to 13, yet the call is refused: the requirement of one
    // common mobility axis covers the whole metadata, not just the summed frames.
    frames[7].mobilityTransformator = testing::makeMobilityTransformator(0.0, 126.0);
    LcmsMobilityCalibration calibration;
    calibration.setParameters(f.parameters());
    nupf::testkit::RecordingCallback callback;
    calibration.callback = &callback;
    CalibrationCharacteristicsMobility c;
    std::vector<ScanMetaData> out;
    calibration.process(f.frame(), {10, 13}, frames, out, c);
    EXPECT_FALSE(c.successfulCalibration);
    EXPECT_EQ(c.processingEvents, std::vector<MobilityCalibrationErrorCode>{
                                      MobilityCalibrationErrorCode::MultipleMobilityTrafosUnsupported});
    EXPECT_TRUE(callback.eventNames().empty());
    ASSERT_EQ(out.size(), frames.size());
    EXPECT_EQ(out[7].mobilityTransformator, frames[7].mobilityTransformator);
}

/// A transformator of another strategy than the linear voltage ramp.
class OtherStrategy : public tims::ITransformator {
public:
    std::string toString() const override { return "other"; }
    void scanNumbersToOneOverK0(std::vector<double>&, int, int) const override {}
    double scanNumberToOneOverK0(double) const override { return 1.0; }
    void scanNumbersToVoltage(std::vector<double>&, int, int) const override {}
    double scanNumberToVoltage(double) const override { return 1.0; }
    double oneOverK0ToScanNumber(double) const override { return 1.0; }
    double voltageToScanNumber(double) const override { return 1.0; }
    double voltageToOneOverK0(double) const override { return 1.0; }
    double oneOverK0ToVoltage(double) const override { return 1.0; }
    // The class reports strategy 1 and derives directly from `ITransformator`, not from the linear
    // ramp interface. The conversions above only make it instantiable: they return 1.0 or leave
    // the vector as it is, so no test may rely on their values.
    int getStrategy() const override { return 1; }
};

// These failures reach the callback twice but are stored once in `processingEvents`. That differs
// from the block and frame checks, which record the code and send no event.
TEST(MobilityCalibrationTest, FailuresReportedByTheFitAndAgainByTheFailureStep) {
    struct Case {
        const char* name;
        std::size_t calibrants;
        bool otherStrategy;
        MobilityCalibrationErrorCode code;
    };
    // The second case keeps all four calibrants, so a shortage of calibrants cannot be the cause
    // of its failure.
    for (const Case& k : {Case{"one calibrant", 1, false, MobilityCalibrationErrorCode::NotEnoughCalibrants},
                          Case{"strategy 1", 4, true, MobilityCalibrationErrorCode::UnsupportedCalibrationStrategy}}) {
        SCOPED_TRACE(k.name);
        Fixture f;
        // Shrinking to 1 removes the peaks and the reference entries alike, since both are built
        // from this vector; resizing to 4 changes nothing.
        f.calibrants.resize(k.calibrants);
        if (k.otherStrategy) f.stored = boost::make_shared<OtherStrategy>();
        const auto o = f.run();
        EXPECT_FALSE(o.characteristics.successfulCalibration);
        EXPECT_EQ(o.characteristics.processingEvents, std::vector<MobilityCalibrationErrorCode>{k.code});
        const std::string name = mobilityCalibrationErrorToString(k.code);
        EXPECT_EQ(o.events, (std::vector<std::string>{name, name}));
        for (const auto& frame : o.frames) EXPECT_EQ(frame.mobilityTransformator, f.stored);
    }
}

TEST(MobilityCalibrationTest, PeakAcceptance) {
    // Height against the threshold (strictly above), and a calibrant whose reference cannot be
    // computed (charge 0) is left out while the others are fitted.
    {
        Fixture f;
        // Height and threshold are both 5000, so the strict comparison rejects this peak and the
        // other three carry the fit. Lowering the threshold to 4999 below lets the same peak in.
        f.calibrants[2].height = 5000.0;
        f.intensityThreshold = 5000.0;
        const auto o = f.run();
        ASSERT_TRUE(o.characteristics.successfulCalibration);
        EXPECT_FALSE(o.characteristics.calibrants[2].measurement.has_value());
        f.intensityThreshold = 4999.0;
        EXPECT_TRUE(f.run().characteristics.calibrants[2].measurement.has_value());
    }
    {
        Fixture f;
        f.ccs.assign(4, 0.0);
        // The CCS values must be computed before the charge is set to 0, because `ccsAt` needs the
        // real charge. Filling all four entries also keeps `parameters()` from computing them
        // again.
        for (std::size_t i = 0; i < 4; ++i) f.ccs[i] = ccsAt(*f.truth, f.calibrants[i]);
        f.calibrants[1].charge = 0;
        vexo::testing::LogCapture log;
        const auto o = f.run();
        ASSERT_TRUE(o.characteristics.successfulCalibration) << log.text();
        EXPECT_EQ(log.count("has no usable reference 1/K0"), 1u);
        // The skipped calibrant keeps its entry, with an empty measurement, so positions in the
        // result still match the reference lists.
        ASSERT_EQ(o.characteristics.calibrants.size(), 4u);
        EXPECT_FALSE(o.characteristics.calibrants[1].measurement.has_value());
        EXPECT_TRUE(o.characteristics.calibrants[0].measurement.has_value());
    }
    {
        // Exactly two accepted calibrants: fitted, no standard deviation.
        Fixture f;
        f.calibrants.resize(2);
        const auto o = f.run();
        ASSERT_TRUE(o.characteristics.successfulCalibration);
        EXPECT_TRUE(std::isnan(o.characteristics.standardDeviation));
    }
}

// Calls `findMobilogramPeaks` directly, without a fit, so that the lower limit on profile length
// can be seen from which calibrant indices come back.
TEST(MobilityCalibrationTest, ElevenNonZeroScansAreNeeded) {
    // A flat-topped profile of exactly n non-zero scans.
    for (int n : {10, 11}) {
        SCOPED_TRACE(n);
        Fixture f;
        f.calibrants.resize(3);
        std::vector<MobilityCalibrantPeak> peaks;
        // Only the first two calibrants are drawn by the helper; the third stays in the reference
        // lists and gets its profile by hand, scan by scan.
        for (std::size_t i = 0; i < 2; ++i) {
            peaks.push_back(
                {f.mass->MassToDIndex(f.calibrants[i].mz), f.calibrants[i].scan, f.calibrants[i].height, 2.5});
        }
        DataFrame<int, int> frame = testing::makeSummedFrame(kScans, peaks);
        // Rebuild with the third calibrant's box profile added scan by scan.
        const int index = static_cast<int>(std::lround(f.mass->MassToDIndex(f.calibrants[2].mz)));
        // Integer division gives 250 - 5 = 245 for both lengths, so the box covers scans 245 to
        // 254 for n = 10 and 245 to 255 for n = 11. Scan 255 is the only difference between the
        // runs.
        const int first = static_cast<int>(f.calibrants[2].scan) - n / 2;
        DataFrame<int, int> withBox;
        for (std::size_t s = 0; s < frame.numScans(); ++s) {
            const auto [idx, val] = frame.scan(s);
            const bool inBox = static_cast<int>(s) >= first && static_cast<int>(s) < first + n;
            // Reserves one slot more than the scan holds, for the box point. `k` counts what is
            // really written, and `finishWriteScan(k)` leaves the slot out where the box adds
            // nothing.
            auto [wi, wv] = withBox.startWriteScan(idx.size() + 1);
            std::size_t k = 0;
            for (std::size_t i = 0; i < idx.size(); ++i, ++k) {
                wi[k] = idx[i];
                wv[k] = val[i];
            }
            if (inBox) {
                wi[k] = index;  // above the first two calibrants' indices
                // The apex scan is raised to 20000 over the 10000 plateau, which gives the flat
                // profile a single highest scan.
                wv[k] = static_cast<int>(s) == static_cast<int>(f.calibrants[2].scan) ? 20000 : 10000;
                ++k;
            }
            withBox.finishWriteScan(k);
        }
        MobilityCalibration calibration;
        nupf::ParameterSet set("");
        MobilityCalibration::declareParameters(set);
        const auto all = f.parameters();
        for (const char* key : {"rawMassTolerance", "rawMassToleranceUnit", "relativeOneOverK0Tolerance", "refMZ",
                                "refCCS", "refCharge"}) {
            set.setParameterValue(key, all.getParameterValueAny(key));
        }
        set.setParameterValue("intensityThreshold", 0.0);
        calibration.setParameters(set);
        const MobilityPeaks found = calibration.findMobilogramPeaks(withBox, *f.stored, f.mass);
        // Results are keyed by calibrant position, so key 2 is the box profile: absent with 10
        // non-zero scans, present with 11. The first two are found in both runs.
        EXPECT_EQ(found.count(2), n == 11 ? 1u : 0u);
        EXPECT_EQ(found.size(), n == 11 ? 3u : 2u);
    }
}

// The reference values are ready after `setParameters`, without a frame. They are compared with
// the generator's own CCS conversion, which is given the charge without its sign, so -2 has to
// give the same result as 2.
TEST(MobilityCalibrationTest, ReferenceOneOverK0FollowsTheGasAndTheAbsoluteCharge) {
    struct Case {
        double mz;
        int charge;
        double ccs;
    };
    for (const Case& k : {Case{622.029, 1, 155.0}, Case{500.0, -2, 300.0}, Case{1200.0, 3, 480.0}}) {
        nupf::ParameterSet set("");
        MobilityCalibration::declareParameters(set);
        set.setParameterValue("rawMassTolerance", 0.05);
        set.setParameterValue("rawMassToleranceUnit", std::string("Da"));
        set.setParameterValue("relativeOneOverK0Tolerance", 0.1);
        set.setParameterValue("refMZ", std::vector<double>{k.mz});
        set.setParameterValue("refCCS", std::vector<double>{k.ccs});
        set.setParameterValue("refCharge", std::vector<int>{k.charge});
        MobilityCalibration calibration;
        calibration.setParameters(set);
        const double expected = timsgen::oneOverK0FromCcs(k.ccs, k.mz, std::abs(k.charge));
        EXPECT_NEAR(calibration.referenceOneOverK0().at(0), expected, expected * 1e-6) << k.mz;
    }
}

}  // namespace
}  // namespace vexo::algorithm
