// Comparison of two runs, plot stubs, trace flush and per-position candidate selection.

#include "vexo/algorithm/cluster-deisotoping/feature_comparison.hpp"

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"
#include "vexo/algorithm/cluster-deisotoping/isotope_cluster_tree.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <set>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

// Compares the features of two runs and picks candidate peaks for isotope positions. The
// comparison marks features present in both runs, gathers each unmatched one with the features
// that share input with it, merges groups contained in one another, and passes the rest to the
// plot function by falling intensity. The plot functions here only print a one-time notice, so the
// comparison's visible result is its trace log. Candidate selection is separate: it fills one slot
// per position, either with the front candidate or with one inside a mass window.
std::set<std::uint64_t> memberIds(IsotopeCluster& c) {
    std::set<std::uint64_t> ids;
    for (const auto& m : c.match.memberComponents()) ids.insert(m.id);
    return ids;
}

// The cheap tests run first, so the id sets are built only for pairs that already agree in time,
// charge and member count. The count is compared as well because a set would hide repeated ids.
// The difference is widened to double before the test, so a float 0.1, which is slightly above the
// double 0.1, does not pass.
bool sameFeature(IsotopeCluster& a, IsotopeCluster& b) {
    const float d = std::fabs(a.seedRt - b.seedRt);
    return static_cast<double>(d) <= 0.1 && a.charge == b.charge &&
           a.match.memberComponents().size() == b.match.memberComponents().size() && memberIds(a) == memberIds(b);
}

struct PlotGroup {
    double intensity = 0;
    std::vector<IsotopeClusterPtr> clusters;
    std::vector<std::string> names;
    std::vector<std::string> colours;
    bool active = true;
};

