// Conversion of the input cluster tables, sort order, R-tree indexes and queries.

#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"

#include "vexo/algorithm/cluster-deisotoping/deisotoping_events.hpp"
#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/rasterization.hpp"
#include "vexo/datastructures/hash.hpp"
#include "vexo/diag/resource_shortage.hpp"
#include "vexo/sys/heap_pages.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <new>
#include <span>
#include <string>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace events = deisotoping_events;

namespace bgi = boost::geometry::index;

namespace {

// Turns the input peak tables into one list of PeakCluster pointers, by way of string clusters or
// raster clusters, and answers position queries on them. The constructor converts the tables,
// fills the pointer list and the row table, and ranks the clusters by brightness last. The sort
// order and both R-trees store positions in that pointer list, so it must keep its order once they
// are built. Spatial queries return nothing until buildBoxIndex or buildPointIndex has run, and
// enforcePrecursors depends on the box index in the same way.
constexpr float kMinRtStep = 0.001f;
// Both steps go to writeStructured on the raster route; they equal the limits that checkPeakOrder
// documents for peak lists.
constexpr float kMinMobilityStep = 1e-5f;
constexpr std::size_t kProgressEvery = 10'000;
// Share of the overall progress given to copying peak lists: with 20,000 clusters, cluster 10,000
// reports 0.11 * 0.5 = 0.055.
constexpr double kConversionProgress = 0.11;
// Number of peak lists converted together; it also bounds how many consumed lists wait before
// their memory is released.
constexpr std::size_t kConversionChunk = 4096;

// Turns the callback's answer into an exception, so a cancelled constructor unwinds. The index
// builders ask nupf::cancelled themselves and return quietly instead.
void throwIfCancelled(const nupf::IAlgorithmCallback* callback) {
    if (nupf::cancelled(callback)) throw CancelRequested();
}

// Copies the columns and leaves the source untouched, so it serves both const and consumable
// tables.
Peaks3dRtMz rearranged(const Peaks3d& p) {
    return Peaks3dRtMz(std::vector<float>(p.getColumn<tags::RT>()), std::vector<double>(p.getColumn<tags::MZ>()),
                       std::vector<float>(p.getColumn<tags::Intensity>()));
}

Peaks4dRtMobilityMz rearranged(const Peaks4d& p) {
    return Peaks4dRtMobilityMz(
        std::vector<float>(p.getColumn<tags::RT>()), std::vector<float>(p.getColumn<tags::Mobility>()),
        std::vector<double>(p.getColumn<tags::MZ>()), std::vector<float>(p.getColumn<tags::Intensity>()));
}

/// One peak table per input cluster, in input order, with the columns rearranged.
template <class Table>
auto convertedTable(const Table* inputConst, Table* inputNonConst) {
    using Peaks = decltype(rearranged(std::declval<const Table&>().template getColumn<tags::Peaklist>().front()));
    // At most one of the two tables may be given. With neither, the result is an empty vector and
    // not an error.
    if (inputConst != nullptr && inputNonConst != nullptr) throwLogic("inputConst as well as inputNonConst valid");
    std::vector<Peaks> out;
    const Table* source = inputConst != nullptr ? inputConst : inputNonConst;
    if (source == nullptr) return out;
    const auto& lists = source->template getColumn<tags::Peaklist>();
    // Sized before the parallel loop so that each worker writes only its own slots. No lock is
    // needed, and output position i stays input position i.
    out.resize(lists.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, lists.size()), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) out[i] = rearranged(lists[i]);
    });
    if (inputNonConst != nullptr) *inputNonConst = Table();  // give the input's memory back now
    return out;
}

// A missing mobility counts as finite, because queryBoxes can search without one; NaN or infinity
// in any present bound rejects the box.
bool finiteBox(const Box3D& box) {
    return std::isfinite(box.rt.lower) && std::isfinite(box.rt.upper) && std::isfinite(box.mz.lower) &&
           std::isfinite(box.mz.upper) &&
           (!box.mobility || (std::isfinite(box.mobility->lower) && std::isfinite(box.mobility->upper)));
}

}  // namespace

