/*
 * Loads line spectra from a RUV data set into an LC-MS map, and reads the precursors of its MSMS
 * spectra into a list. For the map, ReadMsData checks the SQLite cache with a few queries, hands
 * the opened data set to a line spectrum reader and lets LCMSMapReader pull the spectra through
 * readLCMSMap, with optional denoising. The reader is a forward cursor shared by these steps, so
 * whatever needs its first spectrum must run before the map is read. PrecursorInfoSource walks a
 * reader of its own. Both nodes turn reader exceptions into ProcessingEvents and tell the
 * callback, if there is one, about lesser problems.
 */
#include "vexo/io/nupf/read_ms_data.hpp"

#include "vexo/algorithm/denoising/lcms_online_denoising.hpp"
#include "vexo/diag/resource_shortage.hpp"
#include "vexo/io/ruv2sql/error_context.hpp"
#include "vexo/io/ruv2sql/ruv2sql.hpp"
#include "vexo/io/sequential-peaklist-reader/ruv.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/format.hpp>

#include <iterator>
#include <stdexcept>

namespace vexo::io::nupf {

using vexo::algorithm::LCMSMap;
using vexo::algorithm::NoiseIntensityDistributionProperties;
using vexo::algorithm::PeakList;
using vexo::nupf::ProcessingEvent;
namespace tags = vexo::algorithm::tags;

namespace {
// Shared by LCMSMapReader and ReadMsData, which both declare trafosWithTemperatureInfo.
const char* const temperatureHelp =
    "Set true if you read trafos and they are used to calculate a new mass transformation. In that case, a "
    "temperature compensation is added if available, which is slower.";

// Meant for COUNT queries: without GROUP BY they yield one row even if no spectrum matches, so
// there is a number to return.
int intQuery(CppSQLite3DB& db, const char* sql) { return db.execScalar(sql); }

// Refuses a cache whose MS^1 line spectra cannot make one LC-MS map (too few, mixed polarity or
// acquisition mode); warns when their mass acquisition range varies.
void checkLcmsSuitability(CppSQLite3DB& db, const std::string& fileName, vexo::logging::Logger& logger,
                          vexo::nupf::IAlgorithmCallback* callback) {
    // Throws after logging, so a check further down can rely on the ones above it having passed.
    // The event names used here must also appear in ReadMsData's declareEvents.
    const auto fail = [&](const std::string& event, const std::string& message) {
        VEXO_LOG_ERROR(logger) << message;
        throw ProcessingEvent(event, message);
    };
    // The WHERE clause compares AcquisitionKeys.Id, which is NULL for a spectrum without a
    // matching key, so such spectra drop out and the LEFT JOIN acts as an inner join. One matching
    // spectrum gives 1 < 2 and is refused; two pass.
    if (intQuery(db,
                 "SELECT COUNT(*) FROM Spectra LEFT JOIN AcquisitionKeys WHERE Spectra.AcquisitionKey = "
                 "AcquisitionKeys.Id AND MsLevel = 0 AND LineIndexID NOT NULL AND ScanMode = 0") < 2) {
        fail("LineSpectraMissing",
             "RUV must contain at least two MS^1 line spectra with ScanMode=0. ('" + fileName + "')");
    }
    // COUNT(DISTINCT) ignores NULL. Two polarities give 2 and are refused, and so is a data set
    // whose matching spectra all have a NULL polarity, which gives 0.
    if (intQuery(db,
                 "SELECT COUNT(DISTINCT Polarity) FROM Spectra LEFT JOIN AcquisitionKeys WHERE "
                 "Spectra.AcquisitionKey = AcquisitionKeys.Id AND MsLevel = 0 AND LineIndexID NOT NULL AND "
                 "ScanMode = 0;") != 1) {
        fail("UnsuitableData", "Non-constant polarity. ('" + fileName + "')");
    }
    if (intQuery(db,
                 "SELECT COUNT(DISTINCT AcquisitionMode) FROM Spectra LEFT JOIN AcquisitionKeys WHERE "
                 "Spectra.AcquisitionKey = AcquisitionKeys.Id AND MsLevel = 0 AND LineIndexID NOT NULL AND "
                 "ScanMode = 0;") != 1) {
        fail("UnsuitableData", "Non-constant AcquisitionMode. ('" + fileName + "')");
    }
    {
        // Aggregates without GROUP BY return a single row, so one step of the query is enough to
        // get all four limits.
        auto q = db.execQuery(
            "SELECT MAX(MzAcqRangeLower), MIN(MzAcqRangeLower), MAX(MzAcqRangeUpper), MIN(MzAcqRangeUpper) FROM "
            "Spectra LEFT JOIN AcquisitionKeys WHERE Spectra.AcquisitionKey = AcquisitionKeys.Id AND MsLevel = 0 "
            "AND LineIndexID NOT NULL;");
        if (!q.eof()) {
            const double dLower = q.getFloatField(0) - q.getFloatField(1);
            const double dUpper = q.getFloatField(2) - q.getFloatField(3);
            // Lower limits of 100.0 and 101.5 differ by 1.5 and trigger the warning; a difference
            // of exactly 1.0 does not. Unlike the checks above, this one lets the read go on.
            if (dLower > 1.0 || dUpper > 1.0) {
                const std::string m = (boost::format("Mass acquisition range varies too much between spectra "
                                                     "(max(MzAcqRangeLower)-min(MzAcqRangeLower) = %f, "
                                                     "max(MzAcqRangeUpper)-min(MzAcqRangeUpper) = %f) for '%s')") %
                                       dLower % dUpper % fileName)
                                          .str();
                VEXO_LOG_WARN(logger) << m;
                if (callback != nullptr) callback->reportEvent(ProcessingEvent("MassAcquisitionRangeVaries", m));
            }
        }
    }
}
}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// LCMSMapReader

void LCMSMapReader::declareParameters(vexo::nupf::ParameterSet& set) {
    // The default is an empty pointer of the type setParameters asks for. It allows the parameter
    // to be declared before a reader exists; produce throws if none was set by then.
    set.addParameter("reader", "Configured reader instance.", boost::any(std::shared_ptr<LineSpectrumReader>()), false);
    set.addParameter("rt_min", "Read in only [rt_min,rt_max].", boost::any(0.0), false);
    set.addParameter("rt_max", "Read in only [rt_min,rt_max].", boost::any(std::numeric_limits<double>::max()), false);
    set.addParameter("enableDenoising", "Enable online denoising while reading data", boost::any(false), false);
    set.addParameter("trafosWithTemperatureInfo", temperatureHelp, boost::any(true), false);
}

// Leaves produced_ alone, so new parameters do not make an instance that has already delivered its
// map deliver another.
void LCMSMapReader::setParameters(const vexo::nupf::IParameterSet& set) {
    reader_ = set.getParameterValue<std::shared_ptr<LineSpectrumReader>>("reader");
    rtMin_ = set.getParameterValue<double>("rt_min");
    rtMax_ = set.getParameterValue<double>("rt_max");
    enableDenoising_ = set.getParameterValue<bool>("enableDenoising");
    trafosWithTemperatureInfo_ = set.getParameterValue<bool>("trafosWithTemperatureInfo");
}

// Delivers one map per instance: once a read has completed, further calls return false and leave
// map and noise untouched. A false result can also mean cancellation, in which case map may hold a
// partial read.
bool LCMSMapReader::produce(LCMSMap& map, std::vector<NoiseIntensityDistributionProperties>& noise,
                            vexo::nupf::IMetaData&) {
    if (!reader_) VEXO_THROW(std::runtime_error("No reader instance supplied."));
    if (produced_) return false;
    map = readLCMSMap(*reader_, enableDenoising_, trafosWithTemperatureInfo_, noise, rtMin_, rtMax_, callback);
    // readLCMSMap returns its unfinished map on cancellation without any sign of it, so the
    // callback is asked again here. A cancellation that arrives just after the last spectrum also
    // discards the result, and produced_ stays false.
    if (vexo::nupf::cancelled(callback)) return false;
    produced_ = true;
    return true;
}

// Walks the reader from its current position and adds one row for each spectrum with a retention
// time in [rtMin, rtMax]. With denoising, rows are first added as placeholders and get their
// retention times and peaks after the loop. Noise properties are appended to the caller's vector,
// which is not cleared first.
LCMSMap readLCMSMap(LineSpectrumReader& reader, bool enableDenoising, bool withTemperatureInfo,
                    std::vector<NoiseIntensityDistributionProperties>& noise, double rtMin, double rtMax,
                    vexo::nupf::IAlgorithmCallback* callback) {
    const auto logger = vexo::logging::Logger::getLogger("vexo.io.LCMSMapReader");
    const auto count = static_cast<std::uint64_t>(reader.getNumberOfSpectra());
    VEXO_LOG_TRACE(logger) << "The supplied SequentialPeaklistReader offers " << count << " spectra.";

    using PeaksOut = std::back_insert_iterator<std::vector<PeakList>>;
    using RtOut = std::back_insert_iterator<std::vector<float>>;
    using NoiseOut = std::back_insert_iterator<std::vector<NoiseIntensityDistributionProperties>>;
    using Denoiser = vexo::algorithm::LCMSOnlineDenoising<PeakList, float, PeaksOut, RtOut, NoiseOut>;
    // The denoiser writes into these two vectors through back inserters. They are declared before
    // it so that they outlive it.
    std::vector<PeakList> denoisedPeaks;
    std::vector<float> denoisedRts;
    std::unique_ptr<Denoiser> denoiser;
    if (enableDenoising) {
        denoiser = std::make_unique<Denoiser>(vexo::logging::Logger::getLogger("vexo.algorithm.LcmsOnlineDenoising"), 2,
                                              8.0, 2.0, 0.02, std::back_inserter(denoisedPeaks),
                                              std::back_inserter(denoisedRts), std::back_inserter(noise));
        denoiser->init();
    }

    LCMSMap map;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (vexo::nupf::cancelled(callback)) return map;
        // Running out of spectra before count is reached is an error, not a short result.
        if (reader.eof()) VEXO_THROW(std::runtime_error("premature EOF"));
        const double x = reader.getRetentionTime();
        // Relies on spectra arriving in ascending retention time, as the first one beyond rtMax
        // ends the read. With a range of [10, 20] and times 5, 10, 20, 21, the spectrum at 5 is
        // skipped, those at 10 and 20 are kept and 21 stops the loop.
        if (x > rtMax) break;
        if (x >= rtMin) {
            VEXO_LOG_TRACE(logger) << "Reading spectrum " << i << "/" << count;
            PeakList peaks;
            reader.getCurrentPeaklist(peaks);
            VEXO_LOG_TRACE(logger) << "Peaklist contains " << peaks.size() << " peaks. (before denoising)";
            // The id and the transformator belong to the reader's current spectrum, so they must
            // be fetched before next() moves on.
            const auto spectrumId = static_cast<std::uint64_t>(reader.getSpectrumId());
            const auto trafo = reader.getTransformator(withTemperatureInfo);
            if (denoiser) {
                denoiser->submit(peaks, static_cast<float>(x));
                // Keeps index, id and transformator in reading order while the denoiser works on
                // the peaks. The index i is the position in the reader, not the row: if the first
                // spectrum lies before rtMin, row 0 carries index 1.
                map.push_back(0.0f, i, spectrumId, PeakList(), trafo);
            } else {
                map.push_back(static_cast<float>(x), i, spectrumId, std::move(peaks), trafo);
            }
            // Progress follows the position in the reader: with 4 spectra, finishing i = 1 reports
            // 0.5. Spectra before rtMin report nothing, and a stop at rtMax can leave the last
            // value below 1.
            if (callback != nullptr) callback->reportProgress(static_cast<double>(i + 1) / static_cast<double>(count));
        }
        // Also reached for spectra before rtMin; without it the loop would look at the same
        // spectrum again.
        reader.next();
    }
    if (denoiser) {
        // Must come before the two output vectors are measured and moved from, as it can still add
        // to them.
        denoiser->finalProcessing();
        if (!denoisedPeaks.empty() && !denoisedRts.empty()) {
            // Row r takes entry r of both vectors, so both must be exactly as long as the map.
            // With 10 rows and 9 retention times the copy below would read past the end, so this
            // throws instead. The pairing also relies on the denoiser emitting spectra in the
            // order they were submitted.
            for (std::size_t n : {denoisedRts.size(), denoisedPeaks.size()}) {
                if (n != map.size()) {
                    VEXO_THROW(std::invalid_argument(
                        "Range size does not match TableC size: range.size() = " + std::to_string(n) +
                        " and table size = " + std::to_string(map.size())));
                }
            }
            auto& rt = map.getColumn<tags::RT>();
            auto& peaks = map.getColumn<tags::Peaklist>();
            for (std::size_t r = 0; r < map.size(); ++r) {
                rt[r] = denoisedRts[r];
                peaks[r] = std::move(denoisedPeaks[r]);
            }
        }
    }
    return map;
}

