/*
 * Cuts an LC-MS map down to configured ranges of retention time, m/z and intensity. The first
 * class checks the bounds once in setParameters and then hands out the same three ranges for every
 * acquisition. The second takes them as ordinary inputs beside the map and filters in two stages,
 * whole spectra by retention time and then single peaks by m/z and intensity. Neither process
 * method changes its object.
 */
#include "vexo/zarn/zarn3d-ms-workflow/lcms_map_subset.hpp"

#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/zarn/zarn3d-ms-workflow/ms_workflow_events.hpp"

#include <sstream>

namespace vexo::algorithm {

namespace {

/// Inverted bounds would keep nothing and end the run without a feature and without a word;
/// equal bounds are a valid one-value range.
void checkBounds(const nupf::IParameterSet& set, const std::string& lowerKey, const std::string& upperKey) {
    const double lower = set.getParameterValue<double>(lowerKey);
    const double upper = set.getParameterValue<double>(upperKey);
    // Written as the condition to pass, so a NaN bound is refused too, because comparisons with
    // NaN are false. Bounds 900 and 400 give "mzLower must not be above mzUpper. mzLower = 900,
    // mzUpper = 400".
    if (lower <= upper) return;
    std::ostringstream text;
    text << lowerKey << " must not be above " << upperKey << ". " << lowerKey << " = " << lower << ", " << upperKey
         << " = " << upper;
    throw nupf::ProcessingEvent(zarn::ms_events::kInvalidParameters, text.str());
}

}  // namespace

void MakeExtractLcmsSubsetParameters<io::MsInputInfo, LCMSMap>::declareParameters(nupf::ParameterSet& set) {
    // The intensity keys hold float and the other four double; setParameters reads each key with
    // the type declared here, so change both together.
    const double largest = std::numeric_limits<double>::max();
    set.addParameter("rtLower", "lower bound for rt subset", boost::any(0.0), false);
    set.addParameter("rtUpper", "upper bound for rt subset", boost::any(largest), false);
    set.addParameter("mzLower", "lower bound for mz subset", boost::any(0.0), false);
    set.addParameter("mzUpper", "upper bound for mz subset", boost::any(largest), false);
    set.addParameter("intensityLower", "lower bound for intensity subset", boost::any(0.0f), false);
    set.addParameter("intensityUpper", "upper bound for intensity subset",
                     boost::any(std::numeric_limits<float>::max()), false);
}

void MakeExtractLcmsSubsetParameters<io::MsInputInfo, LCMSMap>::declareEvents(std::set<std::string>& events) {
    for (const char* name : zarn::ms_events::kMakeSubsetRangesEvents) events.insert(name);
}

void MakeExtractLcmsSubsetParameters<io::MsInputInfo, LCMSMap>::setParameters(const nupf::IParameterSet& set) {
    // Both checks come before the first assignment, so a refused set leaves the earlier ranges in
    // place. Retention times are compared as double, before they are narrowed.
    checkBounds(set, "mzLower", "mzUpper");
    checkBounds(set, "rtLower", "rtUpper");
    mzRange = {set.getParameterValue<double>("mzLower"), set.getParameterValue<double>("mzUpper")};
    // The retention-time column is float; the default upper bound turns into +infinity.
    rtRange = {static_cast<float>(set.getParameterValue<double>("rtLower")),
               static_cast<float>(set.getParameterValue<double>("rtUpper"))};
    intensityRange = {set.getParameterValue<float>("intensityLower"), set.getParameterValue<float>("intensityUpper")};
}

void MakeExtractLcmsSubsetParameters<io::MsInputInfo, LCMSMap>::process(const io::MsInputInfo&,
                                                                        ClosedInterval<double>& mz,
                                                                        ClosedInterval<float>& rt,
                                                                        ClosedInterval<float>& intensity) const {
    mz = mzRange;
    rt = rtRange;
    intensity = intensityRange;
}

void ExtractLCMSMapSubset<LCMSMap>::process(const LCMSMap& map, const ClosedInterval<double>& mz,
                                            const ClosedInterval<float>& rt, const ClosedInterval<float>& intensity,
                                            LCMSMap& subset) const {
    namespace tags = algorithm::tags;
    // Collected in a local map and moved to the output at the end, so subset keeps its old content
    // until the loop is through and never gains rows on top of it.
    LCMSMap result;
    const auto& rts = map.getColumn<tags::RT>();
    const auto& peakLists = map.getColumn<tags::Peaklist>();
    for (std::size_t row = 0; row < map.size(); ++row) {
        // A skipped spectrum leaves no gap, so row numbers in the subset can differ from those in
        // the input. IndexRT and SpectrumId are copied and still identify the original spectrum.
        if (!rt.contains(rts[row])) continue;
        const PeakList& peaks = peakLists[row];
        const auto& mzs = peaks.getColumn<tags::MZ>();
        const auto& indices = peaks.getColumn<tags::Index>();
        const auto& intensities = peaks.getColumn<tags::Intensity>();
        PeakList kept;
        for (std::size_t p = 0; p < peaks.size(); ++p) {
            // A peak must pass both ranges: with m/z 400 to 900 and intensity 0 to 1e9, a peak at
            // 400.0 with intensity 5 stays and one at 950.2 goes. Its Index value is carried over,
            // not renumbered.
            if (mz.contains(mzs[p]) && intensity.contains(intensities[p])) {
                kept.push_back(mzs[p], indices[p], intensities[p]);
            }
        }
        // Runs also when kept is empty, so the number of rows depends on retention time alone.
        result.push_back(rts[row], map.value<tags::IndexRT>(row), map.value<tags::SpectrumId>(row), std::move(kept),
                         map.value<tags::Trafo>(row));
    }
    subset = std::move(result);
    const auto logger = logging::Logger::getLogger("vexo.algorithm.ExtractLCMSMapSubset");
    VEXO_LOG_DEBUG(logger) << "Extracting view from LCMSMap: rt in [" << rt.lower << "," << rt.upper << ") / mz in ["
                           << mz.lower << "," << mz.upper << ") / intensity in [" << intensity.lower << ","
                           << intensity.upper << ")";
}

}  // namespace vexo::algorithm