// Maps memory failures from the standard library and from OpenCV to the same out-of-memory event,
// noting the shortage before throwing. Other exceptions, cancellation included, leave unchanged.
void guardOutOfMemory(const std::function<void()>& conversion) {
    try {
        conversion();
    } catch (const std::bad_alloc&) {
        diag::noteShortage(diag::Shortage::Memory);
        throwProcessingEvent(events::kOutOfMemory, "");
    } catch (const cv::Exception& e) {
        // A failed image allocation is the assertion "u != 0" in Mat::create; its text
        // differs between OpenCV versions, so both forms are recognised.
        const bool failedCreate =
            e.err.find("u != 0") != std::string::npos && e.func.find("create") != std::string::npos;
        if (e.code == cv::Error::StsNoMem || failedCreate ||
            std::string(e.what()).find("u != 0 in function cv::Mat::create") != std::string::npos) {
            diag::noteShortage(diag::Shortage::Memory);
            throwProcessingEvent(events::kOutOfMemory, "");
        }
        // The bare rethrow keeps the original exception object, so callers still see other OpenCV
        // errors with their own code and text.
        throw;
    }
}

// Folds the rows into one running seed, column by column within a row. An empty table gives 0, and
// the row count itself is not mixed in.
std::uint64_t hashTableRows(const Peaks3dRtMz& peaks) {
    std::uint64_t seed = 0;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        hashCombineMember(seed, peaks.value<tags::RT>(i));
        hashCombineMember(seed, peaks.value<tags::MZ>(i));
        hashCombineMember(seed, peaks.value<tags::Intensity>(i));
    }
    return seed;
}

// Mixes each list's length in before its peaks, so the same peaks divided as 2 + 1 or as 1 + 2
// feed different sequences into the hash. A null table gives 0, which lets the constructor simply
// add the hashes of its two inputs.
std::uint64_t tableHash(const TimsClusterTable* table) {
    std::uint64_t seed = 0;
    if (table == nullptr) return seed;
    for (const auto& peaks : table->getColumn<tags::Peaklist>()) {
        hashCombine(seed, hashValue(static_cast<std::uint64_t>(peaks.size())));
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            hashCombineMember(seed, peaks.value<tags::RT>(i));
            hashCombineMember(seed, peaks.value<tags::Mobility>(i));
            hashCombineMember(seed, peaks.value<tags::MZ>(i));
            hashCombineMember(seed, peaks.value<tags::Intensity>(i));
        }
    }
    return seed;
}

// Fills order with positions in clusters, brightest first under the default isBefore; clusters of
// equal intensity keep their input order. The extremes are then read from the two ends, so they
// are right only while isBefore ranks by apex intensity.
void InputDataBase::buildSortOrder() {
    order.resize(clusters.size());
    // Starting from the identity makes the stable sort break ties by input position, and refills
    // the order completely on a repeated call.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto before = [this](std::size_t a, std::size_t b) { return clusters[a]->isBefore(*clusters[b]); };
    // The raster clusters come in this order already: one pass tells, where a stable sort of
    // an ordered sequence compares n log n times only to keep it as it is.
    if (!std::is_sorted(order.begin(), order.end(), before)) std::stable_sort(order.begin(), order.end(), before);
    if (order.empty()) {
        maxApexIntensity = minApexIntensity = 0;
        return;
    }
    maxApexIntensity = clusters[order.front()]->getApexIntensity();
    minApexIntensity = clusters[order.back()]->getApexIntensity();
}

// Picks the nearest rank without interpolating between intensities. The order is descending, so
// rank i from the dim end is order[n - 1 - i]. With 5 clusters and q = 0.25, k is 4 * 0.25 + 0.5 =
// 1.5, i becomes 1 and order[3], the second dimmest, is read. No clusters give 0.
float InputDataBase::intensityQuantile(float q) const {
    const std::size_t n = order.size();
    if (n == 0) return 0;
    const float k = static_cast<float>(n - 1) * q + 0.5f;
    // A quantile outside [0, 1] (or NaN) must not become an out-of-range conversion.
    std::size_t i = 0;
    // NaN fails this comparison and the next, so i stays 0 and the dimmest cluster answers, as it
    // does for a negative k. A q of 1 or more ends at the brightest.
    if (k >= static_cast<float>(n - 1)) {
        i = n - 1;
    } else if (k > 0) {
        i = static_cast<std::size_t>(k);
    }
    return clusters[order[n - 1 - i]]->getApexIntensity();
}

