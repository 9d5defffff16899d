// Isotope clusters and the decisions between conflicting ones.

#include "vexo/algorithm/cluster-deisotoping/isotope_cluster.hpp"

#include "vexo/algorithm/cluster-deisotoping/feature_comparison.hpp"
#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <map>
#include <set>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

// Builds isotope clusters from a pattern match and settles which of two competing ones survives.
// The constructor takes position, intensity and feature intervals from the match and from its main
// peak cluster in the input. resolveConflict turns two clusters into a pair of keep flags, using
// the shared intensity from overlapsWith, the quality order from isBetterThan and the enforced
// input clusters handled by applyEnforcedRule. reportConflict writes the outcome for a loser with
// an active trace tag and hands that tag to the winner. Member ids are indexes into
// input.clusters, so a cluster has to be used with the input it was built from.
void widenTo(ClosedInterval<float>& interval, float v) {
    if (interval.lower > v) interval.lower = v;
    if (v > interval.upper) interval.upper = v;
}

}  // namespace

// Several fields read m before it is moved into match. Members initialise in declaration order,
// whatever the order of this list, so match has to stay declared after them. An empty slot at
// maxPatternIndex() gives intensity 0.
IsotopeCluster::IsotopeCluster(const InputDataBase& input, const DeisotopingParameters& params, const Point4D& apex,
                               bool saturated, Match m, std::int32_t z, std::uint64_t id_, std::uint64_t seedId_,
                               TraceTag traceTag_)
    : charge(z),
      mzMono(m.getMonoisotopicMz(input)),
      seedRt(apex.rt),
      rt(apex.rt),
      mobility(apex.mobility),
      rtInterval{-FLT_MAX, FLT_MAX},
      mzInterval{-DBL_MAX, DBL_MAX},
      fwhmRtInterval{-FLT_MAX, FLT_MAX},
      intensity(m.components()[static_cast<std::size_t>(m.maxPatternIndex())]
                    ? m.components()[static_cast<std::size_t>(m.maxPatternIndex())]->intensity
                    : 0.0f),
      enforced(!m.isGood()),
      id(id_),
      seedId(seedId_),
      traceTag(traceTag_),
      match(std::move(m)) {
    // For a saturated seed, rt, mobility and intensity move together to the unsaturated point, if
    // one is found. seedRt keeps the original apex, which print shows as the pattern fit time.
    if (saturated) {
        if (const auto p = match.findUnsaturatedPoint(input)) {
            rt = p->rt;
            mobility = p->mobility;
            intensity = p->intensity;
        }
    }
    const PeakCluster& main = *input.clusters[mainClusterId()];
    ClosedInterval<float> unscaled{-FLT_MAX, FLT_MAX};
    fwhmRtInterval = main.getRangeOverThresholdRt(0.5f, params.featureIntervalFwhmScale, &unscaled);
    // Taken from the unscaled range, so the width does not grow with featureIntervalFwhmScale: an
    // unscaled range of 100 to 106 gives 6.
    rtFwhm = unscaled.upper - unscaled.lower;
    fwhmMobilityInterval = main.getRangeOverThresholdMob(0.5f, params.featureIntervalFwhmScale);
    // The unsaturated point may lie outside the main cluster's range, so the range is stretched to
    // contain it: 100 to 106 with rt 107 becomes 100 to 107. rtFwhm is already set and keeps the
    // width from before.
    widenTo(fwhmRtInterval, rt);
    if (fwhmMobilityInterval && mobility) widenTo(*fwhmMobilityInterval, *mobility);

    const Box3D box = boundingBox(match.memberComponents(), input.clusters, false, true);
    // The m/z interval comes from the member box under both methods; the switch decides about rt
    // and mobility alone.
    mzInterval = box.mz;
    switch (params.featureIntervalMethod) {
        case FeatureIntervalMethod::BoundingBox:
            rtInterval = box.rt;
            mobilityInterval = box.mobility;
            break;
        case FeatureIntervalMethod::FWHM:
            rtInterval = fwhmRtInterval;
            mobilityInterval = fwhmMobilityInterval;
            break;
        default: throwLogic("in IsotopeCluster::ctor: unknown featureIntervalMethod");
    }
}

