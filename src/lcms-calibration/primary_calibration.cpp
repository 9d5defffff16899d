/*
 * Recalibrates the m/z axis of a run from calibrant peaks and applies the result to its spectra.
 * The peaks found for a reference mass are condensed into one summary row, and row k stays tied to
 * refMZ[k], with NaN marking a calibrant that was not found. primaryCalibration() turns the usable
 * rows into pairs of raw value and reference mass and fits a model that is allowed and has enough
 * calibrants. The remaining functions correct calibrant masses for temperature, recompute the m/z
 * values of the peaks with given transformators and sum up the deviations by group.
 */
#include "vexo/algorithm/lcms-calibration/primary_calibration.hpp"

#include "vexo/algorithm/lcms-calibration/calibration_fits.hpp"
#include "vexo/algorithm/lcms-calibration/detail/temperature_compensation.hpp"

#include <vexo/calibration/calibration/Regression.hpp>
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/interfaces/cloneable.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace vexo::algorithm::lcms_calibration {

using calibration::ICalibrationTransformatorPtr;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Marks calibrant k as missing while keeping its row. primaryCalibration() and collectCalibrants()
// recognise such a row by its NaN m/z.
void setNaNRow(CalibrantPeakTable& summary, std::size_t k) {
    summary.setRow(k, kNaN, kNaN, std::numeric_limits<float>::quiet_NaN(), kNaN);
}

/// The calibrants of a summary, ascending by reference m/z.
struct CalibrantData {
    // The three lists run in parallel: equal positions describe the same calibrant.
    std::vector<double> raws;
    std::vector<double> references;
    std::vector<double> stdErrors;
};

// Drops the missing calibrants, converts the peak index to a raw value with the old transformator
// and sorts by reference mass. Raw values do not depend on the old calibration constants in the
// way the m/z values do, so they are what a new fit starts from.
CalibrantData collectCalibrants(const logging::Logger& logger, const std::vector<double>& refMZ,
                                const CalibrantPeakTable& summary, const calibration::ICalibrationTransformator& t) {
    CalibrantData unsorted;
    for (std::size_t k = 0; k < summary.size() && k < refMZ.size(); ++k) {
        const double mz = summary.value<tags::MZ>(k);
        if (std::isnan(mz)) continue;
        unsorted.raws.push_back(t.DIndexToRaw(summary.value<tags::Index>(k)));
        unsorted.references.push_back(refMZ[k]);
        unsorted.stdErrors.push_back(summary.value<tags::RtOrStdError>(k));
        VEXO_LOG_TRACE(logger) << "primary calibration: refMZ " << refMZ[k] << " calibrant " << mz;
    }
    // Sorts positions instead of the data, so that the three lists stay aligned. References 922,
    // 322, 622 give the order 1, 2, 0. The stable sort keeps equal references in their input
    // order.
    std::vector<std::size_t> order(unsorted.raws.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return unsorted.references[a] < unsorted.references[b]; });
    CalibrantData sorted;
    for (std::size_t i : order) {
        sorted.raws.push_back(unsorted.raws[i]);
        sorted.references.push_back(unsorted.references[i]);
        sorted.stdErrors.push_back(unsorted.stdErrors[i]);
    }
    return sorted;
}

// A model can be used if the caller allows it and enough calibrants were found for it.
bool reaches(const std::vector<CalibrationModel>& models, CalibrationModel m, std::size_t count) {
    return isModelAllowed(models, m) && count >= CalibrationModel::minimalNumberOfCalibrants(m);
}

