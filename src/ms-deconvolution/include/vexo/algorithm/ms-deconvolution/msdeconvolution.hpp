#pragma once
// Node body that charge-deconvolutes one MS/MS spectrum with the settings made
// for it by MakeMsDeconvolutionParameters.

#include "vexo/algorithm/ms-deconvolution/msdeconvolution_component.hpp"
#include "vexo/algorithm/ms-deconvolution/msdeconvolution_parameters.hpp"
#include "vexo/algorithm/ms-deconvolution/msdeconvolution_v2.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/datastructures/table/tags.hpp"
#include "vexo/logging/logger.hpp"

#include <boost/mpl/vector.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace vexo::algorithm {

namespace detail {

/// The spectrum's representative peak width (m/z) between its first and last m/z.
/// Throws std::runtime_error "Unexpected PeakWidthBehavior." for an undefined behaviour.
double representativePeakWidth(const PeakWidthEstimator& estimator, double firstMz, double lastMz);

/// Copies the peaks above `intensityFilter` into a new internal table (row Index =
/// position in the input), with NaN predictions. Rows whose m/z is not a finite
/// number are left out: they belong to no envelope, and the engine orders peaks by m/z.
template <class PeakTable>
std::shared_ptr<MsDeconvolutionPeakTable> makeInternalPeaks(const PeakTable& input, double intensityFilter) {
    auto table = std::make_shared<MsDeconvolutionPeakTable>();
    const auto& mz = input.template getColumn<tags::MZ>();
    const auto& intensity = input.template getColumn<tags::Intensity>();
    const auto& fwhm = input.template getColumn<tags::FWHM<tags::MZ>>();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (intensity[i] > intensityFilter && std::isfinite(mz[i])) {
            table->push_back(mz[i], static_cast<std::uint64_t>(i), intensity[i], fwhm[i], nan, nan);
        }
    }
    return table;
}

/// The settings of one spectrum: a copy of `parameters` whose upper charge 0 is
/// replaced by the automatic maximum charge.
MsDeconvolutionParameters spectrumSettings(const vexo::logging::Logger& logger,
                                           const MsDeconvolutionParameters& parameters, double firstMz, double lastMz);

/// Runs the engine over the internal peaks (nothing when there are none).
void deconvolute(const vexo::logging::Logger& logger, std::shared_ptr<MsDeconvolutionPeakTable> internal,
                 double peakWidth, const MsDeconvolutionParameters& settings,
                 const std::optional<MsDeconvolutionProgress>& progress, MsDeconvolutionCompoundList& result);

}  // namespace detail

/// Body of the node "MSMSDeisotopingAlgo" over a peak table with the columns MZ
/// (double, ascending), Intensity (float) and FWHM<MZ> (double). Keeps no state
/// between spectra; one body serves one item at a time.
template <class PeakTable = MsmsPeaklist>
class MsDeconvolution {
public:
    using input_typelist = boost::mpl::vector<PeakTable, MsDeconvolutionParameters>;
    using output_typelist = boost::mpl::vector<MsDeconvolutionCompoundList>;

    MsDeconvolution() : logger_(vexo::logging::Logger::getLogger("vexo.algorithm.MsDeconvolution")) {}

    /// Fills `result` (expected empty) with the compounds of the spectrum. An empty
    /// table, or one without peaks above the intensity filter, leaves it empty.
    /// Engine exceptions (programming errors) propagate.
    void process(const PeakTable& peaks, const MsDeconvolutionParameters& parameters,
                 MsDeconvolutionCompoundList& result) const {
        if (peaks.empty()) {
            if (parameters.spectrumNumber != -1) {
                VEXO_LOG_WARN(logger_) << "Input peaklist is empty for spectrum #" << parameters.spectrumNumber << ".";
            }
            return;
        }
        const auto& mz = peaks.template getColumn<tags::MZ>();
        const double width = detail::representativePeakWidth(parameters.peakWidth, mz.front(), mz.back());
        const MsDeconvolutionParameters settings = detail::spectrumSettings(logger_, parameters, mz.front(), mz.back());
        VEXO_LOG_TRACE(logger_) << "Creating internal peaklist representation. Ignoring peaks below Intensity "
                                << parameters.absoluteIntensityFilter << " (absoluteIntensityFilter).";
        auto internal = detail::makeInternalPeaks(peaks, parameters.absoluteIntensityFilter);
        detail::deconvolute(logger_, std::move(internal), width, settings, progressCallback, result);
    }

    /// The automatic maximum charge: (int)(0.8 / w + 0.5) clamped to [1, 12], with w
    /// the representative peak width. Throws std::runtime_error "Unexpected
    /// PeakWidthBehavior." for an undefined behaviour.
    int determineMaxChargeByPeakWidth(const PeakWidthEstimator& estimator, double firstMz, double lastMz) const;

    /// Optional progress and cancellation of the engine. Deliberately not named
    /// `callback`: the node framework hands its per-item callback to a member of that
    /// name, and node runs leave the engine without one.
    std::optional<MsDeconvolutionProgress> progressCallback;

private:
    vexo::logging::Logger logger_;
};

/// The automatic maximum charge shared by every instantiation.
int maxChargeByPeakWidth(const PeakWidthEstimator& estimator, double firstMz, double lastMz);

template <class PeakTable>
int MsDeconvolution<PeakTable>::determineMaxChargeByPeakWidth(const PeakWidthEstimator& estimator, double firstMz,
                                                              double lastMz) const {
    return maxChargeByPeakWidth(estimator, firstMz, lastMz);
}

extern template class MsDeconvolution<MsmsPeaklist>;

}  // namespace vexo::algorithm
