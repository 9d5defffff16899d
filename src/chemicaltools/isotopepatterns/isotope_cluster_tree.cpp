/*
 * Computes isotope peaks by enumerating how the atoms of each element spread over its isotopes and
 * combining those distributions into molecules. The constructor checks the counts, adjusts the
 * resolution and creates one ClusterElement per distinct element and count. calculatePeaks then
 * prepares each element's components, multiplies them out into molecules, merges what the
 * resolution cannot separate, and scales, filters and sorts the result. molecules_ and peaks_ run
 * in parallel, so an index means the same peak in both, but only peaks_ carries relative
 * intensities and m/z values.
 */
#include "vexo/chemicaltools/isotopepatterns/isotope_cluster_tree.hpp"

#include "sorting.hpp"
#include "vexo/diag/stack_trace.hpp"

#include <boost/math/special_functions/gamma.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace vexo::math::math_detail {

// The outer entries of a row keep the 1.0 written by assign, so the inner loop never reads outside
// the previous row; row 4 becomes 1 4 6 4 1.
PascalTriangle::PascalTriangle() : rows_(kRows) {
    for (std::uint32_t i = 0; i < kRows; ++i) {
        rows_[i].assign(i + 1, 1.0);
        for (std::uint32_t j = 1; j < i; ++j) rows_[i][j] = rows_[i - 1][j - 1] + rows_[i - 1][j];
    }
}

const PascalTriangle& PascalTriangle::instance() {
    static const std::shared_ptr<const PascalTriangle> triangle = std::make_shared<const PascalTriangle>();
    return *triangle;
}

}  // namespace vexo::math::math_detail

