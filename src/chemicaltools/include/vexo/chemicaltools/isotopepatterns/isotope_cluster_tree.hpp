#pragma once
// Isotope fine structure by polynomial expansion: per element every distribution of its
// atoms over its isotopes, merged by resolution and pruned; molecules as one combination
// per element, merged into peaks above an intensity threshold.

#include "vexo/chemicaltools/isotopepatterns/atom_composition.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vexo::math::math_detail {

/// Binomial coefficients of rows 0 to 1027 as doubles.
class PascalTriangle {
public:
    static constexpr std::uint32_t kRows = 1028;
    PascalTriangle();
    double at(std::uint32_t n, std::uint32_t k) const { return rows_[n][k]; }
    /// The process-wide triangle, built once (also on concurrent first use).
    static const PascalTriangle& instance();

private:
    std::vector<std::vector<double>> rows_;
};

}  // namespace vexo::math::math_detail

namespace vexo::algorithm {

struct Isotope {
    double mass = 0.0;
    double abundance = 0.0;
    std::uint64_t index = 0;
    std::int64_t nominalMass = 0;
    std::string symbol;
};

namespace chemicaltools_detail {

class TreeComponent {
public:
    using Ptr = std::shared_ptr<TreeComponent>;

    /// mass 0, product 1, multiplicity 1, probability 1.
    TreeComponent() = default;
    /// Throws std::runtime_error for a negative mass or product (NaN passes).
    TreeComponent(double mass, double product, double multiplicity);
    TreeComponent(const TreeComponent&) = default;
    virtual ~TreeComponent() = default;

    /// Adds an element combination to a molecule, as a child.
    void addComponent(const Ptr& component);
    /// Folds another element combination into this one (no child); non-peak nodes only.
    void joinWithElement(const Ptr& component);

    std::deque<Ptr> children;
    std::vector<std::shared_ptr<Isotope>> isotopes;
    std::vector<std::uint64_t> counts;
    double mass = 0.0;
    double product = 1.0;
    double multiplicity = 1.0;
    double probability = 1.0;
    bool peak = false;
};

class ClusterElement {
public:
    ClusterElement(std::string symbol, std::uint64_t atomCount);
    virtual ~ClusterElement() = default;

    void appendIsotope(std::int64_t nominalMass, double mass, double abundance, const std::string& symbol);
    /// C(n + k - 1, n) for n atoms over k isotopes.
    double combinationCount() const;
    void prepare(double threshold, double resolution);
    const TreeComponent::Ptr& componentAt(std::size_t index) const;

    std::size_t componentCount() const { return components_.size(); }
    const std::string& symbol() const { return symbol_; }
    std::uint64_t atomCount() const { return atomCount_; }
    const std::vector<TreeComponent::Ptr>& components() const { return components_; }

private:
    std::string symbol_;
    std::uint64_t atomCount_;
    double threshold_ = -1.0;
    double resolution_ = -1.0;
    std::vector<std::shared_ptr<Isotope>> isotopes_;
    std::vector<TreeComponent::Ptr> components_;
};

}  // namespace chemicaltools_detail

class IsotopeClusterTree {
public:
    /// Builds the cluster elements. Throws std::invalid_argument for a count that is NaN,
    /// infinite or rounds above 4294967295, and std::runtime_error for a null element.
    IsotopeClusterTree(const AtomComposition& composition, double resolution, double threshold, std::int32_t charge);
    virtual ~IsotopeClusterTree() = default;

    std::uint64_t maxComponentCount() const { return largestComponentCount_; }
    void calculatePeaks();
    void getMasses(std::vector<double>& masses) const;
    void getProbabilities(std::vector<double>& probabilities) const;
    void setPeaks(const std::vector<double>& masses, const std::vector<double>& probabilities);

    void initClusterElements(const AtomComposition& composition);
    void assembleMolecules();

    double resolution() const { return resolution_; }
    const std::vector<std::string>& keys() const { return keys_; }
    const std::map<std::string, std::shared_ptr<chemicaltools_detail::ClusterElement>>& clusterElements() const {
        return clusterElements_;
    }
    const std::vector<chemicaltools_detail::TreeComponent::Ptr>& molecules() const { return molecules_; }
    const std::vector<chemicaltools_detail::TreeComponent::Ptr>& peaks() const { return peaks_; }

private:
    void buildPeaksFromMolecules();

    std::vector<std::string> keys_;
    std::map<std::string, std::shared_ptr<chemicaltools_detail::ClusterElement>> clusterElements_;
    std::vector<chemicaltools_detail::TreeComponent::Ptr> molecules_;
    std::vector<chemicaltools_detail::TreeComponent::Ptr> peaks_;
    double resolution_;
    double threshold_;
    std::int32_t charge_;
    std::uint64_t maxOccurrence_ = 0;
    std::uint64_t largestComponentCount_ = 0;
};

double binomialCoefficient(std::uint32_t n, std::uint32_t k);
std::vector<chemicaltools_detail::TreeComponent::Ptr> mergeByResolution(
    const std::vector<chemicaltools_detail::TreeComponent::Ptr>& components, double resolution, bool peakFlag);
chemicaltools_detail::TreeComponent::Ptr mergeComponents(const chemicaltools_detail::TreeComponent::Ptr& a,
                                                         const chemicaltools_detail::TreeComponent::Ptr& b);

}  // namespace vexo::algorithm
