/*
 * Runs the charge deconvolution engine on the internal peak table of one spectrum and derives a
 * charge limit from the peak width. spectrumSettings completes a copy of the parameters;
 * deconvolute takes such settings, wraps the table's rows as handles and passes them through a
 * fresh engine into the result list. The derived limit rests on isotope peaks lying closer
 * together, as 1/z, the higher the charge is.
 */
#include "vexo/algorithm/ms-deconvolution/msdeconvolution.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <boost/icl/discrete_interval.hpp>

#include <stdexcept>

namespace vexo::algorithm {

template class MsDeconvolution<MsmsPeaklist>;

namespace detail {

double representativePeakWidth(const PeakWidthEstimator& estimator, double firstMz, double lastMz) {
    switch (estimator.behavior) {
        case PeakWidthBehavior::constantResolution:
        case PeakWidthBehavior::constantWidth:
        case PeakWidthBehavior::ftmw: return estimator.getPeakWidthForRange(firstMz, lastMz);
    }
    // Reached only by a value outside the enumerators above; having no default label lets
    // compilers warn when a new enumerator is not handled.
    VEXO_THROW(std::runtime_error("Unexpected PeakWidthBehavior."));
}

MsDeconvolutionParameters spectrumSettings(const vexo::logging::Logger& logger,
                                           const MsDeconvolutionParameters& parameters, double firstMz, double lastMz) {
    MsDeconvolutionParameters settings = parameters;
    // An upper limit of 0 asks for one derived from the peak width. Only the copy is changed, so
    // the next spectrum derives its own limit.
    if (settings.chargeRange.upper() == 0) {
        const int n = maxChargeByPeakWidth(parameters.peakWidth, firstMz, lastMz);
        VEXO_LOG_DEBUG(logger) << "Overwriting max charge (peak width dependent): original value = " << 0
                               << ", new value = " << n;
        settings.chargeRange = boost::icl::discrete_interval<int>::right_open(settings.chargeRange.lower(), n);
    }
    return settings;
}

void deconvolute(const vexo::logging::Logger& logger, std::shared_ptr<MsDeconvolutionPeakTable> internal,
                 double peakWidth, const MsDeconvolutionParameters& settings,
                 const std::optional<MsDeconvolutionProgress>& progress, MsDeconvolutionCompoundList& result) {
    VEXO_LOG_TRACE(logger) << "Internal peaklist has " << internal->size() << " peaks for spectrum #"
                           << settings.spectrumNumber << ".";
    // Returns before the engine resets result, so the list stays as the caller passed it.
    if (internal->empty()) {
        VEXO_LOG_DEBUG(logger) << "Internal peaklist is empty.";
        return;
    }
    MsDeconvolutionPeaks rows;
    rows.reserve(internal->size());
    for (std::size_t i = 0; i < internal->size(); ++i) rows.push_back(MsDeconvolutionPeak(internal, i));
    VEXO_LOG_TRACE(logger) << "Starting deconvolution. Thresholded input peaklist of spectrum #"
                           << settings.spectrumNumber << " has " << rows.size() << " peaks.";
    MsDeconvolutionV2 engine(settings, peakWidth, progress);
    engine.determineBestChargeState(rows, settings, result);
    VEXO_LOG_TRACE(logger) << "Deconvolution for spectrum #" << settings.spectrumNumber << " done, found "
                           << result.compounds.size() << " compounds.";
}

}  // namespace detail

int maxChargeByPeakWidth(const PeakWidthEstimator& estimator, double firstMz, double lastMz) {
    // The constant-width model uses the same rule with its constant value.
    const double w = detail::representativePeakWidth(estimator, firstMz, lastMz);
    // Width 0.1 gives 8.5 and so charge 8, width 0.5 gives 2.1 and so 2, width 2 gives 0.9, which
    // is raised to 1. The limits come before the cast because converting an infinite or too large
    // double to int is undefined.
    const double n = 0.8 / w + 0.5;
    if (!(n < 12.0)) return 12;  // also a zero width (infinite quotient)
    if (n < 1.0) return 1;
    return static_cast<int>(n);
}

}  // namespace vexo::algorithm
