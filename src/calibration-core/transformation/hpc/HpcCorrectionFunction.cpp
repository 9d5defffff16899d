/*
 * Builds a correction function for the range lo to hi when constructed, throwing if Init does not
 * return 1, and then stores the polynomial's values at both limits; an empty coefficient list is
 * held as a single zero.
 */
#include <vexo/calibration/transformation/hpc/HpcCorrectionFunction.hpp>

#include <vexo/diag/stack_trace.hpp>

#include <stdexcept>

namespace vexo::calibration::Transformation {

HpcCorrectionFunction::HpcCorrectionFunction(const std::vector<double>& coefficients, double lo, double hi, double k)
    : a_(coefficients.empty() ? std::vector<double>{0.0} : coefficients), lo_(lo), hi_(hi), k_(k) {
    if (function_.Init(9, {lo, hi, k}, coefficients) != 1) {
        VEXO_THROW(std::runtime_error("HpcCorrectionFunction: the correction function could not be built"));
    }
    pLo_ = polynomial(lo_);
    pHi_ = polynomial(hi_);
}

}  // namespace vexo::calibration::Transformation
