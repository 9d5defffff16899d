#pragma once
// Running statistics of the intensities sampled as noise: count, sum and the
// extended P-square estimates of the 0.5, 0.9 and 0.95 quantiles.

#include <cstdint>
#include <memory>

namespace vexo::algorithm {

/// Noise statistics of one emitted spectrum (as gathered up to its emission).
struct NoiseIntensityDistributionProperties {
    double mean;        ///< NaN while no sample has been taken
    double median;      ///< estimate for 0.5
    double quantile90;  ///< estimate for 0.9
};

class NoiseIntensityStatistics {
public:
    NoiseIntensityStatistics();
    ~NoiseIntensityStatistics();
    NoiseIntensityStatistics(NoiseIntensityStatistics&&) noexcept;
    NoiseIntensityStatistics& operator=(NoiseIntensityStatistics&&) noexcept;

    void addSample(double intensity);
    /// Back to no samples.
    void reset();

    std::uint64_t count() const;
    double sum() const;
    double mean() const;  ///< sum / count
    /// Estimate for probability k of (0.5, 0.9, 0.95) given in single precision:
    /// the height of marker 2(k+1) of the 9-marker estimator (0 before any sample).
    double quantile(unsigned k) const;
    double median() const { return quantile(0); }
    double quantile90() const { return quantile(1); }
    double quantile95() const { return quantile(2); }

    NoiseIntensityDistributionProperties properties() const { return {mean(), median(), quantile90()}; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::algorithm
