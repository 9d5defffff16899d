#pragma once
// Column tags of the tables that carry peaks, spectra, frames, clusters and features.

#include <cstdint>

namespace vexo::algorithm {

namespace tags {
struct MZ {};        ///< m/z
struct RT {};        ///< retention time in seconds
struct Mobility {};  ///< inverse reduced mobility 1/K0
struct Intensity {};
struct Index {};    ///< raw index on the spectrum's time or index axis
struct IndexRT {};  ///< index of the spectrum or frame along retention time
struct SpectrumId {};
struct ID {};
struct QualityFactor {};
struct Charge {};
struct Area {};
struct Peaklist {};  ///< a nested peak table per row
struct Frame {};     ///< a nested frame table per row
struct Trafo {};     ///< the spectrum's mass transformator
/// Full width at half maximum along the axis Tag.
template <class Tag>
struct FWHM {};
}  // namespace tags

/// Extent of a peak or cluster along Tag (value ClosedInterval<T>).
template <class Tag>
struct PeakInterval {};
struct CharacteristicPoints {};
struct PredictedMz {};
struct NeutralMass {};

}  // namespace vexo::algorithm
