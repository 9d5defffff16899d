/*
 * Reads and writes the main calibration constants of a transformator through its
 * functional-constants object. The overload chosen by the argument count decides which interface
 * is required: five values need the TOF2 functional, three need the TOF1 one. Each method first
 * obtains that typed view from a shared helper, which throws on a mismatch, and only then touches
 * any constant.
 */
#include <vexo/calibration/transformation/CalibrationTOFUtilities.hpp>

#include <vexo/diag/stack_trace.hpp>

#include <stdexcept>
#include <string>

namespace vexo::calibration::Utilities {

namespace {
// Casts the transformator's functional constants to interface I. A null transformator, missing
// constants and constants of another type all end in the same empty pointer, and so in one
// invalid_argument carrying the caller's message. Callers can therefore use the result, and the
// transformator itself, without further null checks.
template <class I>
boost::shared_ptr<I> functionalAs(const ICalibrationTransformatorPtr& t, const std::string& message) {
    auto typed = t ? boost::dynamic_pointer_cast<I>(t->GetFunctionalConstants()) : boost::shared_ptr<I>();
    if (!typed) VEXO_THROW(std::invalid_argument(message));
    return typed;
}
}  // namespace

void CalibrationTOFUtilities::GetMainCalibConstants(ICalibrationTransformatorPtr transformer, double& c0, double& c1,
                                                    double& c2, double& c3, double& dm) const {
    // The check runs before the first assignment, so when it throws the caller's five output
    // variables keep their old values.
    auto f = functionalAs<ICalibrationConstantsFunctionalTOF2>(
        transformer,
        "vexo::calibration::CalibrationTOFUtilities::GetMainCalibConstants(" + std::string(12, '\t') +
            "ICalibrationTransformatorPtr transformer, double & c0, double & c1, double & c2, double & c3, "
            "double & dm)\n: " +
            std::string(12, '\t') + "calibration transformer is not of type ICalibrationConstantsFunctionalTOF2Ptr.");
    c0 = f->GetC0();
    c1 = f->GetC1();
    c2 = f->GetC2();
    c3 = f->GetC3();
    // The fifth value, dm, is the functional's shift and not a further numbered coefficient.
    dm = f->GetShift();
}

void CalibrationTOFUtilities::GetMainCalibConstants(ICalibrationTransformatorPtr transformer, double& c0, double& c1,
                                                    double& c2) const {
    // Asks for TOF1, so a transformator whose constants implement only the TOF2 interface is
    // rejected here, even though that interface also offers c0, c1 and c2.
    auto f = functionalAs<ICalibrationConstantsFunctionalTOF1>(
        transformer,
        "vexo::calibration::CalibrationTOFUtilities::GetMainCalibConstants( " + std::string(5, '\t') +
            "ICalibrationTransformatorPtr transformer, double & c0, double & c1, double & c2)\n: calibration "
            "transformer is not of type ICalibrationConstantsFunctionalTOF1Ptr");
    c0 = f->GetC0();
    c1 = f->GetC1();
    c2 = f->GetC2();
}

void CalibrationTOFUtilities::SetMainCalibConstants(ICalibrationTransformatorPtr transformer, double c0, double c1,
                                                    double c2, double c3, double dm) const {
    // A wrong type throws before any setter runs, so a failed call leaves the existing constants
    // as they were.
    auto f = functionalAs<ICalibrationConstantsFunctionalTOF2>(
        transformer,
        "vexo::calibration::CalibrationTOFUtilities::SetMainCalibConstants(ICalibrationTransformatorPtr transformer, "
        "double c0, double c1, double c2, double c3, double dm)\n: calibration transformer not of type "
        "ICalibrationConstantsFunctionalTOF2Ptr.");
    f->SetC0(c0);
    f->SetC1(c1);
    f->SetC2(c2);
    f->SetC3(c3);
    f->SetShift(dm);
    // The setters above changed the object obtained from the transformator; handing it back makes
    // the transformator take the new values through its own setter. Keep this last, so that it
    // receives the complete set and not a partly updated one.
    transformer->SetFunctionalConstants(f);
}

void CalibrationTOFUtilities::SetMainCalibConstants(ICalibrationTransformatorPtr transformer, double c0, double c1,
                                                    double c2) const {
    auto f = functionalAs<ICalibrationConstantsFunctionalTOF1>(
        transformer,
        "vexo::calibration::CalibrationTOFUtilities::SetMainCalibConstants(ICalibrationTransformatorPtr transformer, "
        "double c0, double c1, double c2)\n: calibration transformer not of type "
        "ICalibrationConstantsFunctionalTOF1Ptr.");
    f->SetC0(c0);
    f->SetC1(c1);
    f->SetC2(c2);
    // Same closing step as in the five-value overload, and transformer cannot be null here because
    // functionalAs would already have thrown.
    transformer->SetFunctionalConstants(f);
}

}  // namespace vexo::calibration::Utilities
