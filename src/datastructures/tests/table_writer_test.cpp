/*
 * Checks writeTable and columnName on a small three-column table, comparing the exact text that is
 * written. The level argument is passed by reference and raised by one per call, so the tests
 * check both the output and the value left in it.
 */
#include "vexo/datastructures/io/table_writer.hpp"
#include "vexo/datastructures/table/layouts.hpp"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

namespace {

using namespace vexo::algorithm;
using table_writer_detail::writeTable;

// Declared outside the tags namespace, so its header keeps the full qualified name.
struct Flag {};
using Flagged = TableC<Attribute<tags::MZ, double>, Attribute<tags::Intensity, float>, Attribute<Flag, bool>>;

Flagged twoRows() {
    Flagged t;
    t.push_back(100.5, 10.0f, true);
    t.push_back(200.25, 20.0f, false);
    return t;
}

TEST(TableWriter, HeaderAndRowsWithoutTrailingTabs) {
    std::ostringstream os;
    // Starting at -1 gives level 0, which adds no indent.
    int level = -1;
    writeTable(os, twoRows(), true, level);
    EXPECT_EQ(os.str(),
              "MZ\tIntensity\t(anonymous namespace)::Flag\n"
              "100.5\t10\t1\n"
              "200.25\t20\t0\n");
    EXPECT_EQ(level, 0);
}

TEST(TableWriter, NestedLevelIndentsAndFormatFlagsApply) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(2);
    // Level 0 becomes 1, and each row then starts with two spaces.
    int level = 0;
    writeTable(os, twoRows(), false, level);
    EXPECT_EQ(os.str(), "  100.50\t10.00\t1\n  200.25\t20.00\t0\n");
    EXPECT_EQ(level, 1);

    std::ostringstream empty;
    int l2 = -1;
    writeTable(empty, Flagged{}, true, l2);
    // With no rows, the first newline is also the last character.
    EXPECT_EQ(empty.str().find('\n'), empty.str().size() - 1);  // header only
}

TEST(TableWriter, NegativeLevelThrowsAndWritesNothing) {
    std::ostringstream os;
    int level = -3;
    try {
        writeTable(os, twoRows(), true, level);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Internal Error. Nested lvl cannot be negative.");
    }
    EXPECT_TRUE(os.str().empty());
}

TEST(TableWriter, ColumnNamesStripTheTagNamespace) {
    EXPECT_EQ(table_writer_detail::columnName(typeid(tags::Intensity)), "Intensity");
    EXPECT_EQ(table_writer_detail::columnName(typeid(tags::FWHM<tags::MZ>)), "FWHM<MZ>");
    // A type outside tags keeps its namespaces.
    EXPECT_EQ(table_writer_detail::columnName(typeid(PredictedMz)), "vexo::algorithm::PredictedMz");
}

}  // namespace
