/*
 * Finds, in a range of LC-MS spectra, the peaks that match known reference masses and can serve as
 * calibrants. checkRefMZListsForPrimaryCalibration retries with looser rules and hands each
 * attempt to selectBestReferenceList, which runs findCalibrantsForList once per reference list and
 * keeps the list with the most calibrants. Inside one list, peaks are matched spectrum by
 * spectrum, a run of neighbouring spectra is chosen, and scattered or rare calibrants are emptied.
 * Position k in a reference list, in the per-spectrum calibrants and in the selected tables means
 * the same reference mass, so tables are emptied but not removed.
 */
#include "vexo/algorithm/lcms-calibration/calibrant_search.hpp"

#include "vexo/nupf/vocabulary/algorithm_callback.hpp"

#include <vexo/diag/stack_trace.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vexo::algorithm::lcms_calibration {
namespace {

// Share of another peak's intensity used when two peaks compete for one window; see
// matchToleranceWindows.
constexpr double kMatchFactor = 0.8;
// Fraction of a spectrum's strongest unsaturated match that its other matches must exceed.
constexpr double kRelativeThreshold = 0.01;
// Fraction of the dominant spectrum's intensity at which the range around it stops growing.
constexpr double kDominantThreshold = 0.05;
constexpr double kMaxStdErrorPpm = 5.0;
// Marks a statistic that could not be computed. Comparisons such as > with NaN are false, so a
// limit check does not reject such a value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The retention time goes into the fourth column, which toCalibrantTraces later reads back as
// RtOrStdError.
void appendPeak(CalibrantPeakTable& table, const CalibrantPeak& peak) {
    table.push_back(peak.mz, peak.index, peak.intensity, peak.rt);
}

// Empties the tables but keeps their number, so positions still line up with the reference list.
void clearEntries(SelectedCalibrants& selected) {
    for (auto& entry : selected) entry.clear();
}

// Spreads one spectrum's calibrants over the per-reference tables. The spectrum number is recorded
// even if it contributes no peak. Calling this in ascending spectrum order keeps the rows of each
// table in that order too.
void appendSpectrum(std::size_t spectrum, const std::vector<SpectrumCalibrants>& spectrumCalibrants,
                    std::vector<std::size_t>& selectedIndices, SelectedCalibrants& selected) {
    selectedIndices.push_back(spectrum);
    if (spectrum >= spectrumCalibrants.size()) return;
    for (const auto& [position, peak] : spectrumCalibrants[spectrum]) {
        if (position < selected.size()) appendPeak(selected[position], peak);
    }
}

// The two vectors are parallel: element i of both describes the same accepted spectrum. On a
// mismatch the callers return before touching their outputs.
bool sameLengths(const logging::Logger& logger, const std::vector<double>& basePeakIntensities,
                 const std::vector<std::size_t>& spectrumIndices) {
    if (basePeakIntensities.size() == spectrumIndices.size()) return true;
    VEXO_LOG_ERROR(logger) << "internal error with the selection of calibrant peaks"
                           << " basePeakIntensitiesOfCalibrationSpectra.size() " << basePeakIntensities.size()
                           << " does not match indicesOfCalibrationSpectra.size() " << spectrumIndices.size();
    return false;
}

struct WeightedStatistics {
    double meanMz = kNaN;
    double meanIndex = kNaN;
    double maxIntensity = kNaN;
    double stdError = kNaN;
};

// Intensity-weighted means over the peaks collected for one reference mass. An empty table yields
// NaN in all fields.
WeightedStatistics weightedStatistics(const CalibrantPeakTable& entry) {
    WeightedStatistics s;
    if (entry.empty()) return s;
    const auto& mz = entry.getColumn<tags::MZ>();
    const auto& index = entry.getColumn<tags::Index>();
    const auto& intensity = entry.getColumn<tags::Intensity>();
    double sumW = 0.0, sumMz = 0.0, sumIndex = 0.0, maxI = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < entry.size(); ++i) {
        const double w = intensity[i];
        sumW += w;
        sumMz += w * mz[i];
        sumIndex += w * index[i];
        maxI = std::max(maxI, w);
    }
    s.meanMz = sumMz / sumW;
    s.meanIndex = sumIndex / sumW;
    s.maxIntensity = maxI;
    // weightedVarianceOfMean throws for fewer than two values, so a single peak keeps a NaN error
    // and thereby passes the limit in checkOfSC.
    if (entry.size() >= 2) s.stdError = std::sqrt(weightedVarianceOfMean(mz, intensity));
    return s;
}

