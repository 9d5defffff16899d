#pragma once
// Stand-ins for the LC-MS ("ZarnWorkflow") and ion-mobility ("MerleWorkflow") feature finder
// workflows, with their ports, interfaces, child names and the parameter keys the top level
// addresses, so that the top-level graph is complete while the feature finders are built.
//
//   #include "vexo/zarn/toplevel/stand_in_feature_finders.hpp"   // target: zarn-toplevel
//
//   auto& finder = dynamic_cast<StandInFeatureFinder<FeatureFinder4d>&>(top.getChildByName("MerleWorkflow"));
//   finder.content = [](const io::MsInputInfo& info) { return StandInContent{...}; };
//
// For each numbered input description a stand-in hands its de-isotoping result and precursors
// (from `content`, empty by default) to the real feature writer node "Ms.IsotopeClustersOutput"
// and emits its compounds, at most ten ahead of the MS/MS limiter input, like the MS/MS source
// of a real feature finder. It finds no features itself.

#include "vexo/zarn/feature-writer/feature_writer.hpp"
#include "vexo/zarn/results/ms_feature_finder_workflow.hpp"
#include "vexo/zarn/results/zarn_compound.hpp"

#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/nupf/core/workflow.hpp"
#include "vexo/nupf/nodes/limiter_nodes.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/nodes/sink_node.hpp"
#include "vexo/nupf/nodes/workflow_access.hpp"

#include <oneapi/tbb/flow_graph.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace vexo::zarn {

/// The input and output ports every feature finder offers the top level.
using FeatureFinderInput = nupf::Inputs<nupf::TypeList<io::MsInputInfo>>;
using FeatureFinderOutput = nupf::Outputs<nupf::TypeList<ZarnCompound>>;

/// A node that only declares parameters: a key of a node the real feature finder will have.
class ParameterNode : public nupf::Node, public nupf::IParameterized {
public:
    using Declare = std::function<void(nupf::ParameterSet&)>;
    ParameterNode(nupf::ITopLevelWorkflow& topLevel, const std::string& name, Declare declare)
        : Node(topLevel, name), declare_(std::move(declare)) {}
    nupf::ParameterSet getParameters() override {
        nupf::ParameterSet set("");
        declare_(set);
        return set;
    }
    void setParameters(const std::shared_ptr<const nupf::ParameterSet>& parameters) override {
        parameters_ = parameters;
    }
    const std::shared_ptr<const nupf::ParameterSet>& parameters() const { return parameters_; }

private:
    Declare declare_;
    std::shared_ptr<const nupf::ParameterSet> parameters_;
};

/// A workflow that only groups nodes (a nested part of a real feature finder).
class GroupWorkflow : public nupf::Workflow {
public:
    using Workflow::Workflow;
};

template <class FF>
using ClusterTableOf =
    std::conditional_t<std::is_same_v<FF, FeatureFinder4d>, algorithm::TimsClusterTable, algorithm::LcmsClusterTable>;

/// What a stand-in produces for one acquisition.
template <class FF>
struct StandInContent {
    algorithm::DeisotopedClusterMap<ClusterTableOf<FF>> deisotoped;
    std::vector<algorithm::PrecursorInfo> precursors;
    std::vector<ZarnCompound> compounds;
};

/// The MS sub-workflow "Ms": the real feature writer node and the keys of the others.
template <class FF>
class StandInMsWorkflow : public nupf::Workflow, public IMsFeatureFinderWorkflow {
public:
    using Writer = FeatureWriter<ClusterTableOf<FF>>;
    using WriterNode = nupf::SinkNode<Writer, 0>;
    static constexpr bool k4d = std::is_same_v<FF, FeatureFinder4d>;

