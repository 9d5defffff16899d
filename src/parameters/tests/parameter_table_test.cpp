// Records described by parameter tables: a row added to a table is declared, read, printed and
// compared without any other change; and workflow keys forwarded by rows.

#include "vexo/nupf/parameters/forwarding.hpp"
#include "vexo/nupf/parameters/parameter_table.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace {

using namespace vexo::nupf;

// Held as an enum but declared, printed and set as text, so it exercises rows that convert in both
// directions.
enum class Shade { light, dark };

// Matches the exact text and throws for anything else. Table reading lets this exception through
// unchanged, so its message is what a caller of read sees.
Shade shadeFromText(const std::string& text) {
    if (text == "light") return Shade::light;
    if (text == "dark") return Shade::dark;
    throw std::invalid_argument("no shade " + text);
}
// Inverse of shadeFromText for the two values; the table uses it for the declared default as well
// as for printing.
std::string shadeText(Shade s) { return s == Shade::light ? "light" : "dark"; }

// Nested inside Settings so that rows can reach a member through two member pointers.
struct Range {
    int low = 1;
    int high = 5;
};

// Each default differs from the default of the matching row in baseRows, for example tolerance
// 0.01 against 0.02 and high 5 against 6. That lets a check tell whether a value came from the
// record or from the table. Keep the two apart when changing either one.
struct Settings {
    double tolerance = 0.01;
    float scale = 0.5f;
    std::uint64_t minSize = 2;
    bool enabled = true;
    std::string file = "a.txt";
    Shade shade = Shade::light;
    Range range;
    // Left out of baseRows on purpose, so tests can add a row for it and compare tables with and
    // without it.
    int extra = 4;
    int wide = 0;
};

// Group bits passed to declare and read. A row without only() takes part in both groups, so
// kNarrow gives eight of the base rows and kWide gives nine.
constexpr unsigned kNarrow = 1;
constexpr unsigned kWide = 2;

// Returns a fresh vector on each call, so a test can change or extend its rows without affecting
// another. Positions matter: the printing test changes rows[0] and rows[3] by index.
std::vector<ParameterRow<Settings>> baseRows() {
    return {
        row("tolerance", &Settings::tolerance, 0.02, "m/z tolerance").require(),
        row("scale", &Settings::scale, 0.8, "scale factor").constrain(std::make_shared<RangeConstraint<double>>(0, 1)),
        row("minSize", &Settings::minSize, 3, "least size"),
        row("enabled", &Settings::enabled, false, "switch"),
        row("file", &Settings::file, "b.txt", "file name"),
        convertedRow<std::string>("shade", &Settings::shade, "dark", "shade", shadeFromText,
                                  [](Shade s) { return shadeText(s); }),
        row("low", &Settings::range, &Range::low, 2, "lowest"),
        row("high", &Settings::range, &Range::high, 6, "highest").after("tolerance"),
        row("wide", &Settings::wide, 9, "only wide").only(kWide),
    };
}

// Prints with the default layout, "name: value" joined by a comma and a space.
std::string text(const ParameterTable<Settings>& table, const Settings& s) {
    std::ostringstream os;
    table.write(os, s);
    return os.str();
}

TEST(ParameterTable, AnAddedRowIsDeclaredReadPrintedAndCompared) {
    const ParameterTable<Settings> base(baseRows());
    auto rows = baseRows();
    // Appended last and without after(), so its text lands at the end of the printed record, which
    // the text comparison below relies on.
    rows.push_back(row("extra", &Settings::extra, 7, "one more").require());
    const ParameterTable<Settings> extended(rows);

    ParameterSet set("S");
    extended.declare(set);
    const Parameter* extra = set.findParameter("extra");
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->getDescription(), "one more");
    EXPECT_TRUE(extra->isRequired());
    EXPECT_EQ(boost::any_cast<int>(extra->getValue()), 7);

    // The row is required, so it is set explicitly although 0.02 is already its declared default.
    // ParameterSet refuses to hand out a required value that was not set.
    set.setParameterValue("tolerance", boost::any(0.02));
    set.setParameterValue("extra", boost::any(11));
    Settings s;
    extended.read(s, set);
    EXPECT_EQ(s.extra, 11);
    Settings untouched;
    base.read(untouched, set);
    EXPECT_EQ(untouched.extra, 4) << "the base table knows no such key";

    // Both tables print the same record. The extended one adds its own entry and leaves the rest
    // of the text unchanged.
    EXPECT_EQ(text(base, s) + ", extra: 11", text(extended, s));

    Settings other = s;
    other.extra = 12;
    // Equality covers the rows of the table asked, not the whole record: extra is 11 in one and 12
    // in the other, and the base table still calls them equal.
    EXPECT_TRUE(base.equal(s, other));
    EXPECT_FALSE(extended.equal(s, other));
    EXPECT_EQ(extended.differences(s, other), std::vector<std::string>{"extra"});
}

