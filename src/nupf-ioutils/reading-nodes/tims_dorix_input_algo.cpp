/*
 * Turns the MS/MS part of a TIMS analysis into centroided peak lists, handing out at most one
 * DorixData chunk per call of process. The first call opens a sequential reader, and later calls
 * go on from where it stands, so reader position, stripe index, counters and the finished flag
 * carry the state between calls. A precursor with mobility ranges yields one chunk per range
 * before the reader moves on; without ranges its whole frame becomes one chunk. Frame data pass
 * from the reader through a sparse sum profile and the peak finder, then from index positions to
 * m/z. Callers set the parameters first, repeat process until finished is set, and call reset
 * before reading again.
 */
#include "vexo/io/nupf/tims_dorix_input_algo.hpp"

#include "vexo/algorithm/process-frames/sum_peak_finder.hpp"
#include "vexo/calibration/utilities/TofTransformatorInfo.hpp"
#include "vexo/diag/resource_shortage.hpp"
#include "vexo/io/calibration/corrupt_data_error.hpp"
#include "vexo/io/tims/sequential_frame_reader_wmx.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/sqlite/cppsqlite_tools.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <fmt/format.h>
#include <sstream>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace vexo::io::nupf {

using vexo::algorithm::DataFrame;
using vexo::nupf::ProcessingEvent;

TimsDorixInputAlgo::TimsDorixInputAlgo()
    : logger_(vexo::logging::Logger::getLogger("vexo.io.nupf.TimsDorixInputAlgo")) {}

TimsDorixInputAlgo::~TimsDorixInputAlgo() = default;

void TimsDorixInputAlgo::declareParameters(vexo::nupf::ParameterSet& set) {
    set.addParameter("sumPeakFinderResolution", "Resolution for NewSPF", boost::any(15000.0), false);
    set.addParameter("useAreaAsIntensity", "if set area is used as intensities for peaks in fragmentation spectra",
                     boost::any(false), false);
    // The two retention time limits are in seconds. The default upper limit of 100000000000 lies
    // far beyond the length of a run, so the defaults cut nothing off.
    set.addParameter("rtMinInSeconds", "Lower RT value for read range", boost::any(0.0), false);
    set.addParameter("rtMaxInSeconds", "Upper RT value for read range", boost::any(100000000000.0), false);
}

void TimsDorixInputAlgo::declareEvents(std::set<std::string>& events) {
    events.insert({"FileCannotOpen", "DataCorrupt", "NoPrecursors", "ReaderException"});
}

// The names must match those in declareParameters. The values take effect at different times: the
// retention time limits go into the reader when it is opened, while resolution and area choice are
// looked at for every chunk.
void TimsDorixInputAlgo::setParameters(const vexo::nupf::IParameterSet& set) {
    sumPeakFinderResolution_ = set.getParameterValue<double>("sumPeakFinderResolution");
    useAreaAsIntensity_ = set.getParameterValue<bool>("useAreaAsIntensity");
    rtMin_ = set.getParameterValue<double>("rtMinInSeconds");
    rtMax_ = set.getParameterValue<double>("rtMaxInSeconds");
    // The negated comparison also rejects NaN, which rtMin_ >= rtMax_ would let through. Equal
    // limits are refused too: 60 and 60 throw, 60 and 61 pass.
    if (!(rtMin_ < rtMax_)) {
        std::ostringstream text;
        text << "rtMinInSeconds must be smaller than rtMaxInSeconds. rtMinInSeconds = " << rtMin_
             << ", rtMaxInSeconds = " << rtMax_;
        throw ProcessingEvent("InvalidParameters", text.str());
    }
}

// Brings the reading state back to the point before the first process call, so the next call opens
// a reader again. The values from setParameters stay as they are.
void TimsDorixInputAlgo::reset() {
    reader_.reset();
    mzCalibration_.reset();
    numScansOfFrame_.clear();
    finished = false;
    precursorsRead = numPrecursors = readerCounter = stripeIndex = chunksDelivered = 0;
}

