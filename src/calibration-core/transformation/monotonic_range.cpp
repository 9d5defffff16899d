/*
 * Finds the range of m around m0 on which a polynomial in sqrt(m + shift) is monotonic, by
 * searching in x = sqrt(m + shift) and mapping both ends back with x * x - shift.
 */
#include <vexo/calibration/transformation/monotonic_range.hpp>

#include <vexo/diag/stack_trace.hpp>
#include <vexo/logging/logger.hpp>
#include <vexo/math/polynomials.hpp>

#include <cmath>
#include <stdexcept>

namespace vexo::calibration {

std::pair<double, double> monotonicPolyShiftedSqrtRange(const vigra::Polynomial<double>& polynomial, double m0,
                                                        double shift) {
    const auto logger = logging::Logger::getLogger("vexo.calibration_core.monotonicPolySqrtRange");
    if (m0 + shift < 0) {
        VEXO_THROW(std::runtime_error("Mass->time mapping not defined for specified value of 'm0'"));
    }
    const std::pair<double, double> s = math::monotonicPolyRange(polynomial, std::sqrt(m0 + shift));
    VEXO_LOG_TRACE(logger) << "Calculated monotonic x range is: [" << s.first << "," << s.second << "]";
    // A square root is not negative, so a negative end is cut to 0 before squaring. With shift 1,
    // an end of -2 would otherwise give 3 instead of -1.
    const double low = s.first < 0 ? 0.0 : s.first;
    const double lower = low * low - shift;
    const double upper = s.second * s.second - shift;
    VEXO_LOG_TRACE(logger) << "Calculated monotonic mass range is: [" << lower << "," << upper << "]";
    return {lower, upper};
}

}  // namespace vexo::calibration
