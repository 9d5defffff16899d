#pragma once
// Shared test kit for node and workflow tests: a test top-level workflow, small
// bodies (list source, scaling algorithm, recording sink) and log capture.
//
// Test executables that use the kit need ENABLE_EXPORTS: the kit supplies the
// logging configuration through the exported configuration hook. Loggers named
// "TraceTop" (and below) run at TRACE into the capture; every other logger keeps
// the default console configuration.

#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/core/workflow.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vexo::nupf::testkit {

/// Name of a top-level workflow whose logger writes TRACE records into the capture.
inline const char* const traceTopName = "TraceTop";

class TestTopLevel : public TopLevelWorkflow {
public:
    explicit TestTopLevel(const std::string& name = "Top");
    ~TestTopLevel() override;

    void determineDependentParameters(ParameterSet& parameters) override;
    void cancel() override;

    /// Configures the tree with its default parameters (after `adjust`), runs it and joins.
    void configureAndRun(const std::function<void(ParameterSet&)>& adjust = {});
    void run();
    std::vector<CoreEvent> drainEvents();

    std::function<void(ParameterSet&)> derive;
    std::atomic<int> cancelCalls{0};
};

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

/// Collects the records written through the "TraceTop" loggers while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    /// Records whose message contains `text`.
    std::size_t count(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace vexo::nupf::testkit
