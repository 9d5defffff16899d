/*
 * Turns a finished calibration into the figures kept in a characteristics record. Calibrant peaks
 * that were found are gathered into parallel vectors, their raw values are converted by both the
 * new and the linear transformator, and the differences and standard deviations are stored. A
 * second comparison samples both curves on an even mass grid around the references. Per-calibrant
 * deviations are finally written to the debug log, without changing the record.
 */
#include "vexo/algorithm/lcms-calibration/calibration_report.hpp"

#include "vexo/algorithm/lcms-calibration/primary_calibration.hpp"

#include <vexo/calibration/utilities/CalibrationUtilities.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace vexo::algorithm::lcms_calibration {

using calibration::ICalibrationTransformatorPtr;

namespace {

// Both ends of the mass range are grid points, so there are 199 intervals between them.
constexpr std::size_t kGridSize = 200;
// The expected mean absolute deviation of normally distributed means is sqrt(kMadFactor) times
// their standard error; the factor is the established one (close to, not exactly, 2 / pi).
constexpr double kMadFactor = 0.6366197021702048;

}  // namespace

// Entry i of refMZ and row i of summary must describe the same calibrant. Both transformators are
// dereferenced without a test and so must be set, while groupIds may be null, which skips the
// group deviations.
void reportCalibrationStatistics(const logging::Logger& logger, const std::vector<double>& refMZ,
                                 const std::vector<std::int32_t>* groupIds, const SelectedCalibrants& traces,
                                 const CalibrantPeakTable& summary,
                                 const ICalibrationTransformatorPtr& newTransformator,
                                 const ICalibrationTransformatorPtr& linearTransformator,
                                 std::uint64_t degreesOfFreedom, CalibrationModel model,
                                 CalibrationCharacteristicsLCMS& characteristics) {
    std::vector<double> raws, oldMz, refs, errors, intensities;
    for (std::size_t i = 0; i < refMZ.size() && i < summary.size(); ++i) {
        // A NaN m/z marks a calibrant without a usable peak. Skipping the whole row keeps the five
        // vectors aligned, but their positions no longer match refMZ: if the second of three is
        // NaN, refs holds the first and third.
        if (std::isnan(summary.value<tags::MZ>(i))) continue;
        raws.push_back(newTransformator->DIndexToRaw(summary.value<tags::Index>(i)));
        oldMz.push_back(summary.value<tags::MZ>(i));
        refs.push_back(refMZ[i]);
        errors.push_back(summary.value<tags::RtOrStdError>(i));
        intensities.push_back(summary.value<tags::Intensity>(i));
    }
    std::vector<double> newMz;
    newTransformator->RawToMass(raws, newMz);
    characteristics.calibrantTraces = toCalibrantTraces(traces);
    characteristics.newPeakMz = newMz;
    characteristics.oldPeakMz = oldMz;
    characteristics.refPeakMz = refs;
    // This is the full list, including calibrants without a peak, whereas refPeakMz holds just
    // those found. Comparing the two shows which ones are missing.
    characteristics.referenceListMz = refMZ;
    characteristics.stdDevAvgCalibrantMz = errors;
    characteristics.largestPeakIntensity = intensities;
    std::vector<double> linearMz;
    // The same raw values go through the linear transformator, so the difference below comes from
    // the two curves alone and not from the peak positions.
    linearTransformator->RawToMass(raws, linearMz);
    characteristics.newPeakMzDeviationALC.resize(newMz.size());
    for (std::size_t k = 0; k < newMz.size(); ++k) characteristics.newPeakMzDeviationALC[k] = newMz[k] - linearMz[k];
    characteristics.calibrationModel = model;
    const calibration::Utilities::CalibrationUtilities utilities;
    const auto k = static_cast<unsigned>(degreesOfFreedom);
    characteristics.standardDeviationPpm = utilities.computeStandardDeviationPpm(newTransformator, raws, refs, k);
    VEXO_LOG_DEBUG(logger) << "stddev new for individual peaks ppm: " << characteristics.standardDeviationPpm;
    characteristics.standardDeviationDa = utilities.computeStandardDeviationDa(newTransformator, raws, refs, k);
    VEXO_LOG_DEBUG(logger) << "stddev new for individual peaks Da: " << characteristics.standardDeviationDa;
    compareTransformatorCurves(newTransformator, linearTransformator, refs, characteristics.calibrationMasses,
                               characteristics.calibrationFunctionDeviation);
    // Runs late because the group calculation receives characteristics, whose peak vectors must be
    // filled by then.
    if (groupIds != nullptr) computeGroupDeviations(*groupIds, characteristics);
    logCalibrationDeviations(logger, newMz, oldMz, refs, errors);
}