// ---------------------------------------------------------------------------------------------------------------
// ReadMsData

ReadMsData<LCMSMap>::ReadMsData() : logger_(vexo::logging::Logger::getLogger("vexo.io.nupf.ReadMsData")) {}

// Denoising is on by default here but off in LCMSMapReader; read() passes this node's value on, so
// this default decides.
void ReadMsData<LCMSMap>::declareParameters(vexo::nupf::ParameterSet& set) {
    set.addParameter("enableDenoising", "turn denoising on/off", boost::any(true), false);
    set.addParameter("trafosWithTemperatureInfo", temperatureHelp, boost::any(true), false);
}

// Covers the events thrown by process and checkLcmsSuitability as well as those merely reported to
// the callback. A new event name in either needs an entry here.
void ReadMsData<LCMSMap>::declareEvents(std::set<std::string>& events) {
    events.insert({"FileDoesntExist", "FileCannotOpen", "FileCannotWriteCache", "DataCorrupt",
                   "ReferenceTransformatorMissing", "EmptyLcmsMap", "LineSpectraMissing", "UnsuitableData",
                   "MassAcquisitionRangeVaries", "ReaderException"});
}

void ReadMsData<LCMSMap>::setParameters(const vexo::nupf::IParameterSet& set) {
    enableDenoising_ = set.getParameterValue<bool>("enableDenoising");
    trafosWithTemperatureInfo_ = set.getParameterValue<bool>("trafosWithTemperatureInfo");
}

