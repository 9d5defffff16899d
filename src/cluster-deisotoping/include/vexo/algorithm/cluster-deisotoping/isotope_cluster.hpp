#pragma once
// An accepted feature: the best match of one seed and charge turned into charge,
// monoisotopic m/z, position, intervals, width and intensity; and the decisions
// between two conflicting isotope clusters.

#include "vexo/algorithm/cluster-deisotoping/match.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

namespace vexo::algorithm::lcms_cluster_deisotoping {

class InputDataBase;

/// Whether a seed's clusters are traced, and under which trace id.
struct TraceTag {
    bool active = false;
    std::uint64_t id = 0;
};

/// Created once per accepted match, then only read (except its trace tag, which a
/// conflict report may activate); owned through shared pointers.
class IsotopeCluster {
public:
    /// `saturated` replaces the position and intensity by the match's unsaturated point
    /// when there is one. Throws std::logic_error "in IsotopeCluster::ctor: unknown
    /// featureIntervalMethod" for an interval method outside the two.
    IsotopeCluster(const InputDataBase& input, const DeisotopingParameters& params, const Point4D& apex, bool saturated,
                   Match match, std::int32_t charge, std::uint64_t id, std::uint64_t seedId, TraceTag traceTag);

    /// The area under the main cluster's profile around the feature.
    float calcSeedAreaIntensity(const InputDataBase& input, const DeisotopingParameters& params) const;
    void print(const InputDataBase& input, std::ostream& os);

    /// Member intensity shared with `other` above maxClusterOverlap of the smaller total.
    bool overlapsWith(IsotopeCluster& other, const DeisotopingParameters& params);
    /// Some member input cluster is also a member of `other`.
    bool sharesInputCluster(IsotopeCluster& other);
    /// The quality comparison of the two matches, with this cluster's settings.
    bool isBetterThan(IsotopeCluster& other);
    /// Index of the input cluster of the strongest pattern peak.
    std::uint64_t mainClusterId() const { return match.getId(static_cast<std::size_t>(match.maxPatternIndex())); }

    std::int32_t charge;
    double mzMono;
    float seedRt;
    float rt;
    std::optional<float> mobility;
    ClosedInterval<float> rtInterval;
    ClosedInterval<double> mzInterval;
    std::optional<ClosedInterval<float>> mobilityInterval;
    ClosedInterval<float> fwhmRtInterval;
    std::optional<ClosedInterval<float>> fwhmMobilityInterval;
    float rtFwhm = 0;
    float intensity;
    bool enforced;
    std::uint64_t id;
    std::uint64_t seedId;
    TraceTag traceTag;
    Match match;
};

using IsotopeClusterPtr = std::shared_ptr<IsotopeCluster>;

/// (a has an enforced member, all of a's enforced members are members of b).
std::pair<bool, bool> checkEnforcedMembers(const InputDataBase& input, IsotopeCluster& a, IsotopeCluster& b);
/// Keeps a cluster that carries an enforced input cluster the other lacks.
void applyEnforcedRule(const InputDataBase& input, IsotopeCluster& a, IsotopeCluster& b, bool& keepA, bool& keepB);
/// (keep existing, keep new) for two clusters that meet.
std::pair<bool, bool> resolveConflict(const InputDataBase& input, IsotopeCluster& existing, IsotopeCluster& added,
                                      const DeisotopingParameters& params);
/// Trace of a lost conflict (only for a traced loser); passes the loser's trace id to the winner.
void reportConflict(std::ostream& trace, const InputDataBase& input, IsotopeCluster& loser, IsotopeCluster& winner,
                    bool notAdded, const DeisotopingParameters& params);

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
