// String clusters from the input cluster tables: splitting, smoothing, frame reduction.

#include "vexo/algorithm/cluster-deisotoping/string_cluster_builder.hpp"

#include "vexo/algorithm/cluster-deisotoping/deisotoping_events.hpp"
#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/lcms-cluster-splitting/minmax_cluster_splitting.hpp"
#include "vexo/math/signal-processing/filters/convolution.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace events = deisotoping_events;

namespace {

// The length is forced to be odd so that one element sits in the centre, and it stays within
// maxLength. Dividing by the sum makes the weights add up to 1, so norm cancels out except for
// rounding. sigma is used as a divisor and must be above zero; smooth tests that before it asks
// for a kernel.
template <class T>
std::vector<T> makeKernel(T sigma, std::size_t maxLength, T norm) {
    // Sigma 1 gives trunc(4.7) = 4, which becomes 5; sigma 2 gives trunc(7.9) = 7, which stays.
    // With maxLength 4 and sigma 1 the length drops to 3 instead. The limit is applied in double,
    // so a huge sigma cannot overflow the integer conversion.
    const double raw = std::trunc(3.2 * static_cast<double>(sigma) + 1.5);
    auto length = static_cast<std::int64_t>(std::min<double>(raw, static_cast<double>(maxLength)));
    const auto m = static_cast<std::int64_t>(maxLength);
    if (length % 2 == 0) length = length < m ? length + 1 : length - 1;
    // With maxLength 0 the length has become -1 here, and the single weight 1 is returned.
    if (length <= 0) return {T(1)};
    std::vector<T> k(static_cast<std::size_t>(length));
    const std::int64_t h = length / 2;
    T sum = 0;
    for (std::int64_t i = 0; i < length; ++i) {
        const T d = static_cast<T>(i - h);
        k[static_cast<std::size_t>(i)] = (norm / sigma) * std::exp(T(-0.5) * d * d / (sigma * sigma));
        sum += k[static_cast<std::size_t>(i)];
    }
    for (auto& v : k) v /= sum;
    return k;
}

template <class T>
std::vector<T> smooth(std::span<const T> trace, T sigma) {
    // Written as a negation so that a NaN sigma also takes this branch and yields an unchanged
    // copy.
    if (!(sigma > 0)) return {trace.begin(), trace.end()};
    // The limit is even while the kernel length is odd, so n values meet at most 2n - 1 weights: 3
    // values allow no more than 5.
    const std::vector<T> kernel = gaussianKernel(sigma, 2 * trace.size());
    std::vector<T> out(trace.size());
    math::convolve_sequence(trace.begin(), trace.end(), kernel.begin(), kernel.size(), out.begin(),
                            math::boundary_value_options::Constant, 2);
    return out;
}

// Ties go to the earliest position. An empty column yields 0, so callers must make sure there is a
// row before they index with the result.
template <class Column>
std::size_t firstMaximum(const Column& values) {
    return static_cast<std::size_t>(std::max_element(values.begin(), values.end()) - values.begin());
}

/// Rows [first, last) of a 3d peak table.
Peaks3dRtMz rowRange(const Peaks3dRtMz& t, std::size_t first, std::size_t last) {
    const auto& rt = t.getColumn<tags::RT>();
    const auto& mz = t.getColumn<tags::MZ>();
    const auto& in = t.getColumn<tags::Intensity>();
    const auto b = static_cast<std::ptrdiff_t>(first);
    const auto e = static_cast<std::ptrdiff_t>(last);
    return Peaks3dRtMz(std::vector<float>(rt.begin() + b, rt.begin() + e),
                       std::vector<double>(mz.begin() + b, mz.begin() + e),
                       std::vector<float>(in.begin() + b, in.begin() + e));
}

// Turns one non-empty part into a row of the shared table and a StringCluster that refers to that
// row by id. The row takes over the unsmoothed peaks, while apex position, weighted m/z and RT
// interval come from the smoothed table if there is one. An empty part would make getInterval
// throw.
void appendCluster3d(Peaks3dRtMz&& part, std::vector<std::unique_ptr<PeakCluster>>& out,
                     const std::shared_ptr<ClusterRows3d>& rows, const ClusterPreparationParameters& params) {
    const bool smoothing = params.smoothTraceSigma != 0 || params.smoothTraceSigmaMz != 0;
    const std::span<const double> rawMz = part.getColumn<tags::MZ>();
    const ClosedInterval<double> rawMzInterval = getInterval(rawMz);
    std::optional<Peaks3dRtMz> smoothed;
    float maxRaw = 0;
    if (smoothing) {
        // Taken from the raw column before smoothing, because smoothing can lower the peak.
        maxRaw = part.getColumn<tags::Intensity>()[firstMaximum(part.getColumn<tags::Intensity>())];
        smoothed = smoothPeakTable(part, params);
    }
    // Without smoothing this refers to part itself, so everything needed from s must be copied out
    // before part is moved into the row.
    const Peaks3dRtMz& s = smoothing ? *smoothed : part;
    const auto& intensity = s.getColumn<tags::Intensity>();
    const std::size_t apex = firstMaximum(intensity);
    if (!smoothing) maxRaw = intensity[apex];
    const double weighted = weightedMean(s.getColumn<tags::MZ>(), intensity);
    const ClosedInterval<float> rtInterval = getInterval<float>(s.getColumn<tags::RT>());
    const ClosedInterval<double> mzInterval = smoothing ? getInterval<double>(s.getColumn<tags::MZ>()) : rawMzInterval;
    const float apexRt = s.getColumn<tags::RT>()[apex];
    const float apexIntensity = intensity[apex];
    // The id is the index the new row is about to get, so it has to be read before the push_back.
    const std::uint64_t id = rows->size();
    rows->push_back(
        ClusterRows3d::row_type(id, weighted, apexRt, apexIntensity, rawMzInterval, rtInterval, std::move(part)));
    out.push_back(std::make_unique<StringCluster<Cluster3D>>(rows, id, apex, maxRaw, mzInterval, std::nullopt,
                                                             std::move(smoothed)));
}

}  // namespace

