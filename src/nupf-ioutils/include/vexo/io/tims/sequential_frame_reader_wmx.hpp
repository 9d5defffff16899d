#pragma once
// Walks one ion-mobility acquisition in retention-time order: MS1 frames,
// AutoMsms frames with their precursors, or DORIX precursors whose MS/MS frames
// are merged over the precursor's scan band.
//
//   SequentialFrameReaderWMX reader(L"/data/run.d", boost::none, 0, boost::none);
//   for (; !reader.isEof(); reader.next()) {
//       reader.getCurrentFrame(frame);
//       auto mz = reader.getMzTransformator(true);
//   }

#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/algorithm/process-frames/frame_merging.hpp"
#include "vexo/io/tims/wmx_reader.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/sqlite/cppsqlite_tools.hpp"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexo::io::tims {

class SequentialFrameReaderWMX {
public:
    using Frame = vexo::algorithm::DataFrame<int, int>;
    using RetentionTimeRange = boost::optional<std::pair<double, double>>;
    using Selector = boost::optional<vexo::io::calibration::CalibrationStateSelector>;

    /// Walks the frames of one MsMsType: 0 MS1, 2 AutoMsms, 8 DORIX precursors
    /// (other types are refused). Both bounds of the range are exclusive. The reads of a
    /// frame or precursor throw CorruptFrameDataError when a frame's time is negative or lower
    /// than the time of the frame before it (by Id, frames of every type).
    SequentialFrameReaderWMX(const std::wstring& analysisPath, Selector calibrationStateSelector, int msmsType,
                             RetentionTimeRange retentionTimeRange);
    /// The DORIX flag of an input description: 1 walks DORIX precursors (an
    /// analysis without precursor table is walked as AutoMsms instead), anything
    /// else MS1 frames.
    struct IsDorix {
        int value;
    };
    SequentialFrameReaderWMX(const std::wstring& analysisPath, Selector calibrationStateSelector, IsDorix isDorix,
                             RetentionTimeRange retentionTimeRange);

    bool isEof() const;
    void next();
    unsigned getNumFrames() const { return numFrames_; }
    unsigned getNumMsmsSpectra() const { return numMsmsSpectra_; }
    int mode() const { return mode_; }

    std::uint64_t getCurrentFrameId() const;
    double getRetentionTime() const;
    int getPolarity();
    ICalibrationTransformatorPtr getMzTransformator(bool temperatureCompensation);
    ICalibrationTransformatorPtr getReferenceMzTransformator();
    boost::shared_ptr<vexo::calibration::tims::ITransformator> getMobilityTransformator();
    vexo::algorithm::PrecursorInfo getMsmsInfo();
    /// True when the current DORIX precursor has no MS/MS frame rows: it carries
    /// only its number and charge, and has no frames or transformators.
    bool isPlaceholder() const { return mode_ == 8 && placeholder_; }

    void getCurrentFrame(Frame& frame);
    void getCurrentFrame(Frame& frame, unsigned scanBegin, unsigned scanEnd);
    void readFrame(std::uint64_t frameId, Frame& frame, NormalizationType normalizationType);
    NormalizationType getNormalizationType() const;

    WmxReader& reader() { return *reader_; }

private:
    /// Parts of the frame and MS/MS queries that pick the ion-mobility ICC property when the set has one.
    struct IccSelection {
        std::string join;
        BoundSql propertyFilter;
        std::string column;
    };

    void init();
    void checkSchema();
    void checkFrameTimes();
    void throwIfTimesDamaged() const;
    IccSelection iccSelection();
    void initDorix(const BoundSql& timeFilter, const IccSelection& icc);
    void throwIfEof() const;
    void throwIfPlaceholder() const;
    void preparePrecursor();
    int getCharge();
    std::int64_t positionFrameId() const;  ///< current frame, or the DORIX parent
    vexo::algorithm::PrecursorInfo makeAutoMsmsPrecursorInfo();
    vexo::algorithm::PrecursorInfo makeDorixPrecursorInfo();
    ICalibrationTransformatorPtr parentMzTrafo();
    /// The calibrations of a DORIX parent frame, kept while its precursors follow each other.
    struct ParentCalibration {
        std::int64_t frameId = -1;
        ICalibrationTransformatorPtr instrumentMz, mz;
        boost::shared_ptr<vexo::calibration::tims::ITransformator> mobility;
    };
    const ParentCalibration& parentCalibration(std::int64_t parent);
    /// A frame's scan count, read once (the Frames table does not change while it is walked).
    unsigned numScansOf(std::int64_t frameId);
    static int polarityOf(const char* text);

    vexo::logging::Logger logger_;
    std::unique_ptr<WmxReader> reader_;
    boost::shared_ptr<CppSQLite3DB> db_;
    int mode_;
    bool autoSwitch_;
    RetentionTimeRange rtRange_;
    unsigned numFrames_ = 0;
    unsigned numMsmsSpectra_ = 0;
    CppSQLite3Query frames_;
    std::unique_ptr<CppSQLite3Query> msmsInfo_;
    std::unique_ptr<CppSQLite3Query> precursors_;
    std::unique_ptr<CppSQLite3Query> precursorInfo_;
    ICalibrationTransformatorPtr parentMzTrafo_;
    ParentCalibration parentCalibration_;
    std::unordered_map<std::int64_t, unsigned> numScans_;
    boost::shared_ptr<vexo::calibration::tims::ITransformator> mobTrafo_;
    int polarity_ = 0;
    vexo::algorithm::PrecursorInfo current_;
    bool placeholder_ = false;
    /// The first frame whose time is damaged, and what is wrong with it.
    std::optional<std::pair<std::int64_t, std::string>> damagedTime_;
    unsigned scanBegin_ = 0, scanEnd_ = 0;
    std::vector<std::pair<std::int64_t, int>> dorixFrames_;  ///< MS/MS frame ids with their IccActive
    ScanSink sink_;
    vexo::algorithm::MergeFrames merger_;
};

/// The reader of the second constructor, from a UTF-8 path.
std::unique_ptr<SequentialFrameReaderWMX> createSequentialFrameReader(
    const std::string& analysisPath, SequentialFrameReaderWMX::Selector calibrationStateSelector, int isDorix,
    SequentialFrameReaderWMX::RetentionTimeRange retentionTimeRange);

}  // namespace vexo::io::tims
