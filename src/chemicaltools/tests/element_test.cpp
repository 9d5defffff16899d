// Elements, element-definition lines, user-defined atom text and user-defined elements.
#include "vexo/chemicaltools/chem_tools_exceptions.hpp"
#include "vexo/chemicaltools/element.hpp"
#include "vexo/chemicaltools/perio_tab.hpp"
#include "vexo/chemicaltools/user_atom_text.hpp"
#include "vexo/sumformula/sum_formula.hpp"

#include "log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

using namespace vexo::algorithm;
using ::testing::ElementsAre;

namespace {

// The shared table: abundances are normalised and single-isotope elements are present. Tests that
// add elements use a table of their own instead.
const PerioTab& table() { return *PerioTab::instance(); }

// Returns isotopeCount() when no isotope has this nominal mass, which is one past the last valid
// index. Compare the result with the count before relying on it.
std::size_t indexOfNominal(const Element& e, int nominal) {
    for (std::size_t i = 0; i < e.isotopeCount(); ++i) {
        if (e.getNominalMass(i) == nominal) return i;
    }
    return e.isotopeCount();
}

}  // namespace

TEST(ElementDefinitionLine, LineTable) {
    struct Case {
        const char* line;
        bool isotope;
        const char* symbol;
        int nominal;
        double mass;
        double abundance;
    };
    // A line counts as an isotope only if it starts with a mass number and symbol, or a symbol,
    // and has mass, abundance and valence fields; further fields are ignored. "C13" has no leading
    // digits, so all of it is the symbol and the nominal mass is 0. Numbers are read as far as
    // they go: "abc" gives 0 and "0.5x" gives 0.5. The "\x01" and "\xC3" literals are split
    // because the escape would otherwise swallow the hex digits of "12C".
    const Case cases[] = {
        {"", false, "", 0, 0, 0},
        {"# comment", false, "", 0, 0, 0},
        {"   # indented comment", false, "", 0, 0, 0},
        {"\r", false, "", 0, 0, 0},
        {"\x01"
         "12C 12 1 4",
         false, "", 0, 0, 0},
        {"\xC3"
         "12C 12 1 4",
         false, "", 0, 0, 0},
        {" \t  ", false, "", 0, 0, 0},
        {"\t12C 12 0.99 4", true, "C", 12, 12.0, 0.99},
        {"13C 13.0033548351 0.0107 4", true, "C", 13, 13.0033548351, 0.0107},
        {"12C 12 0.99", false, "", 0, 0, 0},
        {"12C 12 0.99 4 extra", true, "C", 12, 12.0, 0.99},
        {"C13 13 0.5 4", true, "C13", 0, 13.0, 0.5},
        {"13 13 0.5 4", false, "", 0, 0, 0},
        {"14N abc 0.5x 3", true, "N", 14, 0.0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ElementDefinitionRecord record;
        // A marker value: a line that is not an isotope must leave the symbol untouched, which the
        // else branch checks.
        record.symbol = "unchanged";
        EXPECT_EQ(parseElementDefinitionLine(c.line, record), c.isotope);
        if (c.isotope) {
            EXPECT_EQ(record.symbol, c.symbol);
            EXPECT_EQ(record.nominalMass, c.nominal);
            EXPECT_EQ(record.exactMass, c.mass);
            EXPECT_EQ(record.abundance, c.abundance);
        } else {
            EXPECT_EQ(record.symbol, "unchanged");
        }
    }
}

TEST(ElementDefinitionLine, HeaderLinesAndValences) {
    // One record is passed through successive lines on purpose. A header leaves its atomic number,
    // name and valences in it for the isotope lines that follow.
    ElementDefinitionRecord record;
    EXPECT_FALSE(parseElementDefinitionLine("* C", record));
    EXPECT_EQ(record.atomicNumber, 0);
    // A header returns false although it fills the record: the result says whether an isotope was
    // read, not whether the line was valid.
    EXPECT_FALSE(parseElementDefinitionLine("* C 6 $Carbon$ 1 4", record));
    EXPECT_EQ(record.atomicNumber, 6);
    EXPECT_EQ(record.name, "Carbon");
    EXPECT_THAT(record.valences, ElementsAre(4));
    EXPECT_TRUE(parseElementDefinitionLine("12C 12.0 0.9893 2", record));
    EXPECT_THAT(record.valences, ElementsAre(4));  // the isotope line's valence is ignored

    // A header without valences clears the list left by the previous element. The first isotope
    // line then supplies its own valence, 3, and the 5 of the next line is ignored because the
    // list is no longer empty.
    EXPECT_FALSE(parseElementDefinitionLine("* N 7 $Nitrogen$", record));
    EXPECT_TRUE(record.valences.empty());
    EXPECT_TRUE(parseElementDefinitionLine("14N 14.003 0.99 3", record));
    EXPECT_TRUE(parseElementDefinitionLine("15N 15.0 0.01 5", record));
    EXPECT_THAT(record.valences, ElementsAre(3));

    EXPECT_FALSE(parseElementDefinitionLine("* S 16 $Sulfur$ 3 2 4", record));
    // The header announces three valences but gives two; the missing one is filled with 0.
    EXPECT_THAT(record.valences, ElementsAre(2, 4, 0));

    // A negative count and an absurdly large one are both refused with an exception, so a corrupt
    // line cannot cause a huge allocation.
    EXPECT_THROW(parseElementDefinitionLine("* S 16 $Sulfur$ -1", record), std::length_error);
    EXPECT_THROW(parseElementDefinitionLine("* S 16 $Sulfur$ 999999999 1", record), std::length_error);
}

TEST(Element, StatisticsOfCarbon) {
    const auto carbon = table().getElement("C");
    const std::size_t i12 = indexOfNominal(*carbon, 12);
    const std::size_t i13 = indexOfNominal(*carbon, 13);
    EXPECT_EQ(carbon->monoisotopicIndex(), i12);
    // The carbon entry runs up to nominal mass 23, but the last index points at C-13: trailing
    // isotopes with zero abundance are not counted.
    EXPECT_EQ(carbon->lastIsotopeIndex(), i13);
    EXPECT_EQ(carbon->monoisotopicMass(), 12.0);
    EXPECT_EQ(carbon->mostAbundantMass(), 12.0);
    // The weights 0.9893 and 0.0107 sum to 1, so the weighted sum needs no division.
    EXPECT_NEAR(carbon->averageMass(), 12.0 * 0.9893 + 13.0033548351 * 0.0107, 1e-12);
    EXPECT_EQ(carbon->maxValence(), 4);
    EXPECT_EQ(table().getElement("N")->maxValence(), 5);
}

TEST(Element, NominalMassesOfOutOfRangeMassesSaturate) {
    // Masses as a corrupt definition line could give them.
    const Element odd("Qz", 1, {{-3e9, 0.1}, {0.49, 0.1}, {std::nan(""), 0.1}, {1e20, 0.7}}, {1});
    // Converting a double outside the integer's range is undefined in C++, so such masses are
    // clamped to the limits. 0.49 rounds to 0, and NaN, which has no nearest integer, also gives
    // 0.
    EXPECT_EQ(odd.getNominalMass(0), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(odd.getNominalMass(1), 0);
    EXPECT_EQ(odd.getNominalMass(2), 0);
    EXPECT_EQ(odd.getNominalMass(3), std::numeric_limits<std::int32_t>::max());
}

TEST(Element, NormalisationAndIsotopeOrder) {
    // The sum is 0.75, so the shares become 0.5 / 0.75 and 0.25 / 0.75.
    Element half("Qa", 1, {{1.0, 0.5}, {2.0, 0.25}}, {1});
    half.normalizeAbundances();
    EXPECT_DOUBLE_EQ(half.getAbundance(0), 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(half.getAbundance(1), 1.0 / 3.0);

    // Abundances that already sum to exactly 1 must come out bit for bit the same, hence EXPECT_EQ
    // instead of a tolerance.
    Element exact("Qd", 1, {{1.0, 0.75}, {2.0, 0.25}}, {1});
    exact.normalizeAbundances();
    EXPECT_EQ(exact.getAbundance(0), 0.75);
    EXPECT_EQ(exact.getAbundance(1), 0.25);

    // With a sum of zero there is nothing to scale by; the four isotopes get 1/4 each instead of a
    // division by zero.
    Element zeros("Qb", 1, {{1.0, 0.0}, {2.0, 0.0}, {3.0, 0.0}, {4.0, 0.0}}, {1});
    zeros.normalizeAbundances();
    for (double a : zeros.abundances()) EXPECT_EQ(a, 0.25);

    Element lastOnly("Qc", 1, {{1.0, 0.0}, {2.0, 0.0}, {3.0, 0.7}}, {});
    // Isotopes with zero abundance are skipped, so the monoisotopic one is the third. The empty
    // valence list gives a maximum of 0.
    EXPECT_EQ(lastOnly.monoisotopicIndex(), 2u);
    EXPECT_EQ(lastOnly.monoisotopicMass(), 3.0);
    EXPECT_EQ(lastOnly.maxValence(), 0);

    // An index past the end returns 0 for the mass and the nominal mass; it does not throw.
    EXPECT_EQ(half.getMass(7), 0.0);
    EXPECT_EQ(half.getNominalMass(7), 0);
}

TEST(Element, ReduceToIsotope) {
    // Works on a copy, because reduceToIsotope() changes the element in place and the table's own
    // carbon is shared by the whole process.
    Element carbon(*table().getElement("C"));
    const auto before = carbon;
    // The argument is an isotope index, not a mass number, so C-13 has to be looked up first.
    carbon.reduceToIsotope(static_cast<std::int32_t>(indexOfNominal(carbon, 13)));
    EXPECT_EQ(carbon.getSymbol(), "^13C");
    ASSERT_EQ(carbon.isotopeCount(), 1u);
    EXPECT_EQ(carbon.getAbundance(0), 1.0);
    EXPECT_EQ(carbon.monoisotopicMass(), 13.0033548351);
    EXPECT_EQ(carbon.averageMass(), 13.0033548351);
    EXPECT_EQ(carbon.massVariance(), 0.0);
    EXPECT_EQ(carbon.nominalMassVariance(), 0.0);
    EXPECT_TRUE(carbon.isotopeLabelled());
    // The key is the sum of the symbol's character codes plus a million times the atomic number.
    // In ASCII, "^13C" gives 94 + 49 + 51 + 67 = 261, so the key is 6000261.
    EXPECT_EQ(carbon.key(), '^' + '1' + '3' + 'C' + 6 * 1000000);

    Element unchanged = before;
    // An index that is negative or too large leaves the element as it is, without an error.
    unchanged.reduceToIsotope(-1);
    unchanged.reduceToIsotope(100);
    EXPECT_EQ(unchanged.getSymbol(), "C");
    EXPECT_EQ(unchanged.isotopeCount(), before.isotopeCount());
}

// ---------------------------------------------------------------------------------------
// Numbers in definition texts are read with '.' as the decimal separator whatever the
// locale of the process: a user's decimal-comma locale must not cut masses at the point.

namespace {

// Everything read under one locale, so that two runs can be compared field by field.
struct DecimalTexts {
    std::vector<double> masses;
    std::vector<double> abundances;
    std::int64_t atomicNumber = 0;
    std::vector<double> mixtureAbundances;
    double formulaCount = 0.0;
};

/// Reads a made-up element from a definition file, a user-defined atom text and a sum
/// formula with a fractional count under the locale `name` (LC_ALL; restored afterwards).
/// Returns false when the locale is not installed.
bool readDecimalTexts(const char* name, DecimalTexts& out) {
    // A null locale name queries without changing anything. The result is copied because a later
    // setlocale call may overwrite the buffer it points to.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, name) == nullptr) return false;

    const vexo::testing::ScratchDirectory directory("element-definitions");
    const std::string path = directory.file("elements.txt");
    {
        // The numbers are part of a string literal, so the file has decimal points under any
        // locale. The inner block closes the file before it is read back.
        std::ofstream file(path);
        file << "# made-up element with fractional masses\n"
                "* Xd 140 $Decimalium$ 1 3\n"
                "140Xd 139.9054387 0.8848 3\n"
                "142Xd 141.909244 0.1152 3\n";
    }
    // A separate table keeps the made-up element out of the process-wide one.
    PerioTab table;
    {
        std::ifstream file(path);
        table.InitPerioTabStream(file, true);
    }
    const auto element = table.getElement("Xd");
    // If the element is missing, the vectors stay empty and the caller's comparisons fail, instead
    // of a null pointer being dereferenced here.
    if (element) {
        out.masses = element->masses();
        out.abundances = element->abundances();
        out.atomicNumber = element->atomicNumber();
    }
    const UserAtomComposition mixture = parseUserAtomText("C{12,0.25;13,0.75}");
    for (const auto& isotope : mixture.components.at(0).isotopes) out.mixtureAbundances.push_back(isotope.abundance);
    std::vector<vexo::sumformula::SymbolCount> raw;
    // A reader that follows a decimal-comma locale would stop at the point and see 2 instead of
    // 2.5.
    vexo::sumformula::scanSumFormula("C2.5H4", 1, raw);
    out.formulaCount = raw.at(0).count;

    std::setlocale(LC_ALL, previous.c_str());
    return true;
}

}  // namespace

TEST(ElementDefinitionFile, DecimalCommaLocaleReadsTheSameNumbers) {
    DecimalTexts classic;
    // The "C" locale exists on every system, so this run must succeed and serves as the reference.
    ASSERT_TRUE(readDecimalTexts("C", classic));
    EXPECT_THAT(classic.masses, ElementsAre(139.9054387, 141.909244));
    // Masses are compared exactly, but the abundances have been normalised, and 0.8848 + 0.1152
    // may not be exactly 1 in binary.
    EXPECT_THAT(classic.abundances, ElementsAre(::testing::DoubleEq(0.8848), ::testing::DoubleEq(0.1152)));
    EXPECT_EQ(classic.atomicNumber, 140);
    EXPECT_THAT(classic.mixtureAbundances, ElementsAre(0.25, 0.75));
    EXPECT_EQ(classic.formulaCount, 2.5);

    DecimalTexts german;
    // The helper returns false before reading anything if the locale cannot be set, so the test is
    // skipped and does not count as failed.
    if (!readDecimalTexts("de_DE.UTF-8", german)) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    EXPECT_EQ(german.masses, classic.masses);
    EXPECT_EQ(german.abundances, classic.abundances);
    EXPECT_EQ(german.atomicNumber, classic.atomicNumber);
    EXPECT_EQ(german.mixtureAbundances, classic.mixtureAbundances);
    EXPECT_EQ(german.formulaCount, classic.formulaCount);
}

TEST(UserAtomText, Forms) {
    auto p = parseUserAtomText("C{12,0.5;13,0.5}");
    ASSERT_EQ(p.components.size(), 1u);
    EXPECT_EQ(p.components[0].symbol, "C");
    EXPECT_EQ(p.components[0].amount, 1.0);
    EXPECT_EQ(p.components[0].kind, IsotopeMixture);
    ASSERT_EQ(p.components[0].isotopes.size(), 2u);
    EXPECT_EQ(p.components[0].isotopes[1].nominalMass, 13);
    EXPECT_EQ(p.components[0].isotopes[1].abundance, 0.5);

    // The parser itself normalises the shares: 1 and 3 become 1/4 and 3/4.
    p = parseUserAtomText("C{12,1;13,3}");
    EXPECT_EQ(p.components[0].isotopes[0].abundance, 0.25);
    EXPECT_EQ(p.components[0].isotopes[1].abundance, 0.75);

    // A mass number without an abundance is dropped, but its component stays, with an empty
    // isotope list.
    p = parseUserAtomText("C{13}");
    ASSERT_EQ(p.components.size(), 1u);
    EXPECT_TRUE(p.components[0].isotopes.empty());

    // Blanks around the amounts and the plus sign are optional, and text before the opening angle
    // bracket is ignored.
    for (const char* text : {"<2 C + 3 H>", "<2C+3H>", "Xy<2C+3H>"}) {
        SCOPED_TRACE(text);
        p = parseUserAtomText(text);
        ASSERT_EQ(p.components.size(), 2u);
        EXPECT_EQ(p.components[0].symbol, "C");
        EXPECT_EQ(p.components[0].amount, 2.0);
        EXPECT_EQ(p.components[0].kind, ElementReference);
        EXPECT_EQ(p.components[1].symbol, "H");
        EXPECT_EQ(p.components[1].amount, 3.0);
    }

    // The kind is set for each component separately: braces make it an isotope mixture, a plain
    // symbol refers to a table element. Both may occur in one text.
    p = parseUserAtomText("<1.5 C{13,1} + 2 O>");
    ASSERT_EQ(p.components.size(), 2u);
    EXPECT_EQ(p.components[0].symbol, "C");
    EXPECT_EQ(p.components[0].amount, 1.5);
    EXPECT_EQ(p.components[0].kind, IsotopeMixture);
    ASSERT_EQ(p.components[0].isotopes.size(), 1u);
    EXPECT_EQ(p.components[0].isotopes[0].abundance, 1.0);
    EXPECT_EQ(p.components[1].symbol, "O");
    EXPECT_EQ(p.components[1].kind, ElementReference);

    // Inside angle brackets, a component with braces may omit its amount, which is then 1.
    p = parseUserAtomText("<C{13,1}>");
    ASSERT_EQ(p.components.size(), 1u);
    EXPECT_EQ(p.components[0].amount, 1.0);
    EXPECT_EQ(p.components[0].kind, IsotopeMixture);

    // A plain symbol without an amount is not recognised as a symbol: the component is kept with
    // an empty one, and the parser does not reject the text.
    p = parseUserAtomText("<C + 2 H>");
    ASSERT_EQ(p.components.size(), 2u);
    EXPECT_EQ(p.components[0].symbol, "");
    EXPECT_EQ(p.components[1].symbol, "H");

    // Malformed text raises no exception here. An empty component list is the sign of failure, and
    // CreateUserDefinedElement turns it into one.
    for (const char* text : {"C", "C}", "", "<>", "><"}) {
        EXPECT_TRUE(parseUserAtomText(text).components.empty()) << text;
    }
}

TEST(UserDefinedElement, IsotopeMixture) {
    const auto e = Element::CreateUserDefinedElement("C{12,0;13,1}", table());
    const auto carbon = table().getElement("C");
    // The whole definition text becomes the symbol, so the same mixture written differently gets a
    // different symbol.
    EXPECT_EQ(e->getSymbol(), "C{12,0;13,1}");
    // All 16 carbon isotopes are kept, and those not named in the text get abundance 0. Isotope
    // indices therefore match those of the base element.
    EXPECT_EQ(e->isotopeCount(), carbon->isotopeCount());
    EXPECT_EQ(e->atomicNumber(), 6);
    EXPECT_EQ(e->valences(), carbon->valences());
    EXPECT_TRUE(e->userDefined());
    // C-12 is still in the list but has abundance 0, so the monoisotopic mass moves on to C-13.
    EXPECT_EQ(e->monoisotopicMass(), 13.0033548351);
    for (std::size_t i = 0; i < e->isotopeCount(); ++i) {
        EXPECT_EQ(e->getAbundance(i), e->getNominalMass(i) == 13 ? 1.0 : 0.0);
    }
}

TEST(UserDefinedElement, MixtureOfElements) {
    const auto e = Element::CreateUserDefinedElement("<2 C + 3 H>", table());
    EXPECT_EQ(e->atomicNumber(), 6);  // from the first component with valences
    const auto carbon = table().getElement("C");
    const auto hydrogen = table().getElement("H");
    // H-1 to H-7 overlap no carbon isotope (C-8 and up), H-8 is no isotope: all appended
    const std::size_t i1 = indexOfNominal(*e, 1);
    ASSERT_LT(i1, e->isotopeCount());
    // Each abundance is weighted by its component's amount and divided by the total, 2 + 3 = 5.
    // For H-1 that is 3 * 0.999885 / 5 = 0.599931.
    EXPECT_DOUBLE_EQ(e->getAbundance(i1), 3.0 * hydrogen->getAbundance(0) / 5.0);
    EXPECT_EQ(i1, 0u);  // inserted in ascending nominal mass
    const std::size_t i12 = indexOfNominal(*e, 12);
    EXPECT_DOUBLE_EQ(e->getAbundance(i12), 2.0 * 0.9893 / 5.0);
    // Nothing is merged here, so the sizes add up: 16 for carbon plus 7 for hydrogen gives 23.
    EXPECT_EQ(e->isotopeCount(), carbon->isotopeCount() + hydrogen->isotopeCount());
    for (std::size_t i = 1; i < e->isotopeCount(); ++i) EXPECT_LT(e->getNominalMass(i - 1), e->getNominalMass(i));
}

TEST(UserDefinedElement, SameElementTwice) {
    // Both components have the same isotopes, so their shares are added per nominal mass and the
    // list does not grow.
    const auto e = Element::CreateUserDefinedElement("<1 C + 1 C{13,1}>", table());
    const auto carbon = table().getElement("C");
    ASSERT_EQ(e->isotopeCount(), carbon->isotopeCount());
    const std::size_t i13 = indexOfNominal(*e, 13);
    const std::size_t i12 = indexOfNominal(*e, 12);
    // Plain carbon gives 0.0107 and the pure C-13 component 1; with equal amounts the mean is
    // 0.50535.
    EXPECT_DOUBLE_EQ(e->getAbundance(i13), (0.0107 + 1.0) / 2.0);
    EXPECT_DOUBLE_EQ(e->getAbundance(i12), 0.9893 / 2.0);
    // This includes isotopes with zero abundance in both components, where a mean weighted by
    // abundance would be zero divided by zero. They must keep the mass from the table.
    for (std::size_t i = 0; i < e->isotopeCount(); ++i) EXPECT_DOUBLE_EQ(e->getMass(i), carbon->getMass(i));
    for (double v : {e->monoisotopicMass(), e->averageMass(), e->averageNominalMass(), e->mostAbundantMass(),
                     e->massVariance(), e->nominalMassVariance()}) {
        EXPECT_TRUE(std::isfinite(v));
    }
    // C-13 is the more abundant here, 0.50535 against 0.49465, yet the monoisotopic mass stays
    // that of C-12: it does not follow the greatest abundance.
    EXPECT_EQ(e->monoisotopicMass(), 12.0);
}

TEST(UserDefinedElement, Errors) {
    // Created before the first failing call, so that the messages logged along the way are there
    // for the checks at the end.
    LogCapture capture1;
    try {
        // A bare symbol has neither braces nor angle brackets, so it parses to no components and
        // the whole text is reported as the requested atom.
        Element::CreateUserDefinedElement("C", table());
        FAIL();
    } catch (const NoSuchAtomException& e) {
        EXPECT_EQ(e.requestedAtom, "C");
    }
    try {
        // One unknown component fails the whole mixture, and the exception names that component's
        // symbol, not the full text.
        Element::CreateUserDefinedElement("<2 C + 1 Xx>", table());
        FAIL();
    } catch (const NoSuchAtomException& e) {
        EXPECT_EQ(e.requestedAtom, "Xx");
    }
    try {
        Element::CreateUserDefinedElement("Xx{1,1}", table());
        FAIL();
    } catch (const NoSuchAtomException& e) {
        EXPECT_EQ(e.requestedAtom, "Xx");
    }
    try {
        // Carbon's isotopes run from 8 to 23, so no exact mass exists for 40. The message calls
        // the atom 'Mix' here and not by the given text.
        Element::CreateUserDefinedElement("C{40,1}", table());
        FAIL();
    } catch (const InvalidUserDefinitionException& e) {
        EXPECT_EQ(e.detail,
                  "User-defined atom 'Mix' cannot be constructed because there is no exact mass defined for "
                  "nominal mass '40' for element 'C'");
    }
    try {
        // normalizeAbundances() shares zeros out evenly, but a mixture with nothing but zeros is
        // refused, since its text gives no usable proportions.
        Element::CreateUserDefinedElement("C{12,0;13,0}", table());
        FAIL();
    } catch (const InvalidUserDefinitionException& e) {
        EXPECT_EQ(e.detail,
                  "User-defined atom 'C{12,0;13,0}' cannot be constructed because all isotope abundances of a "
                  "mixture are zero or NaN.");
    }
    // A negative amount is refused even though the total of 1 and -1 would be the first thing to
    // fail as a divisor.
    EXPECT_THROW(Element::CreateUserDefinedElement("<1 C + -1 H>", table()), InvalidUserDefinitionException);
    const std::string log = capture1.text();
    EXPECT_THAT(log, ::testing::HasSubstr("User-defined atom 'C' cannot be constructed because parser returned "
                                          "empty composition. (syntax error?)"));
    EXPECT_THAT(log, ::testing::HasSubstr("base element 'Xx' is not in the periodic table of the elements"));
}

TEST(UserDefinedElement, CreateAndRegister) {
    PerioTab local;
    local.initStandardElements();
    boost::shared_ptr<Element> made;
    // Creates the element, stores it under its definition text and hands back the same object, as
    // the pointer comparison shows.
    local.createUserDefinedElement("C{13,1}", made);
    ASSERT_TRUE(made);
    EXPECT_EQ(local.getElement("C{13,1}"), made);
    boost::shared_ptr<Element> failed;
    EXPECT_THROW(local.createUserDefinedElement("<1 Xx>", failed), NoSuchAtomException);
    // 3474 standard entries plus the one that succeeded; the failed definition left no entry
    // behind.
    EXPECT_EQ(local.elements().size(), 3475u);
}