// Adapts MinMaxClusterSplitting to the function type that splitCluster calls; the inner lambda
// hands over the trace values as they are.
SplitPositionFunction minMaxSplitPositions() {
    return [](std::span<const float> trace, double factor, double delta, std::uint64_t minSize,
              std::vector<std::uint64_t>& positions) {
        MinMaxClusterSplitting::findSplitPositions(
            trace, [](float v) { return v; }, factor, delta, minSize, positions);
    };
}

template <class T>
ClosedInterval<T> getInterval(std::span<const T> column) {
    if (column.empty()) throwLogic("in getInterval: no peaks");
    const auto [lo, hi] = std::minmax_element(column.begin(), column.end());
    return {*lo, *hi};
}
// The template body stands in this source file, so the two element types are instantiated here for
// callers elsewhere.
template ClosedInterval<float> getInterval(std::span<const float>);
template ClosedInterval<double> getInterval(std::span<const double>);

// Values 500 and 501 with weights 3 and 1 give 500.25. The longer column is cut to the shorter
// one, and weights that add up to zero give NaN.
double weightedMean(std::span<const double> x, std::span<const float> w) {
    double num = 0, den = 0;
    for (std::size_t i = 0; i < x.size() && i < w.size(); ++i) {
        num += static_cast<double>(w[i]) * x[i];
        den += w[i];
    }
    return num / den;
}

