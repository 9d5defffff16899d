/*
 * Recalibrates the m/z axis of a map: calibrants are searched, summarised and fitted, and each
 * spectrum then gets the new transformator, temperature-compensated where possible. process
 * chooses between two drivers, one with a single retention-time range for whole reference lists
 * and one with a range per reference m/z. Both share the same start, failure and finish helpers
 * and report through the characteristics. Failures record a code there and throw a
 * nupf::ProcessingEvent, while missing reference lists and cancellation end the run with a plain
 * return. The order is fixed: the report of a fit fills the statistics that later steps read, and
 * the map is completed before the last possible event.
 */
#include "vexo/algorithm/lcms-calibration/lcms-calibration.hpp"

#include "vexo/algorithm/lcms-calibration/calibration_report.hpp"
#include "vexo/algorithm/lcms-calibration/detail/temperature_compensation.hpp"
#include "vexo/algorithm/lcms-calibration/primary_calibration.hpp"
#include "vexo/algorithm/lcms-calibration/reference_list_constraints.hpp"

#include "vexo/nupf/vocabulary/processing_event.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace vexo::algorithm {

using calibration::ICalibrationTransformatorPtr;
using namespace lcms_calibration;

namespace {

// Makes the collection mirror the rows of the map, replacing whatever it held. Entry i of both
// lists belongs to spectrum i.
void resetCollection(const LCMSMap& in, LCMSCollection& collection) {
    collection.transformators = in.getColumn<tags::Trafo>();
    const auto& rt = in.getColumn<tags::RT>();
    collection.retentionTimes.assign(rt.begin(), rt.end());
}

// The result of a run that could not calibrate: the output equals the input, old transformators
// included, and the collection describes the same state.
void copyInput(const LCMSMap& in, LCMSCollection& collection, LCMSMap& out) {
    out = in;
    resetCollection(in, collection);
}

// Expects one transformator per row of the input. The reset supplies the retention times, after
// which its transformators are replaced by the new ones. Rows are appended to the output here,
// whereas copyInput assigns it, so rows already in the output would stay.
void giveTransformators(const LCMSMap& in, const std::vector<TrafoPtr>& transformators, LCMSCollection& collection,
                        LCMSMap& out) {
    resetCollection(in, collection);
    collection.transformators = transformators;
    applyTransformators(in, transformators, out);
}

// The code is stored before the throw, so whoever catches the event can still read it from the
// characteristics. Nothing after a call to this runs, hence callers must fill the output map
// first.
[[noreturn]] void raise(LcmsCalibrationError code, CalibrationCharacteristicsLCMS& characteristics) {
    characteristics.processingEvents.push_back(code);
    throw nupf::ProcessingEvent(lcmsCalibrationErrorToString(code), "");
}

/// Fails a driver after a fit that did not succeed: unchanged copy, code 2 or 3.
[[noreturn]] void failFit(const logging::Logger& logger, bool notEnoughCalibrants, const LCMSMap& in,
                          LCMSCollection& collection, LCMSMap& out, CalibrationCharacteristicsLCMS& characteristics,
                          double multiplicator = 0.0) {
    // Has to come before either raise, because neither returns.
    copyInput(in, collection, out);
    VEXO_LOG_INFO(logger) << "no calibration possible";
    if (notEnoughCalibrants) raise(LcmsCalibrationError::NotEnoughCalibrants, characteristics);
    // Zero, the default, means that no median filter took part in the fit. Only the second
    // segment-free fit passes its multiplicator, so only there does the log hint at a smaller
    // value.
    if (multiplicator != 0.0) {
        VEXO_LOG_DEBUG(logger) << "Consider decreasing the value of 'segmentFreeMedianFilterMultiplicator' = "
                               << multiplicator << " to remove ill-fitting reference peaks.";
    }
    raise(LcmsCalibrationError::CalibrationNotPossibleForNumericalReasons, characteristics);
}

/// Per-spectrum compensated copies of the new transformator; empty when compensation is not
/// possible. `averageOver` (calibrant spectra) chooses the reference temperatures: their average,
/// or, without it, the reference transformator's own.
std::vector<TrafoPtr> compensatedTransformators(const logging::Logger& logger, const LCMSMap& in,
                                                const TrafoPtr& reference, const ICalibrationTransformatorPtr& newT,
                                                const std::vector<std::size_t>* averageOver) {
    std::vector<TemperatureCompensationValues> values;
    // An empty result is the signal for "not possible" throughout this function. It is not an
    // error here; finishCalibration decides what follows from it.
    if (!collectTemperatureCompensationValues(in, reference, values, logger)) return {};
    TemperatureCompensationValues referenceValues;
    if (averageOver != nullptr) {
        try {
            getAveragedTemperatures(values, std::vector<std::uint64_t>(averageOver->begin(), averageOver->end()),
                                    referenceValues);
        } catch (const std::runtime_error&) {
            // Undeterminable temperatures only cost the compensation, not the calibration, so this
            // exception ends here as an empty result. Exceptions not derived from
            // std::runtime_error still reach the caller.
            VEXO_LOG_INFO(logger) << "average temperature for calibrant spectra can not be determined";
            return {};
        }
    } else {
        // The segment-free driver gets here: its summary was already moved to the reference
        // calibration, so the new fit belongs to the temperatures of the reference. The pointer is
        // dereferenced and must not be null.
        referenceValues = temperatureCompensationValuesOf(*reference);
    }
    std::vector<ICalibrationTransformatorPtr> compensated;
    if (!compensateTransformators(logger, newT, referenceValues, values, compensated)) return {};
    return std::vector<TrafoPtr>(compensated.begin(), compensated.end());
}

/// Gives every spectrum the new calibration, compensated when possible; raises code 4 (with the
/// output complete) when a TOF calibration could not be compensated.
void finishCalibration(const logging::Logger& logger, const LCMSMap& in, const TrafoPtr& reference,
                       const ICalibrationTransformatorPtr& newT, const std::vector<std::size_t>* averageOver,
                       LCMSCollection& collection, LCMSMap& out, CalibrationCharacteristicsLCMS& characteristics) {
    // FT-ICR-type transformators skip compensation entirely. For them the flag stays false and
    // code 4 is not raised, although the log line below still appears for a map with spectra.
    const bool ftms = isFtmsTransformator(newT);
    std::vector<TrafoPtr> transformators;
    if (!ftms) transformators = compensatedTransformators(logger, in, reference, newT, averageOver);
    // A map without spectra also yields an empty list, but there was nothing to compensate, so
    // that does not count as a failure.
    const bool compensated = !transformators.empty() || in.empty();
    if (!compensated) {
        VEXO_LOG_INFO(logger) << "no temperature compensation possible";
    }
    // The fallback lets all spectra share the one uncompensated transformator object.
    if (transformators.empty()) transformators.assign(in.size(), newT);
    // Must precede the raise below: code 4 reports a usable result, with every spectrum carrying
    // the new calibration, only without compensation.
    giveTransformators(in, transformators, collection, out);
    if (!ftms && !compensated) raise(LcmsCalibrationError::TemperatureCompensationNotPossible, characteristics);
    if (!ftms) characteristics.temperatureCompensation = true;
}

/// The start both drivers share: a reset collection and cleared flags; without reference lists
/// the input passes unchanged with code 1 (no event) and the driver ends (false).
bool startDriver(const logging::Logger& logger, bool noReferenceLists, const LCMSMap& in, LCMSCollection& collection,
                 LCMSMap& out, CalibrationCharacteristicsLCMS& characteristics) {
    // Clears what an earlier run may have left in these two flags. The event list is only appended
    // to, so codes already in it stay.
    resetCollection(in, collection);
    characteristics.successfulCalibration = false;
    characteristics.temperatureCompensation = false;
    if (!noReferenceLists) return true;
    copyInput(in, collection, out);
    VEXO_LOG_INFO(logger) << "no calibration possible because no reference m/z values have been defined";
    // Recorded without a throw: the caller sees a normal return, an unchanged map and
    // successfulCalibration still false.
    characteristics.processingEvents.push_back(LcmsCalibrationError::NoReferenceMZLists);
    return false;
}

/// The segment-free search with the given tolerance and, when it finds fewer than the minimal
/// number of calibrants, once more with three times the tolerance (`enlarged`). Returns the count.
std::size_t searchPerReference(const logging::Logger& logger, const LCMSMap& in,
                               const std::vector<SpectrumRange>& ranges, const std::vector<double>& refMZ,
                               const CalibrantSearchSettings& settings, const MassTolerance& tolerance,
                               SelectedCalibrants& selected, std::vector<std::vector<std::size_t>>& spectra,
                               bool& enlarged) {
    findCalibrantsPerReference(logger, in, ranges, refMZ, selected, spectra, settings, tolerance);
    std::size_t n = countCalibrants(selected);
    VEXO_LOG_DEBUG(logger) << "Found " << n
                           << " peaks for primary calibration in specific rt ranges, with normal tolerance";
    // The retry depends on the count alone. With a minimum of 5, finding 5 keeps the first result,
    // while finding 4 searches again, for example with 0.03 instead of 0.01 in the same unit. The
    // second count is returned even if it is still too small; judging it is left to the caller.
    enlarged = n < settings.minimalNumberOfCalibrants;
    if (!enlarged) return n;
    VEXO_LOG_INFO(logger) << "not enough calibrants found, doing it again with 3*mz-tolerance";
    findCalibrantsPerReference(logger, in, ranges, refMZ, selected, spectra, settings,
                               {tolerance.unit, tolerance.value * 3.0});
    n = countCalibrants(selected);
    VEXO_LOG_DEBUG(logger) << "Found " << n
                           << " peaks for primary calibration in specific rt ranges, with enlarged mz tolerance";
    return n;
}

/// One summary row (and measured RT) per reference m/z, from its temperature-compensated
/// calibrant transformators.
void segmentFreeSummary(const logging::Logger& logger, const LCMSMap& in, const TrafoPtr& reference,
                        const std::vector<double>& refMZ, const SelectedCalibrants& selected,
                        const std::vector<std::vector<std::size_t>>& spectra, CalibrantPeakTable& summary,
                        std::vector<double>& measuredRts) {
    // Row i of the summary belongs to refMZ[i], found or not. The fit and the median filter rely
    // on this alignment, so rows are set to NaN rather than left out.
    summary.resize(refMZ.size());
    // A retention time of 0.0 means "no calibrant" and stays for references without occurrences;
    // calibrateSegmentFree later skips such entries.
    measuredRts.assign(refMZ.size(), 0.0);
    for (std::size_t i = 0; i < refMZ.size(); ++i) {
        const auto trafos = makeCalibrantTransformators(logger, in, reference, spectra[i]);
        VEXO_LOG_DEBUG(logger) << "Size of 'calibrantTransformators' = " << trafos.size();
        // Only logged here. The call below still runs with the empty list, because it is what
        // writes the NaN row.
        if (trafos.empty()) {
            VEXO_LOG_TRACE(logger) << "No peaks found for reference Nr. " << i
                                   << " from the provided reference list, setting everything to NaN";
        }
        computeCalibrantStatistics(selected[i], trafos, reference, summary, measuredRts, i);
    }
}

}  // namespace

