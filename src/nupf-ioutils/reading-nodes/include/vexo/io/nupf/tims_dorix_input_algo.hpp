#pragma once
// The body of the MS/MS chunk producer: walks the MS/MS precursors of an
// ion-mobility analysis and delivers one centroided MS/MS peak list with its
// precursor per call (one call per mobility range when ranges are given).

#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/datastructures/dataframe/dataframe.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace vexo::io::tims {
class SequentialFrameReaderWMX;
}
namespace vexo::calibration {
struct TofTransformatorInfo;
}

namespace vexo::io::nupf {

class TimsDorixInputAlgo {
public:
    /// One chunk: the peak list of a precursor (or of one mobility stripe of it).
    struct DorixData {
        vexo::algorithm::MsmsPeaklist peaklist;
        vexo::algorithm::PrecursorInfo precursorInfo;
        boost::optional<std::pair<double, double>> mobilityRange;  ///< (lower, upper) 1/K0 of a stripe
    };

    using input_typelist = vexo::nupf::TypeList<MsInputInfo, DorixReaderConfig>;
    using output_typelist = vexo::nupf::TypeList<DorixData>;

    TimsDorixInputAlgo();
    ~TimsDorixInputAlgo();

    static void declareParameters(vexo::nupf::ParameterSet& set);
    static void declareEvents(std::set<std::string>& events);
    void setParameters(const vexo::nupf::IParameterSet& set);

    /// Delivers at most one chunk; sets `finished` when nothing more will come.
    void process(const MsInputInfo& info, const DorixReaderConfig& config, DorixData& chunk);
    bool isExhausted() const { return finished; }
    /// Drops the reader and the counters, so the body can serve another input.
    void reset();

    /// The current position's frame restricted to a 1/K0 range.
    void getStripe(vexo::algorithm::DataFrame<int, int>& frame, std::uint64_t precursorNumber,
                   const std::pair<double, double>& range);
    /// Turns a frame into the chunk's peak list and precursor information.
    void extractPrecursorPeaklist(DorixData& chunk, const vexo::algorithm::DataFrame<int, int>& frame,
                                  const MsInputInfo& info);

    vexo::nupf::IAlgorithmCallback* callback = nullptr;

    bool finished = false;
    std::uint64_t precursorsRead = 0;
    std::uint64_t numPrecursors = 0;
    std::uint64_t readerCounter = 0;
    std::uint64_t stripeIndex = 0;
    std::uint64_t chunksDelivered = 0;  ///< the reading order of the last chunk

private:
    /// Opens the acquisition's reader for a new walk; false when it cannot be opened and the
    /// event went to the callback. Throws "FileCannotOpen" without a callback and "NoPrecursors"
    /// when only requested precursors are read and the range holds none.
    bool openReader(const MsInputInfo& info, const std::string& directory, bool readAll);
    /// The TRACE record of a chunk's peak list.
    void tracePeaklist(const vexo::algorithm::PrecursorInfo& p, const DorixData& chunk) const;
    void run(const MsInputInfo& info, const DorixReaderConfig& config, DorixData& chunk);
    void reportProgress() const;
    bool cancelled() const { return vexo::nupf::cancelled(callback); }

    vexo::logging::Logger logger_;
    std::unique_ptr<vexo::io::tims::SequentialFrameReaderWMX> reader_;
    /// The m/z calibration of the frame mzCalibrationFrame_, kept while the reader
    /// stays on that frame.
    std::unique_ptr<vexo::calibration::TofTransformatorInfo> mzCalibration_;
    std::uint64_t mzCalibrationFrame_ = 0;
    /// Why the sum peak finder gave up, written after the records of the reading error.
    std::string widthExplanation_;
    /// Scan counts of the frames whose stripes were read (the Frames table does not change).
    std::unordered_map<std::uint64_t, unsigned> numScansOfFrame_;
    double sumPeakFinderResolution_ = 15000.0;
    bool useAreaAsIntensity_ = false;
    double rtMin_ = 0.0;
    double rtMax_ = 100000000000.0;
};

}  // namespace vexo::io::nupf