// Estimates the noise from differences between values k apart, so that the signal's own course
// hardly counts: three passes cancel a constant, linear or quadratic trend. The median of the
// absolute differences then keeps a few outliers from dominating. At least 4k - 1 values are
// needed, which is 7 for k = 2.
float estimateNoiseSigma(std::span<const float> trace, std::size_t k) {
    if (trace.size() + 1 < 4 * k) throwLogic("data.size() < k*4-1");
    std::vector<float> d(trace.begin(), trace.end());
    if (d.size() > 3 * k) {
        for (int pass = 0; pass < 3; ++pass) {
            // Working upwards in place is sound because d[i + k] is still the value of the
            // previous pass when d[i] is written. Each pass costs k values: 15 values with k = 2
            // shrink to 13, 11 and 9.
            for (std::size_t i = 0; i + k < d.size(); ++i) d[i] = d[i + k] - d[i];
            d.resize(d.size() - k);
        }
    }
    for (auto& v : d) v = std::fabs(v);
    if (d.empty()) return 0;
    const std::size_t mid = d.size() / 2;
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(mid), d.end());
    float median = d[mid];
    // nth_element leaves nothing larger in front of mid, so the largest value there is the other
    // middle one. For 1, 2, 3, 10 these are 3 and 2, and the median is 2.5.
    if (d.size() % 2 == 0) {
        const float below = *std::max_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(mid));
        median = (below + median) / 2;
    }
    // For independent Gaussian noise the third difference has 1 + 9 + 9 + 1 = 20 times the
    // variance, and the median of its absolute value is 0.6745 standard deviations, so 1 / (0.6745
    // * sqrt(20)) = 0.3315 leads back to sigma.
    return median * 0.3315199f;
}

// Measures how noise grows with the square root of intensity, pooled over all clusters, and
// derives a single split delta from it. Returns nullopt if no chunk qualifies.
std::optional<double> estimateSplitDelta(const std::vector<Peaks3dRtMz>& clusters,
                                         const ClusterPreparationParameters& params) {
    double sumLnNoise = 0, sumLnMean = 0;
    std::size_t count = 0;
    for (const auto& cluster : clusters) {
        const auto& intensity = cluster.getColumn<tags::Intensity>();
        const std::size_t n = intensity.size();
        if (n < 15) continue;
        // Whole chunks only: 70 rows give two chunks of 30 and the last 10 are left out, while 20
        // rows form one chunk of 20. A chunk therefore has at least 15 values, enough for the
        // noise estimate with k = 2.
        const std::size_t c = std::min<std::size_t>(n, 30);
        for (std::size_t chunk = 0; chunk < n / c; ++chunk) {
            const std::span<const float> values(intensity.data() + chunk * c, c);
            float sum = 0;
            for (float v : values) sum += v;
            const float mean = sum / static_cast<float>(c);
            const float noise = estimateNoiseSigma(values, 2);
            // Both logarithms are positive beyond this test, and chunks with zero noise or zero
            // mean never reach std::log.
            if (mean > 1 && noise > 1) {
                sumLnNoise += std::log(noise);
                sumLnMean += std::log(mean);
                ++count;
            }
        }
    }
    if (count == 0) return std::nullopt;
    // This is the geometric mean of noise / sqrt(mean) over the chunks: noise 20 at mean 100 gives
    // 2.
    const double a = std::exp((sumLnNoise - 0.5 * sumLnMean) / static_cast<double>(count));
    const double d = params.splitDeltaFactor;
    const double f = params.clusteringSplitFactor;
    // With a = 2, d = 1 and f = 3 the delta is 2 * 1 * 4 * 4 / 2 = 16. The split factor must be
    // above 1, since the divisor is zero at 1.
    return 2 * d * d * a * a * (f + 1) / (f - 1);
}

// Cuts the table at the positions found in its intensity trace. The parts are copies in row order
// that together cover all rows, and without positions the single part is the whole cluster.
std::vector<Peaks3dRtMz> splitCluster(const Peaks3dRtMz& cluster, const ClusterPreparationParameters& params,
                                      double delta, const SplitPositionFunction& splitPositions) {
    std::vector<std::uint64_t> positions;
    splitPositions(cluster.getColumn<tags::Intensity>(), params.clusteringSplitFactor, delta, params.minClusterSize,
                   positions);
    std::vector<Peaks3dRtMz> parts;
    if (positions.empty()) {
        parts.push_back(cluster);
        return parts;
    }
    const std::size_t n = cluster.size();
    // The row count closes the last part. For 10 rows and positions 4, 4, 7 the parts are [0, 4),
    // [4, 7) and [7, 10).
    positions.push_back(n);
    std::size_t previous = 0;
    for (std::uint64_t p : positions) {
        const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(p, n));
        // Skips a position of 0, a repeated one and one that lies behind the previous cut, so no
        // part is empty and no row appears twice.
        if (end <= previous) continue;
        parts.push_back(rowRange(cluster, previous, end));
        previous = end;
    }
    return parts;
}

