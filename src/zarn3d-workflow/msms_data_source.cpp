/*
 * Reads the MS/MS spectra of one acquisition, one for each process call, and turns reader failures
 * into node events. The first call opens the file, checks the content of its SQLite database,
 * compares the spectrum count with the expected one and hands the reader to an
 * IncrementalMSMSReader; the calls after it pull the next spectrum. Both classes share that reader
 * through a shared_ptr, and a null reader_ in MSMSDataSource makes the next call open the file
 * again. setParameters has to come first because it also decides whether the source starts
 * exhausted, and callback must be set before a spectrum is read.
 */
#include "vexo/zarn/zarn3d-workflow/msms_data_source.hpp"

#include "vexo/zarn/zarn3d-workflow/events.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/io/ruv2sql/error_context.hpp"
#include "vexo/io/ruv2sql/errors.hpp"
#include "vexo/io/ruv2sql/ruv2sql.hpp"
#include "vexo/io/ruv2sql/ruv2sql_tools.hpp"
#include "vexo/io/sequential-peaklist-reader/ruv.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <boost/filesystem/path.hpp>

#include <stdexcept>

namespace vexo::zarn {

namespace events = zarn3d_events;
using nupf::ProcessingEvent;

// ---------------------------------------------------------------------------------------------
// IncrementalMSMSReader

IncrementalMSMSReader::IncrementalMSMSReader()
    : logger_(logging::Logger::getLogger("vexo.io.sequential_peaklist_readers.msms_incremental_reader")) {}

void IncrementalMSMSReader::declareParameters(nupf::ParameterSet& set) {
    // The default is an empty pointer, which produce answers with an exception, so a reader must
    // be set before the first spectrum is pulled.
    set.addParameter("reader", "Configured reader instance.", boost::any(std::shared_ptr<MsmsReader>()), true);
}

void IncrementalMSMSReader::setParameters(const nupf::IParameterSet& set) {
    reader_ = set.getParameterValue<std::shared_ptr<MsmsReader>>("reader");
}

bool IncrementalMSMSReader::produce(algorithm::MsmsPeaklist& peaks, double& retentionTime,
                                    algorithm::PrecursorInfo& precursor, nupf::IMetaData&) {
    if (!reader_) VEXO_THROW(std::runtime_error("No reader instance supplied."));
    if (callback == nullptr) VEXO_THROW(std::runtime_error("Progress/cancel not initialized."));
    const auto total = static_cast<std::uint64_t>(reader_->getNumberOfSpectra());
    VEXO_LOG_TRACE(logger_) << "The supplied SequentialPeaklistReader offers " << total << " spectra.";
    // Returning here leaves the peak list, retention time and precursor as the caller passed them.
    if (callback->isCancelled() || reader_->eof()) return false;
    ++read_;
    VEXO_LOG_TRACE(logger_) << "Reading spectrum " << read_ << "/" << total;
    reader_->getCurrentPeaklist(peaks);
    precursor = reader_->getPrecursorInfo();
    // read_ was raised just before, so the reading order counts from 1.
    precursor.readingOrder = read_;
    retentionTime = reader_->getRetentionTime();
    VEXO_LOG_DEBUG(logger_) << "Peaklist contains " << peaks.size() << " peaks.";
    // Both counts are integers, so they are converted before dividing: 3 of 12 spectra report
    // 0.25, where an integer division would give 0.
    callback->reportProgress(static_cast<double>(read_) / static_cast<double>(total));
    // Advancing comes last because the peak list, precursor and retention time above all belong to
    // the reader's current spectrum. It also lets the caller see eof right after the last spectrum
    // was delivered.
    reader_->next();
    return true;
}

// ---------------------------------------------------------------------------------------------
// MSMSDataSource

MSMSDataSource::MSMSDataSource() : logger_(logging::Logger::getLogger("vexo.zarn.MsmsSource")) {}
MSMSDataSource::~MSMSDataSource() = default;

void MSMSDataSource::declareParameters(nupf::ParameterSet& set) {
    set.addParameter("filename", "LC-MS map file name.", boost::any(std::string()), true);
    set.addParameter("enable", "turn msms reading on or off", boost::any(true), false);
    set.addParameter("expectedSpectra",
                     "(hidden) number of MS/MS spectra the run is set up for; -1: not compared with the data",
                     boost::any(-1), false);
}

void MSMSDataSource::declareEvents(std::set<std::string>& list) {
    for (const char* name : events::kMsmsSourceEvents) list.insert(name);
}

void MSMSDataSource::setParameters(const nupf::IParameterSet& set) {
    fileName_ = set.getParameterValue<std::string>("filename");
    enable_ = set.getParameterValue<bool>("enable");
    expectedSpectra_ = set.getParameterValue<int>("expectedSpectra");
    // A source that is switched off or expects 0 spectra is exhausted from the start, so a loop
    // that tests isExhausted first never opens the file.
    exhausted_ = nothingToRead();
}

void MSMSDataSource::reset() {
    reader_.reset();
    exhausted_ = nothingToRead();
}

void MSMSDataSource::process(const OptionalCalibrationState& selector, algorithm::PrecursorInfo& precursor,
                             algorithm::MsmsPeaklist& peaks) {
    if (nothingToRead()) {
        exhausted_ = true;
        return;
    }
    // Each handler drops reader_ before throwing, so a later call starts with a fresh open instead
    // of continuing with a reader that failed midway. Errors of the file layer become node events
    // that name the file.
    try {
        if (!reader_) open(selector);
        readOne(precursor, peaks);
    } catch (const ProcessingEvent&) {
        reader_.reset();
        // Events raised by open or readOne already carry their final kind and text and go on
        // unchanged.
        throw;
    } catch (const io::Ruv2SqlFileNotFoundError& e) {
        reader_.reset();
        VEXO_THROW(ProcessingEvent(events::kFileDoesntExist, io::describeFileError(e, fileName_)));
    } catch (const io::Ruv2SqlCannotOpenFileError& e) {
        reader_.reset();
        VEXO_THROW(ProcessingEvent(events::kFileCannotOpen, io::describeFileError(e, fileName_)));
    } catch (const io::Ruv2SqlCalibrationStateError& e) {
        reader_.reset();
        VEXO_THROW(ProcessingEvent(events::kFileCannotOpen, fileName_ + ": " + e.what()));
    } catch (const io::Ruv2SqlFileFormatError& e) {
        reader_.reset();
        VEXO_LOG_ERROR(logger_) << "Corrupt data in '" << fileName_ << "': " << e.what();
        VEXO_THROW(ProcessingEvent(events::kDataCorrupt, io::describeDataSetError(e, fileName_)));
    } catch (const io::Ruv2SqlCacheError& e) {
        reader_.reset();
        VEXO_THROW(ProcessingEvent(events::kFileCannotWriteCache, io::describeCacheError(e, fileName_)));
    } catch (const CppSQLite3Exception& e) {
        reader_.reset();
        VEXO_LOG_ERROR(logger_) << e.what();
        VEXO_THROW(ProcessingEvent(events::kDataCorrupt, fileName_ + ": SQLite cache: " + e.errorMessage()));
    }
}

void MSMSDataSource::open(const OptionalCalibrationState& selector) {
    VEXO_LOG_INFO(logger_) << "Trying to open " << fileName_;
    const auto variables = io::ftmsReaderVariables({"MSMS_FragmentationMode_Act"});
    io::Ruv2Sql::CalibrationPrefs calibration;
    calibration.selector = selector;
    if (selector) {
        VEXO_LOG_DEBUG(logger_) << "Using calibration state '" << selector->describe() << "' to read Msms spectra.";
    } else {
        VEXO_LOG_DEBUG(logger_) << "Calibration state empty, using instrument calibration to read Msms spectra.";
    }
    io::Ruv2Sql ruv(boost::filesystem::path(fileName_), calibration, variables);
    {
        // The handle lives only in this block, so it is gone before ruv is moved into the reader.
        const auto db = ruv.getDatabase();
        if (!db) VEXO_THROW(std::runtime_error("The SQLite cache has no connection."));
        checkSuitability(*db);
    }
    auto reader = std::make_shared<MsmsReader>(std::move(ruv), 2, 1);
    compareWithExpected(reader->getNumberOfSpectra());
    // Assigned only after both checks have passed: process takes a non-null reader_ to mean that
    // the acquisition is open and accepted.
    reader_ = std::move(reader);
    // The reader algorithm keeps its reader for the whole file: configured once, not for every spectrum.
    auto algorithm = std::make_shared<IncrementalMSMSReader>();
    nupf::ParameterSet set("");
    IncrementalMSMSReader::declareParameters(set);
    set.setParameterValue("reader", boost::any(reader_));
    algorithm->setParameters(set);
    readerAlgorithm_ = std::move(algorithm);
}

void MSMSDataSource::checkSuitability(CppSQLite3DB& db) {
    // The WHERE clause compares the joined key, so spectra without a matching AcquisitionKeys row
    // drop out despite the LEFT JOIN.
    const char* const where =
        " FROM Spectra LEFT JOIN AcquisitionKeys WHERE Spectra.AcquisitionKey = AcquisitionKeys.Id AND MsLevel = 1 "
        "AND LineIndexID NOT NULL";
    // No such spectra is only worth a warning. The mode check must then be skipped, as it would
    // count 0 distinct modes and reject the data.
    if (db.execScalar(std::string("SELECT COUNT(*)") + where + " AND ScanMode = 2", 0) == 0) {
        VEXO_LOG_WARN(logger_) << "RUV does not contain MS^2 line spectra with ScanMode = 2. No precursor assignments "
                                  "will be calculated.";
    } else if (db.execScalar(std::string("SELECT COUNT(DISTINCT AcquisitionMode)") + where + " AND ScanMode = 2;", 0) !=
               1) {
        VEXO_LOG_ERROR(logger_) << "Non-constant AcquisitionMode.";
        VEXO_THROW(ProcessingEvent(events::kUnsuitableData, ""));
    }
    // The inner MAX and MIN aggregate over the rows, the outer two-argument MAX picks the larger
    // spread. Lower limits all at 100 and upper limits from 1600 to 1650 give max(0, 50) = 50, far
    // above the 0.01 allowed. ScanMode is not restricted here.
    auto q = db.execQuery(std::string("SELECT MAX(MAX(MzAcqRangeLower)-MIN(MzAcqRangeLower), "
                                      "MAX(MzAcqRangeUpper)-MIN(MzAcqRangeUpper))") +
                          where + ";");
    const double spread = q.eof() ? 0.0 : q.getFloatField(0, 0.0);
    q.finalize();
    VEXO_LOG_DEBUG(logger_) << "Mass acquisition range varies by " << spread << " Da.";
    if (spread > 0.01) {
        VEXO_LOG_ERROR(logger_) << "Mass acquisition range varies too much between spectra (by " << spread << ").";
        VEXO_THROW(ProcessingEvent(events::kUnsuitableData, ""));
    }
    VEXO_LOG_INFO(logger_) << "RUV file okay, data content seems to be suitable for Zarn MsmsSource.";
}

void MSMSDataSource::compareWithExpected(std::int64_t available) {
    // With 100 expected, 120 available raise the event, while 90 log a warning that 10 are
    // skipped.
    if (expectedSpectra_ < 0 || available == expectedSpectra_) return;
    const std::string text = "'" + fileName_ + "': " + std::to_string(available) +
                             " MS/MS spectra to read, run set up for " + std::to_string(expectedSpectra_);
    if (available > expectedSpectra_) {
        VEXO_LOG_ERROR(logger_) << text;
        VEXO_THROW(ProcessingEvent(events::kMsmsReaderError, text));
    }
    VEXO_LOG_WARN(logger_) << text << "; " << (expectedSpectra_ - available)
                           << " MS/MS spectra of the run are skipped.";
}

void MSMSDataSource::readOne(algorithm::PrecursorInfo& precursor, algorithm::MsmsPeaklist& peaks) {
    if (!readerAlgorithm_) {
        VEXO_LOG_ERROR(logger_) << "Reader algorithm has not been instantiated. Aborting.";
        exhausted_ = true;
        reader_.reset();
        VEXO_THROW(ProcessingEvent(events::kMsmsReaderError, "Could not initialize reader for '" + fileName_ + "'"));
    }
    // Passed on for each spectrum, so a callback exchanged between two calls takes effect; produce
    // throws when it is null.
    readerAlgorithm_->callback = callback;
    double retentionTime = 0.0;
    nupf::DummyMetaData metaData;
    if (readerAlgorithm_->produce(peaks, retentionTime, precursor, metaData)) {
        VEXO_LOG_DEBUG(logger_) << "Read msms spectrum #" << precursor.precursorId;
    }
    // The call that delivered the last spectrum (or found none) ends production: the node then
    // emits no further, empty chunk.
    if (reader_->eof() || nupf::cancelled(callback)) {
        exhausted_ = true;
        reader_.reset();
    }
}

}  // namespace vexo::zarn
