/*
 * Checks how a calibration state is chosen from a store and how that choice is kept for later
 * openings. A selector holds a mode with an optional uuid or source; first and last also need the
 * facts of the analysis, given through setAnalysisInfo before getUUID queries the database. The
 * fixture builds a store of five states, and a table of cases compares the key found, or the exact
 * error text. The closing tests cover pinning, which turns first or last into a uuid selector, and
 * the selector for a later opening.
 */
#include "vexo/io/calibration/calibration_state_selector.hpp"
#include "vexo/io/calibration/testing/store_builder.hpp"

#include <vexo/testing/exceptions.hpp>
#include <vexo/testing/log_capture.hpp>
#include <vexo/testing/scratch_directory.hpp>

#include <vexo/sqlite/cppsqlite3.hpp>

#include <gtest/gtest.h>

using namespace vexo::io::calibration;
using namespace vexo::io::calibration::testing;
using vexo::testing::messageOf;

using TempDir = vexo::testing::ScratchDirectory;
using vexo::testing::LogCapture;

// Every logger's records go into the log capture.
const bool logsCaptured = vexo::testing::captureLoggers({{""}});

namespace {

// Pasted between quotes into SQL text, this value would close the literal and add a condition that
// is true for each row. As a uuid or a source it has to come back unchanged in the not-found
// message.
const std::string injection = "x' OR '1'='1";

// Joins mode, uuid and source into one string, with "-" for a part that is not set, so a single
// comparison also proves that the other parts are absent. Last from source ext gives "last|-|ext".
std::string selectionText(const CalibrationStateSelector& s) {
    const CalibrationStateSelection sel = s.getSelection();
    return to_string(sel.mode) + "|" + sel.uuid.value_or("-") + "|" + sel.source.value_or("-");
}

}  // namespace

TEST(CalibrationStateModeTest, TextForms) {
    const std::pair<const char*, CalibrationStateMode> names[] = {
        {"off", CalibrationStateMode::off},
        {"first", CalibrationStateMode::first},
        {"last", CalibrationStateMode::last},
        {"lastIncomplete", CalibrationStateMode::lastIncomplete},
        {"uuid", CalibrationStateMode::uuid}};
    for (const auto& [text, mode] : names) {
        EXPECT_EQ(from_string(text), mode);
        EXPECT_EQ(to_string(mode), text);
    }
    // Pins the number behind the name as well, so reordering the enumerators fails here even
    // though both text conversions would still agree.
    EXPECT_EQ(static_cast<int>(from_string("lastIncomplete")), 3);
    // Parsing is an exact match: different case, a trailing blank and an empty string are refused.
    for (const char* bad : {"Last", "", "uuid ", "lastincomplete"}) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] { from_string(bad); }),
                  std::string("Invalid calibration mode ") + bad);
    }
    EXPECT_EQ(messageOf<std::runtime_error>([] { to_string(static_cast<CalibrationStateMode>(7)); }),
              "Unexpected calibration mode");
}