namespace vexo::algorithm {

using chemicaltools_detail::ClusterElement;
using chemicaltools_detail::TreeComponent;

namespace {

const char* const kNegativeNodeMessage = "TreeComponent constructor: Masses and probabilities must be >= 0.0!";
constexpr double kPeakWidthCap = 0.9970349;
constexpr std::uint64_t kSplitLimit = 1012;
constexpr std::uint64_t kRefusalLimit = 2024;
constexpr std::size_t kMaxIsotopes = 11;

// Saturates at the largest uint64_t. The comparison is negated so that NaN saturates too, because
// converting NaN or 2^64 to an integer is undefined.
std::uint64_t roundedCount(double value) {
    const double rounded = value + 0.5;
    if (!(rounded < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

// True for a node that has to stay whole when merged: a leaf, or a molecule, whose children are
// element components without the peak flag. Otherwise the node is a group from mergeComponents,
// whose children can be handed over one by one.
bool isSimple(const TreeComponent& node) {
    return node.children.empty() || (node.peak && !node.children.front()->peak);
}

}  // namespace

// The shortcuts leave only 2 <= k < n for the table and the gamma functions. Beyond the table, log
// factorials avoid the overflow of n!, but the result is rounded and need not be a whole number.
double binomialCoefficient(std::uint32_t n, std::uint32_t k) {
    if (k == 0 || k == n) return 1.0;
    if (k == 1) return static_cast<double>(n);
    if (k > n) return 0.0;
    if (n < math::math_detail::PascalTriangle::kRows) return math::math_detail::PascalTriangle::instance().at(n, k);
    const double dn = n;
    const double dk = k;
    return std::exp(boost::math::lgamma(dn + 1.0) - boost::math::lgamma(dk + 1.0) - boost::math::lgamma(dn - dk + 1.0));
}

// ---------------------------------------------------------------------------------------

namespace chemicaltools_detail {

TreeComponent::TreeComponent(double mass, double product, double multiplicity)
    : mass(mass), product(product), multiplicity(multiplicity), probability(product * multiplicity) {
    if (mass < 0.0 || product < 0.0) VEXO_THROW(std::runtime_error(kNegativeNodeMessage));
}

// Appends an independent part: masses add and probabilities multiply. The multiplicity is already
// contained in probability and is therefore reset to 1. The child is shared, not copied, and
// counts are added only as far as both lists reach.
void TreeComponent::addComponent(const Ptr& component) {
    mass += component->mass;
    product = component->probability * probability;
    probability = product;
    multiplicity = 1.0;
    children.push_back(component);
    for (std::size_t i = 0; i < counts.size() && i < component->counts.size(); ++i) counts[i] += component->counts[i];
}

// Combines two parts of the same element. The arithmetic is that of addComponent, but the
// component is not recorded as a child.
void TreeComponent::joinWithElement(const Ptr& component) {
    if (peak || component->peak) {
        VEXO_THROW(std::runtime_error("CTreeComponten::joinWithElement can only be called on non-peak nodes!"));
    }
    mass += component->mass;
    product = component->probability * probability;
    probability = product;
    multiplicity = 1.0;
    for (std::size_t i = 0; i < counts.size() && i < component->counts.size(); ++i) counts[i] += component->counts[i];
}

ClusterElement::ClusterElement(std::string symbol, std::uint64_t atomCount)
    : symbol_(std::move(symbol)), atomCount_(atomCount) {}

void ClusterElement::appendIsotope(std::int64_t nominalMass, double mass, double abundance, const std::string& symbol) {
    auto isotope = std::make_shared<Isotope>();
    isotope->mass = mass;
    isotope->abundance = abundance;
    isotope->index = isotopes_.size();
    isotope->nominalMass = nominalMass;
    isotope->symbol = symbol;
    isotopes_.push_back(std::move(isotope));
}

// Number of ways to spread n equal atoms over k isotopes: 2 atoms over 3 isotopes give C(4, 2) =
// 6. The 32-bit casts rely on the count limit checked in the IsotopeClusterTree constructor.
double ClusterElement::combinationCount() const {
    const auto n = static_cast<std::uint32_t>(atomCount_);
    const auto k = static_cast<std::uint32_t>(isotopes_.size());
    return binomialCoefficient(n + k - 1, n);
}

const TreeComponent::Ptr& ClusterElement::componentAt(std::size_t index) const {
    if (index >= components_.size()) {
        VEXO_THROW(
            std::runtime_error("ClusterElement::componentAt(...): Index out of range: " + std::to_string(index)));
    }
    return components_[index];
}

namespace {

using Isotopes = std::vector<std::shared_ptr<Isotope>>;

/// Every distribution of n atoms over the isotopes: the last isotope's count runs from n down
/// to 0 outermost, the first isotope takes the rest.
void enumerateDistributions(const Isotopes& isotopes, std::uint64_t n, std::vector<TreeComponent::Ptr>& out) {
    std::vector<std::uint64_t> counts(isotopes.size(), 0);
    const auto emit = [&]() {
        // Mass and probability are placeholders until assignMassesAndProbabilities runs. The
        // multiplicity of 1 is final for a single isotope, because prepare then skips
        // assignMultiplicities.
        auto component = std::make_shared<TreeComponent>();
        component->isotopes = isotopes;
        component->counts = counts;
        component->mass = 0.0;
        component->product = 0.0;
        component->multiplicity = 1.0;
        component->probability = 0.0;
        out.push_back(std::move(component));
    };
    const auto enumerate = [&](auto&& self, std::size_t position, std::uint64_t remaining) -> void {
        if (position == 0) {
            counts[0] = remaining;
            emit();
            return;
        }
        // Counting down with v-- > 0 also visits 0 without wrapping the unsigned value. For 2
        // atoms and two isotopes the emitted counts are {0, 2}, {1, 1}, {2, 0}.
        for (std::uint64_t v = remaining + 1; v-- > 0;) {
            counts[position] = v;
            self(self, position - 1, remaining - v);
        }
    };
    enumerate(enumerate, isotopes.size() - 1, n);
}

/// Multiplicities of the distributions of n atoms: n! / (c_1! ... c_k!).
void assignMultiplicities(std::uint64_t n, std::vector<TreeComponent::Ptr>& components) {
    for (auto& component : components) {
        std::uint64_t total = 0;
        for (std::uint64_t c : component->counts) total += c;
        double multiplicity = 0.0;
        if (total == n) {
            multiplicity = 1.0;
            std::uint64_t placed = 0;
            for (std::size_t i = 0; i < component->counts.size() && placed < n; ++i) {
                // Each factor chooses among the atoms still unplaced: counts {2, 1} of 3 atoms
                // give C(3, 2) * C(1, 1) = 3.
                multiplicity *= binomialCoefficient(static_cast<std::uint32_t>(n - placed),
                                                    static_cast<std::uint32_t>(component->counts[i]));
                placed += component->counts[i];
            }
            // An overflowed multiplicity becomes 0, which makes the probability 0 and lets
            // mergeByResolution drop the distribution.
            if (!std::isfinite(multiplicity)) multiplicity = 0.0;
        }
        component->multiplicity = multiplicity;
    }
}

/// Masses and probabilities of the distributions, from a table of abundance powers.
void assignMassesAndProbabilities(const Isotopes& isotopes, std::uint64_t n,
                                  std::vector<TreeComponent::Ptr>& components) {
    const std::size_t k = isotopes.size();
    // powers[j][i] is the abundance of isotope i to the power j, and row 0 stays at 1.0.
    std::vector<std::vector<double>> powers(n + 1, std::vector<double>(k, 1.0));
    for (std::size_t i = 0; i < k; ++i) {
        if (n >= 1) powers[1][i] = isotopes[i]->abundance;
        for (std::uint64_t j = 2; j <= n; ++j) powers[j][i] = isotopes[i]->abundance * powers[j - 1][i];
    }
    for (auto& component : components) {
        double mass = 0.0;
        double product = 1.0;
        for (std::size_t i = 0; i < k; ++i) {
            const std::uint64_t c = component->counts[i];
            if (c == 0) continue;
            mass += static_cast<double>(c) * isotopes[i]->mass;
            product *= powers[c][i];
        }
        component->mass = mass;
        component->product = product;
        component->probability = product * component->multiplicity;
    }
}

/// Most probable first, the improbable tail dropped.
void pruneImprobable(double threshold, std::vector<TreeComponent::Ptr>& components) {
    // The caller's threshold can only lower the cut: 0.001 still cuts at 0.0001, while 0.00001
    // cuts at 0.00001.
    const double limit = std::min(0.0001, threshold);
    std::stable_sort(
        components.begin(), components.end(),
        [](const TreeComponent::Ptr& a, const TreeComponent::Ptr& b) { return a->probability > b->probability; });
    const auto firstDropped = std::find_if(components.begin(), components.end(),
                                           [&](const TreeComponent::Ptr& c) { return c->probability <= limit; });
    components.erase(firstDropped, components.end());
}

}  // namespace

// Fills components_, most probable first. An element without isotopes or with more than
// kMaxIsotopes leaves the list empty, and assembleMolecules then produces no molecules at all.
void ClusterElement::prepare(double threshold, double resolution) {
    threshold_ = threshold;
    resolution_ = resolution;
    components_.clear();
    if (isotopes_.empty()) return;
    if (resolution <= 0.0) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*g", 17, resolution);
        VEXO_THROW(std::runtime_error(std::string("Resolution can not be <= 0.0, but is ") + text));
    }
    const std::size_t k = isotopes_.size();
    if (k > kMaxIsotopes) return;
    const std::uint64_t n = atomCount_;

    const double expected = combinationCount();
    if (expected < 1e9) components_.reserve(static_cast<std::size_t>(expected + 0.5));
    enumerateDistributions(isotopes_, n, components_);
    if (k > 1) assignMultiplicities(n, components_);
    assignMassesAndProbabilities(isotopes_, n, components_);
    // Merging comes before pruning, so several improbable distributions of nearly the same mass
    // can survive by their summed probability.
    components_ = mergeByResolution(components_, resolution, false);
    pruneImprobable(threshold, components_);
}

}  // namespace chemicaltools_detail

// ---------------------------------------------------------------------------------------

TreeComponent::Ptr mergeComponents(const TreeComponent::Ptr& a, const TreeComponent::Ptr& b) {
    // The merged mass is the probability-weighted mean: 100 with 0.3 and 101 with 0.1 give 100.25
    // with 0.4. p has to be positive, which mergeByResolution ensures by skipping components
    // without probability.
    const double p = a->probability + b->probability;
    const double m = (b->probability * b->mass + a->probability * a->mass) / p;
    TreeComponent::Ptr result;
    if (isSimple(*a)) {
        result = std::make_shared<TreeComponent>(m, p, 1.0);
        result->children.push_back(a);
    } else {
        // An existing group is changed in place and returned, which avoids nesting groups; other
        // holders of the pointer see the new values as well.
        result = a;
        if (a->mass < 0.0 || a->product < 0.0) VEXO_THROW(std::runtime_error(kNegativeNodeMessage));
        a->mass = m;
        a->product = p;
        a->multiplicity = 1.0;
        a->probability = p;
    }
    if (isSimple(*b)) {
        result->children.push_back(b);
    } else {
        result->children.insert(result->children.end(), b->children.begin(), b->children.end());
    }
    return result;
}

// Adds the components one at a time to a list ordered by mass, merging each into the nearest node
// closer than mass / resolution. The input objects are not copied: their peak flag is overwritten
// and they become nodes or children of the result. The outcome can depend on the input order,
// because merging shifts a node's mass.
std::vector<TreeComponent::Ptr> mergeByResolution(const std::vector<TreeComponent::Ptr>& components, double resolution,
                                                  bool peakFlag) {
    std::vector<TreeComponent::Ptr> result;
    result.reserve(components.size());
    const auto massBelow = [](const TreeComponent::Ptr& node, double value) { return node->mass < value; };
    const auto massAbove = [](double value, const TreeComponent::Ptr& node) { return value < node->mass; };
    for (const auto& c : components) {
        c->peak = peakFlag;
        const double w = c->mass / resolution;
        // The searches narrow the candidates to the window, and the strict distance < w excludes
        // its edges. At mass 100 and resolution 1000, w is 0.1.
        const auto first = std::lower_bound(result.begin(), result.end(), c->mass - w, massBelow);
        const auto last = std::upper_bound(first, result.end(), c->mass + w, massAbove);
        auto chosen = result.end();
        double best = 0.0;
        for (auto it = first; it != last; ++it) {
            const double distance = std::fabs((*it)->mass - c->mass);
            if (distance < w && (chosen == result.end() || distance < best)) {
                chosen = it;
                best = distance;
            }
        }
        if (!(c->probability > 0.0)) continue;
        // Both branches keep result sorted, as the binary searches need: a merged mean lies
        // between the two masses, and another node there would have been nearer and chosen
        // instead. The flag is set again after a merge because isSimple reads it on the next one.
        if (chosen == result.end()) {
            result.insert(std::lower_bound(result.begin(), result.end(), c->mass, massBelow), c);
        } else {
            *chosen = mergeComponents(*chosen, c);
            (*chosen)->peak = peakFlag;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------

IsotopeClusterTree::IsotopeClusterTree(const AtomComposition& composition, double resolution, double threshold,
                                       std::int32_t charge)
    : resolution_(resolution), threshold_(threshold), charge_(charge) {
    // Counts are later narrowed to 32 bits, so they are checked before anything is derived from
    // them. The 0.5 accounts for rounding: 4294967295.4 passes, 4294967295.5 does not.
    for (const auto& [element, count] : composition) {
        if (std::isnan(count) || std::isinf(count) || count + 0.5 >= 4294967296.0) {
            std::string symbol = element ? element->getSymbol() : std::string("<null>");
            VEXO_THROW(std::invalid_argument("IsotopeClusterTree: atom count of '" + symbol +
                                             "' must be finite and at most 4294967295, but is " +
                                             std::to_string(count)));
        }
    }
    const double averageMass = compositionAverageMass(composition);
    // Raises the resolution if a peak at the average mass would be wider than kPeakWidthCap: mass
    // 2000 at resolution 1000 is 2 wide, so the resolution becomes about 2006.
    if (averageMass / resolution_ > kPeakWidthCap) resolution_ = averageMass / kPeakWidthCap;

    maxOccurrence_ = roundedCount(compositionMaxCount(composition));
    // Up to 1012 atoms per entry are enumerated directly, 1013 to 2023 are split into halves, and
    // from 2024 on no cluster elements are created.
    if (maxOccurrence_ <= kSplitLimit) {
        initClusterElements(composition);
        return;
    }
    if (maxOccurrence_ >= kRefusalLimit) return;
    AtomComposition split;
    for (const auto& entry : composition) {
        if (entry.second > static_cast<double>(kSplitLimit)) {
            // 1013 becomes 506 and 507, 1014 becomes 507 twice. The halves have to be neighbours,
            // because assembleMolecules recognises equal halves by adjacent equal keys.
            const auto whole = static_cast<std::uint64_t>(entry.second);
            const std::uint64_t half = whole / 2;
            split.emplace_back(entry.first, static_cast<double>(half));
            split.emplace_back(entry.first, static_cast<double>(whole % 2 == 0 ? half : half + 1));
        } else {
            split.push_back(entry);
        }
    }
    initClusterElements(split);
}

// keys_ gets one key per used entry, in composition order and with repeats, while clusterElements_
// holds each key once, so entries with the same symbol and rounded count share one ClusterElement.
// Counts up to 0.5 are skipped; 0.6 becomes 1.
void IsotopeClusterTree::initClusterElements(const AtomComposition& composition) {
    largestComponentCount_ = 0;
    for (const auto& [element, count] : composition) {
        if (!element) {
            VEXO_THROW(std::runtime_error(
                "IsotopeClusterTree::initClusterElements: CAtom in AtomComposition_t is a null pointer!"));
        }
        if (count <= 0.5) continue;
        const auto n = static_cast<std::uint64_t>(count + 0.5);
        const std::string key = element->getSymbol() + std::to_string(n);
        keys_.push_back(key);
        if (clusterElements_.count(key) != 0) continue;
        auto clusterElement = std::make_shared<ClusterElement>(element->getSymbol(), n);
        for (std::size_t i = element->monoisotopicIndex(); i <= element->lastIsotopeIndex(); ++i) {
            if (element->getAbundance(i) != 0.0) {
                clusterElement->appendIsotope(element->getNominalMass(i), element->getMass(i), element->getAbundance(i),
                                              element->getSymbol());
            }
        }
        clusterElements_.emplace(key, std::move(clusterElement));
    }
    for (const auto& [key, clusterElement] : clusterElements_) {
        largestComponentCount_ = std::max(largestComponentCount_, roundedCount(clusterElement->combinationCount()));
    }
}

// Builds every combination of one component per key. The component counts multiply: 3 and 4 give
// 12 molecules, and a single empty element gives none.
void IsotopeClusterTree::assembleMolecules() {
    std::vector<const ClusterElement*> elements;
    elements.reserve(keys_.size());
    for (const std::string& key : keys_) {
        const auto it = clusterElements_.find(key);
        if (it == clusterElements_.end()) {
            VEXO_THROW(std::runtime_error("IsotopeClusterTree::assembleMolecules: Cluster element not found."));
        }
        elements.push_back(it->second.get());
    }
    molecules_.clear();
    if (elements.empty()) return;
    std::size_t moleculeCount = 1;
    for (const ClusterElement* element : elements) moleculeCount *= element->componentCount();
    molecules_.resize(moleculeCount);

    const bool joinHalves = maxOccurrence_ > kSplitLimit;
    // A mixed-radix counter with the chosen component per key. With 2 and 3 components it runs
    // (0,0), (1,0), (0,1), (1,1), (0,2), (1,2).
    std::vector<std::size_t> digits(elements.size(), 0);
    for (std::size_t i = 0; i < moleculeCount; ++i) {
        auto molecule = std::make_shared<TreeComponent>();
        for (std::size_t j = 0; j < elements.size();) {
            // Two adjacent equal keys become a single child with summed isotope counts. Halves of
            // an odd count have different keys and are added as separate children.
            if (joinHalves && j + 1 < elements.size() && elements[j + 1] == elements[j]) {
                // joinWithElement changes its node, so it works on a copy; the component itself is
                // used again by other molecules.
                auto joined = std::make_shared<TreeComponent>(*elements[j]->componentAt(digits[j]));
                joined->joinWithElement(elements[j + 1]->componentAt(digits[j + 1]));
                molecule->addComponent(joined);
                j += 2;
            } else {
                molecule->addComponent(elements[j]->componentAt(digits[j]));
                ++j;
            }
        }
        molecule->peak = true;
        molecules_[i] = std::move(molecule);
        // next digits: the first key varies fastest
        for (std::size_t j = 0; j < digits.size(); ++j) {
            if (++digits[j] < elements[j]->componentCount()) break;
            digits[j] = 0;
        }
    }
}

// Peaks are copies, so scaling the largest probability to 1, and later converting masses to m/z,
// leaves the molecules untouched.
void IsotopeClusterTree::buildPeaksFromMolecules() {
    peaks_.clear();
    if (molecules_.empty()) return;
    double largest = molecules_.front()->probability;
    for (const auto& molecule : molecules_) largest = std::max(largest, molecule->probability);
    peaks_.reserve(molecules_.size());
    for (const auto& molecule : molecules_) {
        auto peak = std::make_shared<TreeComponent>(*molecule);
        peak->probability = molecule->probability / largest;
        peaks_.push_back(std::move(peak));
    }
}

void IsotopeClusterTree::calculatePeaks() {
    if (maxOccurrence_ > kRefusalLimit) return;
    if (threshold_ < 0.0) VEXO_THROW(std::runtime_error(kNegativeNodeMessage));
    // Elements are pruned at a tenth of the threshold, so components too weak on their own can
    // still add to a merged peak.
    for (auto& [key, clusterElement] : clusterElements_) clusterElement->prepare(threshold_ / 10.0, resolution_);
    assembleMolecules();
    molecules_ = mergeByResolution(molecules_, resolution_, true);
    buildPeaksFromMolecules();

    // Threshold: most intense first, cut from the first peak at or below it.
    std::vector<double> keys(peaks_.size());
    for (std::size_t i = 0; i < peaks_.size(); ++i) keys[i] = peaks_[i]->probability;
    // Both lists follow the same keys to stay index-aligned. The cut has to come after the
    // scaling, as threshold_ is relative to the largest peak.
    chemicaltools_detail::sortTogether(keys, std::greater<double>(), peaks_, molecules_);
    const auto firstDropped = std::find_if(peaks_.begin(), peaks_.end(),
                                           [&](const TreeComponent::Ptr& p) { return p->probability <= threshold_; });
    const auto kept = static_cast<std::size_t>(firstDropped - peaks_.begin());
    peaks_.resize(kept);
    molecules_.resize(kept);

    // Order by molecule mass.
    keys.resize(kept);
    for (std::size_t i = 0; i < kept; ++i) keys[i] = molecules_[i]->mass;
    chemicaltools_detail::sortTogether(keys, std::less<double>(), peaks_, molecules_);

    // Conversion comes last because merging and sorting work on neutral masses.
    if (charge_ != 0) {
        for (auto& peak : peaks_) peak->mass = massToMz(peak->mass, charge_);
    }
}

void IsotopeClusterTree::getMasses(std::vector<double>& masses) const {
    masses.clear();
    for (const auto& peak : peaks_) masses.push_back(peak->mass);
}

void IsotopeClusterTree::getProbabilities(std::vector<double>& probabilities) const {
    probabilities.clear();
    for (const auto& peak : peaks_) probabilities.push_back(peak->probability);
}

// Takes finished peaks without merging, cutting, sorting or converting them, so masses may already
// be m/z. Surplus entries of the longer vector are ignored, and a negative value makes the
// TreeComponent constructor throw.
void IsotopeClusterTree::setPeaks(const std::vector<double>& masses, const std::vector<double>& probabilities) {
    molecules_.clear();
    for (std::size_t i = 0; i < masses.size() && i < probabilities.size(); ++i) {
        molecules_.push_back(std::make_shared<TreeComponent>(masses[i], probabilities[i], 1.0));
    }
    buildPeaksFromMolecules();
}

}  // namespace vexo::algorithm