TEST(ParameterTable, DeclaresInRowOrderWithDeclaredTypesAndGroups) {
    const ParameterTable<Settings> table(baseRows());
    ParameterSet narrow("N");
    // The prefix is put directly in front of each key, giving "Ptolerance", while wide is skipped
    // because it belongs to kWide alone.
    table.declare(narrow, kNarrow, "P");
    EXPECT_EQ(narrow.findParameter("Pwide"), nullptr);
    EXPECT_EQ(narrow.findParameter("tolerance"), nullptr);
    // Expected values are written as Parameter::valueText gives them, so strings carry quotes. The
    // shade is expected as "dark" in quotes because a converted row is declared with its text
    // type, not as the enum.
    struct Case {
        const char* key;
        std::string valueText;
        bool required;
        bool constrained;
    };
    for (const Case& c : {Case{"Ptolerance", "0.02", true, false}, Case{"Pscale", "0.8", false, true},
                          Case{"PminSize", "3", false, false}, Case{"Penabled", "false", false, false},
                          Case{"Pfile", "\"b.txt\"", false, false}, Case{"Pshade", "\"dark\"", false, false},
                          Case{"Plow", "2", false, false}, Case{"Phigh", "6", false, false}}) {
        const Parameter* p = narrow.findParameter(c.key);
        ASSERT_NE(p, nullptr) << c.key;
        EXPECT_EQ(Parameter::valueText(p->getValue()), c.valueText) << c.key;
        EXPECT_EQ(p->isRequired(), c.required) << c.key;
        EXPECT_EQ(p->getConstraint() != nullptr, c.constrained) << c.key;
    }
    narrow.setParameterValue("Ptolerance", boost::any(0.05));
    narrow.setParameterValue("Phigh", boost::any(8));
    Settings s;
    // Uses the group and prefix given to declare. With another prefix the keys looked up would not
    // be those in the set.
    table.read(s, narrow, kNarrow, "P");
    EXPECT_EQ(s.tolerance, 0.05);
    EXPECT_EQ(s.range.high, 8);

    ParameterSet wide("W");
    table.declare(wide, kWide);
    // Without a prefix the key is the plain row name.
    EXPECT_EQ(boost::any_cast<int>(wide.getParameterValueAny("wide")), 9);
    // The wide set has the eight shared rows plus wide itself. Setting values on the narrow set
    // above does not change its count.
    EXPECT_EQ(wide.parameters().size(), narrow.parameters().size() + 1);
}

TEST(ParameterTable, ReadsThroughConversionsAndRefusesWrongTypes) {
    const ParameterTable<Settings> table(baseRows());
    ParameterSet set("S");
    table.declare(set);
    set.setParameterValue("tolerance", boost::any(0.03));
    set.setParameterValue("scale", boost::any(0.3));
    // The member is unsigned 64 bit but the row is declared as int, so -1 is accepted here.
    // Converting it on reading wraps to 2^64 - 1.
    set.setParameterValue("minSize", boost::any(-1));
    set.setParameterValue("shade", boost::any(std::string("light")));
    Settings s;
    // Starts from the opposite of the value set above, so finding light afterwards proves that the
    // row was read.
    s.shade = Shade::dark;
    // The set was declared with every group and holds wide as 9; reading with kNarrow must still
    // leave that member at 0.
    table.read(s, set, kNarrow);
    EXPECT_EQ(s.scale, 0.3f);
    EXPECT_EQ(s.minSize, UINT64_MAX) << "a negative size is a limit no size reaches";
    EXPECT_EQ(s.shade, Shade::light);
    // Neither key was set, so reading yields the rows' defaults 2 and 6, replacing the record's
    // own 1 and 5.
    EXPECT_EQ(s.range.low, 2);
    EXPECT_EQ(s.range.high, 6);
    EXPECT_EQ(s.wide, 0) << "not in the groups read";
    EXPECT_EQ(s.tolerance, 0.03);

    ParameterSet refused("R");
    table.declare(refused);
    refused.setParameterValue("tolerance", boost::any(0.04));
    // The set accepts this because the parameter is an unconstrained string there. The text is
    // first judged by the converter during read.
    refused.setParameterValue("shade", boost::any(std::string("pale")));
    Settings r;
    // Reading writes straight into the record, row by row, without undoing anything on failure:
    // tolerance comes before shade and is kept, low comes after it and stays at 1.
    EXPECT_EQ(vexo::testing::messageOf<std::invalid_argument>([&] { table.read(r, refused); }), "no shade pale");
    EXPECT_EQ(r.tolerance, 0.04) << "rows before the failure stay read";
    EXPECT_EQ(r.range.low, 1) << "rows after the failure are not read";

    ParameterSet mistyped("M");
    // Declared as int while the row expects double. It is optional, so the read gets as far as the
    // cast, which wants the exact type and does not turn 1 into 1.0.
    mistyped.addParameter("tolerance", "", boost::any(1), false);
    const ParameterTable<Settings> one({row("tolerance", &Settings::tolerance, 0.0, "")});
    EXPECT_THROW(one.read(r, mistyped), boost::bad_any_cast);
}