// Integrates the main cluster alone, not the whole isotope pattern. The ranges are stretched to
// contain the cluster's own rt and mobility, which can differ from the seed apex after a saturated
// seed was moved. Without a mobility range the empty optional is passed on.
float IsotopeCluster::calcSeedAreaIntensity(const InputDataBase& input, const DeisotopingParameters& params) const {
    const PeakCluster& main = *input.clusters[mainClusterId()];
    ClosedInterval<float> rtRange =
        main.getRangeOverThresholdRt(params.areaCalculationIntervalFactor, params.areaCalculationScale, nullptr);
    std::optional<ClosedInterval<float>> mobRange =
        main.getRangeOverThresholdMob(params.areaCalculationIntervalFactor, params.areaCalculationScale);
    widenTo(rtRange, rt);
    if (mobility && mobRange) widenTo(*mobRange, *mobility);
    return static_cast<float>(main.getAreaIntensity(rtRange, mobRange, params.areaCalculationNormalization));
}

void IsotopeCluster::print(const InputDataBase& input, std::ostream& os) {
    os << "   id = " << id << std::endl;
    os << "   seed id = " << seedId << std::endl;
    if (traceTag.active) os << "   debugTrace = " << traceTag.id << std::endl;
    os << "   charge = " << charge << std::endl;
    os << "   mono mz = " << mzMono << std::endl;
    os << "   pattern fit rt = " << seedRt << std::endl;
    os << "   compound rt = " << rt << std::endl;
    if (mobility) os << "   mobility = " << *mobility << std::endl;
    os << "   peak intensity = " << intensity << std::endl;
    os << "   error = " << match.getError() << std::endl;
    const auto& members = match.memberComponents();
    // The first pattern position must be filled before the front member may be printed as the
    // monoisotopic one. The emptiness tests keep [0] and front() from reading empty lists.
    if (!match.patternIntensities().empty() && match.members()[0] && !members.empty()) {
        const PeakCluster& mono = *input.clusters[members.front().id];
        os << "   monoisotopic component: mz = " << mono.getMz() << ", rt = " << mono.getProfileApexRt() << std::endl;
    }
    os << "   component ids = {";
    for (const auto& c : members) os << c.id << (input.clusters[c.id]->enforce ? "(x)" : "") << ", ";
    os << "}" << std::endl;
    os << "   intensities = { ";
    for (const auto& c : members) os << c.intensity << ", ";
    os << "}" << std::endl;
}

