// Sum-formula token patterns, the scan and CSumFormula.
#include "vexo/sumformula/sum_formula.hpp"
#include "vexo/sumformula/sum_formula_patterns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <sstream>

using namespace vexo::sumformula;

namespace {

/// Successive non-empty matches as "g<group>=<text>" of the deciding groups.
std::vector<boost::smatch> nonEmptyMatches(const char* formula, const boost::regex& pattern) {
    // A deque never moves its existing elements on emplace_back, so matches returned by earlier
    // calls stay usable. In a vector, growth could relocate the strings and leave the iterators
    // inside those matches dangling.
    static std::deque<std::string> keep;  // the matches point into the text
    keep.emplace_back(formula);
    const std::string& text = keep.back();
    std::vector<boost::smatch> matches;
    boost::regex_grep(
        [&](const boost::smatch& m) {
            // Empty matches are dropped here, so the match counts in the tests cover real tokens
            // alone. Returning true makes regex_grep go on to the next match; false would end the
            // search after the first one.
            if (m.length(0) > 0) matches.push_back(m);
            return true;
        },
        text.begin(), text.end(), pattern);
    return matches;
}

std::string describe(const std::vector<SymbolCount>& list) {
    std::ostringstream out;
    for (const SymbolCount& e : list) out << "[" << e.symbol << " " << e.count << "]";
    return out.str();
}

}  // namespace

// The other pattern tests address captures by number, up to group 26. If a group is added or
// removed, the counts here change and those indices have to be checked too.
TEST(SumFormulaPatterns, TextsAndGroups) {
    EXPECT_EQ(chemicalFormulaPattern.size(), 322u);
    EXPECT_EQ(singleLetterCodePattern.size(), 123u);
    EXPECT_EQ(userDefinedNamesPattern.size(), 128u);
    EXPECT_EQ(countPattern, "(\\d{0,}\\.{0,1}\\d{0,})");
    EXPECT_EQ(chemicalFormulaRegex.mark_count(), 26u);
    EXPECT_EQ(singleLetterCodeRegex.mark_count(), 13u);
    EXPECT_EQ(userDefinedNamesRegex.mark_count(), 13u);
}

TEST(SumFormulaPatterns, ChemicalFormulaMatches) {
    // Each element token puts its symbol in group 11 and its count in group 12, so the three
    // tokens are C6, H12 and O6.
    auto m = nonEmptyMatches("C6H12O6", chemicalFormulaRegex);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].str(11), "C");
    EXPECT_EQ(m[1].str(11), "H");
    EXPECT_EQ(m[1].str(12), "12");
    EXPECT_EQ(m[2].str(12), "6");

    m = nonEmptyMatches("(CH3)2SO", chemicalFormulaRegex);
    // The six tokens are "(", "C", "H3", ")2", "S" and "O". A closing parenthesis takes its
    // multiplier into the same token: group 2 has both, group 3 the bracket and group 4 the
    // number.
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].str(1), "(");
    EXPECT_EQ(m[3].str(2), ")2");
    EXPECT_EQ(m[3].str(3), ")");
    EXPECT_EQ(m[3].str(4), "2");

    m = nonEmptyMatches("[CH3]2O", chemicalFormulaRegex);
    // Square brackets use their own groups, 5 for the opening and 6 to 8 for the closing token, so
    // they can be told apart from parentheses.
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0].str(5), "[");
    EXPECT_EQ(m[3].str(6), "]2");
    EXPECT_EQ(m[3].str(8), "2");

    m = nonEmptyMatches("^13C2H6", chemicalFormulaRegex);
    // "^13C2" is a single token whose mass prefix, symbol and count land in groups 10, 11 and 12;
    // "H6" is the second.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].str(10), "^13");
    EXPECT_EQ(m[0].str(11), "C");
    EXPECT_EQ(m[0].str(12), "2");

    m = nonEmptyMatches("C1.5H3", chemicalFormulaRegex);
    EXPECT_EQ(m[0].str(12), "1.5");

    m = nonEmptyMatches(",C2", chemicalFormulaRegex);
    // A leading comma belongs to the symbol and is not skipped as a separator.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].str(11), ",C");

    m = nonEmptyMatches("_Glc;2H2O", chemicalFormulaRegex);
    // The tokens are "_Glc;2", "H2" and "O": the digit after the semicolon counts the named unit
    // and does not start the water.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].str(14), "_Glc;");
    EXPECT_EQ(m[0].str(15), "2");

    m = nonEmptyMatches("C<x>2", chemicalFormulaRegex);
    // The angle part is a token of its own here, after a plain "C", and it carries the count 2.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].str(20), "<x>");
    EXPECT_EQ(m[1].str(21), "2");

    m = nonEmptyMatches("O6^2+", chemicalFormulaRegex);
    // A charge needs the caret. In "O6+" the bare plus yields no token, which leaves the single
    // match for "O6".
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].str(26), "^2+");
    EXPECT_EQ(nonEmptyMatches("O6+", chemicalFormulaRegex).size(), 1u);

    m = nonEmptyMatches("Uut", chemicalFormulaRegex);
    // At most two letters are taken as the symbol here, and the remaining "t" gives no token.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].str(11), "Uu");
}

