/*
 * Answers questions about calibration models from one constant table whose row number is the model
 * value. Text lookup scans the rows, while the reverse lookup and the calibrant count index them
 * directly after a validity check. A model added or moved in the enum needs the same change in the
 * table.
 */
#include "vexo/algorithm/lcms-calibration/calibration_model.hpp"

#include <vexo/diag/stack_trace.hpp>

#include <array>
#include <stdexcept>
#include <string_view>

namespace vexo::algorithm {
namespace {

struct ModelRow {
    std::string_view text;
    std::size_t minimalCalibrants;
};

// Indexed by the model value. A "Minimal Peaks" model runs the fit of its partner but accepts
// as few calibrants as the fit has parameters; the partner asks for one more.
constexpr std::array<ModelRow, CalibrationModel::kCount> kModels{{
    {"Linear Minimal Peaks", 2},
    {"Linear", 3},
    {"Quadratic Minimal Peaks", 3},
    {"Quadratic", 4},
    {"Enhanced Quadratic Minimal Peaks", 4},
    {"Enhanced Quadratic", 5},
    {"Enhanced Cubic", 6},
    {"HPC Polynomial Degree 6", 8},
    {"HPC Polynomial Degree 7", 9},
    {"HPC Polynomial Degree 8", 10},
    {"HPC Polynomial Degree 9", 11},
    {"HPC Polynomial Degree 10", 12},
}};

constexpr std::uint64_t kLowestHpcOrder = 6;
constexpr std::uint64_t kHighestHpcOrder = 10;
// Must stay above the largest count in the table (12), because it is also the start value of the
// minimum search and would otherwise hide real counts.
constexpr std::size_t kNoModelCount = 1000;

}  // namespace

CalibrationModel CalibrationModel::fromString(const std::string& text) {
    for (std::int32_t value = 0; value < kCount; ++value) {
        if (kModels[static_cast<std::size_t>(value)].text == text) return CalibrationModel(value);
    }
    // The list of allowed models (and its double blanks) is the established message text.
    VEXO_THROW(std::runtime_error(
        "CalibrationModel::fromString: " + text +
        "is not a valid calibration model. Allowed modes are 'Enhanced Quadratic', 'Enhanced Cubic', "
        "'HPC Polynomial Degree 6',  'HPC Polynomial Degree 7',  'HPC Polynomial Degree 8',  "
        "'HPC Polynomial Degree 9',  'HPC Polynomial Degree 10'."));
}

std::string CalibrationModel::toString(CalibrationModel model) {
    // A model can hold any 32-bit value, -1 by default, so this check has to come before the table
    // access.
    if (!model.isValid()) return {};
    return std::string(kModels[static_cast<std::size_t>(model.value())].text);
}

CalibrationModel CalibrationModel::HPCModel(std::uint64_t order) {
    if (order < kLowestHpcOrder || order > kHighestHpcOrder) {
        VEXO_THROW(std::runtime_error("CalibrationModel::HPCModel: the order " + std::to_string(order) +
                                      "is not within the defined range of 6-10"));
    }
    // Order 6 gives 7 + 0 = 7 and order 10 gives 7 + 4 = 11. The range check above must come
    // first, since the unsigned subtraction would wrap for orders below 6. The enumerators of the
    // five orders must stay consecutive.
    return CalibrationModel(static_cast<std::int32_t>(HPCPolynomialDegree6 + (order - kLowestHpcOrder)));
}

std::size_t CalibrationModel::minimalNumberOfCalibrants(CalibrationModel model) {
    if (!model.isValid()) {
        VEXO_THROW(
            std::runtime_error("CalibrationModel::minimalNumberOfCalibrants: unsupported calibration mode requested "));
    }
    return kModels[static_cast<std::size_t>(model.value())].minimalCalibrants;
}

std::size_t CalibrationModel::minimalNumberOfCalibrants(const std::vector<CalibrationModel>& models) {
    std::size_t smallest = kNoModelCount;
    for (CalibrationModel model : models) {
        // Throws for an invalid model, so one bad entry discards the minimum already found from
        // the entries before it.
        const std::size_t count = minimalNumberOfCalibrants(model);
        if (count < smallest) smallest = count;
    }
    return smallest;
}

}  // namespace vexo::algorithm