void TimsDorixInputAlgo::reportProgress() const {
    // readerCounter counts skipped and placeholder precursors as well as the ones read, so the
    // fraction is the position in the file: 50 passed of 200 gives 0.25. An analysis without
    // precursors reports 0 instead of dividing by zero.
    const double fraction =
        numPrecursors == 0 ? 0.0 : static_cast<double>(readerCounter) / static_cast<double>(numPrecursors);
    VEXO_LOG_TRACE(logger_) << "readerCounter=" << readerCounter << ", progress=" << fraction;
    if (callback != nullptr) callback->reportProgress(fraction);
}

// Guards run and translates its errors. Once finished is set, a call returns at once and leaves
// chunk untouched, so a caller has to look at finished and not take an unchanged chunk for a new
// one.
void TimsDorixInputAlgo::process(const MsInputInfo& info, const DorixReaderConfig& config, DorixData& chunk) {
    if (finished) return;
    if (config.readAllPrecursors == 0 && config.requestedPrecursorIds.empty()) {
        VEXO_LOG_INFO(logger_) << "No specific precursors requested for '" << info.fileName
                               << "', not reading any DORIX/AutoMsms data.";
        finished = true;
        return;
    }
    try {
        run(info, config, chunk);
    } catch (const ProcessingEvent&) {
        reader_.reset();
        finished = true;
        throw;
    } catch (const vexo::io::calibration::CorruptDataError& e) {
        reader_.reset();
        finished = true;
        VEXO_LOG_ERROR(logger_) << "CorruptDataError in zarn::TimsMsmsInputAlgo for " << info.fileName << ": "
                                << e.what();
        throw ProcessingEvent("DataCorrupt", info.fileName);
    } catch (const std::exception& e) {
        reader_.reset();
        finished = true;
        VEXO_LOG_ERROR(logger_) << "Exception while executing zarn::TimsMsmsInputAlgo for " << info.fileName << ": "
                                << e.what();
        VEXO_LOG_ERROR(logger_) << "boost::diagnostic_information() = " << boost::diagnostic_information(e);
        // The text was stored by extractPrecursorPeaklist. Taking it out with exchange leaves the
        // member empty, so a later, unrelated error does not log it again.
        if (!widthExplanation_.empty()) VEXO_LOG_ERROR(logger_) << std::exchange(widthExplanation_, std::string());
        vexo::diag::noteShortageOf(e);
        throw ProcessingEvent("ReaderException", info.fileName);
    }
}

// Returns false when opening failed and the callback has been told; without a callback the same
// failure is thrown. In both cases finished is already set, so run can simply return.
bool TimsDorixInputAlgo::openReader(const MsInputInfo& info, const std::string& directory, bool readAll) {
    // Both caches are keyed by frame id, and ids from one analysis may occur in another, so they
    // must not outlive the reader they were filled from.
    mzCalibration_.reset();
    numScansOfFrame_.clear();
    chunksDelivered = 0;
    if (info.calibrationStateSelector) {
        VEXO_LOG_DEBUG(logger_) << "Opening " << directory
                                << " in WMX reader to read DORIX/AutoMsms frames using calibration state by uuid.";
    } else {
        VEXO_LOG_DEBUG(logger_) << "Opening " << directory
                                << " in WMX reader to read DORIX/AutoMsms frames using instrument calibration.";
    }
    try {
        reader_ = vexo::io::tims::createSequentialFrameReader(directory, selectorForReading(info), 1,
                                                              std::make_pair(rtMin_, rtMax_));
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger_) << "Could not open analysis '" << directory << "' in WmxReader: " << e.what();
        vexo::diag::noteShortageOf(e);
        finished = true;
        if (callback == nullptr) throw ProcessingEvent("FileCannotOpen", directory);
        callback->reportEvent(ProcessingEvent("FileCannotOpen", directory));
        return false;
    }
    numPrecursors = reader_->getNumMsmsSpectra();
    VEXO_LOG_DEBUG(logger_) << "WMX '" << info.analysisName << "' contains " << numPrecursors << " precursors in rt = ["
                            << rtMin_ << "," << rtMax_ << "] s range.";
    // An empty time range is an error when certain precursors were asked for. When everything is
    // to be read it is a valid, empty result, and run ends through its end-of-file test.
    if (!readAll && numPrecursors == 0) {
        VEXO_LOG_ERROR(logger_) << "WMX '" << info.analysisName << "' does not contain any precursors in rt = ["
                                << rtMin_ << "," << rtMax_ << "] s range.";
        reader_.reset();
        finished = true;
        throw ProcessingEvent("NoPrecursors", "");
    }
    return true;
}