std::vector<float> gaussianKernel(float sigma, std::size_t maxLength) {
    return makeKernel<float>(sigma, maxLength, 0.3989423f);
}

std::vector<double> gaussianKernel(double sigma, std::size_t maxLength) {
    return makeKernel<double>(sigma, maxLength, 0.3989422804014327);
}

std::vector<float> smoothTrace(std::span<const float> trace, float sigma) { return smooth(trace, sigma); }

std::vector<double> smoothTrace(std::span<const double> trace, double sigma) { return smooth(trace, sigma); }

// Retention times are copied unchanged. m/z and intensity have separate sigmas, and a sigma of
// zero leaves its column as it was.
Peaks3dRtMz smoothPeakTable(const Peaks3dRtMz& peaks, const ClusterPreparationParameters& params) {
    return Peaks3dRtMz(
        std::vector<float>(peaks.getColumn<tags::RT>()),
        smoothTrace(std::span<const double>(peaks.getColumn<tags::MZ>()),
                    static_cast<double>(params.smoothTraceSigmaMz)),
        smoothTrace(std::span<const float>(peaks.getColumn<tags::Intensity>()), params.smoothTraceSigma));
}

// Collapses each frame, a run of rows with equal retention time, into one string point. It relies
// on the order that checkPeakOrder enforces: retention time ascending and, within a frame,
// mobility not rising.
ReducedString reduceToString(const Peaks4dRtMobilityMz& peaks, const ClusterPreparationParameters& params) {
    const std::size_t n = peaks.size();
    if (n == 0) throwLogic("in reduceToString: peaks empty");
    const auto& rt = peaks.getColumn<tags::RT>();
    const auto& mob = peaks.getColumn<tags::Mobility>();
    const auto& mz = peaks.getColumn<tags::MZ>();
    const auto& in = peaks.getColumn<tags::Intensity>();
    ReducedString r;
    std::vector<float> pRt, pMob, pIn;
    std::vector<double> pMz;
    // Only starting values; the loop widens them frame by frame. Within a frame the first row has
    // the highest mobility and the last row the lowest, so those two rows suffice.
    r.rawMobilityInterval = {mob[n - 1], mob[0]};
    r.rawMzInterval = {mz[0], mz[0]};
    r.maxRawIntensity = in[0];
    for (std::size_t first = 0; first < n;) {
        std::size_t last = first;
        while (last + 1 < n && rt[last + 1] == rt[first]) ++last;
        r.rawMobilityInterval.lower = std::min(r.rawMobilityInterval.lower, mob[last]);
        r.rawMobilityInterval.upper = std::max(r.rawMobilityInterval.upper, mob[first]);
        double sumI = 0, sumIMz = 0, sumI2 = 0, sumIMob = 0;
        std::size_t best = first;
        for (std::size_t i = first; i <= last; ++i) {
            r.rawMzInterval.lower = std::min(r.rawMzInterval.lower, mz[i]);
            r.rawMzInterval.upper = std::max(r.rawMzInterval.upper, mz[i]);
            r.maxRawIntensity = std::max(r.maxRawIntensity, in[i]);
            sumI += in[i];
            sumIMz += static_cast<double>(in[i]) * mz[i];
            sumI2 += in[i] * in[i];
            sumIMob += static_cast<double>(in[i]) * mob[i];
            // With >= the last of several equally intense rows wins, unlike firstMaximum, which
            // takes the first.
            if (in[i] >= in[best]) best = i;
        }
        pRt.push_back(rt[first]);
        // Mobility is the intensity-weighted mean in both modes; only m/z and intensity depend on
        // timsStringCentroid.
        pMob.push_back(static_cast<float>(sumIMob / sumI));
        if (params.timsStringCentroid) {
            // Intensities 10 and 30 at m/z 500.00 and 500.02 give m/z 500.015 and intensity (100 +
            // 900) / 40 = 25. The other mode takes 500.02 and 30 from the strongest row.
            pMz.push_back(sumIMz / sumI);
            pIn.push_back(static_cast<float>(sumI2 / sumI));
        } else {
            pMz.push_back(mz[best]);
            pIn.push_back(in[best]);
        }
        first = last + 1;
    }
    // Taken before smoothing, so mzInterval spans the unsmoothed frame values, whereas
    // appendCluster3d uses the smoothed m/z column when smoothing is on.
    r.mobilityInterval = getInterval<float>(pMob);
    r.mzInterval = getInterval<double>(pMz);
    r.rtInterval = {rt[0], rt[n - 1]};
    if (params.smoothTraceSigmaMz != 0)
        pMz = smoothTrace(std::span<const double>(pMz), double{params.smoothTraceSigmaMz});
    if (params.smoothTraceSigma != 0) pIn = smoothTrace(std::span<const float>(pIn), params.smoothTraceSigma);
    r.string = Peaks4dRtMobilityMz(std::move(pRt), std::move(pMob), std::move(pMz), std::move(pIn));
    return r;
}

