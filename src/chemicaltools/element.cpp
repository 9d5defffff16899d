/*
 * Holds chemical elements as parallel lists of isotope masses, abundances and rounded nominal
 * masses, and derives average, monoisotopic and variance figures from them. Lists are filled from
 * a constructor, from table elements or from a user-written atom definition, where components are
 * looked up in the periodic table and blended one after another by amount. The low-level append
 * and merge steps leave the derived figures stale, so the public paths end with a call to
 * updateStatistics. Independently of this, a line parser turns element-definition text into
 * records, carrying header data over to the isotope lines that follow.
 */
#include "vexo/chemicaltools/element.hpp"

#include "vexo/chemicaltools/chem_tools_exceptions.hpp"
#include "vexo/chemicaltools/perio_tab.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/sys/parse_number.hpp"

#include <boost/tokenizer.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace vexo::algorithm {

namespace {

/// The mass plus 0.5, truncated; masses from a definition text that lie beyond the
/// int32 range are held at its ends, NaN gives 0.
std::int32_t nominalOf(double mass) {
    const double shifted = mass + 0.5;
    if (std::isnan(shifted)) return 0;
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined in C++. In range, 34.96885 becomes 35.46885 and truncates to 35.
    if (shifted >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (shifted <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(shifted);
}

const char* const kCreateLoggerName = "vexo.algorithm.chemicaltools.Element.CreateUserDefinedElement";

}  // namespace

ElementCore::ElementCore(std::string symbol, std::int64_t atomicNumber)
    : symbol_(std::move(symbol)), atomicNumber_(atomicNumber) {
    computeKey();
}

// Adds the character codes of the symbol to the atomic number times one million, so "C" with
// number 6 gives 67 + 6000000 = 6000067. The key is a stored value, not a live one: code that
// changes the symbol must call this again, as reduceToIsotope does.
void ElementCore::computeKey() {
    std::int64_t sum = 0;
    for (char c : symbol_) sum += static_cast<signed char>(c);
    key_ = sum + atomicNumber_ * 1000000;
}

// Appends the isotopes without refreshing the figures in between, then computes statistics and
// maximum valence once at the end.
Element::Element(std::string symbol, std::int64_t atomicNumber, const IsotopeList& isotopes,
                 const std::vector<std::int32_t>& valences)
    : ElementCore(std::move(symbol), atomicNumber), valences_(valences) {
    masses_.reserve(isotopes.size());
    abundances_.reserve(isotopes.size());
    for (const auto& [mass, abundance] : isotopes) appendIsotope(mass, abundance);
    updateStatistics();
    updateMaxValence();
}

// Starts with no isotopes and computes no statistics. A caller that fills the lists afterwards has
// to run updateStatistics itself.
Element::Element(std::string symbol, std::int64_t atomicNumber) : ElementCore(std::move(symbol), atomicNumber) {}

// The only place that grows the three lists one entry at a time; pushing to them together keeps
// index i pointing at the same isotope in each.
void Element::appendIsotope(double mass, double abundance) {
    masses_.push_back(mass);
    abundances_.push_back(abundance);
    nominalMasses_.push_back(nominalOf(mass));
}

void Element::addIsotope(double mass, double abundance) {
    appendIsotope(mass, abundance);
    updateStatistics();
}

// Scales abundances to a sum of 1, so 3 and 1 become 0.75 and 0.25. Without a positive sum the
// isotopes share equally, for example 0.25 each for four.
void Element::normalizeAbundances() {
    double sum = 0.0;
    for (double a : abundances_) sum += a;
    if (sum <= 0.0) {
        if (!abundances_.empty()) {
            const double share = 1.0 / static_cast<double>(abundances_.size());
            for (double& a : abundances_) a = share;
        }
    } else if (sum == 1.0) {
        // Nothing has changed, so the statistics need no refresh.
        return;
    } else {
        for (double& a : abundances_) a /= sum;
    }
    updateStatistics();
}

// Keeps only isotope i, at full abundance, and puts its nominal mass in front of the symbol: index
// 1 of "C" with isotopes 12 and 13 gives "^13C". An index outside the list leaves the element
// untouched.
void Element::reduceToIsotope(std::int32_t i) {
    if (i < 0 || static_cast<std::size_t>(i) >= masses_.size()) return;
    const auto index = static_cast<std::size_t>(i);
    // The chosen entry is copied to slot 0 before the lists are cut to one, since shrinking first
    // would lose it.
    abundances_[0] = 1.0;
    masses_[0] = masses_[index];
    nominalMasses_[0] = nominalMasses_[index];
    abundances_.resize(1);
    masses_.resize(1);
    nominalMasses_.resize(1);
    symbol_ = "^" + std::to_string(nominalMasses_[0]) + symbol_;
    // The flags and the key both depend on the symbol, so they are refreshed only after the prefix
    // is in place.
    updateLabelFlags();
    updateStatistics();
    computeKey();
}

// Recomputes everything derived from masses and abundances. The averages are plain weighted sums,
// not divided by the total abundance, so they are true means only when the abundances add up to 1.
void Element::updateStatistics() {
    const std::size_t n = masses_.size();
    nominalMasses_.resize(n);
    for (std::size_t i = 0; i < n; ++i) nominalMasses_[i] = nominalOf(masses_[i]);

    monoisotopicIndex_ = 0;
    lastIsotopeIndex_ = 0;
    // The monoisotopic mass is the lightest one with positive abundance. The search starts from
    // the last isotope if there are at least two and it is present, otherwise from 10000. That
    // start value remains as the result when no isotope has a positive abundance, with index 0.
    double candidate = 10000.0;
    if (n >= 2 && abundances_[n - 1] > 0.0) {
        candidate = masses_[n - 1];
        monoisotopicIndex_ = n - 1;
    }
    double maxAbundance = -1.0;
    double mostAbundant = 0.0;
    averageMass_ = 0.0;
    averageNominalMass_ = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = abundances_[i];
        // The strict comparison lets the earlier isotope win a tie. Starting at -1 lets an isotope
        // of zero abundance still be chosen when no other is present.
        if (a > maxAbundance) {
            maxAbundance = a;
            mostAbundant = masses_[i];
        }
        if (a > 0.0 && masses_[i] < candidate) {
            candidate = masses_[i];
            monoisotopicIndex_ = i;
        }
        if (a > 0.0) lastIsotopeIndex_ = i;
        averageNominalMass_ += a * nominalMasses_[i];
        averageMass_ += a * masses_[i];
    }
    monoisotopicMass_ = candidate;
    mostAbundantMass_ = mostAbundant;

    // Variances need the finished averages, hence the second pass. Nominal masses 35 and 37 at
    // 0.75 and 0.25 average 35.5 and give 0.75 * 0.25 + 0.25 * 2.25 = 0.75.
    massVariance_ = 0.0;
    nominalMassVariance_ = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dm = masses_[i] - averageMass_;
        const double dn = nominalMasses_[i] - averageNominalMass_;
        massVariance_ += abundances_[i] * dm * dm;
        nominalMassVariance_ += abundances_[i] * dn * dn;
    }
}

