// Precursor-to-feature assignment of the 3d feature finder: which rows a compound carries, and
// the texts of the assignment.
#include "vexo/nupf/calibration-workflows/calibration_result.hpp"
#include "vexo/zarn/results/trigger_precursor_assignment.hpp"

#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vexo::zarn {
namespace {

namespace tags = algorithm::tags;
using Body = TriggerPrecursorAssignment<FeatureFinder3d>;
using Result = ZarnMsResult<FeatureFinder3d>;

// The m/z follows from the id, so id 2 lies at 502. The log text expected in
// OneBodySetsItsViewOncePerResult relies on this and on the fixed retention time range and charge.
ZarnFeatureTable::row_type featureRow(std::uint64_t id) {
    FeatureMoreInfo info;
    info.isotopes.push_back(500.0 + static_cast<double>(id), 10.0f, true);
    return ZarnFeatureTable::row_type(id, 500.0 + static_cast<double>(id), 60.0f, 100.0f, std::nullopt, 2,
                                      RtInfo{55.0f, 65.0f, 3.0f}, info);
}

// Rows keep the order of ids and repeated ids stay repeated, which the tests on table order and
// the random comparison need.
Result resultWithIds(const std::vector<std::uint64_t>& ids, FeatureClusterAssignments assignments) {
    Result result;
    for (auto id : ids) result.features.push_back(featureRow(id));
    result.assignments = std::move(assignments);
    return result;
}

// Only the number varies; the tests use it as the key into the assignments, and the expected
// PrecursorInfo text spells out the other values.
algorithm::PrecursorInfo precursor(std::uint64_t number) {
    return algorithm::PrecursorInfo(number, 300.5, 35.0, 2, 500.25, 500.25, 0.0, {499.25, 501.25}, 1);
}

std::vector<std::uint64_t> idsOf(const ZarnCompound& compound) {
    std::vector<std::uint64_t> ids;
    for (const auto& row : compound.assignedFeatures3d) ids.push_back(row.get<tags::ID>());
    return ids;
}

// Pins the exact text, six decimals included, because the tests below search the log for lines
// built with toString and would not notice a change in its format.
TEST(PrecursorInfoText, AsTheLogsShowIt) {
    EXPECT_EQ(precursor(12).toString(),
              "PrecursorInfo { Spectrum/Precursor #12, RT = 300.500000, Collision Energy = 35.000000 [eV], charge = "
              "2, isolation mz = 500.250000, isolation window = [499.250000,501.250000], fragmentation mode = 1}");
}

TEST(TriggerPrecursorAssignment, RowsInTableOrderEachOnce) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> tableIds;
        std::vector<std::uint64_t> listed;
        std::vector<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"listed 7, 3: table order 3, 7", {3, 5, 7}, {7, 3}, {3, 7}},
        {"unknown id ignored", {3, 5, 7}, {9, 5}, {5}},
        {"duplicate id once", {3, 5, 7}, {5, 5}, {5}},
        {"empty list", {3, 5, 7}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is stored under 12, the number of the precursor processed below.
        Result result = resultWithIds(c.tableIds, {{12, c.listed}});
        algorithm::MsDeconvolutionCompoundList compounds;
        compounds.adductName = "+H";
        ZarnCompound compound;
        // A new body for each case, so no view of an earlier result can influence the rows.
        Body().process(result, compounds, precursor(12), compound);
        EXPECT_EQ(idsOf(compound), c.expected);
        EXPECT_EQ(compound.compounds.adductName, "+H");
        EXPECT_EQ(compound.precursorInfo.precursorId, 12u);
        EXPECT_TRUE(compound.assignedFeatures4d.empty());
    }
}

TEST(TriggerPrecursorAssignment, UnknownPrecursorWritesBothDebugTexts) {
    testing::LogCapture log;
    // Only precursor 4 has an assignment, so the lookup for 12 fails although the table has rows.
    Result result = resultWithIds({1, 2}, {{4, {1}}});
    ZarnCompound compound;
    algorithm::MsDeconvolutionCompoundList compounds;
    algorithm::PrecursorInfo p = precursor(12);
    Body().processInPlace(result, compounds, p, compound);
    EXPECT_TRUE(compound.assignedFeatures3d.empty());
    EXPECT_EQ(log.count(precursor(12).toString() + ": Not found in assignment map!"), 1u);
    EXPECT_EQ(log.count("No clusters were found for precursor #12 by unsupervised deisotoping algorithm."), 1u);
}

TEST(TriggerPrecursorAssignment, OneBodySetsItsViewOncePerResult) {
    testing::LogCapture log;
    Result first = resultWithIds({0, 1, 2}, {{12, {2}}});
    Result second = resultWithIds({0, 1}, {{12, {1}}});
    Body body;
    // The same result twice and then another one: the view must be set for the first and third
    // call but not for the second. The tables have 3 and 2 rows, so the two log texts can be told
    // apart.
    for (const Result* result : {&first, &first, &second}) {
        ZarnCompound compound;
        body.process(*result, {}, precursor(12), compound);
        EXPECT_EQ(idsOf(compound), std::vector<std::uint64_t>{result == &first ? 2u : 1u});
    }
    EXPECT_EQ(log.count("Set local copy for deisotoped cluster map with 3 isotope clusters."), 1u);
    EXPECT_EQ(log.count("Set local copy for deisotoped cluster map with 2 isotope clusters."), 1u);
    // Two calls with the first result assign ID 2, hence two lines.
    EXPECT_EQ(log.count("Assignment: " + precursor(12).toString() + " <-> Cluster (ID #2) at 502: [55,65]s, z=2"), 2u);
    EXPECT_EQ(log.count("components:"), 3u);
}

TEST(TriggerPrecursorAssignment, AgreesWithAWalkOverEveryRow) {
    // The fixed seed repeats the same 50 rounds on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::uint64_t> tableIds(random() % 20);
        for (auto& id : tableIds) id = random() % 15;  // repeated ids in the table too
        std::vector<std::uint64_t> listed(random() % 8);
        // Listed ids reach 19 but table ids end at 14, so unknown ids occur as well; either list
        // may be empty.
        for (auto& id : listed) id = random() % 20;
        Result result = resultWithIds(tableIds, {{12, listed}});
        std::vector<std::uint64_t> walked;
        // The plain walk gives the expected rows: each table row whose id is listed, in table
        // order. Table 4, 9, 4 with list 4, 4 gives 4, 4, since a repeat in the list adds nothing
        // but a repeated row counts again.
        for (auto id : tableIds) {
            if (std::find(listed.begin(), listed.end(), id) != listed.end()) walked.push_back(id);
        }
        ZarnCompound compound;
        Body().process(result, {}, precursor(12), compound);
        EXPECT_EQ(idsOf(compound), walked);
    }
}

}  // namespace
}  // namespace vexo::zarn