// Marks the clusters that carry a precursor's signal, judged relative to the strongest cluster in
// its box. With intensities 100, 60 and 20 and a threshold of 0.5, the ratios 1, 0.6 and 0.2 mark
// the first two. Flags are only set here, so a cluster marked for one precursor stays marked
// whatever the others find. Without a box index the query is empty and nothing is marked.
void InputDataBase::enforcePrecursors(const std::vector<PrecursorInfo>& precursors,
                                      const DeisotopingParameters& params) {
    for (const auto& precursor : precursors) {
        const Box3D box = precursorBox(precursor, params.mobilityTolerance_);
        // A precursor without time or window (a placeholder record) lies nowhere.
        if (!finiteBox(box)) continue;
        const std::vector<std::size_t> ids = queryBoxes(box);
        std::vector<float> values;
        values.reserve(ids.size());
        // Values are stored in the order of ids; the marking loop below relies on both sharing
        // index j.
        for (std::size_t id : ids) values.push_back(clusters[id]->getIntensityAt(box, FLT_MAX));
        if (values.empty()) continue;
        const float m = *std::max_element(values.begin(), values.end());
        // Written as a negation so that a NaN maximum is skipped too; a zero maximum would make
        // the ratios below meaningless.
        if (!(m > 0)) continue;
        for (std::size_t j = 0; j < ids.size(); ++j) {
            // The comparison includes equality: a threshold of 1 still marks the strongest cluster
            // and its ties, while one above 1 marks none.
            if (static_cast<double>(values[j] / m) >= params.precursorAssignmentThreshold)
                clusters[ids[j]]->enforce = true;
        }
    }
}

// Takes one of three routes: 3d string clusters, 4d raster clusters or 4d string clusters. The row
// table is created first because the conversions append to it, and sorting comes last because it
// needs the finished pointer list. Only the raster route runs under guardOutOfMemory. A
// cancellation leaves as CancelRequested, so no half-filled object reaches the caller.
template <class C>
InputData<C>::InputData(const ClusterTable* inputConst, ClusterTable* inputNonConst,
                        const ClusterPreparationParameters& prep, bool timsOutputRawData,
                        const nupf::IAlgorithmCallback* callback, const logging::Logger& logger,
                        const SplitPositionFunction& splitPositions) {
    const CancelQuery cancelled = [callback] { return nupf::cancelled(callback); };
    if constexpr (std::is_same_v<C, Cluster3D>) {
        auto converted = convertedTable(inputConst, inputNonConst);
        // The table conversion does not ask for cancellation itself, so it is asked here before
        // the longer work of building clusters starts.
        throwIfCancelled(callback);
        clusterRows = std::make_shared<RowTable>();
        createStringClusters(converted, ownedClusters_, clusterRows, prep, cancelled, splitPositions);
        throwIfCancelled(callback);
    } else {
        clusterRows = std::make_shared<RowTable>();
        // Left null when raw output is not wanted; the string route then passes a null pointer,
        // which means that no raw peaks are collected.
        if (timsOutputRawData) flatClusters = std::make_shared<FlatClusterContainer>();
        // Hashing visits every peak, so it is limited to debug runs. It must come before the
        // conversion, which empties the consumable table.
        if (logger.isEnabled(logging::Level::DEBUG)) {
            VEXO_LOG_DEBUG(logger) << "input clusters hash: " << tableHash(inputConst) + tableHash(inputNonConst);
        }
        if (prep.timsRasterClusters) {
            // The string route gets this check from convertedTable. The raster route does not call
            // it, and convertRaster would otherwise add both tables.
            if (inputConst != nullptr && inputNonConst != nullptr) {
                throwLogic("inputConst as well as inputNonConst valid");
            }
            guardOutOfMemory([&] { convertRaster(inputConst, inputNonConst, prep, callback, logger); });
        } else {
            VEXO_LOG_TRACE(logger) << "create cluster strings ...";
            auto converted = convertedTable(inputConst, inputNonConst);
            createStringClusters(converted, ownedClusters_, clusterRows, prep, cancelled, flatClusters.get());
        }
    }
    // clusters holds plain pointers while ownedClusters_ keeps the ownership. On the raster route
    // ownedClusters_ is empty and the pointers were already added by appendRasterClusters.
    clusters.reserve(ownedClusters_.size());
    for (const auto& c : ownedClusters_) clusters.push_back(c.get());
    buildSortOrder();
}

