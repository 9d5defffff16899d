#include "vexo/io/nupf/read_tims_data.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/io/calibration/corrupt_data_error.hpp"
#include "vexo/io/tims/errors.hpp"
#include "vexo/io/tims/sequential_frame_reader_wmx.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/parameters/constraints.hpp"

#include <boost/exception/diagnostic_information.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vexo::io::nupf {

using vexo::algorithm::DataFrame;
using vexo::algorithm::ScanPeakList;
using vexo::algorithm::TimsFrame;
using vexo::algorithm::TimsFrameTable;
using vexo::nupf::ProcessingEvent;
namespace tags = vexo::algorithm::tags;

namespace {
const char* const modeWords[] = {"original", "external", "niceClustering", "sensitive", "custom"};

}  // namespace

DenoisingMode::type DenoisingMode::fromString(const std::string& text) {
    for (int i = 0; i < 5; ++i) {
        if (text == modeWords[i]) return static_cast<type>(i);
    }
    VEXO_THROW(std::runtime_error("Invalid denoising mode: " + text));
}

std::string DenoisingMode::toString(type mode) {
    const auto i = static_cast<int>(mode);
    if (i < 0 || i >= 5) VEXO_THROW(std::runtime_error("Invalid denoising mode value: " + std::to_string(i)));
    return modeWords[i];
}

struct ReadTimsData::ReadingState {
    explicit ReadingState(const vexo::algorithm::TimsDenoisingParameters& p)
        : denoiser(p, denoisedFrames, denoisedMetaData) {}
    std::uint64_t frameCounter = 0;
    std::uint64_t framesToRead = 0;
    std::unique_ptr<vexo::io::tims::SequentialFrameReaderWMX> reader;
    std::list<DataFrame<int, int>> denoisedFrames;
    std::list<ScanMetaData> denoisedMetaData;
    vexo::algorithm::TIMSOnlineDenoising denoiser;
};

ReadTimsData::ReadTimsData()
    : logger_(vexo::logging::Logger::getLogger("vexo.io.nupf.ReadTimsData")),
      rtRange_(std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max()),
      mzInterval_(std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max()) {}

ReadTimsData::~ReadTimsData() = default;

void ReadTimsData::declareParameters(vexo::nupf::ParameterSet& set) {
    const auto range = [] {
        return std::make_shared<vexo::nupf::RangeConstraint<double>>(0.0, std::numeric_limits<double>::max());
    };
    set.addParameter("enableDenoising", "turn denoising on/off", boost::any(true), false);
    set.addParameter("denoisingMode", "choose the denoising mode", boost::any(std::string("original")), false,
                     std::make_shared<vexo::nupf::ValuesConstraint<std::string>>(std::vector<std::string>{
                         "original", "external", "niceClustering", "sensitive", "custom"}));
    set.addParameter("customDenoisingXTolerance",
                     "Used for custom denoising mode: set denoising parameter 'xTolerance'", boost::any(3), false);
    set.addParameter("customDenoisingScanNrTolerance",
                     "Used for custom denoising mode: set denoising parameter 'scanNrTolerance'", boost::any(20),
                     false);
    set.addParameter("customDenoisingFrameNrTolerance",
                     "Used for custom denoising mode: set denoising parameter 'frameNrTolerance'", boost::any(2),
                     false);
    set.addParameter("customDenoisingMinimalFrequency",
                     "Used for custom denoising mode: set denoising parameter 'minimalFrequency'", boost::any(20),
                     false);
    set.addParameter("rtMinInSeconds", "Lower RT value for read range", boost::any(0.0), false, range());
    set.addParameter("rtMaxInSeconds", "Upper RT value for read range", boost::any(1e11), false, range());
    set.addParameter("mzLower", "Lower mz value for read range", boost::any(0.0), false, range());
    set.addParameter("mzUpper", "Upper mz value for read range", boost::any(1e11), false, range());
}

void ReadTimsData::declareEvents(std::set<std::string>& events) {
    events.insert({"FileDoesntExist", "FileCannotOpen", "DataCorrupt", "FrameDataMissing", "UnsuitableData",
                   "MassAcquisitionRangeVaries", "ReaderException", "ProcessFramesError", "InvalidParameters"});
}

