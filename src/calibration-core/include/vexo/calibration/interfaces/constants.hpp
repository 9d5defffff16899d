/*
 * Defines the contracts between calibration constants and the code that computes with them. Each
 * family interface names its values in its own terms, while separate coefficient views present a
 * polynomial, so a computation can depend on a view alone. Functional and physical constants are
 * independent branches, each with its own comparison and its own way of absorbing an index offset.
 * Inheritance is virtual throughout, so an object that combines several interfaces has a single
 * ICloneable base and converts to it without ambiguity, which the clone helpers rely on. Text
 * conversion is a further pair of interfaces that a class may add.
 */
#pragma once
// Calibration constants: functional constants (fit coefficients) and physical constants
// (the digitizer's raw axis), their coefficient views and family interfaces.

#include <vexo/calibration/interfaces/cloneable.hpp>

#include <boost/shared_ptr.hpp>

#include <string>

namespace vexo::calibration {

// Declared ahead because the pointer aliases below are needed inside these classes, as the
// argument type of IsEqual.
class ICalibrationConstantsFunctional;
class ICalibrationConstantsPhysical;
using ICalibrationConstantsFunctionalPtr = boost::shared_ptr<ICalibrationConstantsFunctional>;
using ICalibrationConstantsPhysicalPtr = boost::shared_ptr<ICalibrationConstantsPhysical>;

// Because the text is appended to, several objects can be written into one string; they must be
// read back in the same order.
class ICalibrationSerializationConstants : public virtual ICloneable {
public:
    /// Appends the object's numbers to `text`, each followed by one blank.
    virtual void SerializeToString(std::string& text) const = 0;
};

// The returned rest is the input for the next object: if an object takes two numbers from "1 2 3
// ", the next one starts at 3.
class ICalibrationDeserializationConstants : public virtual ICloneable {
public:
    /// Reads the object's numbers from the front of `text`; returns what is left.
    virtual std::string DeserializeFromString(std::string text) = 0;
};

class ICalibrationConstantsFunctional : public virtual ICloneable {
public:
    virtual int GetCalibMode() const = 0;
    virtual void SetCalibMode(const int& mode) = 0;
    // Takes the common base pointer, so the other object may belong to a different family; an
    // implementation has to find out its type before comparing values.
    virtual bool IsEqual(ICalibrationConstantsFunctionalPtr other) const = 0;
    // A coarse family number, not a unique class id: both FTMS classes answer 3.
    virtual int GetType() const = 0;
    // Has the same name as the physical call but another effect: the FTMS classes ignore the
    // offset and reset their raw mode, while the physical TOF and linear classes move the start of
    // the axis.
    virtual void AssimilateIndexOffset(double indexOffset) = 0;
    virtual std::string ToString() const = 0;
};

class ICalibrationConstantsPhysical : public virtual ICloneable {
public:
    virtual bool IsEqual(ICalibrationConstantsPhysicalPtr other) const = 0;
    // How the arguments are used depends on the class. The linear one takes raw alone and clamps
    // it at 0, the FTMS one takes the lower of raw and rawEnd, and both ignore the third.
    virtual void SetRawStart(double raw, double rawEnd, double third) = 0;
    // Changes the object on each call, so calling it twice with the same offset shifts a TOF or
    // linear axis twice.
    virtual void AssimilateIndexOffset(double indexOffset) = 0;
    virtual std::string ToString() const = 0;
};

// Coefficient views: the polynomial the transformators' raw/mass policies read.

class ICalibrationConstantsFunctionalComputationLinear : public virtual ICloneable {
public:
    // These are the numbers as the polynomial uses them, which may differ from the family's named
    // values: FTMS04 constants hand out a0 as minus beta.
    virtual double GetA0() const = 0;
    virtual void SetA0(const double& value) = 0;
    virtual double GetA1() const = 0;
    virtual void SetA1(const double& value) = 0;
};

// Extends the linear view, so quadratic constants can be passed wherever only a0 and a1 are read.
class ICalibrationConstantsFunctionalComputationQuadratic
    : public virtual ICalibrationConstantsFunctionalComputationLinear {
public:
    virtual double GetA2() const = 0;
    virtual void SetA2(const double& value) = 0;
    // A state of its own beside a2; the view can only read it, and setting it is left to the
    // family interface.
    virtual bool IsQuadraticFlagSet() const = 0;
    // Has no setter of its own, so an implementation must keep it in step with SetA1.
    virtual double GetA1Squared() const = 0;
};

class ICalibrationConstantsFunctionalComputationCubic
    : public virtual ICalibrationConstantsFunctionalComputationQuadratic {
public:
    virtual double GetA3() const = 0;
    virtual void SetA3(const double& value) = 0;
};

// Stands apart from the polynomial chain, so code that needs the shift has to ask for this view
// explicitly. Of the families below only TOF2 includes it.
class ICalibrationConstantsFunctionalComputationShift : public virtual ICloneable {
public:
    virtual double GetShift() const = 0;
    virtual void SetShift(const double& value) = 0;
};

// Functional families.

class ICalibrationConstantsFunctionalTOF1 : public virtual ICalibrationConstantsFunctional,
                                            public virtual ICalibrationConstantsFunctionalComputationQuadratic {
public:
    // The c values are the family's own names next to the a values of the inherited view. This
    // interface does not fix how the two sets relate, so do not use one in place of the other.
    virtual double GetC0() const = 0;
    virtual void SetC0(const double& value) = 0;
    virtual double GetC1() const = 0;
    virtual void SetC1(const double& value) = 0;
    virtual double GetC2() const = 0;
    virtual void SetC2(const double& value) = 0;
};

class ICalibrationConstantsFunctionalTOF2 : public virtual ICalibrationConstantsFunctional,
                                            public virtual ICalibrationConstantsFunctionalComputationShift,
                                            public virtual ICalibrationConstantsFunctionalComputationCubic {
public:
    // The interface names c0 to c3, while the TOF2 makers take a fifth value, c4, for which there
    // is no accessor under that name.
    virtual double GetC0() const = 0;
    virtual void SetC0(const double& value) = 0;
    virtual double GetC1() const = 0;
    virtual void SetC1(const double& value) = 0;
    virtual double GetC2() const = 0;
    virtual void SetC2(const double& value) = 0;
    virtual double GetC3() const = 0;
    virtual void SetC3(const double& value) = 0;
};

class ICalibrationConstantsFunctionalFTMS : public virtual ICalibrationConstantsFunctional {
public:
    virtual int GetFtmsRawMode() const = 0;
    virtual void SetFtmsRawMode(const int& mode) = 0;
    virtual bool IsFtmsFlagSet() const = 0;
};

// Carries no coefficient view, so code that wants a0 and a1 must cast to the linear view instead
// of relying on this interface.
class ICalibrationConstantsFunctionalFTMS04 : public virtual ICalibrationConstantsFunctionalFTMS {
public:
    virtual double GetBeta() const = 0;
    virtual void SetBeta(const double& value) = 0;
    virtual double GetFreqHigh() const = 0;
    virtual void SetFreqHigh(const double& value) = 0;
};

// Includes the quadratic view, unlike FTMS04; in the concrete class alpha, beta and freqHigh are
// a2, a0 and a1.
class ICalibrationConstantsFunctionalFTMS1356 : public virtual ICalibrationConstantsFunctionalFTMS,
                                                public virtual ICalibrationConstantsFunctionalComputationQuadratic {
public:
    virtual double GetAlpha() const = 0;
    virtual void SetAlpha(const double& value) = 0;
    virtual double GetBeta() const = 0;
    virtual void SetBeta(const double& value) = 0;
    virtual double GetFreqHigh() const = 0;
    virtual void SetFreqHigh(const double& value) = 0;
    // The writing side of IsQuadraticFlagSet, which the view offers for reading only.
    virtual void SetQuadraticFlag(bool flag) = 0;
};

// Offers no coefficient view, in contrast to the Dravik family below, which has the quadratic one.
class ICalibrationConstantsFunctionalLinear : public virtual ICalibrationConstantsFunctional {
public:
    virtual double GetC0() const = 0;
    virtual void SetC0(const double& value) = 0;
    virtual double GetC1() const = 0;
    virtual void SetC1(const double& value) = 0;
};

class ICalibrationConstantsFunctionalDravik : public virtual ICalibrationConstantsFunctional,
                                              public virtual ICalibrationConstantsFunctionalComputationQuadratic {
public:
    virtual double GetC0() const = 0;
    virtual void SetC0(const double& value) = 0;
    virtual double GetC1() const = 0;
    virtual void SetC1(const double& value) = 0;
    virtual double GetC2() const = 0;
    virtual void SetC2(const double& value) = 0;
};

// Physical families.

class ICalibrationConstantsPhysicalTOF : public virtual ICalibrationConstantsPhysical {
public:
    // The concrete TOF class also implements the linear interface, where the same delay and base
    // appear as a0 and a1.
    virtual double GetTimeDelay() const = 0;
    virtual void SetTimeDelay(const double& value) = 0;
    virtual double GetTimeBase() const = 0;
    virtual void SetTimeBase(const double& value) = 0;
};

/// The raw axis as raw = a0 + a1 x index.
class ICalibrationConstantsPhysicalLinear : public virtual ICalibrationConstantsPhysical {
public:
    // Read-only, because an implementation may derive the values: the FTMS class has no fields for
    // them and works from frequencies, size and modes.
    virtual double GetA0() const = 0;
    virtual double GetA1() const = 0;
};

class ICalibrationConstantsPhysicalDravik : public virtual ICalibrationConstantsPhysical {
public:
    virtual double GetBeginRawMass() const = 0;
    virtual void SetBeginRawMass(const double& value) = 0;
    virtual double GetMeasurementsPerRawMass() const = 0;
    virtual void SetMeasurementsPerRawMass(const double& value) = 0;
};

class ICalibrationConstantsPhysicalFTMS : public virtual ICalibrationConstantsPhysical {
public:
    // These modes belong to the physical object and are separate from those of the functional
    // constants; setting them on one object does not change the other.
    virtual int GetCalibMode() const = 0;
    virtual void SetCalibMode(const int& value) = 0;
    virtual int GetFtmsRawMode() const = 0;
    virtual void SetFtmsRawMode(const int& value) = 0;
    virtual double GetFreqLow() const = 0;
    virtual void SetFreqLow(const double& value) = 0;
    virtual double GetFreqWidth() const = 0;
    virtual void SetFreqWidth(const double& value) = 0;
    virtual int GetSize() const = 0;
    virtual void SetSize(const int& value) = 0;
};

using ICalibrationConstantsFunctionalTOF1Ptr = boost::shared_ptr<ICalibrationConstantsFunctionalTOF1>;
using ICalibrationConstantsFunctionalTOF2Ptr = boost::shared_ptr<ICalibrationConstantsFunctionalTOF2>;
using ICalibrationConstantsFunctionalFTMSPtr = boost::shared_ptr<ICalibrationConstantsFunctionalFTMS>;
using ICalibrationConstantsFunctionalFTMS04Ptr = boost::shared_ptr<ICalibrationConstantsFunctionalFTMS04>;
using ICalibrationConstantsFunctionalFTMS1356Ptr = boost::shared_ptr<ICalibrationConstantsFunctionalFTMS1356>;
using ICalibrationConstantsFunctionalLinearPtr = boost::shared_ptr<ICalibrationConstantsFunctionalLinear>;
using ICalibrationConstantsFunctionalDravikPtr = boost::shared_ptr<ICalibrationConstantsFunctionalDravik>;
using ICalibrationConstantsPhysicalTOFPtr = boost::shared_ptr<ICalibrationConstantsPhysicalTOF>;
using ICalibrationConstantsPhysicalLinearPtr = boost::shared_ptr<ICalibrationConstantsPhysicalLinear>;
using ICalibrationConstantsPhysicalDravikPtr = boost::shared_ptr<ICalibrationConstantsPhysicalDravik>;
using ICalibrationConstantsPhysicalFTMSPtr = boost::shared_ptr<ICalibrationConstantsPhysicalFTMS>;

namespace detail {
/// Equality of calibration doubles: relative tolerance of three machine epsilons; NaN never equal.
inline bool equalWithinTolerance(double x, double y) {
    // Absolute values are formed by hand, which spares this widely included header a math include.
    const double ax = x < 0 ? -x : x;
    const double ay = y < 0 ? -y : y;
    const double d = x - y;
    // The larger magnitude scales the tolerance: near 1000 it is about 6.7e-13, so a difference of
    // 5e-13 passes and one of 1e-12 does not. Two zeros are equal as 0 <= 0, but 0 and 1e-300 are
    // not. Keep the <= form: a negated > would make NaN equal to everything.
    return (d < 0 ? -d : d) <= (ax > ay ? ax : ay) * 6.661338147750939e-16;
}
}  // namespace detail

}  // namespace vexo::calibration
