#pragma once
// Selection, iteration, arrays, transformators and precursor information of the
// sequential peak-list reader over the SQLite cache of an older-format data set.

#include <vexo/algorithm/precursor_info.hpp>
#include <vexo/algorithm/spectral-characteristics/peak_width_estimation.hpp>
#include <vexo/calibration/interfaces/transformator.hpp>
#include <vexo/datastructures/table/table.hpp>
#include <vexo/datastructures/table/tags.hpp>
#include <vexo/diag/stack_trace.hpp>
#include <vexo/io/ruv2sql/error_context.hpp>
#include <vexo/io/ruv2sql/ruv2sql.hpp>
#include <vexo/io/ruv2sql/ruv2sql_tools.hpp>
#include <vexo/logging/logger.hpp>
#include <vexo/sqlite/cppsqlite3.hpp>
#include <vexo/sqlite/cppsqlite_tools.hpp>

#include <boost/optional.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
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

/// Column of the cached spectrum row (see SpectrumRow) that holds the tag's array id, and
/// what its values are called in a message.
template <class Tag>
struct Column;
template <>
struct Column<tags::MZ> {
    static constexpr int field = 0;
    static constexpr const char* name = "m/z";
};
template <>
struct Column<tags::Index> {
    static constexpr int field = 1;
    static constexpr const char* name = "index";
};
template <>
struct Column<tags::Intensity> {
    static constexpr int field = 2;
    static constexpr const char* name = "intensity";
};
template <>
struct Column<tags::FWHM<tags::MZ>> {
    static constexpr int field = 3;
    static constexpr const char* name = "width";
};

/// The columns of the cached spectrum row, in the order of its statement.
inline constexpr const char* kRowColumns[] = {"Spectra.LineMzId", "Spectra.LineIndexId", "Spectra.LineIntensityId",
                                              "Spectra.LineIndexWidthId", "Spectra.TransformatorId"};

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
        forgetSpectrum();
    }

    void throwIfEof() const {
        if (spectra_.eof()) VEXO_THROW(std::runtime_error("EOF. There is no 'current spectrum'."));
    }

    /// The current spectrum's retention time, s; Ruv2SqlFileFormatError when it is no finite
    /// number or negative.
    double getRetentionTime() const {
        throwIfEof();
        return retentionTime(spectra_, 0, spectra_.getInt64Field(5, 0), derived_->ruv2sql().getCachePath());
    }

    std::int64_t getSpectrumId() const {
        throwIfEof();
        return spectra_.getInt64Field(5, 0);
    }

    /// The array id of the tag's column for the current spectrum; 0 when the cache holds none.
    template <class Tag>
    std::uint64_t getArrayId() {
        return currentRow("getArrayId()").arrayIds[ruv_reader_detail::Column<Tag>::field];
    }

    /// Errors of this and the other reads of the current spectrum name it (DamagedSpectrumInfo).
    void getCurrentPeaklist(Table& out) {
        throwIfEof();
        whileReadingSpectrum(getSpectrumId(), [&] { buildTable(out); });
    }

    TransformatorPtr getTransformator(bool withTemperatureCompensation) {
        throwIfEof();
        return whileReadingSpectrum(getSpectrumId(), [&] {
            return derived_->ruv2sql().getTransformatorForSpectrum(static_cast<std::uint64_t>(getSpectrumId()),
                                                                   withTemperatureCompensation);
        });
    }

    TransformatorPtr getRawTransformator() {
        throwIfEof();
        return whileReadingSpectrum(getSpectrumId(), [&] { return rawTransformator(); });
    }

    /// The precursor of the current MS/MS spectrum. The MS/MS iteration holds only spectra whose
    /// precursor has an isolation m/z; the opening logs each one without it at ERROR
    /// ("Precursor #<id>: isolation m/z is NULL."). Throws Ruv2SqlFileFormatError naming the
    /// spectrum, the value and the cache when a value is no finite number, when the isolation
    /// m/z lies outside (0, kMaxPlausibleMz], and when the spectrum's transformator turns it
    /// into no finite index or back into no plausible m/z.
    vexo::algorithm::PrecursorInfo getPrecursorInfo() {
        throwIfEof();
        return whileReadingSpectrum(getSpectrumId(), [&] { return precursorInfo(); });
    }

