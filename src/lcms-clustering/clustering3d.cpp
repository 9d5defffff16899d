/*
 * Turns a table of raw frames into a table of clusters over rt, mobility and m/z. runClustering3D
 * logs and rethrows what runSteps throws; runSteps checks the settings, fills a bucket grid,
 * traces clusters, merges them into numbered aggregates and hands over to assignPeaks, which gives
 * the peaks to the aggregates and builds the output rows. The grid is the state these steps share:
 * assignment writes the best claim and aggregate index of each peak into it, and collecting then
 * frees its peaks, so no later step may read them there. The order of the steps is therefore
 * fixed.
 */
#include "vexo/algorithm/lcms-clustering/clustering3d.hpp"

#include "detail/parallel_loop.hpp"
#include "vexo/algorithm/lcms-clustering/detail/clustering3d.hpp"
#include "vexo/algorithm/lcms-clustering/tims_errors.hpp"
#include "vexo/datastructures/hash.hpp"

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>

#include <chrono>
#include <limits>
#include <numeric>

namespace vexo::algorithm::timsclustering {

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// Index of the first peak with the largest intensity.
template <class Intensities>
std::size_t apexOf(const Intensities& intensity) {
    // max_element returns the first of equal maxima. For an empty range the result is 0, which is
    // no valid index, so callers make sure that there is at least one peak.
    return static_cast<std::size_t>(std::max_element(intensity.begin(), intensity.end()) - intensity.begin());
}

/// Sorts one aggregate's peaks: rt ascending, mobility descending, m/z ascending, intensity descending.
void sortAggregate(AggregatePeaks& a, std::vector<std::size_t>& order, std::vector<char>& scratch) {
    // The four columns are parallel, so row numbers are sorted instead of values and one
    // permutation then serves each column. For rt 3, 1, 2 the order becomes 1, 2, 0, and
    // column[order[k]] yields 1, 2, 3.
    order.resize(a.count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        // Each further column decides only when the ones before it tie. Peaks equal in all four
        // are interchangeable, so it does not matter that std::sort is not stable.
        if (a.rt[x] != a.rt[y]) return a.rt[x] < a.rt[y];
        if (a.mobility[x] != a.mobility[y]) return a.mobility[x] > a.mobility[y];
        if (a.mz[x] != a.mz[y]) return a.mz[x] < a.mz[y];
        return a.intensity[x] > a.intensity[y];
    });
    const auto permute = [&](auto& column) {
        using T = typename std::decay_t<decltype(column)>::value_type;
        // The size is in bytes because the columns may differ in element type. The detour through
        // a buffer is needed: permuting in place would overwrite values that later rows still have
        // to read.
        scratch.resize(order.size() * sizeof(T));
        T* buffer = reinterpret_cast<T*>(scratch.data());
        for (std::size_t k = 0; k < order.size(); ++k) buffer[k] = column[order[k]];
        std::copy(buffer, buffer + order.size(), column.begin());
    };
    permute(a.rt);
    permute(a.mobility);
    permute(a.mz);
    permute(a.intensity);
}

// Logs each aggregate that has at least one peak inside the trace box, bounds included, with its
// member clusters, the union of their boxes and its strongest peak. It changes nothing and is
// meant for the unfiltered aggregates, so small ones are reported too.
void traceAggregates(const std::vector<TracedCluster>& clusters, const std::vector<AggregatePeaks>& aggregates,
                     const Clustering3DParam& p, const logging::Logger& logger) {
    for (std::size_t i = 0; i < aggregates.size(); ++i) {
        const AggregatePeaks& a = aggregates[i];
        bool inside = false;
        for (std::size_t k = 0; k < a.count && !inside; ++k) {
            inside = a.rt[k] >= p.traceRt0 && a.rt[k] <= p.traceRt1 && a.mobility[k] >= p.traceMob0 &&
                     a.mobility[k] <= p.traceMob1 && a.mz[k] >= p.traceMz0 && a.mz[k] <= p.traceMz1;
        }
        if (!inside) continue;
        std::vector<const TracedCluster*> members;
        for (const auto& c : clusters) {
            // aggregateIndex is signed and i is not, hence the cast. The pointers stay valid
            // because clusters is not changed here.
            if (c.aggregateIndex == static_cast<std::int64_t>(i)) members.push_back(&c);
        }
        std::sort(members.begin(), members.end(), [](auto* x, auto* y) { return x->sumgy > y->sumgy; });
        std::string text = fmt::format("\ntraced cluster aggregate {}, clusters are:", i);
        // Starting from an inverted box lets the first member replace all six bounds. The upper
        // bounds need lowest(), since min() of a floating type is the smallest positive normal
        // value and would hide negative bounds.
        Box u{std::numeric_limits<float>::max(),  std::numeric_limits<float>::lowest(),
              std::numeric_limits<float>::max(),  std::numeric_limits<float>::lowest(),
              std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()};
        for (const auto* c : members) {
            text += "\n" + c->toString();
            const Box b = c->geometry.box(1.0);
            u = {std::min(u.rtLow, b.rtLow),     std::max(u.rtHigh, b.rtHigh), std::min(u.mobLow, b.mobLow),
                 std::max(u.mobHigh, b.mobHigh), std::min(u.mzLow, b.mzLow),   std::max(u.mzHigh, b.mzHigh)};
        }
        const std::size_t apex = apexOf(a.intensity);
        text += fmt::format(
            "\n=> rt: [{:.1f}, {:.1f}], mob: [{:.3f}, {:.3f}], mz: [{:.3f}, {:.3f}], RT: {:.3f}, "
            "m/z: {:.3f}, intens: {:.3f}",
            u.rtLow, u.rtHigh, u.mobLow, u.mobHigh, u.mzLow, u.mzHigh, a.rt[apex], a.mz[apex], a.intensity[apex]);
        VEXO_LOG_DEBUG(logger) << text;
    }
}

