/*
 * Least-squares fits, and the refit of an ICR transformator from calibrant lists that builds on
 * them. recalibrateIcr copies the functional constants of the given transformator, reads them into
 * q2, q0 and q1, lets the mode change these numbers and builds a new transformator from the
 * result. Modes 3 and 23 go through calibrateIcr, which fits raw values against 1/mass with
 * linearRegression or math::quadraticRegression; modes 8 and 9 correct the present constants by a
 * mean deviation. Mismatched lengths, unsupported modes and unsupported constants throw, whereas a
 * numerical failure gives a null pointer.
 */
#include <vexo/calibration/calibration/Regression.hpp>

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/diag/stack_trace.hpp>
#include <vexo/logging/logger.hpp>

#include <boost/throw_exception.hpp>

#include <iostream>

namespace vexo::calibration::detail {
// The regressions report function, file and line, without a stack trace.
template <class E>
[[noreturn]] void throwPlain(const E& e, const char* function, int line) {
    // Function and line are handed in by the caller, because the same macros expanded here would
    // name this helper.
    boost::throw_exception(e, boost::source_location(__FILE__, static_cast<boost::uint_least32_t>(line), function));
}
}  // namespace vexo::calibration::detail

namespace vexo::calibration {

// Solves the normal equations of y = intercept + slope * x in closed form. For x = 1, 2, 3 and y =
// 3, 5, 7 the sums are 6, 15, 14 and 34, so d = 42 - 36 = 6, the intercept is (210 - 204) / 6 = 1
// and the slope (102 - 90) / 6 = 2.
bool linearRegression(std::vector<double> x, std::vector<double> y, double* intercept, double* slope) {
    if (x.size() != y.size()) {
        detail::throwPlain(
            std::runtime_error(std::string(detail::kRegressionHeader) + " linearRegression: x.size() != y.size()"),
            BOOST_CURRENT_FUNCTION, __LINE__);
    }
    const double n = static_cast<double>(x.size());
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double d = n * sxx - sx * sx;
    // No point or a single point makes d zero, and so do equal x values in exact arithmetic. Both
    // outputs are then overwritten with zero before false is returned.
    if (d == 0.0) {
        *intercept = 0.0;
        *slope = 0.0;
        std::cerr << detail::kRegressionHeader << " linearRegression: coefficients ill-defined." << std::endl;
        return false;
    }
    *intercept = (sxx * sy - sxy * sx) / d;
    *slope = (n * sxy - sy * sx) / d;
    return true;
}

// Fits raw = c + q1/m, or with quadratic set raw = q0 + q1/m + q2/m^2. When false comes back the
// fit has already zeroed its outputs, so the old coefficients are lost and the caller must drop
// them.
bool calibrateIcr(bool quadratic, const std::vector<double>& rawValues, const std::vector<double>& referenceMasses,
                  double& q2, double& q0, double& q1, bool& flag) {
    if (rawValues.size() != referenceMasses.size()) {
        VEXO_THROW(std::invalid_argument("Vectors must have same length."));
    }
    std::vector<double> x(referenceMasses.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 1.0 / referenceMasses[i];
    if (quadratic) {
        if (x.size() < 3) {
            VEXO_THROW(std::out_of_range(
                "calibrateIcr: Not enough points selected to perform calibration. cal3 method requires at least 3 "
                "points."));
        }
        // Lengths and point count are checked above, so what the regression still throws here is
        // an ill-defined fit, reported as false just as in the linear branch.
        try {
            math::quadraticRegression(x, rawValues, &q0, &q1, &q2);
        } catch (const std::exception&) {
            return false;
        }
    } else {
        if (x.size() < 2) {
            VEXO_THROW(std::out_of_range(
                "calibrateIcr: Not enough points selected to perform calibration. cal2 method requires at least 2 "
                "points."));
        }
        if (!linearRegression(x, rawValues, &q0, &q1)) return false;
        // The linear model is kept as raw = q1/m - q0, hence the sign change: an intercept of 5
        // leaves here as q0 = -5. The quadratic branch keeps the sign of its constant term.
        q0 = -q0;
        q2 = 0.0;
    }
    flag = false;
    return true;
}

boost::shared_ptr<ICalibrationTransformator> recalibrateIcr(const ICalibrationTransformator& transformator,
                                                            const std::vector<double>& rawValues,
                                                            const std::vector<double>& referenceMasses,
                                                            ICalibrationMode::ModeId mode) {
    const logging::Logger logger = logging::Logger::getLogger("vexo.calibration-core.recalibrateIcr");
    const auto given =
        boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalFTMS>(transformator.GetFunctionalConstants());
    if (!given) {
        VEXO_THROW(std::invalid_argument("Not an ICR transformator."));
    }
    // The setters below write into these constants, so they work on a clone and leave the given
    // transformator as it was.
    const boost::shared_ptr<ICalibrationConstantsFunctionalFTMS> constants = cloneShared(given);
    const auto ftms04 = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalFTMS04>(constants);
    const auto ftms1356 = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalFTMS1356>(constants);
    if (!ftms04 && !ftms1356) {
        VEXO_THROW(std::invalid_argument("Expected an ICR transformator with CalibMode 0, 1, 4 or 5."));
    }
    double q2 = 0.0, q0 = 0.0, q1 = 0.0;
    bool flag = false;
    if (ftms04) {
        q0 = ftms04->GetBeta();
        q1 = ftms04->GetFreqHigh();
    } else {
        q2 = ftms1356->GetAlpha();
        q0 = ftms1356->GetBeta();
        q1 = ftms1356->GetFreqHigh();
        flag = ftms1356->IsFtmsFlagSet();
    }

    const int id = static_cast<int>(mode);
    bool ok = true;
    // ModeId has no named values, so the cases are written as plain numbers.
    switch (id) {
        case 3: ok = calibrateIcr(false, rawValues, referenceMasses, q2, q0, q1, flag); break;
        case 23: ok = calibrateIcr(true, rawValues, referenceMasses, q2, q0, q1, flag); break;
        case 8: {
            if (rawValues.size() != referenceMasses.size()) {
                VEXO_THROW(std::invalid_argument("Vectors must have same length."));
            }
            std::vector<double> computed;
            transformator.RawToMass(rawValues, computed);
            double sum = 0.0;
            std::size_t count = 0;
            for (std::size_t i = 0; i < computed.size(); ++i) {
                // Computed masses at or near zero are skipped, since the deviation is relative and
                // divides by them. If none remains, count stays 0 and the refit fails instead of
                // dividing by zero.
                if (computed[i] > 1e-10) {
                    sum += (referenceMasses[i] - computed[i]) / computed[i];
                    ++count;
                }
            }
            if (count == 0) {
                ok = false;
                break;
            }
            // The mean relative mass error: a reference of 1000.01 against a computed 1000 gives a
            // = 0.00001. The mass-dependent terms are scaled by 1 + a, and q0 stays.
            const double a = (sum * 1000000.0 / static_cast<double>(count)) / 1000000.0;
            q2 *= 1.0 + a;
            q1 *= 1.0 + a;
            break;
        }
        case 9: {
            if (rawValues.size() != referenceMasses.size()) {
                VEXO_THROW(std::invalid_argument("Vectors must have same length."));
            }
            // Without calibrants the mean below would divide by zero.
            if (referenceMasses.empty()) {
                ok = false;
                break;
            }
            std::vector<double> computed;
            transformator.MassToRaw(referenceMasses, computed);
            double sum = 0.0;
            for (std::size_t i = 0; i < computed.size(); ++i) sum += rawValues[i] - computed[i];
            // The mean of measured minus computed raw values; residuals of 2 and 4 give 3. It
            // moves the constant term alone, so one calibrant is enough and q1 and q2 are kept.
            const double delta = sum / static_cast<double>(computed.size());
            if (ftms1356 && std::abs(q2) > 1e-32) {
                q0 += delta;
            } else {
                q0 -= delta;
            }
            break;
        }
        default: VEXO_THROW(std::invalid_argument("Unsupported ICalibrationMode::ModeId: " + std::to_string(id)));
    }
    if (!ok) {
        VEXO_LOG_ERROR(logger) << "Numerical problems while recalibrating. Returning nullptr.";
        return {};
    }

    ICalibrationConstantsFunctionalPtr result;
    // FTMS04 constants have no place for the quadratic term, so mode 23 turns them into FTMS1356
    // constants: calibration mode 0 becomes 1, and the other one becomes 5. The raw mode is
    // carried over.
    if (ftms04 && id == 23) {
        auto converted =
            makeConstantsFunctionalFTMS1356(q2, q0, q1, ftms04->GetCalibMode() != 0 ? 5 : 1, ftms04->GetFtmsRawMode());
        converted->SetQuadraticFlag(flag);
        result = converted;
    } else if (ftms04) {
        ftms04->SetBeta(q0);
        ftms04->SetFreqHigh(q1);
        result = ftms04;
    } else {
        ftms1356->SetAlpha(q2);
        // Undoes the sign change calibrateIcr made in the linear fit. An intercept of 5 arrives as
        // q0 = -5 and is stored as beta = 5 here, while the FTMS04 branch above stores -5.
        ftms1356->SetBeta(id == 3 ? -q0 : q0);
        ftms1356->SetFreqHigh(q1);
        ftms1356->SetQuadraticFlag(flag);
        result = ftms1356;
    }
    Transformation::CalibrationTransformatorFactory factory;
    return factory.createTransformatorIcr(result, transformator.GetPhysicalConstants());
}

}  // namespace vexo::calibration

namespace vexo::math {

// Fits y = c0 + c1 x + c2 x^2 by eliminating the normal equations step by step. Unequal lengths
// throw with the outputs untouched; too few points or a zero denominator set all three to zero
// before throwing.
void quadraticRegression(const std::vector<double>& x, const std::vector<double>& y, double* c0, double* c1,
                         double* c2) {
    if (x.size() != y.size()) {
        vexo::calibration::detail::throwPlain(std::invalid_argument("quadraticRegression: x.size() != y.size()"),
                                              BOOST_CURRENT_FUNCTION, __LINE__);
    }
    auto zero = [&] { *c0 = *c1 = *c2 = 0.0; };
    if (x.size() < 3) {
        zero();
        vexo::calibration::detail::throwPlain(std::invalid_argument("quadraticRegression: x.size() must be >= 3"),
                                              BOOST_CURRENT_FUNCTION, __LINE__);
    }
    const double n = static_cast<double>(x.size());
    double sx = 0, sxx = 0, sxxx = 0, sxxxx = 0, sy = 0, sxy = 0, sxxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double xi = x[i], x2 = xi * xi;
        sx += xi;
        sxx += x2;
        sxxx += x2 * xi;
        sxxxx += x2 * x2;
        sy += y[i];
        sxy += xi * y[i];
        sxxy += x2 * y[i];
    }
    const double e = n * sxx - sx * sx;
    if (e == 0.0) {
        zero();
        vexo::calibration::detail::throwPlain(std::runtime_error("quadraticRegression: coefficients ill-defined"),
                                              BOOST_CURRENT_FUNCTION, __LINE__);
    }
    // b is the slope of the plain linear fit, and g carries the influence of c2 on c1. For x = 0,
    // 1, 2 and y = 0, 1, 4: e = 6, b = 2, f = 12, g = -2 and d = 2, which gives c2 = (26 - 24) / 2
    // = 1, c1 = 0 and c0 = 0.
    const double b = (n * sxy - sy * sx) / e;
    const double f = n * sxxx - sxx * sx;
    const double g = -f / e;
    const double d = f * g + (n * sxxxx - sxx * sxx);
    // Three points are not enough if they share x values: 0, 1, 1 passes the test on e with 2, but
    // gives f = 2 and d = -2 + 2 = 0.
    if (d == 0.0) {
        zero();
        vexo::calibration::detail::throwPlain(std::runtime_error("quadraticRegression: coefficients ill-defined"),
                                              BOOST_CURRENT_FUNCTION, __LINE__);
    }
    *c2 = ((n * sxxy - sy * sxx) - f * b) / d;
    *c1 = *c2 * g + b;
    *c0 = (sy - *c1 * sx - *c2 * sxx) / n;
}

}  // namespace vexo::math