// Takes the largest valence by magnitude, so -3 and 2 give 3; an empty list gives 0.
void Element::updateMaxValence() {
    maxValence_ = 0;
    bool found = false;
    for (std::int32_t v : valences_) {
        const std::int32_t a = v < 0 ? -v : v;
        if (!found || a > maxValence_) {
            maxValence_ = a;
            found = true;
        }
    }
}

void Element::updateLabelFlags() {
    // Both flags are decided by the first character alone, so an empty symbol has to be handled
    // before it is read.
    if (symbol_.empty()) {
        isotopeLabelled_ = false;
        specialLabelled_ = false;
        return;
    }
    isotopeLabelled_ = chemicaltools_detail::ParsingTools::isIsotopePrefix(symbol_[0]);
    specialLabelled_ = chemicaltools_detail::ParsingTools::isLabelPrefix(symbol_[0]);
}

// ---------------------------------------------------------------------------------------
// User-defined elements

boost::shared_ptr<Element> Element::makeMixtureElement(const UserAtomComponent& component,
                                                       const std::string& definition, const PerioTab& periodicTable) {
    const auto logger = logging::Logger::getLogger(kCreateLoggerName);
    const auto tableElement = periodicTable.getElement(component.symbol);
    if (!tableElement) {
        VEXO_LOG_ERROR(logger) << "User-defined atom '" << definition
                               << "' cannot be constructed because base element '" << component.symbol
                               << "' is not in the periodic table of the elements";
        VEXO_THROW(NoSuchAtomException(component.symbol));
    }
    // Works on a copy, so zeroing and replacing abundances below does not alter the element held
    // by the table.
    auto mixture = boost::shared_ptr<Element>(new Element(*tableElement));
    mixture->symbol_ = "Mix";

    double sum = 0.0;
    for (const UserAtomIsotope& isotope : component.isotopes) sum += isotope.abundance;
    // Also catches a component without isotopes, whose sum is 0.
    if (std::isnan(sum) || sum == 0.0) {
        const std::string message = "User-defined atom '" + definition +
                                    "' cannot be constructed because all isotope abundances of a "
                                    "mixture are zero or NaN.";
        VEXO_LOG_ERROR(logger) << message;
        VEXO_THROW(InvalidUserDefinitionException(message));
    }

    // Isotopes the definition does not list keep their masses but drop to zero abundance, so they
    // add nothing to the averages. Listed abundances are taken over as given, without scaling
    // here; if a nominal mass is listed twice, the later value stays.
    for (double& a : mixture->abundances_) a = 0.0;
    for (const UserAtomIsotope& isotope : component.isotopes) {
        bool found = false;
        for (std::size_t i = 0; i < mixture->nominalMasses_.size(); ++i) {
            if (mixture->nominalMasses_[i] == isotope.nominalMass) {
                mixture->abundances_[i] = isotope.abundance;
                found = true;
                break;
            }
        }
        if (!found) {
            const std::string message =
                "User-defined atom '" + mixture->symbol_ +
                "' cannot be constructed because there is no exact mass defined for nominal mass '" +
                std::to_string(isotope.nominalMass) + "' for element '" + component.symbol + "'";
            VEXO_LOG_ERROR(logger) << message;
            VEXO_THROW(InvalidUserDefinitionException(message));
        }
    }
    mixture->updateStatistics();
    return mixture;
}