// Works in two phases: peak lists are copied into one structured container, then rasterize builds
// the clusters from it. Consumable lists are released as soon as they are copied, which limits how
// long both forms exist together. For 3d the body compiles to nothing.
template <class C>
void InputData<C>::convertRaster(const ClusterTable* inputConst, ClusterTable* inputNonConst,
                                 const ClusterPreparationParameters& prep, const nupf::IAlgorithmCallback* callback,
                                 const logging::Logger& logger) {
    if constexpr (std::is_same_v<C, Cluster4D>) {
        VEXO_LOG_TRACE(logger) << "convert clusters ...";
        FlatClusterContainer structured;
        // The peak lists were made on the clustering's threads: their pages go back as they
        // are freed, since the structured records grow on the workers' own arenas meanwhile.
        vexo::sys::FreedHeapPages freed;
        // Counts capacity rather than size, since capacity is what is given back. One peak slot
        // takes 8 + 3 * 4 = 20 bytes, so a capacity of 1000 in each column gives 20,000.
        const auto peakBytes = [](const Peaks4d& peaks) {
            return peaks.getColumn<tags::MZ>().capacity() * sizeof(double) +
                   (peaks.getColumn<tags::Mobility>().capacity() + peaks.getColumn<tags::RT>().capacity() +
                    peaks.getColumn<tags::Intensity>().capacity()) *
                       sizeof(float);
        };
        // A null consumable means the table is only read. Otherwise it must be the same table as
        // the first argument, because its lists are emptied by the same index.
        const auto addRows = [&](const ClusterTable& table, ClusterTable* consumable) {
            const auto& peakLists = table.template getColumn<tags::Peaklist>();
            const std::size_t n = table.size();
            if (!prep.parallelClusterProcessing) {
                for (std::size_t i = 0; i < n; ++i) {
                    if (i % kProgressEvery == 0 && callback != nullptr) {
                        callback->reportProgress(kConversionProgress * static_cast<double>(i) / static_cast<double>(n));
                    }
                    throwIfCancelled(callback);
                    structured.writeStructured(peakLists[i], kMinRtStep, kMinMobilityStep);
                    if (consumable != nullptr) {
                        Peaks4d& consumed = consumable->template getColumn<tags::Peaklist>()[i];
                        // Measured before the assignment below, which drops the columns and with
                        // them their capacities.
                        const std::size_t bytes = peakBytes(consumed);
                        consumed = Peaks4d();
                        freed.add(bytes);
                    }
                }
                return;
            }
            // A chunk at a time by all workers, appended in input order: the container is
            // the same as with one thread.
            for (std::size_t first = 0; first < n; first += kConversionChunk) {
                // The last chunk may be shorter: 10,000 lists are handled as 4096, 4096 and 1808.
                const std::size_t last = std::min(n, first + kConversionChunk);
                // Reported and asked as often as one cluster at a time would.
                for (std::size_t i = first; i < last; ++i) {
                    if (i % kProgressEvery == 0 && callback != nullptr) {
                        callback->reportProgress(kConversionProgress * static_cast<double>(i) / static_cast<double>(n));
                    }
                    throwIfCancelled(callback);
                }
                // The span views the lists in place, so no peak list is copied just to form a
                // chunk.
                structured.writeStructured(std::span(peakLists).subspan(first, last - first), kMinRtStep,
                                           kMinMobilityStep);
                // Lists may be emptied only now, after writeStructured has returned, because it
                // reads them through the span. The byte sum is taken first, and each worker then
                // clears its own range.
                if (consumable != nullptr) {
                    auto& lists = consumable->template getColumn<tags::Peaklist>();
                    std::size_t bytes = 0;
                    for (std::size_t i = first; i < last; ++i) bytes += peakBytes(lists[i]);
                    tbb::parallel_for(tbb::blocked_range<std::size_t>(first, last),
                                      [&lists](const tbb::blocked_range<std::size_t>& range) {
                                          for (std::size_t i = range.begin(); i < range.end(); ++i)
                                              lists[i] = Peaks4d();
                                      });
                    freed.add(bytes);
                }
            }
        };
        if (inputConst != nullptr) addRows(*inputConst, nullptr);
        if (inputNonConst != nullptr) {
            addRows(*inputNonConst, inputNonConst);
            *inputNonConst = ClusterTable();
        }
        VEXO_LOG_TRACE(logger) << "create raster clusters ...";
        // The container must exist before rasterize fills it. Intensity cubes stay null unless
        // requested, and flatClusters may be null here as well.
        rasterClusters = std::make_shared<RasterContainer>();
        if (prep.collectIntensityCubes) {
            intensityCubes = std::make_shared<std::vector<IntensityCube>>();
        }
        rasterize(structured, rasterClusters, flatClusters, intensityCubes, prep, callback, logger);
        appendRasterClusters();
    }
}

