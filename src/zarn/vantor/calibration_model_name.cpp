// The calibration model names that the host suite receives.

#include "vexo/zarn/vantor/calibration_model_name.hpp"

#include <array>

namespace vexo::zarn {

std::wstring calibrationModelName(algorithm::CalibrationModel model) {
    // The host suite's own spellings: one word for the first five, with blanks for the rest.
    static const std::array<const wchar_t*, 12> kNames{L"linearMinimalPeaks",
                                                       L"linear",
                                                       L"quadraticMinimalPeaks",
                                                       L"quadratic",
                                                       L"enhancedQuadraticMinimalPeaks",
                                                       L"enhanced quadratic",
                                                       L"enhanced cubic",
                                                       L"hpc6",
                                                       L"hpc7",
                                                       L"hpc8",
                                                       L"hpc9",
                                                       L"hpc10"};
    if (!model.isValid()) return {};
    return kNames[static_cast<std::size_t>(model.value())];
}

}  // namespace vexo::zarn
