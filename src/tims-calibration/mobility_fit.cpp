/*
 * Fits the line K0 = c0 + c1 / V to calibrants and rates a calibration by the scatter of its 1/K0
 * errors. The overloads form a chain: an old transformator supplies ramp and transit time, scan
 * numbers become voltage magnitudes, the line is fitted, and the voltage limits are derived from
 * the fit and the calibrant range. The result goes into a new transformator, so the old one stays
 * as it was. The rating functions work separately on any reference and measured values and need
 * more calibrants than fitted coefficients.
 */
#include "vexo/calibration/tims/mobility_fit.hpp"

#include <vexo/diag/stack_trace.hpp>
#include <vexo/logging/logger.hpp>
#include <vexo/math/polyfit_advanced.hpp>

#include <boost/math/special_functions/gamma.hpp>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

namespace vexo::calibration::tims {

namespace {

logging::Logger fitLogger() { return logging::Logger::getLogger("vexo.calibration.tims"); }

std::string joined(const std::vector<double>& values) {
    std::ostringstream s;
    // 17 significant digits identify a double exactly, so a fit can be repeated from the logged
    // input.
    s << std::setprecision(17);
    for (std::size_t i = 0; i < values.size(); ++i) s << (i ? ", " : "") << values[i];
    return s.str();
}

}  // namespace

std::tuple<double, double> calibrateVoltageBasedLinear(const std::vector<double>& exact_one_over_k0_values,
                                                       const std::vector<double>& measured_peak_voltages) {
    const auto log = fitLogger();
    VEXO_LOG_TRACE(log) << "calibrateVoltageBasedLinear(OOK0,V)";
    VEXO_LOG_TRACE(log) << " 1/K0 = " << joined(exact_one_over_k0_values);
    VEXO_LOG_TRACE(log) << " V = " << joined(measured_peak_voltages);

    if (exact_one_over_k0_values.size() < 2)
        VEXO_THROW(std::invalid_argument("exact_one_over_k0_values must have at least 2 values"));
    if (measured_peak_voltages.size() < 2)
        VEXO_THROW(std::invalid_argument("measured_peak_voltages must have at least 2 values"));
    if (exact_one_over_k0_values.size() != measured_peak_voltages.size())
        VEXO_THROW(
            std::invalid_argument("exact_one_over_k0_values and measured_peak_voltages must have the same size"));

    // The model is linear in 1/V and K0, so both inputs are inverted before the fit. Calibrants
    // 0.8 at 100 V and 1.2 at 150 V become (0.01, 1.25) and (0.00667, 0.833), which gives c1 = 125
    // and c0 = 0.
    std::vector<double> x, y;
    x.reserve(measured_peak_voltages.size());
    y.reserve(exact_one_over_k0_values.size());
    for (double v : measured_peak_voltages) {
        // Negative-mode voltages must arrive as magnitudes; zero would make the reciprocal
        // infinite. All voltages are checked before any reference value, which decides the message
        // when both are bad.
        if (v <= 0) VEXO_THROW(std::invalid_argument("voltages must be positive"));
        x.push_back(1.0 / v);
    }
    for (double ook0 : exact_one_over_k0_values) {
        if (ook0 <= 0) VEXO_THROW(std::invalid_argument("All reference values must be positive."));
        y.push_back(1.0 / ook0);
    }

    std::vector<double> coefficients;
    // The throw for a failed error code is meant to land in the handler below, so that it and a
    // std::runtime_error from the fit class both reach the caller as WeirdInputData with the same
    // prefix.
    try {
        math::PolyFitAdvanced fit;
        fit.Set_Data(x, y, 1);
        const auto code = fit.EvalCoefficients();
        if (code != math::PolyFitAdvanced::SUCCESS) {
            // A singular or non-finite solution has no usable coefficients.
            VEXO_THROW(std::runtime_error("the least-squares fit failed with error code " + std::to_string(code)));
        }
        fit.Get_Coefficients(coefficients);
    } catch (const std::runtime_error& e) {
        VEXO_THROW(WeirdInputData(std::string("Fit fails for the given data, ") + e.what()));
    }
    const double c0 = coefficients.at(0);
    const double c1 = coefficients.at(1);
    // K0 has to fall as the voltage rises; the boundary formulas also divide into c1 and need it
    // positive to yield positive voltages.
    if (c1 <= 0) VEXO_THROW(WeirdInputData("Fit resulted in c1 <= 0.0."));
    VEXO_LOG_TRACE(log) << " c0 = " << c0 << "; c1 = " << c1;
    return {c0, c1};
}

std::vector<double> calibrateVoltageBasedLinearWithBoundaries(const std::vector<double>& exact_one_over_k0_values,
                                                              const std::vector<double>& measured_peak_voltages) {
    const auto log = fitLogger();
    VEXO_LOG_TRACE(log) << "calibrateVoltageBasedLinearWithBoundaries(OOK0,V)";
    const auto [c0, c1] = calibrateVoltageBasedLinear(exact_one_over_k0_values, measured_peak_voltages);

    const auto [minOok0, maxOok0] =
        std::minmax_element(exact_one_over_k0_values.begin(), exact_one_over_k0_values.end());
    // Inverting swaps the extremes: the smallest 1/K0 gives the largest K0.
    const double kMax = 1.0 / *minOok0;
    const double kMin = 1.0 / *maxOok0;
    // With c1 > 0 the model approaches c0 from above and never reaches it, so each calibrant K0
    // must exceed c0. Passing this check also keeps the denominators of vmin and of the halfway
    // vmax positive.
    if (c0 >= kMax || c0 >= kMin)
        VEXO_THROW(WeirdInputData("The calibrant K0 values are outside the image of the fit function."));

    // From the voltage where K0 is ten times the largest calibrant K0 to the one
    // where it is a tenth of the smallest (or halfway between c0 and it).
    const double vmin = c1 / (10.0 * kMax - c0);
    // With c0 = 0, c1 = 125 and K0 from 0.833 to 1.25, vmin is 125 / 12.5 = 10 and vmax is 125 /
    // 0.0833 = 1500. If c0 is at or above a tenth of kMin, no positive voltage reaches that tenth,
    // hence the second formula.
    const double vmax = c0 < kMin / 10.0 ? c1 / (kMin / 10.0 - c0) : c1 / ((kMin - c0) * 0.5);
    VEXO_LOG_TRACE(log) << " vmin = " << vmin << ", vmax = " << vmax;
    return {c0, c1, vmin, vmax};
}

std::unique_ptr<ILinearVoltageRampBasedTransformator> calibrateVoltageBasedLinear(
    const LinearVoltageRamp& ramp, double transitTime, const std::vector<double>& exact_one_over_k0_values,
    const std::vector<double>& scanNumbers) {
    VEXO_LOG_TRACE(fitLogger()) << "calibrateVoltageBasedLinear(VR,TT,OOK0,SN)";
    // The coefficients describe |V|, so a negative ramp is mirrored for the fit, while the new
    // transformator receives the ramp with its sign.
    const double sign = ramp.isNegative() ? -1.0 : 1.0;
    std::vector<double> voltages;
    voltages.reserve(scanNumbers.size());
    // The transit time is subtracted to get the ramp position. Scans beyond the ramp are
    // extrapolated, and one that lands past 0 V is rejected by the fit as a non-positive voltage.
    for (double s : scanNumbers) voltages.push_back(ramp.getVoltage(s - transitTime) * sign);
    const std::vector<double> coefficients =
        calibrateVoltageBasedLinearWithBoundaries(exact_one_over_k0_values, voltages);
    return makeLinearVoltageRampBasedTransformator(ramp, transitTime, coefficients);
}

std::unique_ptr<ILinearVoltageRampBasedTransformator> calibrateVoltageBasedLinear(
    const ITransformator& oldTrafo, const std::vector<double>& exact_one_over_k0_values,
    const std::vector<double>& scanNumbers) {
    VEXO_LOG_TRACE(fitLogger()) << "calibrateVoltageBasedLinear(old_trafo,OOK0,V)";
    const auto& lvr = dynamic_cast<const ILinearVoltageRampBasedTransformator&>(oldTrafo);
    return calibrateVoltageBasedLinear(lvr.getVoltageRamp(), lvr.getTransitTime(), exact_one_over_k0_values,
                                       scanNumbers);
}

double calcRelativeOneOverK0Error(double reference, double measured) {
    if (reference <= 0) VEXO_THROW(std::invalid_argument("Reference 1/K0 must be strictly positive."));
    return (measured - reference) / reference;
}

boost::optional<double> calcStdDevOok0(const ITransformator& transformator, const std::vector<double>& reference,
                                       const std::vector<double>& measured) {
    if (reference.size() != measured.size()) VEXO_THROW(std::invalid_argument("Vector sizes don't match."));
    if (transformator.getStrategy() != LinearVoltageRampStrategy)
        VEXO_THROW(std::runtime_error("Unsupported transformator strategy."));
    const int degree = dynamic_cast<const ILinearVoltageRampBasedTransformator&>(transformator).getDegree();

    const auto n = static_cast<long long>(reference.size());
    // Degree 1 has two coefficients, so two calibrants leave nothing to estimate from and three
    // are the minimum. The early return comes before any reference value is checked.
    const long long dof = n - (degree + 1);
    if (dof <= 0) return boost::none;
    double sumSquares = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double e = calcRelativeOneOverK0Error(reference[i], measured[i]);
        sumSquares += e * e;
    }
    const double s = std::sqrt(sumSquares / static_cast<double>(dof));
    // s / c4(n) with 1 / c4(n) = sqrt((n - 1) / 2) * Gamma((n - 1) / 2) / Gamma(n / 2); the
    // ratio is evaluated as such, so it stays finite where the single gammas overflow.
    const double nd = static_cast<double>(n);
    // For errors 0.1, 0 and -0.1, s is sqrt(0.02 / 1) = 0.1414, the factor for n = 3 is 1.1284,
    // and the result is about 0.1596.
    return s * std::sqrt((nd - 1.0) / 2.0) * boost::math::tgamma_ratio((nd - 1.0) / 2.0, nd / 2.0);
}

boost::optional<double> calcStdDevOok0FromScanNumbers(const ITransformator& transformator,
                                                      const std::vector<double>& reference,
                                                      const std::vector<double>& scanNumbers) {
    std::vector<double> measured;
    measured.reserve(scanNumbers.size());
    // Conversion runs before the size and strategy checks of calcStdDevOok0, so an exception from
    // it surfaces first.
    for (double s : scanNumbers) measured.push_back(transformator.scanNumberToOneOverK0(s));
    return calcStdDevOok0(transformator, reference, measured);
}

}  // namespace vexo::calibration::tims
