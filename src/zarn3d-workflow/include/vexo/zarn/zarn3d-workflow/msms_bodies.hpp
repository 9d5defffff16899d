#pragma once
// Small bodies of the MS/MS branch of the 3d feature finder: the calibration state that
// triggers MS/MS reading, and the per-spectrum information of the charge deconvolution.
//
//   #include "vexo/zarn/zarn3d-workflow/msms_bodies.hpp"    // target: zarn3d-workflow

#include "vexo/zarn/zarn3d-ms-workflow/gather_zarn_result.hpp"
#include "vexo/zarn/zarn3d-workflow/msms_data_source.hpp"

#include "vexo/algorithm/ms-deconvolution/peaklist_info.hpp"
#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/nupf/nodes/type_list.hpp"

namespace vexo::zarn {

/// Body of "ExtractCalibrationStateSelector": the calibration state the MS part used (or none),
/// so that MS/MS spectra are read with it. A first or last choice for which the run's first
/// opening used no stored state (the result used none that existed) reads with none either,
/// as the MS part did. No parameters, no state.
struct ExtractCalibrationStateSelector {
    using input_typelist = nupf::TypeList<ZarnMsResult3d>;
    using output_typelist = nupf::TypeList<OptionalCalibrationState>;
    void process(const ZarnMsResult3d& result, OptionalCalibrationState& selector) const {
        selector = io::calibration::selectorForLaterOpening(result.calibrationResult.calibrationState,
                                                            !result.calibrationResult.usedExistingCalibrationState);
    }
};

/// Body of "MakePeaklistInfo": spectrum number (the precursor number cut to 32 bits; it only
/// names the spectrum in records), polarity 1 for exactly "positive" and -1 otherwise, the
/// isolation m/z, and the acquisition's peak-width model. No parameters, no state.
struct MakePeaklistInfo {
    using input_typelist = nupf::TypeList<io::MsInputInfo, algorithm::PrecursorInfo>;
    using output_typelist = nupf::TypeList<algorithm::PeaklistInfo>;
    void process(const io::MsInputInfo& info, const algorithm::PrecursorInfo& precursor,
                 algorithm::PeaklistInfo& out) const {
        out.spectrumNumber = static_cast<std::int32_t>(static_cast<std::uint32_t>(precursor.precursorId));
        out.polarity = info.polarity == "positive" ? 1 : -1;
        out.isolationMz = precursor.isolationMz;
        out.peakWidth = info.peakWidthEstimation;
    }
};

}  // namespace vexo::zarn
