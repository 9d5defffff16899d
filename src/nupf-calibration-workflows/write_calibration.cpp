/*
 * Stores a recalibration as a new state in the acquisition's calibration.sqlite and hands on the
 * input with a selector for it. process() first decides whether there is anything to store; if
 * not, it explains a recalibration that was asked for and failed. Otherwise write() fills one
 * SQLite writer with the descriptive fields, the lock mass rows and the frame transformators,
 * covers the frames before the first and after the last one, and commits at the end. A failure on
 * this path is an exception that process() turns into an error log, an event and an output without
 * selector.
 */
#include "vexo/nupf/calibration-workflows/write_calibration.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/io/calibration/calibration_state_selector.hpp"
#include "vexo/io/calibration/calibration_writer_sqlite.hpp"
#include "vexo/nupf/calibration-workflows/calibration_events.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"

#include "vexo/sqlite/cppsqlite3.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

namespace vexo::nupf_calibration {

namespace {

constexpr const char* kSource = "nupf";
constexpr const char* kIoError = events::kWriteCalibrationIoError;

// Ten significant digits replace the stream's default of six, which would turn 622.0289 into
// 622.029. An empty list gives an empty string.
std::string valueList(const std::vector<double>& values) {
    std::ostringstream os;
    os << std::setprecision(10);
    for (std::size_t i = 0; i < values.size(); ++i) os << (i == 0 ? "" : ",") << values[i];
    return os.str();
}

std::string rtRangeDescription(double lower, double upper) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(6) << "lcms-calibration {RT range = [" << lower << "," << upper << "] s";
    return os.str();
}

std::string atRt(std::uint64_t frame, float rt) {
    std::ostringstream os;
    os << "frame #" << frame << " @ rt = " << std::fixed << std::setprecision(6) << rt;
    return os.str();
}

// Logs at the given level and throws; process() catches the exception, so the whole state is given
// up and not just one frame.
[[noreturn]] void raiseIoError(const logging::Logger& logger, logging::Level::type level, const std::string& text) {
    if (logger.isEnabled(level)) logger.write(level, text);
    VEXO_THROW(nupf::ProcessingEvent(kIoError, text));
}

/// The largest frame id of an ion-mobility acquisition, 0 without its "analysis.wmx" (only read).
std::uint64_t largestFrameId(const std::string& directory) {
    const boost::filesystem::path wmx = boost::filesystem::path(directory) / "analysis.wmx";
    if (!boost::filesystem::is_regular_file(wmx)) return 0;
    CppSQLite3DB db;
    // A finished acquisition in write-ahead journal mode is opened as immutable: no files appear beside it.
    if (boost::filesystem::exists(wmx.string() + "-wal")) {
        // A -wal file may hold pages that aren't in the main file yet. An immutable open would
        // ignore it and could miss the newest frames, so an ordinary read-only open is used.
        db.openReadOnly(wmx.string());
    } else {
        db.openReadOnlyImmutable(wmx.string());
    }
    // The 0 stands in when MAX gives NULL for an empty table; a result of 0 then leaves the
    // spectrum counts as the bound in write().
    const int largest = db.execScalar("SELECT MAX(Id) FROM Frames", 0);
    return largest > 0 ? static_cast<std::uint64_t>(largest) : 0;
}

bool anythingRecalibrated(const LcmsCalibrationDiagnostics& diagnostics,
                          const boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility) {
    return diagnostics.characteristics.successfulCalibration ||
           (diagnostics.lockMassDiagnostics && diagnostics.lockMassDiagnostics->isSuccessful()) ||
           (mobility && mobility->successfulCalibration);
}

/// Whether the run asked for any recalibration: a mass recalibration without reference lists (the
/// LC-MS workflow runs it in its default mode without -r) or a mobility recalibration without them
/// was not asked for, and its failure is no news to the user.
bool recalibrationAskedFor(const LcmsCalibrationDiagnostics& diagnostics,
                           const boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility) {
    const auto& mass = diagnostics.characteristics.processingEvents;
    // The test is for exactly one event, and of this kind. An empty list counts as asked for, and
    // so does this event beside another.
    const bool massAsked = !(mass.size() == 1 && mass.front() == algorithm::LcmsCalibrationError::NoReferenceMZLists);
    const bool mobilityAsked = mobility && !(mobility->processingEvents.size() == 1 &&
                                             mobility->processingEvents.front() ==
                                                 algorithm::MobilityCalibrationErrorCode::NoReferenceMZLists);
    return massAsked || diagnostics.lockMassDiagnostics.has_value() || mobilityAsked;
}

/// Why the mass recalibration gave no calibration: the failures it recorded, else what it found.
std::string massFailure(const algorithm::CalibrationCharacteristicsLCMS& c) {
    std::string text = "mass recalibration: ";
    if (c.processingEvents.empty()) {
        text += c.refPeakMz.empty() ? "no calibrants found"
                                    : fmt::format("no calibration with {} calibrants found", c.refPeakMz.size());
    } else {
        for (std::size_t i = 0; i < c.processingEvents.size(); ++i)
            text += (i == 0 ? "" : ", ") + algorithm::lcmsCalibrationErrorToString(c.processingEvents[i]);
        text += fmt::format(" ({} calibrants found)", c.refPeakMz.size());
    }
    return text;
}

/// The reasons of every recalibration that ran and failed, "; "-separated: the record a user
/// reads when the recalibration asked for stored nothing.
std::string whyNothingRecalibrated(const LcmsCalibrationDiagnostics& diagnostics,
                                   const boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility) {
    // The mass reason is listed unconditionally, so this may be called just when the mass
    // recalibration has failed.
    std::vector<std::string> reasons{massFailure(diagnostics.characteristics)};
    if (const auto& lock = diagnostics.lockMassDiagnostics) {
        const auto& measured = lock->getMeasuredLockMasses(0);
        // A spectrum in which the lock mass wasn't found has NaN in its place, so two misses give
        // "found in 0 of 2 spectra". Trace 0 alone is reported.
        const auto found = std::count_if(measured.begin(), measured.end(), [](double mz) { return !std::isnan(mz); });
        reasons.push_back(
            fmt::format("lock mass {}: found in {} of {} spectra", lock->getLockMass(0), found, measured.size()));
    }
    if (mobility) {
        std::string text = "mobility recalibration: ";
        if (mobility->processingEvents.empty()) {
            const auto found =
                std::count_if(mobility->calibrants.begin(), mobility->calibrants.end(),
                              [](const algorithm::MobilityCalibrant& m) { return m.measurement.has_value(); });
            text += fmt::format("{} of {} calibrants found", found, mobility->calibrants.size());
        } else {
            for (std::size_t i = 0; i < mobility->processingEvents.size(); ++i)
                text +=
                    (i == 0 ? "" : ", ") + algorithm::mobilityCalibrationErrorToString(mobility->processingEvents[i]);
        }
        reasons.push_back(text);
    }
    std::string joined;
    for (const auto& r : reasons) joined += (joined.empty() ? "" : "; ") + r;
    return joined;
}

void writeLockMass(const logging::Logger& logger, const algorithm::LockMassDiagnostics& lockMass,
                   io::calibration::CalibrationWriterSqlite& writer) {
    for (std::uint64_t trace = 0; trace < lockMass.getNumberOfTraces(); ++trace) {
        io::calibration::LockMassCalibrationDiagnostic row;
        row.LockMass = lockMass.getLockMass(trace);
        // The coverage is a fraction and the row wants percent: 0.5 becomes 50. The product is
        // formed in double before narrowing.
        row.PercentFound = static_cast<float>(static_cast<double>(lockMass.getCoverage(trace)) * 100.0);
        row.RetentionTimesInSeconds = lockMass.getRetentionTimes();
        // Deviations are measured minus reference, 622.0300 - 622.0289 = 0.0011 Da. The NaN of a
        // missed spectrum passes through the subtraction, which keeps the list as long as the
        // measured one.
        for (double measured : lockMass.getMeasuredLockMasses(trace))
            row.MassDeviationInDa.push_back(measured - row.LockMass);
        VEXO_LOG_DEBUG(logger) << "Adding lock mass diagnostics for trace " << trace;
        writer.addLockMassDiagnostic(row);
    }
}

}  // namespace

