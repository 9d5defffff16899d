// The string enumerations: their names and the refusal of anything else.

#include "vexo/vantor/processing/corvane/common/features/string_enumerations.hpp"

#include <vexo/diag/stack_trace.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace vexo::vantor::processing::corvane::common::features;

// Checks the names and the refusal text letter by letter, because both are compared as exact
// strings. The helper wraps a name in E without any check, passes it through to_value and turns
// the outcome into a string, so the refusal test can compare whole messages. On the way it also
// checks that the exception carries boost error information and a stack trace. The first test
// covers the accepted names, the second the near misses.
template <class E>
std::string refusal(const wchar_t* name) {
    try {
        vexo::EnumValues<E>::to_value(E(name));
    } catch (const std::runtime_error& e) {
        // std::runtime_error is not derived from boost::exception, so this casts across to a
        // second base of the thrown object; it gives null if the throw did not add that base.
        EXPECT_NE(dynamic_cast<const boost::exception*>(&e), nullptr);
        EXPECT_NE(vexo::diag::getStackTrace(dynamic_cast<const boost::exception&>(e)), nullptr);
        return e.what();
    }
    // Reached only when the name was accepted. No refusal message has this text, so a wrongly
    // accepted name fails the comparison and shows why.
    return "<accepted>";
}

TEST(StringEnumerations, NamedConstantsAreTheirOwnValues) {
    const std::pair<const FeatureType*, const wchar_t*> featureTypes[] = {
        {&FeatureType::basicPeak(), L"BasicPeak"},
        {&FeatureType::chargeState(), L"ChargeState"},
        {&FeatureType::averageRtPeak(), L"AverageRTPeak"}};
    for (const auto& [value, name] : featureTypes) {
        EXPECT_EQ(value->name(), name);
        // Compares addresses, not text: to_value must return the value's own string and not the
        // equal one stored in the table.
        EXPECT_EQ(&vexo::EnumValues<FeatureType>::to_value(*value), &value->name());
    }
    const std::pair<const IntensityType*, const wchar_t*> intensityTypes[] = {
        {&IntensityType::maxIntensity(), L"maxIntensity"},
        {&IntensityType::sumIntensity(), L"sumIntensity"},
        {&IntensityType::heightIntensity(), L"heightIntensity"},
        {&IntensityType::fitIntensity(), L"fitIntensity"},
        {&IntensityType::areaIntensity(), L"areaIntensity"}};
    for (const auto& [value, name] : intensityTypes) EXPECT_EQ(vexo::EnumValues<IntensityType>::to_value(*value), name);
    EXPECT_EQ(vexo::EnumValues<FragmentationType>::to_value(FragmentationType::cid()), L"CID");
    EXPECT_EQ(vexo::EnumValues<FragmentationType>::to_value(FragmentationType::etd()), L"ETD");
    // A value made from the name is as good as the constant.
    EXPECT_EQ(vexo::EnumValues<FeatureType>::to_value(FeatureType(L"ChargeState")), L"ChargeState");
}

TEST(StringEnumerations, AnythingElseIsOutOfBounds) {
    // The empty name is what a default-constructed value holds. It prints as nothing, hence the
    // leading space in the expected text.
    EXPECT_EQ(refusal<FeatureType>(L""),
              " is out of bounds for enumeration vexo::vantor::processing::corvane::common::features::FeatureType");
    // Differs from the valid L"ChargeState" only in the case of its first letter.
    EXPECT_EQ(refusal<FeatureType>(L"chargeState"),
              "chargeState is out of bounds for enumeration "
              "vexo::vantor::processing::corvane::common::features::FeatureType");
    EXPECT_EQ(refusal<IntensityType>(L"MaxIntensity"),
              "MaxIntensity is out of bounds for enumeration "
              "vexo::vantor::processing::corvane::common::features::IntensityType");
    // The name is written in the native encoding (UTF-8 here), a surrogate pair as one character.
    EXPECT_EQ(refusal<FragmentationType>(L"H\u00fc\xd83d\xde00"),
              "H\xc3\xbc\xf0\x9f\x98\x80 is out of bounds for enumeration "
              "vexo::vantor::processing::corvane::common::features::FragmentationType");
    // A valid name of another enumeration, which shows that the tables are not shared.
    EXPECT_EQ(refusal<FragmentationType>(L"BasicPeak"),
              "BasicPeak is out of bounds for enumeration "
              "vexo::vantor::processing::corvane::common::features::FragmentationType");
}

}  // namespace
