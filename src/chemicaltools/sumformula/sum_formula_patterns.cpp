/*
 * Composes regular expressions that split sum formula text into tokens. Small fragments are joined
 * into tokens, tokens into three alternations, and each alternation is compiled once during static
 * initialisation. The fragments carry their own capture groups, so adding, removing or reordering
 * one shifts the group numbers of all that follow.
 */
#include "vexo/sumformula/sum_formula_patterns.hpp"

namespace vexo::sumformula {

// Defined in this order so that static initialisation builds each from the ones above.
const std::string separatorPattern = "|";
const std::string openParenthesisPattern = "\\(";
const std::string closeParenthesisPattern = "\\)";
const std::string openBracketPattern = "\\[";
const std::string closeBracketPattern = "\\]";
// Each part is optional, so this matches "2", "2.5", ".5" and also empty text: a token without a
// count still matches, with an empty count group.
const std::string countPattern = "(\\d{0,}\\.{0,1}\\d{0,})";
const std::string isotopePattern = "(\\^\\d{1,}){0,1}";
const std::string elementPattern = "([\\*,\\#,\\',\\`,\\@]{0,1}[A-Z][a-z]{0,1})";
const std::string chargePattern = "(\\^\\d{1,}[+-]){0,1}";
const std::string userDefinedPattern = "(_[^_;<>\\{\\}]*?;)";
const std::string singleLetterPattern = "([A-Z, a-z])";
const std::string colonLetterPattern = "(\\:[A-Z, a-z])";
const std::string bracePattern = "(\\{[^_;<>\\{\\}]*?\\}){0,1}";
const std::string anglePattern = "(<.*?>)";

// Opens four groups: 1 is the opening sign, 2 the closing sign with its count, 3 the closing sign,
// 4 the count. For ")2" they hold nothing, ")2", ")" and "2".
const std::string parenthesisToken =
    "(" + openParenthesisPattern + ")" + separatorPattern + "((" + closeParenthesisPattern + ")" + countPattern + ")";
const std::string bracketToken =
    "(" + openBracketPattern + ")" + separatorPattern + "((" + closeBracketPattern + ")" + countPattern + ")";
const std::string elementToken = "(" + isotopePattern + elementPattern + countPattern + ")";
const std::string singleLetterToken = "(" + singleLetterPattern + countPattern + ")";
const std::string userDefinedToken = "(" + userDefinedPattern + countPattern + ")";
const std::string colonLetterToken = "(" + colonLetterPattern + countPattern + ")";
const std::string angleToken = "(" + anglePattern + countPattern + ")";
const std::string braceToken = "(" + bracePattern + countPattern + ")";
const std::string chargeToken = "(" + chargePattern + ")";

// Alternatives are tried from left to right. Parentheses take groups 1 to 4 and brackets 5 to 8,
// so for "^13C2" group 9 is the whole token, 10 "^13", 11 "C" and 12 "2".
const std::string chemicalFormulaPattern = parenthesisToken + separatorPattern + bracketToken + separatorPattern +
                                           elementToken + separatorPattern + userDefinedToken + separatorPattern +
                                           colonLetterToken + separatorPattern + angleToken + separatorPattern +
                                           braceToken + separatorPattern + chargeToken;
const std::string singleLetterCodePattern = parenthesisToken + separatorPattern + bracketToken + separatorPattern +
                                            singleLetterToken + separatorPattern + chargeToken;
const std::string userDefinedNamesPattern = parenthesisToken + separatorPattern + bracketToken + separatorPattern +
                                            userDefinedToken + separatorPattern + chargeToken;

const boost::regex chemicalFormulaRegex(chemicalFormulaPattern);
const boost::regex singleLetterCodeRegex(singleLetterCodePattern);
const boost::regex userDefinedNamesRegex(userDefinedNamesPattern);

}  // namespace vexo::sumformula
