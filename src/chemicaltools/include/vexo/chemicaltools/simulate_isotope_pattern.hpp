#pragma once
// Entry for simulated isotope patterns: compositions from the averagine model or a sum
// formula, their text form, and the checked simulation through IsotopeDistribution.

#include "vexo/chemicaltools/isotopepatterns/atom_composition.hpp"
#include "vexo/chemicaltools/isotopepatterns/isotope_distribution.hpp"
#include "vexo/chemicaltools/perio_tab.hpp"
#include "vexo/sumformula/sum_formula.hpp"

#include <boost/shared_ptr.hpp>

#include <string>
#include <utility>
#include <vector>

namespace vexo::algorithm {

/// Averagine composition of a mass for a substance class (0 peptides, 1 glycans,
/// 3 oligonucleotides; any other class gives an empty composition). Counts are fractional.
AtomComposition_t averagineComposition(double mass, int substanceClass, const PerioTab& table);

/// Composition of a formula in chemical notation; symbols the table lacks are built as
/// user-defined elements (NoSuchAtomException / InvalidUserDefinitionException pass on).
AtomComposition_t compositionFromSumFormula(const std::string& formula, const PerioTab& table);
AtomComposition_t compositionFromElementList(const std::vector<sumformula::SymbolCount>& elementList,
                                             const PerioTab& table);

using ScaledComposition = std::pair<boost::shared_ptr<AtomComposition_t>, double>;
/// Adds count x factor of every group entry to the entry of the same element object,
/// or appends it.
void addScaledComposition(const std::vector<ScaledComposition>& groups, AtomComposition_t& composition);

/// Text such as "C 6 H 12 O 6": carbon first, hydrogen second, then by symbol bytes;
/// zero counts skipped.
std::string formatComposition(const AtomComposition_t& composition, bool forceCounts, bool withBlanks);
bool elementOrderLess(const AtomComposition_t::value_type& a, const AtomComposition_t::value_type& b);

class SimulateIsotopePatternBase {
public:
    /// Throws std::invalid_argument for a negative count.
    explicit SimulateIsotopePatternBase(const AtomComposition_t& composition);
    virtual ~SimulateIsotopePatternBase() = default;

    void checkAtomComposition(const AtomComposition_t& composition) const;
    /// Pattern at the charge (0 gives neutral masses) with the method of PatternCalculation.
    void calculatePattern(std::vector<double>& masses, std::vector<double>& intensities, int charge, double threshold,
                          double resolution, int algorithm) const;

    const AtomComposition_t& composition() const { return composition_; }

private:
    AtomComposition_t composition_;
};

class SimulateIsotopePatternPeaks : public SimulateIsotopePatternBase {
public:
    using SimulateIsotopePatternBase::SimulateIsotopePatternBase;
    ~SimulateIsotopePatternPeaks() override = default;
};

struct SimulateIsotopePatternFunctor {
    /// An empty composition clears both outputs and computes nothing.
    static void doCalculatePattern(std::vector<double>& masses, std::vector<double>& intensities,
                                   const AtomComposition_t& composition, int charge, double threshold,
                                   double resolution, int algorithm);
};

}  // namespace vexo::algorithm