// Both variants work on a collection that is dropped at the end, so only the map and the
// characteristics reach the caller. The segment-free branch returns before the closing log call,
// and an event thrown by the other driver skips that call too.
template <class InMap, class OutMap, class Characteristics>
void LCMSCalibration<InMap, OutMap, Characteristics>::process(const InMap& in, const TrafoPtr& reference, OutMap& out,
                                                              Characteristics& characteristics) {
    if (parameters_.segmentFreeCalibration) {
        VEXO_LOG_INFO(logger_) << "Using calibration with RT-distributed reference masses.";
        processWithRtSegments(in, reference, LCMSCollection(), out, characteristics);
        return;
    }
    VEXO_LOG_INFO(logger_) << "Using calibration RT range for calibration.";
    LCMSCollection collection;
    std::pair<std::int32_t, std::int32_t> indices{0, 0};
    processWithTrafoAndRangeOutput(in, reference, collection, out, characteristics, indices);
    characteristics.writeToLog(logger_, logging::Level::TRACE, "LcmsCalibration: ");
}

// Tries the reference lists within one retention-time range, takes the best one and fits it once
// with the allowed models. The indices are written only if the range of the found calibrants can
// be located in the map; otherwise they keep the caller's values.
template <class InMap, class OutMap, class Characteristics>
void LCMSCalibration<InMap, OutMap, Characteristics>::processWithTrafoAndRangeOutput(
    const InMap& in, const TrafoPtr& reference, LCMSCollection& collection, OutMap& out,
    Characteristics& characteristics, std::pair<std::int32_t, std::int32_t>& indices) const {
    const LCMSCalibrationParameters& p = parameters_;
    if (!startDriver(logger_, p.refMZ.empty(), in, collection, out, characteristics)) return;
    // No group ids at all is valid and means no groups. If given, they must match list by list,
    // since the ids are later picked with the index of the best reference list.
    if (!p.refMZGroupID.empty() && !groupIdsMatch(p.refMZ, p.refMZGroupID)) {
        raise(LcmsCalibrationError::ReferenceMZListsGroupIDMismatch, characteristics);
    }
    const auto& rts = in.template getColumn<tags::RT>();
    SpectrumRange range{0, 0};
    const bool inside =
        findCalibrantSpectraRange(logger_, rts, {p.retentionTimeInSecondsStart, p.retentionTimeInSecondsEnd}, range);
    // Asked before the search result is judged, so that a cancelled run ends quietly instead of
    // raising an event.
    if (cancelled()) return;
    if (!inside) {
        copyInput(in, collection, out);
        VEXO_LOG_INFO(logger_)
            << "no calibration possible because RT window for calibrants is outside the RT range of the data set";
        raise(LcmsCalibrationError::CalibrantSpectraRTWindowInvalid, characteristics);
    }
    const CalibrantSearchSettings settings = searchSettings();
    VEXO_LOG_TRACE(logger_) << "Set the minimum number of calibrants to " << settings.minimalNumberOfCalibrants;
    SelectedCalibrants selected;
    std::vector<std::size_t> spectra;
    int step = 0;
    const std::size_t best = checkRefMZListsForPrimaryCalibration(
        logger_, in, range, p.refMZ, selected, spectra, settings, {p.rawMassToleranceUnit, p.rawMassTolerance}, step);
    if (cancelled()) return;
    // An index at or past the end of refMZ means that no list was chosen. The count is then taken
    // as 0, and the same index must not be used to access refMZ or the group ids.
    const std::size_t found = best < p.refMZ.size() ? countCalibrants(selected) : 0;
    if (best >= p.refMZ.size() || found < settings.minimalNumberOfCalibrants) {
        copyInput(in, collection, out);
        VEXO_LOG_INFO(logger_) << "no calibration possible because only " << found << " instead of at least "
                               << settings.minimalNumberOfCalibrants << " calibrants have been found";
        raise(LcmsCalibrationError::NotEnoughCalibrants, characteristics);
    }
    characteristics.bestReferencePeakListIndex = static_cast<std::int32_t>(best);
    // The step number of the search is used directly as the enum value, so the two numberings have
    // to stay in agreement.
    characteristics.peakMatchingConstraints = static_cast<PeakMatchingConstraints>(step);
    CalibrantPeakTable summary;
    makeCalibrantSummary(selected, summary);
    if (cancelled()) return;
    // The fit below reads the transformator of row 0, which needs at least one spectrum.
    if (in.empty()) {
        VEXO_LOG_DEBUG(logger_) << "lcms-calibration cancelled, no spectra";
        return;
    }
    ICalibrationTransformatorPtr newT, linearT;
    std::uint64_t dof = 0;
    CalibrationModel model = CalibrationModel::HPCPolynomialDegree10;
    bool notEnough = false;
    const bool fitted = primaryCalibration(logger_, p.refMZ[best], summary, p.calibrationModels,
                                           in.template value<tags::Trafo>(0), newT, linearT, dof, model, notEnough);
    if (cancelled()) return;
    if (!fitted) failFit(logger_, notEnough, in, collection, out, characteristics);
    reportCalibrationStatistics(logger_, p.refMZ[best], p.refMZGroupID.empty() ? nullptr : &p.refMZGroupID[best],
                                selected, summary, newT, linearT, dof, model, characteristics);
    characteristics.successfulCalibration = true;
    if (cancelled()) return;
    // Read after the report, which works on the characteristics this range is taken from.
    const auto [rtLow, rtHigh] = characteristics.getCalibrantRtRange();
    SpectrumRange calibrantRange{0, 0};
    // Done before finishCalibration, so the indices are set even when that call raises code 4.
    if (findCalibrantSpectraRange(logger_, rts, {rtLow, rtHigh}, calibrantRange)) {
        indices = {static_cast<std::int32_t>(calibrantRange.first), static_cast<std::int32_t>(calibrantRange.second)};
    }
    // The summary averages m/z over the calibrant spectra, so their average temperatures are the
    // reference for the compensation.
    finishCalibration(logger_, in, reference, newT, &spectra, collection, out, characteristics);
}

