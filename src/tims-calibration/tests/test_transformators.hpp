#pragma once
// Transformators shared by the mobility calibration tests.

#include "vexo/calibration/tims/transformator.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vexo::calibration::tims::testing {

/// The worked example: ramp (2, 8, 200 V, 40 V), transit time 0.5 and coefficients
/// c0 0.2, c1 100, vmin 50, vmax 250.
inline std::unique_ptr<ILinearVoltageRampBasedTransformator> exampleTrafo() {
    return makeLinearVoltageRampBasedTransformator(LinearVoltageRamp(2, 8, 200.0, 40.0), 0.5, 0.2, 100.0, 50.0, 250.0);
}

/// Stand-in for a transformator of another strategy; every conversion gives 0.
class OtherStrategy : public ITransformator {
public:
    explicit OtherStrategy(int strategy) : strategy_(strategy) {}
    std::string toString() const override { return {}; }
    void scanNumbersToOneOverK0(std::vector<double>&, int, int) const override {}
    double scanNumberToOneOverK0(double) const override { return 0; }
    void scanNumbersToVoltage(std::vector<double>&, int, int) const override {}
    double scanNumberToVoltage(double) const override { return 0; }
    double oneOverK0ToScanNumber(double) const override { return 0; }
    double voltageToScanNumber(double) const override { return 0; }
    double voltageToOneOverK0(double) const override { return 0; }
    double oneOverK0ToVoltage(double) const override { return 0; }
    int getStrategy() const override { return strategy_; }

private:
    int strategy_;
};

}  // namespace vexo::calibration::tims::testing
