#pragma once
// Tracing of peaks through consecutive spectra: every open cluster continues with the most
// intense free peak of the next spectrum inside an m/z window around its intensity-weighted
// mean; free peaks start new clusters; a cluster without a peak for too many spectra is
// finished and handed to a sink batch by batch while the tracing goes on.

#include "vexo/logging/logger.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

namespace vexo::algorithm::clustering {

/// The per-peak attribute of the LC-MS clustering: nothing.
struct EmptyAttributeType {};
/// Selects EmptyAttributeType as the attribute of the tracing.
struct EmptyAttributeTag {
    using type = EmptyAttributeType;
};

/// One spectrum fed to the tracing; m/z ascending, one intensity and attribute per m/z.
template <class Attribute>
struct InputSpectrum {
    float retentionTime = 0.0f;  ///< only logged
    std::vector<double> mz;
    std::vector<float> intensity;
    std::vector<Attribute> attribute;
};

/// One peak of a traced cluster.
template <class Attribute>
struct OutputPeak {
    std::uint64_t spectrumIndex = 0;  ///< 0-based number of the spectrum in delivery order
    double mz = 0.0;
    float intensity = 0.0f;
    Attribute attribute{};
};

/// One bit per peak of the current spectrum; a set bit is a peak still free.
class AvailabilitySet {
public:
    /// n bits, all set.
    void reset(std::size_t n) { words_.assign((n + 31) / 32, ~std::uint32_t{0}); }
    bool test(std::size_t i) const { return (words_[i / 32] >> (i % 32)) & 1u; }
    void clear(std::size_t i) { words_[i / 32] &= ~(std::uint32_t{1} << (i % 32)); }

private:
    std::vector<std::uint32_t> words_;
};

/// Starts one cluster per free peak in descending intensity (equal intensities: lower m/z
/// first); each seed uses up every peak within [m/z - u, m/z + u] of it (both ends included).
/// Appends the new clusters to `made` in order of creation; `order` is scratch space.
template <class Attribute>
void startNewClusters2(const std::vector<double>& mz, const std::vector<float>& intensity,
                       const std::vector<Attribute>& attribute, AvailabilitySet& available,
                       const std::function<double(double)>& tolerance, std::uint64_t spectrumIndex,
                       const logging::Logger& logger, std::vector<std::vector<OutputPeak<Attribute>>>& made,
                       std::vector<std::size_t>& order) {
    const std::size_t n = mz.size();
    const std::size_t before = made.size();
    // Only the peaks free now can seed; sorting just them keeps their order among all peaks.
    order.clear();
    for (std::size_t k = 0; k < n; ++k) {
        if (available.test(k)) order.push_back(k);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return intensity[a] > intensity[b]; });
    for (const std::size_t k : order) {
        if (!available.test(k)) continue;
        made.push_back({OutputPeak<Attribute>{spectrumIndex, mz[k], intensity[k],
                                              k < attribute.size() ? attribute[k] : Attribute{}}});
        const double u = tolerance(mz[k]);
        std::size_t low = k;
        while (low > 0 && mz[low - 1] >= mz[k] - u) --low;
        std::size_t high = k;
        while (high + 1 < n && mz[high + 1] <= mz[k] + u) ++high;
        for (std::size_t j = low; j <= high; ++j) available.clear(j);
    }
    VEXO_LOG_TRACE(logger) << " startNewClusters2() made " << made.size() - before << " new clusters.";
}

/// One tracing run at a time per object; separate objects may run on separate threads.
template <class Attribute>
class ZorStyleClustering {
public:
    using Spectrum = InputSpectrum<Attribute>;
    using Peak = OutputPeak<Attribute>;
    using Cluster = std::vector<Peak>;
    using Batch = std::vector<Cluster>;
    using Tolerance = std::function<double(double)>;
    using Source = std::function<std::unique_ptr<Spectrum>()>;
    using Sink = std::function<void(Batch&&)>;

    ZorStyleClustering() : logger_(logging::Logger::getLogger("vexo.algorithm.ZorStyleClustering")) {}

    /// Traces the spectra of `source` until it returns null, then finishes every open cluster.
    /// Finished clusters of at least `minClusterSize` peaks go to `sink` (called before every
    /// spectrum after the first and once at the end, also with empty batches); smaller ones are
    /// dropped. A cluster survives `maxNumMissingSpectra` spectra without a peak. Empty functions
    /// throw std::bad_function_call; an exception of the source or the sink leaves at once and
    /// the open clusters are discarded.
    void run(Tolerance tolerance, std::uint64_t minClusterSize, std::uint64_t maxNumMissingSpectra, Source source,
             Sink sink) {
        tolerance_ = std::move(tolerance);
        minClusterSize_ = minClusterSize;
        maxMissing_ = maxNumMissingSpectra;
        finishedCount_ = 0;
        clearOpen();
        try {
            std::uint64_t i = 0;
            std::unique_ptr<Spectrum> spectrum;
            while (true) {
                spectrum.reset();
                spectrum = source();
                if (!spectrum) break;
                VEXO_LOG_TRACE(logger_) << "Spectrum #" << i << " @ RT = " << spectrum->retentionTime
                                        << ": #peaks = " << spectrum->mz.size();
                if (i == 0) {
                    available_.reset(spectrum->mz.size());
                    adopt(*spectrum, 0);
                } else {
                    finishClusters(i, sink);
                    extendClusters(*spectrum, i);
                }
                ++i;
            }
            finishClusters(i + 12345, sink, true);
        } catch (...) {
            clearOpen();
            throw;
        }
        clearOpen();
    }