/// The calibrants of one spectrum that pass the per-spectrum rules, with its strongest
/// unsaturated match; false when the spectrum gives no calibrants.
bool acceptSpectrumMatches(const CalibrantPeakTable& matches, double rt, const CalibrantSearchSettings& settings,
                           SpectrumCalibrants& accepted, double& maxIntensity) {
    // Row k of matches must belong to reference k, which holds because the caller asks for a
    // filler row on each miss.
    const auto& intensity = matches.getColumn<tags::Intensity>();
    maxIntensity = 0.0;
    // Saturated peaks are left out here, otherwise a clipped signal would raise the relative
    // threshold and push out usable weaker matches.
    for (float i : intensity) {
        if (i < settings.saturationIntensity) maxIntensity = std::max(maxIntensity, static_cast<double>(i));
    }
    // The larger of the relative and the absolute limit applies. With a maximum of 50000 the
    // relative limit is 500: a setting of 100 leaves 500 in force, a setting of 1000 replaces it.
    // The limit is at least 0, so the strict comparison below drops filler rows of intensity 0.
    double threshold = kRelativeThreshold * maxIntensity;
    if (threshold <= settings.intensityThreshold) threshold = settings.intensityThreshold;
    for (std::size_t k = 0; k < matches.size(); ++k) {
        if (threshold < intensity[k] && intensity[k] < settings.saturationIntensity) {
            accepted[k] = CalibrantPeak{matches.value<tags::MZ>(k), matches.value<tags::Index>(k), intensity[k], rt};
        }
    }
    // On false, accepted may already hold a few entries, and the caller has to clear them. The
    // extra empty check matters when the configured minimum is 0.
    return accepted.size() >= settings.minimalNumberOfCalibrants && !accepted.empty();
}

// Tells whether the most intense peak of the spectrum lies in one of the reference windows, both
// bounds included. The peak list must not be empty, since the maximum is dereferenced by position;
// findCalibrantsForList skips empty spectra first.
bool basePeakInWindows(const PeakList& peaks, const std::vector<ToleranceWindow>& windows) {
    const auto& intensity = peaks.getColumn<tags::Intensity>();
    const auto base = std::max_element(intensity.begin(), intensity.end());
    const double mz = peaks.value<tags::MZ>(static_cast<std::size_t>(base - intensity.begin()));
    return std::any_of(windows.begin(), windows.end(),
                       [mz](const ToleranceWindow& w) { return w.first <= mz && mz <= w.second; });
}

}  // namespace

// Turns a retention time window into an inclusive pair of spectrum indices by binary search, so
// rtColumn must be in ascending order. With times 1, 2, 3, 4 and the window 1.5 to 3.5 the result
// is {1, 2}. On false, range is left unchanged.
bool findCalibrantSpectraRange(const logging::Logger& logger, std::span<const float> rtColumn,
                               std::pair<double, double> window, SpectrumRange& range) {
    if (rtColumn.empty()) return false;
    const auto [start, end] = window;
    if (start > end) {
        VEXO_LOG_ERROR(logger) << "RTStart " << start << " must be < RTEnd " << end;
        return false;
    }
    const auto notWithin = [&logger] {
        VEXO_LOG_ERROR(logger)
            << "No calibrant spectra found because the defined RT window is not within the LCMS time scale";
        return false;
    };
    const auto below = [](float rt, double bound) { return static_cast<double>(rt) < bound; };
    const auto q = std::lower_bound(rtColumn.begin(), rtColumn.end(), start, below);
    const auto r = std::lower_bound(rtColumn.begin(), rtColumn.end(), end, below);
    // No spectrum at or after the start means the window lies behind the last one.
    if (q == rtColumn.end()) return notWithin();
    // The first spectrum at or after the start is already beyond the end, so the window falls
    // between two spectra or before the first one.
    if (static_cast<double>(*q) > end) {
        VEXO_LOG_ERROR(logger)
            << "No calibrant spectra found because the defined RT window is too narrow and doesn't contain a spectrum";
        return false;
    }
    // r is the first spectrum at or after the end. It belongs to the range only if it hits the end
    // exactly, otherwise the one before it is the last inside. If the window outlasts the run, the
    // final spectrum is used.
    auto p = r == rtColumn.end() ? rtColumn.end() - 1 : r;
    if (static_cast<double>(*p) > end) {
        if (p == rtColumn.begin()) return notWithin();
        --p;
    }
    range = {static_cast<std::size_t>(q - rtColumn.begin()), static_cast<std::size_t>(p - rtColumn.begin())};
    return true;
}

