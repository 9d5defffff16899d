/*
 * Forwards to a wrapped transformator and throws when none is set or when it lacks the
 * serialization interface. The wrapped object is reached through inner() and innerSerialization(),
 * which keep the null and interface checks in one place.
 */
#include <vexo/calibration/transformation/TransformatorDecorator.hpp>

#include <vexo/calibration/transformation/Transformator.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <stdexcept>

namespace vexo::calibration::Transformation {

const ICalibrationTransformatorPtr& TransformatorDecorator::inner() const {
    if (!decorated_) {
        VEXO_THROW(std::logic_error("TransformatorDecorator: no decorated transformator has been set"));
    }
    return decorated_;
}

const ICalibrationSerializationTransformators& TransformatorDecorator::innerSerialization() const {
    const auto* s = dynamic_cast<const ICalibrationSerializationTransformators*>(inner().get());
    if (s == nullptr) {
        VEXO_THROW(std::invalid_argument("remaining transformer does not offer serialization interface"));
    }
    return *s;
}

// Nested decorators pass the call inwards until a transformator that is no decorator answers with
// its own mode.
int TransformatorDecorator::GetInnermostCalibrationMode() const {
    const auto* decorator = dynamic_cast<const ICalibrationTransformatorDecorator*>(inner().get());
    if (decorator != nullptr) return decorator->GetInnermostCalibrationMode();
    return inner()->GetCalibrationMode();
}

void TransformatorDecorator::SetInnermostCalibrationMode(int mode) {
    auto* decorator = dynamic_cast<ICalibrationTransformatorDecorator*>(inner().get());
    if (decorator != nullptr) return decorator->SetInnermostCalibrationMode(mode);
    inner()->SetCalibrationMode(mode);
}

// Hands over *this and not inner(), so the width goes through the decorator's own conversions,
// including what it adds to the wrapped ones.
double TransformatorDecorator::DIndexWidthToMassWidth(double mass, double width) const {
    return detail::dindexWidthToMassWidth(*this, mass, width);
}
double TransformatorDecorator::MassWidthToIndexWidth(double mass, double width) const {
    return detail::massWidthToIndexWidth(*this, mass, width);
}

}  // namespace vexo::calibration::Transformation
