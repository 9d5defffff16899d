#include <vexo/calibration/transformation/TransformatorDecorator.hpp>

#include <vexo/diag/stack_trace.hpp>

#include <cmath>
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

double TransformatorDecorator::DIndexWidthToMassWidth(double mass, double width) const {
    const double c = MassToDIndex(mass);
    double lo = c - width * 0.5;
    double hi = width * 0.5 + c;
    if (lo < 0) {
        hi = hi - lo;
        lo = 0;
    }
    return std::fabs(DIndexToMass(hi) - DIndexToMass(lo));
}

double TransformatorDecorator::MassWidthToIndexWidth(double mass, double width) const {
    double lo = mass - width * 0.5;
    double hi = width * 0.5 + mass;
    const double m0 = IndexToMass(0);
    if (m0 >= lo) {
        lo = m0;
        hi = m0 + width;
    }
    return std::fabs(MassToDIndex(hi) - MassToDIndex(lo));
}

}  // namespace vexo::calibration::Transformation
