/*
 * Throws the errors for failed transformations and invalid ranges. Both functions throw
 * unconditionally, so the caller must test first; a range is meant to be rejected when last is
 * below first.
 */
#include <vexo/calibration/utilities/TransformationFunctors.hpp>

namespace vexo::calibration::Functors {

void throwTransformationFailed() {
    VEXO_THROW(std::runtime_error("Transformation failed, most likely due to bad calibration constants."));
}

void throwInvalidRange(std::int32_t first, std::int32_t last) {
    VEXO_THROW(std::invalid_argument(
        "Vexo::CCO::Functors::RangeTransformation(TTransformationFunctor transFunctor, boost::int32_t first, "
        "boost::int32_t last, TDest & dest): invalid transformation: range invalid: last < first with last = " +
        std::to_string(last) + " and first = " + std::to_string(first)));
}

}  // namespace vexo::calibration::Functors
