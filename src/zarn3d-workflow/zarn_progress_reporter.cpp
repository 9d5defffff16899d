/*
 * Merges the progress of several nodes into one total between 0 and 1 and sends it to the parent
 * workflow. A report from a watched MS node is stored under its item's number and weighted, while
 * a report from the MS/MS node counts as its spectrum number over the expected total; each path
 * makes up half of the sum. Nodes, number functions and the MS/MS total must be set before reports
 * arrive, because receiveProgress reads them without a lock. Reports may come from several
 * threads: the fractions sit in concurrent maps, and a mutex guards the sending state.
 */
#include "vexo/zarn/zarn3d-workflow/zarn_progress_reporter.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/core/workflow.hpp"

#include <oneapi/tbb/concurrent_hash_map.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace vexo::zarn {

namespace {
// Holds one watched node's weight and its latest fraction for each item number. The map sits
// behind a pointer, so moving an MsNode into the watch list moves only that pointer.
struct MsNode {
    double weight = 0.0;
    std::unique_ptr<tbb::concurrent_hash_map<std::uint64_t, double>> fractions =
        std::make_unique<tbb::concurrent_hash_map<std::uint64_t, double>>();
};
constexpr double kMinInterval = 100.0 / 1000.0;  // seconds between sent totals
// Every total sent must beat the last one by more than this, so at most about 100 go out on the
// way from 0 to 1.
constexpr double kMinStep = 0.01;
}  // namespace

class ZarnProgressReporterImpl {
public:
    ZarnProgressReporterImpl() : logger(logging::Logger::getLogger("vexo.zarn.ZarnProgressReporter")) {}

    // Runs from the owner's reset hook, so a missing function is reported before the run and not
    // as a call of an empty std::function in the middle of it. Both functions are required,
    // whatever nodes are registered.
    void prepareForExecution() const {
        if (!msNumber) {
            VEXO_THROW(
                std::runtime_error("For averaging progress of > 1 node on ms processing path you need to "
                                   "setProgressNumberFunction() for that path type."));
        }
        if (!msmsNumber) {
            VEXO_THROW(
                std::runtime_error("For averaging progress on msms processing path you need to "
                                   "setProgressNumberFunction() for that path type."));
        }
    }

    // Adds up weight times fraction over the watched nodes; a node that has not yet reported this
    // item adds nothing. Weights 0.25 and 0.75 with fractions 1.0 and 0.4 give 0.25 + 0.3 = 0.55.
    // The weights are not normalised, so they should sum to 1.
    double msProgress(std::uint64_t key) const {
        double sum = 0.0;
        for (const auto& [name, node] : watchList) {
            tbb::concurrent_hash_map<std::uint64_t, double>::const_accessor element;
            if (!node.fractions->find(element, key)) continue;
            VEXO_LOG_TRACE(logger) << "item  " << key << ", weight: " << node.weight
                                   << ", fraction: " << element->second;
            sum += node.weight * element->second;
        }
        return sum;
    }

    logging::Logger logger;
    ZarnProgressReporter::NumberFunction msNumber;
    ZarnProgressReporter::NumberFunction msmsNumber;
    std::unordered_map<std::string, MsNode> watchList;
    std::optional<std::string> msmsNode;
    std::uint64_t msmsTotal = 0;
    ZarnProgressReporter::Clock clock = &nupf::currentTicks;
    std::mutex sendMutex;
    std::int64_t lastSendTime = 0;
    double lastSentTotal = 0.0;
};

// The hooks capture this, so the reporter must live as long as its owner can call them. A parent
// that cannot receive progress casts to null, and receiveProgress then returns early.
ZarnProgressReporter::ZarnProgressReporter(nupf::Node& owner, const std::string& name)
    : impl_(std::make_unique<ZarnProgressReporterImpl>()) {
    setProgressReporterName(name);
    impl_->lastSendTime = impl_->clock();
    owner.addParentHook(
        [this](nupf::Workflow* parent) { setProgressReceiver(dynamic_cast<nupf::IProgressReportReceiver*>(parent)); });
    owner.addNameChangeHook([this](const std::string& newName) { setProgressReporterName(newName); });
    owner.addResetHook([this] { impl_->prepareForExecution(); });
}

ZarnProgressReporter::~ZarnProgressReporter() = default;