void TimsDorixInputAlgo::tracePeaklist(const vexo::algorithm::PrecursorInfo& p, const DorixData& chunk) const {
    // Leaves early so that the message is not put together when nobody will see it.
    if (!logger_.isEnabled(vexo::logging::Level::TRACE)) return;
    if (p.dorixInfo) {
        VEXO_LOG_TRACE(logger_) << "Peaklist for precursor #" << p.precursorId << ", trigger mass=" << p.isolationMz
                                << " Da, parentId " << p.dorixInfo->parentFrameId << ", mz = " << p.isolationMz
                                << ", peaklist has " << chunk.peaklist.size() << " values.";
    } else {
        // A chunk made from a whole frame has no mobility range and is logged with 0 to 0.
        const auto range = chunk.mobilityRange.value_or(std::make_pair(0.0, 0.0));
        VEXO_LOG_TRACE(logger_) << "Peaklist for precursor #" << p.precursorId
                                << " (AutoMsms FrameId), trigger mass=" << p.isolationMz
                                << " Da, mz = " << p.isolationMz << ", mobility range[" << range.first << ", "
                                << range.second << "] 1 / k0"
                                << ", peaklist has " << chunk.peaklist.size() << " values.";
    }
}

// Produces the next chunk, or none when the end or a cancellation comes first. The loop goes round
// again just for placeholders; a delivered chunk ends it with the break at the bottom.
void TimsDorixInputAlgo::run(const MsInputInfo& info, const DorixReaderConfig& config, DorixData& chunk) {
    const bool readAll = config.readAllPrecursors != 0;
    const std::string directory = parentDirectory(info.fileName);
    // An open reader is kept as it is, so info and config should stay the same from call to call
    // until finished is set.
    if (!reader_ && !openReader(info, directory, readAll)) return;
    auto& reader = *reader_;
    bool wasCancelled = false;
    for (;;) {
        if (!readAll) {
            // Moves on to the next requested precursor. Between two stripes the reader still
            // stands on a requested one, so the loop leaves at once without moving. Cancellation
            // is polled here because a long run of skipped precursors delivers nothing in between.
            while (!reader.isEof()) {
                if (cancelled()) {
                    wasCancelled = true;
                    break;
                }
                const std::uint64_t number = reader.getMsmsInfo().precursorId;
                if (config.requestedPrecursorIds.count(number) == 0) {
                    VEXO_LOG_TRACE(logger_) << "Skipping Precursor #" << number << ": not requested.";
                    reader.next();
                    ++readerCounter;
                    continue;
                }
                VEXO_LOG_TRACE(logger_) << "Going to read Precursor/Trigger #" << number;
                break;
            }
            reportProgress();
        }
        if (reader.isEof() || wasCancelled) break;
        if (reader.isPlaceholder()) {
            // A precursor without MS/MS frames has nothing to extract.
            VEXO_LOG_WARN(logger_) << "Precursor #" << reader.getMsmsInfo().precursorId
                                   << " has no MS/MS frames, skipped.";
            // The placeholder counts towards progress but not towards precursorsRead. If it was a
            // requested one, the count never reaches the number requested and reading ends at the
            // end of the file instead.
            reader.next();
            ++readerCounter;
            stripeIndex = 0;
            continue;
        }

        const vexo::algorithm::PrecursorInfo p = reader.getMsmsInfo();
        DataFrame<int, int> frame;
        std::uint64_t n = 0;
        const auto ranges = config.mobilityRanges.find(p.precursorId);
        if (ranges != config.mobilityRanges.end() && !ranges->second.empty()) {
            // stripeIndex survives from the previous call, so the ranges of a precursor must not
            // change while its stripes are being delivered; at() throws if the index no longer
            // fits.
            const auto r = ranges->second.at(static_cast<std::size_t>(stripeIndex));
            getStripe(frame, p.precursorId, r);
            extractPrecursorPeaklist(chunk, frame, info);
            // Must follow extractPrecursorPeaklist, which replaces the whole chunk and would wipe
            // the range.
            chunk.mobilityRange = r;
            ++stripeIndex;
            n = ranges->second.size();
        } else {
            reader.getCurrentFrame(frame);
            extractPrecursorPeaklist(chunk, frame, info);
        }
        tracePeaklist(p, chunk);
        // True when the precursor is used up. With three ranges, stripeIndex is 1, 2 and 3 after
        // successive calls and the reader advances on the third. For a whole frame both are 0, so
        // it advances straight away.
        if (n == stripeIndex) {
            reportProgress();
            reader.next();
            ++precursorsRead;
            ++readerCounter;
            stripeIndex = 0;
        }
        break;
    }

    const bool cancelledNow = wasCancelled || cancelled();
    // Tested after the reader has advanced, so the call that delivers the last chunk also sets
    // finished. With requested ids, reading stops as soon as all of them are counted, without
    // walking through the rest of the file.
    if (reader.isEof() || cancelledNow || (!readAll && precursorsRead == config.requestedPrecursorIds.size())) {
        finished = true;
        VEXO_LOG_INFO(logger_) << "Finished reading '" << directory << "'. Msms peaklists for " << precursorsRead
                               << " precursors have been read.";
        // The local reference to the reader dangles from here on and must not be used below.
        reader_.reset();
    }
    if (cancelledNow) VEXO_LOG_WARN(logger_) << "Stopped reading because workflow was canceled.";
}