TEST(CalibrationStateSelectorTest, CreationMatrixSelectionsAndDescriptions) {
    struct Case {
        CalibrationStateMode mode;
        std::string param;
        std::string selection;  // "" for no selector
        std::string description;
        bool needsInfo;
    };
    // The parameter is a source for first, last and lastIncomplete, a uuid for uuid, and ignored
    // for off, which gives no selector even with a source named. An empty parameter means any
    // source, but just for first and last.
    const Case cases[] = {
        {CalibrationStateMode::off, "", "", "", false},
        {CalibrationStateMode::off, "nupf", "", "", false},
        {CalibrationStateMode::first, "", "first|-|-", "Using first calibration state from any source.", true},
        {CalibrationStateMode::first, "nupf", "first|-|nupf", "Using first calibration state from source [nupf].",
         true},
        {CalibrationStateMode::last, "", "last|-|-", "Using last calibration state from any source.", true},
        {CalibrationStateMode::last, "ext", "last|-|ext", "Using last calibration state from source [ext].", true},
        {CalibrationStateMode::lastIncomplete, "nupf", "lastIncomplete|-|nupf",
         "Using last incomplete calibration state from source [nupf].", false},
        {CalibrationStateMode::uuid, "abc", "uuid|abc|-", "Using calibration state with uuid [abc].", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(to_string(c.mode) + " '" + c.param + "'");
        const auto selector = createCalibrationStateSelector(c.mode, c.param);
        if (c.selection.empty()) {
            EXPECT_FALSE(selector);
            continue;
        }
        ASSERT_TRUE(selector);
        EXPECT_EQ(selectionText(*selector), c.selection);
        EXPECT_EQ(selector->describe(), c.description);
        EXPECT_EQ(selector->needsAnalysisInfo(), c.needsInfo);
    }
    for (CalibrationStateMode mode : {CalibrationStateMode::lastIncomplete, CalibrationStateMode::uuid}) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] { createCalibrationStateSelector(mode, ""); }),
                  "Invalid parameter for recalib mode " + to_string(mode) + ", recalibParam must not be empty");
    }
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [] { createCalibrationStateSelector(static_cast<CalibrationStateMode>(5), "x"); }),
              "Unexpected calibration mode");
}

/// A store with five states for an analysis of five frames.
class StateSelectionTest : public ::testing::Test {
protected:
    // The order of adding decides first and last, not the DateTime: s4 carries the oldest date,
    // yet it is expected as the last complete state. The store is closed before db opens the same
    // file.
    void SetUp() override {
        CalibrationStoreBuilder store(dir.path());
        // 1: frame calibrators for all 5 frames, mobility for all 5.
        const auto s1 = store.addState({"s1", "nupf", "2024-05-01T00:00:00.000+00:00", {}, {}, true});
        store.mapFrameMzRange(s1, 1, 5, 1);
        store.mapTimsRange(s1, 1, 5, 1);
        // 2: frame 5 missing (N - 1 mappings).
        const auto s2 = store.addState({"s2", "nupf", "2024-05-02T00:00:00.000+00:00", {}, {}, true});
        store.mapFrameMzRange(s2, 1, 4, 1);
        // 3: another source, reference calibration for positive ions only.
        store.addState({"s3", "ext", "2024-05-03T00:00:00.000+00:00", 7, {}, false});
        // 4: complete m/z, no mobility; older DateTime than the others.
        const auto s4 = store.addState({"s4", "nupf", "2000-01-01T00:00:00.000+00:00", {}, {}, true});
        store.mapFrameMzRange(s4, 1, 5, 4);
        // 5: incomplete again.
        const auto s5 = store.addState({"s5", "nupf", "2024-05-05T00:00:00.000+00:00", {}, {}, true});
        // Frames 2 to 5 give four mappings for five frames, so last has to pass over s5 while
        // lastIncomplete still returns it.
        store.mapFrameMzRange(s5, 2, 5, 5);
        store.close();
        db.open((dir.path() / "calibration.sqlite").string());
    }

    TempDir dir;
    CppSQLite3DB db;
};