// Fills masses with an even grid and deviations with the new mass minus the linear mass at each
// point. refMz is expected in ascending order, since its first and last entries define the range.
// Without references both outputs are emptied, so no old curve remains.
void compareTransformatorCurves(const ICalibrationTransformatorPtr& newTransformator,
                                const ICalibrationTransformatorPtr& linearTransformator,
                                const std::vector<double>& refMz, std::vector<double>& masses,
                                std::vector<double>& deviations) {
    const std::size_t k = refMz.size();
    if (k == 0) {
        masses.clear();
        deviations.clear();
        return;
    }
    // A single reference has no neighbour to give a spacing, so the range is set by ratio: 600
    // gives 500 to 720.
    double low = refMz[0] / 1.2;
    double high = refMz[0] * 1.2;
    if (k > 1) {
        // Extends the range by half the distance to the neighbouring reference at each end.
        // References 300 and 600 give 150 to 750. The lower end is held at 50 or above, as with
        // 100 and 300, where the formula yields 0.
        low = std::max(50.0, 1.5 * refMz[0] - 0.5 * refMz[1]);
        high = 1.5 * refMz[k - 1] - 0.5 * refMz[k - 2];
    }
    masses.resize(kGridSize);
    deviations.resize(kGridSize);
    for (std::size_t j = 0; j < kGridSize; ++j) {
        // Dividing by the number of intervals makes the last point land on high. From 150 to 750
        // the step is 600 / 199, about 3.015.
        masses[j] = low + static_cast<double>(j) * (high - low) / static_cast<double>(kGridSize - 1);
    }
    std::vector<double> raws, linearMasses;
    // The grid is given in new masses, so it is first taken back to raw values and then forward
    // through the linear curve. This compares both curves at the same raw value, with the same
    // sign as newPeakMzDeviationALC.
    newTransformator->MassToRaw(masses, raws);
    linearTransformator->RawToMass(raws, linearMasses);
    for (std::size_t j = 0; j < kGridSize; ++j) deviations[j] = masses[j] - linearMasses[j];
}

// The vectors are parallel and newMz sets the count. The early return skips the work when debug
// logging is off and also prevents division by zero for an empty list.
void logCalibrationDeviations(const logging::Logger& logger, const std::vector<double>& newMz,
                              const std::vector<double>& oldMz, const std::vector<double>& refMz,
                              const std::vector<double>& stdErrors) {
    if (!logger.isEnabled(logging::Level::DEBUG) || newMz.empty()) return;
    const std::size_t n = newMz.size();
    double maxDev = 0.0, sumDev = 0.0, sumT = 0.0, sumU = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dev = std::abs(newMz[i] - refMz[i]);
        maxDev = std::max(maxDev, dev);
        sumDev += dev;
    }
    VEXO_LOG_DEBUG(logger) << "max deviation for calibrants: " << maxDev << " Da";
    VEXO_LOG_DEBUG(logger) << "mean deviation for calibration: " << sumDev / static_cast<double>(n) << " Da";
    for (std::size_t i = 0; i < n; ++i) {
        // Positive when the new mass lies below the reference: 1000 against 999.998 gives +2 ppm.
        // The sums use the absolute value so that opposite signs do not cancel.
        const double t = (refMz[i] - newMz[i]) / refMz[i] * 1e6;
        const double u = stdErrors[i] / refMz[i] * 1e6;
        sumT += std::abs(t);
        sumU += u;
        char line[256];
        // snprintf is bounded by the buffer size, so an overlong line is cut off rather than
        // written past the end.
        std::snprintf(line, sizeof line,
                      " mz=%9.4f: old=%9.4f new=%9.4f (ref-new)=%+.4fppm weighted stddev(mean)=%+.4fppm", refMz[i],
                      oldMz[i], newMz[i], t, u);
        logger.log(logging::Level::DEBUG, line);
    }
    // Puts the observed mean deviation beside the one expected from the standard errors alone. A
    // mean standard error of 1 ppm gives about 0.798 ppm, so a much larger first figure points to
    // error beyond peak scatter.
    VEXO_LOG_DEBUG(logger) << "mean abs dev ref-new m/z / ppm " << sumT / static_cast<double>(n)
                           << " MAD from std dev new m/z / ppm "
                           << std::sqrt(kMadFactor) * sumU / static_cast<double>(n);
}

}  // namespace vexo::algorithm::lcms_calibration
