#pragma once
// Reading an acquisition of the older analysis format into the LC-MS map: the
// body of the "ReadMsData" node checks the SQLite cache and reads every MS1 line
// spectrum, optionally through the LC-MS online denoising; LCMSMapReader runs
// the spectrum loop.

#include "vexo/algorithm/denoising/noise_statistics.hpp"
#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <boost/shared_ptr.hpp>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vexo::io {
template <class Table>
class SequentialPeaklistReaderRUV;
}

namespace vexo::io::nupf {

using LineSpectrumReader = vexo::io::SequentialPeaklistReaderRUV<vexo::algorithm::PeakList>;
using ConstTransformatorPtr = boost::shared_ptr<const vexo::calibration::ICalibrationTransformator>;

/// Reads the spectra of a configured reader into an LC-MS map (once).
class LCMSMapReader {
public:
    static void declareParameters(vexo::nupf::ParameterSet& set);
    void setParameters(const vexo::nupf::IParameterSet& set);
    /// Throws std::runtime_error "No reader instance supplied." without a reader;
    /// false on a second call or after a cancellation (the map keeps what was read).
    bool produce(vexo::algorithm::LCMSMap& map,
                 std::vector<vexo::algorithm::NoiseIntensityDistributionProperties>& noise,
                 vexo::nupf::IMetaData& metaData);

    vexo::nupf::IAlgorithmCallback* callback = nullptr;

private:
    std::shared_ptr<LineSpectrumReader> reader_;
    double rtMin_ = 0.0;
    double rtMax_ = std::numeric_limits<double>::max();
    bool enableDenoising_ = false;
    bool trafosWithTemperatureInfo_ = true;
    bool produced_ = false;
};

/// The spectrum loop of LCMSMapReader.
vexo::algorithm::LCMSMap readLCMSMap(LineSpectrumReader& reader, bool enableDenoising, bool withTemperatureInfo,
                                     std::vector<vexo::algorithm::NoiseIntensityDistributionProperties>& noise,
                                     double rtMin, double rtMax, vexo::nupf::IAlgorithmCallback* callback);

template <class Map>
struct ReadMsData;

template <>
struct ReadMsData<vexo::algorithm::LCMSMap> {
    using input_typelist = vexo::nupf::TypeList<MsInputInfo>;
    using output_typelist = vexo::nupf::TypeList<vexo::algorithm::LCMSMap, ConstTransformatorPtr>;

    ReadMsData();
    static void declareParameters(vexo::nupf::ParameterSet& set);
    static void declareEvents(std::set<std::string>& events);
    void setParameters(const vexo::nupf::IParameterSet& set);
    void process(const MsInputInfo& info, vexo::algorithm::LCMSMap& map, ConstTransformatorPtr& reference);

    vexo::nupf::IAlgorithmCallback* callback = nullptr;

private:
    void read(const MsInputInfo& info, vexo::algorithm::LCMSMap& map, ConstTransformatorPtr& reference);

    vexo::logging::Logger logger_;
    bool enableDenoising_ = true;
    bool trafosWithTemperatureInfo_ = true;
};

}  // namespace vexo::io::nupf

namespace vexo::zarn {

/// Lists the MS/MS precursors of an older-format acquisition.
class PrecursorInfoSource {
public:
    using input_typelist = vexo::nupf::TypeList<vexo::io::MsInputInfo>;
    using output_typelist = vexo::nupf::TypeList<std::vector<vexo::algorithm::PrecursorInfo>>;

    PrecursorInfoSource();
    static void declareEvents(std::set<std::string>& events);
    void setCallback(vexo::nupf::IAlgorithmCallback* cb) { callback = cb; }
    void process(const vexo::io::MsInputInfo& info, std::vector<vexo::algorithm::PrecursorInfo>& precursors);

    vexo::nupf::IAlgorithmCallback* callback = nullptr;

private:
    vexo::logging::Logger logger_;
};

}  // namespace vexo::zarn
