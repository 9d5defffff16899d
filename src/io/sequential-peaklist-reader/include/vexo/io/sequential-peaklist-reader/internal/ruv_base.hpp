#pragma once
// Selection, iteration, arrays, transformators and precursor information of the
// sequential peak-list reader over the SQLite cache of an older-format data set.

#include <vexo/algorithm/precursor_info.hpp>
#include <vexo/algorithm/spectral-characteristics/peak_width_estimation.hpp>
#include <vexo/calibration/interfaces/transformator.hpp>
#include <vexo/datastructures/table/table.hpp>
#include <vexo/datastructures/table/tags.hpp>
#include <vexo/diag/stack_trace.hpp>
#include <vexo/io/ruv2sql/ruv2sql.hpp>
#include <vexo/io/ruv2sql/ruv2sql_tools.hpp>
#include <vexo/logging/logger.hpp>
#include <vexo/sqlite/cppsqlite3.hpp>

#include <boost/lexical_cast.hpp>
#include <boost/optional.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexo::io {

namespace ruv_reader_detail {
namespace tags = vexo::algorithm::tags;

template <class Tag>
struct Column;
template <>
struct Column<tags::MZ> {
    static constexpr const char* name = "LineMZId";
};
template <>
struct Column<tags::Index> {
    static constexpr const char* name = "LineIndexId";
};
template <>
struct Column<tags::Intensity> {
    static constexpr const char* name = "LineIntensityId";
};
template <>
struct Column<tags::FWHM<tags::MZ>> {
    static constexpr const char* name = "LineIndexWidthId";
};
}  // namespace ruv_reader_detail

template <class Table, class Derived>
class Ruv2SqlBasedSequentialPeaklistReader {
public:
    Ruv2SqlBasedSequentialPeaklistReader(const Ruv2SqlBasedSequentialPeaklistReader&) = delete;
    Ruv2SqlBasedSequentialPeaklistReader& operator=(const Ruv2SqlBasedSequentialPeaklistReader&) = delete;

    std::int64_t getNumberOfSpectra() const { return numberOfSpectra_; }
    bool eof() const { return spectra_.eof(); }

    void next() {
        throwIfEof();
        spectra_.nextRow();
        if (precursors_) precursors_->nextRow();
        raw_.reset();
    }

    void throwIfEof() const {
        if (spectra_.eof()) VEXO_THROW(std::runtime_error("EOF. There is no 'current spectrum'."));
    }

    double getRetentionTime() const {
        throwIfEof();
        return spectra_.getFloatField(0, 0.0);
    }

    std::int64_t getSpectrumId() const {
        throwIfEof();
        return spectra_.getInt64Field(5, 0);
    }

    /// The array id of the tag's column for the current spectrum; 0 when the cache holds none.
    template <class Tag>
    std::uint64_t getArrayId() {
        const std::string sql = std::string("SELECT ") + ruv_reader_detail::Column<Tag>::name + " FROM Spectra " +
                                currentSpectrumCondition();
        auto q = database_->execQuery(sql);
        if (q.eof()) VEXO_THROW(std::runtime_error("getArrayId(): SQL Query unsuccessful."));
        if (q.fieldIsNull(0)) return 0;
        return boost::lexical_cast<std::uint64_t>(q.getStringField(0));
    }

    void getCurrentPeaklist(Table& out) {
        throwIfEof();
        buildTable(out);
    }

    TransformatorPtr getTransformator(bool withTemperatureCompensation) {
        throwIfEof();
        return derived_->ruv2sql().getTransformatorForSpectrum(static_cast<std::uint64_t>(getSpectrumId()),
                                                               withTemperatureCompensation);
    }

    TransformatorPtr getRawTransformator() {
        throwIfEof();
        if (!raw_) {
            auto q = database_->execQuery("SELECT TransformatorId FROM Spectra " + currentSpectrumCondition());
            if (q.eof()) VEXO_THROW(std::runtime_error("getRawTransformator(): SQL Query unsuccessful."));
            if (q.fieldIsNull(0))
                VEXO_THROW(std::runtime_error("Spectrum " + std::to_string(getSpectrumId()) +
                                              " has no stored transformator."));
            const auto id = boost::lexical_cast<std::uint64_t>(q.getStringField(0));
            q.finalize();
            raw_ = derived_->ruv2sql().getRawTransformator(id);
            if (!raw_) throwNoTransformator(getSpectrumId());
        }
        return raw_;
    }

