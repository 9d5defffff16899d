// The MS workflow "Ms" on its own: admission of one acquisition at a time, the calibration
// results handed to an outside consumer, progress weights, and the MS result per acquisition;
// and the repeater of MS results pairing items that arrive before their result.

#include "merle_harness.hpp"

#include "vexo/nupf/nodes/numbering_node.hpp"
#include "vexo/nupf/nodes/repeater_nodes.hpp"
#include "vexo/nupf/testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace vexo::zarn::merle {
namespace {

using nupf::TypeList;

/// Appends "<name> <acquisition file>" to a shared journal for every item it receives.
template <class V>
class Journal : public nupf::Node, public nupf::Inputs<V> {
public:
    using Item = nupf::typelist::item_t<V>;
    // The lines and the mutex are held by reference, so both must stay alive for as long as the
    // graph can still deliver an item to this node.
    Journal(nupf::ITopLevelWorkflow& top, const std::string& name, std::vector<std::string>& lines, std::mutex& mutex)
        : Node(top, name) {
        // Serial keeps one journal from running its body twice at once. The mutex is still needed
        // because two journals with different item types append to the same vector.
        node_ = std::make_unique<tbb::flow::function_node<Item, tbb::flow::continue_msg>>(
            top.graph(), tbb::flow::serial, [this, name, &lines, &mutex](const Item& item) {
                std::lock_guard lock(mutex);
                lines.push_back(name + " " + describe(item));
                return tbb::flow::continue_msg();
            });
        // The port only points at the node; node_ keeps the ownership.
        this->template inputPort<0>() = node_.get();
    }
    ~Journal() override { node_.reset(); }

private:
    // For the pair of input and calibration result the text is the analysis name, which gives
    // "calibrated first". For a cluster map it is the number of isotope clusters, so a
    // "deisotoped" line does not tell which acquisition it belongs to.
    static std::string describe(const Item& item) {
        if constexpr (std::is_same_v<V, TypeList<io::MsInputInfo, nupf_calibration::CalibrationResult>>) {
            return std::get<0>(item.getData())->analysisName;
        } else {
            return std::to_string(std::get<0>(item.getData())->isotopeClusters.size());
        }
    }
    std::unique_ptr<tbb::flow::function_node<Item, tbb::flow::continue_msg>> node_;
};

// Both acquisitions describe the same generated data; only the analysis name differs.
io::MsInputInfo inputOf(const timsgen::Dataset& d, const std::string& name) {
    io::MsInputInfo info = testing::describe(d);
    info.analysisName = name;
    return info;
}

// Sends two acquisitions through "Ms" under a recording parent. The run takes place in the
// constructor, so everything that shapes it has to be given as an argument or set up before
// configureAndRun, and the tests read the members right after construction.
struct MsRun {
    explicit MsRun(bool disableCalibration) {
        using InItem = nupf::typelist::item_t<TypeList<io::MsInputInfo>>;
        // The set is generated without MS/MS, since the workflow under test ends at the MS
        // features.
        const auto a = testing::generate([](timsgen::Options& o) { o.msms = timsgen::MsMsKind::None; });
        std::vector<InItem> items;
        for (const char* name : {"first", "second"})
            items.emplace_back(std::make_tuple(std::make_shared<io::MsInputInfo>(inputOf(a.data, name))));
        auto& source = top.addChild(
            std::make_unique<nupf::testkit::ItemListSource<TypeList<io::MsInputInfo>>>(top, "Inputs", items));
        auto& parent = top.addChild(std::make_unique<nupf::testkit::RecordingWorkflow>(top, "Parent"));
        // With threshold 1 the second acquisition waits until the first one's de-isotoping has
        // completed. A higher threshold would let both in together, and the order checked below
        // would no longer be fixed.
        ms = &parent.addChild(std::make_unique<TimsFeatureFinderMsWorkflow>(top, "Ms", 1));
        // The counter is a member and not a local variable because the workflow keeps the lambda
        // after this constructor has returned.
        std::atomic<std::int64_t>* ticks = &clock;
        // fetch_add returns the old value, so the step is added again: successive readings are
        // 2000000, 4000000, 6000000 and so on. It is atomic because readings may come from several
        // graph threads.
        ms->setClock([ticks] { return ticks->fetch_add(2000000) + 2000000; });  // never rate-limited
        // The weights have to be changed before the run, because the parent records the progress
        // while it is running.
        if (disableCalibration) ms->disableCalibrationProgress();
        results =
            &top.addChild(std::make_unique<nupf::testkit::ItemCollector<TypeList<MerleMsResult>>>(top, "Results"));
        auto& calibrations =
            top.addChild(std::make_unique<Journal<TypeList<io::MsInputInfo, nupf_calibration::CalibrationResult>>>(
                top, "calibrated", journal, mutex));
        auto& deisotoped = top.addChild(
            std::make_unique<Journal<TypeList<algorithm::DeisotopedClusterMap<algorithm::TimsClusterTable>>>>(
                top, "deisotoped", journal, mutex));
        nupf::makeEdge<0, 0>(&source, ms);
        nupf::makeEdge<0, 0>(ms, results);
        // Both outside consumers are attached before the run starts, so that they also receive the
        // results of the first acquisition.
        ms->connectCalibrationResult(calibrations);
        nupf::makeEdge<0, 0>(&ms->getDeisotopingOutputs(), &deisotoped);
        parentWorkflow = &parent;
        top.configureAndRun([&](nupf::ParameterSet& set) {
            // The stored calibration is kept: no calibrants in these sets.
            set.setParameterValue("Parent.Ms.Calibration.DecideCalibrationPath.enableRecalibration", boost::any(false));
            testing::confirmRequiredDefaults(set);
        });
    }