// Maps models to the numbers kept in the store, so existing numbers must not change. Several
// models share one: the minimal-peaks variants go with their base model and the polynomial degrees
// 6 to 10 collapse to 7, so the exact model can't be recovered from the code. An unlisted model
// gives 0.
int storedCalibrationModeCode(algorithm::CalibrationModel model) {
    using M = algorithm::CalibrationModel;
    switch (model.value()) {
        case M::LinearMinimalPeaks:
        case M::Linear: return 1;
        case M::QuadraticMinimalPeaks:
        case M::Quadratic: return 3;
        case M::EnhancedQuadraticMinimalPeaks:
        case M::EnhancedQuadratic: return 4;
        case M::EnhancedCubic: return 6;
        case M::HPCPolynomialDegree6:
        case M::HPCPolynomialDegree7:
        case M::HPCPolynomialDegree8:
        case M::HPCPolynomialDegree9:
        case M::HPCPolynomialDegree10: return 7;
        default: return 0;
    }
}

WriteCalibration::WriteCalibration() : logger_(logging::Logger::getLogger("vexo.nupf_calibration.WriteCalibration")) {}

void WriteCalibration::declareParameters(nupf::ParameterSet& set) {
    set.addParameter("referenceMobilityCCSList", "vector of CCS values of reference peaks for mobility calibration",
                     boost::any(std::vector<double>()), false, nullptr);
}