// Uses only the first reference list and the first list of ranges, where range k belongs to
// reference k. The steps are search, intensity cutoff, summary and then the two fits in
// calibrateSegmentFree. The collection is taken by value, so the caller does not see its changes.
template <class InMap, class OutMap, class Characteristics>
void LCMSCalibration<InMap, OutMap, Characteristics>::processWithRtSegments(const InMap& in, const TrafoPtr& reference,
                                                                            LCMSCollection collection, OutMap& out,
                                                                            Characteristics& characteristics) const {
    const LCMSCalibrationParameters& p = parameters_;
    if (!startDriver(logger_, p.refMZ.empty(), in, collection, out, characteristics)) return;
    const auto& rts = in.template getColumn<tags::RT>();
    const auto ranges = findCalibrantSpectraRanges(logger_, rts, p.segmentFreeLowerRtBoundaries,
                                                   p.segmentFreeUpperRtBoundaries, callback);
    // Expects one list of ranges per list of lower boundaries. The emptiness check also protects
    // the front() calls that follow.
    if (ranges.empty() || ranges.size() != p.segmentFreeLowerRtBoundaries.size()) {
        copyInput(in, collection, out);
        raise(LcmsCalibrationError::CalibrantSpectraRTWindowInvalid, characteristics);
    }
    const std::vector<double>& refMZ = p.refMZ.front();
    // Too few ranges is tolerated. With 3 ranges and 5 references, the values at positions 3 and 4
    // are named in the warning and the run goes on.
    if (ranges.front().size() < refMZ.size()) {
        std::ostringstream missing;
        for (std::size_t k = ranges.front().size(); k < refMZ.size(); ++k) missing << " " << refMZ[k];
        VEXO_LOG_WARN(logger_) << "reference m/z values without retention-time boundaries get no calibrant:"
                               << missing.str();
    }
    const CalibrantSearchSettings settings = searchSettings();
    VEXO_LOG_TRACE(logger_) << "Set the minimum number of calibrants to " << settings.minimalNumberOfCalibrants;
    SelectedCalibrants selected;
    std::vector<std::vector<std::size_t>> spectra;
    bool enlarged = false;
    const std::size_t n = searchPerReference(logger_, in, ranges.front(), refMZ, settings,
                                             {p.rawMassToleranceUnit, p.rawMassTolerance}, selected, spectra, enlarged);
    // The cutoff comes after the tolerance decision. If it pushes the count below the minimum, the
    // run ends with an event and no wider search is made.
    selected = applyPeakIntensityCutoff(selected, p.segmentFreePeakIntensityCutoff);
    const std::size_t m = countCalibrants(selected);
    VEXO_LOG_DEBUG(logger_) << "Number of matched peaks after filtering= " << m << ", before= " << n;
    if (m < settings.minimalNumberOfCalibrants) {
        copyInput(in, collection, out);
        VEXO_LOG_INFO(logger_) << "no calibration possible because only " << m << " instead of at least "
                               << settings.minimalNumberOfCalibrants << " calibrants have been found";
        raise(LcmsCalibrationError::NotEnoughCalibrants, characteristics);
    }
    CalibrantPeakTable summary;
    std::vector<double> measuredRts;
    segmentFreeSummary(logger_, in, reference, refMZ, selected, spectra, summary, measuredRts);
    VEXO_LOG_DEBUG(logger_) << "Supplied reference list contains " << m << " peaks.";
    characteristics.bestReferencePeakListIndex = 0;
    characteristics.peakMatchingConstraints = enlarged
                                                  ? PeakMatchingConstraints::NoBasePeakCalibrantAndEnlargedMZTolerance
                                                  : PeakMatchingConstraints::NoBasePeakCalibrantAndNormalMZTolerance;
    if (cancelled()) return;
    if (in.empty()) {
        VEXO_LOG_DEBUG(logger_) << "lcms-calibration cancelled, no spectra";
        return;
    }
    calibrateSegmentFree(in, reference, refMZ, selected, summary, measuredRts, n, collection, out, characteristics);
}

