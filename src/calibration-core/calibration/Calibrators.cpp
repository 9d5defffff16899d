/*
 * Computes the constants of mass calibration curves for TOF1, TOF2 and HPC models. Calibrate()
 * takes start values from the data, lets the mode id choose a fit of the raw values over the
 * square roots of the masses, and builds a transformator from the result. Recalibrate() starts
 * from an existing transformator and supports fewer modes. Inside the fits the slope is the
 * working value k1, while the constants store c1 = 1e12 / k1². The TOF results pass a monotonicity
 * check before they are returned; HPC runs the TOF1 fit first and puts a polynomial on top.
 */
#include <vexo/calibration/calibration/Calibrators.hpp>

#include <vexo/calibration/calibration/FitProcedures.hpp>
#include <vexo/calibration/calibration/HPCPolynomial.hpp>
#include <vexo/calibration/calibration/ShiftFit.hpp>
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>
#include <vexo/calibration/utilities/VectorSerialization.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <cmath>
#include <limits>
#include <numeric>

namespace vexo::calibration {

namespace {

// Marked noreturn so that functions with a return value can end in this call without a return
// statement.
[[noreturn]] void throwNotSupported() {
    VEXO_THROW(std::runtime_error("Recalibration not supported by this calibrator."));
}

[[noreturn]] void throwModeNotSupported() { VEXO_THROW(std::runtime_error("Recalibration mode not supported.")); }

/// The stored c1 for a working k1: 0 for a vanishing slope, the start value when k1 was not touched.
double storedC1(double k1, double k1Start, double c1Start) {
    // Comes before the sign check, so a tiny negative slope such as -1e-9 counts as zero and does
    // not throw.
    if (std::fabs(k1) <= 1e-8) return 0.0;
    if (k1 < 0.0) VEXO_THROW(std::runtime_error("Fit resulted in negative c1 coefficient."));
    // Returning the start value itself keeps c1 bit for bit when the fit left the slope alone;
    // going through the square root and back could change the last digits.
    if (k1 == k1Start) return c1Start;
    // Example: a slope of 200 gives 1e12 / 40000 = 2.5e7.
    return 1e12 / (k1 * k1);
}

double mean(const std::vector<double>& v) {
    return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

void checkEqualLengths(const std::vector<double>& masses, const std::vector<double>& raws) {
    if (masses.size() != raws.size()) {
        VEXO_THROW(std::invalid_argument("unequal number of reference masses and raw values"));
    }
}

/// Quadratic regression from three calibrants on, else a straight line.
void fitByRegression(double& c0, double& k1, double& c2, const std::vector<double>& x, const std::vector<double>& y) {
    // Three points are the least that determine offset, slope and quadratic term.
    if (x.size() >= 3) {
        Calibration::fitQuadraticByRegression(c0, k1, c2, x, y);
    } else {
        Calibration::fitLineByRegression(c0, k1, c2, x, y);
    }
}

/// Scales the slope by the ratio of the measured to the computed mean raw value.
void scaleSlope(double& slope, const std::vector<double>& masses, const std::vector<double>& raws,
                const ICalibrationTransformator& transformator) {
    // Example: if the measured raw values average 1010 and the computed ones 1000, the slope grows
    // by the factor 1.01. Only the means count, so single calibrants are not weighted.
    std::vector<double> computed;
    transformator.MassToRaw(masses, computed);
    slope *= mean(raws) / mean(computed);
}

// A null pointer fails the cast as well and ends in the same exception.
boost::shared_ptr<ICalibrationDataTOF> tofData(const boost::shared_ptr<ICalibrationData>& data) {
    auto tof = boost::dynamic_pointer_cast<ICalibrationDataTOF>(data);
    if (!tof) VEXO_THROW(std::invalid_argument("Expected ICalibrationDataTOF."));
    return tof;
}

}  // namespace

// Default for calibrators that do not override it; recalibration is an optional ability.
boost::shared_ptr<ICalibrationTransformator> ICalibrator::Recalibrate(const ICalibrationTransformator&,
                                                                      const std::vector<double>&,
                                                                      const std::vector<double>&,
                                                                      ICalibrationMode::ModeId) const {
    throwNotSupported();
}

// Throws like Recalibrate() above, so a calibrator without recalibration gives no count either.
std::uint64_t ICalibrator::getMinNumCalibrantsForFullRecal(ICalibrationMode::ModeId) const { throwNotSupported(); }

namespace Calibration {

// ---------------------------------------------------------------- TOF1

CalibratorTOF::CalibratorTOF() : factory_(makeCalibrationTransformatorFactory()) {}

// tofData() comes first, so the data pointer is known to be valid and of the right type when it is
// used below. The new curve is checked against the calibrants it was fitted to.
boost::shared_ptr<ICalibrationTransformator> CalibratorTOF::Calibrate(boost::shared_ptr<ICalibrationData> data,
                                                                      boost::shared_ptr<ICalibrationMode> mode) const {
    const auto functional = ComputeFunctionalCoefficients(tofData(data), mode);
    return returnTrafoIfMonotonic(factory_->createTransformator(functional, data->GetPhysicalConstants()),
                                  data->GetReferenceMasses());
}

// Turns calibrants into TOF1 constants. Coefficients that the chosen mode does not fit keep their
// start values, or 0 without start constants.
ICalibrationConstantsFunctionalPtr CalibratorTOF::ComputeFunctionalCoefficients(
    boost::shared_ptr<ICalibrationDataTOF> data, boost::shared_ptr<ICalibrationMode> mode) const {
    // Null when the data has no functional constants or has them for another model; the fit then
    // starts from zeros.
    const auto start = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(data->GetFunctionalConstants());
    double c0 = 0.0, k1 = 0.0, c2 = 0.0, c3 = 0.0, c1Start = 0.0;
    if (start) {
        c0 = start->GetC0();
        k1 = start->GetA1();
        c2 = start->GetC2();
        c1Start = start->GetC1();
    }
    // Kept so that storedC1() can tell whether the fit touched the slope.
    const double k1Start = k1;
    const std::vector<double> y = data->GetRawValues();
    const std::vector<double> m = data->GetReferenceMasses();
    // Must come before the square roots, because it refuses negative masses.
    ValidateData(m, y, mode);
    // The fits work on the square root of the mass. The TOF1 model has no shift, hence the 0.0.
    const std::vector<double> x = detail::sqrtVector(m, 0.0);
    const std::size_t n = m.size();

    const int id = mode->GetModeID();
    switch (id) {
        case 1: fitOffsetOnly(2, c0, k1, c2, c3, x, y); break;
        case 2: fitSlopeOnly(false, c0, k1, c2, c3, x, y); break;
        // Modes 3 and 11 are the same line fit here; CalibratorTOF2 treats them differently.
        case 3:
        case 11: fitLine(c0, k1, c2, x, y); break;
        case 4:
            // The robust variant is used from ten calibrants on; nine still go through the
            // ordinary quadratic fit.
            if (n >= 10) {
                fitQuadraticRobust(c0, k1, c2, x, y);
            } else {
                fitQuadratic(c0, k1, c2, x, y);
            }
            break;
        case 5: fitQuadraticStepwise(c0, k1, c2, x, y); break;
        case 6:
        case 22: fitQuadratic(c0, k1, c2, x, y); break;
        case 7: fitSlopeAndQuadratic(c0, k1, c2, x, y); break;
        case 12:
        case 13:
            // Both modes correct an existing curve and so depend on start constants. Without them
            // no fit takes place.
            if (start) {
                // The curve before the correction, built with the delay and timebase of the new
                // data so that its raw values are comparable with the measured ones.
                const auto current = factory_->createTransformator(
                    start, makeConstantsPhysicalTOF(data->GetTimeDelay(), data->GetTimeBase()));
                if (id == 12) {
                    // Mode 12 moves the offset only and mode 13 the slope only; the other
                    // coefficients stay as they were.
                    adjustOffset(c0, m, y, *current);
                } else {
                    adjustSlope(k1, m, y, *current);
                }
            }
            break;
        case 19: fitByRegression(c0, k1, c2, x, y); break;
        // Some ids that CalibrationMode accepts end here, for example 14 and 18, which need the
        // shift of the TOF2 model.
        default:
            VEXO_THROW(std::runtime_error(
                "Vexo::CCO::Calibration::CalibratorTOF::ComputeFunctionalCoefficients: Unknown calibration mode"));
    }
    const double c1 = storedC1(k1, k1Start, c1Start);
    // The mode id is stored with the constants. The cubic value c3 is left out, as TOF1 has no
    // place for it.
    return makeConstantsFunctionalTOF1(c0, c1, c2, id);
}

// Adjusts the constants of an existing transformator to new calibrants and returns a new
// transformator.
boost::shared_ptr<ICalibrationTransformator> CalibratorTOF::Recalibrate(const ICalibrationTransformator& transformator,
                                                                        const std::vector<double>& referenceMasses,
                                                                        const std::vector<double>& rawValues,
                                                                        ICalibrationMode::ModeId mode) const {
    // Works on a clone, so the setters below do not alter the transformator passed in. The cast
    // gives null for constants of another model.
    const auto constants = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(
        cloneShared(transformator.GetFunctionalConstants()));
    if (!constants) VEXO_THROW(std::runtime_error("Expected TOF1 functional constants."));
    // Masses and raw values are paired by index, so the lengths must agree before any fit.
    checkEqualLengths(referenceMasses, rawValues);
    const std::vector<double>& m = referenceMasses;
    const std::vector<double>& y = rawValues;
    double c0 = constants->GetC0(), c2 = constants->GetC2(), c3 = 0.0;
    // The inverse of the conversion at the end: c1 = 2.5e7 gives sqrt(40000) = 200. It needs a
    // positive c1.
    double k1 = std::sqrt(1e12 / constants->GetC1());
    const std::vector<double> x = detail::sqrtVector(m, 0.0);
    switch (static_cast<int>(mode)) {
        case 2: fitSlopeOnly(false, c0, k1, c2, c3, x, y); break;
        case 3:
            fitOffsetAndSlope(2, c0, k1, c2, c3, x, y);
            c3 = 0.0;
            break;
        case 6: fitQuadratic(c0, k1, c2, x, y); break;
        case 11: fitLine(c0, k1, c2, x, y); break;
        // The transformator passed in is itself the current curve, so none has to be built as in
        // ComputeFunctionalCoefficients().
        case 12: adjustOffset(c0, m, y, transformator); break;
        // Scales by the ratio of the means, whereas the same mode in
        // ComputeFunctionalCoefficients() uses adjustSlope().
        case 13: scaleSlope(k1, m, y, transformator); break;
        default: throwModeNotSupported();
    }
    // Has to be tested here, because squaring the slope in the next step would hide the sign.
    if (k1 < 0.0) VEXO_THROW(std::runtime_error("Fit resulted in negative c1 coefficient."));
    constants->SetC0(c0);
    constants->SetC1(1e12 / (k1 * k1));
    constants->SetC2(c2);
    return returnTrafoIfMonotonic(factory_->createTransformatorTof(constants, transformator.GetPhysicalConstants()), m);
}

// Tells from how many calibrants on a mode can be refitted completely. Modes without an entry
// throw, even some that Recalibrate() accepts, such as 3 and 12.
std::uint64_t CalibratorTOF::getMinNumCalibrantsForFullRecal(ICalibrationMode::ModeId mode) const {
    switch (static_cast<int>(mode)) {
        // The largest possible number serves as "never": a fit of the slope alone is no full
        // recalibration, however many calibrants there are.
        case 2: return std::numeric_limits<std::uint64_t>::max();
        // One calibrant for each fitted coefficient: three for the quadratic curve and two for the
        // line.
        case 6: return 3;
        case 11: return 2;
        default: throwModeNotSupported();
    }
}

// ---------------------------------------------------------------- TOF2

CalibratorTOF2::CalibratorTOF2() : factory_(makeCalibrationTransformatorFactory()) {}

// Same sequence as in CalibratorTOF: type check, fit, new transformator, monotonicity check.
boost::shared_ptr<ICalibrationTransformator> CalibratorTOF2::Calibrate(boost::shared_ptr<ICalibrationData> data,
                                                                       boost::shared_ptr<ICalibrationMode> mode) const {
    const auto functional = ComputeFunctionalCoefficients(tofData(data), mode);
    return returnTrafoIfMonotonic(factory_->createTransformator(functional, data->GetPhysicalConstants()),
                                  data->GetReferenceMasses());
}

// Extends the TOF1 scheme by a cubic term c3, a mass shift c4 and weights. Which of them are
// fitted, kept or set to zero depends on the mode, so each case has to be read on its own.
ICalibrationConstantsFunctionalPtr CalibratorTOF2::ComputeFunctionalCoefficients(
    boost::shared_ptr<ICalibrationDataTOF> data, boost::shared_ptr<ICalibrationMode> mode) const {
    const auto start = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF2>(data->GetFunctionalConstants());
    double c0 = 0.0, k1 = 0.0, c2 = 0.0, c3 = 0.0, c4 = 0.0, c1Start = 0.0;
    if (start) {
        c0 = start->GetC0();
        k1 = start->GetA1();
        c2 = start->GetC2();
        c3 = start->GetC3();
        c4 = start->GetShift();
        c1Start = start->GetC1();
    }
    const double k1Start = k1;
    const std::vector<double> y = data->GetRawValues();
    const std::vector<double> m = data->GetReferenceMasses();
    const std::size_t n = m.size();
    std::vector<double> w = data->GetWeights();
    // No weights means equal weights of 1.0. Given weights must match the calibrants in number,
    // and this is checked even before the data itself.
    if (w.empty()) w.assign(n, 1.0);
    if (w.size() != n) VEXO_THROW(std::invalid_argument("Size of weights vector doesn't match."));
    ValidateData(m, y, mode);
    // The roots are taken with the shift of the start constants. The fits that change the shift
    // are therefore given the plain masses m instead of x.
    std::vector<double> x = detail::sqrtVector(m, c4);

    const int id = mode->GetModeID();
    // Built on demand, so missing start constants are an error only for modes that need the
    // present curve.
    auto currentTransformator = [&](ICalibrationConstantsPhysicalPtr physical) {
        if (!start) {
            VEXO_THROW(std::invalid_argument(
                "CalibratorTOF2::ComputeFunctionalCoefficients:: fails due to missing funcConsts"));
        }
        return factory_->createTransformator(start, physical);
    };
    switch (id) {
        case 1: fitOffsetOnly(3, c0, k1, c2, c3, x, y); break;
        case 2: fitSlopeOnly(true, c0, k1, c2, c3, x, y); break;
        // With fewer than three calibrants the first argument drops from 3 to 2.
        case 3: fitOffsetAndSlopeFreeCubic(n >= 3 ? 3 : 2, c0, k1, c2, c3, x, y); break;
        case 4:
            if (n >= 10) {
                fitQuadraticRobustHoldingCubic(c0, k1, c2, c3, x, y);
            } else {
                fitQuadraticHoldingCubic(c0, k1, c2, c3, x, y);
            }
            break;
        case 5: fitQuadraticStepwiseCubic(c0, k1, c2, c3, x, y); break;
        case 6:
            fitQuadraticHoldingCubic(c0, k1, c2, c3, x, y);
            c3 = 0.0;
            break;
        case 7: fitSlopeAndQuadraticCubic(c0, k1, c2, c3, x, y); break;
        case 11:
            // Cleared before the fit, so the straight line is not combined with a cubic term from
            // the start constants.
            c3 = 0.0;
            fitLine(c0, k1, c2, x, y);
            break;
        case 12:
            adjustOffset(c0, m, y,
                         *currentTransformator(makeConstantsPhysicalTOF(data->GetTimeDelay(), data->GetTimeBase())));
            break;
        case 13:
            adjustSlope(k1, m, y,
                        *currentTransformator(makeConstantsPhysicalTOF(data->GetTimeDelay(), data->GetTimeBase())));
            break;
        // Picks the richest model that the calibrants can determine: a line for up to two, a
        // quadratic for three, a quadratic with shift for four, and from five on also the cubic
        // term, which makes five coefficients.
        case 14:
            if (n <= 2) {
                c3 = 0.0;
                fitLineByRegression(c0, k1, c2, x, y);
            } else if (n == 3) {
                fitQuadraticByRegression(c0, k1, c2, x, y);
            } else if (n == 4) {
                fitShiftQuadratic(c0, k1, c2, c4, m, y, w);
            } else {
                fitShiftCubic(c0, k1, c2, c3, c4, m, y, w);
            }
            break;
        // The quadratic fit with shift regardless of the number of calibrants, in contrast to mode
        // 14.
        case 15:
            c3 = 0.0;
            fitWithShiftQuadratic(c0, k1, c2, c4, m, y, w);
            break;
        case 16: fitWithShift(c0, k1, c2, c3, c4, m, y, w); break;
        case 18:
            // Changes the shift only and does nothing without start constants. The curve is built
            // with the default physical constants, not with the delay and timebase of the data.
            if (start) adjustShift(c4, x, y, w, *currentTransformator(makeDefaultConstantsPhysicalTOF()));
            break;
        case 19: fitByRegression(c0, k1, c2, x, y); break;
        case 20:
            // Starts afresh without quadratic, cubic and shift. The roots must be computed again,
            // because x still contains the old shift.
            c2 = c3 = c4 = 0.0;
            x = detail::sqrtVector(m, 0.0);
            fitLine(c0, k1, c2, x, y);
            break;
        case 21: fitQuadraticUnshifted(c0, k1, c2, c3, c4, m, y); break;
        case 22:
            // The full fit has five coefficients, so below five calibrants just offset and slope
            // are adjusted. Recalibrate() draws the same line for this mode.
            if (n < 5) {
                fitOffsetAndSlope(3, c0, k1, c2, c3, x, y);
            } else {
                fitWithShift(c0, k1, c2, c3, c4, m, y, w);
            }
            break;
        // Ids such as 0 and 17 are valid modes but have no TOF2 fit. The exception type is
        // std::invalid_argument here, while CalibratorTOF throws std::runtime_error.
        default:
            VEXO_THROW(
                std::invalid_argument("CalibratorTOF2::ComputeFunctionalCoefficients: Unknown calibration mode (" +
                                      std::to_string(id) + ")"));
    }
    const double c1 = storedC1(k1, k1Start, c1Start);
    return makeConstantsFunctionalTOF2(c0, c1, c2, c3, c4, id);
}

// Counterpart of CalibratorTOF::Recalibrate() for constants with a cubic term and a shift; it also
// works on a clone and leaves its argument unchanged.
boost::shared_ptr<ICalibrationTransformator> CalibratorTOF2::Recalibrate(const ICalibrationTransformator& transformator,
                                                                         const std::vector<double>& referenceMasses,
                                                                         const std::vector<double>& rawValues,
                                                                         ICalibrationMode::ModeId mode) const {
    const auto constants = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF2>(
        cloneShared(transformator.GetFunctionalConstants()));
    if (!constants) VEXO_THROW(std::runtime_error("Expected TOF2 functional constants."));
    checkEqualLengths(referenceMasses, rawValues);
    const std::vector<double>& m = referenceMasses;
    const std::vector<double>& y = rawValues;
    double c0 = constants->GetC0(), c2 = constants->GetC2(), c3 = constants->GetC3(), c4 = constants->GetShift();
    double k1 = std::sqrt(1e12 / constants->GetC1());
    // Uses the current shift, so the fits of modes 2 and 3 stay consistent with the c4 that is
    // written back unchanged.
    const std::vector<double> x = detail::sqrtVector(m, c4);
    switch (static_cast<int>(mode)) {
        case 2: fitSlopeOnly(true, c0, k1, c2, c3, x, y); break;
        case 3: fitOffsetAndSlope(3, c0, k1, c2, c3, x, y); break;
        case 12: adjustOffset(c0, m, y, transformator); break;
        case 13: scaleSlope(k1, m, y, transformator); break;
        case 22: {
            // Too few calibrants for five coefficients, so the call is repeated with mode 3.
            // Nothing has been written to the clone yet, and the repeated call makes its own.
            if (m.size() < 5) return Recalibrate(transformator, m, y, static_cast<ICalibrationMode::ModeId>(3));
            // Recalibration receives no weights, so the calibrants all count the same.
            const std::vector<double> w(m.size(), 1.0);
            fitWithShift(c0, k1, c2, c3, c4, m, y, w);
            break;
        }
        default: throwModeNotSupported();
    }
    if (k1 < 0.0) VEXO_THROW(std::runtime_error("Fit resulted in negative c1 coefficient."));
    constants->SetC0(c0);
    constants->SetC1(1e12 / (k1 * k1));
    constants->SetC2(c2);
    constants->SetC3(c3);
    constants->SetShift(c4);
    return returnTrafoIfMonotonic(factory_->createTransformatorTof2(constants, transformator.GetPhysicalConstants()),
                                  m);
}

std::uint64_t CalibratorTOF2::getMinNumCalibrantsForFullRecal(ICalibrationMode::ModeId mode) const {
    switch (static_cast<int>(mode)) {
        case 2: return std::numeric_limits<std::uint64_t>::max();
        // Agrees with the limit in Recalibrate(): below five calibrants mode 22 falls back to
        // offset and slope.
        case 22: return 5;
        default: throwModeNotSupported();
    }
}

// ---------------------------------------------------------------- HPC

CalibratorHPC::CalibratorHPC() : factory_(makeCalibrationTransformatorFactory()) {}

// Fits a TOF1 curve, then a polynomial on top of it, and combines both. The mode argument is
// ignored, as the first step always uses mode 19.
boost::shared_ptr<ICalibrationTransformator> CalibratorHPC::Calibrate(boost::shared_ptr<ICalibrationData> data,
                                                                      boost::shared_ptr<ICalibrationMode>) const {
    const auto hpcData = boost::dynamic_pointer_cast<ICalibrationDataHPC>(data);
    if (!hpcData) VEXO_THROW(std::invalid_argument("Expected ICalibrationDataHPC."));

    // Mode 19 is a plain regression, quadratic from three calibrants on. The call also requires
    // the HPC data to be TOF data, and throws the monotonicity error if the curve is unusable.
    const auto tof = CalibratorTOF().Calibrate(data, makeCalibrationMode(19));
    const auto tofConstants =
        boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(tof->GetFunctionalConstants());
    if (!tofConstants) VEXO_THROW(std::runtime_error("Expected TOF1 functional constants."));
    // The same c0, c1 and c2 in the variant with temperature compensation, here with an empty list
    // of compensation coefficients.
    auto base = factory_->createTransformator(
        makeConstantsFunctionalTOF1TemperatureCompensation(tofConstants->GetC0(), tofConstants->GetC1(),
                                                           tofConstants->GetC2(), std::vector<double>()),
        data->GetPhysicalConstants());

    HPCPolynomial generator;
    // An order of 0 means that the generator keeps its own default.
    if (hpcData->GetPolynomialOrder() != 0) {
        const std::uint64_t order = hpcData->GetPolynomialOrder();
        // Limited before the conversion to a narrower type, which could otherwise turn a huge
        // value into a small one. An order of 5000 becomes 1000.
        generator.SetOrder(order > 1000u ? 1000u : static_cast<unsigned int>(order));
    }
    const std::vector<double> raws = data->GetRawValues();
    std::vector<boost::shared_ptr<ICalibrationTransformator>> spots{tof};
    std::string message;
    // The calibrants are passed as a single list of raw values, with the same constant for each of
    // them in the second list and the TOF1 curve as the matching transformator.
    generator.GenerateFromRawLists(HPCPolynomial::DEVICE_TOF, {raws}, {std::vector<double>(raws.size(), 1000000.0)},
                                   spots, data->GetReferenceMasses(), 0.0, message);

    double lowest = 0.0, highest = 0.0, c0 = 0.0, c2 = 0.0;
    int order = 0;
    std::vector<double> coefficients;
    generator.GetPolynomial(lowest, highest, order, coefficients);
    // The generator has its own offset and quadratic term that belong to the polynomial. They
    // replace those of the TOF1 fit below, while c1 is kept.
    generator.GetC0AndC2(c0, c2);
    const auto polynomial = makeCalibrationPolynomialHPC(coefficients, c0, c2, lowest, highest);

    // A clone, so that the constants held by the first base transformator are not changed.
    const auto constants =
        boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(cloneShared(base->GetFunctionalConstants()));
    constants->SetC0(c0);
    constants->SetC2(c2);
    // Rebuilt rather than updated in place: the factory picks the model that fits the new c2 (a base
    // built with c2 = 0 would otherwise keep ignoring the quadratic term).
    base = factory_->createTransformator(constants, data->GetPhysicalConstants());
    return makeTransformatorHPC(base, polynomial);
}

}  // namespace Calibration

boost::shared_ptr<ICalibrator> makeCalibratorTOF() {
    return boost::shared_ptr<ICalibrator>(new Calibration::CalibratorTOF());
}
boost::shared_ptr<ICalibrator> makeCalibratorTOF2() {
    return boost::shared_ptr<ICalibrator>(new Calibration::CalibratorTOF2());
}
boost::shared_ptr<ICalibrator> makeCalibratorHPC() {
    return boost::shared_ptr<ICalibrator>(new Calibration::CalibratorHPC());
}

// Picks the calibrator that matches the transformator's kind. The match matters because
// Recalibrate() casts the constants to the type of its own model and throws for others. Kinds
// other than 1 and 12 are refused, so an HPC calibrator has to be made directly.
boost::shared_ptr<ICalibrator> createCalibrator(const ICalibrationTransformator& transformator) {
    const int kind = transformator.GetTransformatorType();
    switch (kind) {
        case 1: return makeCalibratorTOF();
        case 12: return makeCalibratorTOF2();
        default:
            VEXO_THROW(std::invalid_argument("createCalibrator: a calibrator for transformator kind " +
                                             std::to_string(kind) + " is not implemented"));
    }
}

}  // namespace vexo::calibration