// Runs read() and translates its exceptions into the declared events. Handlers are tried from top
// to bottom, so the specific errors must stay above std::exception, which would otherwise turn
// them into ReaderException.
void ReadMsData<LCMSMap>::process(const MsInputInfo& info, LCMSMap& map, ConstTransformatorPtr& reference) {
    const std::string& fileName = info.fileName;
    VEXO_LOG_INFO(logger_) << "Trying to open '" << fileName << "' with denoising "
                           << (enableDenoising_ ? "enabled" : "disabled");
    try {
        read(info, map, reference);
    } catch (const ProcessingEvent&) {
        // Events from the suitability check already carry their name and message and pass through
        // unchanged.
        throw;
    } catch (const Ruv2SqlFileNotFoundError& e) {
        throw ProcessingEvent("FileDoesntExist", describeFileError(e, fileName));
    } catch (const Ruv2SqlCannotOpenFileError& e) {
        throw ProcessingEvent("FileCannotOpen", describeFileError(e, fileName));
    } catch (const Ruv2SqlFileFormatError& e) {
        VEXO_LOG_ERROR(logger_) << "Corrupt data in '" << fileName << "': " << e.what();
        throw ProcessingEvent("DataCorrupt", describeDataSetError(e, fileName));
    } catch (const Ruv2SqlCacheError& e) {
        vexo::diag::noteShortageOf(e);  // SQLite's "out of memory" while writing the cache
        throw ProcessingEvent("FileCannotWriteCache", describeCacheError(e, fileName));
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger_) << "Exception reading file " << fileName << ": " << e.what();
        VEXO_LOG_ERROR(logger_) << "boost::diagnostic_information() = " << boost::diagnostic_information(e);
        vexo::diag::noteShortageOf(e);
        throw ProcessingEvent("ReaderException", describeDataSetError(e, fileName));
    }
}