void WriteCalibration::declareEvents(std::set<std::string>& events) { events.insert(kIoError); }

void WriteCalibration::setParameters(const nupf::IParameterSet& set) {
    referenceMobilityCCSList_ = set.getParameterValue<std::vector<double>>("referenceMobilityCCSList");
}

// Collects the descriptive part of a state. Fields of a recalibration that didn't succeed keep
// their defaults, so a state made by the lock mass alone has no mass reference list.
io::calibration::EssentialCalibrationInformation WriteCalibration::essentialInformation(
    const LcmsCalibrationDiagnostics& diagnostics,
    const boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility) const {
    io::calibration::EssentialCalibrationInformation info;
    info.CalibrationDateTime = io::calibration::currentLocalTimeIsoString();
    info.CalibrationUser = kSource;
    info.CalibrationSoftware = "nupf-calibration-workflows";
    info.CalibrationSoftwareVersion = "2.6.4.1";
    info.MobilityCalibrationUser = kSource;
    const auto& c = diagnostics.characteristics;
    if (c.successfulCalibration) {
        VEXO_LOG_DEBUG(logger_) << "Writing meta data for mass recalibration.";
        info.MzCalibrationMode = storedCalibrationModeCode(c.calibrationModel);
        info.MzStandardDeviationPPM = c.standardDeviationPpm;
        info.ReferenceMassList = valueList(c.referenceListMz);
        const auto [lower, upper] = c.getCalibrantRtRange();
        info.MzCalibrationSpectrumDescription = rtRangeDescription(lower, upper);
        info.ReferencePeakMasses = c.refPeakMz;
        info.MassesPreviousCalibration = c.oldPeakMz;
        info.MassesCorrectedCalibration = c.newPeakMz;
        info.MeasuredMassPeakIntensities = c.largestPeakIntensity;
    }
    if (mobility && mobility->successfulCalibration) {
        VEXO_LOG_DEBUG(logger_) << "Writing meta data for mobility recalibration.";
        info.MobilityCalibrationDateTime = info.CalibrationDateTime;
        info.CalibrationMobilogramDescription =
            rtRangeDescription(mobility->calibrantRtRangeStart, mobility->calibrantRtRangeEnd);
        // Kept in 1/K0 units under its historical name: stored files are read that way.
        info.MobilityStandardDeviationPercent = mobility->standardDeviation;
        if (!referenceMobilityCCSList_.empty()) info.ReferenceMobilityList = valueList(referenceMobilityCCSList_);
        for (const auto& calibrant : mobility->calibrants) {
            // Skipping the whole calibrant keeps the four lists parallel: index i is the same
            // calibrant in each.
            if (!calibrant.measurement) continue;
            info.ReferencePeakMobilities.push_back(calibrant.refPeakOneOverK0);
            info.MeasuredMobilityPeakIntensities.push_back(calibrant.measurement->peakIntensity);
            info.MobilitiesPreviousCalibration.push_back(calibrant.measurement->oldPeakOneOverK0);
            info.MobilitiesCorrectedCalibration.push_back(calibrant.measurement->newPeakOneOverK0);
        }
    }
    return info;
}

