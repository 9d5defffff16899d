// Value tables of the host suite's string enumerations.

#include "vexo/vantor/processing/corvane/common/features/string_enumerations.hpp"

#include <vexo/diag/stack_trace.hpp>
#include <vexo/sys/time_text.hpp>

#include <fmt/format.h>

#include <stdexcept>
#include <unordered_set>

namespace vexo::vantor::processing::corvane::common::features {

// Each accessor below keeps one name as a function-local constant, and each to_value checks a
// value's name against a table built once from those accessors. Reading the constants through
// functions means that the first use of a table also creates the constants it needs, so the order
// in which source files are initialised does not matter. A new name needs both an accessor and an
// entry in its table; with the accessor alone, the constant itself would be refused.
const FeatureType& FeatureType::basicPeak() {
    static const FeatureType value(L"BasicPeak");
    return value;
}
const FeatureType& FeatureType::chargeState() {
    static const FeatureType value(L"ChargeState");
    return value;
}
const FeatureType& FeatureType::averageRtPeak() {
    // The name has RT in capitals, unlike the accessor. Lookup is exact, so L"AverageRtPeak" would
    // be refused.
    static const FeatureType value(L"AverageRTPeak");
    return value;
}

const IntensityType& IntensityType::maxIntensity() {
    // Intensity names start with a small letter while feature type names start with a capital;
    // L"MaxIntensity" is refused.
    static const IntensityType value(L"maxIntensity");
    return value;
}
const IntensityType& IntensityType::sumIntensity() {
    static const IntensityType value(L"sumIntensity");
    return value;
}
const IntensityType& IntensityType::heightIntensity() {
    static const IntensityType value(L"heightIntensity");
    return value;
}
const IntensityType& IntensityType::fitIntensity() {
    static const IntensityType value(L"fitIntensity");
    return value;
}
const IntensityType& IntensityType::areaIntensity() {
    static const IntensityType value(L"areaIntensity");
    return value;
}

const FragmentationType& FragmentationType::cid() {
    static const FragmentationType value(L"CID");
    return value;
}
const FragmentationType& FragmentationType::etd() {
    static const FragmentationType value(L"ETD");
    return value;
}

namespace {

using NameTable = std::unordered_set<std::wstring>;

// Returns the caller's own string, not the table's copy, so the result lives only as long as the
// value it was read from.
const std::wstring& checked(const std::wstring& name, const NameTable& table, const char* typeName) {
    if (table.count(name) == 0) {
        // The message is narrow text, so the wide name is converted first. An empty name converts
        // to nothing, and the message then starts with a space.
        const std::string narrow = sys::utf16_to_native(name.data(), name.data() + name.size());
        VEXO_THROW(std::runtime_error(fmt::format("{} is out of bounds for enumeration {}", narrow, typeName)));
    }
    return name;
}

}  // namespace
}  // namespace vexo::vantor::processing::corvane::common::features

namespace vexo {

namespace features = vantor::processing::corvane::common::features;

const std::wstring& EnumValues<features::FeatureType>::to_value(const features::FeatureType& value) {
    // Filled on the first call and only read afterwards, which is why concurrent calls need no
    // lock.
    static const features::NameTable table{features::FeatureType::basicPeak().name(),
                                           features::FeatureType::chargeState().name(),
                                           features::FeatureType::averageRtPeak().name()};
    return features::checked(value.name(), table, "vexo::vantor::processing::corvane::common::features::FeatureType");
}

const std::wstring& EnumValues<features::IntensityType>::to_value(const features::IntensityType& value) {
    static const features::NameTable table{
        features::IntensityType::maxIntensity().name(), features::IntensityType::sumIntensity().name(),
        features::IntensityType::heightIntensity().name(), features::IntensityType::fitIntensity().name(),
        features::IntensityType::areaIntensity().name()};
    return features::checked(value.name(), table, "vexo::vantor::processing::corvane::common::features::IntensityType");
}

const std::wstring& EnumValues<features::FragmentationType>::to_value(const features::FragmentationType& value) {
    // Each enumeration has its own table, so a name such as L"BasicPeak" is refused here although
    // it is a valid feature type.
    static const features::NameTable table{features::FragmentationType::cid().name(),
                                           features::FragmentationType::etd().name()};
    return features::checked(value.name(), table,
                             "vexo::vantor::processing::corvane::common::features::FragmentationType");
}

}  // namespace vexo