// Copies the container's pointers and writes one row per cluster. Row i describes clusters[i] and
// carries i as its id, which holds because both lists are empty when this route begins. It must
// run before buildSortOrder, which ranks positions in this list.
template <class C>
void InputData<C>::appendRasterClusters() {
    if constexpr (std::is_same_v<C, Cluster4D>) {
        {
            // The lock covers only the copying of the pointer list; the rows are built from this
            // object's own copy.
            std::lock_guard lock(rasterClusters->mutex);
            clusters.insert(clusters.end(), rasterClusters->clusters.begin(), rasterClusters->clusters.end());
        }
        for (std::size_t i = 0; i < clusters.size(); ++i) {
            const PeakCluster& c = *clusters[i];
            const ApexPosition apex = c.getApexPosition();
            // A missing apex mobility is written as 0, and the three intervals are requested with
            // the raw flag set.
            clusterRows->push_back(ClusterRows4d::row_type(i, c.getMz(), apex.rt, apex.mobility.value_or(0),
                                                           c.getApexIntensity(), c.getIntervalMz(true),
                                                           c.getIntervalRt(true), c.getIntervalMob(true)));
        }
    }
}

// Drops the plain pointers first and this object's share of the raster container last, so clusters
// never points at raster clusters that are already gone.
template <class C>
InputData<C>::~InputData() {
    clusters.clear();
    intensityCubes.reset();
    clusterRows.reset();
    rasterClusters.reset();
}

// Fixes the axis order for both indexes: 0 is retention time, 1 is m/z and 2 is mobility. point()
// must use the same order. In 3d a mobility is ignored, while in 4d a missing one throws.
template <class C>
typename InputData<C>::GeoBox InputData<C>::box3d(const Box3D& box) {
    GeoBox g;
    auto& lo = g.min_corner();
    auto& hi = g.max_corner();
    lo.template set<0>(box.rt.lower);
    lo.template set<1>(box.mz.lower);
    hi.template set<0>(box.rt.upper);
    hi.template set<1>(box.mz.upper);
    if constexpr (N == 3) {
        if (!box.mobility) throwLogic("in Box3D::box3d(): mobility not set");
        lo.template set<2>(box.mobility->lower);
        hi.template set<2>(box.mobility->upper);
    }
    return g;
}

// Counterpart of box3d for apexes, with the same axes and the same demand for a mobility in 4d.
template <class C>
typename InputData<C>::GeoPoint InputData<C>::point(const Point4D& p) {
    GeoPoint g;
    g.template set<0>(p.rt);
    g.template set<1>(p.mz);
    if constexpr (N == 3) {
        if (!p.mobility) throwLogic("in Point4D::point: no mobility");
        g.template set<2>(*p.mobility);
    }
    return g;
}

// Replaces any earlier index and inserts the clusters one at a time. On cancellation the partial
// tree is discarded, so queries find nothing rather than an arbitrary subset. No exception is
// thrown, so the caller has to ask for the cancellation itself.
template <class C>
void InputData<C>::buildBoxIndex(const nupf::IAlgorithmCallback* callback) {
    boxTree_.emplace();
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        if (nupf::cancelled(callback)) {
            boxTree_.reset();
            return;
        }
        boxTree_->insert({box3d(clusters[i]->getBox(false, false)), i});
    }
}

// Same contract as buildBoxIndex, but stores each cluster's weighted apex, so queryPoints finds
// clusters by their apex and not by their extent.
template <class C>
void InputData<C>::buildPointIndex(const nupf::IAlgorithmCallback* callback) {
    pointTree_.emplace();
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        if (nupf::cancelled(callback)) {
            pointTree_.reset();
            return;
        }
        pointTree_->insert({point(clusters[i]->getApex(true)), i});
    }
}

