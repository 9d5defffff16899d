/*
 * Copies calibration constants into the policies that convert raw values, and holds the error
 * helpers for them. The two UpdatePhysicalConstants methods downcast the general constants pointer
 * and throw before changing a member if the type does not fit, while the FTMS adjustment ignores
 * other types.
 */
#include <vexo/calibration/transformation/policies/RawIndexPolicies.hpp>
#include <vexo/calibration/transformation/policies/RawMassPolicies.hpp>

#include <vexo/diag/stack_trace.hpp>

#include <stdexcept>
#include <string>

namespace vexo::calibration::Transformation {

namespace detail {

void throwMissingView(const char* policy, const char* view) {
    VEXO_THROW(
        std::invalid_argument(std::string("vexo::calibration::Transformation::") + policy +
                              "::UpdateFunctionalConstants(const ICalibrationConstantsFunctionalPtr funConsts):\n" +
                              std::string(13, '\t') + "funConsts is not of type " + view + "."));
}

void throwComplexSolution() {
    throw std::logic_error("complex valued solution in computation due to invalid calibration constants/value range");
}

// Solves a * x + k = 0 for a rising line only: a = 2 and k = -6 give 3. A falling line has its own
// error, and whatever passes both tests, such as a = 0, has no single solution and is reported as
// constant.
double solveFlippedContinuedQuadraticEquationDegenerate(double a, double k) {
    if (a > 0) return -(k / a);
    if (a < 0) VEXO_THROW(std::runtime_error("Case b*x + c with negative slope."));
    VEXO_THROW(std::runtime_error("Polynomial is constant."));
}

}  // namespace detail

void RILinear::UpdatePhysicalConstants(const ICalibrationConstantsPhysicalPtr& physical) {
    auto linear = boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalLinear>(physical);
    if (!linear) {
        VEXO_THROW(std::invalid_argument(
            "vexo::calibration::Transformation::RILinear::UpdatePhysicalConstants(const "
            "ICalibrationConstantsPhysicalPtr "
            "funConsts):\n" +
            std::string(13, '\t') + "funConsts is not of type ICalibrationConstantsPhysicalLinearPtr."));
    }
    // Both values are fetched before either member is written, so a getter that throws cannot
    // leave a mixed pair behind.
    const double a0 = linear->GetA0();
    const double a1 = linear->GetA1();
    a0_ = a0;
    a1_ = a1;
}

void FTMSIndexChecker::UpdatePhysicalConstants(const ICalibrationConstantsPhysicalPtr& physical) {
    auto ftms = boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalFTMS>(physical);
    if (!ftms) {
        VEXO_THROW(std::logic_error(
            "vexo::calibration::Transformation::FTMSIndexChecker::UpdatePhysicalConstants("
            "ICalibrationConstantsPhysicalPtr "
            "physConsts): This function can only be used with ICalibrationConstantsPhysicalFTMSPtr objects."));
    }
    n_ = static_cast<double>(ftms->GetSize());
}

void ConstantsSettingAdjustForFTMS::Apply(const ICalibrationConstantsFunctionalPtr& functional,
                                          const ICalibrationConstantsPhysicalPtr& physical) {
    auto f = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalFTMS>(functional);
    auto p = boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalFTMS>(physical);
    // Other constant types have no modes to carry over, so a failed cast on either side, including
    // a null pointer, leaves the physical constants as they were.
    if (!f || !p) return;
    p->SetFtmsRawMode(f->GetFtmsRawMode());
    p->SetCalibMode(f->GetCalibMode());
}

}  // namespace vexo::calibration::Transformation