// Combines the isotopes of a later component with those already held, weighted by the
// amounts: S (sum of the amounts before) and a (this component's amount).
void Element::mergeComponentIsotopes(const Element& base, double amountBefore, double amount) {
    const double s = amountBefore;
    const double a = amount;
    const double total = s + a;

    std::vector<double> masses = masses_;
    std::vector<double> abundances(abundances_.size());
    std::vector<std::int32_t> nominals = nominalMasses_;
    std::vector<bool> combined(abundances_.size(), false);
    // Every held isotope is first diluted by the new amount; those with a match in the new
    // component are overwritten below. With amounts 1 and 3, a held abundance of 1.0 falls to
    // 0.25.
    for (std::size_t j = 0; j < abundances_.size(); ++j) abundances[j] = s * abundances_[j] / total;

    struct Added {
        double mass;
        double abundance;
        std::int32_t nominal;
    };
    std::vector<Added> added;
    for (std::size_t k = 0; k < base.masses_.size(); ++k) {
        const double newAbundance = base.abundances_[k];
        const double newMass = base.masses_[k];
        const std::int32_t nominal = nominalOf(newMass);
        std::size_t j = 0;
        while (j < nominalMasses_.size() && nominalMasses_[j] != nominal) ++j;
        if (j < nominalMasses_.size() && !combined[j]) {
            const double oldAbundance = abundances_[j];
            const double oldMass = masses_[j];
            abundances[j] = (s * oldAbundance + a * newAbundance) / total;
            const double weight = s * oldAbundance + a * newAbundance;
            // Isotopes of equal nominal mass become one entry whose mass is the mean weighted by
            // amount and abundance: 12.0 and 12.2 in equal parts give 12.1. With no weight the
            // held mass stays, which avoids dividing by zero.
            if (weight > 0.0) {
                masses[j] = (s * oldAbundance * oldMass + a * newAbundance * newMass) / weight;
            }
            combined[j] = true;
        } else if (j >= nominalMasses_.size()) {
            // New isotopes are set aside rather than inserted at once, so that index j stays valid
            // for the old and the new lists alike during this loop.
            added.push_back({newMass, a * newAbundance / total, nominal});
        }
    }

    for (const Added& iso : added) {
        // Inserts before the first heavier nominal mass, which keeps a sorted list sorted, and
        // uses the same position in the three lists so they stay aligned.
        std::size_t pos = 0;
        while (pos < nominals.size() && nominals[pos] <= iso.nominal) ++pos;
        masses.insert(masses.begin() + static_cast<std::ptrdiff_t>(pos), iso.mass);
        abundances.insert(abundances.begin() + static_cast<std::ptrdiff_t>(pos), iso.abundance);
        nominals.insert(nominals.begin() + static_cast<std::ptrdiff_t>(pos), iso.nominal);
    }
    masses_ = std::move(masses);
    abundances_ = std::move(abundances);
    nominalMasses_ = std::move(nominals);
}

