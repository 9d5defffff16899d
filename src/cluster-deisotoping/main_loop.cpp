// Seeds, candidate grids, candidate selection and the main loop.

#include "vexo/algorithm/cluster-deisotoping/main_loop.hpp"

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"
#include "vexo/algorithm/utils/seq.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <sstream>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

/// The patterns one monoisotopic row hypothesis is tried with.
std::vector<IsotpPattern> potentialPatterns(PatternSource& patterns, const CandidateGrid& grid, std::size_t i,
                                            std::size_t j0, std::size_t end, std::size_t s, int minNumClusters,
                                            double mz, int charge, bool withElements) {
    std::vector<IsotpPattern> out;
    // Without intensities the pattern depends on m/z and charge alone, so one is enough for the
    // row. Its length is not checked against the seed row here; selectBestMatch does that through
    // the seed position.
    if (!patterns.usesIntensities(withElements)) {
        out.push_back(patterns.getPattern(mz, charge, nullptr, withElements));
        return out;
    }
    // Each k is one guess at where the observed isotopes end, exclusive. Starting at j0, one past
    // the seed row, keeps the seed inside [i, k), and the other bound leaves room for
    // minNumClusters rows. With j0 = 4, i = 1, minNumClusters = 2 and end = 6, k runs from max(4,
    // 3) = 4 to min(5, 6) = 5, giving rows 1 to 3, then rows 1 to 4.
    const std::size_t from = std::max<std::size_t>(j0, static_cast<std::size_t>(std::max(minNumClusters, 0)) + i);
    const std::size_t to = std::min(i + j0, end);
    for (std::size_t k = from; k <= to; ++k) {
        std::vector<float> observed;
        int filled = 0;
        for (std::size_t r = i; r < k; ++r) {
            // Rows keep their strongest candidate first, so front() stands for the row. A gap
            // enters as 0 to hold the place of the isotopes after it.
            observed.push_back(grid[r].empty() ? 0.0f : grid[r].front().intensity);
            filled += grid[r].empty() ? 0 : 1;
        }
        if (filled < minNumClusters) continue;
        IsotpPattern p = patterns.getPattern(mz, charge, &observed, withElements);
        // A pattern of m peaks covers rows i to i + m - 1; it is kept only if that range reaches
        // the seed row s.
        if (i + p.intensities.size() > s) out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

// Lists the charges by falling charge number. The sort runs before the polarity is applied, so 1,
// 2, 3 with polarity -1 becomes -3, -2, -1 and not the reverse.
std::vector<int> makeChargeList(int chargeMin, int chargeMax, int polarity) {
    std::vector<double> values;
    utils::seq(chargeMin, chargeMax, 1, values);
    std::vector<int> charges;
    for (double v : values) charges.push_back(static_cast<int>(v));
    std::sort(charges.begin(), charges.end(), std::greater<>());
    for (int& z : charges) z *= polarity;
    return charges;
}

// Only small molecules may have empty isotope rows; for other substance classes the first gap ends
// a search.
int allowedGaps(const DeisotopingParameters& params) {
    return params.substanceClass == SubstanceClass::smallMolecules ? params.smallMoleculesAllowedGaps : 0;
}

// Picks the seeds to trace. A target value of 0 or less switches its criterion off, so a request
// without any target traces every seed.
bool isDebugTraceTarget(const PeakCluster& cluster, const DeisotopingParameters& params) {
    if (!params.debugTraceRequested) return false;
    if (params.debugTraceMz > 0 && !(std::fabs(cluster.getMz() - params.debugTraceMz) < params.debugTraceMzTol)) {
        return false;
    }
    if (params.debugTraceRt > 0) {
        const auto rt = cluster.getIntervalRt(false);
        if (!(rt.lower - params.debugTraceRtTol <= params.debugTraceRt &&
              params.debugTraceRt <= rt.upper + params.debugTraceRtTol)) {
            return false;
        }
    }
    // A cluster without mobility skips this test instead of failing it. Unlike retention time, the
    // interval is not widened by a tolerance.
    if (cluster.hasMobility() && params.debugTraceMob > 0) {
        const auto mob = cluster.getIntervalMob(false);
        if (!(mob.lower <= params.debugTraceMob && params.debugTraceMob <= mob.upper)) return false;
    }
    return true;
}

// Walks away from the seed in the direction given by the sign of length and appends one row per
// isotope step to the grid. The end is exclusive: length 4 visits k = 1, 2, 3, length -4 visits
// -1, -2, -3, and 1 or -1 visits nothing. The length must not be 0, because k starts beyond it and
// moves further away.
void collectIsotopeCandidates(const InputDataBase& input, CandidateGrid& grid, const MzPredictor& predictor,
                              const ApexPosition& position, int length, const DeisotopingParameters& params,
                              std::vector<std::uint64_t>& placed) {
    const int step = length >= 1 ? 1 : -1;
    double x = predictor.seedMz();
    int gaps = 0, run = 0;
    for (int k = step; k != length; k += step) {
        const ClosedInterval<double> window = predictor.searchInterval(x, k);
        // The row is added before the search, so a gap leaves an empty row and later rows stay
        // aligned with k.
        grid.emplace_back();
        auto hits = input.getIntersecting(position, params.mobilityTolerance_, window);
        // A cluster is one isotope of a seed at most: windows that overlap (wide mass
        // tolerances, high charges) leave it at the position where it was found first.
        std::erase_if(hits, [&placed](const IntersectHit& h) {
            return std::binary_search(placed.begin(), placed.end(), h.index);
        });
        if (hits.empty()) {
            ++gaps;
            ++run;
            // Stops when the total of gaps exceeds the allowance or two gaps follow each other.
            // With two gaps allowed, hit, gap, hit, gap goes on, while gap, gap stops at once.
            if (gaps > allowedGaps(params) || run > 1) break;
            continue;
        }
        // Strongest first: potentialPatterns reads front() as the intensity of the row, and the
        // next window is built on the front hit. The stable sort keeps equal intensities in the
        // order of the query.
        std::stable_sort(hits.begin(), hits.end(),
                         [](const IntersectHit& a, const IntersectHit& b) { return a.intensity > b.intensity; });
        // The new indices are sorted as a tail and merged in, since the binary search above needs
        // the whole list sorted.
        const auto before = static_cast<std::ptrdiff_t>(placed.size());
        for (const auto& h : hits) {
            grid.back().push_back(ComponentData{k, h.mz, h.intensity, h.index, std::nullopt});
            placed.push_back(h.index);
        }
        std::sort(placed.begin() + before, placed.end());
        std::inplace_merge(placed.begin(), placed.begin() + before, placed.end());
        run = 0;
        // The next window is derived from the strongest hit found so far, not from the seed. After
        // a gap x stays at the last hit while k moves on.
        x = hits.front().mz;
    }
}

// Builds 2p - 1 rows with the seed alone in the middle, at index p - 1. For p = 4 the rows stand
// for the offsets -3, -2, -1, 0, 1, 2, 3. selectBestMatch derives the seed row from the size, so
// this symmetry has to hold.
CandidateGrid buildCandidateGrid(const InputDataBase& input, const ComponentData& seed, const MzPredictor& predictor,
                                 const ApexPosition& position, const DeisotopingParameters& params) {
    const int p = std::max(predictor.numberOfIsotopes(), 1);
    const int b = std::min(p, params.maxIsotopes);
    // Starting with the seed's own index keeps the seed out of the neighbouring rows. The list is
    // shared by both directions, so a cluster that fits on both sides stays on the left, which is
    // searched first.
    std::vector<std::uint64_t> placed{seed.id};
    CandidateGrid left;
    collectIsotopeCandidates(input, left, predictor, position, -b, params, placed);
    // The search may stop early or be limited by maxIsotopes; the padding with empty rows puts the
    // seed at index p - 1 all the same. The rows were collected outwards from the seed, hence the
    // reversal below.
    left.resize(static_cast<std::size_t>(p - 1));
    CandidateGrid grid(left.rbegin(), left.rend());
    grid.push_back({seed});
    collectIsotopeCandidates(input, grid, predictor, position, b, params, placed);
    grid.resize(static_cast<std::size_t>(2 * p - 1));
    return grid;
}

// Tries each row from 0 to the seed row as the monoisotopic one, matches the patterns for it
// against the grid and keeps the best accepted match. Returns nothing if no match passes. An
// enforced seed is held to isGoodEnforced instead of isGood.
std::optional<Match> selectBestMatch(PatternSource& patterns, const CandidateGrid& grid,
                                     const std::shared_ptr<const DeisotopingParameters>& params, float reference,
                                     double seedMz, int charge, int minNumClusters, bool enforced,
                                     std::ostream* trace) {
    const std::size_t n = grid.size();
    if (n == 0) return std::nullopt;
    std::size_t end = 0;
    for (std::size_t r = 0; r < n; ++r) {
        if (!grid[r].empty()) end = r + 1;
    }
    // For the 7 rows of p = 4 this gives j0 = 4 and s = 3, the middle row that holds the seed.
    const std::size_t j0 = (n + 1) / 2;
    const std::size_t s = j0 - 1;
    if (trace) *trace << ">>>>>>>>> potential matches ...\n";
    std::optional<Match> best;
    // The second pass, with additional elements, runs only if the first one left no good match. A
    // best match that passed just the enforced test does not stop it.
    const int passes = patterns.hasAdditionalElements() ? 2 : 1;
    const auto absCharge = static_cast<std::size_t>(std::max(std::abs(charge), 1));
    for (int pass = 0; pass < passes; ++pass) {
        const bool withElements = pass == 1;
        for (std::size_t i = 0; i <= s; ++i) {
            const double guess = seedMz - static_cast<double>((s - i) / absCharge);
            const double tolerance = toleranceAt(guess, params->massToleranceUnit, params->massTolerance);
            for (const IsotpPattern& pattern :
                 potentialPatterns(patterns, grid, i, j0, end, s, minNumClusters, guess, charge, withElements)) {
                // A pattern without peaks has nothing to match.
                if (pattern.intensities.empty()) continue;
                Components components;
                const int filled =
                    selectComponents(components, grid, i, i + pattern.intensities.size(), pattern, tolerance);
                if (filled < minNumClusters) continue;
                // The match stores the seed relative to its own start: i = 1 and s = 3 put the
                // seed at position 2 of the pattern.
                Match match(static_cast<std::int32_t>(i), static_cast<std::int32_t>(s), pattern.intensities,
                            pattern.mzs, std::move(components), reference, withElements, params);
                if (trace) match.print(*trace);
                std::string verdict;
                // A pattern that ends before the seed row cannot hold the seed at all.
                const auto seedAt = static_cast<std::size_t>(match.seedPosition());
                if (seedAt >= match.essential().size() || !match.essential()[seedAt]) {
                    verdict = "   => NOT ACCEPTED (SEED NOT ESSENTIAL)";
                } else if (!(enforced ? match.isGoodEnforced() : match.isGood())) {
                    // The reason is only put together for a trace, which saves the text formatting
                    // in normal runs.
                    if (trace) verdict = "   => NOT ACCEPTED: " + match.getRejectionReason(enforced);
                } else if (!best || match.isBetterThan(*best, trace, 9)) {
                    best = std::move(match);
                    verdict = "   ===> ACCEPT (BEST SO FAR)!";
                } else {
                    verdict = "   => ACCEPT";
                }
                if (trace) *trace << verdict << "\n";
            }
        }
        if (best && best->isGood()) break;
    }
    return best;
}

namespace {

/// What one seed yields for one charge.
struct SeedRun {
    // The members are references, so the objects behind them have to outlive the run. The counter
    // supplies the cluster ids: it is shared over all seeds in findOneByOne, but belongs to a
    // single seed in searchBatch.
    const InputDataBase& input;
    PatternSource& patterns;
    const std::shared_ptr<const DeisotopingParameters>& params;
    float reference;
    std::int64_t& counter;
};

// Runs one charge hypothesis: grid, correlations with the seed, best match, isotope cluster. It
// returns without touching the counter if too few rows are filled or no match is accepted.
void runCharge(SeedRun& run, std::size_t seedIndex, const PeakCluster& seed, const Point4D& apex, bool saturated, int z,
               bool traced, std::stringstream& trace, std::vector<IsotopeClusterPtr>& accepted) {
    const DeisotopingParameters& p = *run.params;
    const InputDataBase& input = run.input;
    const ComponentData seedComponent{0, apex.mz, apex.intensity, seedIndex, std::nullopt};
    const auto predictor =
        run.patterns.getPredictor(apex.mz, z, toleranceAt(apex.mz, p.massToleranceUnit, p.massTolerance));
    const ApexPosition position{apex.rt, apex.mobility};
    CandidateGrid grid = buildCandidateGrid(input, seedComponent, *predictor, position, p);

    const bool traceOn = traced && (p.debugTraceCharge == 0 || p.debugTraceCharge == std::abs(z));
    // Gives each pair of seed and charge its own number for the plot names: with 1000 clusters,
    // seed 7 at charge 3 becomes 7 + 1000 * 2 = 2007.
    const std::uint64_t traceId = seedIndex + input.size() * static_cast<std::uint64_t>(std::abs(z) - 1);
    if (traceOn) {
        trace << ">>>>>>>>> isotopes for charge " << z << ":" << std::endl;
        for (const auto& row : grid) printComponents(trace, row, input.clusters, 3);
    }
    const int minClusters = seed.enforce ? p.minNumClusters_enforce : p.minNumClusters;
    const auto filledRows = std::count_if(grid.begin(), grid.end(), [](const auto& r) { return !r.empty(); });
    // This test comes before the correlations, so they are not computed for a grid that cannot
    // reach the minimum anyway. The seed row counts as filled.
    if (filledRows < minClusters) {
        if (traceOn) plotSeed(input, grid, std::to_string(traceId) + "_1_connected(too few)__", p);
        return;
    }
    for (auto& row : grid) {
        for (auto& c : row) {
            // The ids of the candidates are indices into input.clusters. The seed counts as
            // correlating with itself without a computation. The flags have to be set before
            // selectBestMatch, whose matches copy and test them.
            c.correlation = c.id == seedIndex || seed.getCorrelation(*input.clusters[c.id], p) >= p.minCorrelation;
        }
    }
    if (traceOn) {
        plotSeed(input, grid, std::to_string(traceId) + "_1_connected__", p);
        trace << ">>>>>>>>> intensities grid:\n";
        for (std::size_t j = 0; j < grid.size(); ++j) {
            trace << j << ": ";
            for (std::size_t k = 0; k < grid[j].size(); ++k) trace << (k ? ",  " : "") << grid[j][k].intensity;
            trace << (j == grid.size() / 2 ? " <- seed" : "") << std::endl;
        }
    }
    auto match = selectBestMatch(run.patterns, grid, run.params, run.reference, apex.mz, z, minClusters, seed.enforce,
                                 traceOn ? &trace : nullptr);
    if (!match) return;
    // An id is used up for each match, whether or not the cluster is accepted afterwards, so the
    // ids in the result may have gaps.
    const auto id = static_cast<std::uint64_t>(run.counter++);
    auto cluster = std::make_shared<IsotopeCluster>(input, p, apex, saturated, std::move(*match), z, id, seedIndex,
                                                    TraceTag{traceOn, traceOn ? traceId : 0});
    if (traceOn) {
        trace << ">>>>>>>>> match: \n";
        cluster->match.printWithComponents(input, trace);
        trace << ">>>>>>>>> created new isotope-cluster:\n";
        cluster->print(input, trace);
        plotCluster(input, *cluster, std::to_string(traceId) + "_2_feature__", p, std::nullopt);
    }
    acceptIntoList(input, accepted, cluster, p, trace);
}

/// The clusters one seed yields over all charges, before they meet the tree; their
/// ids count on from run.counter in the order they were made.
std::vector<IsotopeClusterPtr> searchSeed(SeedRun& run, std::size_t seedIndex, bool traced, std::stringstream& trace) {
    const DeisotopingParameters& p = *run.params;
    const InputDataBase& input = run.input;
    const PeakCluster& seed = *input.clusters[seedIndex];
    // Printed before the validity test, so the trace also shows seeds that are turned down.
    if (traced) seed.printSeed(p, trace);
    std::vector<IsotopeClusterPtr> accepted;
    if (!seed.isValidSeed(p)) return accepted;
    const float threshold = input.maxApexIntensity * p.saturationFraction;
    // A saturationFraction of 0 switches this off. With a maximum of 1,000,000 and a fraction of
    // 0.8, seeds with an apex of 800,000 or more count as saturated and are searched from a point
    // below that level instead of their apex.
    const bool saturated = p.saturationFraction > 0 && seed.getApexIntensity() >= threshold;
    if (traced) trace << "   saturation possible: " << saturated << std::endl;
    const Point4D apex = saturated ? seed.getPointBelow(threshold) : seed.getApex(false);
    for (int z : makeChargeList(p.chargeRange.chargeMin, p.chargeRange.chargeMax, p.polarity)) {
        runCharge(run, seedIndex, seed, apex, saturated, z, traced, trace, accepted);
    }
    return accepted;
}

void reportLoopProgress(std::size_t i, std::size_t n, const nupf::IAlgorithmCallback* callback,
                        const logging::Logger& logger) {
    if (i % 10'000 != 0) return;
    const double f = static_cast<double>(i) / static_cast<double>(n);
    VEXO_LOG_INFO(logger) << "Progress: " << f * 100 << "% (" << i + 1 << "/" << n << ")";
    // The main loop fills the last 35% of the progress range: seed 20,000 of 40,000 has f = 0.5
    // and reports 0.65 + 0.175 = 0.825.
    if (callback != nullptr) callback->reportProgress(0.65 + 0.35 * f);
}

/// One seed at a time, in order: the form for traced runs, whose trace and plots
/// follow the seeds.
/// False when cancelled.
bool findOneByOne(SeedRun& run, IsotpClusterTreeBase& tree, const nupf::IAlgorithmCallback* callback,
                  const logging::Logger& logger) {
    const DeisotopingParameters& p = *run.params;
    const InputDataBase& input = run.input;
    const std::size_t n = input.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Clusters taken before a cancellation stay in the tree.
        if (nupf::cancelled(callback)) return false;
        reportLoopProgress(i, n, callback, logger);
        const std::size_t seedIndex = input.order[i];
        std::stringstream trace;
        trace.precision(10);
        const bool traced = isDebugTraceTarget(*input.clusters[seedIndex], p);
        // searchSeed finishes all charges of the seed before its first cluster reaches the tree.
        for (const auto& c : searchSeed(run, seedIndex, traced, trace)) acceptIntoTree(input, tree, c, p, trace);
        flushTrace(trace, logger);
    }
    return true;
}

/// What the search around one seed left for the tree: its clusters with the boxes
/// they are stored under.
struct SeedOutcome {
    std::vector<IsotopeClusterPtr> accepted;
    std::vector<Box3D> boxes;
    // Number of ids used by this seed, which can exceed the number of accepted clusters.
    std::int64_t made = 0;
    std::exception_ptr error;
};

/// Searches the seeds [first, last) of the order on all workers into `outcomes`.
void searchBatch(SeedRun& run, tbb::enumerable_thread_specific<std::shared_ptr<PatternSource>>& sources,
                 std::size_t first, std::size_t last, std::vector<SeedOutcome>& outcomes) {
    const InputDataBase& input = run.input;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(first, last), [&](const tbb::blocked_range<std::size_t>& range) {
        // One source per worker thread, so the searches share no mutable pattern state.
        PatternSource& patterns = *sources.local();
        std::stringstream trace;
        for (std::size_t i = range.begin(); i < range.end(); ++i) {
            SeedOutcome& out = outcomes[i - first];
            // Clears what the batch before left in this slot; made has to be back at 0, because
            // the ids of the seed count from there. Each seed writes only to its own slot, so no
            // lock is needed.
            out = SeedOutcome{};
            SeedRun local{input, patterns, run.params, run.reference, out.made};
            try {
                out.accepted = searchSeed(local, input.order[i], false, trace);
                // The boxes are computed here so that the tree's thread does not have to do it.
                for (const auto& c : out.accepted) out.boxes.push_back(acceptanceBox(input, *c));
            } catch (...) {
                // Kept instead of thrown, so that acceptBatch raises it when this seed's turn
                // comes, after the clusters of the seeds before it were taken.
                out.error = std::current_exception();
            }
        }
    });
}

/// The tree takes the clusters of the seeds [first, last) seed by seed in order, with
/// the ids they would have got one seed at a time. False when cancelled.
bool acceptBatch(SeedRun& run, IsotpClusterTreeBase& tree, std::size_t first, std::size_t last,
                 std::vector<SeedOutcome>& outcomes, const nupf::IAlgorithmCallback* callback,
                 const logging::Logger& logger) {
    std::stringstream unused;  // nothing is traced here
    for (std::size_t i = first; i < last; ++i) {
        if (nupf::cancelled(callback)) return false;
        reportLoopProgress(i, run.input.size(), callback, logger);
        SeedOutcome& out = outcomes[i - first];
        if (out.error) std::rethrow_exception(out.error);
        for (std::size_t k = 0; k < out.accepted.size(); ++k) {
            // Turns the id within the seed into the final one. With the counter at 10, a seed that
            // made 3 clusters and kept 0 and 2 yields 10 and 12, and the next seed starts at 13.
            // Adding made instead of the number kept is what preserves the gaps.
            out.accepted[k]->id += static_cast<std::uint64_t>(run.counter);
            acceptIntoTree(run.input, tree, out.accepted[k], out.boxes[k], *run.params, unused);
        }
        run.counter += out.made;
        // The clusters the tree did not take are freed by the worker that next reuses
        // this outcome, not by the tree's thread.
    }
    return true;
}

/// The searches around the seeds only read the input, so a batch of seeds is searched
/// by all workers (each with its own pattern source, whose buckets grow on demand)
/// while the tree takes the clusters of the batch before, seed by seed in order. The
/// tree is the one thread's part, so it overlaps the next search instead of waiting
/// for it. The result is that of findOneByOne.
bool findConcurrently(SeedRun& run, IsotpClusterTreeBase& tree, const nupf::IAlgorithmCallback* callback,
                      const logging::Logger& logger) {
    constexpr std::size_t kBatch = 1024;
    const InputDataBase& input = run.input;
    const std::size_t n = input.size();
    // Has to be finished for all clusters before the first search, because the workers then read
    // the same clusters at the same time.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&input](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i < range.end(); ++i) input.clusters[i]->prepareConcurrentReading();
    });
    tbb::enumerable_thread_specific<std::shared_ptr<PatternSource>> sources([&run] { return run.patterns.clone(); });
    // Two buffers take turns: the tree reads outcomes[b] while the search fills the other one. For
    // n = 2500, seeds 0 to 1023 are accepted while 1024 to 2047 are searched, then those are
    // accepted while 2048 to 2499 are searched, and the last round only accepts.
    std::array<std::vector<SeedOutcome>, 2> outcomes;
    for (auto& o : outcomes) o.resize(std::min(n, kBatch));
    if (n > 0) searchBatch(run, sources, 0, std::min(n, kBatch), outcomes[0]);
    for (std::size_t first = 0, b = 0; first < n; first += kBatch, b ^= 1) {
        const std::size_t next = first + kBatch;
        tbb::task_group following;
        if (next < n) {
            following.run(
                [&, next, b] { searchBatch(run, sources, next, std::min(n, next + kBatch), outcomes[b ^ 1]); });
        }
        bool completed = false;
        try {
            completed = acceptBatch(run, tree, first, std::min(n, next), outcomes[b], callback, logger);
        } catch (...) {
            // The running search writes to outcomes and uses sources, both local to this function,
            // so it must end before the exception leaves. For the same reason the wait below
            // precedes the return on cancellation.
            following.wait();
            throw;
        }
        following.wait();
        if (!completed) return false;
    }
    return true;
}

}  // namespace

