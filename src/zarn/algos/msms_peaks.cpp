// Peaks and numbers of the MS/MS sinks.

#include "vexo/zarn/algos/msms_peaks.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace vexo::zarn {

namespace tags = algorithm::tags;

// Shared helpers of the MGF and the SQLite output: they separate peaks outside any component from
// the rest, rank them, limit their number and format values. Both sinks build their fill peaks
// from nonDeconvolutedPeaks, sortByFallingIntensity and fillCount, in that order of data flow.
// Component intensities come from stored statistics where present and are calculated otherwise.
float componentIntensity(const algorithm::MsDeconvolutionComponent& component) {
    return component.statistics ? component.statistics->sumIntensity : component.calculateStatistics().sumIntensity;
}

// Matches peaks by their Index tag, not by m/z, and keeps the order of the list.
std::vector<algorithm::MsDeconvolutionPeak> nonDeconvolutedPeaks(const algorithm::MsDeconvolutionCompoundList& list) {
    std::set<std::uint64_t> used;
    for (const auto& compound : list.compounds) {
        for (const auto& component : compound.components) {
            for (const auto& peak : component.peaks) used.insert(peak.get<tags::Index>());
        }
    }
    std::vector<algorithm::MsDeconvolutionPeak> out;
    for (const auto& peak : list.peaks) {
        if (used.count(peak.get<tags::Index>()) == 0) out.push_back(peak);
    }
    return out;
}

void sortByFallingIntensity(std::vector<algorithm::MsDeconvolutionPeak>& peaks) {
    // The stable sort keeps equal intensities in list order, so a cut between them is repeatable.
    std::stable_sort(peaks.begin(), peaks.end(), [](const auto& a, const auto& b) {
        return a.template get<tags::Intensity>() > b.template get<tags::Intensity>();
    });
}

bool hasNoFragmentPeaks(const algorithm::MsDeconvolutionCompoundList& list) {
    return list.compounds.empty() && nonDeconvolutedPeaks(list).empty();
}

// A readingOrder of 0 counts as not set.
std::uint64_t outputOrder(const algorithm::PrecursorInfo& precursor) {
    return precursor.readingOrder != 0 ? precursor.readingOrder : precursor.precursorId;
}

bool isEmptyChunk(const ZarnCompound& compound) {
    return compound.precursorInfo.precursorId == 0 && hasNoFragmentPeaks(compound.compounds);
}

// For 2.5 the result is 3 with roundHalfUp and 2 without.
std::size_t fillCount(double value, bool roundHalfUp, std::size_t available) {
    const double n = std::floor(roundHalfUp ? value + 0.5 : value);
    if (!(n > 0.0)) return 0;  // also NaN
    // Comparing as double first keeps huge or infinite values away from the integer cast.
    return n >= static_cast<double>(available) ? available : static_cast<std::size_t>(n);
}

std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    return fmt::format("{:.{}f}", value, decimals);
}

// Throws on NaN and infinity, which fixed() would turn into text.
std::string finiteFixed(double value, int decimals, const char* what) {
    if (!std::isfinite(value)) {
        VEXO_THROW(NonFiniteMgfValue(fmt::format("{} {} is not a finite number.", what, fixed(value, decimals))));
    }
    return fmt::format("{:.{}f}", value, decimals);
}

}  // namespace vexo::zarn
