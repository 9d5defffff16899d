// The calibration model names sent to the host suite.

#include "vexo/zarn/vantor/calibration_model_name.hpp"

#include <gtest/gtest.h>

namespace {

using vexo::algorithm::CalibrationModel;
using vexo::zarn::calibrationModelName;

// Pins the spelling for each model number from 0 to 11, and an empty name for the numbers just
// outside both ends, 12 and -1. The spelling is uneven, "enhancedQuadraticMinimalPeaks" beside
// "enhanced quadratic", so it has to be compared letter for letter and cannot be derived from a
// pattern.
TEST(CalibrationModelName, EveryModelAndOutsideTheTable) {
    const std::pair<std::int32_t, const wchar_t*> cases[] = {{0, L"linearMinimalPeaks"},
                                                             {1, L"linear"},
                                                             {2, L"quadraticMinimalPeaks"},
                                                             {3, L"quadratic"},
                                                             {4, L"enhancedQuadraticMinimalPeaks"},
                                                             {5, L"enhanced quadratic"},
                                                             {6, L"enhanced cubic"},
                                                             {7, L"hpc6"},
                                                             {8, L"hpc7"},
                                                             {9, L"hpc8"},
                                                             {10, L"hpc9"},
                                                             {11, L"hpc10"},
                                                             {12, L""},
                                                             {-1, L""}};
    // Building the model from a plain number lets the loop pass values that have no enumerator.
    // The streamed value tells which row failed.
    for (const auto& [value, name] : cases) EXPECT_EQ(calibrationModelName(CalibrationModel(value)), name) << value;
}

}  // namespace