void ReadTimsData::setParameters(const vexo::nupf::IParameterSet& set) {
    enableDenoising_ = set.getParameterValue<bool>("enableDenoising");
    denoisingMode_ = DenoisingMode::fromString(set.getParameterValue<std::string>("denoisingMode"));
    switch (denoisingMode_) {
        case DenoisingMode::original: parameters_ = {3, 20, 2, 20}; break;
        case DenoisingMode::external: parameters_ = {4, 30, 0, 20}; break;
        case DenoisingMode::niceClustering: parameters_ = {2, 20, 1, 20}; break;
        case DenoisingMode::sensitive: parameters_ = {4, 20, 10, 20}; break;
        case DenoisingMode::custom: {
            const vexo::algorithm::TimsDenoisingParameters p{
                set.getParameterValue<int>("customDenoisingXTolerance"),
                set.getParameterValue<int>("customDenoisingScanNrTolerance"),
                set.getParameterValue<int>("customDenoisingFrameNrTolerance"),
                set.getParameterValue<int>("customDenoisingMinimalFrequency")};
            if (p.xTolerance < 0 || p.scanNrTolerance < 0 || p.frameNrTolerance < 0 || p.minimalFrequency < 0) {
                throw ProcessingEvent("InvalidParameters", "custom denoising tolerances must not be negative");
            }
            parameters_ = p;
            break;
        }
    }
    VEXO_LOG_DEBUG(logger_) << "'" << DenoisingMode::toString(denoisingMode_) << "' denoising mode: "
                            << ", xTolerance = " << parameters_.xTolerance
                            << ", scanNrTolerance = " << parameters_.scanNrTolerance
                            << ", frameNrTolerance = " << parameters_.frameNrTolerance
                            << ", minimalFrequency = " << parameters_.minimalFrequency;
    renewState();
    rtRange_ = {set.getParameterValue<double>("rtMinInSeconds"), set.getParameterValue<double>("rtMaxInSeconds")};
    mzInterval_ = {set.getParameterValue<double>("mzLower"), set.getParameterValue<double>("mzUpper")};
    if (mzInterval_.first > mzInterval_.second) {
        std::ostringstream text;
        text << "mzLower must not be above mzUpper. mzLower = " << mzInterval_.first
             << ", mzUpper = " << mzInterval_.second;
        throw ProcessingEvent("InvalidParameters", text.str());
    }
    VEXO_LOG_DEBUG(logger_) << "Reading data  in range: mz in [" << mzInterval_.first << "," << mzInterval_.second
                            << "] Da, rt in [" << rtRange_.first << "," << rtRange_.second << "] s.";
}

void ReadTimsData::renewState() { state_ = std::make_unique<ReadingState>(parameters_); }

void ReadTimsData::reportProgress(std::uint64_t rows, std::uint64_t n, const std::string& analysisPath) const {
    if (rows % 1000 != 0) return;
    const double p = n == 0 ? 0.0 : static_cast<double>(rows) / static_cast<double>(n);
    VEXO_LOG_TRACE(logger_) << "Reported progress for '" << analysisPath << "': " << p;
    if (callback != nullptr) callback->reportProgress(p);
}

void ReadTimsData::fillTransformators(ScanMetaData& m, const ScanMetaDataMap& metaData) {
    const auto it = metaData.find(m.frameId);
    if (it != metaData.end()) {
        if (it->second.mzTransformator) m.mzTransformator = it->second.mzTransformator;
        if (it->second.mobilityTransformator) m.mobilityTransformator = it->second.mobilityTransformator;
    }
    if (!m.mzTransformator) m.mzTransformator = state_->reader->getMzTransformator(false);
    if (!m.mobilityTransformator) m.mobilityTransformator = state_->reader->getMobilityTransformator();
    if (!m.mzTransformator || !m.mobilityTransformator) {
        throw vexo::io::tims::CorruptFrameDataError(static_cast<std::int64_t>(m.frameId),
                                                    "no calibration for the frame");
    }
}

void ReadTimsData::process(const MsInputInfo& info, const ScanMetaDataMap& metaData, TimsFrameTable& output) {
    if (!state_) renewState();
    const std::string analysisPath = parentDirectory(info.fileName);
    try {
        read(info, metaData, output, analysisPath);
    } catch (const ProcessingEvent&) {
        renewState();
        output.resize(0);
        throw;
    } catch (const vexo::io::calibration::CorruptDataError& e) {
        renewState();
        output.resize(0);
        VEXO_LOG_ERROR(logger_) << "CorruptDataError in vexo::io::nupf::ReadTimsData for " << info.fileName << ": "
                                << e.what();
        throw ProcessingEvent("DataCorrupt", info.fileName);
    } catch (const std::exception& e) {
        renewState();
        output.resize(0);
        VEXO_LOG_ERROR(logger_) << "Exception while executing vexo::io::nupf::ReadTimsData for " << info.fileName
                                << ": " << e.what();
        VEXO_LOG_ERROR(logger_) << "boost::diagnostic_information() = " << boost::diagnostic_information(e);
        throw ProcessingEvent("ReaderException", info.fileName);
    }
}