    StandInMsWorkflow(nupf::ITopLevelWorkflow& top, const std::string& name) : Workflow(top, name) {
        auto& calibration = addChild(std::make_unique<GroupWorkflow>(top, "Calibration"));
        calibration.addChild(std::make_unique<ParameterNode>(top, "DecideCalibrationPath", [](nupf::ParameterSet& s) {
            s.addParameter("enableRecalibration", "recalibrate", boost::any(true), false);
        }));
        auto& mass = calibration.addChild(std::make_unique<GroupWorkflow>(top, "MassRecalibration"));
        mass.addChild(std::make_unique<ParameterNode>(top, "Calibration", [](nupf::ParameterSet& s) {
            s.addParameter("retentionTimeInSecondsStart", "rt range start", boost::any(0.0), false);
            s.addParameter("retentionTimeInSecondsEnd", "rt range end", boost::any(0.0), false);
        }));
        if constexpr (k4d) {
            addChild(std::make_unique<ParameterNode>(top, "ReadTimsData", [](nupf::ParameterSet& s) {
                s.addParameter("enableDenoising", "denoise", boost::any(true), false);
                s.addParameter("rtMinInSeconds", "rt min", boost::any(0.0), false);
                s.addParameter("rtMaxInSeconds", "rt max", boost::any(std::numeric_limits<double>::max()), false);
            }));
        } else {
            addChild(std::make_unique<ParameterNode>(top, "ReadMsData", [](nupf::ParameterSet& s) {
                s.addParameter("enableDenoising", "denoise", boost::any(true), false);
            }));
            addChild(std::make_unique<ParameterNode>(top, "MakeSubsetRanges", [](nupf::ParameterSet& s) {
                s.addParameter("rtLower", "lower bound for rt subset", boost::any(0.0), false);
                s.addParameter("rtUpper", "upper bound for rt subset", boost::any(std::numeric_limits<double>::max()),
                               false);
            }));
        }
        addChild(std::make_unique<ParameterNode>(top, "ClusterDeisotoping", [](nupf::ParameterSet& s) {
            s.addParameter("polarity", "polarity", boost::any(std::string("positive")), false);
            s.addParameter("timsOutputRawData", "keep raw peaks", boost::any(false), false);
        }));
        writer_ = &addChild(std::make_unique<WriterNode>(top, "IsotopeClustersOutput"));
        writer_->setEventPolicy(feature_writer_events::kFeatureWriterError, nupf::EventPolicy::Continue);
    }

    void addOwnParameters(nupf::ParameterSet& set) override {
        set.addParameter("featureWriterWriteRawPeaks", "write raw peaks to the feature file", boost::any(false), false);
        set.mapParameter("featureWriterWriteRawPeaks", "IsotopeClustersOutput.writeRawPeaks");
        set.mapParameter("featureWriterWriteRawPeaks", "ClusterDeisotoping.timsOutputRawData");
    }

    nupf::Workflow& workflow() override { return *this; }
    void disableCalibrationProgress() override { calibrationProgressDisabled = true; }
    WriterNode& writerNode() { return *writer_; }

    bool calibrationProgressDisabled = false;

private:
    WriterNode* writer_ = nullptr;
};