// Guards the row order that reduceToString depends on, so it has to run first. Tables with fewer
// than two rows pass.
void checkPeakOrder(const Peaks4dRtMobilityMz& peaks) {
    const auto& rt = peaks.getColumn<tags::RT>();
    const auto& mob = peaks.getColumn<tags::Mobility>();
    const double minRtStep = static_cast<double>(0.001f);
    for (std::size_t i = 1; i < peaks.size(); ++i) {
        const double p = rt[i - 1];
        const double q = rt[i];
        if (p > q) throwProcessingEvent(events::kWrongRtOrder, "");
        // Unequal times closer than the minimum step, such as 5.0 and 5.0005, are rejected,
        // because reduceToString would treat them as two frames.
        if (p != q && p + minRtStep > q) throwProcessingEvent(events::kSmallRtDelta, "");
        if (p == q && mob[i] > mob[i - 1]) throwProcessingEvent(events::kWrongMobilityOrder, "");
        // Equal mobilities within a frame are let through; only a real but tiny descent is
        // reported.
        if (p == q && mob[i - 1] > mob[i] && mob[i] + 1e-5f > mob[i - 1]) {
            // Neighbouring scans of a frame one mobility apart: the acquisition's mobility
            // calibration does not spread the scans.
            throwProcessingEvent(events::kSmallMobilityDelta,
                                 fmt::format("retention time {} s: scans at mobility {} and {} 1/K0 lie less than "
                                             "1e-05 apart; the acquisition's mobility calibration (TimsCalibration) "
                                             "does not separate them",
                                             p, mob[i - 1], mob[i]));
        }
    }
}

void createStringClusters(std::vector<Peaks3dRtMz>& clusters, std::vector<std::unique_ptr<PeakCluster>>& out,
                          const std::shared_ptr<ClusterRows3d>& rows, const ClusterPreparationParameters& params,
                          const CancelQuery& cancelled, const SplitPositionFunction& splitPositions) {
    // One delta serves all clusters, and it must be computed before the loop below empties them.
    const std::optional<double> delta = estimateSplitDelta(clusters, params);
    for (auto& cluster : clusters) {
        if (cancelled && cancelled()) throw CancelRequested();
        // Without a noise estimate the split delta is undefined: the cluster stays whole.
        std::vector<Peaks3dRtMz> parts;
        if (delta) {
            parts = splitCluster(cluster, params, *delta, splitPositions);
        } else {
            parts.push_back(std::move(cluster));
        }
        // The parts own their peaks by now, so the input table is released before the rows are
        // built. The caller's clusters are consumed along the way.
        cluster = Peaks3dRtMz();
        for (auto& part : parts) {
            if (part.empty()) continue;
            appendCluster3d(std::move(part), out, rows, params);
        }
    }
}