// Writes each bucket as one output row numbered by its position in the grid, with the position
// values of its most intense peak. It relies on each bucket holding a peak, because the apex is
// read unconditionally.
void allToOut(const Clustering3DBuckets& grid, TimsClusterTable& out) {
    for (std::size_t i = 0; i < grid.buckets.size(); ++i) {
        const auto& peaks = grid.buckets[i].peaks;
        Peaks4d table;
        table.reserve(peaks.size());
        std::size_t apex = 0;
        for (std::size_t k = 0; k < peaks.size(); ++k) {
            table.push_back(peaks[k].mz, peaks[k].mobility, peaks[k].rt, peaks[k].intensity);
            // The strict comparison keeps the first of equally intense peaks, the same choice that
            // apexOf makes.
            if (peaks[k].intensity > peaks[apex].intensity) apex = k;
        }
        const BucketPeak& top = peaks[apex];
        out.push_back(static_cast<std::int64_t>(i), static_cast<std::int64_t>(i), top.mz, top.rt, top.mobility,
                      top.intensity, std::move(table));
    }
}

}  // namespace

namespace {

/// Gives each peak of the buckets of its range the aggregate of the traced cluster that
/// claims it most strongly; on equal claims the cluster registered first keeps it.
struct AssignmentTask {
    // Workers write to the grid at the same time without locks; this works because each one
    // touches just the buckets of its own range.
    Clustering3DBuckets& grid;
    const GaussTable& table;
    // Holds pointers into the caller's cluster vector, which must neither be resized nor destroyed
    // while the task runs.
    const std::unordered_map<std::uint64_t, std::vector<const TracedCluster*>>& registered;
    double scaleSdWide;

    void operator()(const IndexRange& range) const {
        for (std::size_t b = range.begin(); b != range.end(); ++b) assign(grid.buckets[b]);
    }