boost::shared_ptr<Element> Element::CreateUserDefinedElement(const std::string& definition,
                                                             const PerioTab& periodicTable) {
    const auto logger = logging::Logger::getLogger(kCreateLoggerName);
    const UserAtomComposition parsed = parseUserAtomText(definition);
    if (parsed.components.empty()) {
        VEXO_LOG_ERROR(logger) << "User-defined atom '" << definition
                               << "' cannot be constructed because parser returned empty composition. "
                                  "(syntax error?)";
        VEXO_THROW(NoSuchAtomException(definition));
    }

    // The whole definition text serves as symbol. Number 0 is a placeholder until a component
    // supplies its own below.
    auto element = boost::shared_ptr<Element>(new Element(definition, 0));
    element->updateLabelFlags();

    double amountSum = 0.0;
    bool first = true;
    for (const UserAtomComponent& component : parsed.components) {
        boost::shared_ptr<const Element> base;
        if (component.kind == IsotopeMixture) {
            base = makeMixtureElement(component, definition, periodicTable);
        } else {
            const auto found = periodicTable.getElement(component.symbol);
            if (!found) VEXO_THROW(NoSuchAtomException(component.symbol));
            base = boost::shared_ptr<const Element>(new Element(*found));
        }

        // Valences and atomic number come from the first component that has valences; until one is
        // met, later components replace the values.
        if (element->valences_.empty()) {
            element->valences_ = base->valences_;
            element->maxValence_ = base->maxValence_;
            element->atomicNumber_ = base->atomicNumber_;
            element->userDefined_ = true;
        }

        // The first component goes in unscaled, since its amount matters only relative to those
        // that follow. Amounts 1, 1 and 2 of three distinct isotopes give 0.5 and 0.5 after the
        // second step, then 0.25, 0.25 and 0.5 after the third.
        if (first) {
            for (std::size_t i = 0; i < base->masses_.size(); ++i) {
                element->appendIsotope(base->masses_[i], base->abundances_[i]);
            }
            first = false;
        } else {
            // Written as a negated comparison so that a NaN sum is rejected too; this guards the
            // division by the total in the merge.
            if (!std::isfinite(component.amount) || !(amountSum + component.amount > 0.0)) {
                const std::string message =
                    "User-defined atom '" + definition + "' cannot be constructed because the amount of component '" +
                    component.symbol + "' is not finite or the amounts do not add up to a positive value.";
                VEXO_LOG_ERROR(logger) << message;
                VEXO_THROW(InvalidUserDefinitionException(message));
            }
            element->mergeComponentIsotopes(*base, amountSum, component.amount);
        }
        // Added only after the merge, which needs the sum of the earlier amounts alone.
        amountSum += component.amount;
    }
    element->updateStatistics();
    return element;
}

