#include "vexo/io/nupf/read_tims_data.hpp"

#include "vexo/diag/resource_shortage.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/io/calibration/corrupt_data_error.hpp"
#include "vexo/io/tims/errors.hpp"
#include "vexo/io/tims/sequential_frame_reader_wmx.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/parameters/constraints.hpp"

#include <boost/exception/diagnostic_information.hpp>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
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

/// One frame as read, with the peak index the denoising of it and of its neighbours reads.
struct ReadFrame {
    ScanMetaData metaData;
    vexo::io::tims::NormalizationType normalization = vexo::io::tims::NormalizationType::ReaderDefault;
    DataFrame<int, int> frame;
    vexo::algorithm::DenoisingPeakIndex peaks;
    std::exception_ptr failure;  ///< what reading it raised
};
using ReadFramePtr = std::shared_ptr<ReadFrame>;

/// The instrument calibration of the frame, as the walking reader would give it.
void calibrate(ScanMetaData& m, vexo::io::tims::WmxReader& source) {
    const auto id = static_cast<std::int64_t>(m.frameId);
    m.mzTransformator = source.getMzTrafo(id, false);
    m.mobilityTransformator =
        boost::shared_ptr<vexo::calibration::tims::ITransformator>(source.getMobTrafo(id).release());
}

/// Frames ready for conversion, each with the frames its peaks are judged against.
struct Batch {
    struct Job {
        ReadFramePtr target;
        std::vector<const vexo::algorithm::DenoisingPeakIndex*> window;
        std::vector<ReadFramePtr> keep;  ///< holds the window's frames alive
    };
    std::vector<Job> jobs;
    std::vector<TimsFrame> tables;
    std::vector<ScanMetaData> metaData;
    std::exception_ptr failure;  ///< what converting it raised

    /// Drops the read frames once converted; only tables and metadata stay.
    void release() {
        for (const auto& job : jobs) metaData.push_back(job.target->metaData);
        jobs.clear();
    }
};
using BatchPtr = std::shared_ptr<Batch>;

using Decoders = tbb::enumerable_thread_specific<std::unique_ptr<vexo::io::tims::SequentialFrameReaderWMX>>;

/// Decodes one walked frame with the calling thread's own reader, opened at its first frame;
/// a failure is kept in the frame for its turn in reading order.
void decodeFrame(ReadFrame& read, Decoders& decoders, const std::wstring& analysis,
                 const std::pair<double, double>& rtRange, bool calibrateOnWorkers, bool denoise) {
    try {
        auto& decoder = decoders.local();
        if (!decoder) {
            decoder = std::make_unique<vexo::io::tims::SequentialFrameReaderWMX>(analysis, boost::none, 0, rtRange);
        }
        if (calibrateOnWorkers) calibrate(read.metaData, decoder->reader());
        decoder->readFrame(read.metaData.frameId, read.frame, read.normalization);
        if (denoise) read.peaks = vexo::algorithm::DenoisingPeakIndex(read.frame);
    } catch (...) {
        read.failure = std::current_exception();
    }
}

/// Denoises (when `denoising` is given) and converts the batch's frames on any thread, then
/// drops the read frames.
void convertBatch(Batch& batch, const vexo::algorithm::TimsDenoisingParameters* denoising,
                  const std::pair<double, double>& mzInterval, vexo::logging::Logger& logger) {
    const auto convert = [&](std::size_t j) {
        const auto& job = batch.jobs[j];
        const auto& m = job.target->metaData;
        if (denoising == nullptr) {
            batch.tables[j] = makeFrame(job.target->frame, m, mzInterval, logger);
            return;
        }
        const auto denoised = vexo::algorithm::denoiseFrame(job.target->frame, job.target->peaks, job.window,
                                                            denoising->frameNrTolerance <= 0, *denoising);
        batch.tables[j] = makeFrame(denoised, m, mzInterval, logger);
    };
    batch.tables.resize(batch.jobs.size());
    if (batch.jobs.size() == 1) convert(0);
    else tbb::parallel_for(std::size_t{0}, batch.jobs.size(), convert);
    batch.release();
}

