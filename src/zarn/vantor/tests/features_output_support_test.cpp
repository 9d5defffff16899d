// Inverting the precursor assignments for the result service.

#include "vexo/zarn/vantor/features_output_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace vexo::zarn;
using ::testing::ElementsAre;
using ::testing::Pair;

// The input maps a spectrum number to feature ids, the result maps a feature id to spectrum
// numbers. Duplicates survive: spectrum 12 lists feature 2 twice and so appears twice under it.
// Spectrum 13 has no features and leaves no trace.
TEST(InvertAssignments, FeaturesInAscendingIdWithTheirSpectraInSpectrumOrder) {
    const std::map<std::uint64_t, std::vector<std::uint64_t>> assignments{
        {4, {7}}, {9, {7, 2}}, {12, {2, 2}}, {13, {}}};
    const auto inverted = invertAssignments(assignments);
    EXPECT_THAT(inverted, ElementsAre(Pair(2, ElementsAre(9, 12, 12)), Pair(7, ElementsAre(4, 9))));
    const auto sent = toLcmsAssignments(inverted);
    ASSERT_EQ(sent.assignments.size(), 2u);
    EXPECT_EQ(sent.assignments[0].featureId, 2);
    EXPECT_THAT(sent.assignments[1].msmsSpectra, ElementsAre(4, 9));
    // An empty input gives an empty list rather than an error.
    EXPECT_TRUE(toLcmsAssignments(invertAssignments({})).assignments.empty());
}

TEST(InvertAssignments, NumbersBeyondThe32BitFieldsAreRefused) {
    const struct {
        std::map<std::uint64_t, std::vector<std::uint64_t>> assignments;
        // Null marks a case that must pass; otherwise this is the exact exception text.
        const char* text;
    } cases[] = {
        {{{2147483647u, {2147483647u}}}, nullptr},
        {{{2147483648u, {1}}}, "MS/MS spectrum number 2147483648 does not fit the result service's 32-bit field"},
        {{{1, {4294967296u}}}, "Feature id 4294967296 does not fit the result service's 32-bit field"},
    };
    for (const auto& c : cases) {
        if (!c.text) {
            EXPECT_NO_THROW(invertAssignments(c.assignments));
            continue;
        }
        try {
            invertAssignments(c.assignments);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

}  // namespace
