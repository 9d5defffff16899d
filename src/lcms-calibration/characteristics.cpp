/*
 * Renders the results of an m/z or mobility calibration as tab-separated text for logs. The m/z
 * report prints summary lines, then a calibrant table driven by the full reference list, then
 * group deviations and processing events if there are any. The mobility report follows a similar
 * layout with its own columns. Number formatting is state of the output stream, so a precision set
 * for one value affects those written after it.
 */
#include "vexo/algorithm/lcms-calibration/characteristics.hpp"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace vexo::algorithm {

// Scans the retention times of all traces, so {30, 45} and {28, 60} give 28 to 60. Without any
// times the start values come back, with the lower bound above the upper one, which callers can
// use to recognise an empty range.
std::pair<double, double> CalibrationCharacteristicsLCMS::getCalibrantRtRange() const {
    double lowest = std::numeric_limits<double>::max();
    // Uses the negated maximum because numeric_limits<double>::min() is the smallest positive
    // normal value, not the most negative one.
    double highest = -std::numeric_limits<double>::max();
    for (const CalibrantTrace& trace : calibrantTraces) {
        for (double rt : trace.getColumn<tags::RT>()) {
            lowest = std::min(lowest, rt);
            highest = std::max(highest, rt);
        }
    }
    return {lowest, highest};
}

namespace {

const char* yesNo(bool flag) { return flag ? "yes" : "no"; }

// Writes one row per entry of the reference list, found or not. The old, new, deviation, error and
// intensity vectors must be at least as long as refPeakMz, since they are read at the same
// position without a check.
void writeCalibrantRows(std::ostream& os, const CalibrationCharacteristicsLCMS& c, const std::string& prefix,
                        bool withRetentionTimes) {
    for (double reference : c.referenceListMz) {
        os << prefix;
        // The exact comparison of doubles works when refPeakMz holds unchanged copies from
        // referenceListMz, as reportCalibrationStatistics stores them. Rounding either list would
        // make found calibrants appear as missing. If a reference occurs twice, both rows show the
        // first match.
        const auto found = std::find(c.refPeakMz.begin(), c.refPeakMz.end(), reference);
        os.precision(10);
        if (found == c.refPeakMz.end()) {
            // The tabs leave the five measurement columns empty so that the row still lines up
            // with the header.
            os << "[ ]\t" << reference << "\t\t\t\t\t\n";
            continue;
        }
        const auto k = static_cast<std::size_t>(found - c.refPeakMz.begin());
        os << "[x]\t" << c.refPeakMz[k] << "\t" << c.oldPeakMz[k] << "\t" << c.newPeakMz[k] << "\t"
           << c.newPeakMzDeviationALC[k] << "\t" << c.stdDevAvgCalibrantMz[k] << "\t" << c.largestPeakIntensity[k];
        if (withRetentionTimes) {
            // A record that carries only one of the two vectors prints empty cells for the other.
            os << "\t[";
            // k counts found peaks, not entries of the reference list, so the retention time
            // vectors are expected in the order of refPeakMz.
            if (c.expectedRetentionTimeInterval && k < c.expectedRetentionTimeInterval->size()) {
                os << (*c.expectedRetentionTimeInterval)[k].first << ", "
                   << (*c.expectedRetentionTimeInterval)[k].second;
            }
            os << "]\t";
            if (c.measuredRetentionTime && k < c.measuredRetentionTime->size()) os << (*c.measuredRetentionTime)[k];
        }
        os << "\n";
    }
}

}  // namespace

