#include "vexo/algorithm/lcms-calibration/tolerance_unit.hpp"
#include "vexo/algorithm/lcms-clustering/clustering_events.hpp"
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/parameters/constraints.hpp"
#include "vexo/nupf/parameters/parameter_table.hpp"
#include "vexo/nupf/vocabulary/processing_event.hpp"

#include <cmath>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace vexo::algorithm::timsclustering {

namespace {

const char* const kHeuristicHelp =
    "clustering heuristic: 0 default, 1 mobility tolerance instead of mobility limits, 2 and 3 two assignment "
    "strategies (Gaussian m/z weight, Gaussian intensity match), 4 m/z distance to the cluster limits, 5 strategy "
    "2 with m/z distance, 6 two-dimensional normal distribution with m/z distance, 7 m/z distance with strategy 3";

/// Throws the "InvalidParameters" event "<key> must be <rule> (<key> = <value>)".
template <class T>
[[noreturn]] void refuse(const std::string& key, const std::string& rule, const T& value) {
    std::ostringstream detail;
    detail << key << " must be " << rule << " (" << key << " = " << value << ")";
    throw nupf::ProcessingEvent(clustering_events::kInvalidParameters, detail.str());
}

const char* boolWord(bool b) { return b ? "true" : "false"; }

using Node = TimsClusteringNodeParameters;
using nupf::declaredRow;
using nupf::row;

bool splitting(const Node& p) { return p.doSplitting; }
bool dbscan(const Node& p) { return p.dbscanSegmentation; }

/// The node's keys in reading order: the groups of splitting and DBSCAN are read only when
/// switched on (the record keeps its zeros otherwise). The unit and the two switches without
/// effect are declared only.
const nupf::ParameterTable<Node>& nodeTable() {
    static const nupf::ParameterTable<Node> table({
        row("clustering3d", &Node::clustering3d, "experimental algorithm: iterative clustering in 3D"),
        declaredRow<Node>("mzToleranceUnit", std::string("Da"), "unit for mzTolerance")
            .require()
            .constrain(std::make_shared<nupf::ValuesConstraint<std::string>>(std::vector<std::string>{"Da", "ppm"})),
        row("minClusterSize", &Node::minClusterSize, "minimum number of peaks a cluster must have").require(),
        row("minClusterLength", &Node::minClusterLength, "minimum length in index rt a cluster must have"),
        // Always an absolute m/z difference in Da, whatever mzToleranceUnit says: the unit is only
        // validated here (it is the program's shared base unit, meant for the de-isotoping tolerance).
        row("mzTolerance", &Node::mzTolerance, "mz distance to avgMz in a cluster").require(),
        row("mzDistance", &Node::mzDistance, "maximum mz distance of peaks in a cluster"),
        row("mobilityDistance", &Node::mobilityDistance, "mobility distance of peaks in a cluster").require(),
        row("rtDistanceInFrames", &Node::rtDistanceInFrames, "rt distance of peaks in a cluster").require(),
        row("clusteringHeuristic", &Node::clusteringHeuristic, kHeuristicHelp),
        row("doSplitting", &Node::doSplitting, "do cluster splitting"),
        // Splitting and DBSCAN: the keys' defaults written below (1.3, 2, 3, 0.006, 3, 2 and 20) differ
        // from the record's 0, which a record read with the group switched off keeps.
        row("minMaxSplitFactor", &Node::minMaxSplitFactor, 1.3,
            "threshold for deepness of valleys for splitting (min. quotient peak/valley)")
            .readWhen(splitting),
        row("minMaxSplitDelta", &Node::minMaxSplitDelta,
            "threshold for deepness of valleys for splitting (min. difference between peak and valley)")
            .readWhen(splitting),
        row("minMaxSplitDeltaFactor", &Node::minMaxSplitDeltaFactor, 2.0, "factor used for calculating threshold")
            .readWhen(splitting),
        row("calculateSplitDelta", &Node::calculateSplitDelta,
            "do cluster specific calculation of minMaxSplitDelta splitting")
            .readWhen(splitting),
        row("dbscanSegmentation", &Node::dbscanSegmentation, "perform dbscan for cluster segmentation"),
        row("dbscanEps", &Node::dbscanEps,
            "radius epsilon value for dbscan, initially it is set to 0.0 and thus the normalized variant "
            "using the radius is disabled")
            .readWhen(dbscan),
        row("dbscanMinSize", &Node::dbscanMinSize, 3, "number of samples in radius for dbscan").readWhen(dbscan),
        row("mzDbscanEps", &Node::mzDbscanEps, 0.006, "mz epsilon value for dbscan").readWhen(dbscan),
        row("mobDbscanEps", &Node::mobDbscanEps, 3.0, "mobility epsilon value for dbscan").readWhen(dbscan),
        row("rtDbscanEps", &Node::rtDbscanEps, 2.0, "rt epsilon value for dbscan").readWhen(dbscan),
        row("useIntensities", &Node::useIntensities, "consider intensities in dbscan").readWhen(dbscan),
        row("minClusterSizeSplitting", &Node::minClusterSizeSplitting, 20,
            "minimum number of peaks for clusterSplitting")
            .readWhen([](const Node& p) { return p.doSplitting || p.dbscanSegmentation; }),
        row("writeClusters", &Node::writeClusters,
            "write all raw peaks and their cluster id into a file. The file names are output into the log "
            "file."),
        declaredRow<Node>("doMzCleanup", true, "do cleanup (ensure single peak per RT)"),
        declaredRow<Node>("checkSplitting", true, "check and characterize potential cluster splittings"),
    });
    return table;
}

}  // namespace