// Returns the key of the new state. Nothing counts until commit() at the end; an exception before
// it unwinds the writer, and the rows added so far are rolled back while earlier states stay.
std::string WriteCalibration::write(
    const std::string& directory, const io::MsInputInfo& input, const io::nupf::ScanMetaDataMap& metadata,
    const LcmsCalibrationDiagnostics& diagnostics,
    const boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility) const {
    // Construction opens the store, making the file and its tables if needed, so these remain even
    // when the state fails later.
    io::calibration::CalibrationWriterSqlite writer(boost::filesystem::path(directory), kSource);
    writer.setEssentialCalibrationInformation(input.polarity == "negative",
                                              essentialInformation(diagnostics, mobility));
    if (diagnostics.lockMassDiagnostics && diagnostics.lockMassDiagnostics->isSuccessful()) {
        writeLockMass(logger_, *diagnostics.lockMassDiagnostics, writer);
    }
    const bool wmx = input.dataFormat == io::DataFormat::wmx;
    const bool ruv = input.dataFormat == io::DataFormat::ruv;
    std::uint64_t last = 0;
    // Relies on the map running in ascending id order: begin() is taken as the smallest id and the
    // last one visited as the largest.
    for (auto it = metadata.begin(); it != metadata.end(); ++it) {
        const auto& [id, frame] = *it;
        // With a first id of 5, frame 1 gets a copy of its calibration, and frames 2 to 4 are read
        // back with it too. A first id of 1 leaves no gap. A missing mass transformator is left to
        // the check below, which gives up the state.
        if (it == metadata.begin() && id > 1 && frame.mzTransformator) {
            VEXO_LOG_WARN(logger_) << "No trafo or metadata for frames #1-" << (id - 1)
                                   << ", substituting with first available trafo.";
            if (frame.mobilityTransformator) {
                writer.addFrameTransformators(1, *frame.mzTransformator, *frame.mobilityTransformator, true);
            } else {
                writer.addFrameMzTransformator(1, *frame.mzTransformator, true);
            }
        }
        VEXO_LOG_TRACE(logger_) << "Writing trafos for scanId " << id;
        const auto frameId = static_cast<std::int64_t>(id);
        if (!frame.mzTransformator) {
            raiseIoError(
                logger_, logging::Level::WARN,
                "Mass trafo is null for " + atRt(id, frame.retentionTime) + ". Not writing its trafos to calib file.");
        }
        // A mobility transformator is written whatever the format. Without one, wmx is an error,
        // ruv is complete with the mass part, and other formats aren't supported.
        if (frame.mobilityTransformator) {
            writer.addFrameTransformators(frameId, *frame.mzTransformator, *frame.mobilityTransformator, true);
        } else if (wmx) {
            raiseIoError(logger_, logging::Level::WARN, "Mobility trafo is null for " + atRt(id, frame.retentionTime));
        } else if (ruv) {
            writer.addFrameMzTransformator(frameId, *frame.mzTransformator, true);
        } else {
            raiseIoError(logger_, logging::Level::ERROR,
                         "Unsupported input file format '" + std::to_string(static_cast<int>(input.dataFormat)) + "'");
        }
        last = id;
    }
    // Frame ids of ion-mobility data may jump: the largest id bounds the frames too, so that no
    // frame of the new state lacks a calibration.
    const std::uint64_t lastOverall =
        std::max<std::uint64_t>(input.numberMsSpectra + input.numberMsmsSpectra, wmx ? largestFrameId(directory) : 0);
    // With last = 8 and lastOverall = 10, frames 9 and 10 copy frame 8. If the bound is at or
    // below the last id, there's nothing to add and the clone range would be empty or reversed.
    if (last < lastOverall) {
        writer.cloneFrameMzTransformator(static_cast<std::int64_t>(last), static_cast<std::int64_t>(last + 1),
                                         static_cast<std::int64_t>(lastOverall));
        // The loop above has made sure that a wmx frame has a mobility transformator to copy;
        // frames of other formats may have none.
        if (wmx) {
            writer.cloneMobilityTransformator(static_cast<std::int64_t>(last), static_cast<std::int64_t>(last + 1),
                                              static_cast<std::int64_t>(lastOverall));
        }
    }
    VEXO_LOG_TRACE(logger_) << "lastFrame = " << last << ", #MsFrames = " << input.numberMsSpectra
                            << ", #MsmsFrames = " << input.numberMsmsSpectra
                            << ", lastOverallFrameId = " << lastOverall;
    // Comes after the clones, so that a state becomes visible with its whole frame range or not at
    // all. The key is handed out after it.
    writer.commit();
    return writer.getCalibrationStateKey();
}

