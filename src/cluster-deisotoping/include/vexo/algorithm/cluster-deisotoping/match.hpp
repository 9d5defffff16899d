#pragma once
// A candidate explanation of a seed: a simulated isotope pattern laid over the
// seed's candidate grid, with its essential isotopes, intensity fit, pattern
// error, members and acceptance tests.

#include "vexo/algorithm/cluster-deisotoping/component_data.hpp"
#include "vexo/algorithm/cluster-deisotoping/parameters.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

class InputDataBase;

/// What candidate comparison looks at.
struct MatchQuality {
    bool good = false;
    bool additionalElements = false;
    float intensitySum = 0;
    std::int32_t numCorrelating = 0;
    std::optional<float> error;  ///< only with more than one essential isotope
    float patternCoverage = 0;

    /// (score of this, score of other): log intensity, error and correlation shares.
    std::pair<double, double> scores(const MatchQuality& other, const DeisotopingParameters& params) const;
    /// Goodness, then no additional elements, then score, then pattern coverage.
    bool isBetterThan(const MatchQuality& other, const DeisotopingParameters& params) const;
    /// The same decision, written to `trace` with every line indented by `indent` blanks.
    bool isBetterThan(const MatchQuality& other, const DeisotopingParameters& params, std::ostream& trace,
                      int indent) const;
};

/// Lazily computed values make even the reading operations change the match: a
/// match belongs to one thread.
class Match {
public:
    /// Throws std::logic_error "in Match::ctor: empty pattern" and "in Match::constr:
    /// vector sizes don't match: ..." for inconsistent arguments.
    Match(std::int32_t patternStart, std::int32_t seedRow, std::vector<float> patternIntensities,
          std::vector<double> patternMzs, Components components, float baseThreshold, bool additionalElements,
          std::shared_ptr<const DeisotopingParameters> params);

    std::uint64_t getId(std::size_t isotope) const;
    void calcMembers();
    void calcMemberComponents();
    double getMonoisotopicMz(const InputDataBase& input);
    double getError();
    double getScale();
    bool isGood();
    bool isGoodEnforced();
    std::string getRejectionReason(bool enforced);
    void calcQuality();
    std::optional<Point4D> findUnsaturatedPoint(const InputDataBase& input);
    /// Computes both quality records as needed and compares them with this match's settings.
    bool isBetterThan(Match& other, std::ostream* trace, int indent);

    void print(std::ostream& os);
    void printWithComponents(const InputDataBase& input, std::ostream& os);

    std::int32_t patternStart() const { return patternStart_; }
    std::int32_t seedPosition() const { return seedPosition_; }
    bool additionalElements() const { return additionalElements_; }
    const std::vector<float>& patternIntensities() const { return patternIntensities_; }
    const std::vector<double>& patternMzs() const { return patternMzs_; }
    const std::vector<bool>& essential() const { return essential_; }
    const std::vector<bool>& errorIsotopes() const { return errorIsotopes_; }
    const std::vector<bool>& correlationRequired() const { return correlationRequired_; }
    const Components& components() const { return components_; }
    std::int32_t maxPatternIndex() const { return maxPatternIndex_; }
    const std::vector<bool>& members();
    const std::vector<ComponentData>& memberComponents();
    const std::optional<MatchQuality>& quality() const { return quality_; }
    const DeisotopingParameters& params() const { return *params_; }
    std::int32_t numEssential();
    std::int32_t numEssentialFound();
    std::int32_t numEssentialCorrelating();

private:
    void computeError();
    void countEssential();
    bool correlationTestPasses();
    float observed(std::size_t i) const;
    bool goodFit(std::size_t i);

    std::shared_ptr<const DeisotopingParameters> params_;
    std::int32_t patternStart_;
    std::int32_t seedPosition_;
    bool additionalElements_;
    std::vector<float> patternIntensities_;
    std::vector<double> patternMzs_;
    std::vector<bool> essential_;
    std::vector<bool> errorIsotopes_;
    std::vector<bool> correlationRequired_;
    Components components_;
    double error_ = -1;
    double scaleIntensities_ = -1;
    std::int32_t maxPatternIndex_ = 0;
    std::int32_t numEssential_ = -1;
    std::int32_t numEssentialFound_ = -1;
    std::int32_t numEssentialCorrelating_ = -1;
    std::vector<bool> members_;
    std::optional<MatchQuality> quality_;
    std::vector<ComponentData> memberComponents_;
};

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