// Reads the part of the current frame that lies within one mobility range, by turning the 1/K0
// limits into scan numbers. The reader must already stand on the precursor.
void TimsDorixInputAlgo::getStripe(DataFrame<int, int>& frame, std::uint64_t precursorNumber,
                                   const std::pair<double, double>& range) {
    VEXO_LOG_TRACE(logger_) << "getStripe for trigger/precursor #" << precursorNumber << ", mob range [" << range.first
                            << "," << range.second << "] 1/k0";
    auto& reader = *reader_;
    const auto mobility = reader.getMobilityTransformator();
    const auto p = reader.getMsmsInfo();
    const std::uint64_t parent = p.dorixInfo ? p.dorixInfo->parentFrameId : reader.getCurrentFrameId();
    // Every stripe of a precursor asks for the same frame: its scan count is read once.
    auto known = numScansOfFrame_.find(parent);
    if (known == numScansOfFrame_.end()) {
        CppSQLite3Statement statement =
            reader.reader().getDatabase()->compileStatement("SELECT NumScans FROM Frames WHERE Id=?");
        statement.bindInt64(1, static_cast<std::int64_t>(parent));
        const auto n =
            simpleCheckedQuery<unsigned>(statement, fmt::format("SELECT NumScans FROM Frames WHERE Id={}", parent));
        known = numScansOfFrame_.emplace(parent, n).first;
    }
    const unsigned numScans = known->second;
    // Scan numbers outside the frame (or not numbers at all) are clamped to it.
    const auto scanOf = [&](double oneOverK0) {
        const double s = mobility->oneOverK0ToScanNumber(oneOverK0);
        // NaN has to be caught before the clamp, which would pass it on, and converting NaN to
        // unsigned is undefined.
        if (std::isnan(s)) return 0u;
        // Clamping comes before the cast because a negative or too large double has no defined
        // unsigned value. In a frame of 900 scans, -3.2 becomes 0, 412.7 becomes 412 and 950
        // becomes 900.
        return static_cast<unsigned>(std::clamp(s, 0.0, static_cast<double>(numScans)));
    };
    // Scan numbers fall as 1/K0 rises, so the upper mobility limit gives the first scan. If 1.0
    // maps to scan 300 and 0.8 to scan 500, the range 0.8 to 1.0 reads from 300 to 500. A range
    // given in reverse order can end up in the throw below.
    const unsigned begin = scanOf(range.second);
    const unsigned end = scanOf(range.first);
    if (end < begin) VEXO_THROW(std::invalid_argument("scan_end must be >= scan_begin."));
    frame.reset();
    reader.getCurrentFrame(frame, begin, end);
}

