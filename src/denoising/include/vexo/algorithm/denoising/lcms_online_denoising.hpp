/*
 * Each submission goes to the front of parallel ring buffers, so position 0 is the newest
 * spectrum. Once 2n+1 spectra are present, the one n places back is tested for random peaks and
 * its surviving row indices are stored. After n more submissions those rows are compared with the
 * surviving rows of the neighbours, and the result is emitted. Each emission writes one peak list,
 * one retention time and one noise record, which keeps the three outputs parallel. A series must
 * end with finalProcessing, which flushes the waiting spectra and resets the state.
 */
#pragma once
// Online denoising of LC-MS line spectra: spectra are submitted one at a time in
// acquisition order and emitted, in the same order, without the peaks that are
// random with respect to the neighbouring spectra or isolated from the
// non-random peaks of the neighbours. Only 3n+1 spectra are kept in memory.

#include "vexo/algorithm/denoising/noise_statistics.hpp"
#include "vexo/algorithm/denoising/peak_tests.hpp"
#include "vexo/datastructures/table/table.hpp"
#include "vexo/datastructures/table/tags.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"

#include <boost/circular_buffer.hpp>

#include <algorithm>
#include <cstdint>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace vexo::algorithm {

/// How the denoiser reads and builds peak lists (m/z ascending). A peak-list type
/// provides a specialisation with:
///   static std::span<const double> mz(const PeakList&);
///   static const auto& intensity(const PeakList&);   // indexable
///   static PeakList selectRows(const PeakList&, const std::vector<std::uint64_t>& rows);
template <class PeakList>
struct PeakListAccess;

/// Column tables with MZ (double) and Intensity columns, such as the line-spectrum
/// peak list (MZ, Index, Intensity). Selected rows keep every column.
template <class... Attrs>
struct PeakListAccess<TableC<Attrs...>> {
    using Table = TableC<Attrs...>;
    // The span does not own the values, so the table must outlive it.
    static std::span<const double> mz(const Table& t) { return t.template getColumn<tags::MZ>(); }
    static const auto& intensity(const Table& t) { return t.template getColumn<tags::Intensity>(); }
    // Each column is cut with the same row list, so the values of one peak stay together.
    static Table selectRows(const Table& t, const std::vector<std::uint64_t>& rows) {
        return std::apply([&rows](const auto&... columns) { return Table(pick(columns, rows)...); }, t.columns());
    }

private:
    template <class T>
    static std::vector<T> pick(const std::vector<T>& column, const std::vector<std::uint64_t>& rows) {
        // Copies in the order of `rows`: column {5, 6, 7, 8} with rows {1, 3} gives {6, 8}.
        // Ascending rows therefore keep m/z ascending. Row indices are not range-checked.
        std::vector<T> out;
        out.reserve(rows.size());
        for (const auto r : rows) out.push_back(column[r]);
        return out;
    }
};

// Between submissions, entry q of indicesNonRandomPeaks_ belongs to spectra_[q + n], because a
// spectrum is tested when it is n places from the front. The isolation step relies on this offset,
// so both buffers must advance together.
template <class PeakList, class RetentionTime, class PeaksOut, class RetentionTimesOut, class NoiseOut,
          class LoggerT = logging::Logger>
class LCMSOnlineDenoising {
    using Access = PeakListAccess<PeakList>;
    using Rows = std::vector<std::uint64_t>;

public:
    LCMSOnlineDenoising(LoggerT logger, std::uint32_t nNeighborsOnEachSide, double minDistanceRatio,
                        double intensityFactor, double isolationTolerance, PeaksOut peaksOut,
                        RetentionTimesOut retentionTimesOut, NoiseOut noiseOut)
        : logger_(std::move(logger)),
          nNeighborsOnEachSide_(nNeighborsOnEachSide),
          minDistanceRatio_(minDistanceRatio),
          intensityFactor_(intensityFactor),
          isolationTolerance_(isolationTolerance),
          peaksOut_(peaksOut),
          retentionTimesOut_(retentionTimesOut),
          noiseOut_(noiseOut) {
        // A circular_buffer starts with capacity zero and would drop each push, so the capacities
        // must be set before the first submit.
        init();
    }

