// MS/MS spectra for the host suite.

#include "vexo/zarn/vantor/msms_output_support.hpp"

#include "vexo/zarn/vantor/features_output_support.hpp"

#include <vexo/sys/time_text.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vexo::zarn {
namespace {

namespace features = vantor::processing::corvane::common::features;
namespace tags = algorithm::tags;
using algorithm::MsDeconvolutionPeak;

// Charge and annotation stay unset here; addChargeStates adds an annotation to the returned value
// where one applies, while fill peaks go out as they are.
features::Feature basicPeak(const MsDeconvolutionPeak& peak) {
    features::Feature f;
    f.featureType = features::FeatureType::basicPeak();
    f.mz = peak.get<tags::MZ>();
    f.intensity = peak.get<tags::Intensity>();
    f.intensityType = features::IntensityType::heightIntensity();
    return f;
}

// Mode 2 gives ETD and mode 1 gives CID. Other values also end as CID, with a debug message, so an
// unknown mode does not stop the spectrum from being sent.
const features::FragmentationType& fragmentationType(std::int32_t mode, const logging::Logger& logger) {
    if (mode == 2) return features::FragmentationType::etd();
    if (mode != 1) {
        VEXO_LOG_DEBUG(logger) << "Unsupported fragmentation mode '" << mode << "', setting to 'CID' in output.";
    }
    return features::FragmentationType::cid();
}

// Peaks are matched by their Index tag, not by m/z or address. An unassigned peak, or one whose
// component has no main peak, gives false; the hasMainPeak test has to come before getMainPeak is
// used.
bool isMainPeakOfItsComponent(const MsDeconvolutionPeak& peak, const algorithm::MsDeconvolutionCompoundList& result) {
    const auto index = peak.get<tags::Index>();
    const auto found = result.assigned.find(index);
    if (found == result.assigned.end() || !found->second->hasMainPeak()) return false;
    return found->second->getMainPeak().get<tags::Index>() == index;
}

// What addFillPeaks needs to know about the charge states already written: how many there are, and
// the largest summed intensity among them, which is a sum over a component and not a peak height.
struct ChargeStates {
    std::size_t count = 0;
    double maxIntensity = 0.0;
};

// Flattens compounds into one feature per component and hangs the component's peaks below it as
// sub-features. The totals are gathered in the same pass, so they describe exactly what was
// appended.
ChargeStates addChargeStates(const algorithm::MsDeconvolutionCompoundList& result,
                             std::vector<features::Feature>& out) {
    ChargeStates states;
    for (const auto& compound : result.compounds) {
        for (const auto& component : compound.components) {
            features::Feature f;
            f.featureType = features::FeatureType::chargeState();
            f.mz = component.getMainPeak().get<tags::MZ>();
            // Statistics stored on the component are preferred; they are calculated here just when
            // the component carries none.
            const float intensity = component.statistics ? component.statistics->sumIntensity
                                                         : component.calculateStatistics().sumIntensity;
            f.intensity = intensity;
            f.intensityType = features::IntensityType::sumIntensity();
            // A component without a charge leaves the feature's charge unset instead of sending a
            // made-up number.
            if (component.charge) f.charge = *component.charge;
            if (component.deamidation) f.annotation = L"deamidation";
            for (const auto& peak : component.peaks) {
                auto sub = basicPeak(peak);
                if (isMainPeakOfItsComponent(peak, result)) sub.annotation = L"monoisotopic";
                f.subFeatures.push_back(std::move(sub));
            }
            out.push_back(std::move(f));
            ++states.count;
            states.maxIntensity = std::max(states.maxIntensity, static_cast<double>(intensity));
        }
    }
    return states;
}

// Appends peaks that belong to no component, strongest first. A strategy other than "topN" or
// "threshold" adds nothing.
void addFillPeaks(const algorithm::MsDeconvolutionCompoundList& result, const MsmsFillSettings& fill,
                  const ChargeStates& states, const logging::Logger& logger, std::vector<features::Feature>& out) {
    const double v = fill.value;
    // Written as a negated comparison so that NaN is turned away together with zero and negative
    // values.
    if (!(v > 0.0)) return;
    std::vector<MsDeconvolutionPeak> free;
    for (const auto& peak : result.peaks) {
        if (result.assigned.count(peak.get<tags::Index>()) == 0) free.push_back(peak);
    }
    if (free.empty()) return;
    // Both strategies rely on descending order, as they take peaks from the front. The stable sort
    // keeps peaks of equal intensity in their input order, which makes the selection repeatable.
    std::stable_sort(free.begin(), free.end(), [](const auto& a, const auto& b) {
        return a.template get<tags::Intensity>() > b.template get<tags::Intensity>();
    });
    if (fill.strategy == "topN") {
        // V rounded half up, compared in double: a huge V must not overflow the count.
        const double n = std::floor(v + 0.5);
        // For example, 2.5 gives 3 peaks and 0.4 gives none; a count at or above the number of
        // free peaks takes them all.
        const auto m = n >= static_cast<double>(free.size()) ? free.size() : static_cast<std::size_t>(n);
        for (std::size_t j = 0; j < m; ++j) {
            // The intensity limit is applied after the count, so weak peaks use up places: with m
            // = 3 and intensities 50, 9 and 8, one peak is added.
            if (free[j].get<tags::Intensity>() > 10.0f) out.push_back(basicPeak(free[j]));
        }
    } else if (fill.strategy == "threshold") {
        // The value is a fraction of the strongest charge state: 0.5 with a maximum of 2000 gives
        // 1000. Without charge states the maximum is 0, and so is the threshold.
        const double threshold = states.maxIntensity * v;
        VEXO_LOG_TRACE(logger) << "fillStrategy = 'threshold', parameter = '" << v << "'";
        VEXO_LOG_TRACE(logger) << "max intensity = " << states.maxIntensity << ", threshold intensity = " << threshold;
        for (std::size_t j = 0; j < free.size(); ++j) {
            // Peaks below the threshold still fill the output up to 15 entries, charge states
            // included. With 12 charge states, j = 0, 1 and 2 pass whatever their intensity.
            // Because of the sorting the accepted peaks form an unbroken run, so j is also the
            // number added so far.
            if (free[j].get<tags::Intensity>() > threshold || states.count + j < 15) out.push_back(basicPeak(free[j]));
        }
    }
}

}  // namespace