TEST(SumFormulaScan, RawLists) {
    struct Case {
        const char* text;
        unsigned notation;
        const char* raw;
    };
    // The raw list is in scan order. A charge shows up as an entry "#z" with the signed value as
    // its count, and entries with an empty symbol can occur, even for an empty text. Notation 2
    // makes one entry per letter with a colon in front, so "Ac3" gives ":A" with 1 and ":c" with
    // 3. Notation 4 produces no entries.
    const Case cases[] = {
        {"C6H12O6", 1, "[C 6][H 12][O 6]"},
        {"C2H5^1+", 1, "[C 2][H 5][ 1][#z 1][ 1]"},
        {"C{13,0.99}2", 1, "[C{13,0.99} 2]"},
        {"^13C", 1, "[^13C 1]"},
        {"", 1, "[ 1]"},
        {"Ac3^1-", 2, "[:A 1][:c 3][#z -1]"},
        {"_Hex;2", 3, "[_Hex; 2]"},
        {"C6", 4, ""},
    };
    for (const Case& c : cases) {
        std::vector<SymbolCount> raw;
        scanSumFormula(c.text, c.notation, raw);
        EXPECT_EQ(describe(raw), c.raw) << c.text;
    }
    // The sign stands after the digits, so "^2-" means -2.
    EXPECT_EQ(chargeValue("^2+"), 2);
    EXPECT_EQ(chargeValue("^2-"), -2);
    EXPECT_EQ(chargeValue("^0+"), 0);
}

