#pragma once
// Raw/index policies: the instrument's sampling between raw value and fractional index, fed by the
// physical constants; and the constants-setting hooks.

#include <vexo/calibration/interfaces/constants.hpp>

namespace vexo::calibration::Transformation {

/// raw = (dindex + offset) x A1 + A0.
class RILinear {
public:
    void UpdatePhysicalConstants(const ICalibrationConstantsPhysicalPtr& physical);
    double dindexToRaw(double d, double offset) const { return (d + offset) * a1_ + a0_; }
    double rawToDIndex(double t, double offset) const { return (t - a0_) / a1_ - offset; }

private:
    double a0_ = 0.0;
    double a1_ = 1.0;
};

/// Clamps every fractional index to the spectrum's N samples: at or beyond N to N - 1, below 0 to 0.
class FTMSIndexChecker {
public:
    void UpdatePhysicalConstants(const ICalibrationConstantsPhysicalPtr& physical);
    double check(double x) const {
        if (x >= n_) x = n_ - 1;
        if (0 > x) x = 0;
        return x;
    }

private:
    double n_ = 0.0;
};

/// A raw/index policy whose indexes pass an index checker on the way in and out.
template <class RI, class Checker>
class IndexCheck {
public:
    void UpdatePhysicalConstants(const ICalibrationConstantsPhysicalPtr& physical) {
        RI ri = ri_;
        Checker checker = checker_;
        ri.UpdatePhysicalConstants(physical);
        checker.UpdatePhysicalConstants(physical);
        ri_ = ri;
        checker_ = checker;
    }
    double dindexToRaw(double d, double offset) const { return ri_.dindexToRaw(checker_.check(d), offset); }
    double rawToDIndex(double t, double offset) const { return checker_.check(ri_.rawToDIndex(t, offset)); }

private:
    Checker checker_;
    RI ri_;
};

/// Hook run after either constants object was replaced: nothing to do.
struct ConstantsSettingNoAction {
    static void Apply(const ICalibrationConstantsFunctionalPtr&, const ICalibrationConstantsPhysicalPtr&) {}
};

/// Copies the ftms raw mode and the calibration mode from the functional into the physical constants.
struct ConstantsSettingAdjustForFTMS {
    static void Apply(const ICalibrationConstantsFunctionalPtr& functional,
                      const ICalibrationConstantsPhysicalPtr& physical);
};

}  // namespace vexo::calibration::Transformation