// Searches in two steps: the box index gives candidates, then getPointAt reads each one at the
// exact position. A cluster spanning m/z 499.98 to 500.05 meets the window 500.00 to 500.02, yet
// is dropped when its point there lies at 500.03.
template <class C>
std::vector<IntersectHit> InputData<C>::getIntersecting(const ApexPosition& position, float mobilityTolerance,
                                                        const ClosedInterval<double>& mzWindow) const {
    Box3D query;
    query.rt = {position.rt - 1e-5f, position.rt + 1e-5f};
    query.mz = mzWindow;
    if constexpr (N == 3) {
        if (!position.mobility) throwLogic("in InputData<Cluster4D>::getIntersecting: mobility not set");
        // The tolerance widens the query so that clusters just beside the position become
        // candidates; getPointAt receives the same tolerance for the closer test.
        query.mobility =
            ClosedInterval<float>{*position.mobility - mobilityTolerance, *position.mobility + mobilityTolerance};
    }
    std::vector<IntersectHit> hits;
    // A missing index looks the same as no hits; the mobility check above has already thrown by
    // then if it applies.
    if (!boxTree_) return hits;
    std::vector<std::pair<GeoBox, unsigned long long>> found;
    boxTree_->query(bgi::intersects(box3d(query)), std::back_inserter(found));
    for (const auto& [box, index] : found) {
        const auto p = clusters[index]->getPointAt(position, mobilityTolerance);
        if (p && mzWindow.lower <= p->first && p->first <= mzWindow.upper) hits.push_back({index, p->first, p->second});
    }
    return hits;
}

// Returns positions in clusters in the order the tree yields them, not by brightness. Boxes that
// merely touch the query count as hits. In 4d a box without mobility matches clusters at any
// mobility.
template <class C>
std::vector<std::size_t> InputData<C>::queryBoxes(const Box3D& box) const {
    std::vector<std::size_t> ids;
    if (!boxTree_) return ids;
    Box3D b = box;
    if constexpr (N == 3) {
        if (!b.mobility) {
            // An unbounded float range would not widen to the full double range.
            GeoBox g = box3d(Box3D{b.rt, b.mz, ClosedInterval<float>{0, 0}});
            // The mobility of 0 to 0 above only satisfies box3d, which throws without one; these
            // two lines overwrite it.
            g.min_corner().template set<2>(-DBL_MAX);
            g.max_corner().template set<2>(DBL_MAX);
            std::vector<std::pair<GeoBox, unsigned long long>> found;
            boxTree_->query(bgi::intersects(g), std::back_inserter(found));
            for (const auto& v : found) ids.push_back(static_cast<std::size_t>(v.second));
            return ids;
        }
    }
    std::vector<std::pair<GeoBox, unsigned long long>> found;
    boxTree_->query(bgi::intersects(box3d(b)), std::back_inserter(found));
    for (const auto& v : found) ids.push_back(static_cast<std::size_t>(v.second));
    return ids;
}

// Finds apexes inside the box, borders included. Unlike queryBoxes it needs a mobility in 4d, and
// because the box is converted first, a missing one throws even when there is no index.
template <class C>
std::vector<std::size_t> InputData<C>::queryPoints(const Box3D& box) const {
    std::vector<std::size_t> ids;
    const GeoBox g = box3d(box);
    if (!pointTree_) return ids;
    std::vector<std::pair<GeoPoint, unsigned long long>> found;
    pointTree_->query(bgi::covered_by(g), std::back_inserter(found));
    for (const auto& v : found) ids.push_back(static_cast<std::size_t>(v.second));
    return ids;
}

// The box has no extent in retention time and spans the isolation window in m/z. A mobility window
// of 0.90 to 0.95 with tolerance 0.02 becomes 0.88 to 0.97. Without dorixInfo the mobility stays
// unset, and queryBoxes then searches the whole mobility axis.
template <class C>
Box3D InputData<C>::precursorBox(const PrecursorInfo& precursor, float mobilityTolerance) const {
    Box3D box;
    const auto rt = static_cast<float>(precursor.retentionTime);
    box.rt = {rt, rt};
    box.mz = {precursor.isolationWindow.first, precursor.isolationWindow.second};
    if constexpr (N == 3) {
        if (precursor.dorixInfo) {
            const auto& w = precursor.dorixInfo->mobilityWindow;
            box.mobility = ClosedInterval<float>{static_cast<float>(w.first) - mobilityTolerance,
                                                 static_cast<float>(w.second) + mobilityTolerance};
        }
    }
    return box;
}

// The member templates are defined in this source file, so other sources can link only against the
// dimensionalities instantiated here.
template class InputData<Cluster3D>;
template class InputData<Cluster4D>;

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