/// Holds back the frames that later frames are judged against and hands out each
/// frame once its window is complete (at once without denoising). Not thread-safe.
class FrameWindows {
public:
    FrameWindows(bool denoise, const vexo::algorithm::TimsDenoisingParameters& parameters)
        : denoise_(denoise), schedule_(parameters.frameNrTolerance) {}

    /// A frame read, or null at the end of the stream.
    BatchPtr take(ReadFramePtr read) {
        auto batch = std::make_shared<Batch>();
        if (!denoise_) {
            if (read) batch->jobs.push_back({std::move(read), {}, {}});
            return batch;
        }
        tasks_.clear();
        const bool arrived = read != nullptr;
        if (arrived) {
            held_.push_back(std::move(read));
            schedule_.arrive(tasks_);
        } else {
            schedule_.finish(tasks_);
        }
        for (const auto& t : tasks_) {
            Batch::Job job{at(t.frame), {}, {}};
            for (std::size_t k = t.first; k <= t.last; ++k) {
                job.keep.push_back(at(k));
                job.window.push_back(&job.keep.back()->peaks);
            }
            batch->jobs.push_back(std::move(job));
        }
        if (arrived) {
            for (const std::size_t needed = schedule_.firstNeeded(); first_ < needed; ++first_) held_.pop_front();
        } else {
            held_.clear();
            first_ = 0;
        }
        return batch;
    }

private:
    const ReadFramePtr& at(std::size_t frame) const { return held_[frame - first_]; }

    bool denoise_;
    vexo::algorithm::DenoisingSchedule schedule_;
    std::vector<vexo::algorithm::DenoisingTask> tasks_;
    std::deque<ReadFramePtr> held_;  ///< frames first_ ... in reading order
    std::size_t first_ = 0;
};

/// The failures the reading pipeline meets, kept instead of thrown: an exception out of a stage
/// ends tbb::parallel_pipeline without destroying the items parked in the input buffers of its
/// serial stages (oneTBB 2021.8), and with them their frames. Each serial stage keeps the first
/// failure it meets, asks the walk to stop and passes nothing on from then on. Every frame a
/// later stage sees was read before any that an earlier stage still holds, so the failure kept
/// nearest the end of the pipeline is the first in reading order. Each slot is written by its
/// own stage only and read once the pipeline has returned.
struct PipelineFailures {
    std::atomic<bool> stop{false};  ///< read by the walk
    std::exception_ptr walk;        ///< the walk's own, with no frame in hand
    std::exception_ptr schedule;    ///< the first frame that could not be read or held back
    std::exception_ptr store;       ///< the first batch that could not be converted or stored

    void keep(std::exception_ptr& slot, std::exception_ptr failure) {
        if (!slot) slot = std::move(failure);
        stop = true;
    }
    void rethrowFirst() const {
        for (const auto* slot : {&store, &schedule, &walk}) {
            if (*slot) std::rethrow_exception(*slot);
        }
    }
};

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
    std::uint64_t frameCounter = 0;
    std::uint64_t framesToRead = 0;
    std::unique_ptr<vexo::io::tims::SequentialFrameReaderWMX> reader;
    bool instrumentCalibration = false;  ///< neither metadata nor a calibration state: any reader calibrates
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
                     std::make_shared<vexo::nupf::ValuesConstraint<std::string>>(
                         std::vector<std::string>{"original", "external", "niceClustering", "sensitive", "custom"}));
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

void ReadTimsData::renewState() { state_ = std::make_unique<ReadingState>(); }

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
        throw ProcessingEvent("DataCorrupt", info.fileName + ": " + e.what());
    } catch (const std::exception& e) {
        renewState();
        output.resize(0);
        VEXO_LOG_ERROR(logger_) << "Exception while executing vexo::io::nupf::ReadTimsData for " << info.fileName
                                << ": " << e.what();
        VEXO_LOG_ERROR(logger_) << "boost::diagnostic_information() = " << boost::diagnostic_information(e);
        vexo::diag::noteShortageOf(e);
        throw ProcessingEvent("ReaderException", info.fileName + ": " + e.what());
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
    readAll(pass);
    finishRead(pass);
}

