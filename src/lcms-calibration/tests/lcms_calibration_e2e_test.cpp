// End to end: generated ion-mobility acquisitions with calibrants, a stored m/z calibration that
// is off by a known number of ppm and frame temperatures that drift, read frame by frame into an
// LC-MS map of calibrant spectra, and recalibrated.

#include "vexo/algorithm/lcms-calibration/lcms-calibration.hpp"

#include "timsgen/generator.hpp"
#include "vexo/algorithm/process-frames/selective_projection.hpp"
#include "vexo/algorithm/process-frames/transformator_projection_calibration.hpp"
#include "vexo/io/tims/sequential_frame_reader_wmx.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace vexo::algorithm {
namespace {

const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}});

constexpr double kResolution = 20000.0;
/// Full width of the extraction windows: several peak widths (m/z / resolution = 50 ppm), so that
/// the window, whose index bounds drop their fractions, never cuts into a peak and shifts it.
constexpr double kWindowPpm = 300.0;

struct Acquisition {
    timsgen::Dataset dataset;
    LCMSMap map;
    TrafoPtr reference;
    std::vector<double> calibrants;
};

Acquisition generateAndRead(const std::string& directory, double massErrorPpm) {
    timsgen::Options o;
    o.outBase = directory + "/run";
    o.compounds = 20;
    o.minutes = 1.0;
    o.numScans = 100;
    o.resolution = kResolution;
    o.calibrants = true;
    o.massErrorPpm = massErrorPpm;
    o.temperatureDrift = true;
    o.keepPairs = false;
    Acquisition a;
    a.dataset = timsgen::generate(o);
    for (const auto& c : a.dataset.calibrants) a.calibrants.push_back(c.mz);

    auto reader = io::tims::createSequentialFrameReader(a.dataset.directory, boost::none, 0, boost::none);
    a.reference = reader->getReferenceMzTransformator();
    io::tims::SequentialFrameReaderWMX::Frame frame;
    std::vector<double> positions, mzs;
    std::vector<float> intensities;
    for (; !reader->isEof(); reader->next()) {
        reader->getCurrentFrame(frame);
        // Each frame's constants carry its own temperatures.
        const TrafoPtr trafo = reader->getMzTransformator(true);
        const TransformatorProjectionCalibration<> calibration(trafo);
        buildPeaklistTable(frame, calibration, trafo, static_cast<float>(reader->getRetentionTime()), MzRangeUnit::ppm,
                           kWindowPpm, {a.calibrants}, kResolution, positions, mzs, intensities, a.map);
    }
    return a;
}

/// The index at which the instrument records mass m in frame `row` (its temperatures).
double trueIndex(const timsgen::Dataset& d, std::size_t row, double m) {
    const timsgen::FrameRecord& frame = d.frames.at(row);
    return d.mz.compensated(frame.t1, frame.t2, d.dC1, d.dC2).mzToIndex(m);
}

TEST(LcmsCalibrationEndToEnd, RecoversTheTrueCalibrationUnderDriftingTemperatures) {
    const vexo::testing::ScratchDirectory scratch("lcms-calibration-e2e");
    for (double ppm : {5.0, -3.0, 0.0}) {
        SCOPED_TRACE(ppm);
        const std::string directory = (scratch.path() / ("error" + std::to_string(int(ppm)))).string();
        const Acquisition a = generateAndRead(directory, ppm);
        ASSERT_EQ(a.map.size(), a.dataset.frames.size());  // MS1 frames only
        ASSERT_GE(a.calibrants.size(), 8u);

        nupf::ParameterSet set("");
        LCMSCalibration<LCMSMap, LCMSMap, CalibrationCharacteristicsLCMS>::declareParameters(set);
        set.setParameterValue("rawMassTolerance", 20.0);
        set.setParameterValue("rawMassToleranceUnit", std::string("ppm"));
        set.setParameterValue("refMZ", std::vector<std::vector<double>>{a.calibrants});
        LCMSCalibration<LCMSMap, LCMSMap, CalibrationCharacteristicsLCMS> body;
        body.setParameters(set);
        LCMSMap out;
        CalibrationCharacteristicsLCMS c;
        vexo::testing::LogCapture log;
        ASSERT_NO_THROW(body.process(a.map, a.reference, out, c)) << log.text();
        ASSERT_TRUE(c.successfulCalibration) << c.toString("");
        EXPECT_TRUE(c.temperatureCompensation) << c.toString("");
        EXPECT_LT(c.standardDeviationPpm, 1.0) << c.toString("");
        ASSERT_GE(c.refPeakMz.size(), 8u);
        for (std::size_t k = 0; k < c.refPeakMz.size(); ++k) {
            EXPECT_NEAR(c.newPeakMz[k], c.refPeakMz[k], c.refPeakMz[k] * 1e-6) << c.refPeakMz[k];
        }
        // Far from the calibrant block (the run's start and its warmest end), through each spectrum's
        // own transformator: a calibrant where the instrument would record it there. The picked
        // positions in the calibrant block sit on the generator's centres (mean offset below 0.05
        // index); whatever remains travels with the calibrant.
        ASSERT_EQ(out.size(), a.map.size());
        const auto [rtFirst, rtLast] = c.getCalibrantRtRange();
        for (double m : c.refPeakMz) {
            double offset = 0.0;
            int seen = 0;
            for (std::size_t row = 0; row < a.map.size(); ++row) {
                const double rt = a.map.value<tags::RT>(row);
                if (rt < rtFirst || rt > rtLast) continue;
                const double expected = trueIndex(a.dataset, row, m);
                const auto& index = a.map.value<tags::Peaklist>(row).getColumn<tags::Index>();
                const auto nearest = std::min_element(index.begin(), index.end(), [&](double x, double y) {
                    return std::abs(x - expected) < std::abs(y - expected);
                });
                if (nearest == index.end() || std::abs(*nearest - expected) > 2.0) continue;
                offset += *nearest - expected;
                ++seen;
            }
            ASSERT_GT(seen, 0) << m;
            offset /= seen;
            EXPECT_LT(std::abs(offset), 0.05) << m;
            for (std::size_t row : {std::size_t{0}, out.size() - 1}) {
                const double index = trueIndex(a.dataset, row, m) + offset;
                EXPECT_NEAR(out.value<tags::Trafo>(row)->DIndexToMass(index), m, m * 1e-6)
                    << "row " << row << " m/z " << m;
            }
        }
    }
}

}  // namespace
}  // namespace vexo::algorithm