void TimsClustering<TimsFrameTable>::declareParameters(nupf::ParameterSet& set) {
    Clustering3DParam::declareParameters(set);
    nodeTable().declare(set);
}

void TimsClustering<TimsFrameTable>::declareEvents(std::set<std::string>& events) {
    events.insert(clustering_events::kInvalidParameters);
}

namespace {

/// The node's keys into a fresh record.
TimsClusteringNodeParameters readNodeParameters(const nupf::IParameterSet& set) {
    TimsClusteringNodeParameters p;
    nodeTable().read(p, set);
    if (p.minClusterSizeSplitting > p.minClusterSize) p.minClusterSizeSplitting = p.minClusterSize;
    return p;
}

/// Throws the "InvalidParameters" event for the first value the clustering cannot work with.
void checkValues(const TimsClusteringNodeParameters& p, const Clustering3DParam& traced) {
    // The bin key divides by mzTolerance; finish() turns rtDistanceInFrames + 1 into an integer.
    if (!(p.mzTolerance > 0) || !std::isfinite(p.mzTolerance)) {
        refuse("mzTolerance", "positive and finite", p.mzTolerance);
    }
    if (!(p.rtDistanceInFrames >= 0 && p.rtDistanceInFrames <= 1e9)) {
        refuse("rtDistanceInFrames", "between 0 and 1e9", p.rtDistanceInFrames);
    }
    if (p.clustering3d) {
        const std::string violation = traced.firstViolation();
        if (!violation.empty()) throw nupf::ProcessingEvent(clustering_events::kInvalidParameters, violation);
    }
}

/// "TimsClustering::setParameters: {...}" as the DEBUG record gives it.
std::string describe(const TimsClusteringNodeParameters& p, const std::string& unitText) {
    std::ostringstream os;
    os << "TimsClustering::setParameters: {"
       << "clustering3d=" << (p.clustering3d ? 1 : 0) << ", "
       << "minClusterSize=" << p.minClusterSize << ", "
       << "minClusterLength=" << p.minClusterLength << ", "
       << "mzTolerance=" << p.mzTolerance << ", mzToleranceUnit=" << unitText << ","
       << "mzDistance=" << p.mzDistance << ", "
       << "mobilityDistance=" << p.mobilityDistance << ", "
       << "rtDistanceInFrames=" << p.rtDistanceInFrames << ", "
       << "clusteringHeuristic=" << p.clusteringHeuristic << ", "
       << "doSplitting=" << boolWord(p.doSplitting);
    if (p.doSplitting) {
        os << "splitting parameters {"
           << "minMaxSplitFactor=" << p.minMaxSplitFactor << ","
           << "minMaxSplitDelta=" << p.minMaxSplitDelta << ","
           << "minMaxSplitDeltaFactor=" << p.minMaxSplitDeltaFactor << ","
           << "calculateSplitDelta=" << (p.calculateSplitDelta ? 1 : 0) << "}, ";
    } else {
        os << ", ";
    }
    os << "dbscanSegmentation=" << boolWord(p.dbscanSegmentation);
    if (p.dbscanSegmentation) {
        os << "dbScan parameters {"
           << "dbscanEps=" << p.dbscanEps << ", "
           << "dbscanMinSize=" << p.dbscanMinSize << ", "
           << "mzDbscanEps=" << p.mzDbscanEps << ", "
           << "mobDbscanEps=" << p.mobDbscanEps << ", "
           << "rtDbscanEps=" << p.rtDbscanEps << ", "
           << "useIntensities=" << boolWord(p.useIntensities) << "}, ";
    } else {
        os << ", ";
    }
    if (p.doSplitting || p.dbscanSegmentation) os << "minClusterSizeSplitting=" << p.minClusterSizeSplitting << ", ";
    os << "writeClusters=" << boolWord(p.writeClusters) << "}";
    return os.str();
}

/// The m/z limits a heuristic sets: none (the tolerance test stays), or limits widened by
/// mzDistance or by mzTolerance.
enum class MzWindow { unchanged, distanceWide, toleranceWide };

/// What the clustering heuristics 2 to 12 change of the clustering settings; 1 changes the
/// mobility test instead.
struct Heuristic {
    std::optional<ClusterSelectionType> selection;
    /// The Gaussian selections' widths (0.005 in m/z, 5 in mobility).
    bool gaussian = false;
    MzWindow window = MzWindow::unchanged;
};

/// The heuristic `h`, or nullptr for 0 and numbers without one.
const Heuristic* heuristicOf(int h) {
    using T = ClusterSelectionType;
    static const Heuristic heuristics[] = {
        /* 2 */ {T::GaussianMz, true, MzWindow::unchanged},
        /* 3 */ {T::GaussianIntensityMatch, true, MzWindow::unchanged},
        /* 4 */ {std::nullopt, false, MzWindow::distanceWide},
        /* 5 */ {T::GaussianMz, true, MzWindow::distanceWide},
        /* 6 */ {T::GaussianMzMobility, true, MzWindow::distanceWide},
        /* 7 */ {T::GaussianIntensityMatch, true, MzWindow::distanceWide},
        /* 8 */ {std::nullopt, false, MzWindow::toleranceWide},
        /* 9 */ {T::MaxMeanIntensity, false, MzWindow::distanceWide},
        /* 10 */ {T::NormalizedDistance, false, MzWindow::distanceWide},
        /* 11 */ {T::NormalizedDistanceGaussian, false, MzWindow::distanceWide},
        /* 12 */ {T::NormalizedDistanceMaxIntensity, false, MzWindow::distanceWide},
    };
    return h >= 2 && h <= 12 ? &heuristics[h - 2] : nullptr;
}

}  // namespace