// Tries up to four settings, from strict to loose, and stops at the first that gives enough
// calibrants. Dropping the base peak constraint comes before widening the tolerance. Returns the
// index of the chosen list, or refMZLists.size() if all four fail. In that case step is 3, the
// same as for a success on the last attempt, so the return value has to be checked.
std::size_t checkRefMZListsForPrimaryCalibration(const logging::Logger& logger, const LCMSMap& map,
                                                 const SpectrumRange& range,
                                                 const std::vector<std::vector<double>>& refMZLists,
                                                 SelectedCalibrants& selected, std::vector<std::size_t>& indices,
                                                 const CalibrantSearchSettings& settings,
                                                 const MassTolerance& tolerance, int& step) {
    struct Step {
        const char* message;
        double toleranceFactor;
        bool baseConstraint;
    };
    static constexpr Step kSteps[] = {
        {"checkRefMZListsForPrimaryCalibration with base peak constraint and tight tolerance: ", 1.0, true},
        {"not enough calibrants found, doing it again without base peak constraint", 1.0, false},
        {"not enough calibrants found, doing it again with 3*tolerance and base peak constraint", 3.0, true},
        {"not enough calibrants found, doing it again with 3*tolerance and without base peak constraint", 3.0, false},
    };
    std::size_t chosen = refMZLists.size();
    for (int s = 0; s < 4; ++s) {
        VEXO_LOG_INFO(logger) << kSteps[s].message;
        step = s;
        // Scaled from the caller's tolerance on each pass, so the factors do not build up.
        const MassTolerance stepTolerance{tolerance.unit, tolerance.value * kSteps[s].toleranceFactor};
        chosen = selectBestReferenceList(logger, map, range, refMZLists, selected, indices, settings, stepTolerance,
                                         kSteps[s].baseConstraint);
        if (chosen < refMZLists.size() && countCalibrants(selected) >= settings.minimalNumberOfCalibrants) break;
    }
    return chosen;
}

// Returns the index of the list with the most matched references, or refMZLists.size() with both
// outputs empty if the best one stays below the configured minimum.
std::size_t selectBestReferenceList(const logging::Logger& logger, const LCMSMap& map, const SpectrumRange& range,
                                    const std::vector<std::vector<double>>& refMZLists, SelectedCalibrants& selected,
                                    std::vector<std::size_t>& indices, const CalibrantSearchSettings& settings,
                                    const MassTolerance& tolerance, bool baseConstraint) {
    selected.clear();
    indices.clear();
    std::size_t best = refMZLists.size();
    std::size_t bestCount = 0;
    SelectedCalibrants bestSelected;
    std::vector<std::size_t> bestIndices;
    for (std::size_t k = 0; k < refMZLists.size(); ++k) {
        SelectedCalibrants listSelected;
        std::vector<std::size_t> listIndices;
        findCalibrantsForList(logger, map, range, refMZLists[k], listSelected, listIndices, settings, tolerance,
                              baseConstraint);
        const std::size_t n = countCalibrants(listSelected);
        if (n > 0) VEXO_LOG_INFO(logger) << "Reference m/z list # " << k << " gives " << n << " matches";
        // The first list is taken even with no matches, later ones only if strictly better, so a
        // tie goes to the earlier list. Counts of 3, 5 and 5 select index 1.
        if (best == refMZLists.size() || n > bestCount) {
            best = k;
            bestCount = n;
            bestSelected = std::move(listSelected);
            bestIndices = std::move(listIndices);
        }
    }
    if (best == refMZLists.size() || bestCount < settings.minimalNumberOfCalibrants) {
        VEXO_LOG_DEBUG(logger) << "No best reference list could be determined (" << best << ")";
        return refMZLists.size();
    }
    selected = std::move(bestSelected);
    indices = std::move(bestIndices);
    VEXO_LOG_INFO(logger) << "Index of best reference list: " << best;
    // With a configured minimum of 0 a list without any spectra can win, and front() and back()
    // need at least one element.
    if (!indices.empty()) {
        const auto& rt = map.getColumn<tags::RT>();
        VEXO_LOG_INFO(logger) << "Range of calibration spectra: [" << indices.front() << "," << indices.back()
                              << "] idx / [" << rt[indices.front()] << "," << rt[indices.back()] << "] s";
    }
    return best;
}

