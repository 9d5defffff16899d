#pragma once
// Units of a mass tolerance (ppm, Da, data points), their texts, the program-wide default
// unit text "Da", and the conversion of a tolerance into absolute m/z windows.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vexo::algorithm {

/// The unit of a mass tolerance, stored as a 32-bit value. The unit names live in this
/// type's scope (`ToleranceUnit::ppm`, `ToleranceUnit::Da`, `ToleranceUnit::points`) so they
/// do not meet the unscoped names of the selective projection's `MzRangeUnit`.
/// Free of state; every operation is thread-safe.
class ToleranceUnit {
public:
    enum Value : std::int32_t { ppm = 0, Da = 1, points = 2 };

    /// The default unit text of every mass-tolerance-unit parameter.
    static inline const std::string kDaText{"Da"};

    /// Da, the default unit.
    constexpr ToleranceUnit() noexcept = default;
    constexpr ToleranceUnit(Value value) noexcept : value_(value) {}
    /// Any raw 32-bit code, also one outside the table.
    constexpr explicit ToleranceUnit(std::int32_t raw) noexcept : value_(raw) {}

    constexpr operator Value() const noexcept { return static_cast<Value>(value_); }
    constexpr std::int32_t value() const noexcept { return value_; }

    /// "ppm" -> ppm, "Da" -> Da, "points" -> points (exact, case-sensitive). Throws
    /// std::runtime_error "ToleranceUnit::fromString: There is no tolerance unit <text>" otherwise.
    static ToleranceUnit fromString(const std::string& text);

    /// "ppm", "Da", "points"; "??" for any other value.
    static std::string toString(ToleranceUnit unit);

private:
    std::int32_t value_ = Da;
};

/// A closed m/z window (low, high).
using ToleranceWindow = std::pair<double, double>;

/// A mass tolerance: its unit and its value in that unit.
struct MassTolerance {
    ToleranceUnit unit;
    double value = 0.0;
};

/// Appends one window (m - c, m + c) per mass m, in order, to `windows` (what it held stays
/// in front): c = value * m * 1e-6 for ppm, c = value for Da. Any other unit (also "points",
/// which has no m/z equivalent) throws std::runtime_error "absoluteToleranceForMass: tolerance
/// unit doesn't allow transformation to absolute Tolerance. Unit: <unit>"; an empty `masses`
/// appends nothing and throws nothing.
void absoluteToleranceForMass(const std::vector<double>& masses, const MassTolerance& tolerance,
                              std::vector<ToleranceWindow>& windows);

/// The half width c of the window at one mass, with the same rules and error as above.
double absoluteToleranceForMass(double mass, const MassTolerance& tolerance);

/// The m/z tolerance at m/z `mz` as clustering and de-isotoping match peaks: for ppm
/// mz / 1e6 * tolerance, for any other unit `tolerance` itself (those callers have turned
/// "points" away before). The operations run in this order, so a result can differ in the last
/// bit from absoluteToleranceForMass (tolerance * mz * 1e-6); results that are stored depend on
/// it. Thread-safe.
constexpr double toleranceAt(double mz, ToleranceUnit unit, double tolerance) noexcept {
    return unit == ToleranceUnit::ppm ? mz / 1'000'000 * tolerance : tolerance;
}

}  // namespace vexo::algorithm
