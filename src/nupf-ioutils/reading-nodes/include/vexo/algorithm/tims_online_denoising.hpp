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

#include "vexo/datastructures/dataframe/dataframe.hpp"
#include "vexo/io/nupf/scan_metadata.hpp"
#include "vexo/logging/logger.hpp"

#include <cstdint>
#include <deque>
#include <list>
#include <vector>

namespace vexo::algorithm {

struct TimsDenoisingParameters {
    std::int32_t xTolerance = 3;         ///< index tolerance
    std::int32_t scanNrTolerance = 20;   ///< scan tolerance
    std::int32_t frameNrTolerance = 2;   ///< n: frames on each side
    std::int32_t minimalFrequency = 20;  ///< window peaks (the peak included) needed to survive
};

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

    struct windowPeak {
        int index;
        int intensity;
        std::uint64_t scan;
        std::uint64_t frame;
    };

private:
    void denoiseSingleFrame(const Frame& frame, const MetaData& metaData);
    void addFramePeaks(const Frame& frame, int frameNumber);
    void filterWindowPeaks(int frameNumber);
    void buildFrameFromPeaks(std::vector<windowPeak>& selection);
    void emitFrame(std::size_t position);
    void emitAt(std::size_t position);

    vexo::logging::Logger logger_;
    TimsDenoisingParameters parameters_;
    std::vector<windowPeak> window_;
    std::vector<windowPeak> selection_;
    std::vector<windowPeak> incoming_;
    Frame buildFrame_;
    std::deque<int> frameNumbers_;          ///< front is the newest
    std::deque<MetaData> metaData_;
    std::deque<std::uint64_t> scanCounts_;
    std::list<Frame>& denoisedFrames_;
    std::list<MetaData>& denoisedMetaData_;
};

}  // namespace vexo::algorithm