// Relates the shared intensity to the weaker cluster's sum. Members {1: 100, 2: 50} against {2:
// 80, 3: 20} share min(50, 80) = 50, the sums are 150 and 100, and the ratio is 0.5. The
// comparison is strict, so a limit of 0.5 does not count this as overlap.
bool IsotopeCluster::overlapsWith(IsotopeCluster& other, const DeisotopingParameters& params) {
    // A member listed twice in `other` counts with its last intensity.
    const auto& theirs = other.match.memberComponents();
    std::vector<std::pair<std::uint64_t, float>> b;
    b.reserve(theirs.size());
    double sb = 0;
    for (const auto& c : theirs) {
        b.emplace_back(c.id, c.intensity);
        sb += c.intensity;
    }
    std::stable_sort(b.begin(), b.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    double sa = 0, shared = 0;
    for (const auto& c : match.memberComponents()) {
        sa += c.intensity;
        const auto it =
            std::upper_bound(b.begin(), b.end(), c.id, [](std::uint64_t id, const auto& x) { return id < x.first; });
        // upper_bound lands just past the entries with this id, so the match, if there is one, is
        // the element before it. The begin() test covers the case where no id in b is small enough
        // to have a predecessor.
        if (it != b.begin() && std::prev(it)->first == c.id) shared += std::min(c.intensity, std::prev(it)->second);
    }
    return shared / std::min(sa, sb) > params.maxClusterOverlap;
}

// One common id is enough here, whatever its intensity, unlike in overlapsWith.
bool IsotopeCluster::sharesInputCluster(IsotopeCluster& other) {
    std::set<std::uint64_t> ids;
    for (const auto& c : other.match.memberComponents()) ids.insert(c.id);
    for (const auto& c : match.memberComponents()) {
        if (ids.count(c.id)) return true;
    }
    return false;
}

bool IsotopeCluster::isBetterThan(IsotopeCluster& other) { return match.isBetterThan(other.match, nullptr, 0); }

// The first flag tells whether a has enforced members, the second whether b contains them all. If
// a has enforced members 4 and 9 and b holds just 4, the result is {true, false}; without enforced
// members it is {false, true}.
std::pair<bool, bool> checkEnforcedMembers(const InputDataBase& input, IsotopeCluster& a, IsotopeCluster& b) {
    std::set<std::uint64_t> inB;
    for (const auto& c : b.match.memberComponents()) inB.insert(c.id);
    bool hasEnforced = false;
    for (const auto& c : a.match.memberComponents()) {
        if (!input.clusters[c.id]->enforce) continue;
        hasEnforced = true;
        if (!inB.count(c.id)) return {true, false};
    }
    return {hasEnforced, true};
}

// Only turns flags on, so that dropping a cluster does not lose an enforced input cluster that the
// other one lacks. A pair that is already kept is left alone.
void applyEnforcedRule(const InputDataBase& input, IsotopeCluster& a, IsotopeCluster& b, bool& keepA, bool& keepB) {
    if (keepA && keepB) return;
    if (!keepA && keepB) {
        const auto [a1, a2] = checkEnforcedMembers(input, a, b);
        if (a1 && !a2) keepA = true;
        return;
    }
    if (keepA && !keepB) {
        const auto [b1, b2] = checkEnforcedMembers(input, b, a);
        if (b1 && !b2) keepB = true;
        return;
    }
    // Both clusters are rejected at this point. If neither has an enforced member, both flags stay
    // false.
    const auto [a1, a2] = checkEnforcedMembers(input, a, b);
    const auto [b1, b2] = checkEnforcedMembers(input, b, a);
    if (a1 && !b1) {
        keepA = true;
    } else if (a1 && b1 && !a2) {
        keepA = true;
        if (!b2) keepB = true;
    } else if (a1 && b1 && a2 && !b2) {
        // All enforced members of a are in b, and b has further ones, so keeping b covers both.
        keepB = true;
    } else if (a1 && b1) {
        // Each side contains the other's enforced members, so the two enforced sets are equal and
        // quality decides.
        if (a.isBetterThan(b)) {
            keepA = true;
        } else {
            keepB = true;
        }
    } else if (!a1 && b1) {
        keepB = true;
    }
}

// Returns the keep flags for a and b. A cluster whose match was not good starts as rejected and
// needs applyEnforcedRule to be kept.
std::pair<bool, bool> resolveConflict(const InputDataBase& input, IsotopeCluster& a, IsotopeCluster& b,
                                      const DeisotopingParameters& params) {
    bool keepA = !a.enforced;
    bool keepB = !b.enforced;
    const auto keepBetter = [&] {
        if (keepA && keepB) {
            if (a.isBetterThan(b)) {
                keepB = false;
            } else {
                keepA = false;
            }
        }
    };
    if (a.overlapsWith(b, params)) {
        // The tolerance is taken at the mean of both masses, so swapping a and b does not change
        // the answer.
        const bool close = std::fabs(a.mzMono - b.mzMono) <=
                           toleranceAt((a.mzMono + b.mzMono) / 2, params.massToleranceUnit, params.massTolerance);
        if ((a.charge == b.charge && close) || !params.assignConflicting) {
            // The order matters: enforced members may first rescue a rejected cluster, then
            // keepBetter reduces a kept pair to one. Two readings of the same feature therefore do
            // not both survive.
            applyEnforcedRule(input, a, b, keepA, keepB);
            keepBetter();
        } else {
            // Here quality picks first, and the loser can still return if it has an enforced
            // member the winner lacks. Both may then be kept.
            keepBetter();
            applyEnforcedRule(input, a, b, keepA, keepB);
        }
    } else {
        applyEnforcedRule(input, a, b, keepA, keepB);
    }
    return {keepA, keepB};
}

void reportConflict(std::ostream& trace, const InputDataBase& input, IsotopeCluster& loser, IsotopeCluster& winner,
                    bool notAdded, const DeisotopingParameters& params) {
    if (!loser.traceTag.active) return;
    trace << (notAdded ? ">>>>>>>>> don't add isotope-cluster " : ">>>>>>>>> delete isotope cluster ") << loser.id
          << ", conflicting with cluster " << winner.id << ":\n";
    winner.print(input, trace);
    // Quality may not have been calculated yet, and both values are dereferenced for the traced
    // comparison below.
    if (!loser.match.quality()) loser.match.calcQuality();
    if (!winner.match.quality()) winner.match.calcQuality();
    loser.match.quality()->isBetterThan(*winner.match.quality(), params, trace, 6);
    plotCluster(input, winner, std::to_string(loser.traceTag.id) + "_3_superior__", params, std::nullopt);
    // The trace follows the surviving cluster, so its own later defeat is reported too. A tag that
    // is already active is not overwritten.
    if (!winner.traceTag.active) winner.traceTag = loser.traceTag;
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