    /// (Re)initialisation: empty buffers, no emitted spectra, a fresh noise sample.
    void init() {
        const std::size_t n = nNeighborsOnEachSide_;
        // Zero neighbours is logged, not refused, and processing goes on.
        if (n < 1) log(logging::Level::ERROR, "nNeighborsOnEachSide not >= 1 but ", n);
        spectra_.clear();
        retentionTimes_.clear();
        indexSpectra_.clear();
        indicesNonRandomPeaks_.clear();
        // The isolation step works on position 2n and needs neighbours up to position 3n, hence
        // 3n+1 entries.
        spectra_.set_capacity(3 * n + 1);
        retentionTimes_.set_capacity(3 * n + 1);
        indexSpectra_.set_capacity(3 * n + 1);
        // One row list for the spectrum under isolation test and n on each side.
        indicesNonRandomPeaks_.set_capacity(2 * n + 1);
        nEmittedSpectra_ = 0;
        noiseIntensityStatistics_.reset();
    }

    void submit(const PeakList& peaks, RetentionTime retentionTime) {
        const std::size_t n = nNeighborsOnEachSide_;
        trace("\n\n************************ submit ***************************");
        // Numbering restarts at 0 for each series. The number, unlike the buffer position, never
        // changes while the spectrum is held.
        const std::int32_t next = indexSpectra_.empty() ? 0 : indexSpectra_.front() + 1;
        spectra_.push_front(peaks);
        retentionTimes_.push_front(retentionTime);
        indexSpectra_.push_front(next);

        if (spectra_.size() < 2 * n + 1) {
            trace("case 1");
            return;
        }
        // True once per series, when the newest index is 2n. With n = 2 that is the fifth
        // submission.
        if (static_cast<std::size_t>(indexSpectra_[n]) == n) {
            trace("case 2");
            // Visits positions 2n down to n, for n = 2 the positions 4, 3, 2. The oldest spectra
            // have no full set of older neighbours and had to wait for this moment. Going from old
            // to new keeps the emission order.
            for (std::size_t p = 2 * n + 1; p-- > n;) randomPeakIndentification(p, false);
        } else {
            trace("case 3");
            // The window has moved by one, so just the spectrum at position n is new to the test.
            randomPeakIndentification(n, false);
        }
    }

    /// Emits every buffered spectrum not yet emitted, then starts afresh.
    void finalProcessing() {
        const std::size_t n = nNeighborsOnEachSide_;
        trace("\nfinalProcessing :");
        if (!spectra_.empty()) {
            const auto c = static_cast<std::int64_t>(indexSpectra_.front());
            // The oldest spectrum still waiting has index nEmittedSpectra_ and so sits at position
            // c - nEmittedSpectra_. With n = 2 and seven spectra, c is 6, three are out, and p
            // runs 3, 2, 1, 0. The signed type lets the loop end below zero.
            for (std::int64_t p = c - static_cast<std::int64_t>(nEmittedSpectra_); p >= 0; --p) {
                // For n = 2 this takes at least seven spectra. In a shorter series the waiting
                // spectra are emitted whole.
                if (c > static_cast<std::int64_t>(2 * n + 1)) {
                    randomPeakIndentification(static_cast<std::size_t>(p), true);
                } else {
                    emitAllPeaks(static_cast<std::size_t>(p));
                }
            }
        }
        init();
    }

    // Counts since the last init, so it is 0 again after finalProcessing.
    std::uint64_t emittedSpectra() const { return nEmittedSpectra_; }
    const NoiseIntensityStatistics& noiseIntensityStatistics() const { return noiseIntensityStatistics_; }

private:
    /// The m/z values of a spectrum's selected rows, read in place.
    struct SelectedMz {
        // Both members refer into the ring buffers, so a SelectedMz must not be used after the
        // next push or clear.
        std::span<const double> mz;
        const Rows* rows;
        std::size_t size() const { return rows->size(); }
        // i counts selected peaks, not rows: with rows {2, 5}, index 1 reads mz[5].
        double operator[](std::size_t i) const { return mz[(*rows)[i]]; }
    };

