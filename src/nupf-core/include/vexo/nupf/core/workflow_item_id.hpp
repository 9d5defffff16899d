#pragma once
// Identity of a work item: the creating thread and that thread's running number.

#include <cstdint>
#include <string>

namespace vexo::nupf {

class WorkflowItemId {
public:
    /// Draws a new id on the calling thread.
    WorkflowItemId();
    WorkflowItemId(std::uint32_t threadId, std::uint64_t sequence) : threadId(threadId), sequence(sequence) {}

    /// "0x<thread id in hex>.<sequence>".
    std::string toString() const;

    bool operator==(const WorkflowItemId& other) const = default;

    std::uint32_t threadId;
    std::uint64_t sequence;
};

}  // namespace vexo::nupf
