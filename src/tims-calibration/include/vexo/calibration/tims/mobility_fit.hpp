#pragma once
// Fitting and rating mobility calibrations: K0 = c0 + c1 / V from calibrant ions
// of known 1/K0 measured at some ramp voltage or scan number.

#include "vexo/calibration/tims/transformator.hpp"

#include <boost/optional.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace vexo::calibration::tims {

/// Input from which no usable calibration can be fitted.
class WeirdInputData : public std::runtime_error {
public:
    explicit WeirdInputData(const std::string& message) : std::runtime_error(message) {}
};

/// Least-squares line K0 = c0 + c1 / V through the calibrants; returns (c0, c1).
std::tuple<double, double> calibrateVoltageBasedLinear(const std::vector<double>& exact_one_over_k0_values,
                                                       const std::vector<double>& measured_peak_voltages);

/// The fitted line with the voltage interval in which the model is used:
/// c0, c1, vmin, vmax.
std::vector<double> calibrateVoltageBasedLinearWithBoundaries(const std::vector<double>& exact_one_over_k0_values,
                                                              const std::vector<double>& measured_peak_voltages);

/// A new transformator over the ramp and transit time, fitted to calibrants
/// found at the given scan numbers.
std::unique_ptr<ILinearVoltageRampBasedTransformator> calibrateVoltageBasedLinear(
    const LinearVoltageRamp& ramp, double transitTime, const std::vector<double>& exact_one_over_k0_values,
    const std::vector<double>& scanNumbers);

/// A new transformator with the ramp and transit time of `oldTrafo` (which must be
/// a linear-voltage-ramp transformator, else std::bad_cast).
std::unique_ptr<ILinearVoltageRampBasedTransformator> calibrateVoltageBasedLinear(
    const ITransformator& oldTrafo, const std::vector<double>& exact_one_over_k0_values,
    const std::vector<double>& scanNumbers);

/// (measured - reference) / reference.
double calcRelativeOneOverK0Error(double reference, double measured);

/// Bias-corrected standard deviation of the relative 1/K0 errors; empty when the
/// calibrants leave no degree of freedom.
boost::optional<double> calcStdDevOok0(const ITransformator& transformator, const std::vector<double>& reference,
                                       const std::vector<double>& measured);

/// calcStdDevOok0 of the 1/K0 values of the given scan numbers.
boost::optional<double> calcStdDevOok0FromScanNumbers(const ITransformator& transformator,
                                                      const std::vector<double>& reference,
                                                      const std::vector<double>& scanNumbers);

}  // namespace vexo::calibration::tims