// Makes the linear fit first in all cases, because it is an output of its own, and then prefers a
// quadratic model to a linear one. linearT can therefore be set although the result is false.
bool ftmsCalibration(const logging::Logger& logger, const std::vector<CalibrationModel>& models, std::size_t count,
                     const CalibrantData& calibrants, const calibration::ICalibrationTransformator& t,
                     ICalibrationTransformatorPtr& newT, ICalibrationTransformatorPtr& linearT,
                     CalibrationModel& model) {
    VEXO_LOG_TRACE(logger) << "MRMS instrument";
    const auto physical =
        boost::dynamic_pointer_cast<calibration::ICalibrationConstantsPhysicalFTMS>(t.GetPhysicalConstants());
    // Start values for the fits, taken from the old constants. They stay 0 if the functional
    // constants are of neither type below, and c0 also stays 0 for the FTMS04 type.
    double c0 = 0.0, a = 0.0, b = 0.0;
    int i1 = 0, i2 = 0;
    const auto functional = t.GetFunctionalConstants();
    if (const auto f04 = boost::dynamic_pointer_cast<calibration::ICalibrationConstantsFunctionalFTMS04>(functional)) {
        a = -f04->GetBeta();
        b = f04->GetFreqHigh();
        i1 = f04->GetCalibMode();
        i2 = f04->GetFtmsRawMode();
    } else if (const auto f1356 =
                   boost::dynamic_pointer_cast<calibration::ICalibrationConstantsFunctionalFTMS1356>(functional)) {
        c0 = f1356->GetAlpha();
        a = f1356->GetBeta();
        b = f1356->GetFreqHigh();
        i1 = f1356->GetCalibMode();
        i2 = f1356->GetFtmsRawMode();
    }
    const calibration::Transformation::CalibrationTransformatorFactory factory;
    const auto start = factory.createTransformator(calibration::makeConstantsFunctionalFTMS04(a, b, i1, i2), physical);
    linearT = calibration::recalibrateIcr(*start, calibrants.raws, calibrants.references,
                                          static_cast<calibration::ICalibrationMode::ModeId>(3));
    if (!linearT) return false;
    if (reaches(models, CalibrationModel::Quadratic, count) ||
        reaches(models, CalibrationModel::QuadraticMinimalPeaks, count)) {
        // If both quadratic models are possible, the full one is reported; the fit itself is the
        // same for both.
        const bool full = reaches(models, CalibrationModel::Quadratic, count);
        model = full ? CalibrationModel::Quadratic : CalibrationModel::QuadraticMinimalPeaks;
        VEXO_LOG_DEBUG(logger) << (full ? "doing a quadratic calibration"
                                        : "doing a quadratic calibration with minimal peaks");
        // Starts from the old constants and not from the linear fit made above.
        const auto quadratic =
            factory.createTransformator(calibration::makeConstantsFunctionalFTMS1356(c0, a, b, 5, i2), physical);
        newT = calibration::recalibrateIcr(*quadratic, calibrants.raws, calibrants.references,
                                           static_cast<calibration::ICalibrationMode::ModeId>(23));
    } else if (reaches(models, CalibrationModel::Linear, count) ||
               reaches(models, CalibrationModel::LinearMinimalPeaks, count)) {
        const bool full = reaches(models, CalibrationModel::Linear, count);
        model = full ? CalibrationModel::Linear : CalibrationModel::LinearMinimalPeaks;
        VEXO_LOG_DEBUG(logger) << (full ? "doing a linear calibration"
                                        : "doing a linear calibration with minimal peaks");
        // Both outputs now refer to the same transformator, so a change through one would show in
        // the other.
        newT = linearT;
    } else {
        return false;
    }
    // A curve that turns back would give two different positions the same mass and upset the order
    // of the peaks, so such a fit counts as failed.
    return newT && isMonotonicTransformator(newT);
}

// Tries the models in a fixed order of preference, whatever order the caller lists them in. The
// first one that is allowed and has enough calibrants decides: if its fit fails, the function
// returns false and does not go on to a simpler model.
bool tofModelFit(const logging::Logger& logger, const std::vector<CalibrationModel>& models, std::size_t count,
                 const CalibrationDataPtr& data, ICalibrationTransformatorPtr& newT, std::uint64_t& dof,
                 CalibrationModel& model, bool& notEnoughCalibrants, bool& tof2) {
    using M = CalibrationModel;
    for (M m : {M::EnhancedCubic, M::EnhancedQuadratic, M::EnhancedQuadraticMinimalPeaks, M::Quadratic,
                M::QuadraticMinimalPeaks, M::Linear, M::LinearMinimalPeaks}) {
        if (!reaches(models, m, count)) continue;
        switch (m) {
            case M::EnhancedCubic: return calibrateTof2EnhancedCubic(logger, count, data, model, newT, dof, tof2);
            case M::EnhancedQuadratic:
            case M::EnhancedQuadraticMinimalPeaks:
                return calibrateTof2EnhancedQuadratic(logger, count, data, m == M::EnhancedQuadraticMinimalPeaks, model,
                                                      newT, dof, tof2);
            case M::Quadratic:
            case M::QuadraticMinimalPeaks:
                return calibrateTof2Quadratic(logger, count, data, m == M::QuadraticMinimalPeaks, model, newT, dof,
                                              tof2);
            // Only the two linear models of the list above end up here.
            default:
                return calibrateTof2Linear(logger, count, data, m == M::LinearMinimalPeaks, model, newT, dof, tof2);
        }
    }
    VEXO_LOG_INFO(logger) << "not enough calibrants for the allowed calibration models";
    // Set only when no model could be tried, so the caller can tell a lack of calibrants from a
    // fit that failed.
    notEnoughCalibrants = true;
    return false;
}

}  // namespace