void TimsClustering<TimsFrameTable>::setParameters(const nupf::IParameterSet& set) {
    // Everything is read into copies and taken over only when all of it is valid.
    Clustering3DParam traced = clustering3DParam_;
    traced.readParameters(set);

    (void)set.getParameterValue<double>("mzTolerance");
    const auto unitText = set.getParameterValue<std::string>("mzToleranceUnit");
    if (unitText == "points") {
        VEXO_LOG_ERROR(logger_) << "Unexpected mass-tolerance unit.";
        VEXO_THROW(std::invalid_argument("Unexpected mass-tolerance unit."));
    }
    // Only validated: the tolerances of this node are absolute m/z differences whatever the unit.
    if (unitText != "Da" && unitText != "ppm") (void)ToleranceUnit::fromString(unitText);  // throws

    const TimsClusteringNodeParameters p = readNodeParameters(set);
    checkValues(p, traced);
    if (logger_.isEnabled(logging::Level::DEBUG)) VEXO_LOG_DEBUG(logger_) << describe(p, unitText);

    clustering3DParam_ = traced;
    parameters_ = p;
    setClusteringParameters();
}

void TimsClustering<TimsFrameTable>::setClusteringParameters() {
    if (!parameters_) return;
    const TimsClusteringNodeParameters& p = *parameters_;
    ImsClusteringParameters& q = imsParameters_;
    q.mzTolerance = p.mzTolerance;
    q.mobilityDistance = p.mobilityDistance;
    q.rtDistanceInFrames = p.rtDistanceInFrames;
    // Negative sizes become huge unsigned limits that no cluster reaches.
    q.minClusterSize = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.minClusterSize));
    q.minClusterLength = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.minClusterLength));
    q.sortByIntensity = true;

    const int h = p.clusteringHeuristic;
    if (h == 1) {
        q.mobilityWindowMode = 0;
        q.mobilityTolerance = p.mobilityDistance;
    } else if (const Heuristic* heuristic = heuristicOf(h)) {
        if (heuristic->selection) q.clusterSelectionType = *heuristic->selection;
        if (heuristic->gaussian) {
            q.mzSigma = 0.005;
            q.mobilitySigma = 5.0;
        }
        if (heuristic->window != MzWindow::unchanged) {
            q.mzWindowMode = 4;
            q.mzDistance = heuristic->window == MzWindow::toleranceWide ? p.mzTolerance : p.mzDistance;
        }
    }
    if (h >= 1 && h <= 12) {
        VEXO_LOG_DEBUG(logger_) << "TimsClustering<Map>::setClusteringParameters(): set heuristic " << h;
    } else {
        VEXO_LOG_INFO(logger_) << "TimsClustering<Map>::setClusteringParameters(): set default clustering heuristic";
    }
    clustering_.setParameters(q);
}

}  // namespace vexo::algorithm::timsclustering
