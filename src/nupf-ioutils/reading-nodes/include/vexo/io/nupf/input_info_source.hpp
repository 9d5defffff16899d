#pragma once
// The first node's body: opens the acquisition once, checks it and emits the
// MsInputInfo that every later node reads.

#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <boost/optional.hpp>

class CppSQLite3DB;

#include <set>
#include <string>

namespace vexo::io::nupf {

class InputInfoSource {
public:
    using output_typelist = vexo::nupf::TypeList<MsInputInfo>;
    using Selector = boost::optional<vexo::io::calibration::CalibrationStateSelector>;

    InputInfoSource();

    static void declareParameters(vexo::nupf::ParameterSet& set);
    static void declareEvents(std::set<std::string>& events);
    void setParameters(const vexo::nupf::IParameterSet& set);
    /// Fills `info` on the first call and returns true; false afterwards.
    bool produce(MsInputInfo& info, vexo::nupf::IMetaData& metaData);

    /// The selector of a mode word and its parameter; errors become the event
    /// "InvalidParameters" with the error text as detail.
    static Selector makeCalibrationStateSelector(const std::string& mode, const std::string& parameter);

    vexo::nupf::IAlgorithmCallback* callback = nullptr;

private:
    void readWmx(MsInputInfo& info, const std::string& directory);
    // Steps of readWmx on the open analysis database.
    void readWmxFrameCounts(CppSQLite3DB& db, MsInputInfo& info);
    void readWmxPolarity(CppSQLite3DB& db, MsInputInfo& info);
    void readWmxInstrument(CppSQLite3DB& db, MsInputInfo& info);
    void readWmxSampleAndSegments(CppSQLite3DB& db, MsInputInfo& info);
    void readRuv(MsInputInfo& info);
    void readRuvCache(MsInputInfo& info);
    void report(const std::string& name, const std::string& detail) const;

    vexo::logging::Logger logger_;
    std::string fileName_;
    DataFormat::type dataFormat_ = DataFormat::ruv;
    Selector selector_;
    bool produced_ = false;
};

}  // namespace vexo::io::nupf
