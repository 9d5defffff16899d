#pragma once
// The twelve mass-calibration models: their display texts, the high-precision polynomial
// orders and the minimal number of calibrants each model needs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexo::algorithm {

/// A mass-calibration model, stored as a 32-bit value. The model names and the operations
/// on them live in this type's scope (`CalibrationModel::EnhancedCubic`,
/// `CalibrationModel::fromString`). Any 32-bit value can be held (a value outside 0..11 is
/// "no model" and has the empty text). Free of state; every operation is thread-safe.
class CalibrationModel {
public:
    enum Value : std::int32_t {
        LinearMinimalPeaks = 0,
        Linear = 1,
        QuadraticMinimalPeaks = 2,
        Quadratic = 3,
        EnhancedQuadraticMinimalPeaks = 4,
        EnhancedQuadratic = 5,
        EnhancedCubic = 6,
        HPCPolynomialDegree6 = 7,
        HPCPolynomialDegree7 = 8,
        HPCPolynomialDegree8 = 9,
        HPCPolynomialDegree9 = 10,
        HPCPolynomialDegree10 = 11,
    };

    /// Number of defined models (values 0 .. kCount - 1).
    static constexpr std::int32_t kCount = 12;

    /// "No model yet" (-1): what a record holds before a fit has chosen one.
    constexpr CalibrationModel() noexcept = default;
    constexpr CalibrationModel(Value value) noexcept : value_(value) {}
    /// Any raw 32-bit code, also one outside the table.
    constexpr explicit CalibrationModel(std::int32_t raw) noexcept : value_(raw) {}

    constexpr operator Value() const noexcept { return static_cast<Value>(value_); }
    constexpr std::int32_t value() const noexcept { return value_; }
    constexpr bool isValid() const noexcept { return value_ >= 0 && value_ < kCount; }

    /// The model whose text equals `text` exactly (case-sensitive, no trimming).
    /// Throws std::runtime_error "CalibrationModel::fromString: <text>is not a valid ..." otherwise.
    static CalibrationModel fromString(const std::string& text);

    /// The display text ("Enhanced Quadratic", ...); the empty text outside 0..11.
    static std::string toString(CalibrationModel model);

    /// The high-precision polynomial model of order 6..10 (values 7..11).
    /// Throws std::runtime_error "CalibrationModel::HPCModel: the order <n>is not within ..." otherwise.
    static CalibrationModel HPCModel(std::uint64_t order);

    /// The fewest calibrants the model accepts (the fit's parameter count, one more for the
    /// models without "Minimal Peaks"). Throws std::runtime_error outside 0..11.
    static std::size_t minimalNumberOfCalibrants(CalibrationModel model);

    /// The smallest count over `models`, 1000 for an empty list. Throws std::runtime_error at
    /// the first value outside 0..11.
    static std::size_t minimalNumberOfCalibrants(const std::vector<CalibrationModel>& models);

private:
    std::int32_t value_ = -1;
};

}  // namespace vexo::algorithm
