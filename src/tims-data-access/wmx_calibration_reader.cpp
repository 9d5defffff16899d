/*
 * Turns calibration rows of an analysis database into transformators for m/z and mobility. A frame
 * id leads to the calibration id in Frames, that id to a row read through a table reader, and the
 * row's model type decides which coefficients are read and how. The m/z path then attaches or
 * applies temperature compensation, and the reference path picks a representative frame and reuses
 * the m/z path. A calibration id without a row gives an empty pointer for the caller to handle,
 * while a missing frame, an unknown model or implausible row values throw.
 */
#include "vexo/io/tims/wmx_calibration_reader.hpp"

#include "vexo/calibration/interfaces/constants/functional_temperaturecompensation.hpp"
#include "vexo/calibration/transformation/MeasurementModeInfo.hpp"
#include "vexo/calibration/transformation/temperature_compensation.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/io/calibration/corrupt_data_error.hpp"
#include "vexo/sqlite/cppsqlite_tools.hpp"

#include <fmt/format.h>

#include <utility>

namespace vexo::io::tims_calibration {

using vexo::io::calibration::CorruptDataError;
namespace cal = vexo::calibration;

namespace {

/// The connection as the calibration tables hold it, sharing ownership.
std::shared_ptr<CppSQLite3DB> stdShared(const boost::shared_ptr<CppSQLite3DB>& db) {
    // The deleter frees nothing itself: it holds a copy of the boost pointer and drops that share,
    // so the connection lives as long as either kind of pointer refers to it.
    return std::shared_ptr<CppSQLite3DB>(db.get(), [keep = db](CppSQLite3DB*) mutable { keep.reset(); });
}

// The model type is column 1 and the six extra columns requested for MzCalibration fill 2 to 7, so
// its coefficients begin at 2 + 6 = 8. Adding an extra column to that list means raising this
// number too.
constexpr int kMzFirstCoefficient = 8;
// TimsCalibration is read without extra columns, so its coefficients follow the model type
// directly.
constexpr int kMobFirstCoefficient = 2;

}  // namespace

// The extra columns must keep the order in which getMzTrafo reads them by position:
// c.DigitizerTimebase is column 2, c.T1 column 4 and c.dC2 column 7.
WmxCalibrationReaderImpl::WmxCalibrationReaderImpl(boost::shared_ptr<CppSQLite3DB> db, bool mobilitySupported)
    : logger_(vexo::logging::Logger::getLogger("vexo.io.tims_calibration.WmxCalibrationReaderImpl")),
      db_(db),
      mzTable_(stdShared(db), "MzCalibration", 6, "c.DigitizerTimebase, c.DigitizerDelay, c.T1, c.T2, c.dC1, c.dC2, ",
               boost::none) {
    // Without mobility support timsTable_ stays null, which getMobTrafo takes as the sign to
    // throw.
    if (mobilitySupported) {
        timsTable_ = std::make_unique<vexo::io::calibration::CalibrationTableReader>(stdShared(db), "TimsCalibration",
                                                                                     0, "", boost::none);
    }
}

// Combines two rows: the frame supplies polarity and its own temperatures, the calibration row
// supplies the model, its coefficients and the reference temperatures.
cal::ICalibrationTransformatorPtr WmxCalibrationReaderImpl::getMzTrafo(std::int64_t frameId,
                                                                       bool temperatureCompensation) const {
    CppSQLite3Statement statement =
        db_->compileStatement("SELECT MzCalibration, Polarity, T1, T2 FROM Frames WHERE Id=?");
    statement.bindInt64(1, frameId);
    CppSQLite3Query frame = statement.execQuery();
    if (frame.eof()) {
        const std::string msg =
            "Frame " + std::to_string(frameId) + " does not exists or is missing MzCalibration/Polarity";
        VEXO_LOG_ERROR(logger_) << msg;
        VEXO_THROW(std::runtime_error(msg));
    }
    const std::int64_t calibId = frame.getInt64Field(0, 0);
    const std::string polarity = frame.getStringField(1, "");
    const std::vector<double> frameTemps{frame.getFloatField(2, 0.0), frame.getFloatField(3, 0.0)};
    // A null polarity has been read as an empty text and is refused here as well.
    if (polarity != "+" && polarity != "-") VEXO_THROW(std::runtime_error("Polarity has wrong format in WMX."));
    const std::uint8_t polarityCode = polarity == "-" ? 1 : 0;

    CppSQLite3Query row;
    // An empty result means that the calibration table has no such row; WmxReader turns it into an
    // error that names the frame.
    if (!mzTable_.readRow(calibId, row)) return {};
    const int modelType = row.getIntField(1, 0);
    const double timeBase = row.getFloatField(2, 0.0);
    const double delay = row.getFloatField(3, 0.0);
    const std::vector<double> refTemps{row.getFloatField(4, 0.0), row.getFloatField(5, 0.0)};
    const double dC1 = row.getFloatField(6, 0.0), dC2 = row.getFloatField(7, 0.0);
    cal::ICalibrationTransformatorPtr trafo;
    // Both models take their coefficients from the same first column; the type decides how the row
    // is interpreted, so an unknown type can't be read at all.
    if (modelType == 1) {
        trafo = vexo::io::calibration::getMzTrafoTof(row, kMzFirstCoefficient, delay, timeBase);
    } else if (modelType == 2) {
        try {
            trafo = vexo::io::calibration::getMzTrafoTofHpc(row, kMzFirstCoefficient, delay, timeBase);
        } catch (const CppSQLite3Exception& e) {
            // The model reads coefficients past the columns the row has.
            VEXO_THROW(
                CorruptDataError(fmt::format("MzCalibration row {}: model type 2 (TOF with HPC polynomial) "
                                             "needs more coefficients than the row's {} columns ({})",
                                             calibId, row.numFields(), e.errorMessage())));
        }
    } else {
        VEXO_THROW(CorruptDataError(fmt::format("Unknown m/z calibration model {}", modelType)));
    }
    // The reference temperatures and factors are attached whether or not compensation is wanted,
    // so the transformator carries them in both cases.
    cal::TemperatureCompensationInfo info;
    info.temperatures = refTemps;
    info.correctionFactors = {dC1, dC2};
    info.compensationMode =
        cal::ICalibrationConstantsFunctionalTemperatureCompensation::TEMPERATURE_COMPENSATION_MULTIPLE;
    trafo = cal::addTemperatureCompensationInfo(trafo, info);
    if (temperatureCompensation) {
        // One factor other than zero is enough to compensate: dC1 = 0 with dC2 = 0.5 takes this
        // branch. The negated comparison also sends NaN here, as NaN == 0.0 is false.
        if (!(dC1 == 0.0) || !(dC2 == 0.0)) {
            cal::performTemperatureCompensation(trafo, frameTemps);
        } else {
            VEXO_LOG_TRACE(logger_) << "Not performing temperature compensation, as coefficients are 0.0";
            // With both factors zero there is nothing to compute, but the frame's temperatures
            // still replace the reference ones in the constants. Constants of another type fail
            // the cast and are left as they are.
            auto functional = trafo->GetFunctionalConstants();
            auto tc =
                boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalTemperatureCompensation>(functional);
            if (tc) {
                tc->SetTemperatures(frameTemps);
                tc->SetCompensationMode(
                    cal::ICalibrationConstantsFunctionalTemperatureCompensation::TEMPERATURE_COMPENSATION_MULTIPLE);
                trafo->SetFunctionalConstants(tc);
            }
        }
    } else {
        trafo->SetMeasurementModeInfo(cal::makeMeasurementModeInfo(2, polarityCode, 0, 0));
    }
    return trafo;
}

// Returns the id of a frame, not of a calibration, because getReferenceMzTrafo passes it on to
// getMzTrafo. COUNT(DISTINCT) skips nulls: calibrations 3, 3, 3 count as one and are accepted, 3
// and 4 count as two and throw, and no frames of the polarity give none.
boost::optional<std::int64_t> readRefMzTrafoId(CppSQLite3DB& db, bool negativePolarity) {
    const BoundSql polarity = BoundSql::value(negativePolarity ? "-" : "+");
    const BoundSql count = BoundSql("SELECT COUNT(DISTINCT MzCalibration) FROM frames WHERE Polarity = ") + polarity;
    CppSQLite3Statement counting = count.compile(db);
    const auto n = simpleCheckedOptionalQuery<int>(counting, count.shown());
    if (!n || *n == 0) return boost::none;
    if (*n > 1) {
        VEXO_THROW(std::runtime_error(
            "Multiple m/z calibrations available for specified polarity, no reference calibrator available."));
    }
    CppSQLite3Statement first =
        (BoundSql("SELECT Id FROM Frames WHERE Polarity = ") + polarity + " ORDER BY ROWID LIMIT 1").compile(db);
    CppSQLite3Query q = first.execQuery();
    if (q.eof()) return boost::none;
    return q.getInt64Field(0, 0);
}

cal::ICalibrationTransformatorPtr WmxCalibrationReaderImpl::getReferenceMzTrafo(bool negativePolarity) const {
    const auto id = readRefMzTrafoId(*db_, negativePolarity);
    if (!id) VEXO_THROW(std::runtime_error("No m/z calibration available for specified polarity."));
    // The reference stands for a whole polarity, so it isn't compensated to the temperatures of
    // the one frame it was found through.
    return getMzTrafo(*id, false);
}

// Whatever fails inside, be it the query or its result, is logged and rethrown as one message that
// names the frame; the original reason is not kept.
std::int64_t getMobCalibId(std::int64_t frameId, CppSQLite3DB& db, vexo::logging::Logger& logger) {
    try {
        CppSQLite3Statement statement = db.compileStatement("SELECT TimsCalibration FROM Frames WHERE Id=?");
        statement.bindInt64(1, frameId);
        return simpleCheckedQuery<std::int64_t>(statement,
                                                fmt::format("SELECT TimsCalibration FROM Frames WHERE Id={}", frameId));
    } catch (const std::exception&) {
        const std::string msg = fmt::format("Frame [{}] does not exist or is missing TimsCalibration", frameId);
        VEXO_LOG_ERROR(logger) << msg;
        VEXO_THROW(std::runtime_error(msg));
    }
}

std::unique_ptr<cal::tims::ITransformator> readMobilityTrafo(
    std::int64_t id, const vexo::io::calibration::CalibrationTableReader& reader) {
    CppSQLite3Query row;
    if (!reader.readRow(id, row)) return {};
    const int modelType = row.getIntField(1, 0);
    if (modelType != 2) {
        VEXO_THROW(CorruptDataError(fmt::format("Unknown TIMS calibration model {}", modelType)));
    }
    // The ramp's delay and cycle count and the degree are 16-bit counts.
    for (const int column : {kMobFirstCoefficient, kMobFirstCoefficient + 1, kMobFirstCoefficient + 5}) {
        const std::int64_t value = row.getInt64Field(column, 0);
        if (value < 0 || value > 65535) {
            VEXO_THROW(CorruptDataError(fmt::format("TimsCalibration {}: {} {} is no count from 0 to 65535.", id,
                                                    row.fieldName(column), row.getStringField(column, "NULL"))));
        }
    }
    // A ramp or coefficients that make no mobility scale are damaged data of this row.
    try {
        return vexo::io::calibration::getMobTrafoLvrT4T3(row, kMobFirstCoefficient);
    } catch (const std::exception& e) {
        VEXO_THROW(CorruptDataError(fmt::format("TimsCalibration {}: {}", id, e.what())));
    }
}

std::unique_ptr<cal::tims::ITransformator> WmxCalibrationReaderImpl::getMobTrafo(std::int64_t frameId) const {
    if (!timsTable_) VEXO_THROW(std::runtime_error("Mobility calibration is not supported."));
    // This method is const while getMobCalibId takes the logger by non-const reference, hence the
    // local copy.
    auto logger = logger_;
    return readMobilityTrafo(getMobCalibId(frameId, *db_, logger), *timsTable_);
}

namespace {

/// `read` applied to the CalibrationInfo value of the key for the polarity; none
/// without a row or for NULL. The polarity and key name are bound, never spliced into the SQL.
template <class Read>
auto readCalibrationInfo(CppSQLite3DB& db, bool negativePolarity, const std::string& keyName, Read read)
    -> boost::optional<decltype(read(std::declval<CppSQLite3Query&>()))> {
    const char c = negativePolarity ? '-' : '+';
    try {
        CppSQLite3Statement st =
            db.compileStatement("SELECT Value FROM CalibrationInfo WHERE KeyPolarity=? AND KeyName=?");
        st.bindString(1, std::string(1, c));
        st.bindString(2, keyName);
        CppSQLite3Query q = st.execQuery();
        if (q.eof() || q.fieldIsNull(0)) return boost::none;
        // The callback runs while the query is still open and inside the try block, so it must
        // copy what it needs, and its SQLite errors are reported as corrupt data too.
        return read(q);
    } catch (const CppSQLite3Exception& e) {
        VEXO_THROW(CorruptDataError(
            fmt::format("SQLite error retrieving calibration info {} / {}: {}", keyName, c, e.what())));
    }
}

}  // namespace

boost::optional<std::string> WmxCalibrationReaderImpl::getCalibrationInfoString(bool negativePolarity,
                                                                                const std::string& keyName) const {
    return readCalibrationInfo(*db_, negativePolarity, keyName,
                               [](CppSQLite3Query& q) { return std::string(q.getStringField(0, "")); });
}

boost::optional<std::vector<unsigned char>> WmxCalibrationReaderImpl::getCalibrationInfoBlob(
    bool negativePolarity, const std::string& keyName) const {
    return readCalibrationInfo(*db_, negativePolarity, keyName, [](CppSQLite3Query& q) {
        int len = 0;
        // The pointer belongs to the query, so the bytes are copied into the vector. An empty blob
        // that isn't null gives an empty vector, distinct from none.
        const unsigned char* p = q.getBlobField("Value", len);
        return std::vector<unsigned char>(p, p + len);
    });
}

}  // namespace vexo::io::tims_calibration
