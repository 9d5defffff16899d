#pragma once
// One MS/MS spectrum as the host suite receives it: its precursor, its deconvoluted charge
// states with their peaks, and the strongest peaks that no charge state explains.

#include "vexo/algorithm/ms-deconvolution/msdeconvolution_component.hpp"
#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/vantor/processing/corvane/zarn/transfer_types.hpp"

#include <string>

namespace vexo::zarn {

/// How spectra are filled up with peaks that no component explains: "topN" (the `value`
/// most intense above 10) or "threshold" (above `value` times the strongest component, and at
/// least the 15 strongest records); any other strategy, or a value not above 0, adds none.
struct MsmsFillSettings {
    std::string strategy = "topN";
    double value = 150.0;
};

/// The spectrum of one precursor and its deconvolution result. Throws std::runtime_error for a
/// component without main peak and for a precursor number beyond the service's 32-bit field.
vantor::processing::corvane::zarn::MsNSpectrum toMsNSpectrum(const algorithm::PrecursorInfo& precursor,
                                                             const algorithm::MsDeconvolutionCompoundList& result,
                                                             const MsmsFillSettings& fill,
                                                             const logging::Logger& logger);

}  // namespace vexo::zarn
