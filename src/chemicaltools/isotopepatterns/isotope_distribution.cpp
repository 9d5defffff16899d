/*
 * Runs the selected isotope pattern algorithm on a composition and keeps the peaks as parallel
 * vectors of masses and intensities. The Rockwood and emass paths fill these vectors directly,
 * while the two cluster tree variants first check whether the tree is feasible and otherwise fall
 * back to emass. Call calculate before the getters, which only copy the stored vectors.
 */
#include "vexo/chemicaltools/isotopepatterns/isotope_distribution.hpp"

#include "sorting.hpp"
#include "vexo/chemicaltools/isotopepatterns/rockwood.hpp"
#include "vexo/chemicaltools/isotopepatterns/rockwood_emass.hpp"
#include "vexo/logging/logger.hpp"

#include <functional>
#include <limits>

namespace vexo::algorithm {

IsotopeDistribution::IsotopeDistribution(const AtomComposition& composition, std::int32_t charge)
    : composition_(new AtomComposition(composition)), charge_(charge) {}

// Each Rockwood case builds its own object, because a calculation may raise the threshold stored
// in it. An unknown method only logs a warning, so results of an earlier call stay in place.
void IsotopeDistribution::calculate(unsigned method, double intensityThreshold, double resolution) {
    const auto logger = logging::Logger::getLogger("vexo.algorithm.chemicaltools.IsotopeDistribution");
    switch (method) {
        case Rockwood1996: {
            VEXO_LOG_TRACE(logger) << "Rockwood 1996 algorithm";
            Rockwood rockwood(*composition_, charge_, intensityThreshold, resolution);
            rockwood.calculate1996(masses_, intensities_);
            break;
        }
        case Rockwood2003: {
            VEXO_LOG_TRACE(logger) << "Rockwood 2003 algorithm";
            Rockwood rockwood(*composition_, charge_, intensityThreshold, resolution);
            rockwood.calculate2003(masses_, intensities_);
            break;
        }
        case Rockwood2003Mu: {
            VEXO_LOG_TRACE(logger) << "Rockwood 2003 mu algorithm";
            Rockwood rockwood(*composition_, charge_, intensityThreshold, resolution);
            rockwood.calculate2003mu(masses_, intensities_);
            break;
        }
        case ClusterTree:
            VEXO_LOG_TRACE(logger) << "PolynomialIsotopeClusterTree algorithm (defaulting to Rockwood emass above "
                                      "2024 occurrences of a single atom)";
            // With the maximum as limit, the atom count alone decides about the fallback to emass.
            calculatePolynomial(intensityThreshold, resolution, std::numeric_limits<std::uint64_t>::max());
            break;
        case ClusterTreeLimited:
            VEXO_LOG_TRACE(logger) << "PolynomialIsotopeClusterTree algorithm (defaulting to Rockwood emass at "
                                      "200000 components)";
            calculatePolynomial(intensityThreshold, resolution, 200000);
            break;
        case Emass:
            VEXO_LOG_TRACE(logger) << "Rockwood emass algorithm";
            calculateEmass(intensityThreshold);
            break;
        default:
            VEXO_LOG_WARN(logger)
                << "Unknown value for PatternCalculation algorithm enum. No calculation is being done.";
            break;
    }
}

void IsotopeDistribution::calculateEmass(double intensityThreshold) {
    RockwoodEmass emass(*composition_);
    // The caller's threshold is not passed on; it is applied below to the values that emass
    // returns.
    emass.calculate(1e-99);
    masses_ = *emass.masses();
    intensities_ = *emass.intensities();

    // Drop peaks at or below the threshold, then order by mass.
    std::vector<double> keys = intensities_;
    // Descending intensity makes the kept peaks a prefix, so resize is enough to drop the rest.
    // masses_ moves along with the keys.
    chemicaltools_detail::sortTogether(keys, std::greater<double>(), masses_);
    intensities_ = keys;
    std::size_t kept = 0;
    while (kept < intensities_.size() && intensities_[kept] > intensityThreshold) ++kept;
    masses_.resize(kept);
    intensities_.resize(kept);
    keys = masses_;
    chemicaltools_detail::sortTogether(keys, std::less<double>(), intensities_);
    masses_ = keys;

    if (charge_ != 0) {
        for (double& mass : masses_) mass = massToMz(mass, charge_);
    }
}

void IsotopeDistribution::calculatePolynomial(double intensityThreshold, double resolution,
                                              std::uint64_t componentLimit) {
    // The tree is constructed even if emass does the work in the end, so its checks of the atom
    // counts apply to both paths.
    clusterTree_ = std::make_shared<IsotopeClusterTree>(*composition_, resolution, intensityThreshold, charge_);
    // 2023.5 is the first count that rounds to 2024, where the tree constructor creates no cluster
    // elements.
    if (compositionMaxCount(*composition_) < 2023.5 && clusterTree_->maxComponentCount() <= componentLimit) {
        clusterTree_->calculatePeaks();
        clusterTree_->getMasses(masses_);
        clusterTree_->getProbabilities(intensities_);
        return;
    }
    calculateEmass(intensityThreshold);
    // Loads the emass peaks into the tree so that both hold the same masses. With a nonzero charge
    // these are already m/z, and setPeaks does not convert them again.
    clusterTree_->setPeaks(masses_, intensities_);
}

void IsotopeDistribution::getMasses(std::vector<double>& masses) const {
    masses.clear();
    masses.insert(masses.end(), masses_.begin(), masses_.end());
}

void IsotopeDistribution::getIntensities(std::vector<double>& intensities) const {
    intensities.clear();
    intensities.insert(intensities.end(), intensities_.begin(), intensities_.end());
}

}  // namespace vexo::algorithm