// Fits twice: a quadratic fit over all calibrants supplies the errors by which the median filter
// removes outliers, then the remaining calibrants are fitted with the allowed models. The summary
// and the measured retention times are changed in place between the fits.
template <class InMap, class OutMap, class Characteristics>
void LCMSCalibration<InMap, OutMap, Characteristics>::calibrateSegmentFree(
    const InMap& in, const TrafoPtr& reference, const std::vector<double>& refMZ, const SelectedCalibrants& selected,
    CalibrantPeakTable& summary, std::vector<double>& measuredRts, std::size_t found, LCMSCollection& collection,
    OutMap& out, Characteristics& characteristics) const {
    const LCMSCalibrationParameters& p = parameters_;
    const std::vector<std::int32_t>* groupIds = p.refMZGroupID.empty() ? nullptr : &p.refMZGroupID.front();
    ICalibrationTransformatorPtr newT, linearT;
    std::uint64_t dof = 0;
    CalibrationModel model = CalibrationModel::HPCPolynomialDegree10;
    bool notEnough = false;
    const TrafoPtr& first = in.template value<tags::Trafo>(0);
    bool fitted = primaryCalibration(logger_, refMZ, summary, {CalibrationModel::Quadratic}, first, newT, linearT, dof,
                                     model, notEnough);
    if (cancelled()) return;
    if (!fitted) failFit(logger_, notEnough, in, collection, out, characteristics);
    reportCalibrationStatistics(logger_, refMZ, groupIds, selected, summary, newT, linearT, dof, model,
                                characteristics);
    // Needs the report of the first fit, which provides the errors. Rejected rows become NaN in
    // the summary and so drop out of the second fit.
    const std::size_t passed = medianFilter(characteristics.stdDevAvgCalibrantMz, summary, measuredRts);
    VEXO_LOG_DEBUG(logger_) << "Number of matched peaks after median - filtering = " << passed << ", before= " << found;
    std::vector<std::pair<float, float>> expected;
    std::vector<double> measured;
    const auto& lower = p.segmentFreeLowerRtBoundaries.front();
    const auto& upper = p.segmentFreeUpperRtBoundaries.front();
    for (std::size_t i = 0; i < measuredRts.size() && i < lower.size(); ++i) {
        // Skips references that were not found or were just filtered out, both marked by 0.0. The
        // two lists are filled together, so their entries stay paired even though positions no
        // longer match refMZ.
        if (std::abs(measuredRts[i]) < 1e-5) continue;
        expected.emplace_back(lower[i], upper[i]);
        measured.push_back(measuredRts[i]);
    }
    // Drops the quadratic result so that nothing of it can pass for the outcome of the second fit.
    newT.reset();
    linearT.reset();
    fitted =
        primaryCalibration(logger_, refMZ, summary, p.calibrationModels, first, newT, linearT, dof, model, notEnough);
    if (cancelled()) return;
    if (!fitted)
        failFit(logger_, notEnough, in, collection, out, characteristics, p.segmentFreeMedianFilterMultiplicator);
    reportCalibrationStatistics(logger_, refMZ, groupIds, selected, summary, newT, linearT, dof, model,
                                characteristics);
    characteristics.expectedRetentionTimeInterval = std::move(expected);
    characteristics.measuredRetentionTime = std::move(measured);
    characteristics.successfulCalibration = true;
    if (cancelled()) return;
    // Without calibrant spectra the compensation starts from the reference's own temperatures, to
    // which the summary was already moved.
    finishCalibration(logger_, in, reference, newT, nullptr, collection, out, characteristics);
}