void findIsotopeClusters(const std::shared_ptr<const InputDataBase>& inputPtr,
                         const std::shared_ptr<IsotpClusterTreeBase>& tree, const DeisotopingParameters& parameters,
                         const nupf::IAlgorithmCallback* callback, const logging::Logger& logger) {
    // A shared copy, because each Match keeps its own pointer to the parameters.
    const auto params = std::make_shared<const DeisotopingParameters>(parameters);
    const DeisotopingParameters& p = *params;
    const auto patterns = getPatternSource(p);
    const InputDataBase& input = *inputPtr;
    // The median intensity is the base that the detection and correlation thresholds are scaled
    // from, here for the log and in the constructor of Match.
    const float reference = input.intensityQuantile(0.5f);
    if (!p.useIsotopePatternCoverage) {
        VEXO_LOG_INFO(logger) << "detection threshold: "
                              << (p.detectionThreshold > 0 ? p.detectionThreshold : reference * p.scaleToDetectThresh);
    }
    if (p.scaleToCorThresh > 0) VEXO_LOG_INFO(logger) << "correlation threshold: " << p.scaleToCorThresh * reference;

    std::int64_t counter = 0;
    SeedRun run{input, *patterns, params, reference, counter};
    const bool completed = p.debugTraceRequested ? findOneByOne(run, *tree, callback, logger)
                                                 : findConcurrently(run, *tree, callback, logger);
    if (!completed) return;
    VEXO_LOG_INFO(logger) << "Progress: 100% (" << input.size() << "/" << input.size() << ")";
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
