#pragma once
// Shared test kit for node and workflow tests: the test top-level workflow, small
// bodies (list source, scaling algorithm, recording sink) and log capture.
//
//   #include "vexo/nupf/testkit/testkit.hpp"           // target: nupf-testkit
//
//   // Once per test program, at namespace scope of a source: the "TraceTop" loggers
//   // and any further names or prefixes the tests check go into the capture.
//   const bool logsCaptured = vexo::nupf::testkit::captureLogs({"vexo"});
//
//   TestTopLevel top(traceTopName);                     // its records are captured
//   LogCapture capture;
//   ... build and run ...
//   EXPECT_EQ(capture.count("TraceTop: begin"), 1u);
//
// The recording algorithm callback is in recording_callback.hpp, the item feeding
// and collecting nodes in flow_helpers.hpp.

#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/core/workflow.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vexo::nupf::testkit {

/// Name of a top-level workflow whose logger writes TRACE records into the capture.
inline const char* const traceTopName = "TraceTop";

using vexo::testing::TestTopLevel;

/// Installs the program's logging configuration: the "TraceTop" loggers and the
/// given logger names or prefixes (e.g. "vexo"), at TRACE, go into the capture;
/// every other logger writes INFO and above to the console. Returns true; call it
/// before any logger is obtained (see vexo/testing/log_capture.hpp for the errors).
bool captureLogs(const std::vector<std::string>& names = {});

/// A workflow that records the progress its children report.
class RecordingWorkflow : public Workflow, public IProgressReportReceiver {
public:
    using Workflow::Workflow;
    void receiveProgress(const std::string& reporterName, const Taggable& item, double fraction) override;
    std::vector<std::pair<std::string, double>> reports() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, double>> reports_;
};

/// What a kit body does when it meets the chosen item ("throwOn").
/// Parameters "throwOn" (int, -1: never) and "throwKind" ("event" or "error");
/// an event carries the name of parameter "eventName".
struct Trigger {
    static void declare(ParameterSet& set, const std::string& defaultEvent);
    void read(const IParameterSet& set);
    void fire(int value) const;

    int throwOn = -1;
    std::string kind = "event";
    std::string eventName;
};

/// Source body: emits the ints of parameter "values", tagging each with "index".
struct ListSource {
    using output_typelist = TypeList<int>;
    static void declareParameters(ParameterSet& set);
    static void declareEvents(std::set<std::string>& events);
    void setParameters(const IParameterSet& set);
    bool produce(int& value, IMetaData& metaData);

    std::vector<int> values;
    std::size_t next = 0;
    Trigger trigger;
    IAlgorithmCallback* callback = nullptr;
    static std::atomic<int> constructed;
    ListSource() { ++constructed; }
};

/// Algorithm body: output = input * "factor".
struct ScaleAlgorithm {
    using input_typelist = TypeList<int>;
    using output_typelist = TypeList<int>;
    static void declareParameters(ParameterSet& set);
    static void declareEvents(std::set<std::string>& events);
    void setParameters(const IParameterSet& set);
    void process(const int& input, int& output);

    int factor = 2;
    Trigger trigger;
    IAlgorithmCallback* callback = nullptr;
    static std::atomic<int> constructed;
    ScaleAlgorithm() { ++constructed; }
};

/// Sink body: remembers what it consumed (per body object).
struct RecordingSink {
    using input_typelist = TypeList<int>;
    static void declareParameters(ParameterSet& set);
    static void declareEvents(std::set<std::string>& events);
    void setParameters(const IParameterSet& set);
    void consume(const int& value, const IMetaData& metaData);

    std::vector<int> consumed;
    Trigger trigger;
    IAlgorithmCallback* callback = nullptr;
};

/// Collects the captured records while alive.
using vexo::testing::LogCapture;

/// Gives every required key that still holds its default an explicit value (a program's
/// command line does this for a real run), so that the set passes its check. Rethrows any other
/// failure of the check.
void confirmRequiredDefaults(ParameterSet& set);

}  // namespace vexo::nupf::testkit
