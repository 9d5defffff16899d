#pragma once
// Generated summed ion-mobility frames with mobility calibrants, a known linear voltage-ramp
// mobility axis and frame metadata, for tests and benchmarks of the mobility recalibration.

#include "vexo/calibration/tims/transformator.hpp"
#include "vexo/datastructures/dataframe/dataframe.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/io/nupf/scan_metadata.hpp"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <vector>

namespace vexo::algorithm::testing {

/// One calibrant in a summed frame: a Gaussian mobility profile at raw index position `index`.
struct MobilityCalibrantPeak {
    double index = 0.0;   ///< raw index on the mass axis (rounded to the nearest bin)
    double scan = 0.0;    ///< apex scan position
    double height = 0.0;  ///< apex intensity
    double scanSigma = 2.5;
};

/// A frame of `numScans` scans holding only the calibrants' profiles (values below 0.5 dropped).
DataFrame<int, int> makeSummedFrame(std::size_t numScans, const std::vector<MobilityCalibrantPeak>& calibrants);

/// The mobility axis of the tests: 400 scans, ramp 200 V -> 75 V, K0 = c0 + c1 / V.
boost::shared_ptr<calibration::tims::ITransformator> makeMobilityTransformator(double c0 = 0.0, double c1 = 125.0);

/// `n` frames 1 s apart from `firstRt`, ids from 1, all with the given transformators.
std::vector<io::nupf::ScanMetaData> makeFrameMetadata(
    std::size_t n, const TrafoPtr& mass, const boost::shared_ptr<calibration::tims::ITransformator>& mobility,
    float firstRt = 10.0f);

}  // namespace vexo::algorithm::testing
