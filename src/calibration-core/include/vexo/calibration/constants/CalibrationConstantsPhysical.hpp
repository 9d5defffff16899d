/*
 * Keeps the two coefficients of a linear raw axis, once as time delay and time base and once as a
 * start value with a unit step. Both classes answer GetA0 and GetA1 from their own fields, so a
 * reader of the linear interface need not know which one it holds. Setting the raw start or
 * absorbing an index offset rewrites the object in place, and later reads see the moved axis.
 */
#pragma once
// Physical constants: the raw axis of time-of-flight and linear spectra.

#include <vexo/calibration/interfaces/constants.hpp>

namespace vexo::calibration::Constants {

/// Time base and time delay: raw = time delay + time base x index.
class CalibrationConstantsPhysicalTOF : public virtual ICalibrationConstantsPhysicalTOF,
                                        public virtual ICalibrationConstantsPhysicalLinear,
                                        public virtual ICalibrationSerializationConstants,
                                        public virtual ICalibrationDeserializationConstants {
public:
    CalibrationConstantsPhysicalTOF() = default;
    // The delay is the first argument although the base is the first field; both are doubles, so
    // swapped arguments still compile.
    CalibrationConstantsPhysicalTOF(double timeDelay, double timeBase) : timeBase_(timeBase), timeDelay_(timeDelay) {}
    CalibrationConstantsPhysicalTOF(const CalibrationConstantsPhysicalTOF&) = default;

    std::unique_ptr<ICloneable> Clone() const override;

    bool IsEqual(ICalibrationConstantsPhysicalPtr other) const override;
    void SetRawStart(double raw, double rawEnd, double third) override;
    // Moves the origin so that index i now gives what index i + indexOffset gave before: delay
    // 100, base 0.5 and offset 10 leave a delay of 105. The offset is scaled with the current
    // base, so set the base first.
    void AssimilateIndexOffset(double indexOffset) override { timeDelay_ = indexOffset * timeBase_ + timeDelay_; }
    std::string ToString() const override;

    double GetTimeDelay() const override { return timeDelay_; }
    void SetTimeDelay(const double& v) override { timeDelay_ = v; }
    double GetTimeBase() const override { return timeBase_; }
    void SetTimeBase(const double& v) override { timeBase_ = v; }
    double GetA0() const override { return timeDelay_; }
    double GetA1() const override { return timeBase_; }

    void SerializeToString(std::string& text) const override;
    std::string DeserializeFromString(std::string text) override;

private:
    double timeBase_ = 1.0;
    double timeDelay_ = 0.0;
};

/// a0 and a1 of the linear family; a1 stays 1 unless copied.
class CalibrationConstantsPhysicalLinear : public virtual ICalibrationConstantsPhysicalLinear,
                                           public virtual ICalibrationConstantsPhysical,
                                           public virtual ICalibrationSerializationConstants,
                                           public virtual ICalibrationDeserializationConstants {
public:
    CalibrationConstantsPhysicalLinear() = default;
    CalibrationConstantsPhysicalLinear(const CalibrationConstantsPhysicalLinear&) = default;

    std::unique_ptr<ICloneable> Clone() const override;

    bool IsEqual(ICalibrationConstantsPhysicalPtr other) const override;
    // A negative start is clamped to 0 (-3 gives 0, 7 gives 7); the other two arguments have no
    // effect here.
    void SetRawStart(double raw, double, double) override { a0_ = 0 > raw ? 0 : raw; }
    void AssimilateIndexOffset(double indexOffset) override { a0_ = indexOffset * a1_ + a0_; }
    std::string ToString() const override;

    double GetA0() const override { return a0_; }
    double GetA1() const override { return a1_; }

    // Writes nothing, and the reader below consumes nothing, so the numbers of a following object
    // in the same text stay in place. a0 does not travel through the text.
    void SerializeToString(std::string&) const override {}
    std::string DeserializeFromString(std::string text) override { return text; }

private:
    double a0_ = 0.0;
    double a1_ = 1.0;
};

}  // namespace vexo::calibration::Constants
