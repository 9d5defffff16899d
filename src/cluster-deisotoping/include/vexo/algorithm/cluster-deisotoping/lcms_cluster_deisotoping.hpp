#pragma once
// The body of the "ClusterDeisotoping" node of both feature finders: clusters of
// feature clustering and the MS/MS precursors in, a DeisotopedClusterMap out.
//
//   LcmsClusterDeisotoping<TimsClusterTable> body;   // 4d; LcmsClusterTable for 3d
//   body.setParameters(set);                          // declared by declareParameters
//   body.callback = &callback;
//   body.process(clusters, precursors, map);

#include "vexo/algorithm/cluster-deisotoping/deisotoped_cluster_map.hpp"
#include "vexo/algorithm/cluster-deisotoping/parameters.hpp"
#include "vexo/algorithm/cluster-deisotoping/string_cluster_builder.hpp"
#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/nupf/vocabulary/algorithm_callback.hpp"

#include <boost/mpl/vector.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vexo::algorithm {

/// How many de-isotopings of this process found their cluster list empty (and logged the WARN
/// "Input cluster list for lcms cluster deisotoping is empty."). A program compares it before
/// and after a run to say which of its settings left no clusters. Thread-safe.
std::uint64_t emptyClusterListCount() noexcept;

/// One body per concurrent invocation (the node keeps a pool); a body is not shared
/// between threads. Settings are read once, by setParameters.
template <class ClusterTable>
class LcmsClusterDeisotoping {
public:
    using Map = DeisotopedClusterMap<ClusterTable>;
    using input_typelist = boost::mpl::vector<ClusterTable, std::vector<PrecursorInfo>>;
    using output_typelist = boost::mpl::vector<Map>;
    /// The 4d variant reads the three mobility keys and the raster settings.
    static constexpr bool tims = std::is_same_v<ClusterTable, TimsClusterTable>;

    LcmsClusterDeisotoping();

    static void declareParameters(nupf::ParameterSet& set);
    /// The events of the pattern sources, the memory pool, the input order checks and
    /// "InvalidParameters".
    static void declareEvents(std::set<std::string>& events);
    /// Throws the event "InvalidParameters" for settings a run could not work with.
    void setParameters(const nupf::IParameterSet& set);

    /// Leaves the cluster table unchanged.
    void process(const ClusterTable& clusters, const std::vector<PrecursorInfo>& precursors, Map& result);
    /// Empties the cluster table while converting it, to give its memory back early.
    void processInPlace(ClusterTable& clusters, std::vector<PrecursorInfo>& precursors, Map& result);
    /// The common processing over exactly one of the two tables (both: std::logic_error
    /// "inputConst as well as inputNonConst valid"). A cancellation clears `result`
    /// and returns normally.
    void processTables(const ClusterTable* inputConst, ClusterTable* inputNonConst,
                       const std::vector<PrecursorInfo>& precursors, Map& result);

    const DeisotopingParameters& parameters() const { return parameters_; }
    const ClusterPreparationParameters& preparationParameters() const { return preparation_; }

    /// Set by the node before every call; null means no cancellation and no progress.
    nupf::IAlgorithmCallback* callback = nullptr;
    /// Where 3d traces are cut (the min/max splitting unless replaced).
    lcms_cluster_deisotoping::SplitPositionFunction splitPositions;

private:
    bool cancelled(Map& result) const;

    DeisotopingParameters parameters_;
    ClusterPreparationParameters preparation_;
    logging::Logger logger_;
};

extern template class LcmsClusterDeisotoping<LcmsClusterTable>;
extern template class LcmsClusterDeisotoping<TimsClusterTable>;

}  // namespace vexo::algorithm
