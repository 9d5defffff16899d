#pragma once
// Generated acquisitions for the tests of the reading bodies; the recording
// callback and the log capture they use.

#include "timsgen/generator.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/testing/log_capture.hpp"

#include <boost/filesystem.hpp>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace reading_test {

namespace fs = boost::filesystem;

fs::path tempRoot();
/// A small generated acquisition in its own directory "<name>.d".
timsgen::Options smallOptions(const std::string& name, timsgen::MsMsKind kind);
/// Generated once per name and options for the whole test program.
const timsgen::Dataset& dataset(const std::string& name, timsgen::MsMsKind kind);
/// A fresh copy of a generated acquisition that a test may change.
timsgen::Dataset freshDataset(const std::string& name, timsgen::MsMsKind kind,
                              const std::function<void(timsgen::Options&)>& adjust = {});
void sql(const std::string& directory, const std::string& statement);
std::string wmxFile(const timsgen::Dataset& d);
/// The input description of a generated ion-mobility acquisition.
vexo::io::MsInputInfo inputOf(const timsgen::Dataset& d);

using vexo::nupf::testkit::RecordedEvent;
using vexo::nupf::testkit::RecordingCallback;
using vexo::testing::LogCapture;

/// Name and detail of the event that f throws; ("<none>", "") when it throws none.
std::pair<std::string, std::string> eventOf(const std::function<void()>& f);

/// A body's declared parameters with the given values set.
template <class Body>
vexo::nupf::ParameterSet parametersOf(const std::map<std::string, boost::any>& values) {
    vexo::nupf::ParameterSet set("");
    Body::declareParameters(set);
    for (const auto& [key, value] : values) set.setParameterValue(key, value);
    return set;
}

}  // namespace reading_test
