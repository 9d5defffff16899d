// The reading bodies in their real nodes, run by a test top-level workflow on
// generated acquisitions.
#include "body_fixtures.hpp"

#include "vexo/io/nupf/input_info_source.hpp"
#include "vexo/io/nupf/read_tims_data.hpp"
#include "vexo/io/nupf/tims_dorix_input_algo.hpp"
#include "vexo/io/nupf/tims_precursor_info_source.hpp"
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/chunk_producer_algorithm_node.hpp"
#include "vexo/nupf/nodes/source_node.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/nupf/testkit/testkit.hpp"

#include <gtest/gtest.h>

namespace {

using namespace reading_test;
using namespace vexo::nupf;
using namespace vexo::nupf::testkit;
using timsgen::MsMsKind;
using vexo::io::nupf::DorixReaderConfig;
using vexo::io::nupf::InputInfoSource;
using vexo::io::nupf::MsInputInfo;
using vexo::io::nupf::ReadTimsData;
using vexo::io::nupf::ScanMetaDataMap;
using vexo::io::nupf::TimsDorixInputAlgo;
using vexo::io::nupf::TimsPrecursorInfoSource;

// Runs the reading bodies inside real flow-graph nodes on generated acquisitions and checks what
// leaves the graph. describe() runs a graph of one source and one collector and hands back the
// emitted input description. The later tests copy that description into a shared MsInputInfo and
// feed it, through list sources, to the frame reader, the precursor source and the chunk producer.
// In these graphs the nodes are added and wired first, then configureAndRun sets the parameters
// and runs, and only afterwards are the collected items and the drained events read.
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

/// The input description as the source node emits it.
std::vector<typelist::item_t<TypeList<MsInputInfo>>> describe(const timsgen::Dataset& d,
                                                              std::vector<CoreEvent>* events = nullptr) {
    TestTopLevel top;
    auto& source = top.addChild(std::make_unique<SourceNode<InputInfoSource>>(top, "InputInfoSource"));
    // The policy is set before the run. It covers the polarity event alone, so other unsuitable
    // data still ends the source.
    source.setEventPolicy("UnsuitableData:Polarity", EventPolicy::Continue);
    auto& out = top.addChild(std::make_unique<ItemCollector<TypeList<MsInputInfo>>>(top, "Out"));
    makeEdge<0, 0>(&source, &out);
    top.configureAndRun([&](ParameterSet& set) {
        // A parameter is addressed as node name, dot, parameter name, so the prefix has to match
        // the name given to addChild above.
        set.setParameterValue("InputInfoSource.filename", boost::any(wmxFile(d)));
        set.setParameterValue("InputInfoSource.dataFormat", boost::any(std::string("wmx")));
    });
    // Assignment replaces what the vector held, so a caller can pass the same vector to several
    // runs and still expect exactly one event from the last.
    if (events) *events = top.drainEvents();
    // The items are returned by value because the collector they come from lives only as long as
    // top.
    return out.items();
}

TEST(ReadingNodes, InputInfoSourceEmitsOneItem) {
    const auto& d = dataset("dorix", MsMsKind::Dorix);
    const auto items = describe(d);
    ASSERT_EQ(items.size(), 1u);
    const auto& info = *std::get<0>(items[0].getData());
    // The type expected for data generated as MsMsKind::Dorix.
    EXPECT_EQ(info.msmsType, 8);
    EXPECT_EQ(info.numberPrecursors, d.precursors.size());

    // A reported event under Continue lets the item through.
    const auto mixed = freshDataset("graph-polarities", MsMsKind::Dorix);
    // Changing one frame is enough to make the polarity mixed. The statement alters the data set
    // on disk, so it works on one with its own name and not on "dorix", which the chunk producer
    // test reads as well.
    sql(mixed.directory, "UPDATE Frames SET Polarity = '-' WHERE Id = 2");
    std::vector<CoreEvent> events;
    EXPECT_EQ(describe(mixed, &events).size(), 1u);
    ASSERT_EQ(events.size(), 1u);
    // Only the end of the event name is fixed here; whatever stands before it is left open.
    EXPECT_TRUE(endsWith(events[0].name, "UnsuitableData:Polarity")) << events[0].name;

    // A thrown event ends the source without an item.
    const auto family = freshDataset("graph-family", MsMsKind::Dorix);
    sql(family.directory, "UPDATE GlobalMetadata SET Value = '8' WHERE Key = 'InstrumentFamily'");
    EXPECT_TRUE(describe(family, &events).empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(endsWith(events[0].name, "UnsuitableData:Instrument")) << events[0].name;
}

TEST(ReadingNodes, FramesAndPrecursorsThroughAlgorithmNodes) {
    const auto& d = dataset("auto", MsMsKind::AutoMsms);
    // at(0) throws if the source emitted nothing, which fails the test instead of reading past an
    // empty vector. The copy is shared by both branches of the graph below.
    auto info = std::make_shared<MsInputInfo>(*std::get<0>(describe(d).at(0).getData()));

    using FrameInput = TypeList<MsInputInfo, ScanMetaDataMap>;
    TestTopLevel top;
    // One item carries the description together with an empty metadata map, so the reader has to
    // manage without any scan metadata from upstream.
    auto& frameSource = top.addChild(std::make_unique<ItemListSource<FrameInput>>(
        top, "Frames",
        std::vector{makeItem<typelist::item_t<FrameInput>>({}, info, std::make_shared<ScanMetaDataMap>())}));
    auto& reader =
        top.addChild(std::make_unique<AlgorithmNode<ReadTimsData, detail::NoCacheMaker, 0>>(top, "ReadTimsData"));
    auto& frames =
        top.addChild(std::make_unique<ItemCollector<TypeList<vexo::algorithm::TimsFrameTable>>>(top, "FrameOut"));
    makeEdge<0, 0>(&frameSource, &reader);
    makeEdge<0, 0>(&reader, &frames);

    // The second branch has no edge to the first; both merely run in the same top level, in one
    // configureAndRun.
    auto& infoSource = top.addChild(std::make_unique<ItemListSource<TypeList<MsInputInfo>>>(
        top, "Infos", std::vector{makeItem<typelist::item_t<TypeList<MsInputInfo>>>({}, info)}));
    auto& precursors = top.addChild(
        std::make_unique<AlgorithmNode<TimsPrecursorInfoSource, detail::NoCacheMaker, 0>>(top, "PrecursorInfoSource"));
    auto& lists = top.addChild(
        std::make_unique<ItemCollector<TypeList<std::vector<vexo::algorithm::PrecursorInfo>>>>(top, "PrecursorOut"));
    makeEdge<0, 0>(&infoSource, &precursors);
    makeEdge<0, 0>(&precursors, &lists);

    top.configureAndRun([](ParameterSet& set) {
        set.setParameterValue("ReadTimsData.denoisingMode", boost::any(std::string("external")));
    });
    EXPECT_TRUE(top.drainEvents().empty());
    ASSERT_EQ(frames.items().size(), 1u);
    const auto& table = *std::get<0>(frames.items()[0].getData());
    // The frame table is expected to hold MS1 frames only, so the generated frames with msmsType 0
    // are counted and fragment frames are left out.
    std::size_t ms1 = 0;
    for (const auto& f : d.frames) ms1 += f.msmsType == 0 ? 1 : 0;
    EXPECT_EQ(table.size(), ms1);
    ASSERT_EQ(lists.items().size(), 1u);
    EXPECT_EQ(std::get<0>(lists.items()[0].getData())->size(), d.precursors.size());
}

TEST(ReadingNodes, ChunkProducerDeliversEveryPrecursor) {
    const auto& d = dataset("dorix", MsMsKind::Dorix);
    auto info = std::make_shared<MsInputInfo>(*std::get<0>(describe(d).at(0).getData()));
    auto config = std::make_shared<DorixReaderConfig>();
    // The counts at the end are compared with all generated precursors, so the configuration must
    // ask for all of them.
    config->readAllPrecursors = 1;

    using Trigger = TypeList<MsInputInfo, DorixReaderConfig>;
    TestTopLevel top;
    auto& triggers = top.addChild(std::make_unique<ItemListSource<Trigger>>(
        top, "Triggers", std::vector{makeItem<typelist::item_t<Trigger>>({}, info, config)}));
    auto& producer =
        top.addChild(std::make_unique<ChunkProducerAlgorithmNode<TimsDorixInputAlgo>>(top, 2, "TimsDorixInput"));
    auto& out = top.addChild(std::make_unique<ItemCollector<TypeList<TimsDorixInputAlgo::DorixData>>>(top, "Chunks"));
    makeEdge<0, 0>(&triggers, &producer);
    makeEdge<0, 0>(&producer, &out);
    // The collector's continue messages go back to the producer's limiter, telling it that a chunk
    // has been taken. This edge closes a loop, so both nodes must exist before it is made; without
    // it the limiter would get no such signal from the collector.
    tbb::flow::make_edge(out.continuePort(), producer.getLimiterInput());
    // No parameters are set here, since the reader configuration travels inside the trigger item.
    top.configureAndRun();
    EXPECT_TRUE(top.drainEvents().empty());
    std::set<std::uint64_t> ids;
    for (const auto& chunk : out.items()) {
        const auto& c = *std::get<0>(chunk.getData());
        EXPECT_FALSE(c.peaklist.empty());
        ids.insert(c.precursorInfo.precursorId);
    }
    // Both comparisons are needed. With three precursors, chunks for the ids 1, 1 and 2 would pass
    // the item count of 3 but give only 2 distinct ids; together they show that no precursor is
    // dropped or delivered twice.
    EXPECT_EQ(out.items().size(), d.precursors.size());
    EXPECT_EQ(ids.size(), d.precursors.size());
}

}  // namespace
