// Built-in element table and the process-wide periodic table.
#include "vexo/chemicaltools/chem_tools_exceptions.hpp"
#include "vexo/chemicaltools/perio_tab.hpp"

#include "log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace vexo::algorithm;

namespace {

// Fills a fresh map directly, without going through the process-wide instance. Abundances are
// therefore the stored ones, and there are no "^13C"-like entries yet.
PerioTab::ElementMap builtInOnly() {
    PerioTab::ElementMap map;
    PerioTab::InitBuiltInElements(map);
    return map;
}

}  // namespace

TEST(BuiltInElementTable, SizesAndInvariants) {
    const auto map = builtInOnly();
    // The count fits 118 elements plus D and T, which have entries of their own beside H.
    EXPECT_EQ(map.size(), 120u);
    std::size_t isotopes = 0;
    std::size_t natural = 0;
    for (const auto& [symbol, element] : map) {
        SCOPED_TRACE(symbol);
        EXPECT_EQ(element->getSymbol(), symbol);
        ASSERT_GE(element->isotopeCount(), 1u);
        EXPECT_FALSE(element->valences().empty());
        EXPECT_FALSE(element->userDefined());
        isotopes += element->isotopeCount();
        for (std::size_t i = 0; i < element->isotopeCount(); ++i) {
            // Zero marks an isotope that is listed with a mass but has no stored abundance, so
            // this counts the entries with a non-zero one.
            if (element->getAbundance(i) != 0.0) ++natural;
            if (i > 0) {
                EXPECT_LT(element->getMass(i - 1), element->getMass(i));
                // Nominal masses rise by exactly one, so an element's isotopes form a run without
                // gaps. The isotope at index i has the nominal mass of the first one plus i.
                EXPECT_EQ(std::lround(element->getMass(i)), std::lround(element->getMass(i - 1)) + 1);
            }
        }
    }
    EXPECT_EQ(isotopes, 3354u);
    EXPECT_EQ(natural, 285u);
}

TEST(BuiltInElementTable, EntriesOfTheTable) {
    const auto map = builtInOnly();
    struct Case {
        const char* symbol;
        int z;
        int first;
        int last;
        std::size_t count;
    };
    // Because the runs have no gaps, the count is last - first + 1: for Hg, 216 - 171 + 1 = 46. D
    // and T are runs of a single isotope and carry the atomic number of H.
    const Case cases[] = {{"H", 1, 1, 7, 7},         {"C", 6, 8, 23, 16},        {"Hg", 80, 171, 216, 46},
                          {"Tc", 43, 85, 120, 36},   {"Uut", 113, 278, 287, 10}, {"Fl", 114, 285, 289, 5},
                          {"Uup", 115, 287, 291, 5}, {"Lv", 116, 289, 293, 5},   {"Uus", 117, 291, 294, 4},
                          {"Uuo", 118, 293, 295, 3}, {"D", 1, 2, 2, 1},          {"T", 1, 3, 3, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol);
        // Stops the test here if the symbol is missing, since at() below would throw.
        ASSERT_EQ(map.count(c.symbol), 1u);
        const auto& e = map.at(c.symbol);
        EXPECT_EQ(e->atomicNumber(), c.z);
        EXPECT_EQ(e->isotopeCount(), c.count);
        EXPECT_EQ(std::lround(e->getMass(0)), c.first);
        EXPECT_EQ(std::lround(e->getMass(c.count - 1)), c.last);
    }
    // Elements 113, 115, 117 and 118 are keyed by their systematic symbols (Uut, Uup, Uus, Uuo),
    // so a lookup by Nh, Mc, Ts or Og finds nothing.
    for (const char* absent : {"Nh", "Mc", "Ts", "Og", "Ed", "Ef", "Eh", "Ei", "CO"})
        EXPECT_EQ(map.count(absent), 0u) << absent;

    EXPECT_THAT(map.at("B")->valences(), ::testing::ElementsAre(-3));
    EXPECT_THAT(map.at("N")->valences(), ::testing::ElementsAre(-3, -2, -1, 2, 3, 4, 5));
    // A noble gas lists the single valence 0 instead of an empty list, which keeps the rule that
    // every built-in element has at least one valence.
    EXPECT_THAT(map.at("Ar")->valences(), ::testing::ElementsAre(0));
    EXPECT_THAT(map.at("Uuo")->valences(), ::testing::ElementsAre(0));
    EXPECT_THAT(map.at("D")->valences(), ::testing::ElementsAre(1));

    // Abundances are stored as listed, without normalisation.
    EXPECT_EQ(map.at("D")->getAbundance(0), 0.000115);
    EXPECT_EQ(map.at("T")->getAbundance(0), 0.0);
    // D and T repeat the masses of H-2 and H-3. The comparison is exact, so a change to one entry
    // has to be made in the other as well.
    EXPECT_EQ(map.at("H")->getMass(1), map.at("D")->getMass(0));
    EXPECT_EQ(map.at("H")->getMass(2), map.at("T")->getMass(0));
}

