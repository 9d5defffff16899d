// The older analysis format's half of the input description source.
#include "vexo/io/nupf/input_info_source.hpp"

#include "vexo/io/ruv2sql/error_context.hpp"
#include "vexo/io/ruv2sql/ruv2sql.hpp"
#include "vexo/io/ruv2sql/ruv2sql_tools.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <cmath>
#include <string>

namespace vexo::io::nupf {

using vexo::nupf::ProcessingEvent;

namespace {

// The instrument type, family and peak width model the cache's properties and FTMS variables give.
void describeInstrument(CppSQLite3DB& db, MsInputInfo& info, vexo::logging::Logger& logger) {
    // Both rows are required: if one is missing, execScalar() throws and readRuv() reports the
    // cache as damaged.
    const int family = db.execScalar("SELECT Value from Properties where Key = \"InstrumentFamily\"");
    const int revision = db.execScalar("SELECT Value from Properties where Key = \"InstrumentRevision\"");
    info.instrumentFamily = family;
    if (family == 512 || family == 513) {
        info.instrumentType = "FTMS";
        const FtmsVariables v = readFtmsVariables(db);
        // The width parameter shrinks as low mass and acquisition size grow: with low mass 100 and
        // acquisition size 1024 the denominator is 30,720,000 and the parameter 1024 / 30,720,000,
        // about 3.3e-5. A detection method other than 1 keeps the FTMS behaviour with parameter 0.
        const double denominator = v.lowMass * 300.0 * v.acquisitionSize;
        const double value = v.detectionMethod == 1 ? 1024.0 / denominator : 0.0;
        // A zero denominator and a result that is infinite or not a number are both turned away
        // here, so the FTMS branch below stores only finite parameters.
        if (v.detectionMethod == 1 && (denominator == 0.0 || !std::isfinite(value))) {
            // Without low mass or acquisition size the FTMS width model has no scale.
            VEXO_LOG_WARN(logger) << "No usable FTMS variables (MW_low = " << v.lowMass
                                  << ", TD = " << v.acquisitionSize << "), using the instrument's default peak width.";
            info.peakWidthEstimation = vexo::algorithm::makePeakWidthEstimation(family, revision);
        } else {
            info.peakWidthEstimation.behavior = vexo::algorithm::PeakWidthBehavior::ftmw;
            info.peakWidthEstimation.parameter = value;
        }
    } else {
        info.instrumentType = "oTOF";
        info.peakWidthEstimation = vexo::algorithm::makePeakWidthEstimation(family, revision);
    }
}

// The calibration segments marked in the acquisition, with their retention-time ranges.
std::vector<CalibrationSegment> readCalibrationSegments(CppSQLite3DB& db) {
    // Works in two steps: the permanent name is translated into this data set's variable number,
    // then the value of that variable is read per segment. If the name is not listed, the result
    // is empty, which is not an error.
    std::vector<CalibrationSegment> segments;
    auto q = db.execQuery("SELECT Variable from SupportedVariables where PermanentName = \"Calibration_MarkSegment\"");
    if (!q.eof() && !q.fieldIsNull(0)) {
        const auto variable = q.getInt64Field(0);
        // The number has been copied out by now, so the first statement can be released before the
        // next query starts.
        q.finalize();
        auto rows = db.execQuery(
            "SELECT s.segment, min(s.Rt), max(s.Rt), acq.Value from Spectra s join PerSegAcqKeyVariables acq on "
            "acq.Segment = s.Segment where Variable = " +
            std::to_string(variable) + " group by s.Segment");
        // One row per segment: spectra from 0.5 to 60.2 in segment 1 with the value 1 give the
        // entry 1, 0.5, 60.2, true. A segment without spectra does not appear, because the join
        // starts from them.
        for (; !rows.eof(); rows.nextRow()) {
            segments.push_back(CalibrationSegment{rows.getIntField(0), rows.getFloatField(1), rows.getFloatField(2),
                                                  rows.getIntField(3) != 0});
        }
    }
    return segments;
}

}  // namespace

// Turns each kind of failure into its declared event through report() instead of throwing, so
// produce() goes on and returns true. `info` then keeps whatever readRuvCache() had filled before
// it failed. Exception types not listed here still reach the caller.
void InputInfoSource::readRuv(MsInputInfo& info) {
    // Failures of this format are reported, and the item is still produced.
    try {
        readRuvCache(info);
    } catch (const ProcessingEvent& e) {
        // Events thrown on purpose inside readRuvCache(), such as the one for missing MS1 spectra,
        // take the same route as the library's errors and keep their name and detail.
        report(e.name, e.detail);
    } catch (const Ruv2SqlFileNotFoundError& e) {
        report("FileDoesntExist", describeFileError(e, fileName_));
    } catch (const Ruv2SqlCannotOpenFileError& e) {
        report("FileCannotOpen", describeFileError(e, fileName_));
    } catch (const Ruv2SqlFileFormatError& e) {
        report("DataCorrupt", describeDataSetError(e, fileName_));
    } catch (const Ruv2SqlCacheError& e) {
        report("FileCannotWriteCache", describeCacheError(e, fileName_));
    } catch (const CppSQLite3Exception& e) {
        // The cache lacks a table or row: it is damaged, and built again once removed.
        report("DataCorrupt", fileName_ + ": SQLite cache: " + e.errorMessage() +
                                  " (the cache is damaged: remove it to have it built again from the data set)");
    }
}

void InputInfoSource::readRuvCache(MsInputInfo& info) {
    VEXO_LOG_DEBUG(logger_) << "Opening with Ruv2Sql...";
    Ruv2Sql::CalibrationPrefs calibration;
    calibration.selector = selector_;
    // The variables are requested by name when the data set is opened. readCalibrationSegments()
    // later looks up "Calibration_MarkSegment" by the same spelling, so both places have to be
    // changed together.
    Ruv2Sql ruv(
        boost::filesystem::path(fileName_), calibration,
        Ruv2Sql::VariablesPrefs{1, {"MSMS_FragmentationMode_Act", "MW_low", "TD", "DM", "Calibration_MarkSegment"}});
    const auto db = ruv.getDatabase();
    if (!db) throw ProcessingEvent("FileCannotOpen", fileName_);
    // As for wmx, pinning needs the opened data set, and the flag below is taken from the pinned
    // selector.
    info.calibrationStateSelector = vexo::io::calibration::pinCalibrationStateSelector(selector_, ruv, logger_);
    info.noStoredCalibrationState = vexo::io::calibration::isFirstOrLast(info.calibrationStateSelector);
    info.dataFormat = DataFormat::ruv;

    info.numberMsmsSpectra = static_cast<std::uint64_t>(countSpectraFromSqliteCache(*db, 2, 1));
    info.numberMsSpectra = static_cast<std::uint64_t>(countSpectraFromSqliteCache(*db, 0, 0));
    // This ends the reading before type, polarity and instrument are filled; the MS/MS count set
    // above remains in the item.
    if (info.numberMsSpectra == 0) {
        VEXO_LOG_ERROR(logger_) << "No MS1 spectra in ruv file '" << fileName_ << "'";
        throw ProcessingEvent("DataCorrupt", fileName_);
    }
    // This format yields only type 2 or 0; the DORIX type 8 is set for wmx data alone.
    info.msmsType = info.numberMsmsSpectra != 0 ? 2 : 0;
    // Only informative: a cache that cannot tell leaves it empty.
    try {
        // The widest range over the matching acquisition keys: ranges 50 to 1000 and 100 to 1500
        // give 50 to 1500. An aggregate query returns a row even when nothing matches, with NULL
        // in it, so the null checks are what keeps the limits unset.
        auto q = db->execQuery(
            "SELECT MIN(MzAcqRangeLower), MAX(MzAcqRangeUpper) FROM Spectra LEFT JOIN AcquisitionKeys WHERE "
            "Spectra.AcquisitionKey = AcquisitionKeys.Id AND MsLevel = 0 AND LineIndexID NOT NULL;");
        if (!q.eof() && !q.fieldIsNull(0)) info.lowestMz = q.getFloatField(0);
        if (!q.eof() && !q.fieldIsNull(1)) info.highestMz = q.getFloatField(1);
    } catch (const CppSQLite3Exception&) {
    }

    const int polarity = readPolarityFromSqliteCache(*db);
    // Only the codes 0 and 1 set a polarity. Mixed and unknown codes are passed to report() and
    // leave the field as it was, and the rest of the description is still read if report()
    // returns.
    switch (polarity) {
        case 0:
            VEXO_LOG_DEBUG(logger_) << "Positive polarity ('" << fileName_ << "')";
            info.polarity = "positive";
            break;
        case 1:
            VEXO_LOG_DEBUG(logger_) << "Negative polarity ('" << fileName_ << "')";
            info.polarity = "negative";
            break;
        case 2:
            VEXO_LOG_ERROR(logger_) << "Non-constant polarity.";
            report("UnsuitableData:Polarity", fileName_);
            break;
        default:
            VEXO_LOG_ERROR(logger_) << "Non-standard polarity: " << polarity;
            report("UnsuitableData:Polarity", fileName_);
            break;
    }

    // Set to a fixed value here, whereas the wmx reader looks it up in the metadata.
    info.denoised = false;
    describeInstrument(*db, info, logger_);
    VEXO_LOG_DEBUG(logger_) << "Detected instrument type '" << info.instrumentType << "'";

    info.calibrationSegments = readCalibrationSegments(*db);
    {
        auto q = db->execQuery("SELECT Value from Properties where Key = \"SampleName\"");
        // The sample name is optional: a missing row or a NULL leaves it unchanged.
        if (!q.eof() && !q.fieldIsNull(0)) info.sampleName = q.fieldValue(0);
    }
}

}  // namespace vexo::io::nupf
