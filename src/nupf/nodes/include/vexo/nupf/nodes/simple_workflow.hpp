/*
 * Wraps a workflow between two recorder nodes that serve as its outer ports. An item passes the
 * entry recorder, which tags a copy of it, then the nodes wired in between, and last the exit
 * recorder, which reads the entry time back and reports the difference as processing time. This
 * works only if the nodes in between carry the tags over to their results.
 */
#pragma once
// The envelope of sub-workflows: "EntryTimeRecorder" stamps entering items with the
// entry time and a number, "ExitTimeRecorder" records each result's time inside.

#include "vexo/nupf/core/averaging_progress_reporter.hpp"
#include "vexo/nupf/core/item_numberer.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/core/workflow.hpp"
#include "vexo/nupf/nodes/function_node.hpp"
#include "vexo/nupf/nodes/ports.hpp"

#include <boost/lexical_cast.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vexo::nupf {

template <class VIn, class VOut>
class SimpleWorkflow : public Workflow,
                       public Inputs<VIn>,
                       public Outputs<VOut>,
                       public AveragingProgressReporter,
                       public ItemNumberer {
public:
    using InItem = typelist::item_t<VIn>;
    using OutItem = typelist::item_t<VOut>;
    using EntryRecorder = FunctionNode<VIn, VIn>;
    using ExitRecorder = FunctionNode<VOut, VOut>;

    // The numbered ports are those of the two child nodes. The inner sides are reached through
    // entryRecorder() and exitRecorder().
    SimpleWorkflow(ITopLevelWorkflow& topLevel, const std::string& name)
        : Workflow(topLevel, name),
          AveragingProgressReporter(*this, topLevel.logger(), name),
          entryTimeKey_("SimpleWorkflow #" + boost::lexical_cast<std::string>(static_cast<const void*>(this))) {
        entry_ = &addChild(std::make_unique<EntryRecorder>(
            topLevel, [this](const InItem& item) { return recordEntry(item); }, "EntryTimeRecorder"));
        this->template inputPort<0>() = entry_->template inputPort<0>();
        setProgressNumberFunction(numberFunction());
        exit_ = &addChild(std::make_unique<ExitRecorder>(
            topLevel, [this](const OutItem& item) { return recordExit(item); }, "ExitTimeRecorder"));
        this->template outputPort<0>() = exit_->template outputPort<0>();
    }

    const std::string& entryTimeKey() const { return entryTimeKey_; }
    EntryRecorder& entryRecorder() { return *entry_; }
    ExitRecorder& exitRecorder() { return *exit_; }

private:
    InItem recordEntry(const InItem& item) {
        InItem copy(item);
        copy.setTagAny(entryTimeKey_, boost::any(std::chrono::system_clock::now()));
        // Stored as std::uint64_t because tag readers such as RepeaterNodeV2 ask for exactly that
        // type.
        copy.setTagAny(getTagName(), boost::any(std::uint64_t{getNextFreeNumber()}));
        return copy;
    }

    // Runs once per result, so an entering item that leads to three results adds three times, each
    // measured from the same entry.
    OutItem recordExit(const OutItem& item) {
        // The any_cast needs the exact type that recordEntry stored and throws on another one.
        const auto entered = boost::any_cast<std::chrono::system_clock::time_point>(item.getTagAny(entryTimeKey_));
        // Counts in steps of 100 ns, cutting off the rest: 1.5 s becomes 15,000,000 ticks, and
        // dividing by 1e7 gives 1.5 again.
        const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
                               std::chrono::system_clock::now() - entered)
                               .count();
        addProcessingTime(std::chrono::duration<double>(static_cast<double>(ticks) / 1e7));
        return OutItem(item);
    }

    std::string entryTimeKey_;
    EntryRecorder* entry_ = nullptr;
    ExitRecorder* exit_ = nullptr;
};

}  // namespace vexo::nupf