TEST(BuiltInElementTable, ExactMassesOfTheMostUsedIsotopes) {
    const auto map = builtInOnly();
    struct Case {
        const char* symbol;
        int massNumber;
        double mass;
        double abundance;
    };
    // clang-format off
    const Case cases[] = {
        {"H", 1, 1.00782503223, 0.999885},   {"H", 2, 2.01410177812, 0.000115},  {"H", 3, 3.01604927791, 0},
        {"H", 4, 4.026431864, 0},            {"H", 5, 5.035311489, 0},           {"H", 6, 6.044955433, 0},
        {"H", 7, 7.052749, 0},               {"D", 2, 2.01410177812, 0.000115},  {"T", 3, 3.01604927791, 0},
        {"C", 12, 12.0, 0.9893},             {"C", 13, 13.0033548351, 0.0107},   {"N", 14, 14.0030740044, 0.99636},
        {"N", 15, 15.0001088989, 0.00364},   {"O", 16, 15.9949146196, 0.99757},  {"O", 17, 16.9991317565, 0.00038},
        {"O", 18, 17.9991596129, 0.00205},   {"F", 19, 18.9984031627, 1},        {"Na", 23, 22.989769282, 1},
        {"P", 31, 30.9737619984, 1},         {"S", 32, 31.9720711744, 0.9499},   {"S", 33, 32.9714589098, 0.0075},
        {"S", 34, 33.967867004, 0.0425},     {"S", 36, 35.967080706, 0.0001},    {"Cl", 35, 34.968852682, 0.7576},
        {"Cl", 37, 36.965902602, 0.2424},    {"K", 39, 38.9637064864, 0.932581}, {"K", 40, 39.963998166, 0.000117},
        {"K", 41, 40.9618252579, 0.067302},  {"Br", 79, 78.918337579, 0.5069},   {"Br", 81, 80.91628969, 0.4931},
        {"I", 127, 126.904471853, 1},        {"C", 21, 21.049, 0},               {"Si", 28, 27.9769265347, 0.92223}};
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.symbol) + std::to_string(c.massNumber));
        const auto& e = map.at(c.symbol);
        // Without this flag a mass number missing from the table would pass unnoticed, because
        // none of the comparisons in the loop would run.
        bool found = false;
        for (std::size_t i = 0; i < e->isotopeCount(); ++i) {
            if (e->getNominalMass(i) == c.massNumber) {
                // Exact comparison is intended: the values come straight from the table with no
                // arithmetic in between, so even a difference in the last digit is a changed
                // entry.
                EXPECT_EQ(e->getMass(i), c.mass);
                EXPECT_EQ(e->getAbundance(i), c.abundance);
                found = true;
            }
        }
        EXPECT_TRUE(found);
    }
}

// ---------------------------------------------------------------------------------------