// The prefix is put before most lines but not before the title, so a caller can place the title
// after text of its own.
std::string CalibrationCharacteristicsLCMS::toString(const std::string& prefix) const {
    std::ostringstream os;
    os << "Calibration Characteristics:\n";
    os << prefix << "successfulCalibration: " << yesNo(successfulCalibration) << " "
       << " (temperature compensation: " << yesNo(temperatureCompensation) << ")\n";
    os << prefix << "best reference peak list index: " << bestReferencePeakListIndex << "\n";
    os << prefix << "CalibrationModel: " << CalibrationModel::toString(calibrationModel) << "\n";
    os << prefix << "PeakMatchingConstraints: " << peakMatchingConstraintsToString(peakMatchingConstraints) << "\n";
    const auto [rtLow, rtHigh] = getCalibrantRtRange();
    os << prefix << "calibrant RT range : [" << rtLow << "," << rtHigh << "] s"
       << "\n";
    os << prefix << "standardDeviation (bias corr): " << standardDeviationPpm << " ppm / " << standardDeviationDa
       << " Da\n";
    os << prefix << "Calibrants:\n";
    // One flag controls both the header and the rows, so they stay in step. Either vector being
    // present adds both columns.
    const bool withRetentionTimes = expectedRetentionTimeInterval.has_value() || measuredRetentionTime.has_value();
    os << prefix
       << "found\trefPeakMz\toldPeakMz\tnewPeakMz\tnewPeakMzDeviationALC\tstdDevAvgCalibrantMz\tlargestPeakIntensity";
    os << (withRetentionTimes ? "\texpectedRetentionTimeInterval\tmeasuredRetentionTime\n" : "\n");
    writeCalibrantRows(os, *this, prefix, withRetentionTimes);
    os << "\n";
    if (!peakGroupIds.empty()) {
        os << prefix << "PeakGroup IDs\tDeviation [Da]\tDeviation [ppm]\n";
        // Set again here because the calibrant rows set the precision themselves, and with an
        // empty reference list the default of six digits would still apply.
        os.precision(10);
        for (std::size_t i = 0; i < peakGroupIds.size(); ++i) {
            // The two deviation vectors must have at least as many entries as peakGroupIds, as
            // they are read without a bounds check.
            os << prefix << peakGroupIds[i] << "\t" << peakGroupDeviationDa[i] << "\t" << peakGroupDeviationPpm[i]
               << "\n";
        }
    }
    for (LcmsCalibrationError code : processingEvents) {
        os << prefix << "Processing Event: " << lcmsCalibrationErrorToString(code) << "\n";
    }
    return os.str();
}

void CalibrationCharacteristicsLCMS::writeToLog(const logging::Logger& logger, logging::Level::type level,
                                                const std::string& prefix) const {
    // The level is tested first so that the text is not built when it would be dropped. The
    // temporary string lives until the log call returns, which keeps the pointer valid during the
    // call.
    if (logger.isEnabled(level)) logger.log(level, toString(prefix).c_str());
}

// Lists the calibrants in stored order. The optional measurement decides both the mark in the
// first column and whether the last three columns are filled.
std::string CalibrationCharacteristicsMobility::toString() const {
    std::ostringstream os;
    os << "Mobility Calibration Characteristics:\n";
    os << "successfulCalibration: " << yesNo(successfulCalibration) << "\n";
    os << "calibrant RT range: [" << calibrantRtRangeStart << "," << calibrantRtRangeEnd << "] s\n";
    os << "standardDeviation (bias corr) [1/k0]: " << standardDeviation << "\n";
    os << "Calibrants: \n";
    os << "found\trefPeakMZ\trefPeakCharge\trefPeakOneOverK0\toldPeakOneOverK0\tnewPeakOneOverK0\tpeakIntensity\n";
    for (const MobilityCalibrant& calibrant : calibrants) {
        os << (calibrant.measurement ? "[x]" : "[ ]") << "\t";
        os.precision(10);
        os << calibrant.refPeakMZ << "\t" << calibrant.refPeakCharge << "\t";
        // Precision means significant digits until the first measured row switches to fixed
        // notation, and decimals from then on. A value of 1.23456 prints as 1.235 before the
        // switch and 1.2346 after it. It is set again for each row because the intensity leaves it
        // at 0.
        os.precision(4);
        os << calibrant.refPeakOneOverK0 << "\t";
        if (calibrant.measurement) {
            // Fixed notation stays in effect for the rows that follow.
            os << calibrant.measurement->oldPeakOneOverK0 << "\t" << calibrant.measurement->newPeakOneOverK0 << "\t"
               << std::fixed << std::setprecision(0) << calibrant.measurement->peakIntensity << "\n";
        } else {
            // Together with the tab after the reference value, this leaves the old, new and
            // intensity columns empty and keeps the row at seven columns.
            os << "\t\t\n";
        }
    }
    os << "\n";
    for (MobilityCalibrationErrorCode code : processingEvents) {
        os << "Processing Event: " << mobilityCalibrationErrorToString(code) << "\n";
    }
    return os.str();
}

}  // namespace vexo::algorithm