    void randomPeakIndentification(std::size_t p, bool final) {
        trace("randomPeakIndentification for buffer_index ", p);
        std::vector<std::span<const double>> neighbours;
        valueRangesOfNeighboringSpectraMz(p, neighbours);
        Rows nonRandom;
        // Besides filling nonRandom, this call feeds the shared noise statistics, so the order in
        // which spectra are tested affects later results.
        identifyNonRandomPeaks(Access::mz(spectra_[p]), Access::intensity(spectra_[p]), neighbours, minDistanceRatio_,
                               intensityFactor_, noiseIntensityStatistics_, nonRandom);
        // Trace arguments are evaluated even when tracing is off, and max_element on an empty list
        // would give an end iterator that must not be dereferenced.
        if (!nonRandom.empty()) {
            trace("randomPeakId, buffer_index, nonRandomPeaks.size(), max, ", p, " ", nonRandom.size(), " ",
                  *std::max_element(nonRandom.begin(), nonRandom.end()));
        }
        submitForIsolationAnalysis(p, nonRandom, final);
    }

    // Decides by the number d of stored row lists. With n = 2, the fifth submission makes d = 1,
    // 2, 3: s0 and s1 are emitted, s2 is held. The sixth holds s3 (d = 4). The seventh stores s4
    // (d = 5), and s2 is tested for isolation and emitted. From then on d stays at 5 and each
    // submission releases one spectrum.
    void submitForIsolationAnalysis(std::size_t p, const Rows& nonRandom, bool final) {
        const std::size_t n = nNeighborsOnEachSide_;
        trace("submitForIsolationAnalysis spectra_buffer_index ", p, " indexSpectrum ", indexSpectra_[p],
              " nonRandomPeaks.size() ", nonRandom.size());
        // When the buffer is full this discards the oldest list, which is no longer needed by any
        // later window.
        indicesNonRandomPeaks_.push_front(nonRandom);
        const std::size_t d = indicesNonRandomPeaks_.size();
        // The first n spectra have too few older neighbours for the isolation test and go out
        // after the random-peak test alone.
        if (d <= n) {
            trace("SFIA case 1");
            emitPeaks(p, nonRandom);
        } else if (final) {
            // At the end of a series too few newer neighbours remain, so the isolation test is
            // left out. The q + n offset no longer holds during this flush, but this branch does
            // not use it.
            trace("SFIA case 2");
            emitPeaks(p, nonRandom);
        } else if (d < 2 * n + 1) {
            trace("SFIA case 3");
        } else {
            // List n is the middle of the 2n+1 lists, and by the offset it belongs to spectrum 2n.
            const SelectedMz selected = mzRangeForSelectedPeaksFromASpectrum(2 * n, n);
            std::vector<SelectedMz> neighbours;
            mzRangesOfNeighboringSpectraForSelectedPeaks(n, neighbours);
            Rows kept, isolated;
            separateIsolatedPeaks(selected, neighbours, isolationTolerance_, kept, isolated);
            trace("SFIA case 4");
            emitMetaIndexedPeaks(2 * n, n, kept);
        }
    }

    // The window shifts inwards at the buffer ends. With n = 2 and five spectra, position 4 gets
    // {0, 1, 2, 3} and position 2 gets {0, 1, 3, 4}.
    void valueRangesOfNeighboringSpectraMz(std::size_t p, std::vector<std::span<const double>>& ranges) {
        const std::size_t n = nNeighborsOnEachSide_;
        if (spectra_.size() < 2 * n + 1) {
            VEXO_THROW(std::invalid_argument("spectra.size() must be at least 2*nNeighbors+1"));
        }
        indicesForNeighbors(p, spectra_.size(), n, positions_);
        ranges.clear();
        for (const auto q : positions_) ranges.push_back(Access::mz(spectra_[q]));
    }

    void mzRangesOfNeighboringSpectraForSelectedPeaks(std::size_t p, std::vector<SelectedMz>& ranges) {
        const std::size_t n = nNeighborsOnEachSide_;
        if (indicesNonRandomPeaks_.size() < 2 * n + 1) {
            VEXO_THROW(std::invalid_argument("indexNonRandomPeaks.size() must be at least 2*nNeighbors+1"));
        }
        indicesForNeighbors(p, indicesNonRandomPeaks_.size(), n, positions_);
        ranges.clear();
        for (const auto q : positions_) {
            // Adding n turns a row-list position into the position of its spectrum.
            ranges.push_back(mzRangeForSelectedPeaksFromASpectrum(static_cast<std::size_t>(q) + n, q));
        }
    }