// Collects per-spectrum matches for one reference list, then reduces them to one range of spectra.
// selected ends up with one table per reference mass, empty where nothing usable was found.
void findCalibrantsForList(const logging::Logger& logger, const LCMSMap& map, const SpectrumRange& range,
                           const std::vector<double>& refMZ, SelectedCalibrants& selected,
                           std::vector<std::size_t>& indices, const CalibrantSearchSettings& settings,
                           const MassTolerance& tolerance, bool baseConstraint) {
    std::vector<ToleranceWindow> windows;
    absoluteToleranceForMass(refMZ, tolerance, windows);
    selected.assign(refMZ.size(), CalibrantPeakTable());
    indices.clear();
    // An unusable range returns here with all tables empty, which counts as zero calibrants.
    if (map.empty() || range.first > range.second || range.second >= map.size()) return;
    // Indexed by the absolute spectrum number, not by the offset from range.first. Slots before
    // the range or for skipped spectra stay empty.
    std::vector<SpectrumCalibrants> spectrumCalibrants(range.second + 1);
    std::vector<double> basePeakIntensities;
    const auto& peakLists = map.getColumn<tags::Peaklist>();
    const auto& rts = map.getColumn<tags::RT>();
    for (std::size_t s = range.first; s <= range.second; ++s) {
        const PeakList& peaks = peakLists[s];
        if (peaks.empty()) continue;
        if (baseConstraint && !basePeakInWindows(peaks, windows)) continue;
        CalibrantPeakTable matches;
        // Filler rows are requested so that the row number equals the reference position.
        matchToleranceWindows(peaks, windows, matches, kMatchFactor, true);
        double maxIntensity = 0.0;
        if (!acceptSpectrumMatches(matches, rts[s], settings, spectrumCalibrants[s], maxIntensity)) {
            // Removes the partial matches of a rejected spectrum, so that its slot reads as having
            // no calibrants.
            spectrumCalibrants[s].clear();
            continue;
        }
        indices.push_back(s);
        basePeakIntensities.push_back(maxIntensity);
        // Runs after the spectrum has been accepted, so the extra calibrant cannot help it reach
        // the minimum, nor does it change the recorded intensity.
        addLowerReferenceCalibrant(logger, peaks, refMZ, tolerance, rts[s], spectrumCalibrants[s],
                                   settings.intensityThreshold, settings.saturationIntensity);
    }
    // indices first gathers all accepted spectra and is then reused as output for the chosen ones.
    // The full list is kept for the fallback below, and the clear is needed because a moved-from
    // vector has unspecified content.
    const std::vector<std::size_t> calibrationSpectra = std::move(indices);
    indices.clear();
    SelectCalibrantsFromDominantRange(logger, basePeakIntensities, calibrationSpectra, indices, spectrumCalibrants,
                                      settings, selected);
    // The scatter check goes first so that a table it empties no longer raises the largest size
    // used by the frequency check.
    checkOfSC(logger, selected, refMZ);
    freqCheckOfSC(logger, selected, settings.minimalFrequencyOfCalibrants);
    // Fallback when the range around the strongest spectrum leaves too few references: other runs
    // from the same accepted spectra are tried.
    if (countCalibrants(selected) < settings.minimalNumberOfCalibrants) {
        selectCalibrantsFromConnectedRanges(logger, basePeakIntensities, calibrationSpectra, settings, refMZ, indices,
                                            spectrumCalibrants, selected);
    }
}