    /// The precursor of the current MS/MS spectrum.
    vexo::algorithm::PrecursorInfo getPrecursorInfo() {
        throwIfEof();
        if (!precursors_ || precursors_->eof())
            VEXO_THROW(std::runtime_error(
                "Unexpected error: EOF in precursor info table. Number of precursor info line != number of spectra."));
        auto& p = *precursors_;
        const std::int64_t number = p.getInt64Field(0, 0);
        if (number != getSpectrumId())
            VEXO_THROW(std::runtime_error("Precursor row of spectrum " + std::to_string(number) +
                                          " does not belong to the current spectrum " +
                                          std::to_string(getSpectrumId()) + "."));
        if (p.fieldIsNull(4))
            VEXO_LOG_ERROR(logger_) << "Precursor #" << number << ": isolation m/z is NULL.";
        double mz = p.getFloatField(4, 0.0);
        const auto raw = getRawTransformator();
        const double index = raw->MassToDIndex(mz);
        const auto current = getTransformator(false);
        if (!raw->IsEqual(current)) mz = current->DIndexToMass(index);
        int mode = -1;
        switch (p.getIntField(7, 0)) {
            case 0: mode = 1; break;
            case 1: mode = 2; break;
            default: VEXO_LOG_WARN(logger_) << "Precursor #" << number << ": unknown fragmentation mode.";
        }
        const double width = p.getFloatField(5, 0.0);
        int charge = p.getIntField(3, 0);
        if (p.getIntField(6, 0) == 1 && charge > 0) charge = -charge;
        vexo::algorithm::PrecursorInfo info;
        info.precursorId = static_cast<std::uint64_t>(number);
        info.retentionTime = p.getFloatField(1, 0.0);
        info.collisionEnergy = std::fabs(p.getFloatField(2, 0.0));
        info.charge = charge;
        info.monoisotopicMz = mz;
        info.isolationMz = mz;
        info.isolationIndex = index;
        info.isolationWindow = {mz - width * 0.5, mz + width * 0.5};
        info.fragmentationMode = mode;
        return info;
    }

protected:
    Ruv2SqlBasedSequentialPeaklistReader()
        : logger_(vexo::logging::Logger::getLogger("vexo.io.SequentialPeaklistReaderRuvBase")) {}
    ~Ruv2SqlBasedSequentialPeaklistReader() = default;

    std::string currentSpectrumCondition() const {
        throwIfEof();
        return "WHERE Spectra.Id = " + std::to_string(spectra_.getInt64Field(5, 0));
    }

    /// The opening; CppSQLite3Exception is logged on the derived logger and passed on.
    void open(Derived* derived, std::uint8_t scanMode, std::uint8_t msLevel) {
        try {
            database_ = derived->ruv2sql().getDatabase();
            raw_.reset();
            derived_ = derived;
            const std::string c =
                " LEFT JOIN AcquisitionKeys ak WHERE AcquisitionKey = ak.Id AND LineIndexId NOT NULL AND ak.MsLevel = " +
                std::to_string(int(msLevel)) + " AND ak.ScanMode = " + std::to_string(int(scanMode));
            std::string countSql, spectraSql;
            if (msLevel == 0) {
                countSql = "SELECT count(*) FROM Spectra sp " + c;
                spectraSql = "SELECT  sp.Rt as Rt, ak.Polarity, ak.ScanMode, ak.AcquisitionMode, ak.MSLevel, sp.Id  "
                             "FROM Spectra sp " +
                             c + " ORDER BY Rt, sp.Id";
            } else if (scanMode == 2) {
                std::string f = ", -1 FragmentationMode ";
                {
                    auto q = database_->execQuery(
                        "SELECT Variable FROM SupportedVariables WHERE PermanentName='MSMS_FragmentationMode_Act'");
                    if (!q.eof())
                        f = ", MAX(case when psv.Variable = " + std::string(q.getStringField(0)) +
                            " then psv.Value end) FragmentationMode ";
                }
                const std::string p =
                    "( SELECT psv.Spectrum, sp.RT, sp.Id, sp.AcquisitionKey, LineIndexId,MAX(case when psv.Variable= 5 "
                    "then psv.Value end) CollisionEnergy, MAX(case when psv.Variable= 6 then psv.Value end) "
                    "ChargeState, MAX(case when psv.Variable = 7 then psv.Value end) IsolationMz, MAX(case when "
                    "psv.Variable = 8 then psv.Value end) IsolationWidth " +
                    f +
                    "FROM PerSpectrumVariables psv JOIN Spectra sp on sp.Id = psv.Spectrum WHERE sp.parent not NULL "
                    "GROUP BY psv.Spectrum) pci";
                precursors_ = database_->execQuery(
                    "SELECT Spectrum, RT, CollisionEnergy, ChargeState, IsolationMz, IsolationWidth, Polarity, "
                    "FragmentationMode FROM " +
                    p + c + " ORDER BY RT, Spectrum");
                countSql = "SELECT count(*) FROM " + p + c;
                spectraSql = "SELECT  pci.Rt, ak.Polarity, ak.ScanMode, ak.AcquisitionMode, ak.MSLevel, pci.Id  FROM " +
                             p + c + " ORDER BY Rt, pci.Id";
            } else {
                VEXO_THROW(std::invalid_argument("The sequential reader serves MS1 spectra of scan mode 0 and MS/MS "
                                                 "spectra of scan mode 2 only."));
            }
            numberOfSpectra_ = database_->execScalar(countSql, 0);
            spectra_ = database_->execQuery(spectraSql);
            instrumentFamily_ = readInstrumentFamilyFromSqliteCache(*database_);
            instrumentRevision_ =
                database_->execScalar("SELECT Value from Properties where Key = \"InstrumentRevision\"", 0);
            if (instrumentFamily_ == 512 || instrumentFamily_ == 513) ftms_ = readFtmsVariables(*database_);
            VEXO_LOG_DEBUG(logger_) << "RUV file opened successfully. Found " << numberOfSpectra_
                                    << " line spectra with ms level " << int(msLevel) << " and scan mode "
                                    << int(scanMode) << ".";
            widthWarned_ = false;
        } catch (const CppSQLite3Exception& e) {
            VEXO_LOG_ERROR(derived->logger()) << "Could not construct sequential reader: " << e.errorMessage();
            throw;
        }
    }

