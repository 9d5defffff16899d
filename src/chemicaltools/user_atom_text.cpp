/*
 * Turns the text of a user-defined atom into a list of components. A text with an angle pair is
 * split at plus signs, and a piece becomes an element reference with an amount or, if it has a
 * brace pair, an isotope mixture. A text with braces alone is one mixture with amount 1. A text
 * with neither pair gives no components, but the result still carries it as the definition.
 * Unusable pieces are skipped without an error.
 */
#include "vexo/chemicaltools/user_atom_text.hpp"

#include "vexo/sys/parse_number.hpp"

#include <boost/tokenizer.hpp>

#include <sstream>
#include <string_view>

namespace vexo::algorithm {

namespace {

// Only the presence of both characters is tested, not their order, so "}{" passes too; between
// then returns an empty text for it.
bool hasPair(const std::string& text, char open, char close) {
    return text.find(open) != std::string::npos && text.find(close) != std::string::npos;
}

/// Text between the first `open` and the first `close` (empty when `close` comes first).
std::string between(const std::string& text, char open, char close) {
    const auto first = text.find(open);
    const auto last = text.find(close);
    if (first == std::string::npos || last == std::string::npos || last < first) return {};
    return text.substr(first + 1, last - first - 1);
}

/// Brace form "C{12,0.5;13,0.5}": one isotope-mixture component.
UserAtomComponent readBraceForm(const std::string& text) {
    UserAtomComponent component;
    component.symbol = text.substr(0, text.find('{'));
    component.amount = 1.0;
    component.kind = IsotopeMixture;
    const std::string list = between(text, '{', '}');
    boost::char_separator<char> separator(";");
    boost::tokenizer<boost::char_separator<char>> pieces(list, separator);
    double sum = 0.0;
    for (const std::string& piece : pieces) {
        const auto comma = piece.find(',');
        // A piece without a comma has no abundance and is left out of both the list and the sum.
        if (comma == std::string::npos) continue;
        UserAtomIsotope isotope;
        isotope.nominalMass = sys::parseLeadingNumber<int>(std::string_view(piece).substr(0, comma));
        isotope.abundance = sys::parseLeadingNumber<double>(std::string_view(piece).substr(comma + 1));
        sum += isotope.abundance;
        component.isotopes.push_back(isotope);
    }
    // Scales the abundances to a total of 1, so the text may give plain ratios: "12,1;13,3"
    // becomes 0.25 and 0.75. With no isotopes the loop body is not reached and nothing is divided.
    for (UserAtomIsotope& isotope : component.isotopes) isotope.abundance /= sum;
    return component;
}

}  // namespace

UserAtomComposition parseUserAtomText(std::string text) {
    UserAtomComposition result;
    result.definition = text;
    // The angle pair is looked for in the whole text and takes precedence, since its pieces may
    // contain braces themselves.
    const bool anglePair = hasPair(text, '<', '>');
    const bool bracePair = hasPair(text, '{', '}');

    if (!anglePair && bracePair) {
        result.components.push_back(readBraceForm(text));
        return result;
    }
    if (!anglePair) return result;

    const std::string list = between(text, '<', '>');
    boost::char_separator<char> separator("+");
    boost::tokenizer<boost::char_separator<char>> rawPieces(list, separator);
    for (std::string piece : rawPieces) {
        const auto firstNonBlank = piece.find_first_not_of(' ');
        if (firstNonBlank == std::string::npos) continue;
        piece.erase(0, firstNonBlank);

        const bool pieceAngle = hasPair(piece, '<', '>');
        const bool pieceBrace = hasPair(piece, '{', '}');
        if (!pieceAngle && !pieceBrace) {
            std::istringstream in(piece);
            double amount = 1.0;
            std::string symbol;
            in >> amount >> symbol;
            UserAtomComponent component;
            component.symbol = symbol;
            component.amount = amount;
            component.kind = ElementReference;
            result.components.push_back(std::move(component));
        } else if (pieceBrace) {
            std::istringstream in(piece);
            double amount = 1.0;
            std::string mixtureText = piece;
            // The leading number counts as an amount only if text follows it. "2 C{12,0.5;13,0.5}"
            // gives amount 2 and the word "C{12,0.5;13,0.5}" as the mixture.
            if ((in >> amount) && !in.eof()) {
                std::string word;
                in >> word;
                if (!word.empty()) mixtureText = word;
            } else {
                // A failed extraction stores 0 in the variable, so the default has to be restored
                // for a piece such as "C{12,1}".
                amount = 1.0;
            }
            UserAtomComponent component = readBraceForm(mixtureText);
            // Replaces the amount of 1 that readBraceForm puts into each component.
            component.amount = amount;
            result.components.push_back(std::move(component));
        }
        // a piece with an angle pair and no brace pair is ignored
    }
    return result;
}

}  // namespace vexo::algorithm