TEST_F(StateSelectionTest, ResolvesTheSelectedKey) {
    struct Case {
        const char* name;
        CalibrationStateSelector selector;
        // -1 skips setAnalysisInfo altogether; -2 calls it with a frame count of -1, to reach the
        // error for a missing count.
        std::int64_t frames;
        bool positive, negative, mobility;
        std::string expected;  // the Key, or "!" + the error text
    };
    using S = CalibrationStateSelector;
    // A state with frame calibrators is complete when it has exactly as many mappings as the
    // analysis has frames. With 5 frames, s5 has 4 mappings and is skipped, so last gives s4;
    // asking for mobility rules out s4 too and leads back to s1. With 4 frames, s1 has 5 mappings
    // and does not fit, so first from nupf gives s2. The reference state s3 has no mappings and is
    // judged by polarity instead.
    const Case cases[] = {
        {"first of any source", S::first(boost::none), 5, true, false, false, "s1"},
        {"last of any source skips the incomplete state", S::last(boost::none), 5, true, false, false, "s4"},
        {"last with mobility", S::last(std::string("nupf")), 5, true, false, true, "s1"},
        {"positive-only reference state", S::last(std::string("ext")), 5, true, false, false, "s3"},
        {"reference state lacks the negative polarity", S::last(std::string("ext")), 5, true, true, false,
         "!Found no complete latest calibration state with source 'ext'"},
        {"frame calibrators serve both polarities", S::last(boost::none), 5, true, true, false, "s4"},
        {"negative-only analysis", S::first(boost::none), 5, false, true, false, "s1"},
        {"N - 1 mapping is complete for 4 frames", S::first(std::string("nupf")), 4, true, false, false, "s2"},
        {"first by source that wrote nothing", S::first(std::string("nobody")), 5, true, false, false,
         "!Found no complete first calibration state with source 'nobody'"},
        {"lastIncomplete takes the N - 1 state", S::lastIncomplete(std::string("nupf")), -1, false, false, false, "s5"},
        {"lastIncomplete of another source", S::lastIncomplete(std::string("ext")), -1, false, false, false, "s3"},
        {"lastIncomplete of an unknown source", S::lastIncomplete(std::string("nobody")), -1, false, false, false,
         "!Found no latest calibration state with source 'nobody'"},
        {"incomplete state by uuid", S::byUuid("s2"), -1, false, false, false, "s2"},
        {"unknown uuid", S::byUuid("s9"), -1, false, false, false, "!Calibration state [s9] does not exist"},
        {"quoted uuid is a value, not SQL", S::byUuid(injection), -1, false, false, false,
         "!Calibration state [" + injection + "] does not exist"},
        {"quoted source is a value, not SQL", S::last(injection), 5, true, true, false,
         "!Found no complete latest calibration state with source '" + injection + "'"},
        {"no frame count", S::first(boost::none), -2, true, false, false,
         "!Failed to set Analysis Info frame count before calling getUUID"},
        {"no polarity", S::first(boost::none), 5, false, false, false,
         "!Failed to set Analysis Info polarity before calling getUUID"},
    };
    // Each case is copied because setAnalysisInfo changes the selector, while the table is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        if (c.frames != -1)
            c.selector.setAnalysisInfo(c.frames == -2 ? -1 : c.frames, c.positive, c.negative, c.mobility);
        if (c.expected[0] == '!') {
            EXPECT_EQ(messageOf<std::runtime_error>([&] { c.selector.getUUID(db); }), c.expected.substr(1));
        } else {
            EXPECT_EQ(c.selector.getUUID(db), c.expected);
        }
    }
}

// Walks one selector through both missing facts: the frame count is checked before the polarity,
// and a failed getUUID leaves the selector usable once the facts are supplied.
TEST_F(StateSelectionTest, FirstAndLastNeedTheAnalysisFacts) {
    auto first = CalibrationStateSelector::first(boost::none);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { first.getUUID(db); }),
              "Failed to set Analysis Info frame count before calling getUUID");
    first.setAnalysisInfo(5, false, false, false);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { first.getUUID(db); }),
              "Failed to set Analysis Info polarity before calling getUUID");
    first.setAnalysisInfo(5, true, false, false);
    EXPECT_EQ(first.getUUID(db), "s1");
    // A copy carries the facts of the last setAnalysisInfo applied to it.
    auto copy = first;
    // With 4 frames the copy finds s2, while the original still answers s1 for its 5 frames, so
    // the two share no facts.
    copy.setAnalysisInfo(4, true, false, false);
    EXPECT_EQ(copy.getUUID(db), "s2");
    EXPECT_EQ(first.getUUID(db), "s1");
}

namespace {

// Takes the place of a reader: it returns a preset uuid, or none, and counts the calls so a test
// can prove that it was not asked.
struct FakeReader {
    boost::optional<std::string> uuid;
    int asked = 0;
    boost::optional<std::string> getCalibrationStateUuid() {
        ++asked;
        return uuid;
    }
};

}  // namespace