TEST(CSumFormula, Compositions) {
    struct Case {
        const char* text;
        unsigned notation;
        // Expected entries after merging and ordering. The order is the class's own and not that
        // of the input: "CaCO3" lists C, Ca, O and "NaCl" lists Cl before Na.
        const char* composition;
        // Several charges in one text add up: "C2^2+H2^1-" gives 2 - 1 = 1. Sums beyond the int
        // range stop at its limits, and a total of -128 is reported as kNoCharge.
        int charge;
        // Expected text, with a trailing blank after each count and the charge at the end. It
        // stays empty when there are no symbols, even if a charge was read, as for "^2+".
        const char* formula;
    };
    // Parentheses are multiplied out: "((CH3)3C)2O" has (3 + 1) * 2 = 8 C and 3 * 3 * 2 = 18 H. A
    // square-bracket group instead stays one entry with its own count. Several malformed texts,
    // such as "C(H" or "C]", give an empty composition, while ")C(" and "C[H" still give entries.
    const Case cases[] = {
        {"C6H12O6", 1, "[C 6][H 12][O 6]", kNoCharge, "C 6 H 12 O 6 "},
        {"CH3(CH2)2CH3", 1, "[C 4][H 10]", kNoCharge, "C 4 H 10 "},
        {"((CH3)3C)2O", 1, "[C 8][H 18][O 1]", kNoCharge, "C 8 H 18 O 1 "},
        {"(C(H)2)3", 1, "[C 3][H 6]", kNoCharge, "C 3 H 6 "},
        {"HCl", 1, "[H 1][Cl 1]", kNoCharge, "H 1 Cl 1 "},
        {"CaCO3", 1, "[C 1][Ca 1][O 3]", kNoCharge, "C 1 Ca 1 O 3 "},
        {"NaCl", 1, "[Cl 1][Na 1]", kNoCharge, "Cl 1 Na 1 "},
        {"^13C6H12O6", 1, "[H 12][O 6][^13C 6]", kNoCharge, "H 12 O 6 ^13C 6 "},
        {"*C2H6", 1, "[H 6][*C 2]", kNoCharge, "H 6 *C 2 "},
        {"C4.9384H7.7583N1.3577O1.4773S0.0417", 1, "[C 4.9384][H 7.7583][N 1.3577][O 1.4773][S 0.0417]", kNoCharge,
         "C 4.9384 H 7.7583 N 1.3577 O 1.4773 S 0.0417 "},
        {"[C6H10O5]2H2O", 1, "[H 2][O 1][[C6H10O5] 2]", kNoCharge, "H 2 O 1 [C6H10O5] 2 "},
        {"[CH4]", 1, "[[C1H4] 1]", kNoCharge, "[C1H4] 1 "},
        {"C[H2(O)3]2", 1, "[C 1][[H2(O1)3] 2]", kNoCharge, "C 1 [H2(O1)3] 2 "},
        {"C2H5OH^1+", 1, "[C 2][H 6][O 1]", 1, "C 2 H 6 O 1 ^1+"},
        {"H2O^2-", 1, "[H 2][O 1]", -2, "H 2 O 1 ^2-"},
        {"C2H5^1+^1+", 1, "[C 2][H 5]", 2, "C 2 H 5 ^2+"},
        {"C2^2+H2^1-", 1, "[C 2][H 2]", 1, "C 2 H 2 ^1+"},
        {"^2+", 1, "", 2, ""},
        {"C^128-", 1, "[C 1]", kNoCharge, "C 1 "},
        {"C6H12O6 ^2+", 1, "[C 6][H 12][O 6]", 2, "C 6 H 12 O 6 ^2+"},
        {"CH3)2OH", 1, "", kNoCharge, ""},
        {"C(H", 1, "", kNoCharge, ""},
        {"C[[H]]", 1, "", kNoCharge, ""},
        {"C]", 1, "", kNoCharge, ""},
        {")C(", 1, "[C 1][( 1]", kNoCharge, "C 1 ( 1 "},
        {"C[H", 1, "[C 1][[H1 1]", kNoCharge, "C 1 [H1 1 "},
        {"C{13,0.99}2", 1, "[C{13,0.99} 2]", kNoCharge, "C{13,0.99} 2 "},
        {"C{12,0.5;13,0.5}", 1, "[C 1]", kNoCharge, "C 1 "},
        {"C<2 Cl>", 1, "[C<2Cl> 1]", kNoCharge, "C<2Cl> 1 "},
        {"12C", 1, "[C 1]", kNoCharge, "C 1 "},
        {"2C", 1, "[C 1]", kNoCharge, "C 1 "},
        {"C-13", 1, "[C 1]", kNoCharge, "C 1 "},
        {"C0", 1, "[C 0]", kNoCharge, "C 0 "},
        {"C.", 1, "[C 0]", kNoCharge, "C 0 "},
        {"PEPTIDE", 2, "[:D 1][:E 2][:I 1][:P 2][:T 1]", kNoCharge, ":D 1 :E 2 :I 1 :P 2 :T 1 "},
        {"_Hex;2_HexNAc;1", 3, "[_Hex; 2][_HexNAc; 1]", kNoCharge, "_Hex; 2 _HexNAc; 1 "},
        {"C6H12O6", 4, "", kNoCharge, ""},
        {"C^99999999999+^99999999999+", 1, "[C 1]", 2147483647, "C 1 ^2147483647+"},
        {"C^2147483647-^2147483647-", 1, "[C 1]", INT_MIN, "C 1 ^2147483648-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const CSumFormula formula(c.text, c.notation);
        EXPECT_EQ(describe(formula.getSymbolCounts()), c.composition);
        EXPECT_EQ(formula.getCharge(), c.charge);
        EXPECT_EQ(formula.getFormula(), c.formula);
        EXPECT_EQ(formula.getFormula(), c.formula);  // cached text
    }
}
