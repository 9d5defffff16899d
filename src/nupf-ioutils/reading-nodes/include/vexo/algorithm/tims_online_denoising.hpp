#pragma once
// Online denoising of a stream of ion-mobility frames: a peak survives when
// enough peaks of the surrounding frames lie within an index and a scan
// tolerance of it. With a frame tolerance n > 0 output lags input by n frames;
// finalProcessing flushes the rest.
//
//   std::list<DataFrame<int,int>> frames; std::list<ScanMetaData> meta;
//   TIMSOnlineDenoising d({3, 20, 2, 20}, frames, meta);
//   for (...) d.submit(frame, metaData);   // emitted frames appear in the lists
//   d.finalProcessing();
//
// The pieces of the streaming class are public too, so that a reader can judge
// frames on several threads: DenoisingPeakIndex (built once per frame),
// DenoisingSchedule (which frame is judged against which neighbours, and when)
// and denoiseFrame (one frame against its neighbours).

#include "vexo/datastructures/dataframe/dataframe.hpp"
#include "vexo/io/nupf/scan_metadata.hpp"
#include "vexo/logging/logger.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <span>
#include <vector>

namespace vexo::algorithm {

struct TimsDenoisingParameters {
    std::int32_t xTolerance = 3;         ///< index tolerance
    std::int32_t scanNrTolerance = 20;   ///< scan tolerance
    std::int32_t frameNrTolerance = 2;   ///< n: frames on each side
    std::int32_t minimalFrequency = 20;  ///< window peaks (the peak included) needed to survive
};

/// The peaks of one frame ordered by index, then scan, then position in the frame:
/// the order in which the neighbourhood test walks them. Immutable once built, so
/// one index serves every window the frame belongs to, from any thread.
class DenoisingPeakIndex {
public:
    DenoisingPeakIndex() = default;
    /// Sorts the peaks of `frame` (any order inside a scan) in linear time.
    explicit DenoisingPeakIndex(const DataFrame<int, int>& frame);

    std::size_t size() const { return indices_.size(); }
    /// Index, scan and entry (counted from the frame's first scan) of each sorted peak;
    /// separate arrays, so that the scans of an index range are counted in one sweep.
    std::span<const std::int32_t> indices() const { return indices_; }
    std::span<const std::uint32_t> scans() const { return scans_; }
    std::span<const std::uint32_t> entries() const { return entries_; }

private:
    std::vector<std::int32_t> indices_;
    std::vector<std::uint32_t> scans_;
    std::vector<std::uint32_t> entries_;
};

/// Frame `frame` of a stream is judged against frames first ... last (inclusive,
/// numbered in submission order from 0). With frameNrTolerance n <= 0 the frame
/// is judged alone by the single-frame rules.
struct DenoisingTask {
    std::size_t frame = 0;
    std::size_t first = 0;
    std::size_t last = 0;
};

/// When each frame of a stream can be judged and against which frames. With n > 0:
/// frame k against k - n ... k + n; frames 0 ... n, at the first full window,
/// against 0 ... 2n; the last n frames, at the end, against the last 2n frames; a
/// stream shorter than 2n + 1 frames, at the end, each frame against all of them.
/// Not thread-safe.
class DenoisingSchedule {
public:
    explicit DenoisingSchedule(std::int32_t frameNrTolerance) : n_(frameNrTolerance) {}
    /// Frame number `received()` arrived: appends the tasks that can run now.
    void arrive(std::vector<DenoisingTask>& tasks);
    /// The stream ended: appends the tasks of the frames still waiting and starts a new stream.
    void finish(std::vector<DenoisingTask>& tasks);
    std::size_t received() const { return received_; }
    /// Frames older than this are in no later task.
    std::size_t firstNeeded() const;

private:
    std::int32_t n_;
    std::size_t received_ = 0;
};

/// The frame reduced to its peaks that pass the test against `window` (the indexes
/// of frames task.first ... task.last, `own` among them; for a single-frame task
/// only `own` is read). Every scan is kept, emptied or not; inside a scan the kept
/// peaks are in index order (equal indices in frame order). `own` must be the index
/// of `frame`. Thread-safe on distinct outputs.
DataFrame<int, int> denoiseFrame(const DataFrame<int, int>& frame, const DenoisingPeakIndex& own,
                                 std::span<const DenoisingPeakIndex* const> window, bool singleFrame,
                                 const TimsDenoisingParameters& parameters);

class TIMSOnlineDenoising {
public:
    using Frame = DataFrame<int, int>;
    using MetaData = vexo::io::nupf::ScanMetaData;

    /// The two lists belong to the owner and must outlive the denoiser.
    TIMSOnlineDenoising(const TimsDenoisingParameters& parameters, std::list<Frame>& denoisedFrames,
                        std::list<MetaData>& denoisedMetaData);

    void submit(const Frame& frame, const MetaData& metaData);
    /// Emits every frame still held; afterwards a new stream can start.
    void finalProcessing();

    const TimsDenoisingParameters& parameters() const { return parameters_; }

private:
    struct Held {
        Frame frame;
        MetaData metaData;
        DenoisingPeakIndex peaks;
    };
    void run(const std::vector<DenoisingTask>& tasks);

    vexo::logging::Logger logger_;
    TimsDenoisingParameters parameters_;
    DenoisingSchedule schedule_;
    std::deque<Held> held_;  ///< frames firstHeld_ ... in submission order
    std::size_t firstHeld_ = 0;
    std::vector<DenoisingTask> tasks_;
    std::list<Frame>& denoisedFrames_;
    std::list<MetaData>& denoisedMetaData_;
};

}  // namespace vexo::algorithm
