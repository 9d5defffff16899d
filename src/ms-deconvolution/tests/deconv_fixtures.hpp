#pragma once
// Small builders shared by the deconvolution tests: configured parameter records,
// hand-made spectra and a one-call deconvolution.

#include "vexo/algorithm/ms-deconvolution/make_msdeconvolution_parameters.hpp"
#include "vexo/algorithm/ms-deconvolution/msdeconvolution.hpp"
#include "vexo/algorithm/ms-deconvolution/testing/spectrum_generator.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <boost/any.hpp>

#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace deconv_test {

using namespace vexo::algorithm;

/// The node's declared parameters with the required keys given their defaults.
inline vexo::nupf::ParameterSet declaredParameters() {
    vexo::nupf::ParameterSet set("");
    MakeMsDeconvolutionParameters::declareParameters(set);
    set.setParameterValue("chargeMax", boost::any(3));
    set.setParameterValue("relativeAbundanceThreshold", boost::any(0.01));
    set.setParameterValue("instrumentType", boost::any(std::string("oTOF")));
    set.setParameterValue("proteomics", boost::any(true));
    return set;
}

/// The body's record after setParameters over the declared set changed by `adjust`.
inline MsDeconvolutionParameters configured(const std::function<void(vexo::nupf::ParameterSet&)>& adjust = {}) {
    auto set = declaredParameters();
    if (adjust) adjust(set);
    MakeMsDeconvolutionParameters body;
    body.setParameters(set);
    return body.record();
}

/// A configured record completed for one spectrum, as the first node emits it.
inline MsDeconvolutionParameters forSpectrum(const std::function<void(vexo::nupf::ParameterSet&)>& adjust = {},
                                             PeaklistInfo info = {
                                                 0, 1, 0.0, {PeakWidthBehavior::constantResolution, 20000.0}}) {
    auto set = declaredParameters();
    if (adjust) adjust(set);
    MakeMsDeconvolutionParameters body;
    body.setParameters(set);
    MsDeconvolutionParameters out;
    body.process(info, out);
    return out;
}

/// A spectrum of (m/z, intensity) lines; FWHM from the width model.
inline MsmsPeaklist lines(const std::vector<std::pair<double, float>>& peaks,
                          PeakWidthEstimator width = {PeakWidthBehavior::constantResolution, 20000.0}) {
    MsmsPeaklist table;
    for (const auto& [mz, intensity] : peaks) table.push_back(mz, intensity, width.getPeakWidth(mz));
    return table;
}

inline MsDeconvolutionCompoundList deconvolute(const MsmsPeaklist& peaks, const MsDeconvolutionParameters& p) {
    MsDeconvolution<MsmsPeaklist> body;
    MsDeconvolutionCompoundList out;
    body.process(peaks, p, out);
    return out;
}

/// Internal peak table with one row per (m/z, intensity), FWHM from the width model.
inline std::shared_ptr<MsDeconvolutionPeakTable> internalTable(const std::vector<std::pair<double, float>>& peaks,
                                                               PeakWidthEstimator width = {
                                                                   PeakWidthBehavior::constantResolution, 20000.0}) {
    auto t = std::make_shared<MsDeconvolutionPeakTable>();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [mz, intensity] : peaks) t->push_back(mz, t->size(), intensity, width.getPeakWidth(mz), nan, nan);
    return t;
}

inline MsDeconvolutionPeaks handles(const std::shared_ptr<MsDeconvolutionPeakTable>& t) {
    MsDeconvolutionPeaks rows;
    for (std::size_t i = 0; i < t->size(); ++i) rows.push_back(MsDeconvolutionPeak(t, i));
    return rows;
}

/// Whether the list's peaks are in ascending m/z.
inline bool ascending(const MsDeconvolutionCompoundList& list) {
    double last = -1.0;
    for (const auto& p : list.peaks) {
        if (p.get<vexo::algorithm::tags::MZ>() < last) return false;
        last = p.get<vexo::algorithm::tags::MZ>();
    }
    return true;
}

}  // namespace deconv_test
