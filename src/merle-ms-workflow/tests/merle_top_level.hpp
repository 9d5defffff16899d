#pragma once
// The program's ion-mobility graph around "MerleWorkflow" for tests: input source, numbering,
// the input description repeated for every compound, and the three MS/MS sinks in their places
// ("MGFOutput" after the repeater, "MsmsSqliteOutput" behind a synchronizer that waits for the
// feature writer, "MsmsVantorOutput" on the feature finder's output), all three pacing the
// MS/MS reader through a three-port limiter. The sinks record what reaches them instead of
// writing anything; one of them can be made slow.

#include "merle_harness.hpp"

#include "vexo/io/nupf/tims_dorix_input_algo.hpp"
#include "vexo/nupf/nodes/chunk_producer_algorithm_node.hpp"
#include "vexo/nupf/nodes/limiter_nodes.hpp"
#include "vexo/nupf/nodes/numbering_node.hpp"
#include "vexo/nupf/nodes/repeater_nodes.hpp"
#include "vexo/nupf/nodes/sink_node.hpp"
#include "vexo/nupf/nodes/split_join_nodes.hpp"
#include "vexo/zarn/feature-writer/feature_writer.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace vexo::zarn::merle::testing {

/// Takes every item and does nothing with it; the node's recorder sees the item.
template <class... T>
struct Discard {
    using input_typelist = nupf::TypeList<T...>;
    void consume(const T&..., const nupf::IMetaData&) {}
};

/// What one sink consumed, in its order.
struct SinkLog {
    struct Entry {
        nupf::ChunkInformation chunk;
        std::shared_ptr<const ZarnCompound> compound;
        std::uint64_t chunksProducedBefore = 0;  ///< by the reader, when the sink took the item
        bool featuresWritten = false;            ///< the feature writer had taken its item
    };
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex);
        return list;
    }
    mutable std::mutex mutex;
    std::vector<Entry> list;
};

class MerleTopLevel {
public:
    using MsInputList = nupf::TypeList<io::MsInputInfo>;
    using PairSink = nupf::SinkNode<Discard<io::MsInputInfo, ZarnCompound>, 1>;
    using CompoundSink = nupf::SinkNode<Discard<ZarnCompound>, 1>;
    using Reader = nupf::ChunkProducerAlgorithmNode<io::nupf::TimsDorixInputAlgo>;
    /// How many chunks the reader may send ahead of the slowest sink.
    static constexpr std::size_t kChunksAhead = 10;

    /// `slowSink` (one of the three sink names) takes `delay` for each item.
    explicit MerleTopLevel(const std::string& slowSink = "", std::chrono::milliseconds delay = {}) {
        auto& source = top.addChild(makeSource());
        auto& numbering = top.addChild(std::make_unique<nupf::NumberingNode<MsInputList>>(top));
        nupf::makeEdge<0, 0>(&source, &numbering);
        merle = &top.addChild(std::make_unique<TimsFeatureFinderWorkflow>(top, "MerleWorkflow"));
        nupf::makeEdge<0, 0>(&numbering, merle);
        auto& repeater = top.addChild(std::make_unique<nupf::RepeaterNodeV2<MsInputList, nupf::TypeList<ZarnCompound>>>(
            top, numbering, "RepeatMsInput"));
        nupf::makeRepeatItemEdge<0>(&numbering, &repeater);
        nupf::makeEdge<0, 0>(merle, &repeater);

        auto& limiterInput = merle->getMsmsLimiterInput().getLimiterInput();
        auto& featureWriter = dynamic_cast<nupf::IContinueNotifier&>(
            merle->getMsWorkflow().workflow().getChildByName("IsotopeClustersOutput"));
        auto& msms = dynamic_cast<nupf::Workflow&>(merle->getChildByName("Msms"));
        reader = &dynamic_cast<Reader&>(msms.getChildByName("MsmsSource"));

        auto& limiter = top.addChild(std::make_unique<nupf::MultiLimiter<3>>(top));
        mgf = &top.addChild(std::make_unique<PairSink>(top, "MGFOutput"));
        nupf::makeEdge<0, 0>(&repeater, mgf);
        sqlite = &top.addChild(std::make_unique<PairSink>(top, "MsmsSqliteOutput"));
        auto& synchronizer =
            top.addChild(std::make_unique<nupf::SynchronizerNode<nupf::TypeList<io::MsInputInfo, ZarnCompound>>>(top));
        nupf::makeEdge<0, 0>(&repeater, &synchronizer);
        nupf::makeEdge<0, 0>(&synchronizer, sqlite);
        tbb::flow::make_edge(featureWriter.getContinuePort(), synchronizer.getTriggerInput());
        limiter.connectSink<0>(*mgf);
        limiter.connectSink<1>(*sqlite);
        vantor = &top.addChild(std::make_unique<CompoundSink>(top, "MsmsVantorOutput"));
        nupf::makeEdge<0, 0>(merle, vantor);
        limiter.connectSink<2>(*vantor);
        tbb::flow::make_edge(limiter.output<0>(), limiterInput);

        // Observers: the releases the reader receives, and the feature writer's item (recorded
        // before its continue signal leaves, so before the synchronizer can open).
        releaseCounter_ = std::make_unique<Signal>(top.graph(), tbb::flow::unlimited, [this](const auto&) {
            ++releases;
            return tbb::flow::continue_msg();
        });
        tbb::flow::make_edge(limiter.output<0>(), *releaseCounter_);
        using WriterNode = nupf::SinkNode<FeatureWriter<algorithm::TimsClusterTable>, 0>;
        dynamic_cast<WriterNode&>(featureWriter).setItemRecorder([this](const auto&) { featuresWritten = true; });

        const std::string tag = reader->getTagName();
        const auto delayOf = [&](const std::string& name) {
            return name == slowSink ? delay : std::chrono::milliseconds{};
        };
        record(*mgf, logs["MGFOutput"], tag, delayOf("MGFOutput"));
        record(*sqlite, logs["MsmsSqliteOutput"], tag, delayOf("MsmsSqliteOutput"));
        record(*vantor, logs["MsmsVantorOutput"], tag, delayOf("MsmsVantorOutput"));
    }