// The node is filed under its present name, which reports must match later. Adding the same name
// again keeps the first weight.
void ZarnProgressReporter::addProgressNodeMs(nupf::Node& node, double weight) {
    if (dynamic_cast<nupf::ProgressReporter*>(&node) == nullptr) {
        VEXO_THROW(std::runtime_error("Trying to add node that isn't a ProgressReporter."));
    }
    VEXO_LOG_TRACE(impl_->logger) << "Adding '" << node.getName()
                                  << "' to ZarnProgressReporter reporter MS watchlist, weight = " << weight;
    impl_->watchList.try_emplace(node.getName(), MsNode{weight});
}

void ZarnProgressReporter::setProgressNodeMsms(nupf::Node& node) {
    if (impl_->msmsNode) {
        VEXO_THROW(
            std::runtime_error("Only ONE msms-processing node must be REGISTERED to count how many msms "
                               "spectra have been processed."));
    }
    VEXO_LOG_TRACE(impl_->logger) << "Setting '" << node.getName() << "' as MSMS ZarnProgressReporter node";
    impl_->msmsNode = node.getName();
}

void ZarnProgressReporter::setProgressNumberFunction(NumberFunction function) { impl_->msNumber = std::move(function); }
void ZarnProgressReporter::setProgressNumberFunctionMsms(NumberFunction function) {
    impl_->msmsNumber = std::move(function);
}
void ZarnProgressReporter::setNumberMsmsSpectra(std::uint64_t total) { impl_->msmsTotal = total; }
std::uint64_t ZarnProgressReporter::numberMsmsSpectra() const { return impl_->msmsTotal; }
void ZarnProgressReporter::prepareForExecution() { impl_->prepareForExecution(); }

// Restarts the interval on the new clock, since times from two clocks cannot be subtracted.
void ZarnProgressReporter::setClock(Clock clock) {
    std::lock_guard lock(impl_->sendMutex);
    impl_->clock = std::move(clock);
    impl_->lastSendTime = impl_->clock();
}

void ZarnProgressReporter::receiveProgress(const std::string& senderName, const nupf::Taggable& item, double fraction) {
    auto& d = *impl_;
    VEXO_LOG_TRACE(d.logger) << "Progress report for nodename='" << senderName << "', fraction " << fraction;
    if (getProgressReceiver() == nullptr) return;
    std::uint64_t key = 0;
    double msmsProgress = 0.0;
    if (d.msmsNode && *d.msmsNode == senderName) {
        // Here the item's number tells the progress and the fraction is only logged: number 3 of 4
        // spectra gives 0.75.
        const std::uint64_t n = d.msmsNumber(item);
        // Without MS/MS spectra there is nothing left to do on this path.
        msmsProgress = d.msmsTotal == 0 ? 1.0 : static_cast<double>(n) / static_cast<double>(d.msmsTotal);
        VEXO_LOG_TRACE(d.logger) << senderName << " reported " << fraction << " for item " << n
                                 << " (msms processing, msms progress: " << msmsProgress << ")";
    } else {
        const auto node = d.watchList.find(senderName);
        if (node == d.watchList.end()) return;
        key = d.msNumber(item);
        VEXO_LOG_TRACE(d.logger) << senderName << " reported " << fraction << " for item " << key << " (ms processing)";
        // The accessor locks the entry for writing until this block ends. It must be released
        // before msProgress looks up the same entry, or the thread would wait for itself.
        tbb::concurrent_hash_map<std::uint64_t, double>::accessor element;
        node->second.fractions->insert(element, key);
        element->second = fraction;
    }
    // One lock spans both checks and the sending, so totals from different threads leave one at a
    // time and in rising order.
    std::lock_guard lock(d.sendMutex);
    const std::int64_t now = d.clock();
    // Ticks are 1e7 to the second, so 1,000,000 ticks are exactly 0.1 s and still too soon. An MS
    // fraction held back here is not lost, as it is already stored for the next total.
    if (static_cast<double>(now - d.lastSendTime) / 1e7 <= kMinInterval) return;
    const double msProgress = d.msProgress(key);
    // Each path counts half: MS progress 1.0 with MS/MS progress 0.75 gives 0.875.
    const double total = std::min(1.0, (msProgress + msmsProgress) * 0.5);
    if (!(total > d.lastSentTotal + kMinStep)) return;
    VEXO_LOG_TRACE(d.logger) << " Sending total progress: " << total << "(ms progress: " << msProgress
                             << ", msms_progress: " << msmsProgress << ")";
    sendProgressReport(item, total);
    d.lastSentTotal = total;
    d.lastSendTime = now;
}

}  // namespace vexo::zarn
