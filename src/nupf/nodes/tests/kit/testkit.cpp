/*
 * Supplies small int-passing bodies that fail on demand, a workflow that stores reported progress,
 * and helpers for logging and parameter sets. The three bodies share the Trigger mechanism:
 * declareParameters adds its keys, setParameters reads them back, and the work function fires it
 * with the current value. Firing comes after the work, so a failing item has already advanced the
 * source, written the output or entered the sink's list.
 */
#include "vexo/nupf/testkit/testkit.hpp"

#include <new>
#include <sstream>
#include <stdexcept>

namespace vexo::nupf::testkit {

bool captureLogs(const std::vector<std::string>& names) {
    std::vector<vexo::testing::CapturedLogger> loggers{{traceTopName}};
    for (const auto& name : names) loggers.push_back({name});
    return vexo::testing::captureLoggers(loggers);
}

void RecordingWorkflow::receiveProgress(const std::string& reporterName, const Taggable&, double fraction) {
    std::lock_guard lock(mutex_);
    reports_.emplace_back(reporterName, fraction);
}

std::vector<std::pair<std::string, double>> RecordingWorkflow::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

void Trigger::declare(ParameterSet& set, const std::string& defaultEvent) {
    set.addParameter("throwOn", "value at which the body throws (-1: never)", boost::any(-1), false);
    // Keep this list in step with fire, whose last branch treats every kind other than "error" and
    // "memory" as an event.
    set.addParameter(
        "throwKind", "event, error or memory (a failed allocation)", boost::any(std::string("event")), false,
        std::make_shared<ValuesConstraint<std::string>>(std::vector<std::string>{"event", "error", "memory"}));
    set.addParameter("eventName", "name of the thrown event", boost::any(defaultEvent), false);
}

void Trigger::read(const IParameterSet& set) {
    throwOn = set.getParameterValue<int>("throwOn");
    kind = set.getParameterValue<std::string>("throwKind");
    eventName = set.getParameterValue<std::string>("eventName");
}

void Trigger::fire(int value) const {
    if (value != throwOn) return;
    // With throwOn 3, the value 2 returns above, while 3 throws here with "body failed on 3" if
    // the kind is "error".
    if (kind == "error") throw std::domain_error("body failed on " + std::to_string(value));
    // Thrown directly, so a test can exercise the allocation failure path without using up memory.
    if (kind == "memory") throw std::bad_alloc();
    throw ProcessingEvent(eventName, "value " + std::to_string(value));
}

std::atomic<int> ListSource::constructed{0};
std::atomic<int> ScaleAlgorithm::constructed{0};

void ListSource::declareParameters(ParameterSet& set) {
    set.addParameter("values", "values to emit", boost::any(std::vector<int>{}), false);
    Trigger::declare(set, "SourceEvent");
}
void ListSource::declareEvents(std::set<std::string>& events) { events.insert("SourceEvent"); }
void ListSource::setParameters(const IParameterSet& set) {
    // The position next is not reset, so configuring a used source again does not restart it.
    values = set.getParameterValue<std::vector<int>>("values");
    trigger.read(set);
}
bool ListSource::produce(int& value, IMetaData& metaData) {
    if (next >= values.size()) return false;
    value = values[next];
    metaData.setTagAny("index", boost::any(next));
    // Advanced before the trigger fires, so a failing value is not offered again: with values 1,
    // 2, 3 and throwOn 2, successive calls yield 1, throw, yield 3, then return false.
    ++next;
    trigger.fire(value);
    return true;
}

void ScaleAlgorithm::declareParameters(ParameterSet& set) {
    set.addParameter("factor", "multiplier", boost::any(2), false);
    Trigger::declare(set, "AlgoEvent");
}
void ScaleAlgorithm::declareEvents(std::set<std::string>& events) {
    events.insert("AlgoEvent");
    events.insert("Other");
}
void ScaleAlgorithm::setParameters(const IParameterSet& set) {
    factor = set.getParameterValue<int>("factor");
    trigger.read(set);
}
void ScaleAlgorithm::process(const int& input, int& output) {
    output = input * factor;
    // Compares the input, not the product: with factor 2 and throwOn 3 it fires on input 3, when
    // output is already 6.
    trigger.fire(input);
}

void RecordingSink::declareParameters(ParameterSet& set) { Trigger::declare(set, "SinkEvent"); }
void RecordingSink::declareEvents(std::set<std::string>& events) { events.insert("SinkEvent"); }
void RecordingSink::setParameters(const IParameterSet& set) { trigger.read(set); }
void RecordingSink::consume(const int& value, const IMetaData&) {
    consumed.push_back(value);
    trigger.fire(value);
}

void confirmRequiredDefaults(ParameterSet& set) {
    const std::string marker = "Parameter '";
    // Each failed check names one key, which is confirmed before checking again. The bound ends
    // the loop if a key keeps failing.
    for (int i = 0; i < 1000; ++i) {
        try {
            set.sanityCheck(ParameterSet::Policy::Throw);
            return;
        } catch (const std::exception& e) {
            const std::string text = e.what();
            const auto end = text.find("' required but not set");
            // Depends on the exact wording of the check's message. For "Parameter 'rate' required
            // but not set" the marker is 11 characters long and end is 15, which gives the key
            // rate; any other text rethrows the original exception.
            if (text.rfind(marker, 0) != 0 || end == std::string::npos) throw;
            const std::string key = text.substr(marker.size(), end - marker.size());
            // Writes the current value back unchanged; what matters is that the key now counts as
            // set explicitly.
            set.setParameterValue(key, set.findParameter(key)->getValue());
        }
    }
}

}  // namespace vexo::nupf::testkit
