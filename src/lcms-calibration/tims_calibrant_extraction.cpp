/*
 * Picks the peaks near given reference masses out of a TIMS frame and adds them to an LC-MS map as
 * a peak list. Parameters are declared first and then read by setParameters(), which brings the
 * reference lists into sorted form; process() uses them for one frame at a time. The work buffers
 * are members shared by successive calls, so calls to process() on one object must not overlap.
 */
#include "vexo/algorithm/lcms-calibration/tims_calibrant_extraction.hpp"

#include "vexo/algorithm/process-frames/selective_projection.hpp"
#include "vexo/algorithm/process-frames/transformator_projection_calibration.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/parameters/constraints.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace vexo::algorithm {

TimsCalibrantExtraction::TimsCalibrantExtraction()
    : logger_(logging::Logger::getLogger("vexo.algorithm.TimsCalibrantExtraction")) {}

void TimsCalibrantExtraction::declareParameters(nupf::ParameterSet& set) {
    set.addParameter("rawMassTolerance", "m/z tolerance for matching uncalibrated peaks", boost::any(0.01), true,
                     std::make_shared<nupf::RangeConstraint<double>>(0.0, std::numeric_limits<double>::max()));
    // The default tolerance of 0.01 is meant in this unit, so the two defaults have to be changed
    // together.
    set.addParameter("rawMassToleranceUnit", "m/z tolerance unit", boost::any(ToleranceUnit::kDaText), true, nullptr);
    set.addParameter("refMZ", "vector of vectors with m/z of reference peaks",
                     boost::any(std::vector<std::vector<double>>()), true, nullptr);
    set.addParameter("resolution", "resolution mz/delta mz assumed for peak picking", boost::any(20000.0), true,
                     nullptr);
    // NaN stands for "no lock mass", which setParameters() tests for.
    set.addParameter("lockMZ", "value of lock mass if any", boost::any(std::numeric_limits<double>::quiet_NaN()), false,
                     nullptr);
}

void TimsCalibrantExtraction::setParameters(const nupf::IParameterSet& set) {
    rawMassTolerance_ = set.getParameterValue<double>("rawMassTolerance");
    rawMassToleranceUnit_ = ToleranceUnit::fromString(set.getParameterValue<std::string>("rawMassToleranceUnit"));
    refMZ_ = set.getParameterValue<std::vector<std::vector<double>>>("refMZ");
    resolution_ = set.getParameterValue<double>("resolution");
    const double lockMZ = set.getParameterValue<double>("lockMZ");
    // The lock mass becomes a reference list of its own. Since refMZ_ was assigned anew above,
    // repeated calls do not pile up old lock masses.
    if (!std::isnan(lockMZ)) refMZ_.push_back({lockMZ});
    for (auto& list : refMZ_) {
        // Sorting must come first because std::unique drops only adjacent duplicates: {800, 300,
        // 300} becomes {300, 800}.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
}

void TimsCalibrantExtraction::process(const DataFrame<int, int>& frame, const TrafoPtr& transformator,
                                      float retentionTime, LCMSMap& map) {
    // Points are refused before the cast below, which carries the unit over by its number alone.
    if (rawMassToleranceUnit_ == ToleranceUnit::points) {
        VEXO_THROW(std::runtime_error("points not supported for mzRangeUnit"));
    }
    // The projection speaks the same unit codes.
    const auto unit = static_cast<MzRangeUnit>(rawMassToleranceUnit_.value());
    const TransformatorProjectionCalibration<> calibration(transformator);
    buildPeaklistTable(frame, calibration, transformator, retentionTime, unit, rawMassTolerance_, refMZ_, resolution_,
                       positions_, mzs_, intensities_, map);
    // The new spectrum is the last row of the map, so its peak count is read from there.
    VEXO_LOG_TRACE(logger_) << "Frame at " << retentionTime
                            << " s: " << map.value<tags::Peaklist>(map.size() - 1).size() << " calibrant peaks";
}

}  // namespace vexo::algorithm
