/*
 * Finds the block of spectra that contains the mobility calibrants by reusing the reference mass
 * search of the LC-MS calibration. The free function fills a parameter set, lets a search object
 * read it and asks that object for the block. The search checks the lists, turns the RT window
 * into a spectrum range and picks the best reference list within it. Failures leave as processing
 * events, whereas a cancellation is a plain return that leaves the block as the caller set it.
 */
#include "vexo/algorithm/lcms-calibration/lcms-calibration.hpp"
#include "vexo/algorithm/lcms-calibration/lcms-mobility-calibration.hpp"
#include "vexo/algorithm/lcms-calibration/reference_list_constraints.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/vocabulary/processing_event.hpp"

namespace vexo::algorithm {

using namespace lcms_calibration;

namespace {

/// Two calibrants fix the two coefficients of the linear mobility model, whatever the mass models.
constexpr std::size_t kMinimalMobilityCalibrants = 2;

[[noreturn]] void raise(LcmsCalibrationError code) {
    VEXO_THROW(nupf::ProcessingEvent(lcmsCalibrationErrorToString(code), ""));
}

}  // namespace

template <class InMap, class OutMap, class Characteristics>
void LCMSCalibration<InMap, OutMap, Characteristics>::determineCalibrantSpectra(const InMap& map,
                                                                                ClosedInterval<int>& block) const {
    const LCMSCalibrationParameters& p = parameters_;
    if (p.refMZ.empty()) raise(LcmsCalibrationError::NoReferenceMZLists);
    // Group ids are optional, so an empty list skips the comparison.
    if (!p.refMZGroupID.empty() && !groupIdsMatch(p.refMZ, p.refMZGroupID)) {
        raise(LcmsCalibrationError::ReferenceMZListsGroupIDMismatch);
    }
    SpectrumRange range{0, 0};
    const bool inside = findCalibrantSpectraRange(logger_, map.template getColumn<tags::RT>(),
                                                  {p.retentionTimeInSecondsStart, p.retentionTimeInSecondsEnd}, range);
    // Tested before the result is judged, so that a cancelled search is not reported as an invalid
    // RT window. The same order is kept after the list search below.
    if (cancelled()) return;
    if (!inside) raise(LcmsCalibrationError::CalibrantSpectraRTWindowInvalid);
    const CalibrantSearchSettings settings = searchSettings();
    SelectedCalibrants selected;
    std::vector<std::size_t> spectra;
    int step = 0;
    const std::size_t best = checkRefMZListsForPrimaryCalibration(
        logger_, map, range, p.refMZ, selected, spectra, settings, {p.rawMassToleranceUnit, p.rawMassTolerance}, step);
    if (cancelled()) return;
    // An index at or beyond the number of lists means that no list was usable. The count is then
    // set to 0 without looking at the selected calibrants.
    const std::size_t found = best < p.refMZ.size() ? countCalibrants(selected) : 0;
    if (spectra.empty() || best >= p.refMZ.size() || found < kMinimalMobilityCalibrants) {
        VEXO_LOG_INFO(logger_) << "no calibration possible because only " << found << " instead of at least "
                               << kMinimalMobilityCalibrants << " calibrants have been found";
        raise(LcmsCalibrationError::NotEnoughCalibrants);
    }
    // Both ends belong to the block, and spectra in between are covered even if they were not
    // selected: 12, 13 and 15 give 12 to 15.
    block = {static_cast<int>(spectra.front()), static_cast<int>(spectra.back())};
}

template void LCMSCalibration<LCMSMap, LCMSMap, CalibrationCharacteristicsMobility>::determineCalibrantSpectra(
    const LCMSMap&, ClosedInterval<int>&) const;

ClosedInterval<int> determineBestMobilityCalibrantRange(const LCMSMap& mobilityCalibrantMap,
                                                        const MobilityCalibrantRangeSettings& settings) {
    LCMSCalibration<LCMSMap, LCMSMap, CalibrationCharacteristicsMobility> search;
    nupf::ParameterSet set("");
    // Declaring comes first so that the keys and their constraints exist when the values are set.
    search.declareParameters(set);
    // The text must be one of those allowed by the calibrationModels row. It also determines the
    // minimal number of calibrants in the search settings.
    set.setParameterValue("calibrationModels", std::vector<std::string>{"Linear Minimal Peaks"});
    set.setParameterValue("rawMassTolerance", settings.rawMassTolerance);
    set.setParameterValue("rawMassToleranceUnit", settings.rawMassToleranceUnit);
    // The masses become the only list in refMZ, so the search either settles on index 0 or finds
    // no usable list.
    set.setParameterValue("refMZ", std::vector<std::vector<double>>{settings.referenceMobilityMassList});
    set.setParameterValue("retentionTimeInSecondsStart", settings.rtMinMobilityCalibrantsInSeconds);
    set.setParameterValue("retentionTimeInSecondsEnd", settings.rtMaxMobilityCalibrantsInSeconds);
    set.setParameterValue("intensityThreshold", settings.mobilityIntensityThreshold);
    search.setParameters(set);
    ClosedInterval<int> block{0, 0};
    search.determineCalibrantSpectra(mobilityCalibrantMap, block);
    return block;
}

}  // namespace vexo::algorithm
