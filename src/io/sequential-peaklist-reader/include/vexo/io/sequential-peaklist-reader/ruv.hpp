#pragma once
// Sequential reader of the MS1 (scan mode 0) or MS/MS (scan mode 2) line spectra of
// an older-format data set, in retention-time order.

#include <vexo/io/sequential-peaklist-reader/internal/ruv_base.hpp>

namespace vexo::io {

template <class Table>
class SequentialPeaklistReaderRUV
    : public Ruv2SqlBasedSequentialPeaklistReader<Table, SequentialPeaklistReaderRUV<Table>> {
    using Base = Ruv2SqlBasedSequentialPeaklistReader<Table, SequentialPeaklistReaderRUV<Table>>;
    friend Base;

public:
    /// Takes over an open data set.
    SequentialPeaklistReaderRUV(Ruv2Sql&& ruv2sql, std::uint8_t scanMode, std::uint8_t msLevel)
        : ruv2sql_(std::move(ruv2sql)),
          scanMode_(scanMode),
          msLevel_(msLevel),
          logger_(vexo::logging::Logger::getLogger("vexo.io.SequentialPeaklistReaderRUV")) {
        openReader(scanMode, msLevel);
    }

    /// Opens the data set with the calibration preferences and the variables the reader reads: the
    /// FTMS variables (ftmsReaderVariables) and, for MS/MS spectra, the precursors' fragmentation
    /// mode. (A cache made without that variable gives every precursor an unknown mode.)
    SequentialPeaklistReaderRUV(const boost::filesystem::path& path, Ruv2Sql::CalibrationPrefs calibration,
                                std::uint8_t scanMode, std::uint8_t msLevel)
        : SequentialPeaklistReaderRUV(
              Ruv2Sql(path, std::move(calibration),
                      scanMode == 2 ? ftmsReaderVariables({"MSMS_FragmentationMode_Act"}) : ftmsReaderVariables()),
              scanMode, msLevel) {}

    SequentialPeaklistReaderRUV(SequentialPeaklistReaderRUV&&) = delete;

    /// The reference transformator of the current spectrum's acquisition key.
    TransformatorPtr getReferenceTransformator() {
        this->throwIfEof();
        auto q =
            ("SELECT ReferenceTransformators.TransformatorId FROM ReferenceTransformators LEFT JOIN Spectra " +
             this->currentSpectrumCondition() + " AND ReferenceTransformators.AcquisitionKey = Spectra.AcquisitionKey")
                .compile(*ruv2sql_.getDatabase())
                .execQueryOwningStatement();
        if (q.eof())
            VEXO_THROW(std::runtime_error("getReferenceTransformator(): no matching reference transformator found."));
        return whileReadingSpectrum(this->getSpectrumId(), [&] {
            const auto id = ruv2sql_.parseCachedId("ReferenceTransformators.TransformatorId", q.getStringField(0));
            q.finalize();
            return ruv2sql_.getReferencedTransformator(id, "ReferenceTransformators.TransformatorId");
        });
    }

private:
    void openReader(std::uint8_t scanMode, std::uint8_t msLevel) { this->open(this, scanMode, msLevel); }
    Ruv2Sql& ruv2sql() { return ruv2sql_; }
    const vexo::logging::Logger& logger() const { return logger_; }

    Ruv2Sql ruv2sql_;
    std::uint8_t scanMode_;
    std::uint8_t msLevel_;
    vexo::logging::Logger logger_;
};

}  // namespace vexo::io