/// "ZarnWorkflow" (3d) or "MerleWorkflow" (4d) in the top-level graph.
template <class FF>
class StandInFeatureFinder : public nupf::Workflow,
                             public FeatureFinderInput,
                             public FeatureFinderOutput,
                             public IFeatureFinderWorkflow,
                             public IMsmsLimitedWorkflow,
                             public nupf::ILimiterNode {
public:
    static constexpr bool k4d = std::is_same_v<FF, FeatureFinder4d>;
    using InItem = FeatureFinderInput::InputItem<0>;
    using OutItem = FeatureFinderOutput::OutputItem<0>;
    using WriterItem = typename StandInMsWorkflow<FF>::WriterNode::Item;
    /// Chunks of MS/MS data read ahead of the sinks, as the real MS/MS sources allow.
    static constexpr std::size_t kChunksAhead = 10;

    StandInFeatureFinder(nupf::ITopLevelWorkflow& top, const std::string& name) : Workflow(top, name) {
        ms_ = &addChild(std::make_unique<StandInMsWorkflow<FF>>(top, "Ms"));
        const auto instrument = [](nupf::ParameterSet& s) {
            s.addParameter("instrumentType", "instrument", boost::any(std::string("oTOF")), false);
        };
        if constexpr (k4d) {
            auto& msms = addChild(std::make_unique<GroupWorkflow>(top, "Msms"));
            msms.addChild(std::make_unique<ParameterNode>(top, "MSMSDeisotoping", instrument));
        } else {
            addChild(std::make_unique<ParameterNode>(top, "MSMSDeisotoping", instrument));
            addChild(std::make_unique<ParameterNode>(top, "MsmsSource", [](nupf::ParameterSet& s) {
                s.addParameter("filename", "MS/MS data file", boost::any(std::string()), false);
            }));
            for (const char* repeater : {"RepeatClusters", "RepeatInputData"}) {
                addChild(std::make_unique<ParameterNode>(top, repeater, [](nupf::ParameterSet& s) {
                    s.addParameter("N", "repetitions", boost::any(1), false);
                }));
            }
        }
        auto& g = top.graph();
        buffer_ = std::make_unique<tbb::flow::buffer_node<OutItem>>(g);
        limiter_ = std::make_unique<tbb::flow::limiter_node<OutItem>>(g, kChunksAhead);
        tbb::flow::make_edge(*buffer_, *limiter_);
        entry_ = std::make_unique<tbb::flow::function_node<InItem, tbb::flow::continue_msg>>(
            g, tbb::flow::serial, [this](const InItem& item) {
                handle(item);
                return tbb::flow::continue_msg();
            });
        this->template inputPort<0>() = entry_.get();
        this->template outputPort<0>() = limiter_.get();
    }
    ~StandInFeatureFinder() override {
        entry_.reset();
        limiter_.reset();
        buffer_.reset();
    }

    void addOwnParameters(nupf::ParameterSet& set) override {
        set.addParameter("enableLockMass", "lock mass calibration", boost::any(false), false);
        set.addParameter("lockMass", "lock mass m/z", boost::any(0.0), false);
        if constexpr (!k4d) set.addParameter("numberMsmsSpectra", "MS/MS spectra", boost::any(0), false);
    }

    IMsFeatureFinderWorkflow& getMsWorkflow() override { return *ms_; }
    nupf::ILimiterNode& getMsmsLimiterInput() override { return *this; }
    tbb::flow::receiver<tbb::flow::continue_msg>& getLimiterInput() override { return limiter_->decrementer(); }

    /// Progress weights of the MS and MS/MS parts (by MS spectra and precursors).
    void setProgressWeights(std::uint64_t msSpectra, std::uint64_t precursors) {
        progressWeights = {msSpectra, precursors};
    }

    std::function<StandInContent<FF>(const io::MsInputInfo&)> content;
    std::pair<std::uint64_t, std::uint64_t> progressWeights{0, 0};

private:
    void handle(const InItem& item) {
        const auto& info = *std::get<0>(item.getData());
        auto made = content ? content(info) : StandInContent<FF>();
        using Map = algorithm::DeisotopedClusterMap<ClusterTableOf<FF>>;
        WriterItem written(
            typename WriterItem::DataType(
                std::make_shared<io::MsInputInfo>(info), std::make_shared<Map>(std::move(made.deisotoped)),
                std::make_shared<std::vector<algorithm::PrecursorInfo>>(std::move(made.precursors))),
            item);
        ms_->writerNode().template inputPort<0>()->try_put(written);
        for (auto& compound : made.compounds) {
            buffer_->try_put(
                OutItem(typename OutItem::DataType(std::make_shared<ZarnCompound>(std::move(compound))), item));
        }
    }

    StandInMsWorkflow<FF>* ms_ = nullptr;
    std::unique_ptr<tbb::flow::buffer_node<OutItem>> buffer_;
    std::unique_ptr<tbb::flow::limiter_node<OutItem>> limiter_;
    std::unique_ptr<tbb::flow::function_node<InItem, tbb::flow::continue_msg>> entry_;
};

}  // namespace vexo::zarn