// Builds one group for each feature of `own` whose mark is false; `marks` must be as long as
// `own`. The feature itself comes first, then the overlapping ones from its own run, then those
// from the other. The counter runs on across both lists, so a group may read _(0)___[1]___,
// _(1)_[1]_overlap_, _(2)_[2]_overlap_.
std::vector<PlotGroup> unmatchedGroups(const std::vector<IsotopeClusterPtr>& own, const std::vector<bool>& marks,
                                       const std::vector<IsotopeClusterPtr>& other, const std::string& ownTag,
                                       const std::string& ownColour, const std::string& otherTag,
                                       const std::string& otherColour) {
    std::vector<PlotGroup> groups;
    for (std::size_t i = 0; i < own.size(); ++i) {
        if (marks[i]) continue;
        IsotopeCluster& f = *own[i];
        PlotGroup g;
        g.intensity = f.intensity;
        g.clusters.push_back(own[i]);
        g.names.push_back("_(0)___" + ownTag + "___");
        g.colours.push_back(ownColour);
        int k = 1;
        for (const auto& c : own) {
            // The feature is already entry 0, so it is skipped by id here; the loop over the other
            // run needs no such test.
            if (c->id == f.id || !f.sharesInputCluster(*c)) continue;
            g.clusters.push_back(c);
            g.names.push_back("_(" + std::to_string(k++) + ")_" + ownTag + "_overlap_");
            g.colours.push_back(ownColour);
        }
        for (const auto& c : other) {
            if (!f.sharesInputCluster(*c)) continue;
            g.clusters.push_back(c);
            g.names.push_back("_(" + std::to_string(k++) + ")_" + otherTag + "_overlap_");
            g.colours.push_back(otherColour);
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

std::set<std::uint64_t> groupIds(const PlotGroup& g) {
    std::set<std::uint64_t> ids;
    for (const auto& c : g.clusters) ids.insert(c->id);
    return ids;
}

}  // namespace

void warnPlotsUnavailable() {
    static std::atomic<bool> warned{false};
    // exchange returns the previous value, so exactly one caller sees false and prints, even when
    // several threads arrive together.
    if (!warned.exchange(true)) std::fputs("define PYTHON_ENABLED must be set to enable python plots\n", stderr);
}

void plotSeed(const InputDataBase&, const CandidateGrid&, const std::string&, const DeisotopingParameters&) {
    warnPlotsUnavailable();
}
void plotRegion(const InputDataBase&, const ClosedInterval<float>&, const ClosedInterval<double>&, const std::string&) {
    warnPlotsUnavailable();
}
void plotCluster(const InputDataBase&, const IsotopeCluster&, const std::string&, const DeisotopingParameters&,
                 const std::optional<PrecursorInfo>&) {
    warnPlotsUnavailable();
}
void plotGroup(const std::vector<IsotopeClusterPtr>&, const std::vector<std::string>&, const std::vector<std::string>&,
               const DeisotopingParameters&) {
    warnPlotsUnavailable();
}

void plotResultClusters(const InputDataBase& input, const std::vector<IsotopeClusterPtr>& result,
                        const logging::Logger& logger, const DeisotopingParameters& params) {
    for (std::size_t j = 0; j < result.size(); ++j) {
        VEXO_LOG_INFO(logger) << "plot cluster " << j + 1 << " of " << result.size() << "..." << std::endl;
        plotCluster(input, *result[j], "cluster_", params, std::nullopt);
    }
}

void compareFeatures(const InputDataBase&, const IsotpClusterTreeBase& first, const IsotpClusterTreeBase& second,
                     const DeisotopingParameters& params, const logging::Logger& logger) {
    std::vector<IsotopeClusterPtr> l1, l2;
    for (const auto& e : first.getAll()) l1.push_back(e.cluster);
    for (const auto& e : second.getAll()) l2.push_back(e.cluster);
    std::vector<bool> m1(l1.size(), false), m2(l2.size(), false);
    for (std::size_t a = 0; a < l1.size(); ++a) {
        for (std::size_t b = 0; b < l2.size(); ++b) {
            if (sameFeature(*l1[a], *l2[b])) {
                m1[a] = m2[b] = true;
                break;
            }
        }
    }
    // The first pass stops at the first partner, so a second equal feature in l2 can stay
    // unmarked. If A in l1 equals both B and C in l2, the first pass marks A and B, and this one
    // marks C. Without it, C would be counted as exclusive to run 2.
    for (std::size_t b = 0; b < l2.size(); ++b) {
        if (m2[b]) continue;
        for (std::size_t a = 0; a < l1.size(); ++a) {
            if (sameFeature(*l1[a], *l2[b])) {
                m1[a] = m2[b] = true;
                break;
            }
        }
    }
    VEXO_LOG_TRACE(logger) << "features in 1: " << l1.size();
    VEXO_LOG_TRACE(logger) << "features in 2: " << l2.size();
    VEXO_LOG_TRACE(logger) << "features exclusively found in 1: " << std::count(m1.begin(), m1.end(), false);
    VEXO_LOG_TRACE(logger) << "features exclusively found in 2: " << std::count(m2.begin(), m2.end(), false);

    std::vector<PlotGroup> groups = unmatchedGroups(l1, m1, l2, "[1]", "white", "[2]", "gray");
    auto more = unmatchedGroups(l2, m2, l1, "[2]", "gray", "[1]", "white");
    groups.insert(groups.end(), more.begin(), more.end());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (!groups[g].active) continue;
        // A group whose ids all occur in another is dropped, and the survivor takes the higher
        // intensity, so {1,2} at 50 and {1,2,3} at 30 leave {1,2,3} at 50. For equal sets the
        // first branch applies and the later group survives. std::includes needs sorted input,
        // which std::set provides.
        for (std::size_t h = g + 1; h < groups.size(); ++h) {
            const auto ig = groupIds(groups[g]);
            const auto ih = groupIds(groups[h]);
            const double top = std::max(groups[g].intensity, groups[h].intensity);
            if (std::includes(ih.begin(), ih.end(), ig.begin(), ig.end())) {
                groups[g].active = false;
                groups[h].intensity = top;
            } else if (std::includes(ig.begin(), ig.end(), ih.begin(), ih.end())) {
                groups[h].active = false;
                groups[g].intensity = top;
            }
        }
    }
    std::vector<PlotGroup> active;
    for (auto& g : groups) {
        if (g.active) active.push_back(std::move(g));
    }
    // The stable sort keeps groups of equal intensity in the order they were built, run 1 before
    // run 2.
    std::stable_sort(active.begin(), active.end(),
                     [](const PlotGroup& a, const PlotGroup& b) { return a.intensity > b.intensity; });
    for (std::size_t i = 0; i < active.size(); ++i) {
        VEXO_LOG_TRACE(logger) << "plot " << i << " of " << active.size();
        // The rank after sorting becomes the prefix, so the main feature of the top group from run
        // 1 is named 0_(0)___[1]___.
        for (auto& name : active[i].names) name = std::to_string(i) + name;
        plotGroup(active[i].clusters, active[i].names, active[i].colours, params);
    }
}

void flushTrace(const std::stringstream& trace, const logging::Logger& logger) {
    const std::string text = trace.str();
    if (!text.empty()) VEXO_LOG_TRACE(logger) << text;
}

// Replaces the selection and returns how many slots were filled. Positions in [first, end) that
// lie past the grid get empty slots: with 5 positions, first 3 and end 7, positions 3 and 4 are
// searched and 5 and 6 are padded. Without peak offsets, the front candidate of each position is
// taken untested.
int selectComponents(Components& selection, const CandidateGrid& candidates, std::size_t first, std::size_t end,
                     const IsotpPattern& pattern, double tolerance) {
    selection.clear();
    const std::size_t last = std::min(candidates.size(), end);
    int count = 0;
    if (pattern.peakOffsets.empty()) {
        for (std::size_t i = first; i < last; ++i) {
            if (candidates[i].empty()) {
                selection.emplace_back();
            } else {
                selection.emplace_back(candidates[i].front());
                ++count;
            }
        }
    } else {
        count = selectComponentsInMassIntervals(selection, candidates, first, last, pattern, tolerance);
    }
    // Starting at the larger of the two keeps the padding right when first is already past the
    // grid: with 5 positions, first 6 and end 8, two slots are added, not three.
    for (std::size_t i = std::max(last, first); i < end; ++i) selection.emplace_back();
    return count;
}

// Appends to the selection without clearing it, so the caller must do that. Each window is placed
// relative to one reference mass, the front candidate at the pattern's maxIndex, counted from
// first.
int selectComponentsInMassIntervals(Components& selection, const CandidateGrid& candidates, std::size_t first,
                                    std::size_t end, const IsotpPattern& pattern, double tolerance) {
    // The end > first test guards the unsigned subtraction, which would wrap to a huge number for
    // an empty or reversed range.
    if (end > first && pattern.peakOffsets.size() < end - first) {
        throwLogic("in selectComponentsInMassIntervals: intervals vector too small");
    }
    const std::size_t refIndex = first + static_cast<std::size_t>(pattern.maxIndex);
    // Without a reference no window can be placed. Nothing is appended in that case, so after a
    // return of 0 the selection may hold fewer entries than the range has positions.
    if (refIndex >= candidates.size() || candidates[refIndex].empty()) return 0;
    const double ref = candidates[refIndex].front().mz;
    int count = 0;
    for (std::size_t i = first; i < end; ++i) {
        const auto& offset = pattern.peakOffsets[i - first];
        // The tolerance widens the offset interval on both sides. With a reference of 500.0,
        // tolerance 0.01 and offsets 1.002 to 1.004, the window is 500.992 to 501.014, both ends
        // included.
        const double lo = (ref - tolerance) + offset.lower;
        const double hi = (ref + tolerance) + offset.upper;
        // The first candidate inside the window wins, in the order the position lists them, not
        // the one nearest the window's centre.
        const auto it = std::find_if(candidates[i].begin(), candidates[i].end(),
                                     [&](const ComponentData& c) { return lo <= c.mz && c.mz <= hi; });
        if (it == candidates[i].end()) {
            selection.emplace_back();
        } else {
            selection.emplace_back(*it);
            ++count;
        }
    }
    return count;
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