TEST(ParameterTable, PrintsInPrintingOrderWithNamesAndLayout) {
    auto rows = baseRows();
    // Changes the printed label to "tol". The row for high still names its predecessor as
    // "tolerance", so after() goes by key and not by label.
    rows[0].named("tol");
    rows[3].unprinted();
    const ParameterTable<Settings> table(rows);
    Settings s;
    // Rows print in table order except high, which moves up behind tolerance. The unprinted
    // enabled row leaves no entry and no extra separator.
    EXPECT_EQ(text(table, s), "tol: 0.01, high: 5, scale: 0.5, minSize: 2, file: a.txt, shade: light, low: 1, wide: 0");
    std::ostringstream os;
    // The first string stands between name and value, the second between entries.
    table.write(os, s, TextLayout{"=", ","});
    EXPECT_EQ(os.str(), "tol=0.01,high=5,scale=0.5,minSize=2,file=a.txt,shade=light,low=1,wide=0");
}

TEST(ParameterTable, ConditionalRowsAndDefaultsFromTheRecord) {
    // Neither row names a default, so each declares what a default-made Settings holds: true for
    // enabled and 4 for extra.
    std::vector<ParameterRow<Settings>> rows{
        row("enabled", &Settings::enabled),
        row("extra", &Settings::extra).readWhen([](const Settings& s) { return s.enabled; }),
    };
    const ParameterTable<Settings> table(rows);
    ParameterSet set("S");
    table.declare(set);
    EXPECT_TRUE(boost::any_cast<bool>(set.getParameterValueAny("enabled")));
    EXPECT_EQ(boost::any_cast<int>(set.getParameterValueAny("extra")), 4);
    EXPECT_EQ(set.findParameter("extra")->getDescription(), "");
    set.setParameterValue("extra", boost::any(8));
    // The condition looks at the record being filled, so enabled must come before extra in the
    // table. In the second pass s.enabled starts as true and becomes false when its row is read;
    // only then is extra skipped and left at 4 instead of 8.
    for (bool enabled : {true, false}) {
        set.setParameterValue("enabled", boost::any(enabled));
        // Made anew in each pass, otherwise the 8 read in the first pass would still be there in
        // the second.
        Settings s;
        table.read(s, set);
        EXPECT_EQ(s.extra, enabled ? 8 : 4);
    }
}

// Rows of every form without a default of their own declare their member's value in a
// default-made record, a float one as the decimal it was written with.
TEST(ParameterTable, RowsWithoutDefaultDeclareTheRecordsValues) {
    // 0.8 and 1.38 have no exact binary form and differ between float and double, while 50 is
    // exact in both.
    struct Fine {
        float ratio = 0.8f;
        float split = 1.38f;
        float whole = 50;
    };
    const ParameterTable<Fine> fine(
        {row("ratio", &Fine::ratio, "a ratio"), row("split", &Fine::split), row("whole", &Fine::whole)});
    ParameterSet fineSet("F");
    fine.declare(fineSet);
    // Widening 0.8f directly would give about 0.800000012, which is not equal to the double 0.8,
    // so this exact comparison needs the short decimal.
    EXPECT_EQ(fineSet.getParameterValue<double>("ratio"), 0.8);
    EXPECT_EQ(fineSet.getParameterValue<double>("split"), 1.38);
    EXPECT_EQ(fineSet.getParameterValue<double>("whole"), 50.0);
    EXPECT_EQ(fineSet.findParameter("ratio")->getDescription(), "a ratio");
    // Zeroed so that the values checked below can come from nowhere but the set.
    Fine read{0, 0, 0};
    fine.read(read, fineSet);
    // Narrowing the declared decimal gives back the very float it came from, so declaring and
    // reading loses nothing.
    EXPECT_EQ(read.ratio, 0.8f);
    EXPECT_EQ(read.split, 1.38f);

    // Covers plain, converted and nested rows, each with a description but no default.
    const ParameterTable<Settings> table({
        row("scale", &Settings::scale, "scale factor"),
        row("minSize", &Settings::minSize, "least size"),
        row("file", &Settings::file, "file name"),
        convertedRow<std::string>("shade", &Settings::shade, "shade", shadeFromText,
                                  [](Shade s) { return shadeText(s); }),
        row("high", &Settings::range, &Range::high, "highest"),
    });
    ParameterSet set("S");
    table.declare(set);
    EXPECT_EQ(set.getParameterValue<double>("scale"), 0.5);
    // Reads are exact about type, so asking for int also shows that a 64 bit member is declared as
    // int.
    EXPECT_EQ(set.getParameterValue<int>("minSize"), 2);
    EXPECT_EQ(set.getParameterValue<std::string>("file"), "a.txt");
    EXPECT_EQ(set.getParameterValue<std::string>("shade"), "light");
    EXPECT_EQ(set.getParameterValue<int>("high"), 5);
    EXPECT_EQ(set.findParameter("high")->getDescription(), "highest");
    // Two members are moved away from their defaults. Reading a set in which nothing was changed
    // must bring both back, which makes the record equal to a new one in every row of the table.
    Settings changed;
    changed.shade = Shade::dark;
    changed.range.high = 9;
    table.read(changed, set);
    EXPECT_TRUE(table.equal(changed, Settings()));
}

