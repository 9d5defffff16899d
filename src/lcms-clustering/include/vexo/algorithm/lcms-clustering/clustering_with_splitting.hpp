#pragma once
// The body of the LC-MS "Clustering" node: traces the peaks of an LC-MS map spectrum by
// spectrum into clusters, separates clusters holding several peaks for each spectrum into m/z
// traces, cleans them to one peak for each spectrum and cuts or characterises them at their
// intensity valleys, one row of an LcmsClusterTable per result.

#include "vexo/algorithm/lcms-clustering/zor_style_clustering.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/nupf/vocabulary/algorithm_callback.hpp"

#include <boost/mpl/vector.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vexo::algorithm {

template <class Map, class AttributeTag>
class ClusteringWithSplitting;

/// One object serves one map at a time (the node lends it to one item at a time); separate
/// objects may run on separate threads.
template <>
class ClusteringWithSplitting<LCMSMap, clustering::EmptyAttributeTag> {
public:
    using input_typelist = boost::mpl::vector<LCMSMap>;
    using output_typelist = boost::mpl::vector<LcmsClusterTable>;
    using Attribute = clustering::EmptyAttributeType;
    using Peak = clustering::OutputPeak<Attribute>;
    using Cluster = std::vector<Peak>;
    using Spectrum = clustering::InputSpectrum<Attribute>;

    /// Thrown by the spectrum source when the item's callback asks to cancel; `process`
    /// catches it.
    struct CancellationRequested {};

    /// Reads a peak's intensity (the min/max splitting reads traces through it).
    struct ExtractIntensity {
        float operator()(const Peak& p) const { return p.intensity; }
    };

    /// The settings as the last setParameters left them.
    struct Parameters {
        std::int64_t minClusterSize = 0;
        std::function<double(double)> tolerance;  ///< m/z -> half width of the matching window
        std::int32_t maxNumMissingSpectra = 0;
        double minMaxSplitFactor = 0.0;
        double minMaxSplitDelta = 0.0;
        bool doMzCleanup = false;
        bool doSplitting = false;
        bool checkSplitting = false;
        std::string initialClusteringMethod;
    };

    ClusteringWithSplitting();

    /// The node's keys with their defaults, help texts and constraints.
    static void declareParameters(nupf::ParameterSet& set);
    /// "InvalidParameters".
    static void declareEvents(std::set<std::string>& events);
    /// Replaces the whole parameter record. Throws nupf::ProcessingEvent "InvalidParameters"
    /// (record unchanged) for an mzTolerance that is not positive and finite;
    /// std::invalid_argument "Unexpected mass-tolerance unit." for "points", std::runtime_error
    /// "ToleranceUnit::fromString: There is no tolerance unit <text>" for another unknown unit
    /// (record unchanged); std::invalid_argument "Cleanup is required before splitting." for
    /// doSplitting or checkSplitting without doMzCleanup (record already replaced). Errors of the
    /// set for missing or mistyped keys propagate.
    void setParameters(const nupf::IParameterSet& set);

    /// Clusters `map` and appends the rows to `out`. Throws std::runtime_error "Parameters not
    /// set." before setParameters, std::invalid_argument "Unexpected initial-clustering method."
    /// for a method other than "zor_style". A cancelled run logs INFO "Clustering cancelled." and
    /// returns normally, keeping the rows added so far.
    void process(const LCMSMap& map, LcmsClusterTable& out);

    /// The source of the tracing: the next map row as a spectrum, null after the last row.
    /// Throws CancellationRequested when the callback asks to cancel.
    std::unique_ptr<Spectrum> nextSpectrum();

    /// Appends one row from the peaks at `positions` (in that order). Throws
    /// std::invalid_argument "Expected at least one index." for no position. Only while
    /// `process` runs (the retention times come from its map).
    void addCluster(LcmsClusterTable& out, const Cluster& peaks, const std::vector<std::uint64_t>& positions,
                    const CharacteristicPointList& points) const;
    /// The same for the positions [begin, end); std::invalid_argument "expected ind_end >=
    /// ind_begin" for end < begin.
    void addCluster(LcmsClusterTable& out, const Cluster& peaks, std::uint64_t begin, std::uint64_t end,
                    const CharacteristicPointList& points) const;

    /// Rows of one finished cluster (sorted in place by spectrum, then m/z); `t` is the
    /// tolerance at the m/z of its first peak.
    void handleFinishedCluster(LcmsClusterTable& out, Cluster& cluster, double t,
                               std::int64_t maxNumMissingSpectra) const;
    /// Passes a trace on and removes its positions from `remaining`; empties the trace.
    void emitTrace(LcmsClusterTable& out, const Cluster& cluster, std::vector<std::uint64_t>& trace,
                   std::vector<std::uint64_t>& remaining) const;
    void cleanupAndSplit(LcmsClusterTable& out, const Cluster& cluster) const;
    /// One peak for each spectrum: the most intense (the earliest of equal ones), ascending spectrum.
    static Cluster mzCleanup(const Cluster& cluster);
    void splitCluster(LcmsClusterTable& out, const Cluster& cluster, std::uint64_t start) const;

    const std::optional<Parameters>& parameters() const { return parameters_; }
    /// The map whose rows give the clusters' retention times, as `process` sets it at its start
    /// (and resets when it ends); for calling the cluster operations on their own.
    void useMap(const LCMSMap* map) { map_ = map; }

    nupf::IAlgorithmCallback* callback = nullptr;

private:
    logging::Logger logger_;
    std::optional<Parameters> parameters_;
    const LCMSMap* map_ = nullptr;
    std::uint64_t nextRow_ = 0;
};

}  // namespace vexo::algorithm
