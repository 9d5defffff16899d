#pragma once
// The framework's event records and the policies that say what a node does when its
// algorithm raises an event (ProcessingEvent, from the algorithm vocabulary).

#include "vexo/nupf/vocabulary/processing_event.hpp"

#include <cstdint>
#include <ostream>
#include <set>
#include <string>

namespace vexo::nupf {

/// 100-nanosecond ticks since 1970-01-01 00:00 UTC.
std::int64_t currentTicks();

/// The framework's record of an event, as queued for the program's entry point.
class CoreEvent {
public:
    CoreEvent();
    CoreEvent(const std::string& name, const std::string& detail);

    void setName(const std::string& newName) { name = newName; }
    /// "prefix.name", or just the prefix for an empty name.
    void prependPath(const std::string& prefix);

    std::int64_t time;
    std::string name;
    std::string detail;
    bool abortFlag;
    /// The message of the ERROR record in which the node body that raised the event reported it
    /// (its thread's last one before the event: vexo::logging::takeThisThreadsError); empty when
    /// it logged none. Not part of the text form.
    std::string errorRecord;
};

/// "[@<local time>] name" and " (detail)" when there is a detail.
std::ostream& operator<<(std::ostream& os, const CoreEvent& event);

enum class EventPolicy : int { Continue = 1, AbortWorkflow = 2, SuppressOutput = 3 };

/// "Continue", "AbortWorkflow" or "SuppressOutput"; any other value throws "Unknown policy.".
std::ostream& operator<<(std::ostream& os, EventPolicy policy);

/// Everything that can produce events: nodes and workflows.
class IEventProducer {
public:
    virtual std::set<std::string> getEventList() const = 0;
    virtual bool hasEvent(const std::string& name) const = 0;
    virtual EventPolicy getEventPolicy(const std::string& name) const = 0;
    virtual ~IEventProducer() = default;
};

}  // namespace vexo::nupf
