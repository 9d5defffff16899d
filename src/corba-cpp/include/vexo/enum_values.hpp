#pragma once
// Validation of enumeration values that travel as text.

namespace vexo {

/// Specialised per enumeration type E with a static `to_value(const E&)` that returns the
/// value's validated representation or throws when the value is not one of E's values.
template <class E>
struct EnumValues;

}  // namespace vexo