bool ReadTimsData::openReader(const MsInputInfo& info, ReadPass& pass) {
    boost::optional<vexo::io::calibration::CalibrationStateSelector> selector;
    if (!pass.metaData.empty()) {
        VEXO_LOG_DEBUG(logger_) << "Metadata list not empty. Using trafos from there";
    } else if (info.calibrationStateSelector) {
        selector = selectorForReading(info);
        VEXO_LOG_DEBUG(logger_) << "Empty metadata list, " << info.calibrationStateSelector->describe();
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
        state_->instrumentCalibration = pass.metaData.empty() && !selector;
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger_) << "Could not open analysis '" << pass.analysisPath << "' in WmxReader: " << e.what();
        vexo::diag::noteShortageOf(e);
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

/// The stages of one read's pipeline. The walk is serial; decoding, indexing, denoising and
/// conversion run on any thread; frames are stored in reading order, so the output does not
/// depend on the scheduling. A failure is kept for its turn in reading order (PipelineFailures),
/// so the first failing frame decides the error whatever thread met it first.
class ReadTimsData::FramePipeline {
public:
    FramePipeline(ReadTimsData& body, ReadPass& pass)
        : body_(body),
          pass_(pass),
          reader_(*body.state_->reader),
          denoise_(body.enableDenoising_),
          parameters_(body.parameters_),
          calibrateOnWorkers_(body.state_->instrumentCalibration),
          analysis_(widePath(pass.analysisPath)),
          runGroup_(tbb::task::current_context()),
          windows_(denoise_, parameters_) {}

    /// Reads to the end of the stream or a cancellation; throws the first failure in reading
    /// order once every frame in flight has been let go.
    void run() {
        const auto tokens = static_cast<std::size_t>(2 * tbb::this_task_arena::max_concurrency() + 2);
        // A group of its own, which nothing outside cancels: a cancelled group drops the frames
        // parked between the stages as an exception does. The walk asks the run's group instead.
        tbb::task_group_context group(tbb::task_group_context::isolated);
        tbb::parallel_pipeline(
            tokens,
            tbb::make_filter<void, ReadFramePtr>(tbb::filter_mode::serial_in_order,
                                                 [this](tbb::flow_control& c) { return walk(c); }) &
                tbb::make_filter<ReadFramePtr, ReadFramePtr>(tbb::filter_mode::parallel,
                                                             [this](ReadFramePtr r) { return decode(std::move(r)); }) &
                tbb::make_filter<ReadFramePtr, BatchPtr>(tbb::filter_mode::serial_in_order,
                                                         [this](ReadFramePtr r) { return schedule(std::move(r)); }) &
                tbb::make_filter<BatchPtr, BatchPtr>(tbb::filter_mode::parallel,
                                                     [this](BatchPtr b) { return convert(std::move(b)); }) &
                tbb::make_filter<BatchPtr, void>(tbb::filter_mode::serial_in_order,
                                                 [this](BatchPtr b) { store(std::move(b)); }),
            group);
        failures_.rethrowFirst();
    }

private:
    // A cancelled run reaches a node as the cancellation of the task group it runs in, which
    // the pipeline's own group does not see.
    bool runCancelled() const {
        return body_.cancelled() || (runGroup_ != nullptr && runGroup_->is_group_execution_cancelled());
    }

    ReadFramePtr walk(tbb::flow_control& control) {
        if (ended_ || failures_.stop) {
            control.stop();
            return nullptr;
        }
        ReadFramePtr read;
        try {
            if (reader_.isEof() || runCancelled()) {
                if (!reader_.isEof() && denoise_) {
                    VEXO_LOG_WARN(body_.logger_) << "Stopped reading because workflow was canceled.";
                }
                ended_ = true;
                return nullptr;  // the end of the stream flushes the frames held back
            }
            read = std::make_shared<ReadFrame>();
            try {
                read->metaData = body_.nextMetaData(pass_, !calibrateOnWorkers_);
                read->normalization = reader_.getNormalizationType();
            } catch (...) {
                read->failure = std::current_exception();
            }
            ++body_.state_->frameCounter;
            reader_.next();
        } catch (...) {
            // The walk cannot go on; the frame in hand takes the failure to its turn.
            ended_ = true;
            if (!read) {
                failures_.keep(failures_.walk, std::current_exception());
                control.stop();
                return nullptr;
            }
            if (!read->failure) read->failure = std::current_exception();
        }
        return read;
    }

    ReadFramePtr decode(ReadFramePtr read) {
        if (read && !read->failure)
            decodeFrame(*read, decoders_, analysis_, body_.rtRange_, calibrateOnWorkers_, denoise_);
        return read;
    }

    BatchPtr schedule(ReadFramePtr read) {
        if (failures_.schedule) return nullptr;
        if (read && read->failure) {
            failures_.keep(failures_.schedule, read->failure);
            return nullptr;
        }
        try {
            return windows_.take(std::move(read));
        } catch (...) {
            failures_.keep(failures_.schedule, std::current_exception());
            return nullptr;
        }
    }

    BatchPtr convert(BatchPtr batch) {
        if (!batch) return batch;
        try {
            convertBatch(*batch, denoise_ ? &parameters_ : nullptr, body_.mzInterval_, body_.logger_);
        } catch (...) {
            batch->failure = std::current_exception();
        }
        return batch;
    }

    void store(BatchPtr batch) {
        if (!batch || failures_.store) return;
        if (batch->failure) {
            failures_.keep(failures_.store, batch->failure);
            return;
        }
        try {
            for (std::size_t j = 0; j < batch->tables.size(); ++j) {
                body_.store(pass_, std::move(batch->tables[j]), batch->metaData[j]);
            }
            body_.reportProgress(pass_.rows, pass_.frames, pass_.analysisPath);
        } catch (...) {
            failures_.keep(failures_.store, std::current_exception());
        }
    }

    ReadTimsData& body_;
    ReadPass& pass_;
    vexo::io::tims::SequentialFrameReaderWMX& reader_;
    const bool denoise_;
    const vexo::algorithm::TimsDenoisingParameters parameters_;
    // Frames are decoded on any thread, each thread with a reader of its own. A calibration
    // from the metadata or a calibration state stays with the walking reader; the instrument
    // calibration any reader gives alike.
    const bool calibrateOnWorkers_;
    const std::wstring analysis_;
    tbb::task_group_context* const runGroup_;  ///< the run's, or null outside any task
    FrameWindows windows_;
    Decoders decoders_;
    PipelineFailures failures_;
    bool ended_ = false;
};

void ReadTimsData::readAll(ReadPass& pass) {
    FramePipeline(*this, pass).run();
    if (enableDenoising_) VEXO_LOG_INFO(logger_) << "Finished reading MS data of " << pass.analysisPath;
}

ScanMetaData ReadTimsData::nextMetaData(const ReadPass& pass, bool withTransformators) {
    auto& reader = *state_->reader;
    ScanMetaData m;
    m.frameIndex = state_->frameCounter;
    m.frameId = reader.getCurrentFrameId();
    m.retentionTime = static_cast<float>(reader.getRetentionTime());
    if (withTransformators) fillTransformators(m, pass.metaData);
    return m;
}

void ReadTimsData::store(ReadPass& pass, TimsFrame table, const ScanMetaData& m) {
    VEXO_LOG_TRACE(logger_) << "Converted frame #" << m.frameId << "(" << (m.frameIndex + 1) << "/" << pass.frames
                            << ")";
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