    SelectedMz mzRangeForSelectedPeaksFromASpectrum(std::size_t s, std::size_t q) {
        const Rows& rows = indicesNonRandomPeaks_[q];
        trace("mzRangeForSelectedPeaksFromASpectrum: indexSpectra[", s, "] = ", indexSpectra_[s]);
        trace("range size = ", rows.size(), " indexSpectrum ", s, " indexPeakIndices ", q);
        if (!rows.empty()) {
            trace("max indicesNonRandomPeaks[indexPeakIndices] ", *std::max_element(rows.begin(), rows.end()));
        }
        trace("spectra[indexSpectrum].size() ", Access::mz(spectra_[s]).size());
        return SelectedMz{Access::mz(spectra_[s]), &rows};
    }

    void emitAllPeaks(std::size_t p) {
        trace("emitAllPeaks indexSpectra[", p, "] = ", indexSpectra_[p]);
        *peaksOut_ = spectra_[p];
        ++peaksOut_;
        emitRetentionTime(p);
        emitNoiseIntensityDistributionProperties();
        ++nEmittedSpectra_;
    }

    void emitPeaks(std::size_t p, const Rows& rows) {
        trace("emitPeaks indexSpectra[", p, "] = ", indexSpectra_[p]);
        *peaksOut_ = Access::selectRows(spectra_[p], rows);
        ++peaksOut_;
        emitRetentionTime(p);
        emitNoiseIntensityDistributionProperties();
        ++nEmittedSpectra_;
    }

    // k holds positions within the stored selection, not rows of the spectrum, so they are
    // translated first. Selection {2, 5, 9} with k = {0, 2} gives rows {2, 9}.
    void emitMetaIndexedPeaks(std::size_t s, std::size_t q, const Rows& k) {
        emitRetentionTime(s);
        trace("emitMetaIndexedPeaks: ", " indexSpectra[", s, "] = ", indexSpectra_[s]);
        const Rows& selection = indicesNonRandomPeaks_[q];
        Rows rows;
        rows.reserve(k.size());
        for (const auto ki : k) rows.push_back(selection[ki]);
        *peaksOut_ = Access::selectRows(spectra_[s], rows);
        ++peaksOut_;
        emitNoiseIntensityDistributionProperties();
        ++nEmittedSpectra_;
    }

    void emitRetentionTime(std::size_t p) {
        *retentionTimesOut_ = retentionTimes_[p];
        ++retentionTimesOut_;
    }

    // Takes the statistics as they are at emission. After the isolation test they also include
    // samples from the n spectra tested since this one.
    void emitNoiseIntensityDistributionProperties() {
        *noiseOut_ = noiseIntensityStatistics_.properties();
        ++noiseOut_;
    }

    template <class... Args>
    void log(logging::Level::type level, const Args&... args) const {
        // Checked before formatting, so disabled messages build no string.
        if (!logger_.isEnabled(level)) return;
        std::ostringstream os;
        (os << ... << args);
        logger_.write(level, os.str());
    }
    template <class... Args>
    void trace(const Args&... args) const {
        log(logging::Level::TRACE, args...);
    }

    LoggerT logger_;
    std::uint32_t nNeighborsOnEachSide_;
    // A peak is non-random when the median second-nearest distance exceeds this many times the
    // median nearest one. At 8, a nearest median of 0.01 needs a second above 0.08.
    double minDistanceRatio_;
    // Multiplies the 0.95 noise quantile; a random peak above the product is kept. Quantile 100
    // and factor 2 keep intensities above 200.
    double intensityFactor_;
    // Largest m/z distance to a neighbour's peak that still counts as a partner, limit included.
    double isolationTolerance_;
    boost::circular_buffer<PeakList> spectra_;
    boost::circular_buffer<RetentionTime> retentionTimes_;
    boost::circular_buffer<std::int32_t> indexSpectra_;
    boost::circular_buffer<Rows> indicesNonRandomPeaks_;
    std::uint64_t nEmittedSpectra_ = 0;
    PeaksOut peaksOut_;
    RetentionTimesOut retentionTimesOut_;
    NoiseOut noiseOut_;
    NoiseIntensityStatistics noiseIntensityStatistics_;
    // Scratch list shared by the two neighbour functions and overwritten by each call.
    Rows positions_;
};

}  // namespace vexo::algorithm
