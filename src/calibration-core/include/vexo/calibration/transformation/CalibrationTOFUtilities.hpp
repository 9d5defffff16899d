/*
 * Converts between two forms of a TOF coefficient and moves the main coefficients in and out of a
 * transformator. It keeps no state, so a single instance can serve different transformators.
 */
#pragma once
// Reading and replacing the main TOF coefficients inside a transformator.

#include <vexo/calibration/interfaces/utilities.hpp>

namespace vexo::calibration::Utilities {

class CalibrationTOFUtilities : public virtual ICalibrationTOFUtilities {
public:
    std::unique_ptr<ICloneable> Clone() const override { return std::make_unique<CalibrationTOFUtilities>(*this); }

    // The formula is its own inverse, which is why convertC1ToA1 has the same body: 250000 becomes
    // 4000000, and that becomes 250000 again. An x of 0 gives infinity, not an error.
    double convertA1ToC1(double x) const override { return 1e12 / x; }
    double convertC1ToA1(double x) const override { return 1e12 / x; }
    void GetMainCalibConstants(ICalibrationTransformatorPtr transformer, double& c0, double& c1, double& c2, double& c3,
                               double& dm) const override;
    void GetMainCalibConstants(ICalibrationTransformatorPtr transformer, double& c0, double& c1,
                               double& c2) const override;
    // Const although it sets values, because the target is the transformer passed in and not this
    // object.
    void SetMainCalibConstants(ICalibrationTransformatorPtr transformer, double c0, double c1, double c2, double c3,
                               double dm) const override;
    void SetMainCalibConstants(ICalibrationTransformatorPtr transformer, double c0, double c1,
                               double c2) const override;
};

}  // namespace vexo::calibration::Utilities
