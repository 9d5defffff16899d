#pragma once
// What the charge deconvolution needs to know about one MS/MS spectrum besides its peaks.

#include "vexo/algorithm/spectral-characteristics/peak_width_estimation.hpp"

#include <cstdint>

namespace vexo::algorithm {

/// Per-spectrum information of one MS/MS spectrum, made by the feature finders'
/// peak-list information nodes and read only by MakeMsDeconvolutionParameters.
struct PeaklistInfo {
    /// Number of the spectrum; -1 when there is none.
    std::int32_t spectrumNumber = -1;
    /// 1 positive, -1 negative, 0 unknown.
    std::int32_t polarity = 0;
    /// Isolation m/z of the spectrum's precursor; 0.0 when unknown.
    double isolationMz = 0.0;
    /// Peak-width model of the spectrum (default: constant resolution 50000).
    PeakWidthEstimator peakWidth{};
};

}  // namespace vexo::algorithm