// Leaves output as a copy of input except for the selector: unchanged for empty metadata, the new
// state's after a write, and none after a failure or when nothing succeeded. Standard exceptions
// thrown while writing don't leave this method.
void WriteCalibration::process(const io::MsInputInfo& input, const io::nupf::ScanMetaDataMap& metadata,
                               const LcmsCalibrationDiagnostics& diagnostics,
                               const boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility,
                               io::MsInputInfo& output) const {
    const std::string directory = io::nupf::parentDirectory(input.fileName);
    output = input;
    if (metadata.empty()) {
        VEXO_LOG_INFO(logger_)
            << "Frame meta data is empty. Not writing new calibration state to calibration.sqlite file.";
        return;
    }
    VEXO_LOG_INFO(logger_) << "Trying to open " << directory << " in CalibrationWriterSqlite";
    try {
        if (!anythingRecalibrated(diagnostics, mobility)) {
            VEXO_LOG_INFO(logger_) << "Not writing calibration state because no recalibration was done successfully "
                                      "(mass, lock mass, mobility recalibration).";
            // A recalibration asked for: a user who reads only warnings learns that the run went
            // on with the calibration it had, and why.
            if (recalibrationAskedFor(diagnostics, mobility)) {
                VEXO_LOG_WARN(logger_) << input.analysisName
                                       << ": the recalibration asked for stored no calibration state; the run goes on "
                                          "with the instrument calibration: "
                                       << whyNothingRecalibrated(diagnostics, mobility) << ".";
            }
            // The input may have come with a selector, and the copy must not pass it on as the
            // result of this run.
            output.calibrationStateSelector.reset();
            return;
        }
        const std::string key = write(directory, input, metadata, diagnostics, mobility);
        output.calibrationStateSelector = io::calibration::CalibrationStateSelector::byUuid(key);
        VEXO_LOG_INFO(logger_) << "CalibrationWriter done for '" << input.analysisName << "', CalibrationStateId = '"
                               << key << "'";
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger_) << "Could not write calibration state for " << directory
                                << " using CalibrationWriterSqlite: " << e.what();
        if (callback != nullptr) {
            // The event carries the directory and the reason; whether the run goes on is decided
            // by the policy set for this event on the node.
            callback->reportEvent(nupf::ProcessingEvent(kIoError, directory + ": " + e.what()));
        }
        output.calibrationStateSelector.reset();
    }
}

}  // namespace vexo::nupf_calibration