    vexo::logging::Logger logger_;

private:
    template <class... Attrs>
    void buildTable(vexo::algorithm::TableC<Attrs...>& out) {
        std::tuple<std::vector<typename Attrs::value_type>...> columns{
            readColumn<typename Attrs::tag, typename Attrs::value_type>()...};
        out = std::make_from_tuple<vexo::algorithm::TableC<Attrs...>>(std::move(columns));
    }

    template <class Tag, class T>
    std::vector<T> readColumn() {
        std::vector<T> values;
        if constexpr (std::is_same_v<Tag, ruv_reader_detail::tags::FWHM<ruv_reader_detail::tags::MZ>>) {
            values = widths<T>();
        } else {
            const std::uint64_t id = getArrayId<Tag>();
            if (id != 0) derived_->ruv2sql().readArrayData(id, values);
        }
        return values;
    }

    template <class T>
    std::vector<T> widths() {
        namespace tags = ruv_reader_detail::tags;
        std::vector<double> w, mz;
        if (const auto id = getArrayId<tags::FWHM<tags::MZ>>()) derived_->ruv2sql().readArrayData(id, w);
        if (const auto id = getArrayId<tags::MZ>()) derived_->ruv2sql().readArrayData(id, mz);
        if (!w.empty()) {
            VEXO_LOG_TRACE(derived_->logger()) << "Reading FWHM<Index> values and converting them to FWHM<MZ>...";
            const auto t = derived_->ruv2sql().getTransformatorForSpectrum(static_cast<std::uint64_t>(getSpectrumId()),
                                                                           false);
            std::vector<double> index;
            t->MassToDIndex(mz, index);
            for (std::size_t i = 0; i < index.size() && i < w.size(); ++i) index[i] += w[i];
            t->DIndexToMass(index);
            for (std::size_t i = 0; i < w.size() && i < index.size(); ++i) w[i] = index[i] - mz[i];
        } else {
            VEXO_LOG_TRACE(derived_->logger()) << "Estimating FWHM<MZ> values.";
            const auto estimator = widthEstimator();
            w.resize(mz.size());
            for (std::size_t i = 0; i < mz.size(); ++i) w[i] = estimator.getPeakWidth(mz[i]);
        }
        return std::vector<T>(w.begin(), w.end());
    }

    vexo::algorithm::PeakWidthEstimator widthEstimator() {
        using vexo::algorithm::PeakWidthBehavior;
        if (instrumentFamily_ == 512 || instrumentFamily_ == 513) {
            if (ftms_.detectionMethod != 1) return {PeakWidthBehavior::ftmw, 0.0};
            const double divisor = ftms_.lowMass * 300.0 * ftms_.acquisitionSize;
            const double k = 1024.0 / divisor;
            if (divisor != 0.0 && std::isfinite(k)) return {PeakWidthBehavior::ftmw, k};
            if (!widthWarned_) {
                widthWarned_ = true;
                VEXO_LOG_WARN(derived_->logger())
                    << "FTMS low mass (MW_low) or acquisition size (TD) is 0; estimating peak widths from the "
                       "instrument family.";
            }
        }
        return vexo::algorithm::makePeakWidthEstimation(instrumentFamily_, instrumentRevision_);
    }

    std::shared_ptr<CppSQLite3DB> database_;
    Derived* derived_ = nullptr;
    std::int64_t numberOfSpectra_ = 0;
    CppSQLite3Query spectra_;
    boost::optional<CppSQLite3Query> precursors_;
    TransformatorPtr raw_;
    int instrumentFamily_ = 65535;
    int instrumentRevision_ = -1;
    FtmsVariables ftms_;
    bool widthWarned_ = false;
};

}  // namespace vexo::io
