// Conversion of calibration results for the host suite.

#include "vexo/zarn/vantor/calibration_result_mapping.hpp"

#include "vexo/zarn/vantor/calibration_model_name.hpp"

#include <vexo/logging/logger.hpp>
#include <vexo/sys/time_text.hpp>

#include <algorithm>
#include <iomanip>
#include <limits>
#include <sstream>

namespace vexo::zarn {
namespace {

// Turns the calibration results of the algorithms into the transfer types that the host suite
// receives, and into a text for people. convertCalibrationPartsToAdapterType is the entry for a
// whole result and calls the converters for mass, lock mass and mobility for the parts that are
// present. A failed calibration is still converted, with NaN deviations and its reasons as text.
// The functions keep no state between calls and log under a name of their own.
logging::Logger mappingLogger(const char* function) {
    return logging::Logger::getLogger(std::string("vexo.io.result-adapter-type-mapping.") + function);
}

std::wstring wide(const std::string& text) { return sys::native_to_utf16(text.data(), text.data() + text.size()); }

// Joins the names of all events in order and without a separator; no events give an empty text.
// convertCalibrationPartsToAdapterType compares this text with a single name, so a separator or
// prefix added here would change what is sent.
template <class Code, class Name>
std::wstring failureReasons(const std::vector<Code>& events, Name name) {
    std::string names;
    for (const auto code : events) names += name(code);
    return wide(names);
}

constexpr const char* kSuccessText = "Converting successful lcms calibration result object to data transfer object.";
constexpr const char* kFailureText = "Creating transfer object for unsuccessful lcms calibration.";
// Marks a deviation that does not exist. Zero would read as a perfect fit, and NaN compares
// unequal to everything, itself included.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Pairs each mass with the deviation at the same index. Lists of different length are cut to the
// shorter one with a warning: 5 masses and 3 deviations give 3 points.
void addCalibrationFunction(const algorithm::CalibrationCharacteristicsLCMS& c, transfer::LcmsCalibrationResult& out,
                            const logging::Logger& logger) {
    const auto& masses = c.calibrationMasses;
    const auto& deviations = c.calibrationFunctionDeviation;
    if (masses.size() != deviations.size()) {
        VEXO_LOG_WARN(logger) << "Sizes of calibration function deviation (" << deviations.size()
                              << ") and calibration masses (" << masses.size()
                              << ") list don't match. Truncating the longer list.";
    }
    const auto n = std::min(masses.size(), deviations.size());
    for (std::size_t i = 0; i < n; ++i) out.calibrationFunction.push_back({masses[i], deviations[i]});
}

// Builds one calibrant from the same index of six parallel lists.
void addCalibrants(const algorithm::CalibrationCharacteristicsLCMS& c, transfer::LcmsCalibrationResult& out,
                   const logging::Logger& logger) {
    // The order of the sizes is tied to the positions in the warning below, so a list added or
    // moved here has to be moved there too.
    const std::size_t sizes[] = {c.largestPeakIntensity.size(),
                                 c.newPeakMz.size(),
                                 c.newPeakMzDeviationALC.size(),
                                 c.oldPeakMz.size(),
                                 c.refPeakMz.size(),
                                 c.stdDevAvgCalibrantMz.size()};
    // The shortest list sets the count, so no index runs past an end. If the longest has the same
    // size, all six agree; sizes 4, 4, 4, 4, 3, 4 give 3 calibrants and a warning. One empty list
    // leaves no calibrants at all.
    const auto n = *std::min_element(std::begin(sizes), std::end(sizes));
    if (*std::max_element(std::begin(sizes), std::end(sizes)) != n) {
        VEXO_LOG_WARN(logger) << "Sizes of mass calibration data vectors don't match! Sizes are: largest intensities: "
                              << sizes[0] << ", newMasses: " << sizes[1] << ", newDeviations: " << sizes[2]
                              << ", oldMasses: " << sizes[3] << ", refMasses: " << sizes[4]
                              << ", averagedMasses: " << sizes[5]
                              << ". Truncated calibration data while converting mass calibration to database model!";
    }
    for (std::size_t i = 0; i < n; ++i) {
        transfer::LcmsCalibrant calibrant;
        calibrant.averagedMass = c.stdDevAvgCalibrantMz[i];
        calibrant.refMass = c.refPeakMz[i];
        calibrant.oldMass = c.oldPeakMz[i];
        calibrant.newMass = c.newPeakMz[i];
        calibrant.newDeviation = c.newPeakMzDeviationALC[i];
        calibrant.largestIntensity = c.largestPeakIntensity[i];
        out.calibrants.push_back(std::move(calibrant));
    }
}

}  // namespace

transfer::LcmsCalibrationResult convertLcmsCalibrationResultToAdapterType(
    const algorithm::CalibrationCharacteristicsLCMS& c) {
    const auto logger = mappingLogger("convertLcmsCalibrationResultToAdapterType");
    transfer::LcmsCalibrationResult out;
    // A failed calibration returns early: model, function, calibrants and retention time range
    // keep the defaults of the transfer type, and only the NaN deviations and the reasons are
    // filled in.
    if (!c.successfulCalibration) {
        VEXO_LOG_DEBUG(logger) << kFailureText;
        out.standardDeviationPpm = kNaN;
        out.standardDeviationDa = kNaN;
        out.failureReasons = failureReasons(c.processingEvents, algorithm::lcmsCalibrationErrorToString);
        return out;
    }
    VEXO_LOG_DEBUG(logger) << kSuccessText;
    out.successfulCalibration = true;
    out.standardDeviationPpm = c.standardDeviationPpm;
    out.standardDeviationDa = c.standardDeviationDa;
    // -1 stands for "no list chosen" on the algorithm's side. It is not passed on; the field then
    // keeps its default.
    if (c.bestReferencePeakListIndex != -1) out.bestReferenceListIndex = c.bestReferencePeakListIndex;
    out.calibrationModel = calibrationModelName(c.calibrationModel);
    addCalibrationFunction(c, out, logger);
    addCalibrants(c, out, logger);
    const auto range = c.getCalibrantRtRange();
    out.calibrantRtRange = transfer::DoublePair{range.first, range.second};
    return out;
}

// Gives one result per lock mass trace, in the order of the traces; no traces give an empty list.
std::vector<transfer::LockmassCalibrationResult> convertLockmassCalibrationResultToAdapterType(
    const algorithm::LockMassDiagnostics& diagnostics) {
    const auto logger = mappingLogger("convertLockmassCalibrationResultToAdapterType");
    std::vector<transfer::LockmassCalibrationResult> results;
    for (std::uint64_t trace = 0; trace < diagnostics.getNumberOfTraces(); ++trace) {
        transfer::LockmassCalibrationResult result;
        // Coverage is a fraction and is sent as a percentage: 0.25 becomes 25.
        result.percentFound = 100.0 * static_cast<double>(diagnostics.getCoverage(trace));
        result.lockMass = diagnostics.getLockMass(trace);
        VEXO_LOG_DEBUG(logger) << std::setprecision(10) << "Lock mass diagnostics : " << result.percentFound
                               << "% coverage on lock mass mz = " << result.lockMass;
        // The retention times are common to all traces, so each result gets its own copy of them,
        // while the measured masses belong to this trace.
        const auto& times = diagnostics.getRetentionTimes();
        const auto& measured = diagnostics.getMeasuredLockMasses(trace);
        transfer::LockmassDeviations deviations;
        deviations.retentionTimesInSeconds.assign(times.begin(), times.end());
        // The sign is measured minus reference: 500.002 against a lock mass of 500.0 gives +0.002
        // Da.
        for (const double mz : measured) deviations.massDeviationsInDa.push_back(mz - result.lockMass);
        // The table has a row for every point, so it is only put together when it will be logged.
        if (logger.isEnabled(logging::Level::TRACE)) {
            std::ostringstream table;
            table << "Lock mass deviations:\nRT\tmz\tdeviation [Da]\n";
            // Both lengths are checked because times and measured masses come from separate lists.
            // The deviations have one entry per measured mass, so the index fits them as well.
            for (std::size_t i = 0; i < measured.size() && i < times.size(); ++i) {
                table << times[i] << '\t' << measured[i] << '\t' << deviations.massDeviationsInDa[i] << '\n';
            }
            VEXO_LOG_TRACE(logger) << table.str();
        }
        // Moved only after the table has been written, as the table reads the deviations.
        result.deviations = std::move(deviations);
        results.push_back(std::move(result));
    }
    return results;
}

// Follows the mass converter: a failed calibration carries only NaN and the reasons. On success
// the list index and the model are fixed values, 0 and linear, and are not read from the input.
transfer::MobilityCalibrationResult convertMobilityCalibrationResultToAdapterType(
    const algorithm::CalibrationCharacteristicsMobility& c) {
    const auto logger = mappingLogger("convertMobilityCalibrationResultToAdapterType");
    transfer::MobilityCalibrationResult out;
    if (!c.successfulCalibration) {
        VEXO_LOG_DEBUG(logger) << kFailureText;
        out.standardDeviation = kNaN;
        out.failureReasons = failureReasons(c.processingEvents, algorithm::mobilityCalibrationErrorToString);
        return out;
    }
    VEXO_LOG_DEBUG(logger) << kSuccessText;
    out.successfulCalibration = true;
    out.standardDeviation = c.standardDeviation;
    out.bestReferenceListIndex = 0;
    out.calibrationModel = calibrationModelName(algorithm::CalibrationModel::Linear);
    out.calibrantRtRange = transfer::DoublePair{c.calibrantRtRangeStart, c.calibrantRtRangeEnd};
    for (const auto& calibrant : c.calibrants) {
        // A reference that was not found in the data has no measurement and is left out, so the
        // list sent can be shorter than the list of references.
        if (!calibrant.measurement) continue;
        transfer::MobilityCalibrant sent;
        sent.refOneOverK0 = calibrant.refPeakOneOverK0;
        sent.oldOneOverK0 = calibrant.measurement->oldPeakOneOverK0;
        sent.newOneOverK0 = calibrant.measurement->newPeakOneOverK0;
        sent.intensity = calibrant.measurement->peakIntensity;
        // The reference keeps its m/z, mobility and charge together, so the receiver can identify
        // the ion beside the old and new values.
        sent.reference =
            transfer::MobilityReference{calibrant.refPeakMZ, calibrant.refPeakOneOverK0, calibrant.refPeakCharge};
        out.calibrants.push_back(std::move(sent));
    }
    return out;
}

// Copies the flags, decides on overall success and converts the parts that are present; a missing
// part leaves its field at the default.
transfer::CalibrationResult convertCalibrationPartsToAdapterType(const CalibrationResultParts& parts) {
    const auto logger = mappingLogger("convertCalibrationResultToAdapterType");
    transfer::CalibrationResult out;
    out.usedInstrumentCalibration = parts.usedInstrumentCalibration;
    out.recalibrationRequested = parts.recalibrationRequested;
    out.usedExistingCalibrationState = parts.usedExistingCalibrationState;
    out.calibrationStateUuid = wide(parts.calibrationStateUuid);
    // Either route is enough for the mass side: a failed calibration function with a successful
    // lock mass still counts. Each pointer or optional is tested before it is used.
    const bool lcmsSucceeded =
        parts.lcms && (parts.lcms->characteristics.successfulCalibration ||
                       (parts.lcms->lockMassDiagnostics && parts.lcms->lockMassDiagnostics->isSuccessful()));
    // One successful dimension makes the whole recalibration successful, so a receiver has to look
    // at the single results to learn which one it was.
    out.recalibrationSuccessful = lcmsSucceeded || (parts.mobility && parts.mobility->successfulCalibration);
    if (parts.lcms) {
        auto lcms = convertLcmsCalibrationResultToAdapterType(parts.lcms->characteristics);
        // Without reference lists no mass recalibration was attempted: nothing to report on it.
        if (lcms.failureReasons != L"NoReferenceMZLists") out.lcmsCalibration = std::move(lcms);
        // Independent of the check above: lock mass results are sent even when the mass
        // calibration was held back.
        if (parts.lcms->lockMassDiagnostics) {
            out.lockMassCalibrations = convertLockmassCalibrationResultToAdapterType(*parts.lcms->lockMassDiagnostics);
        }
    }
    if (parts.mobility) out.mobilityCalibration = convertMobilityCalibrationResultToAdapterType(*parts.mobility);
    return out;
}

// Names missing parts in words instead of leaving them out, so the text tells "not attempted" from
// "attempted without calibrants".
std::string calibrationResultText(const CalibrationResultParts& parts) {
    const auto yesNo = [](bool b) { return b ? "yes" : "no"; };
    std::ostringstream os;
    os << "CalibrationResult {usedInstrumentCalibration: " << yesNo(parts.usedInstrumentCalibration)
       << ", recalibrationRequested: " << yesNo(parts.recalibrationRequested)
       << ", usedExistingCalibrationState: " << yesNo(parts.usedExistingCalibrationState)
       << ", calibration state UUID = {" << parts.calibrationStateUuid << "}\n";
    if (parts.lcms) {
        const auto& c = parts.lcms->characteristics;
        if (c.refPeakMz.empty()) os << "No mass calibrants.\n";
        else os << c.toString("") << "\n";
        if (const auto& lock = parts.lcms->lockMassDiagnostics) {
            // Only the first trace, index 0, is shown, whereas the converter above sends every
            // trace. The coverage is turned into a percentage here as well.
            os << "LockMassCalibration { mz = " << lock->getLockMass(0)
               << ", coverage = " << static_cast<double>(lock->getCoverage(0)) * 100.0 << " %}\n";
        } else {
            os << "\tNo lock mass recalibration.\n";
        }
    } else {
        os << "\tNo mass recalibration (lcms or lock mass)\n";
    }
    if (parts.mobility) {
        if (parts.mobility->calibrants.empty()) os << "No mobility calibrants.";
        else os << parts.mobility->toString() << "\n";
    } else {
        os << "\tNo mobility recalibration.\n";
    }
    return os.str();
}

}  // namespace vexo::zarn
