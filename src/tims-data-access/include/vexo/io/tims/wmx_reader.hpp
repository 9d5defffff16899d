#pragma once
// Random access to one ion-mobility acquisition ("<name>.d" with "analysis.wmx"
// and "analysis.wmx_bin"): metadata, frame information, scan data of both block
// types, scan decoding and the per-frame calibrations.
//
//   WmxReader reader("/data/run.d", boost::none);
//   vexo::algorithm::DataFrame<int, int> frame;
//   ScanSink sink;
//   reader.decodeScanRange(frameId, 0, numScans, sink, frame, NormalizationType::ReaderDefault);

#include "vexo/calibration/interfaces/transformator.hpp"
#include "vexo/calibration/tims/transformator.hpp"
#include "vexo/datastructures/dataframe/dataframe.hpp"
#include "vexo/io/calibration/calibration_state_selector.hpp"
#include "vexo/io/tims/decoding.hpp"
#include "vexo/io/tims/errors.hpp"
#include "vexo/logging/logger.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CppSQLite3DB;
class CppSQLite3Query;

namespace vexo::io::tims {

namespace detail {
struct FrameInfo {
    std::int64_t TimsId = 0;
    double AccumulationTime = 0.0;
    double RampTime = 0.0;
    std::int64_t NumPeaks = -1;
    /// The frame table's NumPeaks: the most peaks the frame may decode to. Empty when
    /// the table has no such column or the value is NULL.
    std::optional<std::int64_t> DeclaredPeaks;
};
}  // namespace detail

using ICalibrationTransformatorPtr = vexo::calibration::ICalibrationTransformatorPtr;

/// The m/z and 1/K0 (V·s/cm²) a calibration may give anywhere on its axis; beyond them
/// (or non-finite, or not monotonic) it is a corrupt calibration.
inline constexpr double kMaxPlausibleMz = 100000.0;
inline constexpr double kMaxPlausibleOneOverK0 = 10.0;
/// No ion is lighter than a proton (1.007 Da): an m/z scale that stays below this m/z over
/// all its bins holds no ion and is a corrupt calibration.
inline constexpr double kMinPlausibleHighestMz = 1.0;
/// Where the acquisition states its m/z range (GlobalMetadata MzAcqRangeLower, MzAcqRangeUpper),
/// a scale whose span lies wholly outside it by more than this factor (highest m/z below the
/// lower end divided by it, or lowest m/z above the upper end times it) is a corrupt calibration.
/// Sound scales cover the stated range; the factor leaves room for ranges stated loosely.
inline constexpr double kStatedMzRangeMargin = 2.0;

/// The m/z range an acquisition states for its frames; either end may be missing.
struct StatedMzRange {
    std::optional<double> lower;
    std::optional<double> upper;
};

/// A number the analysis database holds for a frame (column `column` of the query's row): an
/// integer, a real, or a text that spells a number; NULL reads as `nullValue` when one is given.
/// Another text, a blob, an infinity, or NULL without `nullValue` throws CorruptFrameDataError
/// for the frame: "<what> <value> is not a finite number.".
double finiteFrameNumber(const CppSQLite3Query& row, int column, std::int64_t frameId, const std::string& what,
                         std::optional<double> nullValue = std::nullopt);

/// A reader of an analysis database with metadata and calibrations.
class ISqliteReader {
public:
    virtual ~ISqliteReader() = default;
    virtual boost::shared_ptr<CppSQLite3DB> getDatabase() const = 0;
    virtual boost::optional<std::string> getCalibrationInfoString(bool negativePolarity,
                                                                  const std::string& keyName) const = 0;
    virtual boost::optional<std::vector<unsigned char>> getCalibrationInfoBlob(bool negativePolarity,
                                                                               const std::string& keyName) const = 0;
    virtual ICalibrationTransformatorPtr getMzTrafo(std::int64_t frameId, bool temperatureCompensation) const = 0;
    virtual ICalibrationTransformatorPtr getInstrumentMzTrafo(std::int64_t frameId) const = 0;
    virtual ICalibrationTransformatorPtr getReferenceMzTrafo(bool negativePolarity) const = 0;
    virtual bool usesCalibrationState() const = 0;
    virtual boost::optional<std::string> getCalibrationStateUuid() const = 0;

