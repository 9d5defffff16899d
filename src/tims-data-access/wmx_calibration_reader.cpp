#include "vexo/io/tims/wmx_calibration_reader.hpp"

#include "vexo/calibration/constants/makers.hpp"
#include "vexo/calibration/interfaces/constants/functional_temperaturecompensation.hpp"
#include "vexo/calibration/transformation/CalibrationTransformatorFactory.hpp"
#include "vexo/calibration/transformation/MeasurementModeInfo.hpp"
#include "vexo/calibration/transformation/temperature_compensation.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/io/calibration/corrupt_data_error.hpp"
#include "vexo/sqlite/cppsqlite_tools.hpp"

#include <boost/format.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include <cmath>

namespace vexo::io::tims_calibration {

using vexo::io::calibration::CorruptDataError;
namespace cal = vexo::calibration;

ModelTableReader::ModelTableReader(boost::shared_ptr<CppSQLite3DB> db, const std::string& table, int numExtraColumns,
                                   const std::string& extraSelectList)
    : db_(std::move(db)), numExtra_(numExtraColumns) {
    CppSQLite3Query info = db_->execQuery("PRAGMA TABLE_INFO(" + table + ");");
    int rows = 0;
    for (; !info.eof(); info.nextRow()) ++rows;
    if (rows < 2 + 1) VEXO_THROW(std::runtime_error("Too few columns in table " + table));
    numCoefficients_ = rows - 2 - numExtraColumns;
    select_ = "SELECT c.Id, c.ModelType, " + extraSelectList;
    for (int i = 0; i < numCoefficients_; ++i) select_ += (i ? ", c.C" : "c.C") + std::to_string(i);
    select_ += " FROM " + table + " c WHERE c.Id = ";
}

bool ModelTableReader::readRow(std::int64_t id, CppSQLite3Query& query) const {
    query = db_->execQuery(select_ + std::to_string(id));
    return !query.eof() && !query.fieldIsNull(0);
}

namespace {

cal::ICalibrationTransformatorPtr mzTrafoTof(const CppSQLite3Query& q, int f, double delay, double timeBase) {
    double c[5];
    for (int k = 0; k < 5; ++k) c[k] = q.getFloatField(f + k, 0.0);
    auto physical = cal::makeConstantsPhysicalTOF(delay, timeBase);
    if (c[3] != 0.0 || c[4] != 0.0) {
        return cal::makeTransformatorTOF2Cubic(cal::makeConstantsFunctionalTOF2(c[0], c[1], c[2], c[3], c[4]), physical);
    }
    return cal::makeTransformatorTOFQuadratic(cal::makeConstantsFunctionalTOF1(c[0], c[1], c[2]), physical);
}

}  // namespace

WmxCalibrationReaderImpl::WmxCalibrationReaderImpl(boost::shared_ptr<CppSQLite3DB> db, bool mobilitySupported)
    : logger_(vexo::logging::Logger::getLogger("vexo.io.tims_calibration.WmxCalibrationReaderImpl")),
      db_(db),
      mzTable_(db, "MzCalibration", 6, "c.DigitizerTimebase, c.DigitizerDelay, c.T1, c.T2, c.dC1, c.dC2, ") {
    if (mobilitySupported) timsTable_ = std::make_unique<ModelTableReader>(db, "TimsCalibration", 0, "");
}

cal::ICalibrationTransformatorPtr WmxCalibrationReaderImpl::getMzTrafo(std::int64_t frameId,
                                                                       bool temperatureCompensation) const {
    CppSQLite3Query frame =
        db_->execQuery("SELECT MzCalibration, Polarity, T1, T2 FROM Frames WHERE Id=" + std::to_string(frameId));
    if (frame.eof()) {
        const std::string msg = "Frame " + std::to_string(frameId) + " does not exists or is missing MzCalibration/Polarity";
        VEXO_LOG_ERROR(logger_) << msg;
        VEXO_THROW(std::runtime_error(msg));
    }
    const std::int64_t calibId = frame.getInt64Field(0, 0);
    const std::string polarity = frame.getStringField(1, "");
    const std::vector<double> frameTemps{frame.getFloatField(2, 0.0), frame.getFloatField(3, 0.0)};
    if (polarity != "+" && polarity != "-") VEXO_THROW(std::runtime_error("Polarity has wrong format in WMX."));
    const std::uint8_t polarityCode = polarity == "-" ? 1 : 0;

    CppSQLite3Query row;
    if (!mzTable_.readRow(calibId, row)) return {};
    const int modelType = row.getIntField(1, 0);
    const double timeBase = row.getFloatField(2, 0.0);
    const double delay = row.getFloatField(3, 0.0);
    const std::vector<double> refTemps{row.getFloatField(4, 0.0), row.getFloatField(5, 0.0)};
    const double dC1 = row.getFloatField(6, 0.0), dC2 = row.getFloatField(7, 0.0);
    cal::ICalibrationTransformatorPtr trafo;
    if (modelType == 1) {
        trafo = mzTrafoTof(row, mzTable_.firstCoefficientColumn(), delay, timeBase);
    } else {
        // Model 2 (TOF with HPC correction) is read by the calibration store's row readers.
        VEXO_THROW(CorruptDataError((boost::format("Unknown m/z calibration model %d") % modelType).str()));
    }
    cal::TemperatureCompensationInfo info;
    info.temperatures = refTemps;
    info.correctionFactors = {dC1, dC2};
    info.compensationMode = cal::ICalibrationConstantsFunctionalTemperatureCompensation::TEMPERATURE_COMPENSATION_MULTIPLE;
    trafo = cal::addTemperatureCompensationInfo(trafo, info);
    if (temperatureCompensation) {
        if (!(dC1 == 0.0) || !(dC2 == 0.0)) {
            cal::performTemperatureCompensation(trafo, frameTemps);
        } else {
            VEXO_LOG_TRACE(logger_) << "Not performing temperature compensation, as coefficients are 0.0";
            auto functional = trafo->GetFunctionalConstants();
            auto tc = boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalTemperatureCompensation>(functional);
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

boost::optional<std::int64_t> readRefMzTrafoId(CppSQLite3DB& db, bool negativePolarity) {
    const char c = negativePolarity ? '-' : '+';
    const auto n = simpleCheckedOptionalQuery<int>(
        db, (boost::format("SELECT COUNT(DISTINCT MzCalibration) FROM frames WHERE Polarity = '%c'") % c).str());
    if (!n || *n == 0) return boost::none;
    if (*n > 1) {
        VEXO_THROW(std::runtime_error(
            "Multiple m/z calibrations available for specified polarity, no reference calibrator available."));
    }
    CppSQLite3Query q =
        db.execQuery((boost::format("SELECT Id FROM Frames WHERE Polarity = '%c' ORDER BY ROWID LIMIT 1") % c).str());
    if (q.eof()) return boost::none;
    return q.getInt64Field(0, 0);
}

cal::ICalibrationTransformatorPtr WmxCalibrationReaderImpl::getReferenceMzTrafo(bool negativePolarity) const {
    const auto id = readRefMzTrafoId(*db_, negativePolarity);
    if (!id) VEXO_THROW(std::runtime_error("No m/z calibration available for specified polarity."));
    return getMzTrafo(*id, false);
}

std::int64_t getMobCalibId(std::int64_t frameId, CppSQLite3DB& db, vexo::logging::Logger& logger) {
    try {
        return simpleCheckedQuery<std::int64_t>(db, "SELECT TimsCalibration FROM Frames WHERE Id=" + std::to_string(frameId));
    } catch (const std::exception&) {
        const std::string msg =
            (boost::format("Frame [%d] does not exist or is missing TimsCalibration") % frameId).str();
        VEXO_LOG_ERROR(logger) << msg;
        VEXO_THROW(std::runtime_error(msg));
    }
}

std::unique_ptr<cal::tims::ITransformator> readMobilityTrafo(std::int64_t id, const ModelTableReader& reader) {
    CppSQLite3Query row;
    if (!reader.readRow(id, row)) return {};
    const int modelType = row.getIntField(1, 0);
    if (modelType != 2) {
        VEXO_THROW(CorruptDataError((boost::format("Unknown TIMS calibration model %d") % modelType).str()));
    }
    const int f = reader.firstCoefficientColumn();
    auto asU16 = [&](int k) {
        return static_cast<int>(boost::numeric_cast<std::uint16_t>(row.getInt64Field(f + k, 0)));
    };
    const int ndelay = asU16(0);
    const int ncycles = asU16(1);
    const double vstart = row.getFloatField(f + 2, 0.0), vend = row.getFloatField(f + 3, 0.0);
    const double transit = row.getFloatField(f + 4, 0.0);
    const int degree = asU16(5);
    if (degree != 1) VEXO_THROW(CorruptDataError("LVR: unsupported degree != 1."));
    std::vector<double> coeffs;
    for (int k = 6; k < 10; ++k) coeffs.push_back(row.getFloatField(f + k, 0.0));
    cal::tims::LinearVoltageRamp ramp(ndelay, ncycles, vstart, vend);
    return cal::tims::makeLinearVoltageRampBasedTransformator(ramp, transit, coeffs);
}

std::unique_ptr<cal::tims::ITransformator> WmxCalibrationReaderImpl::getMobTrafo(std::int64_t frameId) const {
    if (!timsTable_) VEXO_THROW(std::runtime_error("Mobility calibration is not supported."));
    auto logger = logger_;
    return readMobilityTrafo(getMobCalibId(frameId, *db_, logger), *timsTable_);
}

boost::optional<std::string> WmxCalibrationReaderImpl::getCalibrationInfoString(bool negativePolarity,
                                                                                const std::string& keyName) const {
    const char c = negativePolarity ? '-' : '+';
    try {
        CppSQLite3Statement st = db_->compileStatement(
            std::string("SELECT Value FROM CalibrationInfo WHERE KeyPolarity='") + c + "' AND KeyName=?");
        st.bindString(1, keyName);
        CppSQLite3Query q = st.execQuery();
        if (q.eof() || q.fieldIsNull(0)) return boost::none;
        return std::string(q.getStringField(0, ""));
    } catch (const CppSQLite3Exception& e) {
        VEXO_THROW(CorruptDataError(
            (boost::format("SQLite error retrieving calibration info %s / %c: %s") % keyName % c % e.what()).str()));
    }
}

boost::optional<std::vector<unsigned char>> WmxCalibrationReaderImpl::getCalibrationInfoBlob(
    bool negativePolarity, const std::string& keyName) const {
    const char c = negativePolarity ? '-' : '+';
    try {
        CppSQLite3Statement st = db_->compileStatement(
            std::string("SELECT Value FROM CalibrationInfo WHERE KeyPolarity='") + c + "' AND KeyName=?");
        st.bindString(1, keyName);
        CppSQLite3Query q = st.execQuery();
        if (q.eof() || q.fieldIsNull(0)) return boost::none;
        int len = 0;
        const unsigned char* p = q.getBlobField("Value", len);
        return std::vector<unsigned char>(p, p + len);
    } catch (const CppSQLite3Exception& e) {
        VEXO_THROW(CorruptDataError(
            (boost::format("SQLite error retrieving calibration info %s / %c: %s") % keyName % c % e.what()).str()));
    }
}

}  // namespace vexo::io::tims_calibration
