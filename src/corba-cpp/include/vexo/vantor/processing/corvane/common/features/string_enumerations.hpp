#pragma once
// Kinds of features, intensities and fragmentation modes as the host suite names them. Each
// value is its wide name; a default-constructed value holds the empty name, which belongs to
// no kind and is refused when it is sent.

#include <vexo/enum_values.hpp>

#include <string>

namespace vexo::vantor::processing::corvane::common::features {

/// A value that is one name of a fixed set. Copyable and movable; not validated on
/// construction (the client validates every value it sends).
template <class Tag>
class StringEnumeration {
public:
    StringEnumeration() = default;
    explicit StringEnumeration(std::wstring name) : name_(std::move(name)) {}

    const std::wstring& name() const { return name_; }

    friend bool operator==(const StringEnumeration& a, const StringEnumeration& b) { return a.name_ == b.name_; }

private:
    std::wstring name_;
};

struct FeatureTypeTag {};
struct IntensityTypeTag {};
struct FragmentationTypeTag {};

class FeatureType : public StringEnumeration<FeatureTypeTag> {
public:
    using StringEnumeration::StringEnumeration;
    /// The named constants, created once on first use (thread-safe), never destroyed early.
    static const FeatureType& basicPeak();
    static const FeatureType& chargeState();
    static const FeatureType& averageRtPeak();
};

class IntensityType : public StringEnumeration<IntensityTypeTag> {
public:
    using StringEnumeration::StringEnumeration;
    static const IntensityType& maxIntensity();
    static const IntensityType& sumIntensity();
    static const IntensityType& heightIntensity();
    static const IntensityType& fitIntensity();
    static const IntensityType& areaIntensity();
};

class FragmentationType : public StringEnumeration<FragmentationTypeTag> {
public:
    using StringEnumeration::StringEnumeration;
    static const FragmentationType& cid();
    static const FragmentationType& etd();
};

}  // namespace vexo::vantor::processing::corvane::common::features

namespace vexo {

/// Each `to_value` returns the value's own name when it is one of the enumeration's names,
/// letter case included; otherwise it throws std::runtime_error "<name> is out of bounds for
/// enumeration <type>" (name in the native encoding) with the throw location and a stack trace.
/// Thread-safe.
template <>
struct EnumValues<vantor::processing::corvane::common::features::FeatureType> {
    static const std::wstring& to_value(const vantor::processing::corvane::common::features::FeatureType& value);
};
template <>
struct EnumValues<vantor::processing::corvane::common::features::IntensityType> {
    static const std::wstring& to_value(const vantor::processing::corvane::common::features::IntensityType& value);
};
template <>
struct EnumValues<vantor::processing::corvane::common::features::FragmentationType> {
    static const std::wstring& to_value(const vantor::processing::corvane::common::features::FragmentationType& value);
};

}  // namespace vexo
