#pragma once
// The table layouts that travel between the processing steps.

#include "vexo/datastructures/table/table.hpp"
#include "vexo/datastructures/table/tags.hpp"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace vexo::calibration {
class ICalibrationTransformator;
}

namespace vexo::algorithm::utils {
/// Kind of a characteristic point of a sampled curve (maximum 0, minimum 1,
/// border 4); defined with the curve discussion.
enum kindOfCharacteristicPoint : int;
}  // namespace vexo::algorithm::utils

namespace vexo::algorithm {

using TrafoPtr = boost::shared_ptr<const vexo::calibration::ICalibrationTransformator>;
using CharacteristicPointList = std::vector<std::pair<utils::kindOfCharacteristicPoint, std::uint64_t>>;

/// Line spectrum: m/z, raw index, intensity.
using PeakList = TableC<Attribute<tags::MZ, double>, Attribute<tags::Index, double>, Attribute<tags::Intensity, float>>;
/// One MS/MS line spectrum.
using MsmsPeaklist =
    TableC<Attribute<tags::MZ, double>, Attribute<tags::Intensity, float>, Attribute<tags::FWHM<tags::MZ>, double>>;
/// MS/MS line spectrum before mass conversion.
using RawMsmsPeaklist =
    TableC<Attribute<tags::Index, double>, Attribute<tags::Intensity, float>, Attribute<tags::FWHM<tags::MZ>, double>>;
/// Peaks referenced by the components of the charge deconvolution.
using DeconvolutionPeakTable =
    TableC<Attribute<tags::MZ, double>, Attribute<tags::Index, std::uint64_t>, Attribute<tags::Intensity, float>,
           Attribute<tags::FWHM<tags::MZ>, double>, Attribute<PredictedMz, double>, Attribute<NeutralMass, double>>;
/// The peaks of one mobility scan.
using ScanPeakList = TableC<Attribute<tags::MZ, double>, Attribute<tags::Intensity, float>>;
/// One ion-mobility frame: one row per scan with a peak.
using TimsFrame = TableC<Attribute<tags::Mobility, float>, Attribute<tags::Peaklist, ScanPeakList>>;
/// Ion-mobility MS1 frames, one row per frame.
using TimsFrameTable =
    TableC<Attribute<tags::IndexRT, std::uint64_t>, Attribute<tags::RT, float>, Attribute<tags::Frame, TimsFrame>>;
/// The LC-MS map, one row per MS1 spectrum.
using LCMSMap = TableC<Attribute<tags::RT, float>, Attribute<tags::IndexRT, std::uint64_t>,
                       Attribute<tags::SpectrumId, std::uint64_t>, Attribute<tags::Peaklist, PeakList>,
                       Attribute<tags::Trafo, TrafoPtr>>;
/// Peaks of one ion-mobility cluster.
using Peaks4d = TableC<Attribute<tags::MZ, double>, Attribute<tags::Mobility, float>, Attribute<tags::RT, float>,
                       Attribute<tags::Intensity, float>>;
/// Working tables of the ion-mobility clustering.
using Peaks4dRtMobilityMz = TableC<Attribute<tags::RT, float>, Attribute<tags::Mobility, float>,
                                   Attribute<tags::MZ, double>, Attribute<tags::Intensity, float>>;
using Peaks4dDouble = TableC<Attribute<tags::MZ, double>, Attribute<tags::RT, double>,
                             Attribute<tags::Mobility, double>, Attribute<tags::Intensity, double>>;
/// Peaks of one LC-MS cluster.
using Peaks3d = TableC<Attribute<tags::MZ, double>, Attribute<tags::RT, float>, Attribute<tags::Intensity, float>>;
using Peaks3dRtMz = TableC<Attribute<tags::RT, float>, Attribute<tags::MZ, double>, Attribute<tags::Intensity, float>>;
/// 3d clusters.
using LcmsClusterTable =
    TableC<Attribute<tags::MZ, double>, Attribute<tags::RT, float>, Attribute<tags::Intensity, float>,
           Attribute<tags::Peaklist, Peaks3d>, Attribute<CharacteristicPoints, CharacteristicPointList>>;
/// 4d clusters.
using TimsClusterTable =
    TableC<Attribute<tags::ID, std::int64_t>, Attribute<tags::QualityFactor, std::int64_t>, Attribute<tags::MZ, double>,
           Attribute<tags::RT, double>, Attribute<tags::Mobility, double>, Attribute<tags::Intensity, double>,
           Attribute<tags::Peaklist, Peaks4d>>;
/// Calibrant candidates of the mass recalibration.
using CalibrantPeaks =
    TableC<Attribute<tags::MZ, double>, Attribute<tags::Intensity, double>, Attribute<tags::RT, double>>;
/// Mobilogram of the raster clustering.
using Mobilogram = TableC<Attribute<tags::Mobility, float>, Attribute<tags::Intensity, float>>;
/// Input rows of the 3d de-isotoping.
using ClusterRows3d =
    TableR<Attribute<tags::ID, std::uint64_t>, Attribute<tags::MZ, double>, Attribute<tags::RT, float>,
           Attribute<tags::Intensity, float>, Attribute<PeakInterval<tags::MZ>, ClosedInterval<double>>,
           Attribute<PeakInterval<tags::RT>, ClosedInterval<float>>, Attribute<tags::Peaklist, Peaks3dRtMz>>;
/// Input rows of the 4d de-isotoping.
using ClusterRows4d =
    TableR<Attribute<tags::ID, std::uint64_t>, Attribute<tags::MZ, double>, Attribute<tags::RT, float>,
           Attribute<tags::Mobility, float>, Attribute<tags::Intensity, float>,
           Attribute<PeakInterval<tags::MZ>, ClosedInterval<double>>,
           Attribute<PeakInterval<tags::RT>, ClosedInterval<float>>,
           Attribute<PeakInterval<tags::Mobility>, ClosedInterval<float>>>;

}  // namespace vexo::algorithm
