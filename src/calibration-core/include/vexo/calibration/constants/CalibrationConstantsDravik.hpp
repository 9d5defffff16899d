/*
 * Holds the two sets of numbers that lead from a sample index to a mass. The physical constants
 * turn the index into a raw mass, and the functional constants turn that raw mass into a mass.
 * With B = 100, M = 10, c0 = 0.5, c1 = 1 and c2 = 0, index 0 gives raw 10 and mass 10.5. The
 * functional class keeps no coefficients itself: its C accessors and the inherited A accessors
 * work on the same storage in QuadraticFunctionalConstants.
 */
#pragma once
// Constants of the ion-trap instrument line.

#include <vexo/calibration/constants/CalibrationConstantsFunctionalLinear.hpp>

namespace vexo::calibration::Constants {

/// mass = c0 + c1 x raw (+ c2 x raw^2); coefficients compared exactly.
class CalibrationConstantsFunctionalDravik : public virtual ICalibrationConstantsFunctionalDravik,
                                             public virtual ICalibrationSerializationConstants,
                                             public virtual ICalibrationDeserializationConstants,
                                             public virtual QuadraticFunctionalConstants {
public:
    CalibrationConstantsFunctionalDravik() = default;
    // The coefficient storage is a virtual base, so the most derived class initialises it. A class
    // derived from this one must name it in its own constructor, or the coefficients fall back to
    // 0, 1, 0.
    CalibrationConstantsFunctionalDravik(double c0, double c1) : QuadraticFunctionalConstants(c0, c1, 0.0) {}
    CalibrationConstantsFunctionalDravik(double c0, double c1, double c2) : QuadraticFunctionalConstants(c0, c1, c2) {}
    // A hand-written copy constructor default-constructs every base it does not name. Without
    // QuadraticFunctionalConstants(other) the copy would silently get coefficients 0, 1, 0.
    CalibrationConstantsFunctionalDravik(const CalibrationConstantsFunctionalDravik& other)
        : ICloneable(other), QuadraticFunctionalConstants(other), calibMode_(other.calibMode_) {}

    // The result points to a virtual base, so getting back to a constants interface takes a
    // dynamic_cast; static_cast does not compile from there.
    std::unique_ptr<ICloneable> Clone() const override;

    int GetCalibMode() const override { return calibMode_; }
    void SetCalibMode(const int& mode) override { calibMode_ = mode; }
    bool IsEqual(ICalibrationConstantsFunctionalPtr other) const override;
    int GetType() const override { return 2; }
    // Does nothing because these coefficients apply to raw masses, not to indexes; the physical
    // constants absorb an index shift.
    void AssimilateIndexOffset(double) override {}
    std::string ToString() const override;

    double GetC0() const override { return GetA0(); }
    void SetC0(const double& v) override { SetA0(v); }
    double GetC1() const override { return GetA1(); }
    void SetC1(const double& v) override { SetA1(v); }
    double GetC2() const override { return GetA2(); }
    void SetC2(const double& v) override { SetA2(v); }

    void SerializeToString(std::string& text) const override;
    std::string DeserializeFromString(std::string text) override;

private:
    int calibMode_ = -1;
};

/// Begin raw mass B and measurements per raw mass M: raw mass of index i = (B + i) / M.
class CalibrationConstantsPhysicalDravik : public virtual ICalibrationConstantsPhysicalDravik,
                                           public virtual ICalibrationConstantsPhysical,
                                           public virtual ICalibrationConstantsPhysicalLinear,
                                           public virtual ICalibrationSerializationConstants,
                                           public virtual ICalibrationDeserializationConstants {
public:
    CalibrationConstantsPhysicalDravik() = default;
    CalibrationConstantsPhysicalDravik(double beginRawMass, double measurementsPerRawMass)
        : beginRawMass_(beginRawMass), measurementsPerRawMass_(measurementsPerRawMass) {}
    CalibrationConstantsPhysicalDravik(const CalibrationConstantsPhysicalDravik&) = default;

    std::unique_ptr<ICloneable> Clone() const override;

    bool IsEqual(ICalibrationConstantsPhysicalPtr other) const override;
    void SetRawStart(double raw, double rawEnd, double third) override;
    // Keeps raw masses in place when indexes are renumbered. With B = 100 and M = 10, old index 20
    // has raw 12; after an offset of 20, B is 120 and index 0 gives 12.
    void AssimilateIndexOffset(double indexOffset) override { beginRawMass_ = beginRawMass_ + indexOffset; }
    std::string ToString() const override;

    double GetBeginRawMass() const override { return beginRawMass_; }
    void SetBeginRawMass(const double& v) override { beginRawMass_ = v; }
    double GetMeasurementsPerRawMass() const override { return measurementsPerRawMass_; }
    void SetMeasurementsPerRawMass(const double& v) override { measurementsPerRawMass_ = v; }
    // Splits (B + i) / M into A0 + A1 x i. B = 100 and M = 10 give A0 = 10 and A1 = 0.1, so index
    // 5 maps to 10.5. Both are recomputed on each call and need M to be non-zero.
    double GetA0() const override { return beginRawMass_ / measurementsPerRawMass_; }
    double GetA1() const override { return 1 / measurementsPerRawMass_; }

    void SerializeToString(std::string& text) const override;
    std::string DeserializeFromString(std::string text) override;

private:
    double beginRawMass_ = 0.0;
    double measurementsPerRawMass_ = 1.0;
};

}  // namespace vexo::calibration::Constants
