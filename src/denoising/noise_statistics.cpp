/*
 * Hides a Boost accumulator set behind a pointer, so users of the header need no Boost accumulator
 * headers. Samples go in one at a time and are not stored; the count, sum and quantile estimates
 * are updated in place and read on request.
 */
#include "vexo/algorithm/denoising/noise_statistics.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/count.hpp>
#include <boost/accumulators/statistics/extended_p_square.hpp>
#include <boost/accumulators/statistics/stats.hpp>
#include <boost/accumulators/statistics/sum.hpp>

#include <array>
#include <stdexcept>

namespace vexo::algorithm {

namespace acc = boost::accumulators;

namespace {
// The probabilities enter in single precision, as the estimator was always fed.
const std::array<double, 3> kProbabilities{static_cast<double>(0.5f), static_cast<double>(0.9f),
                                           static_cast<double>(0.95f)};
using Accumulator =
    acc::accumulator_set<double, acc::stats<acc::tag::count, acc::tag::sum, acc::tag::extended_p_square>>;
}  // namespace

struct NoiseIntensityStatistics::Impl {
    // The probabilities are fixed at construction, and their order defines the index k of
    // quantile().
    Accumulator a{acc::extended_p_square_probabilities = kProbabilities};
};

NoiseIntensityStatistics::NoiseIntensityStatistics() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
NoiseIntensityStatistics::~NoiseIntensityStatistics() = default;
// The source is left without an Impl and must be reset or assigned before further use.
NoiseIntensityStatistics::NoiseIntensityStatistics(NoiseIntensityStatistics&&) noexcept = default;
NoiseIntensityStatistics& NoiseIntensityStatistics::operator=(NoiseIntensityStatistics&&) noexcept = default;

void NoiseIntensityStatistics::addSample(double intensity) { impl_->a(intensity); }
// A new Impl drops the samples and restores the same probabilities.
void NoiseIntensityStatistics::reset() { impl_ = std::make_unique<Impl>(); }

std::uint64_t NoiseIntensityStatistics::count() const { return acc::count(impl_->a); }
double NoiseIntensityStatistics::sum() const { return acc::sum(impl_->a); }
// With no samples this is 0.0 / 0.0, which gives NaN, not an error.
double NoiseIntensityStatistics::mean() const { return sum() / static_cast<double>(count()); }

double NoiseIntensityStatistics::quantile(unsigned k) const {
    if (k >= kProbabilities.size()) VEXO_THROW(std::out_of_range("noise quantile index out of range"));
    return acc::extended_p_square(impl_->a)[k];
}

}  // namespace vexo::algorithm