bool isModelAllowed(const std::vector<CalibrationModel>& models, CalibrationModel model) {
    return std::any_of(models.begin(), models.end(),
                       [model](CalibrationModel m) { return m.value() == model.value(); });
}

// Returns whether a polynomial model is allowed, and the smallest and largest allowed degree. The
// degree is computed from the distance to the first enumerator, so the values for degrees 6 to 10
// must follow each other without gaps. Allowed degrees 7 and 9 give true, 7, 9.
std::tuple<bool, std::uint64_t, std::uint64_t> findHpcOrders(const std::vector<CalibrationModel>& models) {
    bool any = false;
    // Start values outside the range from 6 to 10, so the first match replaces both. Without a
    // match they are returned as they are and mean nothing; check the flag first.
    std::uint64_t smallest = 1000, largest = 0;
    for (CalibrationModel m : models) {
        if (m.value() < CalibrationModel::HPCPolynomialDegree6 || m.value() > CalibrationModel::HPCPolynomialDegree10) {
            continue;
        }
        const auto order = static_cast<std::uint64_t>(m.value() - CalibrationModel::HPCPolynomialDegree6 + 6);
        any = true;
        smallest = std::min(smallest, order);
        largest = std::max(largest, order);
    }
    return {any, smallest, largest};
}

// Condenses the peaks of a calibrant into one row with intensity-weighted means of m/z and index.
// Peaks at 622.02 with intensity 300 and at 622.04 with intensity 100 give 622.025. The previous
// content of summary is discarded.
void makeCalibrantSummary(const SelectedCalibrants& selected, CalibrantPeakTable& summary) {
    summary.clear();
    summary.resize(selected.size());
    for (std::size_t k = 0; k < selected.size(); ++k) {
        const CalibrantPeakTable& entry = selected[k];
        if (entry.empty()) {
            setNaNRow(summary, k);
            continue;
        }
        const auto& mz = entry.getColumn<tags::MZ>();
        const auto& index = entry.getColumn<tags::Index>();
        const auto& intensity = entry.getColumn<tags::Intensity>();
        double sumW = 0.0, sumMz = 0.0, sumIndex = 0.0;
        // Lower than any finite intensity, so the first peak sets the maximum.
        float maxI = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < entry.size(); ++i) {
            sumW += intensity[i];
            sumMz += intensity[i] * mz[i];
            sumIndex += intensity[i] * index[i];
            maxI = std::max(maxI, intensity[i]);
        }
        // A single peak has no spread to estimate an error from, hence NaN. Such a calibrant still
        // counts as found, because only the m/z decides that.
        const double error = entry.size() >= 2 ? std::sqrt(weightedVarianceOfMean(mz, intensity)) : kNaN;
        // If all intensities are 0, both means are 0 / 0 and the row becomes a missing calibrant.
        summary.setRow(k, sumMz / sumW, sumIndex / sumW, maxI, error);
    }
}

// Writes one summary row from the occurrences of a single calibrant, with plain means for m/z,
// index and retention time. Without occurrences, transformators or a reference it writes a NaN row
// and leaves meanRts alone. An empty transformator list is what makeCalibrantTransformators()
// returns when it cannot compensate.
void computeCalibrantStatistics(const CalibrantPeakTable& occurrences,
                                const std::vector<ICalibrationTransformatorPtr>& calibrantTransformators,
                                const TrafoPtr& reference, CalibrantPeakTable& summary, std::vector<double>& meanRts,
                                std::size_t position) {
    if (occurrences.empty() || calibrantTransformators.empty() || !reference) {
        setNaNRow(summary, position);
        return;
    }
    const auto& mz = occurrences.getColumn<tags::MZ>();
    const auto& index = occurrences.getColumn<tags::Index>();
    const auto& intensity = occurrences.getColumn<tags::Intensity>();
    const auto& rt = occurrences.getColumn<tags::RtOrStdError>();
    const double n = static_cast<double>(occurrences.size());
    const double mean = std::accumulate(mz.begin(), mz.end(), 0.0) / n;
    // The mean mass is taken back to an index with the first compensated transformator and then to
    // a mass with the reference. This puts the mass on the scale of the reference transformator;
    // if both are equal, it stays the same apart from rounding.
    const double dindex = calibrantTransformators.front()->MassToDIndex(mean);
    const double error = occurrences.size() >= 2 ? std::sqrt(weightedVarianceOfMean(mz, intensity)) : kNaN;
    summary.setRow(position, reference->DIndexToMass(dindex), std::accumulate(index.begin(), index.end(), 0.0) / n,
                   *std::max_element(intensity.begin(), intensity.end()), error);
    // The caller may pass a shorter list if it does not need the mean times.
    if (position < meanRts.size()) meanRts[position] = std::accumulate(rt.begin(), rt.end(), 0.0) / n;
}

