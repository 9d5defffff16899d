/*
 * Fits calibration curves to reference data and hands the resulting transformator back through
 * output parameters. The TOF2 entry points differ in a constant Tof2Fit record and share
 * runTof2Fit, which calibrates, then sets the model label, the degrees of freedom and the tof2
 * flag. The HPC path first narrows the polynomial orders with hpcOrderRange, then fits the orders
 * in that range and keeps the one with the lowest AIC. The calibrate functions turn a
 * std::exception into an error log and a false result. A separate check samples a finished
 * transformator to see whether its masses keep rising.
 */
#include "vexo/algorithm/lcms-calibration/calibration_fits.hpp"

#include <vexo/calibration/calibration/Calibrators.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

namespace vexo::algorithm::lcms_calibration {
namespace {

// Holds what differs between the TOF2 variants, so that the control flow exists once in
// runTof2Fit. The parameters value is subtracted from the number of points to give the degrees of
// freedom, so it has to match the curve that modeId selects.
struct Tof2Fit {
    int modeId;
    CalibrationModel model;
    CalibrationModel minimalModel;
    std::uint64_t parameters;
    const char* debugLine;
    const char* minimalDebugLine;
    const char* failure;
};

// Shared by the quadratic and the enhanced quadratic fit. It starts with a colon because it is
// appended directly to the exception text.
constexpr const char* kQuadraticFailure =
    ": tof2 quadratic transformer calibrate failed, most likely the calibration data are not appropriate";

// Calibrate is the step expected to throw, so the other outputs are written after it. On failure
// holder, model, degreesOfFreedom and tof2 keep the values the caller passed in, which lets a
// caller try another fit with the same variables.
bool runTof2Fit(const logging::Logger& logger, const Tof2Fit& fit, std::size_t n, const CalibrationDataPtr& data,
                bool minimalPeaks, CalibrationModel& model, TransformatorHolder& holder,
                std::uint64_t& degreesOfFreedom, bool& tof2) {
    try {
        const auto mode = calibration::makeCalibrationMode(fit.modeId);
        holder = calibration::makeCalibratorTOF2()->Calibrate(data, mode);
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger) << e.what() << fit.failure;
        return false;
    }
    // The subtraction is unsigned, so n must be at least fit.parameters. Ten points with the
    // quadratic fit give 10 - 3 = 7.
    degreesOfFreedom = n - fit.parameters;
    // minimalPeaks changes the reported model and the debug text, not the calibration itself,
    // which has already run with the same mode either way.
    model = minimalPeaks ? fit.minimalModel : fit.model;
    tof2 = true;
    VEXO_LOG_DEBUG(logger) << (minimalPeaks ? fit.minimalDebugLine : fit.debugLine);
    return true;
}

// One successfully fitted order with its transformator and four scores, where lower is better for
// each score. Keeping the transformator here means the winner need not be fitted again.
struct OrderFit {
    std::uint64_t order;
    TransformatorHolder transformator;
    double aic, aicc, bic, manr;
};

// Extracts one score per fit and returns the position of the smallest. The result indexes fits,
// not orders, since failed orders leave gaps. fits must not be empty, because firstSmallest
// returns 0 even then.
template <class Criterion>
std::size_t bestOf(const std::vector<OrderFit>& fits, Criterion criterion) {
    std::vector<double> values;
    for (const OrderFit& f : fits) values.push_back(criterion(f));
    return firstSmallest(values);
}

}  // namespace

// Gives the inclusive range of orders to try, never starting below 6 and aiming for at least four
// more points than the highest order. With smallestOrder 3, largestOrder 12 and n = 12, lowest is
// 6, highest is first capped at 10, and then 12 < 14 lowers it to 8. With n = 9 both ends become
// 6, since lowest takes precedence over the point count. If largestOrder is below lowest and
// points are plentiful, highest can come out smaller than lowest: 6, 5 and 20 give {6, 5}.
std::pair<std::uint64_t, std::uint64_t> hpcOrderRange(std::uint64_t smallestOrder, std::uint64_t largestOrder,
                                                      std::size_t n) {
    const std::uint64_t lowest = std::max<std::uint64_t>(6, smallestOrder);
    std::uint64_t highest = n < lowest + 4 ? lowest : std::min<std::uint64_t>(largestOrder, 10);
    // The test on n >= 4 keeps the unsigned subtraction from wrapping around for very small n.
    if (n < highest + 4) highest = std::max<std::uint64_t>(lowest, n >= 4 ? n - 4 : 0);
    return {lowest, highest};
}

std::size_t firstSmallest(const std::vector<double>& values) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        // The strict comparison keeps the earliest of equal values. Since fits are stored by
        // rising order, a tie goes to the lower order.
        if (values[i] < values[best]) best = i;
    }
    return best;
}

