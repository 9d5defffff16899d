#pragma once
// The body of the frame reading node: reads the MS1 frames of an ion-mobility
// analysis in a retention-time range, optionally denoises them, and emits them
// as a frame table of mobility scans with m/z peak lists.

#include "vexo/algorithm/tims_online_denoising.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/io/nupf/scan_metadata.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace vexo::io::tims {
class SequentialFrameReaderWMX;
}

namespace vexo::io::nupf {

struct DenoisingMode {
    enum type : std::int32_t { original = 0, external = 1, niceClustering = 2, sensitive = 3, custom = 4 };
    /// Exact, case-sensitive; anything else throws std::runtime_error
    /// "Invalid denoising mode: <text>".
    static type fromString(const std::string& text);
    static std::string toString(type mode);
};

/// One frame as a table of its kept scans, each with its peaks inside [lo, hi].
vexo::algorithm::TimsFrame makeFrame(const vexo::algorithm::DataFrame<int, int>& frame, const ScanMetaData& metaData,
                                     const std::pair<double, double>& mzInterval, const vexo::logging::Logger& logger);

class ReadTimsData {
public:
    using input_typelist = vexo::nupf::TypeList<MsInputInfo, ScanMetaDataMap>;
    using output_typelist = vexo::nupf::TypeList<vexo::algorithm::TimsFrameTable>;

    ReadTimsData();
    ~ReadTimsData();

    static void declareParameters(vexo::nupf::ParameterSet& set);
    static void declareEvents(std::set<std::string>& events);
    void setParameters(const vexo::nupf::IParameterSet& set);
    void process(const MsInputInfo& info, const ScanMetaDataMap& metaData, vexo::algorithm::TimsFrameTable& output);

    const vexo::algorithm::TimsDenoisingParameters& denoisingParameters() const { return parameters_; }

    vexo::nupf::IAlgorithmCallback* callback = nullptr;

private:
    struct ReadingState;
    void renewState();
    struct ReadPass;
    class FramePipeline;
    void read(const MsInputInfo& info, const ScanMetaDataMap& metaData, vexo::algorithm::TimsFrameTable& output,
              const std::string& analysisPath);
    bool openReader(const MsInputInfo& info, ReadPass& pass);
    void endWithEvent(const char* name, ReadPass& pass);
    void finishRead(ReadPass& pass);
    void readAll(ReadPass& pass);
    ScanMetaData nextMetaData(const ReadPass& pass, bool withTransformators);
    void store(ReadPass& pass, vexo::algorithm::TimsFrame table, const ScanMetaData& m);
    void fillTransformators(ScanMetaData& m, const ScanMetaDataMap& metaData);
    bool cancelled() const { return vexo::nupf::cancelled(callback); }
    void reportProgress(std::uint64_t rows, std::uint64_t n, const std::string& analysisPath) const;

    vexo::logging::Logger logger_;
    bool enableDenoising_ = false;
    DenoisingMode::type denoisingMode_ = DenoisingMode::original;
    vexo::algorithm::TimsDenoisingParameters parameters_{3, 20, 2, 20};
    std::unique_ptr<ReadingState> state_;
    std::pair<double, double> rtRange_;
    std::pair<double, double> mzInterval_;
};

}  // namespace vexo::io::nupf
