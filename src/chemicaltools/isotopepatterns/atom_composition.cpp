/*
 * Sums element properties over a composition, weighted by atom count, and converts neutral masses
 * to m/z. The sums share one helper that skips null elements, so callers have to detect those
 * themselves.
 */
#include "vexo/chemicaltools/isotopepatterns/atom_composition.hpp"

#include <cmath>
#include <cstdlib>

namespace vexo::algorithm {

namespace {

template <class F>
double sumOver(const AtomComposition& composition, F valueOf) {
    double sum = 0.0;
    for (const auto& [element, count] : composition) {
        if (element) sum += count * valueOf(*element);  // entries without element are reported by the callers
    }
    return sum;
}

}  // namespace

double compositionAverageMass(const AtomComposition& composition) {
    return sumOver(composition, [](const Element& e) { return e.averageMass(); });
}

// Starts from 0, so an empty composition gives 0. Entries with a null element count here, unlike
// in the sums.
double compositionMaxCount(const AtomComposition& composition) {
    double maximum = 0.0;
    for (const auto& entry : composition) {
        if (entry.second > maximum) maximum = entry.second;
    }
    return maximum;
}

double compositionMassVariance(const AtomComposition& composition) {
    return sumOver(composition, [](const Element& e) { return e.massVariance(); });
}

double compositionNominalMassVariance(const AtomComposition& composition) {
    return sumOver(composition, [](const Element& e) { return e.nominalMassVariance(); });
}

double compositionAverageNominalMass(const AtomComposition& composition) {
    return sumOver(composition, [](const Element& e) { return e.averageNominalMass(); });
}

double compositionMonoisotopicNominalMass(const AtomComposition& composition) {
    return sumOver(composition, [](const Element& e) { return std::floor(e.monoisotopicMass() + 0.5); });
}

double massToMz(double mass, std::int32_t charge) {
    if (charge == 0) return mass;
    // Removes one electron mass per positive charge and adds one per negative charge: charge 2
    // gives (mass - 2 * electronMass) / 2, charge -1 gives mass + electronMass.
    return (mass - charge * electronMass) / std::abs(charge);
}

}  // namespace vexo::algorithm