// Picks at most one peak per window and appends the results in window order. Peaks must be sorted
// by ascending m/z for the binary search. The last column is written as 0 because the retention
// time is not known here.
void matchToleranceWindows(const PeakList& peaks, const std::vector<ToleranceWindow>& windows, CalibrantPeakTable& out,
                           double factor, bool emptyRowForMiss) {
    const auto& mz = peaks.getColumn<tags::MZ>();
    const auto& intensity = peaks.getColumn<tags::Intensity>();
    for (const auto& [low, high] : windows) {
        const auto first = static_cast<std::size_t>(std::lower_bound(mz.begin(), mz.end(), low) - mz.begin());
        if (first == mz.size() || !(mz[first] < high)) {
            if (emptyRowForMiss) out.push_back(0.0, 0.0, 0.0f, 0.0);
            continue;
        }
        const double centre = (low + high) / 2;
        std::size_t choice = first;
        for (std::size_t c = first + 1; c < mz.size() && mz[c] <= high; ++c) {
            const double ic = intensity[c];
            const double ichoice = intensity[choice];
            const double dc = std::abs(mz[c] - centre);
            const double dchoice = std::abs(mz[choice] - centre);
            // A clearly stronger peak wins regardless of distance, a comparable one only if it is
            // closer to the centre or equally close and stronger. With factor 0.8 and a current
            // choice of 100, a peak of 130 wins outright (104 > 100), one of 90 needs to be
            // closer, and one of 70 is refused.
            if (ic * factor > ichoice || (ic > factor * ichoice && (dc < dchoice || (dc == dchoice && ic > ichoice)))) {
                choice = c;
            }
        }
        out.push_back(mz[choice], peaks.value<tags::Index>(choice), intensity[choice], 0.0);
    }
}

// Tries to add the reference just below the lowest one found. It skips the relative threshold, so
// a weak peak can still enter, but its mass error must fit the errors of the calibrants already
// accepted.
bool addLowerReferenceCalibrant(const logging::Logger&, const PeakList& peaks, const std::vector<double>& refMZ,
                                const MassTolerance& tolerance, double rt, SpectrumCalibrants& calibrants,
                                double intensityThreshold, double saturationIntensity) {
    // Position 0 has no lower neighbour, and the subtraction below would wrap around.
    if (calibrants.empty() || calibrants.begin()->first == 0) return false;
    const std::size_t lower = calibrants.begin()->first - 1;
    std::vector<ToleranceWindow> window;
    absoluteToleranceForMass({refMZ[lower]}, tolerance, window);
    CalibrantPeakTable match;
    matchToleranceWindows(peaks, window, match, kMatchFactor, true);
    // Row 0 exists even without a match, since a filler row was requested. Its intensity of 0
    // fails any positive threshold.
    const double intensity = match.value<tags::Intensity>(0);
    if (intensity < intensityThreshold || intensity > saturationIntensity) return false;
    double sumDeviation = 0.0;
    for (const auto& [position, peak] : calibrants) sumDeviation += std::abs(peak.mz - refMZ[position]);
    const double meanDeviation = sumDeviation / static_cast<double>(calibrants.size());
    const double measured = match.value<tags::MZ>(0);
    // The error must be below three times the mean absolute error. If the accepted calibrants are
    // off by 0.001 and 0.003, the mean is 0.002 and the new one must be off by less than 0.006. A
    // mean of exactly 0 admits nothing.
    if (!(3 * meanDeviation > std::abs(refMZ[lower] - measured))) return false;
    calibrants[lower] = CalibrantPeak{measured, match.value<tags::Index>(0), match.value<tags::Intensity>(0), rt};
    return true;
}