// ---------------------------------------------------------------------------------------
// Element-definition lines

bool parseElementDefinitionLine(std::string line, ElementDefinitionRecord& record) {
    if (line.empty() || line[0] == '#') return false;
    // Control characters and bytes above 127 reject the line; a leading tab is white space.
    if (static_cast<signed char>(line[0]) < 31 && line[0] != '\t') return false;
    const auto firstText = line.find_first_not_of(" \t");
    if (firstText == std::string::npos || line[firstText] == '#') return false;

    boost::char_separator<char> separator(" \t");
    boost::tokenizer<boost::char_separator<char>> tokenizer(line, separator);
    const std::vector<std::string> tokens(tokenizer.begin(), tokenizer.end());
    const std::size_t n = tokens.size();
    // Gives empty text for a missing token, so a header announcing more valences than it lists
    // does not read past the end.
    const auto token = [&](std::size_t i) -> const char* { return i < n ? tokens[i].c_str() : ""; };

    // For "* C 6 $Carbon$ 2 4 2" the number is 6, the name is the piece between the dollar signs,
    // the count is 2 and the valences are 4 and 2. The name must contain no blanks, or the count
    // is no longer the fifth token.
    if (line[firstText] == '*') {
        if (n < 3) return false;
        record.atomicNumber = sys::parseLeadingNumber<int>(token(2));
        if (n >= 4) {
            boost::char_separator<char> dollar("$");
            boost::tokenizer<boost::char_separator<char>> pieces(line, dollar);
            auto it = pieces.begin();
            if (it != pieces.end() && ++it != pieces.end()) record.name = *it;
        }
        // Cleared even when no count follows, so valences of the previous element do not carry
        // over.
        record.valences.clear();
        if (n >= 5) {
            const int count = sys::parseLeadingNumber<int>(token(4));
            // Each listed valence takes at least one character, so a count above the line length
            // cannot be genuine; the check also bounds the loop. The sign is tested first because
            // the cast would turn a negative count into a huge one.
            if (count < 0 || static_cast<std::size_t>(count) > line.size()) {
                VEXO_THROW(std::length_error("element definition: invalid valence count"));
            }
            for (int i = 0; i < count; ++i) record.valences.push_back(sys::parseLeadingNumber<int>(token(5 + i)));
        }
        return false;
    }

    if (n < 4) return false;
    const std::string& first = tokens[0];
    // Splits the first token where its leading digits end: "13C" gives nominal mass 13 and symbol
    // "C". A token of digits only has no symbol and is rejected.
    const auto symbolStart = first.find_first_not_of("0123456789");
    if (symbolStart == std::string::npos) return false;
    record.nominalMass = sys::parseLeadingNumber<int>(std::string_view(first).substr(0, symbolStart));
    record.symbol = first.substr(symbolStart);
    record.exactMass = sys::parseLeadingNumber<double>(token(1));
    record.abundance = sys::parseLeadingNumber<double>(token(2));
    // The fourth column counts only while the record has no valences, so a list from the header
    // takes precedence. A value stored here also stays for later isotope lines until a header
    // clears it.
    if (record.valences.empty()) record.valences.push_back(sys::parseLeadingNumber<int>(token(3)));
    return true;
}

}  // namespace vexo::algorithm
