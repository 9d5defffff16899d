#pragma once
// The root of every run: the whole processing graph around the LC-MS (3d) or ion-mobility (4d)
// feature finder, the top-level parameters and those derived from the data set, the combined
// progress, and the end of the MS/MS outputs.
//
//   #include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"   // target: zarn-toplevel
//
//   TopLevelZarnWorkflow top(false, 1);                 // 4d, without host-suite outputs
//   auto set = top.getParameters();
//   set.setParameterValue("analysisDirectory", std::string("/data/Sample_A.d"));
//   top.setParameters(set);                             // derives the data set's keys
//   top.startExecution();
//   top.joinAndMaybeRethrow();
//   top.finishOutputs();                                // MGF file and MS/MS rows completed
//   top.lockOutputs(cancelled);                         // waits for another run's commit
//   top.commitOutputs();                                // ... and put in place (or discardOutputs())
//
// The outputs of a run (feature file, MGF file) are written under temporary names beside their
// final names (PendingOutputs, which this object owns and makes current while it lives) and put
// in place together by commitOutputs() once the run has finished without an aborting event;
// discardOutputs(), or destruction without a commit, removes them and leaves earlier outputs as
// they were.
//
// Graph: "InputInfoSource" -> "[NumberingNode]" -> "ZarnWorkflow" or "MerleWorkflow" ->
// "RepeatMsInput" -> "MGFOutput", a synchronizer -> "MsmsSqliteOutput" (released by the feature
// writer "Ms.IsotopeClustersOutput"), and "MsmsVantorOutput"; the three MS/MS sinks pace the
// MS/MS reading through a three-port limiter. With host-suite outputs, the input is also announced
// to the host suite ("AnnounceVantorOutput"), and the calibration result and the de-isotoped
// features of the MS workflow are sent to it ("CalibrationVantorOutput", "FeaturesVantorOutput").
// One object serves one run.

#include "vexo/zarn/algos/mgf_output.hpp"
#include "vexo/zarn/algos/msms_sqlite_output.hpp"
#include "vexo/zarn/merle-ms-workflow/tims_feature_finder_workflow.hpp"
#include "vexo/zarn/vantor/vantor_msms_output.hpp"
#include "vexo/zarn/zarn3d-workflow/zarn_workflow.hpp"

#include "vexo/io/nupf/input_info_source.hpp"
#include "vexo/io/timsfeature/tims_feature_writer.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/nodes/limiter_nodes.hpp"
#include "vexo/nupf/nodes/numbering_node.hpp"
#include "vexo/nupf/nodes/repeater_nodes.hpp"
#include "vexo/nupf/nodes/sink_node.hpp"
#include "vexo/nupf/nodes/source_node.hpp"
#include "vexo/nupf/nodes/split_join_nodes.hpp"

#include <boost/optional.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vexo::zarn {

using io::timsfeature::makeTimsFeatureWriter;

/// The version the workflow announces.
inline constexpr const char* kZarnVersion = "3.11.6.0";

/// The callback of the input source when it describes the data set outside the graph: never
/// cancelled, progress ignored, every event thrown on as a ProcessingEvent except
/// "ReferenceTransformatorMissing", which is ignored.
class TlwAlgorithmCallback : public nupf::IAlgorithmCallback {
public:
    bool isCancelled() const override { return false; }
    void reportProgress(double) const override {}
    void reportEvent(const nupf::ProcessingEvent& event) const override;
};

/// The first calibration segment of the data set, if any.
boost::optional<io::CalibrationSegment> findCalibrationSegment(const io::MsInputInfo& info);

/// "Node '<name>', Item <item id>".
std::string traceNodeItem(const std::string& nodeName, const nupf::WorkflowItemBase& item);

class TopLevelZarnWorkflow : public nupf::TopLevelWorkflow, public nupf::IProgressReportReceiver {
public:
    /// Ticks of 100 ns since the epoch.
    using Clock = std::function<std::int64_t()>;

    /// Builds the graph: `is4d` 0 the LC-MS mode, any other value the ion-mobility mode. With
    /// `hostSuiteOutputs` the graph also holds "AnnounceVantorOutput", "CalibrationVantorOutput"
    /// and "FeaturesVantorOutput" (each aborting the run on its failure event), all four
    /// host-suite sinks take the top-level "taskId", the MS/MS one is enabled and its progress
    /// counts; such a run needs an ORB stored in the process-wide holder. Throws on any wiring
    /// failure (the children added so far are destroyed).
    TopLevelZarnWorkflow(bool hostSuiteOutputs, std::int32_t is4d);
    ~TopLevelZarnWorkflow() override;