// Starts at the strongest unsaturated spectrum and grows the range to both sides while spectra are
// adjacent and strong enough. All peaks of that range are then appended. If no range qualifies,
// the outputs stay as they were passed in.
void SelectCalibrantsFromDominantRange(const logging::Logger& logger, const std::vector<double>& basePeakIntensities,
                                       const std::vector<std::size_t>& spectrumIndices,
                                       std::vector<std::size_t>& selectedIndices,
                                       const std::vector<SpectrumCalibrants>& spectrumCalibrants,
                                       const CalibrantSearchSettings& settings, SelectedCalibrants& selected) {
    if (spectrumIndices.empty() && basePeakIntensities.empty()) return;
    if (!sameLengths(logger, basePeakIntensities, spectrumIndices)) return;
    const std::size_t n = spectrumIndices.size();
    const auto minimalRun = static_cast<std::int64_t>(settings.minimalNumberOfMatchingSpectra);
    // Keep the spectra that belong to a long enough run of consecutive spectrum indices.
    std::vector<bool> kept(n, false);
    // For spectra 10, 11, 12, 20 and a minimum of 3, the first three are kept and 20 is dropped.
    for (std::size_t begin = 0; begin < n;) {
        std::size_t end = begin + 1;
        while (end < n && spectrumIndices[end] == spectrumIndices[end - 1] + 1) ++end;
        if (static_cast<std::int64_t>(end - begin) >= minimalRun)
            std::fill(kept.begin() + begin, kept.begin() + end, true);
        begin = end;
    }
    // The value n stands for none found yet. The strict comparison below lets the earliest of
    // equally strong spectra win.
    std::size_t dominant = n;
    for (std::size_t i = 0; i < n; ++i) {
        const double b = basePeakIntensities[i];
        if (kept[i] && b < settings.saturationIntensity && b > 0 &&
            (dominant == n || b > basePeakIntensities[dominant])) {
            dominant = i;
        }
    }
    if (dominant == n) return;
    const double threshold = kDominantThreshold * basePeakIntensities[dominant];
    VEXO_LOG_TRACE(logger) << "metaIndex... " << dominant << " index of dominant spectrum "
                           << spectrumIndices[dominant];
    VEXO_LOG_TRACE(logger) << "MaxIntensityOfCalibrants " << basePeakIntensities[dominant] << " threshold " << threshold
                           << " saturationIntensity " << settings.saturationIntensity;
    const auto joins = [&](std::size_t a, std::size_t b) {
        return kept[b] && spectrumIndices[b] == spectrumIndices[a] + 1;
    };
    std::size_t first = dominant, last = dominant;
    while (first > 0 && joins(first - 1, first) && kept[first - 1] && basePeakIntensities[first - 1] >= threshold)
        --first;
    while (last + 1 < n && joins(last, last + 1) && basePeakIntensities[last + 1] >= threshold) ++last;
    VEXO_LOG_TRACE(logger) << "SelectCalibrantsFromDominantRange: metaIndexFirst, Last, indexFirst, Last " << first
                           << " " << last << " " << spectrumIndices[first] << " " << spectrumIndices[last];
    // The run was long enough before, but the intensity limit may have shortened it. Intensities
    // 3, 100, 40, 4 give a threshold of 5 and leave two spectra, too few for a minimum of 3.
    if (static_cast<std::int64_t>(last - first + 1) < minimalRun) {
        VEXO_LOG_TRACE(logger) << "calibrants rejected, not enough connected spectra with enough calibrants";
        return;
    }
    for (std::size_t i = first; i <= last; ++i) {
        appendSpectrum(spectrumIndices[i], spectrumCalibrants, selectedIndices, selected);
    }
}

// Tries runs of adjacent accepted spectra in ascending order, without an intensity limit, and
// stops at the first that yields enough calibrants. If none does, the outputs hold what remained
// of the last run tried; without any candidate they are not touched.
void selectCalibrantsFromConnectedRanges(const logging::Logger& logger, const std::vector<double>& basePeakIntensities,
                                         const std::vector<std::size_t>& spectrumIndices,
                                         const CalibrantSearchSettings& settings, const std::vector<double>& refMZ,
                                         std::vector<std::size_t>& selectedIndices,
                                         const std::vector<SpectrumCalibrants>& spectrumCalibrants,
                                         SelectedCalibrants& selected) {
    if (!sameLengths(logger, basePeakIntensities, spectrumIndices)) return;
    std::vector<SpectrumRange> candidates;
    bool open = false;
    SpectrumRange run{0, 0};
    // The open flag keeps the initial {0, 0} from being taken for a real run.
    const auto closeRun = [&] {
        if (open && static_cast<std::int64_t>(run.second - run.first) >=
                        static_cast<std::int64_t>(settings.minimalNumberOfMatchingSpectra)) {
            candidates.push_back(run);
        }
    };
    for (std::size_t spectrum : spectrumIndices) {
        if (spectrum >= spectrumCalibrants.size() || spectrumCalibrants[spectrum].empty()) continue;
        if (open && spectrum == run.second + 1) {
            run.second = spectrum;
            continue;
        }
        closeRun();
        run = {spectrum, spectrum};
        open = true;
    }
    // The last run has no following gap to close it, so it is closed here.
    closeRun();
    for (const SpectrumRange& candidate : candidates) {
        // Each candidate starts from empty outputs, otherwise peaks from the previous run would
        // mix in.
        selectedIndices.clear();
        clearEntries(selected);
        for (std::size_t s = candidate.first; s <= candidate.second; ++s) {
            appendSpectrum(s, spectrumCalibrants, selectedIndices, selected);
        }
        checkOfSC(logger, selected, refMZ);
        freqCheckOfSC(logger, selected, settings.minimalFrequencyOfCalibrants);
        if (countCalibrants(selected) >= settings.minimalNumberOfCalibrants) break;
    }
}