TEST(PerioTab, InstanceHoldsStandardAndSingleIsotopeElements) {
    const PerioTab* table = PerioTab::instance();
    // 3474 is the 120 built-in entries plus one single-isotope element for each of their 3354
    // isotopes. A change to the built-in table changes this total too.
    EXPECT_EQ(table->elements().size(), 3474u);
    for (const char* present : {"C", "H", "D", "T", "^13C", "Fl"}) EXPECT_TRUE(table->getElement(present)) << present;
    // Lookup is case-sensitive, and an isotope key needs its leading caret: "^13C" is found, "13C"
    // is not.
    for (const char* absent : {"c", "Xx", "13C", "CO"}) EXPECT_FALSE(table->getElement(absent)) << absent;
    // Compares pointers, so both lookups must return the same Element object and not two equal
    // copies.
    EXPECT_EQ(table->getElement("O"), table->getElement("O"));

    const auto c13 = table->getElement("^13C");
    ASSERT_EQ(c13->isotopeCount(), 1u);
    // The single isotope gets the full abundance, whatever its share in the parent element was
    // (0.0107 for C-13). Mass and atomic number are taken over unchanged.
    EXPECT_EQ(c13->getAbundance(0), 1.0);
    EXPECT_EQ(c13->getMass(0), 13.0033548351);
    EXPECT_EQ(c13->atomicNumber(), 6);
    EXPECT_TRUE(c13->isotopeLabelled());

    // Unlike the raw built-in map, the filled table holds normalised abundances. The tolerance
    // allows for rounding when many quotients are summed.
    for (const auto& [symbol, element] : table->elements()) {
        double sum = 0.0;
        for (double a : element->abundances()) sum += a;
        EXPECT_NEAR(sum, 1.0, 1e-12) << symbol;
    }
    // D is stored with 0.000115 and scales to 1. T is stored with 0, and a sum of zero is shared
    // out evenly, which for one isotope also gives 1.
    EXPECT_EQ(table->getElement("D")->getAbundance(0), 1.0);
    EXPECT_EQ(table->getElement("T")->getAbundance(0), 1.0);
    const auto tc = table->getElement("Tc");
    // Tc has 36 isotopes and none with a stored abundance, so each gets an equal share.
    for (double a : tc->abundances()) EXPECT_DOUBLE_EQ(a, 1.0 / 36.0);

    const auto ar = table->getElement("Ar");
    for (std::size_t i = 0; i < ar->isotopeCount(); ++i) {
        if (ar->getNominalMass(i) == 40) {
            // The divisor is the sum of the stored Ar abundances, 0.999, so Ar-40 ends slightly
            // above its stored 0.996. An isotope stored with 0, such as Ar-38, stays at 0 because
            // the sum is not zero.
            EXPECT_EQ(ar->getAbundance(i), 0.996 / 0.999);
        }
        if (ar->getNominalMass(i) == 38) {
            EXPECT_EQ(ar->getAbundance(i), 0.0);
        }
    }
}

TEST(PerioTab, ConcurrentFirstCallsShareOneTable) {
    // One slot per thread: each thread writes its own element, so the vector needs no lock. It
    // must not be resized while the threads run.
    std::vector<const PerioTab*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = PerioTab::instance(); });
    }
    // All threads are joined before the slots are read; the join makes their writes visible here.
    for (auto& t : threads) t.join();
    for (const PerioTab* t : seen) {
        EXPECT_EQ(t, seen[0]);
        ASSERT_NE(t, nullptr);
    }
    EXPECT_EQ(seen[0]->elements().size(), 3474u);
}

// Eight threads whose calls are the very first of a process (the other tests of this
// program may have filled the table already, so the race runs in a fresh process).
namespace {
// Returns 0 on success and a different number for each failed check, because the caller passes the
// result on as the exit code of a child process.
int concurrentFirstCalls() {
    std::vector<const PerioTab*> seen(8, nullptr);
    // Starts at the number of threads and serves as a start gate. Each thread counts it down and
    // then spins until it reaches zero, so the calls to instance() begin as close together as
    // possible. Otherwise the first thread could finish the fill before the last one had started.
    std::atomic<int> waiting{static_cast<int>(seen.size())};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, &waiting, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            seen[i] = PerioTab::instance();
        });
    }
    for (auto& t : threads) t.join();
    for (const PerioTab* t : seen) {
        if (t == nullptr) return 1;
        if (t != seen[0]) return 2;
    }
    if (seen[0]->elements().size() != 3474u) return 3;
    // A later call from the main thread must also get the table that the racing threads saw.
    if (PerioTab::instance() != seen[0]) return 4;
    return 0;
}
}  // namespace