// Fits a new transformator to the summary and returns true only if the curve is also monotonic.
// The linear fit comes first and is delivered separately. For TOF data a polynomial model takes
// precedence over the other models whenever one is allowed and has enough calibrants. On false the
// output transformators may already have been written and should not be used.
bool primaryCalibration(const logging::Logger& logger, const std::vector<double>& refMZ,
                        const CalibrantPeakTable& summary, const std::vector<CalibrationModel>& models,
                        const TrafoPtr& transformator, ICalibrationTransformatorPtr& newTransformator,
                        ICalibrationTransformatorPtr& linearTransformator, std::uint64_t& degreesOfFreedom,
                        CalibrationModel& model, bool& notEnoughCalibrants) {
    // Cleared first, so that values from an earlier call do not survive an early return. The FTMS
    // branch does not set the degrees of freedom, so they stay 0 there.
    degreesOfFreedom = 0;
    notEnoughCalibrants = false;
    const auto& mzColumn = summary.getColumn<tags::MZ>();
    const auto count = static_cast<std::size_t>(
        std::count_if(mzColumn.begin(), mzColumn.end(), [](double mz) { return !std::isnan(mz); }));
    // This is the limit for the whole list of allowed models. Whether a particular model has
    // enough calibrants is checked again when it is chosen.
    const std::size_t minimum = CalibrationModel::minimalNumberOfCalibrants(models);
    if (count < minimum) {
        VEXO_LOG_INFO(logger) << "no calibration possible because only " << count << " instead of at least " << minimum
                              << " calibrants have been found";
        notEnoughCalibrants = true;
        return false;
    }
    // Leaves notEnoughCalibrants false, since the calibrants are not the reason for this failure.
    if (!transformator) return false;
    const CalibrantData calibrants = collectCalibrants(logger, refMZ, summary, *transformator);
    // Shared by all TOF fits below. The time base and delay must be set before the first of them;
    // the FTMS branch works directly on the calibrant lists instead.
    const CalibrationDataPtr data = calibration::makeCalibrationDataHPC();
    data->SetRawValues(calibrants.raws);
    data->SetReferenceMasses(calibrants.references);
    if (isFtmsTransformator(transformator)) {
        return ftmsCalibration(logger, models, count, calibrants, *transformator, newTransformator, linearTransformator,
                               model);
    }
    const auto physical = boost::dynamic_pointer_cast<calibration::ICalibrationConstantsPhysicalTOF>(
        transformator->GetPhysicalConstants());
    if (!physical) return false;
    data->SetTimeBase(physical->GetTimeBase());
    data->SetTimeDelay(physical->GetTimeDelay());
    if (!calibrateLinearTransformer(logger, data, linearTransformator)) return false;
    const auto [anyHpc, smallestOrder, largestOrder] = findHpcOrders(models);
    // A polynomial of degree n has n + 1 coefficients, so n + 2 calibrants leave one degree of
    // freedom. Degree 6 needs 8 calibrants. With fewer, the other models get their turn.
    if (anyHpc && count >= smallestOrder + 2) {
        if (!calibrateHpc(logger, smallestOrder, largestOrder, count, calibrants.stdErrors, data, model,
                          newTransformator, degreesOfFreedom)) {
            // A polynomial fit that was tried and failed ends the calibration; the other models
            // are not used as a substitute.
            return false;
        }
        return isMonotonicTransformator(newTransformator);
    }
    bool tof2 = false;
    if (!tofModelFit(logger, models, count, data, newTransformator, degreesOfFreedom, model, notEnoughCalibrants,
                     tof2)) {
        return false;
    }
    // The compensation belongs to the transformator that is returned, so it is defined before the
    // curve is checked for monotonicity.
    if (tof2 && !defineTof2TemperatureCompensation(logger, newTransformator)) return false;
    return isMonotonicTransformator(newTransformator);
}

