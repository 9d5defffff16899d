#pragma once
// The per-frame extraction of calibrant peaks from ion-mobility frames: the frame's intensities
// are summed over all scans only inside m/z windows around the reference masses, and the peaks
// found in those sums become one row of a calibrant map (one row per frame).
//
//   nupf::ParameterSet set("");
//   TimsCalibrantExtraction::declareParameters(set);
//   set.setParameterValue("refMZ", std::vector<std::vector<double>>{{622.03, 922.01}});
//   TimsCalibrantExtraction extraction;
//   extraction.setParameters(set);
//   for (each frame) extraction.process(frame, frameTransformator, retentionTime, calibrantMap);

#include "vexo/algorithm/lcms-calibration/tolerance_unit.hpp"
#include "vexo/datastructures/dataframe/dataframe.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <vector>

namespace vexo::algorithm {

/// Holds its settings and scratch buffers: one object per thread.
class TimsCalibrantExtraction {
public:
    TimsCalibrantExtraction();

    /// "rawMassTolerance" (full window width, in the unit), "rawMassToleranceUnit", "refMZ",
    /// "resolution", "lockMZ".
    static void declareParameters(nupf::ParameterSet& set);
    /// Reads the settings; a lock mass that is not NaN joins the reference lists as a list of
    /// its own; every list is sorted and freed of repeated values. Throws std::runtime_error for
    /// an unknown unit text.
    void setParameters(const nupf::IParameterSet& set);

    /// Appends one row for the frame to `map`: the retention time (s), and the peaks (m/z, raw
    /// index, intensity) found in the frame summed over its scans inside the reference windows.
    /// Throws std::runtime_error "points not supported for mzRangeUnit" for the unit "points",
    /// and for a transformator that is not of a time-of-flight kind.
    void process(const DataFrame<int, int>& frame, const TrafoPtr& transformator, float retentionTime, LCMSMap& map);

    const std::vector<std::vector<double>>& referenceLists() const { return refMZ_; }

private:
    double rawMassTolerance_ = 0.01;
    ToleranceUnit rawMassToleranceUnit_ = ToleranceUnit::Da;
    std::vector<std::vector<double>> refMZ_;
    double resolution_ = 20000.0;
    std::vector<double> positions_;
    std::vector<double> mzs_;
    std::vector<float> intensities_;
    logging::Logger logger_;
};

}  // namespace vexo::algorithm