// Rebuilds chunk from one frame or stripe: sums the scans into one profile, finds the peaks and
// converts their positions to m/z. It takes precursor info and calibration from the reader, so it
// must run before the reader advances.
void TimsDorixInputAlgo::extractPrecursorPeaklist(DorixData& chunk, const DataFrame<int, int>& frame,
                                                  const MsInputInfo& info) {
    chunk = DorixData();
    chunk.precursorInfo = reader_->getMsmsInfo();
    // Numbered in the order the chunks leave, so that the outputs can be written in that order
    // whatever order they reach them in.
    chunk.precursorInfo.readingOrder = ++chunksDelivered;
    // The m/z calibration belongs to the frame the reader stands on (the DORIX parent
    // frame); the precursors of one parent follow each other, so it is built once for them.
    const auto& p = chunk.precursorInfo;
    const std::uint64_t calibrationFrame = p.dorixInfo ? p.dorixInfo->parentFrameId : reader_->getCurrentFrameId();
    if (!mzCalibration_ || mzCalibrationFrame_ != calibrationFrame) {
        // Dropped before the new one is built: if building throws, the pointer stays empty and the
        // old calibration cannot be used for the wrong frame. The frame id is stored last for the
        // same reason.
        mzCalibration_.reset();
        mzCalibration_ = std::make_unique<vexo::calibration::TofTransformatorInfo>(reader_->getMzTransformator(false));
        mzCalibrationFrame_ = calibrationFrame;
    }
    const auto& tof = *mzCalibration_;
    const auto& t = tof.transformator;
    vexo::algorithm::SumPeakFinder finder(tof.c0, tof.timeDelay, tof.timeBase, sumPeakFinderResolution_);

    int largest = -1;
    for (std::size_t s = 0; s < frame.numScans(); ++s) {
        const auto idx = frame.scan(s).first;
        // Looking at the last entry is enough because the indices within a scan ascend.
        if (!idx.empty()) largest = std::max(largest, idx.back());
    }
    // Leaves room behind the highest index: 5000 gives a capacity of 5100. A frame without entries
    // keeps largest at -1 and gets 100, so the projection never sees a length of zero.
    const std::size_t capacity = largest < 0 ? 100 : static_cast<std::size_t>(largest) + 100;
    // An MS/MS profile holds a few thousand entries on an axis of several hundred
    // thousand positions: the finder walks only the stretches around them.
    vexo::algorithm::SparseProfile profile;
    vexo::algorithm::projectSparse(frame, 0, capacity, profile);

    vexo::algorithm::SumPeakSink sink;
    sink.threshold = 0.0;
    try {
        finder.findPeaks(profile, 0, sink);
    } catch (const vexo::algorithm::MaximumWidthReached& e) {
        // The peak width grows with the flight time: a low resolution makes the peaks at the
        // frame's last indices wider than the finder's widest window. The error goes on to the
        // handler of every reading error; this record follows its two.
        widthExplanation_ = fmt::format(
            "Precursor #{} of {}: the sum peak finder resolution {} (option --Dorix.sumPeakFinderResolution) is too "
            "low for the frame's index range: its widest window of 201 indices does not reach index {}; the "
            "frame's calibration needs a resolution of at least {}.",
            p.precursorId, info.fileName, sumPeakFinderResolution_, e.indices - 1, std::ceil(e.resolutionNeeded));
        throw;
    }

    // One intensity per peak, in the same order as sink.positions. The sink is local, so its
    // vector can be moved out; the positions are still needed below.
    std::vector<float> intensity = useAreaAsIntensity_ ? std::move(sink.windowSums) : std::move(sink.apexIntensities);
    std::vector<double> mz;
    t->DIndexToMass(sink.positions, mz);
    std::vector<double> fwhm(mz.size());
    // The widths come from the estimation in info, evaluated at the m/z of each peak, and not from
    // the measured profile. This has to happen before mz is moved into the peak list.
    for (std::size_t k = 0; k < mz.size(); ++k) fwhm[k] = info.peakWidthEstimation.getPeakWidth(mz[k]);
    chunk.peaklist = vexo::algorithm::MsmsPeaklist(std::move(mz), std::move(intensity), std::move(fwhm));
}

}  // namespace vexo::io::nupf