// Empties tables whose weighted mean m/z is too uncertain. At a reference of 1000 a standard error
// of 0.006 is 6 ppm and is rejected, 0.004 is 4 ppm and stays. The deviation from the reference
// itself is only logged.
void checkOfSC(const logging::Logger& logger, SelectedCalibrants& selected, const std::vector<double>& refMZ) {
    for (std::size_t k = 0; k < selected.size() && k < refMZ.size(); ++k) {
        const double r = refMZ[k];
        if (std::isnan(r)) continue;
        const WeightedStatistics s = weightedStatistics(selected[k]);
        const double deviation = s.meanMz - r;
        const double errorPpm = s.stdError * 1e6 / r;
        VEXO_LOG_TRACE(logger) << "checkOfSC: refMZ " << r << " deviation avgMZ " << deviation << " "
                               << deviation * 1e6 / r << " ppm "
                               << " stdDev avgMZ " << s.stdError << " " << errorPpm << " ppm";
        if (errorPpm > kMaxStdErrorPpm) selected[k].clear();
    }
}

void freqCheckOfSC(const logging::Logger& logger, SelectedCalibrants& selected,
                   std::uint32_t minimalFrequencyOfCalibrants) {
    std::size_t largest = 0;
    for (const auto& entry : selected) largest = std::max(largest, entry.size());
    // Integer division rounds down: a largest table of 7 gives 3, and with a configured minimum of
    // 2 the limit is 3, so a table with 2 peaks is emptied.
    const std::size_t limit = std::max<std::size_t>(minimalFrequencyOfCalibrants, largest / 2);
    for (auto& entry : selected) {
        VEXO_LOG_TRACE(logger) << "freqCheckOfSC: frequency= " << entry.size();
        if (entry.size() < limit) entry.clear();
    }
}

// Counts reference masses that still have at least one peak, not the peaks themselves.
std::size_t countCalibrants(const SelectedCalibrants& selected) {
    return static_cast<std::size_t>(
        std::count_if(selected.begin(), selected.end(), [](const CalibrantPeakTable& e) { return !e.empty(); }));
}

// Squared standard error of the weighted mean. The three sums combine to the sum of (w * (x -
// xw))^2, scaled by n / ((n - 1) * sumW^2), so multiplying all weights by one factor changes
// nothing. For x = 1, 3 with weights 1 the result is 1, the sample variance 2 divided by n = 2.
double weightedVarianceOfMean(const std::vector<double>& x, const std::vector<float>& w) {
    const std::size_t n = x.size();
    if (n < 2) VEXO_THROW(std::logic_error("weightedVarianceOfMean: x.size() must be > 1"));
    if (w.size() != n) VEXO_THROW(std::logic_error("weightedVarianceOfMean: x.size() != w.size()"));
    double sumW = 0.0, sumWx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sumW += w[i];
        sumWx += w[i] * x[i];
    }
    const double xw = sumWx / sumW;
    const double wb = sumW / static_cast<double>(n);
    double e = 0.0, s = 0.0, t = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = w[i] * x[i] - wb * xw;
        e += d * d;
        s += (w[i] - wb) * d;
        t += (w[i] - wb) * (w[i] - wb);
    }
    const double nd = static_cast<double>(n);
    return nd / ((nd - 1) * sumW * sumW) * (e - 2 * xw * s + xw * xw * t);
}

// Produces one trace per reference mass, including empty ones, so the index of a trace still names
// its reference.
std::vector<CalibrantTrace> toCalibrantTraces(const SelectedCalibrants& selected) {
    std::vector<CalibrantTrace> traces;
    traces.reserve(selected.size());
    for (const CalibrantPeakTable& entry : selected) {
        CalibrantTrace trace;
        trace.resize(entry.size());
        trace.setColumnRange<tags::MZ>(entry.getColumn<tags::MZ>());
        const auto& intensity = entry.getColumn<tags::Intensity>();
        // The table stores intensities as float and the trace takes doubles, hence the converting
        // copy.
        trace.setColumnRange<tags::Intensity>(std::vector<double>(intensity.begin(), intensity.end()));
        trace.setColumnRange<tags::RT>(entry.getColumn<tags::RtOrStdError>());
        traces.push_back(std::move(trace));
    }
    return traces;
}

}  // namespace vexo::algorithm::lcms_calibration