TEST(PerioTab, ConcurrentFirstCallsInAFreshProcessShareOneTable) {
    // The "threadsafe" style runs the test program anew for the child, so its statics start out
    // unfilled. A plain fork would inherit a table that an earlier test had filled.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(concurrentFirstCalls()), ::testing::ExitedWithCode(0), "");
}

// The scenario of a failing first fill; returns 0 when every check holds, else the
// number of the first failed check (with a note on stderr). It needs a process
// whose table was never filled.
namespace {
int failedFirstFillThenFill() {
    const auto fail = [](int check, const char* what) {
        std::fprintf(stderr, "check %d failed: %s\n", check, what);
        return check;
    };
    // Must be a writable array: mkstemp replaces the X characters in place, and the resulting name
    // is used from here on.
    char path[] = "/tmp/periotab_extension_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return fail(1, "no temporary file");
    // Only the name is needed from here; the streams below open the file by path.
    close(fd);
    {
        std::ofstream out(path);
        out << "* Zz 200 $Broken$ -1\n";  // negative valence count: the stream cannot be read
    }
    // Has to be set before the first instance() call, since that call reads the extension file
    // while it fills the table.
    PerioTab::setUserExtensionPath(path);
    try {
        PerioTab::instance();
        std::remove(path);
        // Reached only if nothing was thrown. On the expected exception the file stays, because
        // the second attempt reuses the same path.
        return fail(2, "the first fill did not throw");
    } catch (const std::runtime_error&) {
    }

    {
        // Opening the stream truncates the broken content. The extension path is still set, so the
        // next call reads the corrected file.
        std::ofstream out(path);
        out << "* Qq 200 $Made up$ 1 2\n500Qq 500.1 0.5 2\n501Qq 501.1 0.25 2\n";
    }
    // Succeeds only if the failed attempt left no half-filled table and did not block another try.
    const PerioTab* table = PerioTab::instance();
    std::remove(path);
    const auto qq = table->getElement("Qq");
    if (!qq) return fail(3, "Qq missing after the second fill");
    if (!qq->userDefined()) return fail(4, "Qq not user-defined");
    if (qq->atomicNumber() != 200) return fail(5, "Qq atomic number");
    // The abundances 0.5 and 0.25 sum to 0.75, so the first becomes 0.5 / 0.75 = 2/3.
    if (qq->getAbundance(0) != 2.0 / 3.0) return fail(6, "Qq abundance");
    // No single-isotope elements for stream elements.
    if (table->elements().size() != 3475u) return fail(7, "key count");
    // Changing the path after a successful fill has no effect on the table: the next call returns
    // the existing one.
    PerioTab::setUserExtensionPath("");
    if (PerioTab::instance() != table) return fail(8, "a third call made a new table");
    return 0;
}
}  // namespace

TEST(PerioTab, FailedFirstFillLeavesNoTableAndTheNextCallFills) {
    // Other tests of this program may have filled the table already: run in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(failedFirstFillThenFill()), ::testing::ExitedWithCode(0), "");
}