/// One read: where its frames go and how far it got.
struct ReadTimsData::ReadPass {
    const ScanMetaDataMap& metaData;
    TimsFrameTable& output;
    const std::string& analysisPath;
    std::uint64_t frames = 0;
    std::uint64_t rows = 0;
};

void ReadTimsData::read(const MsInputInfo& info, const ScanMetaDataMap& metaData, TimsFrameTable& output,
                        const std::string& analysisPath) {
    ReadPass pass{metaData, output, analysisPath};
    if (!openReader(info, pass)) return;
    auto& reader = *state_->reader;
    const std::uint64_t n = reader.getNumFrames();
    if (n < 2 && !(rtRange_.first == rtRange_.second)) {
        VEXO_LOG_ERROR(logger_) << "WMX must contain at least two frames with MsMsType = 0 within rt = ["
                                << rtRange_.first << "," << rtRange_.second << "] s.";
        state_->reader.reset();
        endWithEvent("FrameDataMissing", pass);
        return;
    }
    pass.frames = n;
    state_->framesToRead = n;
    VEXO_LOG_INFO(logger_) << analysisPath << " wmx contains " << n << " MS1 frames. Reader will read "
                           << state_->framesToRead << " of those.";
    if (enableDenoising_) VEXO_LOG_DEBUG(logger_) << "Initializing denoising algorithm...";

    VEXO_LOG_INFO(logger_) << "Reading MS data of " << analysisPath;
    output.resize(n);
    VEXO_LOG_TRACE(logger_) << "Reading frames from sequential reader...";
    if (enableDenoising_) readDenoisedFrames(pass);
    else readFrames(pass);
    finishRead(pass);
}

bool ReadTimsData::openReader(const MsInputInfo& info, ReadPass& pass) {
    boost::optional<vexo::io::calibration::CalibrationStateSelector> selector;
    if (!pass.metaData.empty()) {
        VEXO_LOG_DEBUG(logger_) << "Metadata list not empty. Using trafos from there";
    } else if (info.calibrationStateSelector) {
        selector = info.calibrationStateSelector;
        VEXO_LOG_DEBUG(logger_) << "Empty metadata list, " << selector->describe();
    } else {
        VEXO_LOG_DEBUG(logger_) << "Empty metadata list, empty calibration state selector, using instrument "
                                   "calibration.";
    }
    const std::string word = enableDenoising_ ? DenoisingMode::toString(denoisingMode_) : "disabled";
    VEXO_LOG_INFO(logger_) << "Trying to open " << pass.analysisPath << " in WMX reader (with denoising " << word
                           << ")";
    try {
        state_->reader = std::make_unique<vexo::io::tims::SequentialFrameReaderWMX>(widePath(pass.analysisPath),
                                                                                    selector, 0, rtRange_);
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger_) << "Could not open analysis '" << pass.analysisPath << "' in WmxReader: " << e.what();
        endWithEvent("FileCannotOpen", pass);
        return false;
    }
    return true;
}

// Without a callback the event is thrown; with one it is reported and the read ends
// with an empty output.
void ReadTimsData::endWithEvent(const char* name, ReadPass& pass) {
    if (callback == nullptr) {
        renewState();
        pass.output.resize(0);
        throw ProcessingEvent(name, pass.analysisPath);
    }
    callback->reportEvent(ProcessingEvent(name, pass.analysisPath));
    finishRead(pass);
}

void ReadTimsData::finishRead(ReadPass& pass) {
    renewState();
    pass.output.resize(pass.rows);
    if (callback != nullptr) callback->reportProgress(1.0);
}

void ReadTimsData::readFrames(ReadPass& pass) {
    auto& reader = *state_->reader;
    DataFrame<int, int> frame;
    while (!reader.isEof()) {
        if (cancelled()) break;
        reader.getCurrentFrame(frame);
        store(pass, frame, nextMetaData(pass));
        reportProgress(pass.rows, pass.frames, pass.analysisPath);
        ++state_->frameCounter;
        reader.next();
    }
}

