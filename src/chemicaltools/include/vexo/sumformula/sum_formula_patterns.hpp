#pragma once
// Regular expressions that cut sum-formula text into tokens. Built during static
// initialisation, read-only afterwards (safe to share between threads). The texts,
// the order of the alternatives and the numbering of the capture groups are fixed:
// the parser reads tokens by group number.

#include <boost/regex.hpp>

#include <string>

namespace vexo::sumformula {

// Pattern pieces
extern const std::string separatorPattern;
extern const std::string openParenthesisPattern;
extern const std::string closeParenthesisPattern;
extern const std::string openBracketPattern;
extern const std::string closeBracketPattern;
extern const std::string countPattern;
extern const std::string isotopePattern;
extern const std::string elementPattern;
extern const std::string chargePattern;
extern const std::string userDefinedPattern;
extern const std::string singleLetterPattern;
extern const std::string colonLetterPattern;
extern const std::string bracePattern;
extern const std::string anglePattern;

// Token patterns
extern const std::string parenthesisToken;
extern const std::string bracketToken;
extern const std::string elementToken;
extern const std::string singleLetterToken;
extern const std::string userDefinedToken;
extern const std::string colonLetterToken;
extern const std::string angleToken;
extern const std::string braceToken;
extern const std::string chargeToken;

// One alternation per notation
extern const std::string chemicalFormulaPattern;   ///< notation 1, 26 capture groups
extern const std::string singleLetterCodePattern;  ///< notation 2, 13 capture groups
extern const std::string userDefinedNamesPattern;  ///< notation 3, 13 capture groups

extern const boost::regex chemicalFormulaRegex;
extern const boost::regex singleLetterCodeRegex;
extern const boost::regex userDefinedNamesRegex;

}  // namespace vexo::sumformula