// Keeps calibrants whose error lies closer to the median than the median times the multiplicator.
// Errors 1, 2, 3, 4, 20 with multiplicator 2 give median 3 and limit 6: 20 is 17 away and is
// removed, the others pass. Returns the number kept.
template <class InMap, class OutMap, class Characteristics>
std::size_t LCMSCalibration<InMap, OutMap, Characteristics>::medianFilter(const std::vector<double>& stdErrors,
                                                                          CalibrantPeakTable& summary,
                                                                          std::vector<double>& measuredRts) const {
    // Also guards the median below, which would index before the start of an empty list.
    if (stdErrors.empty()) return 0;
    std::vector<double> sorted = stdErrors;
    // NaN errors sort last so that they cannot break the ordering.
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    const std::size_t n = sorted.size();
    // An even count averages the two middle values: 1, 2, 4, 9 gives 3.
    const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    const double limit = median * parameters_.segmentFreeMedianFilterMultiplicator;
    std::size_t calibrant = 0, passed = 0;
    for (std::size_t row = 0; row < summary.size() && calibrant < stdErrors.size(); ++row) {
        // The errors hold entries only for rows with an m/z, in row order, so the error index
        // advances only on those rows. For a summary of value, NaN, value, the second error
        // belongs to row 2.
        if (std::isnan(summary.value<tags::MZ>(row))) continue;
        // The comparison is strict and false for NaN, so a NaN error removes its calibrant and a
        // NaN median removes all of them. A limit of 0 also removes everything, even errors equal
        // to the median.
        if (limit > std::abs(stdErrors[calibrant++] - median)) {
            ++passed;
            continue;
        }
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // The row is blanked, not erased, to keep later rows at the position of their reference
        // m/z.
        summary.setRow(row, nan, nan, std::numeric_limits<float>::quiet_NaN(), nan);
        measuredRts[row] = 0.0;
    }
    return passed;
}