void ReadTimsData::readDenoisedFrames(ReadPass& pass) {
    auto& reader = *state_->reader;
    auto& frames = state_->denoisedFrames;
    auto& metas = state_->denoisedMetaData;
    const auto drain = [&] {
        auto m = metas.begin();
        for (auto f = frames.begin(); f != frames.end(); ++f, ++m) store(pass, *f, *m);
        frames.clear();
        metas.clear();
    };
    DataFrame<int, int> frame;
    while (!reader.isEof() && !cancelled()) {
        const ScanMetaData m = nextMetaData(pass);
        reader.getCurrentFrame(frame);
        state_->denoiser.submit(frame, m);
        VEXO_LOG_TRACE(logger_) << frames.size() << " frames were denoised.";
        drain();
        reportProgress(pass.rows, pass.frames, pass.analysisPath);
        ++state_->frameCounter;
        reader.next();
        if (cancelled()) {
            VEXO_LOG_WARN(logger_) << "Stopped reading because workflow was canceled.";
            break;
        }
    }
    VEXO_LOG_TRACE(logger_) << "Calling final processing on denoising algorithm...";
    state_->denoiser.finalProcessing();
    VEXO_LOG_DEBUG(logger_) << frames.size() << " frames were denoised.";
    drain();
    VEXO_LOG_INFO(logger_) << "Finished reading MS data of " << pass.analysisPath;
}

ScanMetaData ReadTimsData::nextMetaData(const ReadPass& pass) {
    auto& reader = *state_->reader;
    ScanMetaData m;
    m.frameIndex = state_->frameCounter;
    m.frameId = reader.getCurrentFrameId();
    m.retentionTime = static_cast<float>(reader.getRetentionTime());
    fillTransformators(m, pass.metaData);
    return m;
}

void ReadTimsData::store(ReadPass& pass, const DataFrame<int, int>& frame, const ScanMetaData& m) {
    VEXO_LOG_TRACE(logger_) << "Converting frame #" << m.frameId << "(" << (m.frameIndex + 1) << "/" << pass.frames
                            << ")";
    TimsFrame table = makeFrame(frame, m, mzInterval_, logger_);
    if (table.empty()) {
        VEXO_LOG_TRACE(logger_) << "Blipp";
        return;
    }
    if (pass.rows >= pass.output.size()) pass.output.resize(pass.rows + 1);
    pass.output.setRow(pass.rows, m.frameIndex, m.retentionTime, std::move(table));
    ++pass.rows;
}

TimsFrame makeFrame(const DataFrame<int, int>& frame, const ScanMetaData& metaData,
                    const std::pair<double, double>& mzInterval, const vexo::logging::Logger& logger) {
    const std::size_t numScans = frame.numScans();
    VEXO_LOG_TRACE(logger) << "frame #" << metaData.frameId << " has " << numScans << " scans.";
    const auto [lo, hi] = mzInterval;
    TimsFrame table;
    std::size_t droppedEmpty = 0, peaks = 0;
    thread_local std::vector<double> mz;
    for (std::size_t s = 0; s < numScans; ++s) {
        const auto [idx, val] = frame.scan(s);
        if (idx.empty()) {
            VEXO_LOG_TRACE(logger) << "Dropped scan #" << s << " of frame #" << metaData.frameId
                                   << " because it is empty.";
            ++droppedEmpty;
            continue;
        }
        mz.assign(idx.begin(), idx.end());
        metaData.mzTransformator->DIndexToMass(mz);
        const auto first = std::lower_bound(mz.begin(), mz.end(), lo);
        const auto last = std::upper_bound(mz.begin(), mz.end(), hi);
        if (first >= last) {
            VEXO_LOG_TRACE(logger) << "Dropped scan #" << s << " of frame #" << metaData.frameId
                                   << " because there are no peaks in mzInterval [" << lo << "," << hi << "]";
            continue;
        }
        const auto b = static_cast<std::size_t>(first - mz.begin());
        const auto e = static_cast<std::size_t>(last - mz.begin());
        std::vector<double> mzColumn(first, last);
        std::vector<float> intensity(e - b);
        for (std::size_t k = b; k < e; ++k) intensity[k - b] = static_cast<float>(val[k]);
        peaks += e - b;
        if (*std::min_element(val.begin(), val.end()) == 0) VEXO_LOG_ERROR(logger) << "Found zero intensity!";
        const auto mobility =
            static_cast<float>(metaData.mobilityTransformator->scanNumberToOneOverK0(static_cast<double>(s)));
        table.push_back(mobility, ScanPeakList(std::move(mzColumn), std::move(intensity)));
    }
    if (droppedEmpty > 0) {
        VEXO_LOG_TRACE(logger) << "Dropped " << droppedEmpty << " scans of frame #" << metaData.frameId
                               << " because they were empty.";
    }
    VEXO_LOG_TRACE(logger) << "Found " << peaks << " peaks for frame #" << metaData.frameId;
    return table;
}

}  // namespace vexo::io::nupf