    void assign(Bucket& bucket) const {
        // Old claims have to go first, since a cluster wins a peak by exceeding the value stored
        // here. The index -1 marks a peak without a cluster, and collectAggregates drops such
        // peaks.
        for (auto& peak : bucket.peaks) peak.maxVal = 0;
        bucket.aggregateIndex.assign(bucket.peaks.size(), -1);
        // A plain lookup, because the workers share the map and it must not grow here. A bucket
        // without registered clusters leaves with -1 for all its peaks.
        const auto it = registered.find(bucket.cell);
        if (it == registered.end()) return;
        const double wide2 = scaleSdWide * scaleSdWide;
        for (const TracedCluster* c : it->second) {
            forEachPeakOfBucket(bucket.peaks, c->geometry.box(scaleSdWide), [&](BucketPeak& peak) {
                const Weight w = c->geometry.weight(peak, table);
                // The distance is compared squared, so a scaleSdWide of 3 admits d2 up to 9. The
                // negated form also rejects a distance that is NaN.
                if (!(w.d2 <= wide2)) return;
                // Density weighs in, so a dense cluster can win a peak that has a higher weight in
                // another: density 10 with weight 0.2 claims 2, which beats density 3 with weight
                // 0.5, claiming 1.5.
                const float claim = static_cast<float>(c->density * w.w);
                // As maxVal starts at 0, a claim of 0 does not take a peak, which then stays
                // unassigned.
                if (claim > peak.maxVal) {
                    peak.maxVal = claim;
                    // The position is the distance from the start of the peak vector, so the
                    // visitor must be handed references to the bucket's own elements, not copies.
                    bucket.aggregateIndex[static_cast<std::size_t>(&peak - bucket.peaks.data())] = c->aggregateIndex;
                }
            });
        }
    }
};

/// Every peak of every bucket goes to the aggregate of the traced cluster (registered under
/// the bucket's cell) that claims it most strongly; maxVal holds the running best claim.
void assignToAggregates(const std::vector<TracedCluster>& clusters, Clustering3DBuckets& grid, const GaussTable& table,
                        const Clustering3DParam& p) {
    std::unordered_map<std::uint64_t, std::vector<const TracedCluster*>> registered(clusters.size());
    for (const TracedCluster& c : clusters) {
        // Registers a cluster under the cells of its wide box, so a bucket also finds clusters
        // centred in another cell. The scale must match the one used in assign, or a cluster
        // within reach could be missing. Running this serially in cluster order keeps ties
        // independent of how the threads are scheduled.
        forEachCell(grid, grid.cellIndex(c.geometry.box(p.scaleSdWide)), true,
                    [&](std::uint64_t key) { registered[key].push_back(&c); });
    }
    runTask(AssignmentTask{grid, table, registered, p.scaleSdWide}, grid.buckets.size(), p.parallel);
}

/// Copies the assigned peaks into one list per aggregate (sized by a counting pass first),
/// releasing each bucket once copied.
std::vector<AggregatePeaks> collectAggregates(Clustering3DBuckets& grid, std::uint64_t aggregateCount) {
    // Aggregate indices of the clusters are used below as subscripts without a check, so
    // aggregateCount must be larger than each of them.
    std::vector<AggregatePeaks> aggregates(aggregateCount);
    std::vector<std::uint64_t> counts(aggregateCount, 0);
    for (const Bucket& bucket : grid.buckets) {
        for (const auto index : bucket.aggregateIndex) {
            if (index >= 0) ++counts[static_cast<std::size_t>(index)];
        }
    }
    for (Bucket& bucket : grid.buckets) {
        for (std::size_t k = 0; k < bucket.peaks.size(); ++k) {
            const auto index = bucket.aggregateIndex[k];
            if (index < 0) continue;
            AggregatePeaks& a = aggregates[static_cast<std::size_t>(index)];
            // A count of 0 identifies the first peak of an aggregate, so its columns are reserved
            // once, at their final size. Aggregates that receive no peaks allocate nothing.
            if (a.count == 0) {
                const auto n = counts[static_cast<std::size_t>(index)];
                a.rt.reserve(n);
                a.mobility.reserve(n);
                a.mz.reserve(n);
                a.intensity.reserve(n);
            }
            const BucketPeak& peak = bucket.peaks[k];
            a.rt.push_back(peak.rt);
            a.mobility.push_back(peak.mobility);
            a.mz.push_back(peak.mz);
            a.intensity.push_back(peak.intensity);
            ++a.count;
        }
        // Swapping with a temporary returns the memory, whereas clear() would keep the capacity.
        // This limits how much of the peak data exists twice while the aggregates grow.
        std::vector<BucketPeak>().swap(bucket.peaks);
        std::vector<std::int64_t>().swap(bucket.aggregateIndex);
    }
    return aggregates;
}

/// Sorts each aggregate of its range with more than minClusterSize peaks and empties the
/// others; the sorting buffers belong to the worker thread.
struct SortAndFilterTask {
    using Buffers = tbb::enumerable_thread_specific<std::pair<std::vector<std::size_t>, std::vector<char>>>;

    std::vector<AggregatePeaks>& aggregates;
    std::uint64_t minClusterSize;
    Buffers& buffers;

    void operator()(const IndexRange& range) const {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            AggregatePeaks& a = aggregates[i];
            // With a minimum of 5, an aggregate of 6 peaks stays and one of 5 goes. With a minimum
            // of 0, just the empty ones fail the test.
            if (a.count > minClusterSize) {
                // local() gives the calling thread its own pair of buffers, created on first use,
                // so their capacity is reused from one aggregate to the next.
                auto& [order, scratch] = buffers.local();
                sortAggregate(a, order, scratch);
            } else {
                // The emptied entry stays in the vector, so no indices shift under the other
                // workers; its count of 0 tells fillResult to skip it.
                a = AggregatePeaks{};
            }
        }
    }
};