TEST(PerioTab, StreamExtendsTheTable) {
    PerioTab table;
    table.initStandardElements();
    std::istringstream stream(
        "# made up\n* Xq 150 $Made up$ 1 3\n300Xq 300.05 3 3\n302Xq 302.1 1 3\n"
        "14C 14.003241989 1 4\n");
    // The flag marks elements that the stream creates as user-defined. Xq gets it; C, which is
    // already in the table, does not.
    table.InitPerioTabStream(stream, true);
    const auto xq = table.getElement("Xq");
    ASSERT_TRUE(xq);
    EXPECT_EQ(xq->isotopeCount(), 2u);
    EXPECT_TRUE(xq->userDefined());
    EXPECT_EQ(xq->atomicNumber(), 150);
    EXPECT_THAT(xq->valences(), ::testing::ElementsAre(3));
    // Stream abundances are normalised as well: 3 and 1 sum to 4, giving 0.75 and 0.25.
    EXPECT_DOUBLE_EQ(xq->getAbundance(0), 0.75);
    EXPECT_DOUBLE_EQ(xq->getAbundance(1), 0.25);

    const auto carbon = table.getElement("C");
    // The isotope line is added to the 16 built-in carbon isotopes although nominal mass 14 is
    // already there. It goes to the end, at index 16, so masses need not ascend once a stream has
    // extended an element.
    EXPECT_EQ(carbon->isotopeCount(), 17u);
    EXPECT_FALSE(carbon->userDefined());
    EXPECT_EQ(carbon->getMass(16), 14.003241989);

    PerioTab plain;
    // An isotope line without a "*" header before it is enough to create an element.
    std::istringstream flagFalse("200Yq 200.0 1 2\n");
    plain.InitPerioTabStream(flagFalse, false);
    EXPECT_FALSE(plain.getElement("Yq")->userDefined());
}

TEST(PerioTab, StreamErrors) {
    PerioTab table;
    table.initStandardElements();

    LogCapture capture1;
    std::istringstream empty("");
    // An empty stream is not an error: it logs a warning and leaves the table as it was. A stream
    // already in a failed state, as below, throws instead.
    table.InitPerioTabStream(empty, true);
    EXPECT_THAT(capture1.text(),
                ::testing::ContainsRegex("WARN[^\n]*Periodic table stream does not contain any lines\\."));
    EXPECT_EQ(table.elements().size(), 3474u);

    std::istringstream failed("12C 12.0 1 4\n");
    failed.setstate(std::ios::failbit);
    try {
        table.InitPerioTabStream(failed, true);
        FAIL() << "no exception";
    } catch (const PeriotabInitException& e) {
        EXPECT_EQ(e.errorCode, 600);
        EXPECT_EQ(e.errorId, "PERIOTAB_NOTINIT");
        EXPECT_STREQ(e.what(), "Periodic table not initialized correctly.");
    }

    // The first line is valid; the second announces -2 valences. The line parser raises
    // std::length_error for that, which is not a std::runtime_error, so the caller sees the stream
    // reader's own exception and text.
    std::istringstream bad("100Wq 100.0 1 1\n* Wq 1 $x$ -2\n");
    try {
        table.InitPerioTabStream(bad, true);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error while reading periodic table stream.");
    }
    EXPECT_TRUE(table.getElement("Wq"));  // inserted before the failing line
}

TEST(PerioTab, AddElementKeepsTheFirst) {
    PerioTab table;
    auto first = boost::shared_ptr<Element>(new Element("Qx", 1, {{1.0, 1.0}}, {1}));
    auto second = boost::shared_ptr<Element>(new Element("Qx", 2, {{2.0, 1.0}}, {1}));
    table.addElement(first);
    // Adding a symbol that exists is silently ignored. The pointer comparison below shows that the
    // first object stays in place and is not overwritten.
    table.addElement(second);
    EXPECT_EQ(table.getElement("Qx"), first);
}

TEST(ChemToolsExceptions, CodesAndTexts) {
    const NoSuchAtomException noAtom("Xx");
    EXPECT_EQ(noAtom.errorCode, -1);
    EXPECT_EQ(noAtom.errorId, "NoSuchAtomException");
    EXPECT_STREQ(noAtom.what(), "Requested atom does not exist");
    EXPECT_EQ(noAtom.requestedAtom, "Xx");
    const NoSuchAtomException copy(noAtom);
    EXPECT_EQ(copy.requestedAtom, "Xx");
    // The specific reason goes into detail, while what() returns a fixed text for this exception
    // type. Code that reports the error has to read both.
    const InvalidUserDefinitionException invalid("detail");
    EXPECT_EQ(invalid.errorCode, 607);
    EXPECT_EQ(invalid.errorId, "PERIOTAB_ATOM_INVALID_USERDEFINITION1");
    EXPECT_STREQ(invalid.what(), "Atom user definition is invalid.");
    EXPECT_EQ(invalid.detail, "detail");
}