namespace {

/// One 4d cluster reduced to its string, or what checking or reducing it threw.
struct ReducedOrError {
    // Both members stay unset for an empty cluster; otherwise exactly one of them is set.
    std::optional<ReducedString> reduced;
    std::exception_ptr error;
};

// Adds one row and the StringCluster pointing at it. The row holds summary values but not the
// peaks, which go to flat if the caller passed one.
void appendString4d(Peaks4dRtMobilityMz& cluster, ReducedString r, std::vector<std::unique_ptr<PeakCluster>>& out,
                    const std::shared_ptr<ClusterRows4d>& rows, FlatClusterContainer* flat) {
    // Must come before the cluster is reset below, since flat receives the full peak table.
    if (flat != nullptr) flat->addTable(cluster);
    const auto& intensity = r.string.getColumn<tags::Intensity>();
    const double weighted = weightedMean(r.string.getColumn<tags::MZ>(), intensity);
    const std::size_t apex = firstMaximum(intensity);
    const std::uint64_t id = rows->size();
    rows->push_back(ClusterRows4d::row_type(id, weighted, r.string.getColumn<tags::RT>()[apex],
                                            r.string.getColumn<tags::Mobility>()[apex], intensity[apex],
                                            r.rawMzInterval, r.rtInterval, r.rawMobilityInterval));
    cluster = Peaks4dRtMobilityMz();
    out.push_back(std::make_unique<StringCluster<Cluster4D>>(rows, id, apex, r.maxRawIntensity, r.mzInterval,
                                                             r.mobilityInterval, std::move(r.string)));
}

}  // namespace

// Both branches check, reduce and append each non-empty cluster and release its table; they differ
// only in whether the reduction runs in parallel. No splitting takes place here.
void createStringClusters(std::vector<Peaks4dRtMobilityMz>& clusters, std::vector<std::unique_ptr<PeakCluster>>& out,
                          const std::shared_ptr<ClusterRows4d>& rows, const ClusterPreparationParameters& params,
                          const CancelQuery& cancelled, FlatClusterContainer* flat) {
    if (!params.parallelClusterProcessing) {
        for (auto& cluster : clusters) {
            if (cancelled && cancelled()) throw CancelRequested();
            if (cluster.empty()) continue;
            checkPeakOrder(cluster);
            appendString4d(cluster, reduceToString(cluster, params), out, rows, flat);
        }
        return;
    }
    // The strings of a chunk are reduced by all workers, then appended in input order
    // (rows, ids and errors as one cluster at a time would give them).
    constexpr std::size_t kChunk = 4096;
    std::vector<ReducedOrError> reduced;
    // Chunking limits how many reduced strings wait in memory: 10000 clusters are handled as 0 to
    // 4096, 4096 to 8192 and 8192 to 10000.
    for (std::size_t first = 0; first < clusters.size(); first += kChunk) {
        const std::size_t last = std::min(clusters.size(), first + kChunk);
        // Clearing first gives every slot a fresh state; resize alone would keep strings and
        // errors of the previous chunk.
        reduced.clear();
        reduced.resize(last - first);
        // Workers only read clusters and each index writes its own slot, so no lock is needed. The
        // shared outputs are left to the loop after this one.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(first, last),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t i = range.begin(); i < range.end(); ++i) {
                                  if (clusters[i].empty()) continue;
                                  // An exception that escaped would stop the parallel loop, and
                                  // which one surfaced would depend on scheduling. Kept in its
                                  // slot, it waits its turn.
                                  try {
                                      checkPeakOrder(clusters[i]);
                                      reduced[i - first].reduced = reduceToString(clusters[i], params);
                                  } catch (...) {
                                      reduced[i - first].error = std::current_exception();
                                  }
                              }
                          });
        for (std::size_t i = first; i < last; ++i) {
            if (cancelled && cancelled()) throw CancelRequested();
            if (clusters[i].empty()) continue;
            ReducedOrError& r = reduced[i - first];
            // Clusters before the failing one have been appended by now, just as in the serial
            // branch.
            if (r.error) std::rethrow_exception(r.error);
            appendString4d(clusters[i], std::move(*r.reduced), out, rows, flat);
        }
    }
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