    /// The value of a GlobalMetadata key; empty when missing or NULL.
    boost::optional<std::string> getGlobalMetadatum(const std::string& key) const;
    /// As getGlobalMetadatum; a missing value is a CorruptDataError.
    std::string getGlobalMetadatumRequiredString(const std::string& key) const;
};

/// A required metadatum as a decimal integer (int or unsigned).
template <class T>
T getGlobalMetadatumRequired(const ISqliteReader& reader, const std::string& key);
extern template int getGlobalMetadatumRequired<int>(const ISqliteReader&, const std::string&);
extern template unsigned getGlobalMetadatumRequired<unsigned>(const ISqliteReader&, const std::string&);

class WmxReaderImpl;

class WmxReader : public ISqliteReader {
public:
    WmxReader(const boost::filesystem::path& analysisDirectory,
              boost::optional<vexo::io::calibration::CalibrationStateSelector> selector);
    ~WmxReader() override;
    WmxReader(const WmxReader&) = delete;
    WmxReader& operator=(const WmxReader&) = delete;

    boost::shared_ptr<CppSQLite3DB> getDatabase() const override;
    boost::optional<std::string> getCalibrationInfoString(bool negativePolarity,
                                                          const std::string& keyName) const override;
    boost::optional<std::vector<unsigned char>> getCalibrationInfoBlob(bool negativePolarity,
                                                                       const std::string& keyName) const override;
    /// The frame's m/z (and mobility) transformators are never empty: a frame without its
    /// calibration row, or whose m/z is not finite, positive, at most kMaxPlausibleMz and
    /// increasing over the bins, reaching kMinPlausibleHighestMz and lying not wholly outside
    /// the stated m/z range (kStatedMzRangeMargin), or whose 1/K0 is not finite, in
    /// (0, kMaxPlausibleOneOverK0) and monotonic over its scans, throws CorruptFrameDataError.
    ICalibrationTransformatorPtr getMzTrafo(std::int64_t frameId, bool temperatureCompensation) const override;
    ICalibrationTransformatorPtr getInstrumentMzTrafo(std::int64_t frameId) const override;
    ICalibrationTransformatorPtr getReferenceMzTrafo(bool negativePolarity) const override;
    bool usesCalibrationState() const override;
    boost::optional<std::string> getCalibrationStateUuid() const override;

    const detail::FrameInfo& getFrameInfo(std::int64_t frameId);
    std::pair<const unsigned char*, std::uint32_t> getScanBlob(std::int64_t frameId, unsigned scan);
    void hintWillReadScanRange(std::int64_t frameId, unsigned scanBegin, unsigned scanEnd);
    const std::vector<unsigned char>& getDecompressedScanData(std::int64_t frameId, unsigned scan, unsigned& wordBegin,
                                                              unsigned& wordEnd);
    NormalizationType getDefaultNormalizationType() const;

    /// Appends scans [scanBegin, scanEnd) of the frame to `frame`, one scan each.
    /// Throws CorruptFrameDataError, before anything is sized, when scanEnd lies beyond the
    /// frame's scans (its block's scan count; kMaxScansPerFrame for a frame-compressed
    /// frame without block) and when the frame decodes to more peaks than its NumPeaks;
    /// CorruptScanDataError for a scan whose indices do not increase.
    void decodeScanRange(std::int64_t frameId, unsigned scanBegin, unsigned scanEnd, ScanSink& sink,
                         vexo::algorithm::DataFrame<int, int>& frame, NormalizationType type);

    std::unique_ptr<vexo::calibration::tims::ITransformator> getMobTrafo(std::int64_t frameId) const;
    /// An m/z of the instrument calibration moved to the calibration in use.
    double recalibrateMz(std::int64_t frameId, double mz) const;

    int compressionType() const { return compressionType_; }
    std::uint32_t numBins() const { return numBins_; }

private:
    std::unique_ptr<WmxReaderImpl> impl_;
    vexo::logging::Logger logger_;
    std::int32_t compressionType_ = 0;
    std::uint32_t numBins_ = 0;
    StatedMzRange statedMzRange_;
    std::atomic_flag binsWarning_ = ATOMIC_FLAG_INIT;
    std::vector<unsigned char> lzfBuffer_;
};

}  // namespace vexo::io::tims
