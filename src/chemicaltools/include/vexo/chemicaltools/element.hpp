#pragma once
// Chemical elements: symbol, atomic number, valences and isotopes (exact mass,
// abundance, nominal mass) with the statistics the isotope-pattern code reads.

#include "vexo/chemicaltools/user_atom_text.hpp"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vexo::algorithm {

class PerioTab;

namespace chemicaltools_detail {

/// Character tests for the prefixes of labelled element symbols.
class ParsingTools {
public:
    virtual ~ParsingTools() = default;
    /// '^' starts an isotope-labelled symbol such as ^13C.
    static bool isIsotopePrefix(char c) { return c == '^'; }
    /// '#', '\'', '*', '@' and '`' mark specially labelled symbols.
    static bool isLabelPrefix(char c) { return c == '#' || c == '\'' || c == '*' || c == '@' || c == '`'; }
};

}  // namespace chemicaltools_detail

class ElementCore {
public:
    ElementCore(std::string symbol, std::int64_t atomicNumber);
    virtual ~ElementCore() = default;

    std::string getSymbol() const { return symbol_; }
    std::int64_t atomicNumber() const { return atomicNumber_; }
    /// Sum of the symbol's characters (as signed 8-bit values) plus atomicNumber x 1,000,000.
    std::int64_t key() const { return key_; }

protected:
    void computeKey();

    std::string symbol_;
    std::int64_t atomicNumber_;
    std::int64_t key_ = 0;
};

class Element : public ElementCore {
public:
    using IsotopeList = std::vector<std::pair<double, double>>;  ///< (exact mass, abundance)

    /// Takes the abundances as given (no normalisation); label flags and the
    /// user-defined flag start false.
    Element(std::string symbol, std::int64_t atomicNumber, const IsotopeList& isotopes,
            const std::vector<std::int32_t>& valences);
    Element(const Element&) = default;
    Element& operator=(const Element&) = default;
    ~Element() override = default;

    /// Builds an element that the periodic table does not hold from a user-defined
    /// atom text (an isotope mixture of a table element, or a mixture of table elements).
    /// The result is not inserted into the table. Throws NoSuchAtomException or
    /// InvalidUserDefinitionException.
    static boost::shared_ptr<Element> CreateUserDefinedElement(const std::string& definition,
                                                               const PerioTab& periodicTable);

    std::size_t isotopeCount() const { return masses_.size(); }
    /// 0 for an index at or past the isotope count.
    double getAbundance(std::size_t i) const { return i < abundances_.size() ? abundances_[i] : 0.0; }
    double getMass(std::size_t i) const { return i < masses_.size() ? masses_[i] : 0.0; }
    std::int32_t getNominalMass(std::size_t i) const { return i < nominalMasses_.size() ? nominalMasses_[i] : 0; }

    const std::vector<std::int32_t>& valences() const { return valences_; }
    std::int32_t maxValence() const { return maxValence_; }
    const std::vector<double>& abundances() const { return abundances_; }
    const std::vector<double>& masses() const { return masses_; }
    const std::vector<std::int32_t>& nominalMasses() const { return nominalMasses_; }
    bool userDefined() const { return userDefined_; }
    bool isotopeLabelled() const { return isotopeLabelled_; }
    bool specialLabelled() const { return specialLabelled_; }
    double monoisotopicMass() const { return monoisotopicMass_; }
    double averageMass() const { return averageMass_; }
    double averageNominalMass() const { return averageNominalMass_; }
    double mostAbundantMass() const { return mostAbundantMass_; }
    std::size_t monoisotopicIndex() const { return monoisotopicIndex_; }
    std::size_t lastIsotopeIndex() const { return lastIsotopeIndex_; }
    double massVariance() const { return massVariance_; }
    double nominalMassVariance() const { return nominalMassVariance_; }

    void setUserDefined(bool userDefined) { userDefined_ = userDefined; }

    /// Appends one isotope and re-derives the statistics (no normalisation).
    void addIsotope(double mass, double abundance);
    /// Scales the abundances to sum 1 (equal shares when they sum to 0 or less);
    /// an element whose abundances sum to exactly 1 is left untouched.
    void normalizeAbundances();
    /// Turns the element into its single isotope i (symbol "^" + nominal mass + symbol,
    /// abundance 1.0); an index at or past the isotope count, or negative, changes nothing.
    void reduceToIsotope(std::int32_t i);

    void updateStatistics();
    void updateMaxValence();
    void updateLabelFlags();

private:
    Element(std::string symbol, std::int64_t atomicNumber);  // empty element for user definitions
    void appendIsotope(double mass, double abundance);
    void mergeComponentIsotopes(const Element& base, double amountBefore, double amount);
    static boost::shared_ptr<Element> makeMixtureElement(const UserAtomComponent& component,
                                                         const std::string& definition, const PerioTab& periodicTable);

    std::vector<std::int32_t> valences_;
    std::int32_t maxValence_ = 0;
    std::vector<double> abundances_;
    std::vector<double> masses_;
    std::vector<std::int32_t> nominalMasses_;
    bool userDefined_ = false;
    bool isotopeLabelled_ = false;
    bool specialLabelled_ = false;
    double monoisotopicMass_ = 0.0;
    double averageMass_ = 0.0;
    double averageNominalMass_ = 0.0;
    double mostAbundantMass_ = 0.0;
    std::size_t monoisotopicIndex_ = 0;
    std::size_t lastIsotopeIndex_ = 0;
    double massVariance_ = 0.0;
    double nominalMassVariance_ = 0.0;
};

/// One line of element-definition text as the parser leaves it; kept across the lines
/// of one stream so that a header line's values hold for the isotope lines after it.
struct ElementDefinitionRecord {
    std::string symbol;
    std::string name;
    std::int64_t atomicNumber = 0;
    double exactMass = 0.0;
    double abundance = 0.0;
    std::int32_t nominalMass = 0;
    std::vector<std::int32_t> valences;
};

/// Parses one line (without its line feed). Returns true only for an isotope line;
/// a header line ("* ...") updates atomic number, name and valences and returns false;
/// comments, blank and short lines return false and leave the record unchanged.
/// Numbers are read as the C library's strtol and strtod read them in the "C" locale (a
/// numeric prefix, 0 when there is none), whatever the locale of the process.
bool parseElementDefinitionLine(std::string line, ElementDefinitionRecord& record);

}  // namespace vexo::algorithm