// Checks the data set, picks the reference transformator and then fills the map. Exceptions leave
// from here untranslated; process gives them their event names.
void ReadMsData<LCMSMap>::read(const MsInputInfo& info, LCMSMap& map, ConstTransformatorPtr& reference) {
    const std::string& fileName = info.fileName;
    Ruv2Sql::CalibrationPrefs calibration;
    calibration.selector = selectorForReading(info);
    Ruv2Sql ruv(boost::filesystem::path(fileName), calibration, vexo::io::ftmsReaderVariables());
    auto db = ruv.getDatabase();
    if (!db) VEXO_THROW(std::runtime_error("The SQLite cache has no connection."));

    // Runs before any spectrum is read, so unsuitable data is refused early and map is left as the
    // caller passed it.
    checkLcmsSuitability(*db, fileName, logger_, callback);
    VEXO_LOG_DEBUG(logger_) << "RUV file okay, data content seems to be suitable as lcms input ('" << fileName << "')";

    // Gives up the local database handle before ruv is moved into the reader, so it is not held
    // during the read.
    db.reset();
    // Shared because the map reader keeps a pointer to it as a parameter while this method goes on
    // using it for the reference transformator.
    auto reader = std::make_shared<LineSpectrumReader>(std::move(ruv), 0, 0);

    vexo::nupf::ParameterSet set("");
    // Declaring comes first, then the values are overwritten. rt_min and rt_max keep their
    // defaults, so the read has no practical upper limit.
    LCMSMapReader::declareParameters(set);
    set.setParameterValue("reader", boost::any(reader));
    set.setParameterValue("enableDenoising", boost::any(enableDenoising_));
    set.setParameterValue("trafosWithTemperatureInfo", boost::any(trafosWithTemperatureInfo_));
    LCMSMapReader mapReader;
    mapReader.setParameters(set);
    // Without this, the inner reader could neither see a cancellation nor report progress.
    mapReader.callback = callback;

    // Clears what an earlier call may have left, so with a calibration state selector the caller
    // gets a null reference.
    reference.reset();
    if (info.calibrationStateSelector) {
        VEXO_LOG_DEBUG(logger_)
            << "CalibrationStateSelector is set, masses are recalibrated already, not setting output reference trafo.";
    } else {
        VEXO_LOG_DEBUG(logger_)
            << "No calibrationStateSelector is set, reading reference trafo for later recalibration.";
        // A failure here does not end the read: reference stays null and the fallback below takes
        // over.
        try {
            reference = reader->getReferenceTransformator();
        } catch (const std::exception&) {
            if (callback != nullptr) callback->reportEvent(ProcessingEvent("ReferenceTransformatorMissing", fileName));
        }
        if (!reference) {
            VEXO_LOG_WARN(logger_) << "No reference transformator could be read. Using getTransformator instead...";
            if (callback != nullptr) callback->reportEvent(ProcessingEvent("ReferenceTransformatorMissing", fileName));
            // Must run before produce(), while the reader still stands on its first spectrum; that
            // spectrum's transformator then serves as the reference. Temperature compensation is
            // requested here whatever trafosWithTemperatureInfo_ says.
            reference = reader->getTransformator(true);
        }
    }

    // Required by produce() but not passed on; the noise properties end with this method.
    std::vector<NoiseIntensityDistributionProperties> noise;
    vexo::nupf::DummyMetaData meta;
    if (!mapReader.produce(map, noise, meta)) {
        // Without denoising, the rows read before a cancellation are complete and stay in the map.
        if (enableDenoising_) {
            // Rows of a cancelled denoising run have neither retention time nor peaks.
            map.clear();
        }
        VEXO_LOG_WARN(logger_) << "LcmsMapReader did not produce a result. (Was canceled or called multiple times?)";
        // Reported, not thrown, so process returns normally after a cancellation.
        if (callback != nullptr) callback->reportEvent(ProcessingEvent("EmptyLcmsMap", fileName));
    }
}

}  // namespace vexo::io::nupf

