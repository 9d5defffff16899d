#pragma once
// Elemental compositions as the isotope-pattern calculations take them, their sums,
// and the conversion of neutral masses to m/z.

#include "vexo/chemicaltools/element.hpp"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace vexo::algorithm {

/// (element, count) pairs in the caller's order; counts may be fractional.
using AtomComposition = std::vector<std::pair<boost::shared_ptr<const Element>, double>>;
using AtomComposition_t = AtomComposition;

constexpr double electronMass = 0.00054857990946;  ///< u

double compositionAverageMass(const AtomComposition& composition);
/// Largest count, as a maximum that starts at 0.0.
double compositionMaxCount(const AtomComposition& composition);
double compositionMassVariance(const AtomComposition& composition);
double compositionNominalMassVariance(const AtomComposition& composition);
double compositionAverageNominalMass(const AtomComposition& composition);
double compositionMonoisotopicNominalMass(const AtomComposition& composition);

/// m for z = 0, otherwise (m - z x electronMass) / |z|.
double massToMz(double mass, std::int32_t charge);

}  // namespace vexo::algorithm