// Pinning replaces first or last by the uuid the reader reports, so a later opening gets the same
// state even if newer ones were added. Without a reported uuid the selector comes back as it was,
// with a warning.
TEST(PinCalibrationStateSelectorTest, PinsFirstAndLastOnly) {
    const auto logger = vexo::logging::Logger::getLogger("vexo.test.Pin");
    {
        LogCapture log;
        FakeReader reader{std::string("u-42")};
        const auto pinned =
            pinCalibrationStateSelector(CalibrationStateSelector::last(std::string("nupf")), reader, logger);
        ASSERT_TRUE(pinned);
        EXPECT_EQ(selectionText(*pinned), "uuid|u-42|-");
        EXPECT_TRUE(log.has("INFO", "first/last calibration state selected, uuid = u-42"));
    }
    {
        LogCapture log;
        FakeReader reader;
        const auto pinned = pinCalibrationStateSelector(CalibrationStateSelector::first(boost::none), reader, logger);
        ASSERT_TRUE(pinned);
        EXPECT_EQ(selectionText(*pinned), "first|-|-");
        EXPECT_TRUE(log.has("WARN",
                            "first/last calibration state selected, unknown uuid. 'last' state may change "
                            "when opening the reader again!"));
    }
    // An absent selector, one by uuid and lastIncomplete pass through unchanged. The reader offers
    // u-42 all the same, so a wrong replacement would show in the text.
    for (const auto& kept :
         {boost::optional<CalibrationStateSelector>(),
          boost::optional<CalibrationStateSelector>(CalibrationStateSelector::byUuid("u-1")),
          boost::optional<CalibrationStateSelector>(CalibrationStateSelector::lastIncomplete(std::string("nupf")))}) {
        LogCapture log;
        FakeReader reader{std::string("u-42")};
        const auto pinned = pinCalibrationStateSelector(kept, reader, logger);
        EXPECT_EQ(pinned.has_value(), kept.has_value());
        if (kept) {
            EXPECT_EQ(selectionText(*pinned), selectionText(*kept));
        }
        EXPECT_EQ(reader.asked, 0);
        EXPECT_EQ(log.text(), "");
    }
}

// If the first opening found no state, resolving first or last again could find one added since,
// and the two openings would read differently. selectorForLaterOpening therefore gives no selector
// in that case.
TEST(PinCalibrationStateSelectorTest, LaterOpeningsReadWithoutAStateWhereTheFirstUsedNone) {
    using Selector = boost::optional<CalibrationStateSelector>;
    struct Row {
        Selector selector;
        bool firstOrLast;
        bool firstOpeningUsedNoState;
        std::string read;  // selectionText of the selector a later opening reads with, "none" for none
    };
    // A first or last selector turns into none just when the first opening used no state. The
    // third row differs from the first in the flag alone and keeps its selector.
    const Row rows[] = {
        {CalibrationStateSelector::last(boost::none), true, true, "none"},
        {CalibrationStateSelector::first(std::string("nupf")), true, true, "none"},
        {CalibrationStateSelector::last(boost::none), true, false, "last|-|-"},
        // Pinned, or the new state of a recalibration: read with it whatever the first found.
        {CalibrationStateSelector::byUuid("u-7"), false, true, "uuid|u-7|-"},
        {CalibrationStateSelector::lastIncomplete(std::string("nupf")), false, true, "lastIncomplete|-|nupf"},
        {Selector(), false, true, "none"},
        {Selector(), false, false, "none"},
    };
    for (const Row& row : rows) {
        const std::string given = row.selector ? selectionText(*row.selector) : "none";
        EXPECT_EQ(isFirstOrLast(row.selector), row.firstOrLast) << given;
        const Selector read = selectorForLaterOpening(row.selector, row.firstOpeningUsedNoState);
        EXPECT_EQ(read ? selectionText(*read) : "none", row.read) << given << " " << row.firstOpeningUsedNoState;
    }
}