// Builds the transformator that holds at the average temperature of the given calibrant spectra.
// An empty result means that no compensation is possible, for example without a reference, for
// FTMS data or without usable temperatures; it is not treated as an error.
std::vector<ICalibrationTransformatorPtr> makeCalibrantTransformators(const logging::Logger& logger, const LCMSMap& map,
                                                                      const TrafoPtr& reference,
                                                                      const std::vector<std::size_t>& spectrumIndices) {
    if (!reference) {
        VEXO_LOG_INFO(logger) << "no reference transformator available, no temperature compensation possible";
        return {};
    }
    // A separate copy serves as the starting point, so that the reference itself is not handed to
    // the compensation.
    const ICalibrationTransformatorPtr clone(
        calibration::cloneAs<calibration::ICalibrationTransformator>(*reference).release());
    if (isFtmsTransformator(clone)) return {};
    std::vector<TemperatureCompensationValues> values;
    if (!collectTemperatureCompensationValues(map, reference, values, logger)) return {};
    TemperatureCompensationValues averaged;
    try {
        // The indices are copied into the integer type this function expects. It reports missing
        // temperatures with std::runtime_error, and only that exception is turned into an empty
        // result.
        getAveragedTemperatures(values, std::vector<std::uint64_t>(spectrumIndices.begin(), spectrumIndices.end()),
                                averaged);
    } catch (const std::runtime_error&) {
        VEXO_LOG_INFO(logger) << "average temperature for calibrant spectra can not be determined";
        return {};
    }
    std::vector<ICalibrationTransformatorPtr> compensated;
    // A single averaged set of temperatures goes in, not one per spectrum.
    compensateTransformators(logger, clone, temperatureCompensationValuesOf(*reference), {averaged}, compensated);
    return compensated;
}

// Recomputes the m/z column from the stored indices, so rounding does not add up when a row is
// recalibrated repeatedly. The row is taken by value, which leaves the caller's spectrum
// untouched. A null transformator is stored too, but the m/z values then stay as they are.
LCMSMap::row_type recalibrateRow(LCMSMap::row_type row, const TrafoPtr& transformator) {
    row.get<tags::Trafo>() = transformator;
    PeakList& peaks = row.get<tags::Peaklist>();
    if (transformator && !peaks.empty()) {
        std::vector<double> mz;
        transformator->DIndexToMass(peaks.getColumn<tags::Index>(), mz);
        peaks.setColumnRange<tags::MZ>(std::move(mz));
    }
    return row;
}

// Appends the recalibrated spectra to out without clearing it. transformators must hold an entry
// for each row of in; at() throws std::out_of_range at the first row without one, with the earlier
// rows already appended.
void applyTransformators(const LCMSMap& in, const std::vector<TrafoPtr>& transformators, LCMSMap& out) {
    out.reserve(out.size() + in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out.push_back(recalibrateRow(in.rowValues(i), transformators.at(i)));
}

// Computes the intensity-weighted mean deviation per group of reference masses. groupIds runs
// parallel to referenceListMz. Results are appended to the lists in c in ascending order of group
// id.
void computeGroupDeviations(const std::vector<std::int32_t>& groupIds, CalibrationCharacteristicsLCMS& c) {
    if (groupIds.empty()) return;
    struct Sums {
        double w = 0.0, dev = 0.0, ref = 0.0;
        std::size_t count = 0;
    };
    std::map<std::int32_t, Sums> groups;
    for (std::int32_t id : groupIds) groups.emplace(id, Sums{});
    for (std::size_t k = 0; k < c.refPeakMz.size(); ++k) {
        // Compares for exact equality, so refPeakMz must hold unrounded copies of the list values.
        // For a mass listed twice, the first position decides the group.
        const auto at = std::find(c.referenceListMz.begin(), c.referenceListMz.end(), c.refPeakMz[k]);
        const auto position = static_cast<std::size_t>(at - c.referenceListMz.begin());
        if (position >= groupIds.size()) continue;
        Sums& s = groups[groupIds[position]];
        const double w = c.largestPeakIntensity[k];
        ++s.count;
        s.w += w;
        s.dev += (c.newPeakMz[k] - c.refPeakMz[k]) * w;
        s.ref += c.refPeakMz[k] * w;
    }
    for (const auto& [id, s] : groups) {
        // Groups without a found calibrant are left out, which also avoids dividing by a zero
        // weight for them.
        if (s.count == 0) continue;
        const double dev = s.dev / s.w;
        c.peakGroupIds.push_back(static_cast<std::uint64_t>(id));
        c.peakGroupDeviationDa.push_back(dev);
        // Relative to the weighted mean reference mass of the group. References 622 and 922 with
        // intensities 300 and 100 and deviations of 0.002 and 0.006 give 0.003 Da and a mean mass
        // of 697, that is about 4.3 ppm.
        c.peakGroupDeviationPpm.push_back(dev * 1e6 / (s.ref / s.w));
    }
}

}  // namespace vexo::algorithm::lcms_calibration
