// The top-level graph, its progress and the end of its outputs.

#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"

#include "vexo/zarn/toplevel/abandoned_temporaries.hpp"
#include "vexo/zarn/toplevel/events.hpp"

#include "vexo/zarn/merle-ms-workflow/tims_feature_finder_ms_workflow.hpp"
#include "vexo/zarn/vantor/announce_result_output.hpp"
#include "vexo/zarn/vantor/calibration_result_output.hpp"
#include "vexo/zarn/vantor/vantor_features_output.hpp"
#include "vexo/zarn/zarn3d-ms-workflow/zarn_ms_workflow.hpp"

#include "vexo/zarn/feature-writer/pending_outputs.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <chrono>
#include <exception>
#include <mutex>

namespace vexo::zarn {

namespace events = toplevel_events;

namespace {

using MsInputList = nupf::TypeList<io::MsInputInfo>;
using CompoundList = nupf::TypeList<ZarnCompound>;
using PairList = nupf::TypeList<io::MsInputInfo, ZarnCompound>;
using Repeater = nupf::RepeaterNodeV2<MsInputList, CompoundList>;
using Synchronizer = nupf::SynchronizerNode<PairList>;
using VantorSink = nupf::SinkNode<VantorMsmsOutput<ZarnCompound>, 1>;
using AnnounceSink = nupf::SinkNode<AnnounceResultOutput, 1>;
using CalibrationSink = nupf::SinkNode<CalibrationResultOutput<nupf_calibration::CalibrationResult>, 0>;
template <class Table>
using FeaturesSink = nupf::SinkNode<VantorFeaturesOutput<Table>, 0>;

// Wall-clock time in ticks of 100 ns, 10,000,000 to the second. receiveProgress divides by the
// same number, so the two must change together.
std::int64_t systemTicks() {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Decides which events of the input source end the run. The seven in the loop abort the workflow;
// a missing reference transformator lets it continue.
void setSourcePolicies(nupf::SourceNode<io::nupf::InputInfoSource>& source) {
    using nupf::EventPolicy;
    for (const char* event :
         {events::kFileDoesntExist, events::kFileCannotOpen, events::kUnknownDataFormat, events::kFileCannotWriteCache,
          events::kDataCorrupt, events::kUnsuitablePolarity, events::kUnsuitableInstrument}) {
        source.setEventPolicy(event, EventPolicy::AbortWorkflow);
    }
    source.setEventPolicy(events::kReferenceTransformatorMissing, EventPolicy::Continue);
}

}  // namespace

// State that the nodes and the workflow's callers share. The constructor creates it before
// buildGraph runs, so the outputs scope is in place before any sink is built, and the destructor
// lets the graph come to rest before it goes.
struct TopLevelZarnWorkflow::Impl {
    logging::Logger logger = logging::Logger::getLogger("vexo.zarn.TopLevelZarnWorkflow");
    // Guards the three progress fractions, the clock and lastProgressReportTime_, because progress
    // reports can arrive while another thread asks for the progress.
    mutable std::mutex mutex;
    double inputInfoProgress = 0.0;
    double featureFinderProgress = 0.0;
    double outputProgress = 0.0;
    Clock clock = systemTicks;
    // The run's temporaries; the scope makes them the sinks' registry and ends before them.
    PendingOutputs outputs;
    // Has to stay declared after outputs: members are built in order and destroyed in reverse, so
    // the scope refers to a registry that exists for its whole life.
    PendingOutputs::Scope outputsScope{outputs};
    // The MGF file a run with MGF output replaces, even when it writes no block.
    std::string mgfFile;
};

std::string traceNodeItem(const std::string& nodeName, const nupf::WorkflowItemBase& item) {
    return "Node '" + nodeName + "', Item " + item.getId().toString();
}

std::unique_ptr<nupf::SourceNode<io::nupf::InputInfoSource>> makeSourceNode(nupf::ITopLevelWorkflow& top,
                                                                            const std::string& name) {
    return std::make_unique<nupf::SourceNode<io::nupf::InputInfoSource>>(top, name);
}

std::unique_ptr<nupf::NumberingNode<MsInputList>> makeNumberingNode(nupf::ITopLevelWorkflow& top) {
    return std::make_unique<nupf::NumberingNode<MsInputList>>(top, "[NumberingNode]");
}

// The 3 is the number of sinks that buildGraph connects, and buildGraph checks that count; another
// limited sink means changing both.
std::unique_ptr<nupf::MultiLimiter<3>> makeMultiLimiter(nupf::ITopLevelWorkflow& top) {
    return std::make_unique<nupf::MultiLimiter<3>>(top);
}

std::unique_ptr<ZarnWorkflow> makeZarnWorkflow(nupf::ITopLevelWorkflow& top, const std::string& name) {
    return std::make_unique<ZarnWorkflow>(top, name);
}

std::unique_ptr<merle::TimsFeatureFinderWorkflow> makeMerleWorkflow(nupf::ITopLevelWorkflow& top,
                                                                    const std::string& name) {
    return std::make_unique<merle::TimsFeatureFinderWorkflow>(top, name);
}

// Any value of is4d other than 0 selects the 4D graph. The choice is made once here, by the
// template argument of buildGraph; the later methods repeat it from is4d_ to name the same types.
TopLevelZarnWorkflow::TopLevelZarnWorkflow(bool hostSuiteOutputs, std::int32_t is4d)
    : TopLevelWorkflow(is4d != 0 ? "TimsFeatureFinder" : "Zarn"),
      impl_(std::make_unique<Impl>()),
      hostSuiteOutputs_(hostSuiteOutputs),
      is4d_(is4d) {
    const auto constructionLogger = logging::Logger::getLogger("TopLevelZarnWorkflow");
    if (is4d != 0) {
        buildGraph<FeatureFinder4d>(constructionLogger);
    } else {
        buildGraph<FeatureFinder3d>(constructionLogger);
    }
    VEXO_LOG_INFO(impl_->logger) << "This is Zarn " << kZarnVersion;
}

TopLevelZarnWorkflow::~TopLevelZarnWorkflow() {
    // The base class waits for the graph only after this object's own state is gone, but the
    // nodes of a run that was not joined still report progress into that state: let it end first.
    // An abandoned run never ends; its nodes stay in place (see TopLevelWorkflow::abandoned).
    try {
        // wait_for_all can rethrow what a node threw. An exception that left a destructor would
        // end the process, so it is caught and only logged.
        if (!abandoned()) graph().wait_for_all();
    } catch (...) {
        VEXO_LOG_ERROR(impl_->logger) << "Waiting for the flow graph before destruction failed.";
    }
    // Comes after the wait, so that the nodes of a run that ended are no longer writing when the
    // registry drops its temporaries.
    impl_->outputs.discard();
}

// Creates the nodes and joins them; the E numbers name the edges. Inputs go from the source
// through the numbering node to the feature finder. The finder's compounds reach the MGF and
// SQLite sinks by way of the repeater, and the host-suite sink directly. The three sinks report to
// the limiter, whose output runs back into the finder and closes the loop. FF selects the finder
// and the matching sink types, and finishSinks must later be called with the same FF.
template <class FF>
void TopLevelZarnWorkflow::buildGraph(const logging::Logger& constructionLogger) {
    auto& source = addChild(makeSourceNode(*this, "InputInfoSource"));
    setSourcePolicies(source);
    auto& numbering = addChild(makeNumberingNode(*this));
    nupf::makeEdge<0, 0>(&source, &numbering);  // E1

    if constexpr (std::is_same_v<FF, FeatureFinder4d>) {
        VEXO_LOG_INFO(constructionLogger) << "Initializing 4d Feature Finder Workflow for lc-kestrel data";
    } else {
        VEXO_LOG_INFO(constructionLogger) << "Initializing 3d Feature Finder Workflow for Lcms data";
    }
    // Each branch below creates a different type, and a reference declared inside a branch would
    // end with it. The pointer carries the concrete type out of the branch.
    std::conditional_t<std::is_same_v<FF, FeatureFinder4d>, merle::TimsFeatureFinderWorkflow, ZarnWorkflow>* made =
        nullptr;
    if constexpr (std::is_same_v<FF, FeatureFinder4d>) {
        made = &addChild(makeMerleWorkflow(*this, "MerleWorkflow"));
    } else {
        made = &addChild(makeZarnWorkflow(*this, "ZarnWorkflow"));
    }
    auto& finder = *made;
    // The edge templates work on the typed input and output bases. Naming these bases here lets
    // the same edges serve both finder types.
    nupf::Inputs<MsInputList>* finderInput = &finder;
    nupf::Outputs<CompoundList>* finderOutput = &finder;
    nupf::makeEdge<0, 0>(&numbering, finderInput);  // E2

    // Takes two streams: the numbered inputs over E3 and the finder's compounds over E4. The
    // repeater also receives the numbering node itself, so that node has to exist first.
    auto& repeater = addChild(std::make_unique<Repeater>(*this, numbering, "RepeatMsInput"));
    nupf::makeRepeatItemEdge<0>(&numbering, &repeater);  // E3
    nupf::makeEdge<0, 0>(finderOutput, &repeater);       // E4

    IMsmsLimitedWorkflow& limited = finder;
    auto& limiterInput = limited.getMsmsLimiterInput().getLimiterInput();
    IFeatureFinderWorkflow& featureFinder = finder;
    // The child is looked up by name and cast by reference: a node of that name without the
    // continue interface throws std::bad_cast during construction, not later in a run.
    auto& featureWriter = dynamic_cast<nupf::IContinueNotifier&>(
        featureFinder.getMsWorkflow().workflow().getChildByName("IsotopeClustersOutput"));

    auto& limiter = addChild(makeMultiLimiter(*this));
    auto& mgf = addChild(std::make_unique<nupf::SinkNode<MGFOutput<FF>, 1>>(*this, "MGFOutput"));
    nupf::makeEdge<0, 0>(&repeater, &mgf);  // E5
    auto& msms = addChild(std::make_unique<nupf::SinkNode<MsmsSqliteOutput<FF>, 1>>(*this, "MsmsSqliteOutput"));
    // The SQLite sink does not hang on the repeater directly. Its items pass through this node,
    // whose trigger input is fed by the continue port of the finder's IsotopeClustersOutput over
    // E8, which ties the MS/MS output to the writing of the features.
    auto& synchronizer = addChild(std::make_unique<Synchronizer>(*this));
    nupf::makeEdge<0, 0>(&repeater, &synchronizer);                                         // E6
    nupf::makeEdge<0, 0>(&synchronizer, &msms);                                             // E7
    tbb::flow::make_edge(featureWriter.getContinuePort(), synchronizer.getTriggerInput());  // E8
    limiter.template connectSink<0>(mgf);                                                   // E9
    limiter.template connectSink<1>(msms);                                                  // E10

    // Built in every run, also without host-suite outputs, where addOwnParameters sets its enable
    // key to false. Leaving the node out would give the limiter two sinks instead of three, and
    // the check below would throw.
    auto& vantor = addChild(std::make_unique<VantorSink>(*this, "MsmsVantorOutput"));
    vantor.setEventPolicy(events::kOutputMsmsError, nupf::EventPolicy::AbortWorkflow);
    nupf::makeEdge<0, 0>(finderOutput, &vantor);  // E11
    limiter.template connectSink<2>(vantor);      // E12
    // A sink that was forgotten is reported here, while the graph is being built. With E12
    // missing, for example, the count is 2 and the constructor fails.
    if (limiter.numConnected() != 3) {
        VEXO_THROW(std::runtime_error("Number of connected sink nodes (=" + std::to_string(limiter.numConnected()) +
                                      ") must be equal to N=" + "3"));
    }
    tbb::flow::make_edge(limiter.template output<0>(), limiterInput);  // E13

    if (hostSuiteOutputs_) addHostSuiteSinks<FF>(numbering, featureFinder.getMsWorkflow().workflow());
}

// Adds the sinks that exist only for the host suite: the announcement hangs on the numbering node,
// the calibration result and the features on the finder's MS workflow. An error event of any of
// these sinks aborts the run.
template <class FF>
void TopLevelZarnWorkflow::addHostSuiteSinks(nupf::NumberingNode<MsInputList>& numbering, nupf::Workflow& msWorkflow) {
    auto& announce = addChild(std::make_unique<AnnounceSink>(*this, "AnnounceVantorOutput"));
    announce.setEventPolicy(events::kAnnounceResultError, nupf::EventPolicy::AbortWorkflow);
    nupf::makeEdge<0, 0>(&numbering, &announce);  // E14

    auto& calibration = addChild(std::make_unique<CalibrationSink>(*this, "CalibrationVantorOutput"));
    calibration.setEventPolicy(events::kCalibrationResultError, nupf::EventPolicy::AbortWorkflow);
    if constexpr (std::is_same_v<FF, FeatureFinder4d>) {
        // The casts by reference throw std::bad_cast if the MS workflow is not the one that
        // belongs to FF.
        auto& ms = dynamic_cast<merle::TimsFeatureFinderMsWorkflow&>(msWorkflow);
        ms.connectCalibrationResult(calibration);  // E15
        auto& features =
            addChild(std::make_unique<FeaturesSink<algorithm::TimsClusterTable>>(*this, "FeaturesVantorOutput"));
        nupf::makeEdge<0, 0>(&ms.getDeisotopingOutputs(), &features);  // E16
        features.setEventPolicy(events::kOutputFeaturesError, nupf::EventPolicy::AbortWorkflow);
    } else {
        auto& ms = dynamic_cast<ZarnMsWorkflow&>(msWorkflow);
        ms.connectCalibrationResult(&calibration);  // E15
        using DeisotopingOutputs =
            nupf::Outputs<typename algorithm::LcmsClusterDeisotoping<algorithm::LcmsClusterTable>::output_typelist>;
        // The 4D workflow hands out its deisotoping outputs through a method; here the child is
        // found by name and cast to the output type list of its algorithm. Renaming the child or
        // changing that list breaks this at run time, not at compile time.
        auto& deisotoping = dynamic_cast<DeisotopingOutputs&>(ms.getChildByName("ClusterDeisotoping"));
        auto& features =
            addChild(std::make_unique<FeaturesSink<algorithm::LcmsClusterTable>>(*this, "FeaturesVantorOutput"));
        nupf::makeEdge<0, 0>(&deisotoping, &features);  // E16
        features.setEventPolicy(events::kOutputFeaturesError, nupf::EventPolicy::AbortWorkflow);
    }
}

// Must return the names under which buildGraph adds the finders, as addOwnParameters puts them in
// front of parameter keys.
std::string TopLevelZarnWorkflow::featureFinderName() const { return is4d_ == 0 ? "ZarnWorkflow" : "MerleWorkflow"; }

// A replacement clock has to count in ticks of 100 ns like systemTicks. The lock keeps the
// exchange apart from a report that is just calling the old clock.
void TopLevelZarnWorkflow::setClock(Clock clock) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->clock = std::move(clock);
}

void TopLevelZarnWorkflow::receiveProgress(const std::string& senderName, const nupf::Taggable&, double fraction) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const std::int64_t now = impl_->clock();
    // Drops a report unless more than 0.1 s has passed since the last accepted one, whichever node
    // sent that. A difference of 1,000,000 ticks is exactly 0.1 s and is still dropped; 1,000,001
    // passes.
    if (!(static_cast<double>(now - lastProgressReportTime_) / 10000000.0 > 0.1)) return;
    VEXO_LOG_TRACE(impl_->logger) << "processProgressReport: Progress report by '" << senderName << "', fraction "
                                  << fraction;
    const char* finderChild = is4d_ == 0 ? "ZarnWorkflow" : (is4d_ == 1 ? "MerleWorkflow" : nullptr);
    if (senderName == "InputInfoSource") {
        impl_->inputInfoProgress = fraction;
    } else if (finderChild != nullptr && senderName == finderChild) {
        impl_->featureFinderProgress = fraction;
    } else if ((hostSuiteOutputs_ && senderName == "MsmsVantorOutput") ||
               (!hostSuiteOutputs_ && senderName == "MGFOutput")) {
        impl_->outputProgress = fraction;
    }
    lastProgressReportTime_ = now;
}

