/*
 * Pins the exact text forms of the precursor record, its copy and move behaviour, and the defaults
 * and length check of the related reader types. One helper builds a fully filled ion-mobility
 * record that the text and ownership tests reuse. The strings are compared character by character,
 * so a change to the wording or number format of toString has to be repeated here.
 */
#include "vexo/algorithm/precursor_info.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using vexo::algorithm::DorixInfo;
using vexo::algorithm::MsmsPeaklist;
using vexo::algorithm::PrecursorInfo;

PrecursorInfo dorixRecord() {
    PrecursorInfo p(7, 61.25, 42.0, 2, 622.0, 622.0289, 1234.5, {621.0289, 623.0289}, 1);
    // The optional must be engaged before the next line can reach its frame list.
    p.dorixInfo = DorixInfo(31, 0.985, {0.97, 1.0});
    p.dorixInfo->msmsFrameIds = {32, 33};
    return p;
}

TEST(PrecursorInfo, TextForms) {
    EXPECT_EQ(PrecursorInfo().toString(),
              "PrecursorInfo { Spectrum/Precursor #0, RT = 0.000000, Collision Energy = 0.000000 [eV], charge = 0, "
              "isolation mz = 0.000000, isolation window = [0.000000,0.000000], fragmentation mode = 0}");
    EXPECT_EQ(dorixRecord().toString(),
              "PrecursorInfo { Spectrum/Precursor #7, RT = 61.250000, Collision Energy = 42.000000 [eV], charge = 2, "
              "isolation mz = 622.028900, isolation window = [621.028900,623.028900], fragmentation mode = 1, "
              "DorixInfo { parent frame id = 31, peak mobility = 0.985000, mobility window = [0.970000,1.000000]}}");
    // Undefined values must print as nan, and a negative charge keeps its sign.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    PrecursorInfo placeholder(9, nan, nan, -2, nan, nan, nan, {nan, nan}, 0);
    EXPECT_EQ(placeholder.toString(),
              "PrecursorInfo { Spectrum/Precursor #9, RT = nan, Collision Energy = nan [eV], charge = -2, "
              "isolation mz = nan, isolation window = [nan,nan], fragmentation mode = 0}");
    PrecursorInfo unknown(3, 1.0, 2.0, 1, 3.0, 3.0, 4.0, {2.5, 3.5}, -1);
    // The closing brace in the searched text also shows that no ion-mobility part follows.
    EXPECT_NE(unknown.toString().find("fragmentation mode = -1}"), std::string::npos);
}

TEST(PrecursorInfo, CopiesOwnTheirFrameListsAndMovesTakeItOver) {
    const PrecursorInfo original = dorixRecord();
    PrecursorInfo copy(original);
    // Growing the copy's list to three ids must leave the original at two.
    copy.dorixInfo->msmsFrameIds.push_back(34);
    EXPECT_EQ(original.dorixInfo->msmsFrameIds.size(), 2u);
    PrecursorInfo assigned;
    assigned = original;
    EXPECT_EQ(assigned.toString(), original.toString());
    // A temporary selects the move assignment, here with an empty dorixInfo on the right-hand
    // side.
    assigned = PrecursorInfo();  // reset drops the ion-mobility part
    EXPECT_FALSE(assigned.dorixInfo);

    PrecursorInfo source = dorixRecord();
    PrecursorInfo moved(std::move(source));
    EXPECT_EQ(moved.dorixInfo->msmsFrameIds, (std::vector<std::uint64_t>{32, 33}));
    // Dereferencing is valid because the move leaves the source's optional engaged, with an empty
    // list.
    EXPECT_TRUE(source.dorixInfo->msmsFrameIds.empty());  // NOLINT: the list is taken over
    PrecursorInfo target = dorixRecord();
    PrecursorInfo plain(1, 2.0, 3.0, 1, 4.0, 4.0, 5.0, {3.0, 5.0}, 1);
    // The target starts with an ion-mobility part and the source has none, so the old part has to
    // go.
    target = std::move(plain);
    EXPECT_FALSE(target.dorixInfo);
}

TEST(PrecursorInfo, ReaderConfigAndPeakLists) {
    const vexo::io::nupf::DorixReaderConfig config;
    EXPECT_EQ(config.readAllPrecursors, 0);
    EXPECT_TRUE(config.requestedPrecursorIds.empty() && config.mobilityRanges.empty());
    const MsmsPeaklist empty(std::vector<double>{}, std::vector<float>{}, std::vector<double>{});
    EXPECT_EQ(empty.size(), 0u);
    // Columns of 5, 4 and 5 entries are refused, while three empty ones are accepted above.
    EXPECT_THROW(MsmsPeaklist(std::vector<double>(5), std::vector<float>(4), std::vector<double>(5)),
                 std::runtime_error);
}

}  // namespace