void sortAndFilter(std::vector<AggregatePeaks>& aggregates, int minClusterSize, bool parallel) {
    // A minClusterSize below 1 counts as 0: an aggregate needs more peaks than that.
    const std::uint64_t minSize = minClusterSize < 1 ? 0 : static_cast<std::uint64_t>(minClusterSize);
    SortAndFilterTask::Buffers buffers;
    runTask(SortAndFilterTask{aggregates, minSize, buffers}, aggregates.size(), parallel);
}

}  // namespace

void assignPeaks(const std::vector<TracedCluster>& clusters, Clustering3DBuckets& grid, const GaussTable& table,
                 std::uint64_t aggregateCount, TimsClusterTable& out, int minClusterSize, const Clustering3DParam& p,
                 const ProgressRange& progress, const logging::Logger& logger) {
    progress.poll();
    assignToAggregates(clusters, grid, table, p);
    progress.report(0.27);
    std::vector<AggregatePeaks> aggregates = collectAggregates(grid, aggregateCount);
    progress.report(0.66);
    // Has to come before sortAndFilter, which discards the peaks of small aggregates.
    if (p.doTraceRect) traceAggregates(clusters, aggregates, p, logger);
    sortAndFilter(aggregates, minClusterSize, p.parallel);
    progress.report(0.92);
    fillResult(out, aggregates);
}

// Consumes the aggregates: their columns are moved into the table and each entry is reset. Ids
// number the non-empty aggregates without gaps, so counts of 4, 0 and 7 give rows 0 and 1, and the
// quality column receives the same number.
void fillResult(TimsClusterTable& out, std::vector<AggregatePeaks>& aggregates) {
    std::vector<std::int64_t> id, quality;
    std::vector<double> mz, rt, mobility, intensity;
    std::vector<Peaks4d> peaks;
    std::size_t nonEmpty = 0;
    for (AggregatePeaks& a : aggregates) {
        if (a.count == 0) continue;
        ++nonEmpty;
        // The apex values must be read before the columns are moved away below.
        const std::size_t apex = apexOf(a.intensity);
        const auto number = static_cast<std::int64_t>(id.size());
        id.push_back(number);
        quality.push_back(number);
        mz.push_back(a.mz[apex]);
        rt.push_back(a.rt[apex]);
        mobility.push_back(a.mobility[apex]);
        intensity.push_back(a.intensity[apex]);
        peaks.emplace_back(std::move(a.mz), std::move(a.mobility), std::move(a.rt), std::move(a.intensity));
        a = AggregatePeaks{};
    }
    out = TimsClusterTable(std::move(id), std::move(quality), std::move(mz), std::move(rt), std::move(mobility),
                           std::move(intensity), std::move(peaks));
    // Guards the rule of one output row per non-empty aggregate.
    if (out.size() != nonEmpty) throwLogic("in fillResult: unexpected number of clusters");
}

// Folds the values of each frame, scan and peak into one number in table order, so its cost grows
// with the whole input.
std::uint64_t inputHash(const TimsFrameTable& in) {
    std::uint64_t seed = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        hashCombine(seed, hashValue(in.value<tags::RT>(i)));
        const TimsFrame& frame = in.value<tags::Frame>(i);
        for (std::size_t s = 0; s < frame.size(); ++s) {
            hashCombine(seed, hashValue(frame.value<tags::Mobility>(s)));
            const ScanPeakList& scan = frame.value<tags::Peaklist>(s);
            for (std::size_t k = 0; k < scan.size(); ++k) {
                hashCombine(seed, hashValue(scan.value<tags::MZ>(k)));
                hashCombine(seed, hashValue(scan.value<tags::Intensity>(k)));
            }
        }
    }
    return seed;
}

// Covers the ids and the peak lists as well as the row values, so renumbered clusters enter the
// hash too.
std::uint64_t resultHash(const TimsClusterTable& out) {
    std::uint64_t seed = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        hashCombine(seed, hashValue(out.value<tags::ID>(i)));
        hashCombine(seed, hashValue(out.value<tags::QualityFactor>(i)));
        hashCombine(seed, hashValue(out.value<tags::MZ>(i)));
        hashCombine(seed, hashValue(out.value<tags::RT>(i)));
        hashCombine(seed, hashValue(out.value<tags::Mobility>(i)));
        hashCombine(seed, hashValue(out.value<tags::Intensity>(i)));
        const Peaks4d& peaks = out.value<tags::Peaklist>(i);
        for (std::size_t k = 0; k < peaks.size(); ++k) {
            hashCombine(seed, hashValue(peaks.value<tags::MZ>(k)));
            hashCombine(seed, hashValue(peaks.value<tags::RT>(k)));
            hashCombine(seed, hashValue(peaks.value<tags::Mobility>(k)));
            hashCombine(seed, hashValue(peaks.value<tags::Intensity>(k)));
        }
    }
    return seed;
}