TEST(ParameterTable, DeclaredOnlyRowsAreNeitherReadNorPrintedNorCompared) {
    // The second row has a key, a default and a description but no member pointer, so the table
    // has nowhere to store its value.
    std::vector<ParameterRow<Settings>> rows{
        row("extra", &Settings::extra, 1, "held"),
        declaredRow<Settings>("unit", std::string("Da"), "read by the owner"),
    };
    const ParameterTable<Settings> table(rows);
    ParameterSet set("S");
    table.declare(set);
    EXPECT_EQ(set.getParameterValue<std::string>("unit"), "Da");
    EXPECT_EQ(set.findParameter("unit")->getDescription(), "read by the owner");
    // A value other than the default, to show that read passes over the key and that it stays out
    // of the printed text.
    set.setParameterValue("unit", boost::any(std::string("ppm")));
    Settings s;
    table.read(s, set);
    // The 1 is the row's default, read from the set over the record's own 4.
    EXPECT_EQ(text(table, s), "extra: 1");
    Settings other = s;
    EXPECT_TRUE(table.equal(s, other));
}

TEST(Forwarding, RowsDeclareMapAndConvert) {
    ParameterSet root("Root");
    auto inner = std::make_unique<ParameterSet>("Inner");
    // The targets have to exist before rows are forwarded to them; the last check below shows that
    // a missing one throws.
    inner->addParameter("a", "", boost::any(0.0), false);
    inner->addParameter("b", "", boost::any(0.0), false);
    inner->addParameter("on", "", boost::any(false), false);
    root.addChildParameterSet(std::move(inner));
    // A row lists key, description, default and targets. A target is either a dotted path, which
    // receives the value as it is, or a path with a conversion, here turning the text "on" into
    // true.
    declareAndForward(
        root, {
                  {"value", "the value", boost::any(2.5), {"Inner.a", "Inner.b"}},
                  {"mode",
                   "the mode",
                   boost::any(std::string("on")),
                   {{"Inner.on", [](boost::any v) { return boost::any(boost::any_cast<std::string>(v) == "on"); }}}},
              });
    // Pushes the defaults of the new rows to their targets: 2.5 replaces 0.0 in both Inner.a and
    // Inner.b, and "on" arrives as true.
    root.propagateOptionalDefaultValues();
    EXPECT_EQ(root.getParameterValue<double>("Inner.a"), 2.5);
    EXPECT_EQ(root.getParameterValue<double>("Inner.b"), 2.5);
    EXPECT_TRUE(root.getParameterValue<bool>("Inner.on"));
    EXPECT_EQ(root.findParameter("value")->getDescription(), "the value");
    // A later write is forwarded at once through the same conversion, with no further propagation
    // call.
    root.setParameterValue("mode", boost::any(std::string("off")));
    EXPECT_FALSE(root.getParameterValue<bool>("Inner.on"));
    EXPECT_TRUE(root.findParameter("Inner.a")->isHidden());
    // The key itself is acceptable; the unknown target is what makes the call throw.
    EXPECT_THROW(declareAndForward(root, {{"late", "", boost::any(1.0), {"Inner.missing"}}}), std::runtime_error);
}

}  // namespace