    /// Passes on (or drops) every open cluster whose last peak lies more than
    /// maxNumMissingSpectra + 1 spectra before `current`, or every cluster with `all`, then
    /// calls the sink with the batch.
    void finishClusters(std::uint64_t current, const Sink& sink, bool all = false) {
        Batch batch;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < open_.size(); ++i) {
            OpenCluster& c = open_[i];
            const std::uint64_t last = c.peaks.back().spectrumIndex;
            // current > last always holds: no cluster holds a peak of the spectrum about to be matched.
            if (all || current - last - 1 > maxMissing_) {
                if (c.peaks.size() >= minClusterSize_) {
                    batch.push_back(std::move(c.peaks));
                    ++finishedCount_;
                }
            } else {
                if (kept != i) open_[kept] = std::move(c);
                ++kept;
            }
        }
        open_.resize(kept);
        VEXO_LOG_TRACE(logger_) << " number of finished clusters = " << finishedCount_;
        sink(std::move(batch));
    }

    /// Matches one spectrum (index `s`) against the open clusters, oldest first, then starts
    /// clusters from the peaks still free.
    void extendClusters(const Spectrum& spectrum, std::uint64_t s) {
        const auto& mz = spectrum.mz;
        const auto& intensity = spectrum.intensity;
        available_.reset(mz.size());
        // A cluster's window depends on its own peaks only, which no other cluster changes:
        // all windows are found before any cluster takes a peak.
        windows_.resize(open_.size());
        for (std::size_t i = 0; i < open_.size(); ++i) {
            const WeightedSums& w = open_[i].sums;
            const double mean = w.yx / w.y;
            const double t = tolerance_(mean);
            windows_[i] = {static_cast<std::size_t>(std::lower_bound(mz.begin(), mz.end(), mean - t) - mz.begin()),
                           static_cast<std::size_t>(std::lower_bound(mz.begin(), mz.end(), mean + t) - mz.begin())};
        }
        for (std::size_t i = 0; i < open_.size(); ++i) {
            const auto [first, last] = windows_[i];
            std::size_t best = last;
            for (std::size_t j = first; j < last; ++j) {
                if (available_.test(j) && (best == last || intensity[j] > intensity[best])) best = j;
            }
            if (best == last) continue;
            OpenCluster& cluster = open_[i];
            cluster.peaks.push_back(Peak{s, mz[best], intensity[best],
                                         best < spectrum.attribute.size() ? spectrum.attribute[best] : Attribute{}});
            cluster.sums.add(cluster.peaks.back());
            for (std::size_t j = first; j < last; ++j) available_.clear(j);
        }
        adopt(spectrum, s);
    }

    /// Clusters passed on since the start of the run.
    std::uint64_t finishedCount() const { return finishedCount_; }

private:
    /// Intensity-weighted m/z sums of one open cluster, added peak by peak in the cluster's
    /// order: the same values a pass over its peaks gives, without a pass for each spectrum.
    struct WeightedSums {
        double yx = 0.0;
        double y = 0.0;

        void add(const Peak& p) {
            yx += static_cast<double>(p.intensity) * p.mz;
            y += static_cast<double>(p.intensity);
        }
    };

    struct OpenCluster {
        Cluster peaks;
        WeightedSums sums;
    };

public:
    /// The open clusters, oldest first.
    const std::vector<OpenCluster>& openClusters() const { return open_; }

private:
    /// Starts clusters from the free peaks of spectrum `s` and appends them with their sums.
    void adopt(const Spectrum& spectrum, std::uint64_t s) {
        made_.clear();
        startNewClusters2(spectrum.mz, spectrum.intensity, spectrum.attribute, available_, tolerance_, s, logger_,
                          made_, order_);
        for (Cluster& c : made_) {
            OpenCluster& o = open_.emplace_back();
            for (const Peak& p : c) o.sums.add(p);
            o.peaks = std::move(c);
        }
    }

    void clearOpen() {
        open_.clear();
        made_.clear();
    }

    logging::Logger logger_;
    Tolerance tolerance_;
    std::uint64_t minClusterSize_ = 0;
    std::uint64_t maxMissing_ = 0;
    std::uint64_t finishedCount_ = 0;
    std::vector<OpenCluster> open_;                             ///< oldest first
    std::vector<std::pair<std::size_t, std::size_t>> windows_;  ///< [first, last) peak positions per open cluster
    std::vector<Cluster> made_;
    std::vector<std::size_t> order_;
    AvailabilitySet available_;
};

}  // namespace vexo::algorithm::clustering