// Files each spectrum's transformator under its retention time. Entries already in the target are
// not cleared.
void ExtractTrafos::process(const LCMSMap& map, TrafoByRtMap& trafos) {
    const auto& rt = map.getColumn<tags::RT>();
    const auto& trafo = map.getColumn<tags::Trafo>();
    for (std::size_t i = 0; i < map.size(); ++i) trafos.emplace(static_cast<double>(rt[i]), trafo[i]);
}

using LcmsBody = LCMSCalibration<LCMSMap, LCMSMap, CalibrationCharacteristicsLCMS>;
// The member templates are defined in this source file, so other source files can link only to
// what is instantiated here. Another map type, or a changed signature, needs matching lines below.
template void LcmsBody::process(const LCMSMap&, const TrafoPtr&, LCMSMap&, CalibrationCharacteristicsLCMS&);
template void LcmsBody::processWithTrafoAndRangeOutput(const LCMSMap&, const TrafoPtr&, LCMSCollection&, LCMSMap&,
                                                       CalibrationCharacteristicsLCMS&,
                                                       std::pair<std::int32_t, std::int32_t>&) const;
template void LcmsBody::processWithRtSegments(const LCMSMap&, const TrafoPtr&, LCMSCollection, LCMSMap&,
                                              CalibrationCharacteristicsLCMS&) const;
template void LcmsBody::calibrateSegmentFree(const LCMSMap&, const TrafoPtr&, const std::vector<double>&,
                                             const SelectedCalibrants&, CalibrantPeakTable&, std::vector<double>&,
                                             std::size_t, LCMSCollection&, LCMSMap&,
                                             CalibrationCharacteristicsLCMS&) const;
template std::size_t LcmsBody::medianFilter(const std::vector<double>&, CalibrantPeakTable&,
                                            std::vector<double>&) const;

}  // namespace vexo::algorithm
