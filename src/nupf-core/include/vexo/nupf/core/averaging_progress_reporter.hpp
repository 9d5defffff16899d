#pragma once
// Combines the weighted per-item progress of a workflow's nodes and reports it upwards.

#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vexo::nupf {

class Node;
class Workflow;
class AveragingProgressReporterImpl;

class AveragingProgressReporter : public IProgressReportReceiver, public ProgressReporter {
public:
    using NumberFunction = std::function<std::uint64_t(const Taggable&)>;
    using Clock = std::function<std::int64_t()>;

    AveragingProgressReporter(Workflow& workflow, const logging::Logger& logger, const std::string& name);
    ~AveragingProgressReporter() override;

    void prepareForExecution();
    void setProgressNumberFunction(NumberFunction function);
    void addProgressGroup(const std::string& group, double weight);
    void addProgressNode(Node& node, double weight, const std::string& group);
    void addProgressNode(Node& node, double weight) { addProgressNode(node, weight, "0"); }
    void setProgressGroupWeight(const std::string& group, double weight);

    void receiveProgress(const std::string& reporterName, const Taggable& item, double fraction) override;

    /// Tick source of the rate limit (100-ns ticks); the system clock by default.
    void setClock(Clock clock);

private:
    std::unique_ptr<AveragingProgressReporterImpl> impl_;
};

}  // namespace vexo::nupf
