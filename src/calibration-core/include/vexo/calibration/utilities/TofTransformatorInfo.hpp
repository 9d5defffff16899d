#pragma once
// The time-of-flight values of a transformator that a peak finder on the raw
// index axis needs: the digitizer's time delay and time base and the flight-time
// offset c0 of the functional constants (TOF1 or TOF2 form).

#include "vexo/calibration/interfaces/transformator.hpp"

#include <boost/shared_ptr.hpp>

namespace vexo::calibration {

struct TofTransformatorInfo {
    /// Throws std::runtime_error "No TOF physical constants available." or
    /// "Expected TOF1 or TOF2 functional constants." for other transformators.
    explicit TofTransformatorInfo(const boost::shared_ptr<const ICalibrationTransformator>& transformator);

    boost::shared_ptr<const ICalibrationTransformator> transformator;
    double timeDelay = 0.0;
    double timeBase = 0.0;
    double c0 = 0.0;
};

}  // namespace vexo::calibration