    /// 0.9 × feature finder + 0.05 × input source (+ 0.05 × host-suite MS/MS sink with
    /// host-suite outputs): at most 0.95 without them. Thread-safe.
    double getProgress() const override;
    /// Keeps the fraction of the input source, the feature finder or the progress-counting
    /// sink; reports within 0.1 s of the last kept one are dropped, whoever sends them.
    void receiveProgress(const std::string& senderName, const nupf::Taggable& item, double fraction) override;

    /// The top-level keys and their forwarding onto node keys.
    void addOwnParameters(nupf::ParameterSet& parameters) override;
    /// Takes the task id when host-suite outputs are on.
    void setOwnParameters(const nupf::ParameterSet& parameters) override;
    /// Derives the keys that follow from the data set in "analysisDirectory", and logs a WARN for
    /// values that give an odd result with it (the run goes on). Throws ProcessingEvent
    /// "FileDoesntExist" or "FileFormatNotSupported", and the input source's events.
    void determineDependentParameters(nupf::ParameterSet& parameters) override;
    /// The lowest and highest m/z of the acquisition's scans as its metadata gave them to the last
    /// determineDependentParameters(), for the advice on the options; nothing before it, or when
    /// the metadata hold no range.
    const std::optional<std::pair<double, double>>& acquiredMzRange() const { return acquiredMzRange_; }

    /// Completes the MGF file and the MS/MS rows of the feature file once the run has ended
    /// (also after a cancelled run). Throws the first failure after trying both. With MGF output
    /// on and no block written, registers the removal of an earlier MGF file for the commit.
    void finishOutputs();
    /// Takes the lock on the outputs' directory for the commit (PendingOutputs::lockForCommit):
    /// false when `cancelled` said so while waiting; throws when another run held it for 60 s.
    bool lockOutputs(const std::function<bool()>& cancelled);
    /// Puts the run's outputs in place, feature file first (see PendingOutputs::commit()).
    /// Throws when a rename fails; what was not yet in place is removed.
    void commitOutputs();
    /// Removes the run's temporaries; earlier outputs stay as they were.
    void discardOutputs() noexcept;

    /// Replaces the clock of the progress throttle (tests).
    void setClock(Clock clock);
    const std::wstring& taskId() const { return taskId_; }
    bool hostSuiteOutputs() const { return hostSuiteOutputs_; }
    std::int32_t is4d() const { return is4d_; }

private:
    struct Impl;

    template <class FF>
    void buildGraph(const logging::Logger& constructionLogger);
    /// The announcement, calibration and features sinks of a run with host-suite outputs.
    template <class FF>
    void addHostSuiteSinks(nupf::NumberingNode<nupf::TypeList<io::MsInputInfo>>& numbering, nupf::Workflow& msWorkflow);
    template <class FF>
    void finishSinks();
    /// "ZarnWorkflow" for the 3d mode, otherwise "MerleWorkflow".
    std::string featureFinderName() const;
    void describeDataSet(nupf::ParameterSet& parameters, const std::string& directory, io::MsInputInfo& info);
    void setCalibrationSegment(nupf::ParameterSet& parameters, const io::MsInputInfo& info,
                               const logging::Logger& logger);
    void adjustFeatureFinder(nupf::ParameterSet& parameters, const io::MsInputInfo& info);
    /// The outputs of the input: its MGF file when MGF output is on, for finishOutputs(), and the
    /// names a commit record may name, for the commit.
    void noteOutputs(const io::MsInputInfo& info, bool mgfEnabled);

    std::unique_ptr<Impl> impl_;
    bool hostSuiteOutputs_;
    std::int32_t is4d_;
    std::wstring taskId_;
    std::string recalibrationModeDoRecalibration_ = "doRecalibration";
    std::int64_t lastProgressReportTime_ = 0;
    std::optional<std::pair<double, double>> acquiredMzRange_;
};

/// Node factories of the top-level graph.
std::unique_ptr<nupf::SourceNode<io::nupf::InputInfoSource>> makeSourceNode(nupf::ITopLevelWorkflow& top,
                                                                            const std::string& name);
std::unique_ptr<nupf::NumberingNode<nupf::TypeList<io::MsInputInfo>>> makeNumberingNode(nupf::ITopLevelWorkflow& top);
std::unique_ptr<nupf::MultiLimiter<3>> makeMultiLimiter(nupf::ITopLevelWorkflow& top);
/// The feature finders.
std::unique_ptr<ZarnWorkflow> makeZarnWorkflow(nupf::ITopLevelWorkflow& top, const std::string& name);
std::unique_ptr<merle::TimsFeatureFinderWorkflow> makeMerleWorkflow(nupf::ITopLevelWorkflow& top,
                                                                    const std::string& name);

}  // namespace vexo::zarn