    ~MerleTopLevel() {
        // Nothing may signal the observers once they are gone.
        top.graph().wait_for_all();
        releaseCounter_.reset();
    }

    /// Runs the acquisition; the progress weights follow the input description's counts of MS1
    /// frames and precursors, as the program sets them.
    void run(const timsgen::Dataset& d, const std::function<void(nupf::ParameterSet&)>& adjust = {}) {
        const io::MsInputInfo info = describe(d);
        top.derive = [this, info](nupf::ParameterSet&) {
            merle->setProgressWeights(info.numberMsSpectra, info.numberPrecursors);
        };
        top.configureAndRun([&](nupf::ParameterSet& set) { MerleHarness::prepare(set, d, adjust); });
    }

    /// Chunks the reader made, over all its pipelines.
    std::uint64_t chunksProduced() const {
        std::uint64_t n = 0;
        for (const auto& [id, pipeline] : reader->pipelines()) n += pipeline->chunksProduced();
        return n;
    }
    /// Every (origin, number) the reader made.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunksMade() const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const auto& [id, pipeline] : reader->pipelines()) {
            for (std::uint64_t k = 0; k < pipeline->chunksProduced(); ++k) out.emplace_back(id, k);
        }
        return out;
    }
    /// The compounds in the order "MsmsVantorOutput" took them.
    std::vector<std::shared_ptr<const ZarnCompound>> compounds() const {
        std::vector<std::shared_ptr<const ZarnCompound>> out;
        for (const auto& e : logs.at("MsmsVantorOutput").entries()) out.push_back(e.compound);
        return out;
    }

    vexo::testing::TestTopLevel top{"MerleTop"};
    TimsFeatureFinderWorkflow* merle = nullptr;
    Reader* reader = nullptr;
    PairSink* mgf = nullptr;
    PairSink* sqlite = nullptr;
    CompoundSink* vantor = nullptr;
    std::map<std::string, SinkLog> logs;
    std::atomic<std::uint64_t> releases{0};
    std::atomic<bool> featuresWritten{false};

private:
    using Signal = tbb::flow::function_node<tbb::flow::continue_msg, tbb::flow::continue_msg>;

    std::unique_ptr<nupf::SourceNode<io::nupf::InputInfoSource>> makeSource() {
        return std::make_unique<nupf::SourceNode<io::nupf::InputInfoSource>>(top, "InputInfoSource");
    }

    template <class Sink>
    void record(Sink& sink, SinkLog& log, const std::string& tag, std::chrono::milliseconds delay) {
        sink.setItemRecorder([this, &log, tag, delay](const typename Sink::Item& item) {
            const auto& payloads = item.getData();
            SinkLog::Entry e;
            e.chunk = boost::any_cast<nupf::ChunkInformation>(item.getTagAny(tag));
            e.compound = std::get<std::tuple_size_v<std::decay_t<decltype(payloads)>> - 1>(payloads);
            e.chunksProducedBefore = chunksProduced();
            e.featuresWritten = featuresWritten.load();
            {
                std::lock_guard lock(log.mutex);
                log.list.push_back(std::move(e));
            }
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
        });
    }

    std::unique_ptr<Signal> releaseCounter_;
};

}  // namespace vexo::zarn::merle::testing
