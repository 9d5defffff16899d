#include "vexo/algorithm/lcms-calibration/tolerance_unit.hpp"
#include "vexo/algorithm/lcms-clustering/clustering_events.hpp"
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/parameters/constraints.hpp"

#include <cmath>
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

}  // namespace

void TimsClustering<TimsFrameTable>::declareParameters(nupf::ParameterSet& set) {
    Clustering3DParam::declareParameters(set);
    set.addParameter("clustering3d", "experimental algorithm: iterative clustering in 3D", boost::any(false), false);
    set.addParameter("mzToleranceUnit", "unit for mzTolerance", boost::any(std::string("Da")), true,
                     std::make_shared<nupf::ValuesConstraint<std::string>>(std::vector<std::string>{"Da", "ppm"}));
    set.addParameter("minClusterSize", "minimum number of peaks a cluster must have", boost::any(20), true);
    set.addParameter("minClusterLength", "minimum length in index rt a cluster must have", boost::any(1), false);
    set.addParameter("minMaxSplitFactor", "threshold for deepness of valleys for splitting (min. quotient peak/valley)",
                     boost::any(1.3), false);
    set.addParameter("minMaxSplitDelta",
                     "threshold for deepness of valleys for splitting (min. difference between peak and valley)",
                     boost::any(0.0), false);
    set.addParameter("minMaxSplitDeltaFactor", "factor used for calculating threshold", boost::any(2.0), false);
    set.addParameter("minClusterSizeSplitting", "minimum number of peaks for clusterSplitting", boost::any(20), false);
    set.addParameter("calculateSplitDelta", "do cluster specific calculation of minMaxSplitDelta splitting",
                     boost::any(false), false);
    set.addParameter("doMzCleanup", "do cleanup (ensure single peak per RT)", boost::any(true), false);
    set.addParameter("doSplitting", "do cluster splitting", boost::any(false), false);
    set.addParameter("dbscanSegmentation", "perform dbscan for cluster segmentation", boost::any(false), false);
    set.addParameter("checkSplitting", "check and characterize potential cluster splittings", boost::any(true), false);
    // Always an absolute m/z difference in Da, whatever mzToleranceUnit says: the unit is only
    // validated here (it is the program's shared base unit, meant for the de-isotoping tolerance).
    set.addParameter("mzTolerance", "mz distance to avgMz in a cluster", boost::any(0.03), true);
    set.addParameter("mzDistance", "maximum mz distance of peaks in a cluster", boost::any(0.006), false);
    set.addParameter("mobilityDistance", "mobility distance of peaks in a cluster", boost::any(2.0), true);
    set.addParameter("rtDistanceInFrames", "rt distance of peaks in a cluster", boost::any(2.0), true);
    set.addParameter("dbscanEps",
                     "radius epsilon value for dbscan, initially it is set to 0.0 and thus the normalized variant "
                     "using the radius is disabled",
                     boost::any(0.0), false);
    set.addParameter("dbscanMinSize", "number of samples in radius for dbscan", boost::any(3), false);
    set.addParameter("mzDbscanEps", "mz epsilon value for dbscan", boost::any(0.006), false);
    set.addParameter("mobDbscanEps", "mobility epsilon value for dbscan", boost::any(3.0), false);
    set.addParameter("rtDbscanEps", "rt epsilon value for dbscan", boost::any(2.0), false);
    set.addParameter("useIntensities", "consider intensities in dbscan", boost::any(false), false);
    set.addParameter("clusteringHeuristic", kHeuristicHelp, boost::any(0), false);
    set.addParameter("writeClusters",
                     "write all raw peaks and their cluster id into a file. The file names are output into the log "
                     "file.",
                     boost::any(false), false);
}

void TimsClustering<TimsFrameTable>::declareEvents(std::set<std::string>& events) {
    events.insert(clustering_events::kInvalidParameters);
}