namespace {

void runSteps(const TimsFrameTable& in, TimsFrameTable* inPtr, TimsClusterTable& out,
              nupf::IAlgorithmCallback* callback, const logging::Logger& logger, const Clustering3DParam& p,
              int minClusterSize) {
    // The node refuses these settings; a direct caller gets the same rule instead of a division by zero.
    const std::string violation = p.firstViolation();
    if (!violation.empty()) throwLogic("runClustering3D: " + violation);
    p.print(logger);
    // The level is tested explicitly so that the walk over the whole input is skipped when debug
    // output is off. The hash is taken before fillBuckets, which receives a non-const frame table
    // pointer.
    if (logger.isEnabled(logging::Level::DEBUG)) {
        VEXO_LOG_DEBUG(logger) << ">>>>>>>>>>>> input hash: " << inputHash(in);
    }
    // Built after the settings check, so both scales are positive and finite here. Tracing,
    // merging and assignment share this one table.
    const GaussTable table(p.scaleSd, p.scaleSdWide);
    auto start = Clock::now();
    const Extents extents = computeExtents(in);
    Clustering3DBuckets grid =
        Clustering3DBuckets::make(extents, p.buckSizeRt, p.buckSizeMob, p.buckSizeMz, "bucket grid");
    fillBuckets(in, inPtr, grid, ProgressRange{callback, 0.0, 0.08});
    VEXO_LOG_DEBUG(logger) << "time, bucketing: " << millisecondsSince(start);
    VEXO_LOG_INFO(logger) << "Input: " << extents.peakCount << " raw data peaks";
    // This path ends the run after bucketing: no tracing takes place and minClusterSize is not
    // applied.
    if (p.allToOut) {
        allToOut(grid, out);
        return;
    }
    start = Clock::now();
    // Start and width of the progress ranges have to join up: 0.08 + 0.73 = 0.81 starts the merge,
    // 0.81 + 0.13 = 0.94 starts the assignment, and 0.94 + 0.06 reaches 1.
    std::vector<TracedCluster> clusters = traceClusters(grid, table, p, ProgressRange{callback, 0.08, 0.73}, logger);
    VEXO_LOG_DEBUG(logger) << "time, clustering: " << millisecondsSince(start);
    VEXO_LOG_DEBUG(logger) << "#clusters: " << clusters.size();
    start = Clock::now();
    // The returned number sizes the aggregate list in assignPeaks, so the merge has to finish
    // before any peak is assigned.
    const std::uint64_t aggregates =
        mergeTracedClusters(clusters, grid, table, p, ProgressRange{callback, 0.81, 0.13}, logger);
    VEXO_LOG_DEBUG(logger) << "time, merge: " << millisecondsSince(start);
    VEXO_LOG_DEBUG(logger) << "#aggregates: " << aggregates;
    start = Clock::now();
    // Assignment fills a local table, so out keeps its former content if that step throws.
    TimsClusterTable result;
    assignPeaks(clusters, grid, table, aggregates, result, minClusterSize, p, ProgressRange{callback, 0.94, 0.06},
                logger);
    VEXO_LOG_DEBUG(logger) << "time, assign: " << millisecondsSince(start);
    out = std::move(result);
    if (logger.isEnabled(logging::Level::DEBUG)) {
        VEXO_LOG_DEBUG(logger) << ">>>>>>>>>>>> result hash: " << resultHash(out);
    }
    VEXO_LOG_INFO(logger) << "Output: " << out.size() << " clusters";
}

}  // namespace

void runClustering3D(const TimsFrameTable& in, TimsFrameTable* inPtr, TimsClusterTable& out,
                     nupf::IAlgorithmCallback* callback, const logging::Logger& logger, const Clustering3DParam& p,
                     int minClusterSize) {
    try {
        runSteps(in, inPtr, out, callback, logger, p, minClusterSize);
    } catch (const std::exception& e) {
        // The error leaves the run; the node's own logger records it first.
        VEXO_LOG_ERROR(logger) << e.what();
        // A bare throw passes on the original exception with its type, where throwing e would
        // slice it to std::exception.
        throw;
    }
}

}  // namespace vexo::algorithm::timsclustering
