/*
 * Stores the coefficients and calibration mode of the two time-of-flight constants classes and
 * shows them in two views. The C accessors return the stored numbers, while the A accessors
 * present them as polynomial coefficients, in which only a1 differs from its stored partner. Both
 * views write to the same fields, so the last setter called wins whichever view it belongs to. The
 * second class adds c3 and a shift, and offers protected helpers so that a derived class can reuse
 * its parsing and comparison.
 */
#pragma once
// Functional constants of the time-of-flight calibrations (first and second generation).

#include <vexo/calibration/interfaces/constants.hpp>

namespace vexo::calibration::Constants {

/// c0, c1, c2 and the calibration mode; the coefficient views show a1 = 1e12 / c1.
class CalibrationConstantsFunctionalTOF1 : public virtual ICalibrationConstantsFunctionalTOF1,
                                           public virtual ICalibrationConstantsFunctionalComputationQuadratic,
                                           public virtual ICalibrationSerializationConstants,
                                           public virtual ICalibrationDeserializationConstants {
public:
    CalibrationConstantsFunctionalTOF1() = default;
    // calibMode_ is not listed and so keeps its initial -1.
    CalibrationConstantsFunctionalTOF1(double c0, double c1, double c2) : c0_(c0), c1_(c1), c2_(c2) {}
    CalibrationConstantsFunctionalTOF1(double c0, double c1, double c2, int calibMode)
        : c0_(c0), c1_(c1), c2_(c2), calibMode_(calibMode) {}
    CalibrationConstantsFunctionalTOF1(const CalibrationConstantsFunctionalTOF1&) = default;

    std::unique_ptr<ICloneable> Clone() const override;

    int GetCalibMode() const override { return calibMode_; }
    void SetCalibMode(const int& mode) override { calibMode_ = mode; }
    bool IsEqual(ICalibrationConstantsFunctionalPtr other) const override;
    int GetType() const override { return 1; }
    // The stored coefficients stay as they are when sample indexes are shifted.
    void AssimilateIndexOffset(double) override {}
    std::string ToString() const override;

    double GetC0() const override { return c0_; }
    void SetC0(const double& v) override { c0_ = v; }
    double GetC1() const override { return c1_; }
    void SetC1(const double& v) override { c1_ = v; }
    double GetC2() const override { return c2_; }
    void SetC2(const double& v) override { c2_ = v; }

    double GetA0() const override { return c0_; }
    void SetA0(const double& v) override { c0_ = v; }
    // Derived on every call, never cached, so it follows SetC1 at once. c1 = 2e12 gives 0.5; c1 =
    // 0 gives infinity in IEEE arithmetic.
    double GetA1() const override { return 1e12 / c1_; }
    // The inverse of GetA1: setting 0.5 stores c1 = 2e12. Setting 0 stores an infinite c1, which
    // GetA1 then turns back into 0. Rounding in the two divisions can change the last digit of a
    // value that is set and read back.
    void SetA1(const double& v) override { c1_ = 1e12 / v; }
    double GetA2() const override { return c2_; }
    void SetA2(const double& v) override { c2_ = v; }
    // A fixed answer that does not depend on c2; even a non-zero c2 leaves it false.
    bool IsQuadraticFlagSet() const override { return false; }
    double GetA1Squared() const override { return 1e12 / (c1_ * c1_); }

    void SerializeToString(std::string& text) const override;
    std::string DeserializeFromString(std::string text) override;

private:
    double c0_ = 0.0;
    // 1e12 and not 0, because c1 is a divisor: this start value makes a1 exactly 1.
    double c1_ = 1e12;
    double c2_ = 0.0;
    int calibMode_ = -1;
};

/// c0 to c4 (c4 the shift) and the calibration mode.
class CalibrationConstantsFunctionalTOF2 : public virtual ICalibrationConstantsFunctionalTOF2,
                                           public virtual ICalibrationSerializationConstants,
                                           public virtual ICalibrationDeserializationConstants {
public:
    // Reads as a1 = 1 with the other coefficients, the shift and their A views at 0, and
    // calibration mode -1.
    CalibrationConstantsFunctionalTOF2() = default;
    CalibrationConstantsFunctionalTOF2(double c0, double c1, double c2, double c3, double c4)
        : c0_(c0), c1_(c1), c2_(c2), c3_(c3), c4_(c4) {}
    CalibrationConstantsFunctionalTOF2(double c0, double c1, double c2, double c3, double c4, int calibMode)
        : c0_(c0), c1_(c1), c2_(c2), c3_(c3), c4_(c4), calibMode_(calibMode) {}
    CalibrationConstantsFunctionalTOF2(const CalibrationConstantsFunctionalTOF2&) = default;
    // Lets a separately filled copy replace this object in one step, with all coefficients, the
    // shift and the mode taken together.
    CalibrationConstantsFunctionalTOF2& operator=(const CalibrationConstantsFunctionalTOF2&) = default;

    std::unique_ptr<ICloneable> Clone() const override;

    int GetCalibMode() const override { return calibMode_; }
    void SetCalibMode(const int& mode) override { calibMode_ = mode; }
    bool IsEqual(ICalibrationConstantsFunctionalPtr other) const override;
    int GetType() const override { return 12; }
    void AssimilateIndexOffset(double) override {}
    std::string ToString() const override;

    // The C accessors stop at c3; the fifth constructor value is reachable only through GetShift
    // and SetShift.
    double GetC0() const override { return c0_; }
    void SetC0(const double& v) override { c0_ = v; }
    double GetC1() const override { return c1_; }
    void SetC1(const double& v) override { c1_ = v; }
    double GetC2() const override { return c2_; }
    void SetC2(const double& v) override { c2_ = v; }
    double GetC3() const override { return c3_; }
    void SetC3(const double& v) override { c3_ = v; }

    double GetA0() const override { return c0_; }
    void SetA0(const double& v) override { c0_ = v; }
    double GetA1() const override { return 1e12 / c1_; }
    // Changes c1, so GetC1 also returns a new value afterwards: SetA1(4) leaves c1 = 2.5e11.
    void SetA1(const double& v) override { c1_ = 1e12 / v; }
    double GetA2() const override { return c2_; }
    void SetA2(const double& v) override { c2_ = v; }
    // Constant, as in the first-generation class, whatever c2 and c3 hold.
    bool IsQuadraticFlagSet() const override { return false; }
    double GetA1Squared() const override { return 1e12 / (c1_ * c1_); }
    double GetA3() const override { return c3_; }
    void SetA3(const double& v) override { c3_ = v; }
    // Returned as stored, without the 1e12 scaling that a1 gets.
    double GetShift() const override { return c4_; }
    void SetShift(const double& v) override { c4_ = v; }

    void SerializeToString(std::string& text) const override;
    std::string DeserializeFromString(std::string text) override;

protected:
    /// The TOF2 fields of `text` read into a copy; the rest of the line returned. Throws on malformed text.
    static std::string parseTof2(const std::string& text, CalibrationConstantsFunctionalTOF2& into,
                                 const char* className);
    // Takes the interface and not this class, so any object offering the TOF2 view can be
    // compared. Being protected, it lets a derived class compare the TOF2 part and then add its
    // own fields.
    bool tof2Equal(const ICalibrationConstantsFunctionalTOF2& other) const;

private:
    double c0_ = 0.0;
    double c1_ = 1e12;
    double c2_ = 0.0;
    double c3_ = 0.0;
    double c4_ = 0.0;
    int calibMode_ = -1;
};

}  // namespace vexo::calibration::Constants
