/*
 * Collects the time delay, time base and c0 of a TOF transformator, and keeps the transformator
 * itself. Construction either fills all three values or throws.
 */
#include "vexo/calibration/utilities/TofTransformatorInfo.hpp"

#include "vexo/calibration/interfaces/constants.hpp"
#include "vexo/diag/stack_trace.hpp"

#include <boost/pointer_cast.hpp>

#include <stdexcept>

namespace vexo::calibration {

TofTransformatorInfo::TofTransformatorInfo(const boost::shared_ptr<const ICalibrationTransformator>& t)
    : transformator(t) {
    if (!t) VEXO_THROW(std::invalid_argument("TofTransformatorInfo: no transformator."));
    const auto physical = boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalTOF>(t->GetPhysicalConstants());
    if (!physical) VEXO_THROW(std::runtime_error("No TOF physical constants available."));
    timeDelay = physical->GetTimeDelay();
    timeBase = physical->GetTimeBase();
    const auto functional = t->GetFunctionalConstants();
    // The physical constants alone do not settle the type: c0 comes from the functional constants,
    // whose TOF1 and TOF2 interfaces are separate and need their own casts. Other functional
    // constants are rejected.
    if (const auto tof1 = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(functional)) {
        c0 = tof1->GetC0();
    } else if (const auto tof2 = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF2>(functional)) {
        c0 = tof2->GetC0();
    } else {
        VEXO_THROW(std::runtime_error("Expected TOF1 or TOF2 functional constants."));
    }
}

}  // namespace vexo::calibration