protected:
    Ruv2SqlBasedSequentialPeaklistReader()
        : logger_(vexo::logging::Logger::getLogger("vexo.io.SequentialPeaklistReaderRuvBase")) {}
    ~Ruv2SqlBasedSequentialPeaklistReader() = default;

    TransformatorPtr rawTransformator() {
        if (!raw_) {
            const SpectrumRow& row = currentRow("getRawTransformator()");
            const auto& cache = derived_->ruv2sql().getCachePath();
            if (!row.transformatorId) throwNoTransformator(cache, getSpectrumId(), false);
            raw_ = derived_->ruv2sql().getReferencedTransformator(*row.transformatorId, "Spectra.TransformatorId");
            if (!raw_) throwNoTransformator(cache, getSpectrumId(), true);
        }
        return raw_;
    }

    vexo::algorithm::PrecursorInfo precursorInfo() {
        if (!precursors_ || precursors_->eof())
            VEXO_THROW(std::runtime_error(
                "Unexpected error: EOF in precursor info table. Number of precursor info line != number of spectra."));
        auto& p = *precursors_;
        const std::int64_t number = p.getInt64Field(0, 0);
        if (number != getSpectrumId())
            VEXO_THROW(std::runtime_error("Precursor row of spectrum " + std::to_string(number) +
                                          " does not belong to the current spectrum " +
                                          std::to_string(getSpectrumId()) + "."));
        // Values that no spectrum can have stop here, before they reach a result.
        const boost::filesystem::path& cache = derived_->ruv2sql().getCachePath();
        const auto value = [&](int column, const char* what) {
            return finiteSpectrumNumber(p, column, number, what, cache).value_or(0.0);
        };
        const double rt = retentionTime(p, 1, number, cache);
        // The iteration leaves out precursors without isolation m/z (see open()).
        if (const double stored = value(4, "isolation m/z"); !(stored > 0.0 && stored <= kMaxPlausibleMz))
            throwCorruptSpectrum(number, "isolation m/z " + numberText(stored), cache, plausibleMz());
        value(5, "isolation width");
        const double collisionEnergy = value(2, "collision energy");
        value(3, "charge state");
        value(7, "fragmentation mode");
        double mz = p.getFloatField(4, 0.0);
        const auto raw = rawTransformator();
        const double index = raw->MassToDIndex(mz);
        if (!std::isfinite(index)) {
            throwCorruptSpectrum(number, "isolation m/z " + numberText(mz), cache,
                                 "has the index " + numberText(index) + " under the spectrum's stored transformator");
        }
        // Without a recalibration the current transformator is the stored one read again.
        if (derived_->ruv2sql().appliesRecalibration()) {
            const auto current = getTransformator(false);
            if (!raw->IsEqual(current)) {
                mz = current->DIndexToMass(index);
                if (!(mz > 0.0 && mz <= kMaxPlausibleMz))
                    throwCorruptSpectrum(number, "isolation m/z recalibrated to " + numberText(mz), cache,
                                         plausibleMz());
            }
        }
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
        info.retentionTime = rt;
        info.collisionEnergy = std::fabs(collisionEnergy);
        info.charge = charge;
        info.monoisotopicMz = mz;
        info.isolationMz = mz;
        info.isolationIndex = index;
        info.isolationWindow = {mz - width * 0.5, mz + width * 0.5};
        info.fragmentationMode = mode;
        return info;
    }

    BoundSql currentSpectrumCondition() const {
        throwIfEof();
        return BoundSql("WHERE Spectra.Id = ") + BoundSql::value(spectra_.getInt64Field(5, 0));
    }

    /// The opening; CppSQLite3Exception is logged on the derived logger and passed on.
    void open(Derived* derived, std::uint8_t scanMode, std::uint8_t msLevel) {
        try {
            database_ = derived->ruv2sql().getDatabase();
            forgetSpectrum();
            // One statement for every array id and the transformator id of a spectrum, compiled once:
            // compiling it for each spectrum and column cost more than reading the spectrum.
            rowStatement_ = database_->compileStatement(
                "SELECT LineMzId, LineIndexId, LineIntensityId, LineIndexWidthId, TransformatorId FROM Spectra "
                "WHERE Id = ?");
            derived_ = derived;
            const BoundSql c =
                BoundSql(
                    " LEFT JOIN AcquisitionKeys ak WHERE AcquisitionKey = ak.Id AND LineIndexId NOT NULL AND "
                    "ak.MsLevel = ") +
                BoundSql::value(std::int64_t{msLevel}) +
                " AND ak.ScanMode = " + BoundSql::value(std::int64_t{scanMode});
            BoundSql countSql, spectraSql;
            if (msLevel == 0) {
                countSql = "SELECT count(*) FROM Spectra sp " + c;
                spectraSql =
                    "SELECT  sp.Rt as Rt, ak.Polarity, ak.ScanMode, ak.AcquisitionMode, ak.MSLevel, sp.Id  "
                    "FROM Spectra sp " +
                    c + " ORDER BY Rt, sp.Id";
            } else if (scanMode == 2) {
                BoundSql f = ", -1 FragmentationMode ";
                {
                    auto q = database_->execQuery(
                        "SELECT Variable FROM SupportedVariables WHERE PermanentName='MSMS_FragmentationMode_Act'");
                    if (!q.eof())
                        f = BoundSql(", MAX(case when psv.Variable = ") + BoundSql::value(q.getInt64Field(0)) +
                            " then psv.Value end) FragmentationMode ";
                }
                const BoundSql p =
                    "( SELECT psv.Spectrum, sp.RT, sp.Id, sp.AcquisitionKey, LineIndexId,MAX(case when psv.Variable= 5 "
                    "then psv.Value end) CollisionEnergy, MAX(case when psv.Variable= 6 then psv.Value end) "
                    "ChargeState, MAX(case when psv.Variable = 7 then psv.Value end) IsolationMz, MAX(case when "
                    "psv.Variable = 8 then psv.Value end) IsolationWidth " +
                    f +
                    "FROM PerSpectrumVariables psv JOIN Spectra sp on sp.Id = psv.Spectrum WHERE sp.parent not NULL "
                    "GROUP BY psv.Spectrum) pci";
                // A precursor without isolation m/z was not measured: it is named once per opening and
                // left out of the iteration, so that no output carries it with an m/z of 0.
                logPrecursorsWithoutIsolationMz(p + c);
                const BoundSql measured = c + " AND pci.IsolationMz NOT NULL";
                precursors_ =
                    ("SELECT Spectrum, RT, CollisionEnergy, ChargeState, IsolationMz, IsolationWidth, Polarity, "
                     "FragmentationMode FROM " +
                     p + measured + " ORDER BY RT, Spectrum")
                        .compile(*database_)
                        .execQueryOwningStatement();
                countSql = "SELECT count(*) FROM " + p + measured;
                spectraSql = "SELECT  pci.Rt, ak.Polarity, ak.ScanMode, ak.AcquisitionMode, ak.MSLevel, pci.Id  FROM " +
                             p + measured + " ORDER BY Rt, pci.Id";
            } else {
                VEXO_THROW(
                    std::invalid_argument("The sequential reader serves MS1 spectra of scan mode 0 and MS/MS "
                                          "spectra of scan mode 2 only."));
            }
            numberOfSpectra_ = execScalar(*database_, countSql, 0);
            spectra_ = spectraSql.compile(*database_).execQueryOwningStatement();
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
    /// The ERROR record "Precursor #<id>: isolation m/z is NULL." for each precursor of the
    /// selection (the precursor subquery and its conditions) whose isolation m/z is NULL or
    /// missing, in reading order.
    void logPrecursorsWithoutIsolationMz(const BoundSql& selection) {
        auto q = ("SELECT Spectrum FROM " + selection + " AND pci.IsolationMz IS NULL ORDER BY RT, Spectrum")
                     .compile(*database_)
                     .execQueryOwningStatement();
        for (; !q.eof(); q.nextRow())
            VEXO_LOG_ERROR(logger_) << "Precursor #" << q.getInt64Field(0, 0) << ": isolation m/z is NULL.";
    }

    /// Ruv2SqlFileFormatError "Spectrum #<id>: <what> in '<cache>' <why>.".
    [[noreturn]] static void throwCorruptSpectrum(std::int64_t spectrumId, const std::string& what,
                                                  const boost::filesystem::path& cache, const std::string& why) {
        try {
            VEXO_THROW(Ruv2SqlFileFormatError("Spectrum #" + std::to_string(spectrumId) + ": " + what + " in '" +
                                              cache.string() + "' " + why + "."));
        } catch (boost::exception& e) {
            e << DamagedFileInfo(cache.string());
            throw;
        }
    }

    /// A retention time of the cache (NULL reads as 0): a spectrum recorded before the start of
    /// the acquisition is damaged data, which would reach the outputs as it is.
    static double retentionTime(const CppSQLite3Query& query, int column, std::int64_t spectrumId,
                                const boost::filesystem::path& cache) {
        const double rt = finiteSpectrumNumber(query, column, spectrumId, "retention time", cache).value_or(0.0);
        if (rt < 0.0) throwCorruptSpectrum(spectrumId, "retention time " + numberText(rt), cache, "is negative");
        return rt;
    }

    static std::string plausibleMz() {
        return "is not a plausible m/z (above 0, at most " + numberText(kMaxPlausibleMz) + ")";
    }

    /// The shortest text that reads back as the value ("inf", "-inf" and "nan" for the others).
    static std::string numberText(double value) { return fmt::format("{}", value); }

    template <class... Attrs>
    void buildTable(vexo::algorithm::TableC<Attrs...>& out) {
        std::tuple<std::vector<typename Attrs::value_type>...> columns{
            readColumn<typename Attrs::tag, typename Attrs::value_type>()...};
        requireEqualLengths<typename Attrs::tag...>(columns);
        out = std::make_from_tuple<vexo::algorithm::TableC<Attrs...>>(std::move(columns));
    }

    /// The arrays of one spectrum hold one value per peak; arrays of different lengths are
    /// corrupt data (the table would refuse them with a text that names none of them).
    template <class... Tags, class... Values>
    void requireEqualLengths(const std::tuple<std::vector<Values>...>& columns) {
        const auto lengths = std::apply(
            [](const auto&... c) { return std::array<std::size_t, sizeof...(Values)>{c.size()...}; }, columns);
        if (std::all_of(lengths.begin(), lengths.end(), [&](std::size_t n) { return n == lengths[0]; })) return;
        const char* const names[] = {ruv_reader_detail::Column<Tags>::name...};
        std::string text = "Its peak arrays differ in length:";
        for (std::size_t i = 0; i < lengths.size(); ++i)
            text += std::string(i == 0 ? " " : ", ") + names[i] + " " + std::to_string(lengths[i]);
        VEXO_LOG_DEBUG(logger_) << "TableC move from vectors: columns all need to have the same length!";
        VEXO_THROW(Ruv2SqlFileFormatError(text + " values."));
    }

    template <class Tag, class T>
    std::vector<T> readColumn() {
        namespace tags = ruv_reader_detail::tags;
        std::vector<T> values;
        if constexpr (std::is_same_v<Tag, tags::FWHM<tags::MZ>>) {
            values = widths<T>();
        } else if constexpr (std::is_same_v<Tag, tags::MZ> && std::is_same_v<T, double>) {
            values = mzValues();
        } else {
            const std::uint64_t id = getArrayId<Tag>();
            if (id != 0) derived_->ruv2sql().readArrayData(id, values);
        }
        return values;
    }

    /// The current spectrum's m/z values, converted once for the m/z column and the widths.
    const std::vector<double>& mzValues() {
        namespace tags = ruv_reader_detail::tags;
        SpectrumRow& row = currentRow("getArrayId()");
        if (!row.mzRead) {
            if (const auto id = getArrayId<tags::MZ>()) derived_->ruv2sql().readArrayData(id, row.mz);
            row.mzRead = true;
        }
        return row.mz;
    }

    template <class T>
    std::vector<T> widths() {
        namespace tags = ruv_reader_detail::tags;
        std::vector<double> w;
        if (const auto id = getArrayId<tags::FWHM<tags::MZ>>()) derived_->ruv2sql().readArrayData(id, w);
        const std::vector<double>& mz = mzValues();
        if (!w.empty()) {
            VEXO_LOG_TRACE(derived_->logger()) << "Reading FWHM<Index> values and converting them to FWHM<MZ>...";
            const auto t =
                derived_->ruv2sql().getTransformatorForSpectrum(static_cast<std::uint64_t>(getSpectrumId()), false);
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

    /// What the cache holds of the current spectrum beyond the iteration's columns.
    struct SpectrumRow {
        std::int64_t spectrumId = -1;             ///< -1: not read yet
        std::array<std::uint64_t, 4> arrayIds{};  ///< by Column<Tag>::field; 0 for NULL
        boost::optional<std::uint64_t> transformatorId;
        bool mzRead = false;
        std::vector<double> mz;
    };

    /// The current spectrum's row, read once; `caller` names the failure of a missing row.
    SpectrumRow& currentRow(const char* caller) {
        throwIfEof();
        const std::int64_t id = spectra_.getInt64Field(5, 0);
        if (row_.spectrumId == id) return row_;
        forgetSpectrum();
        rowStatement_.bindInt64(1, id);
        StatementRun run(rowStatement_);
        auto& q = run.query();
        if (q.eof()) VEXO_THROW(std::runtime_error(std::string(caller) + ": SQL Query unsuccessful."));
        whileReadingSpectrum(id, [&] {
            const Ruv2Sql& ruv = derived_->ruv2sql();
            for (int c = 0; c < 4; ++c)
                row_.arrayIds[c] =
                    q.fieldIsNull(c) ? 0 : ruv.parseCachedId(ruv_reader_detail::kRowColumns[c], q.getStringField(c));
            if (!q.fieldIsNull(4))
                row_.transformatorId = ruv.parseCachedId(ruv_reader_detail::kRowColumns[4], q.getStringField(4));
        });
        row_.spectrumId = id;
        return row_;
    }

    void forgetSpectrum() {
        raw_.reset();
        row_ = SpectrumRow{};
    }

    std::shared_ptr<CppSQLite3DB> database_;
    /// Declared after the connection: finalized before the connection can close.
    CppSQLite3Statement rowStatement_;
    SpectrumRow row_;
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