// Uses the TOF calibrator rather than the TOF2 one behind runTof2Fit, and reports no model or
// degrees of freedom. If calibration throws, linear keeps its previous value.
bool calibrateLinearTransformer(const logging::Logger& logger, CalibrationDataPtr data, TransformatorHolder& linear) {
    try {
        const auto mode = calibration::makeCalibrationMode(11);
        linear = calibration::makeCalibratorTOF()->Calibrate(data, mode);
        return true;
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger)
            << e.what()
            << ": linear transformer calibrate failed, most likely the calibration data are not appropriate";
        return false;
    }
}

bool calibrateTof2Linear(const logging::Logger& logger, std::size_t n, CalibrationDataPtr data, bool minimalPeaks,
                         CalibrationModel& model, TransformatorHolder& holder, std::uint64_t& degreesOfFreedom,
                         bool& tof2) {
    static constexpr Tof2Fit kFit{
        3,
        CalibrationModel::Linear,
        CalibrationModel::LinearMinimalPeaks,
        2,
        "doing a linear TOF2 calibration",
        "doing a linear TOF2 calibration with minimal peaks",
        ": tof2 linear transformer calibrate failed, most likely the calibration data are not appropriate"};
    return runTof2Fit(logger, kFit, n, data, minimalPeaks, model, holder, degreesOfFreedom, tof2);
}

bool calibrateTof2Quadratic(const logging::Logger& logger, std::size_t n, CalibrationDataPtr data, bool minimalPeaks,
                            CalibrationModel& model, TransformatorHolder& holder, std::uint64_t& degreesOfFreedom,
                            bool& tof2) {
    static constexpr Tof2Fit kFit{19,
                                  CalibrationModel::Quadratic,
                                  CalibrationModel::QuadraticMinimalPeaks,
                                  3,
                                  "doing a quadratic TOF2 calibration",
                                  "doing a quadratic TOF2 calibration with minimal peaks",
                                  kQuadraticFailure};
    return runTof2Fit(logger, kFit, n, data, minimalPeaks, model, holder, degreesOfFreedom, tof2);
}

bool calibrateTof2EnhancedQuadratic(const logging::Logger& logger, std::size_t n, CalibrationDataPtr data,
                                    bool minimalPeaks, CalibrationModel& model, TransformatorHolder& holder,
                                    std::uint64_t& degreesOfFreedom, bool& tof2) {
    static constexpr Tof2Fit kFit{15,
                                  CalibrationModel::EnhancedQuadratic,
                                  CalibrationModel::EnhancedQuadraticMinimalPeaks,
                                  4,
                                  "doing a enh quadratic TOF2 calibration",
                                  "doing a enh quadratic TOF2 calibration with minimal peaks",
                                  kQuadraticFailure};
    return runTof2Fit(logger, kFit, n, data, minimalPeaks, model, holder, degreesOfFreedom, tof2);
}

bool calibrateTof2EnhancedCubic(const logging::Logger& logger, std::size_t n, CalibrationDataPtr data,
                                CalibrationModel& model, TransformatorHolder& holder, std::uint64_t& degreesOfFreedom,
                                bool& tof2) {
    // Both model entries and both debug lines are the same because this variant has no minimal
    // peaks form. That is also why the function takes no such flag and passes false on.
    static constexpr Tof2Fit kFit{
        16,
        CalibrationModel::EnhancedCubic,
        CalibrationModel::EnhancedCubic,
        5,
        "doing a cubic TOF2 calibration",
        "doing a cubic TOF2 calibration",
        ": tof2 cubic transformer calibrate failed, most likely the calibration data are not appropriate"};
    return runTof2Fit(logger, kFit, n, data, false, model, holder, degreesOfFreedom, tof2);
}

bool calibrateHpc(const logging::Logger& logger, std::uint64_t smallestOrder, std::uint64_t largestOrder, std::size_t n,
                  const std::vector<double>& sigma, CalibrationDataPtr data, CalibrationModel& model,
                  TransformatorHolder& holder, std::uint64_t& degreesOfFreedom) {
    try {
        // The bounds are not const because selectBestHpcOrder takes them by reference and may
        // lower highest further.
        auto [lowest, highest] = hpcOrderRange(smallestOrder, largestOrder, n);
        if (highest < lowest) VEXO_LOG_ERROR(logger) << "maxOrder " << highest << " < minOrder " << lowest;
        std::uint64_t bestOrder = 0;
        holder = selectBestHpcOrder(logger, lowest, highest, data, sigma, bestOrder, degreesOfFreedom);
        model = CalibrationModel::HPCModel(bestOrder);
        return true;
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger)
            << e.what() << ": hpc transformer calibrate failed, most likely the calibration data are not appropriate";
        return false;
    }
}

