#pragma once
// The frame projection's view of a calibration transformator (link target
// process-frames-calibration).

#include "vexo/algorithm/process-frames/projection_calibration.hpp"
#include "vexo/diag/stack_trace.hpp"

#include <vexo/calibration/interfaces/constants.hpp>
#include <vexo/calibration/interfaces/transformator.hpp>

#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>

#include <stdexcept>
#include <utility>
#include <vector>

namespace vexo::algorithm {

/// Converts through the transformator's fractional-index operations. The time
/// offset is the TOF1 constant c0 (0 for TOF2); time delay and time base come
/// from the time-of-flight physical constants. Any other functional or physical
/// constants are refused.
template <class Transformator = calibration::ICalibrationTransformator>
class TransformatorProjectionCalibration : public IProjectionCalibration {
public:
    explicit TransformatorProjectionCalibration(boost::shared_ptr<const Transformator> transformator)
        : transformator_(std::move(transformator)) {}

    double mzToIndex(double mz) const override { return transformator_->MassToDIndex(mz); }

    void indicesToMz(const std::vector<double>& indices, std::vector<double>& mz) const override {
        transformator_->DIndexToMass(indices, mz);
    }

    TofTimeParameters tofTimeParameters() const override {
        using namespace calibration;
        const auto functional = transformator_->GetFunctionalConstants();
        double timeOffset = 0.0;
        if (const auto tof1 = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(functional)) {
            timeOffset = tof1->GetC0();
        } else if (!boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF2>(functional)) {
            wrongType();
        }
        const auto physical =
            boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalTOF>(transformator_->GetPhysicalConstants());
        if (!physical) wrongType();
        return {timeOffset, physical->GetTimeDelay(), physical->GetTimeBase()};
    }

private:
    [[noreturn]] static void wrongType() {
        VEXO_THROW(std::runtime_error("wrong transformator type, only TOF1 and TOF2 are OK"));
    }

    boost::shared_ptr<const Transformator> transformator_;
};

}  // namespace vexo::algorithm
