#pragma once
// Averagine isotope patterns for peptides, glycans and oligonucleotides: one
// bucket per patternMzStep of the key scale, simulated at construction for every
// mass up to |chargeMax| x mzRangesEnd, optionally with variants carrying
// additional elements, and the m/z predictor built from a bucket's peak spacings.

#include "vexo/algorithm/cluster-deisotoping/pattern_source.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

class VectorPatternBucket final : public PatternBucket {
public:
    VectorPatternBucket(IsotpPattern reference, std::vector<IsotpPattern> variants);

    /// With intensities and variants: the variant nearest to the unit-scaled
    /// intensities (first on ties); otherwise the reference. Converted to m/z.
    IsotpPattern selectPattern(int charge, const std::vector<float>* intensities) const override;
    int maxPatternLength() const override { return maxPatternLength_; }
    const DifferenceTable& massDifferences() const override { return differences_; }
    const std::vector<IsotpPattern>& variants() const { return variants_; }

private:
    DifferenceTable differences_;
    std::vector<IsotpPattern> variants_;
    int maxPatternLength_;
};

class AveragineMzPredictor final : public MzPredictor {
public:
    /// `bucket` may be null (no simulated peaks): one isotope, nominal windows.
    AveragineMzPredictor(double seedMz, double tolerance, int charge, std::shared_ptr<const PatternBucket> bucket);

    /// The bucket's spread of the difference d (steps from `mz` to the expected
    /// position, at least 1 away from the seed), or d x 1.0025/|z| when the bucket
    /// lacks d, applied in the direction of `position`, then widened by the tolerance.
    ClosedInterval<double> searchInterval(double mz, int position) const override;
    double seedMz() const override { return seedMz_; }
    int numberOfIsotopes() const override;

private:
    double seedMz_;
    double tolerance_;
    int charge_;
    std::shared_ptr<const PatternBucket> bucket_;
};

/// Element-range failures raise the events "duplicateElement", "missingElement",
/// "elmentLowerBiggerThanElementUpper" and "invalidAdditionalElement". A clone shares
/// the buckets of its source; buckets made on demand change only that clone.
class AveraginePatternSource2 final : public PatternSource {
public:
    explicit AveraginePatternSource2(const DeisotopingParameters& params);

    IsotpPattern getPattern(double mz, int charge, const std::vector<float>* intensities, bool withElements) override;
    std::shared_ptr<MzPredictor> getPredictor(double mz, int charge, double tolerance) override;
    bool usesIntensities(bool withElements) const override;
    bool hasAdditionalElements() const override { return !settings_.elementsUpper.empty(); }
    std::shared_ptr<PatternSource> clone() const override;

    /// The bucket of an m/z and charge, made on demand; null when it has no peaks or
    /// the key is negative or not finite.
    std::shared_ptr<const PatternBucket> getBucket(double mz, int charge);
    /// The patterns of a bucket centred at key-scale mass `mass`; null without peaks.
    static std::shared_ptr<const PatternBucket> makeBucket(double mass, const PatternSettings& settings);

    std::size_t bucketCount() const { return buckets_.size(); }

private:
    AveraginePatternSource2() = default;

    std::map<std::int32_t, std::shared_ptr<const PatternBucket>> buckets_;
    PatternSettings settings_;
};

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