double TopLevelZarnWorkflow::getProgress() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const double outputWeight = hostSuiteOutputs_ ? 0.05 : 0.0;
    // The finder carries most of the weight. With host-suite outputs, a finder at 0.5, a finished
    // input source and an output at 0 give 0.45 + 0.05 + 0 = 0.5.
    return 0.9 * impl_->featureFinderProgress + 0.05 * impl_->inputInfoProgress + outputWeight * impl_->outputProgress;
}

// Finishes both file sinks even if the first one fails, then rethrows the first failure; a second
// one is not reported. The lookups and casts run inside the attempts too, so a wrong FF shows up
// as std::bad_cast after both have been tried.
template <class FF>
void TopLevelZarnWorkflow::finishSinks() {
    std::exception_ptr first;
    const auto attempt = [&first](auto&& finish) {
        try {
            finish();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    };
    attempt([&] { dynamic_cast<nupf::SinkNode<MGFOutput<FF>, 1>&>(getChildByName("MGFOutput")).finishBody(); });
    attempt([&] {
        dynamic_cast<nupf::SinkNode<MsmsSqliteOutput<FF>, 1>&>(getChildByName("MsmsSqliteOutput")).finishBody();
    });
    if (first) std::rethrow_exception(first);
}

// A failure in finishSinks leaves this method before the MGF step, so a run whose sinks did not
// finish registers no removal of an earlier file.
void TopLevelZarnWorkflow::finishOutputs() {
    if (is4d_ != 0) {
        finishSinks<FeatureFinder4d>();
    } else {
        finishSinks<FeatureFinder3d>();
    }
    // Exit 0 means one run's outputs: an earlier MGF file goes when this run wrote no block.
    if (!impl_->mgfFile.empty() && !impl_->outputs.temporaryOf(impl_->mgfFile)) {
        // Reached when MGF output is on and the registry knows no temporary for the file. The
        // removal is registered with the other outputs and so belongs to the commit.
        impl_->outputs.removeOnCommit(impl_->mgfFile, OutputRank::MgfFile, [](const std::string& path) {
            VEXO_LOG_INFO(logging::Logger::getLogger("vexo.zarn.MGFOutput"))
                << "Removed existing mgf file '" << path << "': this run wrote no MGF block";
        });
    }
}

// Has to run before finishOutputs, which decides by mgfFile. With MGF output off the name is
// cleared, and an MGF file that already exists is then left alone.
void TopLevelZarnWorkflow::noteOutputs(const io::MsInputInfo& info, bool mgfEnabled) {
    impl_->mgfFile = mgfEnabled ? MgfOutputBase::mgfFileName(info) : std::string();
    impl_->outputs.setAcquisitionOutputs(acquisitionOutputNames(info));
}

// The callback lets the caller give up; the result is the registry's own answer and has to be
// checked before going on to commitOutputs.
bool TopLevelZarnWorkflow::lockOutputs(const std::function<bool()>& cancelled) {
    return impl_->outputs.lockForCommit(cancelled);
}

// Belongs after finishOutputs, which finishes the sinks' bodies and may still register the removal
// of an old MGF file.
void TopLevelZarnWorkflow::commitOutputs() { impl_->outputs.commit(); }

// Being noexcept, it can be called while another error is handled. The destructor discards as
// well, also after a commit, so the registry sees this call more than once.
void TopLevelZarnWorkflow::discardOutputs() noexcept { impl_->outputs.discard(); }

}  // namespace vexo::zarn