namespace vexo::zarn {

using vexo::nupf::ProcessingEvent;

PrecursorInfoSource::PrecursorInfoSource()
    : logger_(vexo::logging::Logger::getLogger("vexo.zarn.PrecursorInfoSource")) {}

void PrecursorInfoSource::declareEvents(std::set<std::string>& events) {
    events.insert({"FileDoesntExist", "FileCannotOpen", "FileCannotWriteCache", "DataCorrupt", "LineSpectraMissing",
                   "UnsuitableData"});
}

// Appends one entry per spectrum the reader yields; entries already in the list stay. A failure to
// open is reported through the callback if there is one, while the failures handled after that are
// always thrown.
void PrecursorInfoSource::process(const vexo::io::MsInputInfo& info,
                                  std::vector<vexo::algorithm::PrecursorInfo>& precursors) {
    // Skips opening the file altogether, so even a missing file raises no event here.
    if (info.numberMsmsSpectra == 0) return;
    const std::string& fileName = info.fileName;
    VEXO_LOG_INFO(logger_) << "Trying to open " << fileName << " to read Msms info.";
    if (info.calibrationStateSelector) {
        VEXO_LOG_INFO(logger_) << "Using calibration from calibration state selector '"
                               << info.calibrationStateSelector->describe() << "'";
    } else {
        VEXO_LOG_INFO(logger_) << "Calibration state selector is empty, using instrument calibration from wmx.";
    }
    // Declared outside the try block because opening and reading have separate handlers and the
    // reader must survive the first block.
    std::unique_ptr<vexo::io::nupf::LineSpectrumReader> reader;
    try {
        vexo::io::Ruv2Sql::CalibrationPrefs calibration;
        calibration.selector = vexo::io::nupf::selectorForReading(info);
        reader =
            std::make_unique<vexo::io::nupf::LineSpectrumReader>(boost::filesystem::path(fileName), calibration, 2, 1);
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger_) << "Could not open analysis '" << fileName
                                << "' in SequentialPeaklistReaderRUV: " << e.what();
        vexo::diag::noteShortageOf(e);
        // Whatever std::exception stopped the opening, the event is FileCannotOpen, also when the
        // file was not found. With a callback the method then returns normally and the list is
        // unchanged, so the caller learns of the failure from the event alone.
        if (callback == nullptr) throw ProcessingEvent("FileCannotOpen", fileName);
        callback->reportEvent(ProcessingEvent("FileCannotOpen", fileName));
        return;
    }
    try {
        const auto n = reader->getNumberOfSpectra();
        if (n > 0) {
            VEXO_LOG_DEBUG(logger_) << "Will read " << n << " precursors from " << fileName;
            // The end of the stream decides how many entries are read; n serves as a guard against
            // an empty reader and for the log.
            for (; !reader->eof(); reader->next()) {
                auto p = reader->getPrecursorInfo();
                // Logged before the move below, which may empty p.
                VEXO_LOG_TRACE(logger_) << p.toString();
                precursors.push_back(std::move(p));
            }
        }
    } catch (const vexo::io::Ruv2SqlFileNotFoundError& e) {
        // From here on the exceptions come from reading an opened data set. Precursors appended
        // before the failure remain in the caller's list, so a caller that catches the event must
        // not take them for a full result.
        throw ProcessingEvent("FileDoesntExist", vexo::io::describeFileError(e, fileName));
    } catch (const vexo::io::Ruv2SqlCannotOpenFileError& e) {
        throw ProcessingEvent("FileCannotOpen", vexo::io::describeFileError(e, fileName));
    } catch (const vexo::io::Ruv2SqlFileFormatError& e) {
        VEXO_LOG_ERROR(logger_) << "Corrupt data in '" << fileName << "': " << e.what();
        throw ProcessingEvent("DataCorrupt", vexo::io::describeDataSetError(e, fileName));
    } catch (const vexo::io::Ruv2SqlCacheError& e) {
        vexo::diag::noteShortageOf(e);
        throw ProcessingEvent("FileCannotWriteCache", vexo::io::describeCacheError(e, fileName));
    } catch (const CppSQLite3Exception& e) {
        // A precursor list cut short by a damaged cache is no result.
        VEXO_LOG_ERROR(logger_) << e.what();
        vexo::diag::noteShortageOf(e);
        throw ProcessingEvent("DataCorrupt", fileName + ": SQLite cache: " + e.errorMessage());
    }
    // Counts the whole list: if it held 3 entries on entry and 5 were read, this logs 8.
    VEXO_LOG_DEBUG(logger_) << "Extracted " << precursors.size() << " triggers (PrecursorInfos).";
}

}  // namespace vexo::zarn
