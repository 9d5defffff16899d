/*
 * Turns the progress reports of a workflow's registered nodes into one weighted total per item and
 * passes it to the workflow's parent. Groups are set up first, then nodes, and a number function
 * is needed once more than one node is registered. With several nodes, receiveProgress stores the
 * fraction under the node and the item's number, then sums the stored fractions at a limited rate.
 * The workflow's reset hook checks the setup and clears the stored fractions.
 */
#include "vexo/nupf/core/averaging_progress_reporter.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/core/workflow.hpp"

#include <oneapi/tbb/concurrent_hash_map.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <unordered_map>

namespace vexo::nupf {

class AveragingProgressReporterImpl {
public:
    struct NodeEntry {
        double weight;
        std::string group;
        tbb::concurrent_hash_map<std::uint64_t, double> itemProgress;
    };

    explicit AveragingProgressReporterImpl(const logging::Logger& logger) : logger(logger) { groups.emplace("0", 1.0); }

    logging::Logger logger;
    AveragingProgressReporter::NumberFunction progressNumberFunction;
    std::atomic<std::int64_t> lastReportTicks{0};
    // No lock guards this map or groups; only itemProgress inside an entry tolerates concurrent
    // use, so registration must be finished before reports arrive on other threads.
    std::unordered_map<std::string, std::unique_ptr<NodeEntry>> nodes;
    std::unordered_map<std::string, double> groups;
    bool defaultGroupOnly = true;
    AveragingProgressReporter::Clock clock = &currentTicks;
};

AveragingProgressReporter::AveragingProgressReporter(Workflow& workflow, const logging::Logger& logger,
                                                     const std::string& name)
    : impl_(std::make_unique<AveragingProgressReporterImpl>(logger)) {
    setProgressReporterName(name);
    // The hooks capture this, so the reporter must stay alive while the workflow can still run
    // them. A parent that is no IProgressReportReceiver yields a null receiver, on which
    // receiveProgress returns early.
    workflow.addParentHook(
        [this](Workflow* parent) { setProgressReceiver(dynamic_cast<IProgressReportReceiver*>(parent)); });
    workflow.addNameChangeHook([this](const std::string& newName) { setProgressReporterName(newName); });
    workflow.addResetHook([this] {
        prepareForExecution();
        for (auto& entry : impl_->nodes) entry.second->itemProgress.clear();
    });
}

AveragingProgressReporter::~AveragingProgressReporter() = default;

void AveragingProgressReporter::prepareForExecution() {
    // One node needs no item number. From two on, receiveProgress calls the function, and an empty
    // one would throw std::bad_function_call in the middle of a run.
    if (impl_->nodes.size() > 1 && !impl_->progressNumberFunction) {
        VEXO_THROW(std::runtime_error("For averaging progress of > 1 node you need to setProgressNumberFunction()."));
    }
}

void AveragingProgressReporter::setProgressNumberFunction(NumberFunction function) {
    impl_->progressNumberFunction = std::move(function);
}

void AveragingProgressReporter::addProgressGroup(const std::string& group, double weight) {
    if (impl_->groups.count(group) != 0) {
        VEXO_THROW(std::runtime_error("Trying to add progress group '" + group +
                                      "', but it exists already ('0' is a reserved name)."));
    }
    // The first group added replaces the built-in "0" of weight 1.0. Nodes already placed in "0"
    // would lose their group and make groups.at() throw in receiveProgress, so groups go before
    // nodes.
    if (impl_->defaultGroupOnly) {
        impl_->groups.clear();
        impl_->defaultGroupOnly = false;
    }
    impl_->groups.emplace(group, weight);
}

void AveragingProgressReporter::addProgressNode(Node& node, double weight, const std::string& group) {
    if (dynamic_cast<ProgressReporter*>(&node) == nullptr) {
        VEXO_THROW(std::runtime_error("Trying to add node that isn't a ProgressReporter."));
    }
    if (impl_->groups.count(group) == 0) {
        VEXO_THROW(std::runtime_error("Trying to add a progress node for group '" + group +
                                      "', but there is no group with that name"));
    }
    // The name at this moment is the key that later reports are matched against. Adding the same
    // name again keeps the first weight and group.
    if (impl_->nodes.count(node.getName()) != 0) return;
    auto entry = std::make_unique<AveragingProgressReporterImpl::NodeEntry>();
    entry->weight = weight;
    entry->group = group;
    impl_->nodes.emplace(node.getName(), std::move(entry));
}

void AveragingProgressReporter::setProgressGroupWeight(const std::string& group, double weight) {
    auto it = impl_->groups.find(group);
    if (it == impl_->groups.end()) {
        VEXO_THROW(
            std::runtime_error("Trying to set weight of progress group '" + group + "', but there is no such group."));
    }
    it->second = weight;
}

void AveragingProgressReporter::setClock(Clock clock) { impl_->clock = std::move(clock); }

void AveragingProgressReporter::receiveProgress(const std::string& reporterName, const Taggable& item,
                                                double fraction) {
    auto& impl = *impl_;
    VEXO_LOG_TRACE(impl.logger) << "Progress report for nodename='" << reporterName << "', fraction " << fraction;
    if (getProgressReceiver() == nullptr) return;
    auto found = impl.nodes.find(reporterName);
    if (found == impl.nodes.end()) return;
    // With a single node the fraction is passed on unweighted, unstored and without the rate
    // limit.
    if (impl.nodes.size() == 1) {
        sendProgressReport(item, fraction);
        return;
    }
    const std::uint64_t number = impl.progressNumberFunction(item);
    VEXO_LOG_TRACE(impl.logger) << reporterName << " reported " << fraction << " for item " << number;
    {
        // The accessor holds a write lock on the element, and the block ends it before the loop
        // below locks the same element for reading; holding both on one thread would deadlock.
        tbb::concurrent_hash_map<std::uint64_t, double>::accessor entry;
        found->second->itemProgress.insert(entry, number);
        entry->second = fraction;
    }
    const std::int64_t now = impl.clock();
    // 1000000 ticks of 100 ns are 0.1 s, counted across all items together. The fraction is
    // already stored, so a later total for the same item still includes it.
    if (now - impl.lastReportTicks.load() <= 1000000) return;
    double total = 0.0;
    for (const auto& [name, node] : impl.nodes) {
        const double groupWeight = impl.groups.at(node->group);
        tbb::concurrent_hash_map<std::uint64_t, double>::const_accessor entry;
        // A node that has not reported this item adds nothing. With two nodes of weight 0.5 in a
        // group of weight 1.0, the first at 1.0 gives 0.5; once the second reports 0.5, the total
        // is 0.75.
        if (!node->itemProgress.find(entry, number)) continue;
        total += entry->second * node->weight * groupWeight;
        VEXO_LOG_TRACE(impl.logger) << " progress calculation: itemId = " << number << ", node '" << name
                                    << "', w_node = " << node->weight << ", progress = " << entry->second << ", group '"
                                    << node->group << "', w_group = " << groupWeight;
    }
    VEXO_LOG_TRACE(impl.logger) << " total_progress for itemId '" << number << "' in '" << getProgressReporterName()
                                << "' is " << total;
    // Weights are not normalised, so the sum can exceed 1.0, which sendProgressReport would reject
    // by throwing. Two finished nodes of weight 1.0 add up to 2.0 and are sent as 1.0.
    sendProgressReport(item, std::min(total, 1.0));
    impl.lastReportTicks = now;
}

}  // namespace vexo::nupf