vantor::processing::corvane::zarn::MsNSpectrum toMsNSpectrum(const algorithm::PrecursorInfo& precursor,
                                                             const algorithm::MsDeconvolutionCompoundList& result,
                                                             const MsmsFillSettings& fill,
                                                             const logging::Logger& logger) {
    vantor::processing::corvane::zarn::MsNSpectrum spectrum;
    // The second value is the distance from the isolation m/z to the upper edge of the window: 500
    // with a window of 499 to 501.5 gives 1.5. The lower edge is not used.
    spectrum.isolation = {precursor.isolationMz, precursor.isolationWindow.second - precursor.isolationMz};
    spectrum.collisionEnergy = static_cast<float>(precursor.collisionEnergy);
    spectrum.fragmentationType = fragmentationType(precursor.fragmentationMode, logger);
    spectrum.charge = precursor.charge;
    spectrum.spectrumNumber = checkedInt32(precursor.precursorId, "MS/MS spectrum number");
    // Logs the name of the type chosen above, not the raw mode, so an unsupported mode shows up
    // here under the CID type's name.
    VEXO_LOG_TRACE(logger) << "Msms spectrum #" << precursor.precursorId << " - fragmentation mode '"
                           << sys::utf16_to_native(
                                  spectrum.fragmentationType.name().data(),
                                  spectrum.fragmentationType.name().data() + spectrum.fragmentationType.name().size())
                           << "'";
    // The list is created before anything is added, so a spectrum without peaks carries an empty
    // list, not a missing one.
    auto& peaks = spectrum.peaks.emplace();
    const auto states = addChargeStates(result, peaks);
    // Has to follow addChargeStates, whose totals set the threshold and the fill count; it also
    // keeps charge states ahead of fill peaks in the list.
    addFillPeaks(result, fill, states, logger, peaks);
    return spectrum;
}

}  // namespace vexo::zarn