namespace {

/// The node's keys into a fresh record; the groups of splitting and DBSCAN only when switched on.
TimsClusteringNodeParameters readNodeParameters(const nupf::IParameterSet& set) {
    TimsClusteringNodeParameters p;
    p.clustering3d = set.getParameterValue<bool>("clustering3d");
    p.minClusterSize = set.getParameterValue<int>("minClusterSize");
    p.minClusterLength = set.getParameterValue<int>("minClusterLength");
    p.mzTolerance = set.getParameterValue<double>("mzTolerance");
    p.mzDistance = set.getParameterValue<double>("mzDistance");
    p.mobilityDistance = set.getParameterValue<double>("mobilityDistance");
    p.rtDistanceInFrames = set.getParameterValue<double>("rtDistanceInFrames");
    p.clusteringHeuristic = set.getParameterValue<int>("clusteringHeuristic");
    p.doSplitting = set.getParameterValue<bool>("doSplitting");
    if (p.doSplitting) {
        p.minMaxSplitFactor = set.getParameterValue<double>("minMaxSplitFactor");
        p.minMaxSplitDelta = set.getParameterValue<double>("minMaxSplitDelta");
        p.minMaxSplitDeltaFactor = set.getParameterValue<double>("minMaxSplitDeltaFactor");
        p.calculateSplitDelta = set.getParameterValue<bool>("calculateSplitDelta");
    }
    p.dbscanSegmentation = set.getParameterValue<bool>("dbscanSegmentation");
    if (p.dbscanSegmentation) {
        p.dbscanEps = set.getParameterValue<double>("dbscanEps");
        p.dbscanMinSize = set.getParameterValue<int>("dbscanMinSize");
        p.mzDbscanEps = set.getParameterValue<double>("mzDbscanEps");
        p.mobDbscanEps = set.getParameterValue<double>("mobDbscanEps");
        p.rtDbscanEps = set.getParameterValue<double>("rtDbscanEps");
        p.useIntensities = set.getParameterValue<bool>("useIntensities");
    }
    if (p.doSplitting || p.dbscanSegmentation) {
        p.minClusterSizeSplitting = set.getParameterValue<int>("minClusterSizeSplitting");
        if (p.minClusterSizeSplitting > p.minClusterSize) p.minClusterSizeSplitting = p.minClusterSize;
    }
    p.writeClusters = set.getParameterValue<bool>("writeClusters");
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

    using T = ClusterSelectionType;
    const auto gaussian = [&](T type) {
        q.clusterSelectionType = type;
        q.mzSigma = 0.005;
        q.mobilitySigma = 5.0;
    };
    const int h = p.clusteringHeuristic;
    switch (h) {
        case 1:
            q.mobilityWindowMode = 0;
            q.mobilityTolerance = p.mobilityDistance;
            break;
        case 2: gaussian(T::GaussianMz); break;
        case 3: gaussian(T::GaussianIntensityMatch); break;
        case 4:
            q.mzWindowMode = 4;
            q.mzDistance = p.mzDistance;
            break;
        case 5:
            gaussian(T::GaussianMz);
            q.mzWindowMode = 4;
            q.mzDistance = p.mzDistance;
            break;
        case 6:
            gaussian(T::GaussianMzMobility);
            q.mzWindowMode = 4;
            q.mzDistance = p.mzDistance;
            break;
        case 7:
            gaussian(T::GaussianIntensityMatch);
            q.mzWindowMode = 4;
            q.mzDistance = p.mzDistance;
            break;
        case 8:
            q.mzWindowMode = 4;
            q.mzDistance = p.mzTolerance;
            break;
        case 9:
            q.clusterSelectionType = T::MaxMeanIntensity;
            q.mzWindowMode = 4;
            q.mzDistance = p.mzDistance;
            break;
        case 10:
            q.clusterSelectionType = T::NormalizedDistance;
            q.mzWindowMode = 4;
            q.mzDistance = p.mzDistance;
            break;
        case 11:
            q.clusterSelectionType = T::NormalizedDistanceGaussian;
            q.mzWindowMode = 4;
            q.mzDistance = p.mzDistance;
            break;
        case 12:
            q.clusterSelectionType = T::NormalizedDistanceMaxIntensity;
            q.mzWindowMode = 4;
            q.mzDistance = p.mzDistance;
            break;
        default: break;
    }
    if (h >= 1 && h <= 12) {
        VEXO_LOG_DEBUG(logger_) << "TimsClustering<Map>::setClusteringParameters(): set heuristic " << h;
    } else {
        VEXO_LOG_INFO(logger_) << "TimsClustering<Map>::setClusteringParameters(): set default clustering heuristic";
    }
    clustering_.setParameters(q);
}

}  // namespace vexo::algorithm::timsclustering
