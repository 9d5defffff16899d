#pragma once
// One composition and charge -> isotope distribution (masses or m/z values with
// intensities relative to the most intense peak), by one of six methods.

#include "vexo/chemicaltools/isotopepatterns/atom_composition.hpp"
#include "vexo/chemicaltools/isotopepatterns/isotope_cluster_tree.hpp"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace vexo::algorithm {

enum PatternCalculation : unsigned {
    Rockwood1996 = 1,
    Rockwood2003 = 2,
    Rockwood2003Mu = 3,
    ClusterTree = 4,         ///< cluster tree without a component limit; emass fall-back
    ClusterTreeLimited = 5,  ///< cluster tree up to 200000 components; emass fall-back
    Emass = 6,
};

class IsotopeDistribution {
public:
    IsotopeDistribution(const AtomComposition& composition, std::int32_t charge);

    /// Runs the method and replaces masses and intensities; an unknown method logs a
    /// warning and changes nothing.
    void calculate(unsigned method, double intensityThreshold, double resolution);
    void getMasses(std::vector<double>& masses) const;
    void getIntensities(std::vector<double>& intensities) const;

    /// The tree of the last polynomial calculation, or empty.
    const std::shared_ptr<IsotopeClusterTree>& clusterTree() const { return clusterTree_; }

private:
    void calculateEmass(double intensityThreshold);
    void calculatePolynomial(double intensityThreshold, double resolution, std::uint64_t componentLimit);

    boost::shared_ptr<AtomComposition> composition_;
    std::int32_t charge_;
    std::vector<double> masses_;
    std::vector<double> intensities_;
    std::shared_ptr<IsotopeClusterTree> clusterTree_;
};

}  // namespace vexo::algorithm
