#pragma once
// What the frame projection needs of a frame's mass calibration.

#include <vector>

namespace vexo::algorithm {

/// Time parameters of a time-of-flight calibration, so that
/// index = (time - timeDelay) / timeBase.
struct TofTimeParameters {
    double timeOffset;  ///< flight-time offset of the functional calibration (0 for TOF2)
    double timeDelay;   ///< time of index 0
    double timeBase;    ///< time per index step
};

class IProjectionCalibration {
public:
    virtual ~IProjectionCalibration() = default;

    /// Fractional index of one m/z value.
    virtual double mzToIndex(double mz) const = 0;
    /// m/z of each fractional index; `mz` is resized to the input's length.
    virtual void indicesToMz(const std::vector<double>& indices, std::vector<double>& mz) const = 0;
    /// The time parameters; throws std::runtime_error
    /// "wrong transformator type, only TOF1 and TOF2 are OK" for other calibrations.
    virtual TofTimeParameters tofTimeParameters() const = 0;
};

}  // namespace vexo::algorithm
