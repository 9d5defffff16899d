/*
 * Extends the functional constants with temperatures, correction factors and a mode that records
 * how far the adaptation has gone. Constants are adapted against a reference object of the same
 * interface, and the mode can then be read to see what kind of adaptation was made. Modes that
 * arrive as plain integers go through a checked conversion.
 */
#pragma once
// Functional constants that carry temperature-compensation information.

#include <vexo/calibration/interfaces/constants.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::calibration {

class ICalibrationConstantsFunctionalTemperatureCompensation : public virtual ICalibrationConstantsFunctional {
public:
    /// 0 none, 1 adapted from one temperature, 2 temperatures set but not adapted,
    /// 3 adapted from two or more temperatures.
    enum ENUM_TEMPERATURE_COMPENSATION_MODE : int {
        // The numbers are written out because integers are converted to this type directly;
        // renumbering would change the meaning of integers held elsewhere.
        TEMPERATURE_COMPENSATION_NONE = 0,
        TEMPERATURE_COMPENSATION_SINGLE = 1,
        TEMPERATURE_COMPENSATION_NOT_ADAPTED = 2,
        TEMPERATURE_COMPENSATION_MULTIPLE = 3
    };

    static ENUM_TEMPERATURE_COMPENSATION_MODE compensationModeFromInt(int value) {
        // The values run from 0 to 3 without a gap, so a range test is enough: 3 passes, 4 and -1
        // throw with the number in the message. A new enumerator needs a wider range here.
        if (value < 0 || value > 3) {
            VEXO_THROW(
                std::runtime_error("ICalibrationConstantsFunctionalTemperatureCompensation::compensationModeFromInt: "
                                   "No such compensation mode: " +
                                   std::to_string(value)));
        }
        return static_cast<ENUM_TEMPERATURE_COMPENSATION_MODE>(value);
    }

    // Returns a copy, so editing the result does not change the object; write it back with
    // SetTemperatures.
    virtual std::vector<double> GetTemperatures() const = 0;
    virtual void SetTemperatures(const std::vector<double>& temperatures) = 0;
    virtual std::vector<double> GetCorrectionFactors() const = 0;
    virtual void SetCorrectionFactors(const std::vector<double>& factors) = 0;
    virtual bool IsCompensationActive() const = 0;
    virtual ENUM_TEMPERATURE_COMPENSATION_MODE GetCompensationMode() const = 0;
    virtual void SetCompensationMode(ENUM_TEMPERATURE_COMPENSATION_MODE mode) = 0;
    // The vectors come by value, so an implementation may sort or trim them without affecting the
    // caller.
    virtual void AdaptToReference(boost::shared_ptr<ICalibrationConstantsFunctionalTemperatureCompensation> reference,
                                  std::vector<double> referenceTemperatures,
                                  std::vector<double> temperatureFactors) = 0;
};

using ICalibrationConstantsFunctionalTemperatureCompensationPtr =
    boost::shared_ptr<ICalibrationConstantsFunctionalTemperatureCompensation>;

}  // namespace vexo::calibration
