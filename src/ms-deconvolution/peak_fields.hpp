#pragma once
// Field access to the internal peaks, components and compounds, shared by the sources of
// the deconvolution (internal header).

#include "vexo/algorithm/ms-deconvolution/msdeconvolution_component.hpp"

namespace vexo::algorithm::detail {

inline double mzOf(const MsDeconvolutionPeak& p) { return p.get<tags::MZ>(); }
inline float intensityOf(const MsDeconvolutionPeak& p) { return p.get<tags::Intensity>(); }
inline double fwhmOf(const MsDeconvolutionPeak& p) { return p.get<tags::FWHM<tags::MZ>>(); }
/// The signed charge; 0 when it is not set.
inline int chargeOf(const MsDeconvolutionComponent& c) { return c.charge.value_or(0); }
/// m/z of the lead component's main peak; throws std::runtime_error without one.
inline double leadMz(const MsDeconvolutionCompound& c) { return mzOf(c.components.front().getMainPeak()); }
inline int leadCharge(const MsDeconvolutionCompound& c) { return chargeOf(c.components.front()); }

}  // namespace vexo::algorithm::detail