    vexo::testing::TestTopLevel top{"MerleTop"};
    // The three pointers do not own anything: the nodes belong to the top level, or to the parent
    // in the case of ms.
    TimsFeatureFinderMsWorkflow* ms = nullptr;
    nupf::testkit::RecordingWorkflow* parentWorkflow = nullptr;
    nupf::testkit::ItemCollector<TypeList<MerleMsResult>>* results = nullptr;
    // Both Journal nodes write here under the mutex. The tests read it without a lock, which
    // relies on the run having ended.
    std::vector<std::string> journal;
    std::mutex mutex;
    std::atomic<std::int64_t> clock{0};
};

TEST(MsWorkflow, OneAcquisitionAtATimeWithItsCalibrationResult) {
    // The capture has to exist before MsRun, whose constructor already performs the run and writes
    // the records.
    vexo::testing::LogCapture log;
    MsRun run(false);
    ASSERT_EQ(run.results->items().size(), 2u);
    // Each acquisition's compounds are found (the small set gives a few features each).
    for (const auto& item : run.results->items()) EXPECT_FALSE(std::get<0>(item.getData())->features.empty());
    // One calibration result and one de-isotoping result per acquisition for the outside consumers.
    ASSERT_EQ(run.journal.size(), 4u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The other two of the four lines begin with "deisotoped ".
    EXPECT_EQ(std::count_if(run.journal.begin(), run.journal.end(),
                            [](const std::string& l) { return l.rfind("calibrated ", 0) == 0; }),
              2);
    // The second acquisition is calibrated only after the first one's de-isotoping ended.
    std::string order;
    // The log is reduced to one letter per record: c for a calibration result, d for a finished
    // de-isotoping. If both acquisitions were admitted together, a sequence such as "ccdd" could
    // appear instead of "cdcd".
    for (const auto& line : log.lines()) {
        if (line.find("CalibrationResult {") != std::string::npos) order += 'c';
        if (line.find("cluster deisotoping done.") != std::string::npos) order += 'd';
    }
    EXPECT_EQ(order, "cdcd");
    double best = 0.0;
    // Only the highest fraction reported for "Ms" matters, so the check does not depend on how
    // many reports arrive or in which order.
    for (const auto& [name, fraction] : run.parentWorkflow->reports()) {
        if (name == "Ms") best = std::max(best, fraction);
    }
    // The MS part counts half; the calibration, weighted 0.5 in its group of weight 0.5, adds at
    // most 0.25 (its path that keeps the stored calibration reports nothing).
    EXPECT_GE(best, 0.5 - 1e-9);
    EXPECT_LE(best, 0.75 + 1e-9);
    for (const auto& event : run.top.drainEvents()) EXPECT_FALSE(event.abortFlag) << event.name;
}

TEST(MsWorkflow, FullProgressWithoutCalibration) {
    MsRun run(true);
    double best = 0.0;
    for (const auto& [name, fraction] : run.parentWorkflow->reports()) {
        if (name == "Ms") best = std::max(best, fraction);
    }
    // The node weights in the "ms" group are 0.4 + 0.22 + 0.35 + 0.01 + 0.02 = 1. With that group
    // raised to 1 and the calibration group at 0, a finished run must reach the full fraction.
    EXPECT_NEAR(best, 1.0, 1e-9);
}

// Drives the repeater by hand: two items arrive before their result and must be held, one arrives
// after it and must be paired at once.
TEST(MsResultRepeater, ItemsBeforeTheirResultArePaired) {
    using Repeater = nupf::RepeaterNodeV2<TypeList<MerleMsResult>,
                                          TypeList<algorithm::MsDeconvolutionCompoundList, algorithm::PrecursorInfo>>;
    vexo::testing::TestTopLevel top("MerleTop");
    nupf::NumberingNode<TypeList<int>> numbering(top);
    Repeater repeater(top, numbering, "RepeatMs1Result");
    const std::string tag = numbering.getTagName();
    // Items are matched by the number stored under the numbering's tag, so all items with 7 belong
    // to one result. The precursor id only serves to tell them apart afterwards.
    auto precursorItem = [&](std::uint64_t number, std::uint64_t id) {
        auto precursor = std::make_shared<algorithm::PrecursorInfo>();
        precursor->precursorId = id;
        return nupf::testkit::makeItem<Repeater::InItem>(
            {{tag, number}}, std::make_shared<algorithm::MsDeconvolutionCompoundList>(), precursor);
    };
    auto result = std::make_shared<MerleMsResult>();
    EXPECT_FALSE(repeater.handleItem(precursorItem(7, 1)));
    EXPECT_FALSE(repeater.handleItem(precursorItem(7, 2)));
    // Two items are waiting, but they share the number 7 and count as one unfinished entry.
    EXPECT_EQ(repeater.unfinishedItems().size(), 1u);
    nupf::testkit::ItemCollector<
        TypeList<MerleMsResult, algorithm::MsDeconvolutionCompoundList, algorithm::PrecursorInfo>>
        collector(top, "Paired");
    // The held items leave through port 0 as soon as the result arrives, so the collector has to
    // be connected before that.
    tbb::flow::make_edge(*repeater.outputPort<0>(), *collector.inputPort<0>());
    repeater.getRepeatItemInput().try_put(nupf::testkit::makeItem<Repeater::RepeatItem>({{tag, 7}}, result));
    // The pairs travel as graph tasks; the collector may only be read once the graph is idle.
    top.graph().wait_for_all();
    // Now that the result is present, the pair comes back as the return value and does not pass
    // through port 0. That is why the collector holds two items and not three.
    const auto after = repeater.handleItem(precursorItem(7, 3));
    ASSERT_TRUE(after);
    EXPECT_EQ(std::get<0>(after->getData()).get(), result.get());  // shared, not copied
    const auto paired = collector.items();
    ASSERT_EQ(paired.size(), 2u);
    std::vector<std::uint64_t> ids;
    for (const auto& item : paired) ids.push_back(std::get<2>(item.getData())->precursorId);
    // Sorting keeps the check independent of the order in which the held items were released.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(repeater.unfinishedItems().empty());
}

}  // namespace
}  // namespace vexo::zarn::merle