// Fits the orders from lowest to highest and returns the transformator with the smallest AIC.
// sigma sets the number of points, so the raw values and reference masses in data must have at
// least as many entries in the same order. With fewer than six points, or when no order can be
// fitted, the result is an empty holder and bestOrder and degreesOfFreedom stay unchanged.
TransformatorHolder selectBestHpcOrder(const logging::Logger& logger, std::uint64_t& lowest, std::uint64_t& highest,
                                       CalibrationDataPtr data, std::vector<double> sigma, std::uint64_t& bestOrder,
                                       std::uint64_t& degreesOfFreedom) {
    const std::size_t n = sigma.size();
    if (n < 6) return {};
    // An order w has w + 1 coefficients, so n - 1 is the highest order that n points can
    // determine. The cap also keeps n - bestOrder - 1 below from wrapping around, and the caller
    // sees the lowered value.
    highest = std::min<std::uint64_t>(highest, n - 1);
    const auto calibrator = calibration::makeCalibratorHPC();
    const std::vector<double> raws = data->GetRawValues();
    const std::vector<double> references = data->GetReferenceMasses();
    const double nd = static_cast<double>(n);
    std::vector<OrderFit> fits;
    for (std::uint64_t w = lowest; w <= highest; ++w) {
        TransformatorHolder fitted;
        try {
            // The order is set on data itself before the fit. No later call puts the winning order
            // back, so code that uses data afterwards must not assume it holds bestOrder.
            data->SetPolynomialOrder(w);
            // Only a std::runtime_error skips the order. Other exceptions, and those thrown by
            // RawToMass below, leave the function and end the whole selection.
            fitted = calibrator->Calibrate(data, calibration::makeCalibrationMode(0));
        } catch (const std::runtime_error&) {
            continue;  // this order drops out of the comparison
        }
        std::vector<double> masses;
        fitted->RawToMass(raws, masses);
        double chi2 = 0.0, sumZ = 0.0;
        for (std::size_t m = 0; m < n; ++m) {
            // Deviations are measured in units of sigma, so each sigma must be nonzero. A
            // deviation of 0.002 with sigma 0.001 gives z = 2, which adds 4 to chi2 and 2 to sumZ.
            const double z = std::abs(masses[m] - references[m]) / sigma[m];
            chi2 += z * z;
            sumZ += z;
        }
        const double k = static_cast<double>(w + 1);
        // The 2k term charges for extra coefficients. With n = 20, order 6 and chi2 = 20, k is 7,
        // the logarithm is 0 and the AIC is 14. One more order adds 2, so it wins only if chi2
        // drops by more than about 10 percent.
        const double aic = 2 * k + nd * std::log(chi2 / nd);
        fits.push_back({w, fitted, aic, aic + 2 * k * (k + 1) / (nd - k - 1), chi2 + k * std::log(nd), sumZ / nd});
    }
    if (fits.empty()) return {};
    // AIC alone decides. The other three scores are compared just for the debug line, so that
    // disagreement between them can be seen.
    const std::size_t byAic = bestOf(fits, [](const OrderFit& f) { return f.aic; });
    if (logger.isEnabled(logging::Level::DEBUG)) {
        VEXO_LOG_DEBUG(logger) << "bestOrder AIC, AICc, BIC, MANR " << fits[byAic].order << " "
                               << fits[bestOf(fits, [](const OrderFit& f) { return f.aicc; })].order << " "
                               << fits[bestOf(fits, [](const OrderFit& f) { return f.bic; })].order << " "
                               << fits[bestOf(fits, [](const OrderFit& f) { return f.manr; })].order;
    }
    bestOrder = fits[byAic].order;
    // Points minus coefficients: 20 points and order 7 leave 12.
    degreesOfFreedom = n - bestOrder - 1;
    return fits[byAic].transformator;
}

// Samples the curve at index steps of 100 and compares neighbours, so a dip that lies wholly
// between two samples goes unnoticed. Equal neighbours pass, while an empty holder fails.
bool isMonotonicTransformator(const TransformatorHolder& holder) {
    if (!holder) return false;
    double x = 0.0;
    while (true) {
        const double a = holder->DIndexToMass(x);
        x += 100.0;
        const double b = holder->DIndexToMass(x);
        if (a > b || b < 0) return false;
        // Comes after the order test so that the last pair is checked too. The limit on x ends the
        // loop after at most 40000 steps for a curve that never reaches mass 5000.
        if (a >= 5000.0 || x >= 4000000.0) return true;
    }
}

}  // namespace vexo::algorithm::lcms_calibration
