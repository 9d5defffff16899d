#pragma once
// One overall progress fraction for the 3d feature finder: the weighted progress of the MS
// part and the share of MS/MS spectra done, averaged, throttled and sent to the parent.
//
//   #include "vexo/zarn/zarn3d-workflow/zarn_progress_reporter.hpp"  // target: zarn3d-workflow
//
//   class MyWorkflow : public nupf::Workflow, public ZarnProgressReporter { ... };
//   addProgressNodeMs(msChild, 1.0);                    // while building the graph
//   setProgressNodeMsms(deconvolutionNode);
//   setProgressNumberFunction(numberer.numberFunction());
//   setProgressNumberFunctionMsms(msmsNumberer.numberFunction());
//   setNumberMsmsSpectra(n);                            // when the parameters are applied
//
// Total = (sum of the MS nodes' weight x fraction for the item + n / N) / 2, at most 1.0, with
// n the number of the MS/MS spectrum just finished and N the spectrum total (N = 0 counts as
// done). A total is sent at most every 0.1 s and only when it exceeds the last one by more
// than 0.01. All texts go to "vexo.zarn.ZarnProgressReporter" at TRACE.

#include "vexo/nupf/core/generic_node_base.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vexo::nupf {
class Node;
}

namespace vexo::zarn {

class ZarnProgressReporterImpl;

/// Registration and number functions are set before a run, then only read. receiveProgress is
/// safe from several threads at once.
class ZarnProgressReporter : public nupf::IProgressReportReceiver, public nupf::ProgressReporter {
public:
    using NumberFunction = std::function<std::uint64_t(const nupf::Taggable&)>;
    /// 100-ns ticks.
    using Clock = std::function<std::int64_t()>;

    /// Follows the owner's parent (its receiver), name and resets (prepareForExecution).
    ZarnProgressReporter(nupf::Node& owner, const std::string& name);
    ~ZarnProgressReporter() override;

    /// Throws std::runtime_error "Trying to add node that isn't a ProgressReporter."; a name
    /// registered before keeps its first weight.
    void addProgressNodeMs(nupf::Node& node, double weight);
    /// Throws std::runtime_error on a second call.
    void setProgressNodeMsms(nupf::Node& node);
    void setProgressNumberFunction(NumberFunction function);
    void setProgressNumberFunctionMsms(NumberFunction function);
    void setNumberMsmsSpectra(std::uint64_t total);
    std::uint64_t numberMsmsSpectra() const;
    /// Throws std::runtime_error when a number function is missing.
    void prepareForExecution();

    void receiveProgress(const std::string& senderName, const nupf::Taggable& item, double fraction) override;

    /// Replaces the system clock (tests); the throttle starts anew from now.
    void setClock(Clock clock);

private:
    std::unique_ptr<ZarnProgressReporterImpl> impl_;
};

}  // namespace vexo::zarn
