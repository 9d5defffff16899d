#pragma once
// Aggregated isotope pattern of a composition by repeated convolution of element
// patterns with pruning: one peak per nominal mass step above the monoisotopic peak.

#include "vexo/chemicaltools/isotopepatterns/atom_composition.hpp"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vexo::algorithm {

class RockwoodEmass {
public:
    struct Peak {
        double mass;
        double intensity;
    };
    using Pattern = std::vector<Peak>;

    /// Throws std::runtime_error "no atom at position <i>" for an entry without element.
    explicit RockwoodEmass(const AtomComposition& composition);

    /// Appends the pattern's peaks (neutral masses) to masses and intensities, scaled so
    /// that the largest intensity is 1.0. Each element's first count is used, rounded
    /// half up. Throws std::invalid_argument for a count that is negative, not finite or
    /// too large, and std::logic_error "Division by zero during normalization." when
    /// nothing of positive intensity remains.
    void calculate(double limit);

    const boost::shared_ptr<std::vector<double>>& masses() const { return masses_; }
    const boost::shared_ptr<std::vector<double>>& intensities() const { return intensities_; }

    /// Convolution of two patterns; steps without any weight get mass -10000000.0.
    static Pattern fold(const Pattern& g, const Pattern& f);
    /// Removes peaks at or below the limit from both ends.
    static void prune(Pattern& pattern, double limit);

private:
    std::vector<std::vector<Pattern>> elementPatterns_;
    std::map<std::string, std::size_t> symbolIndex_;
    AtomComposition composition_;
    boost::shared_ptr<std::vector<double>> masses_;
    boost::shared_ptr<std::vector<double>> intensities_;
};

}  // namespace vexo::algorithm
