/*
 * Provides the coefficient storage that functional constants inherit, and the linear constants
 * class built on it. The two storage classes implement the A accessors of the coefficient
 * interfaces. The linear class derives virtually from one of them and routes its C accessors
 * there, so c0 and a0 are one number under two names, and so are c1 and a1. The calibration mode
 * is the one value the linear class stores itself.
 */
#pragma once
// Coefficient storage shared by several functional constants, and the linear family's functional constants.

#include <vexo/calibration/interfaces/constants.hpp>

namespace vexo::calibration::Constants {

/// Stored a0 and a1 behind the linear coefficient view.
class LinearFunctionalConstants : public virtual ICalibrationConstantsFunctionalComputationLinear {
public:
    LinearFunctionalConstants() = default;
    LinearFunctionalConstants(double a0, double a1) : a0_(a0), a1_(a1) {}
    LinearFunctionalConstants(const LinearFunctionalConstants&) = default;

    double GetA0() const override { return a0_; }
    void SetA0(const double& v) override { a0_ = v; }
    double GetA1() const override { return a1_; }
    void SetA1(const double& v) override { a1_ = v; }

private:
    double a0_ = 0.0;
    double a1_ = 1.0;
};

/// Stored a0, a1, a2 and the quadratic flag behind the quadratic coefficient view.
class QuadraticFunctionalConstants : public virtual ICalibrationConstantsFunctionalComputationQuadratic {
public:
    // Leaves a0 = 0, a1 = 1, a2 = 0, the identity, with the quadratic flag set.
    QuadraticFunctionalConstants() = default;
    QuadraticFunctionalConstants(double a0, double a1, double a2) : a0_(a0), a1_(a1), a2_(a2) {}
    QuadraticFunctionalConstants(const QuadraticFunctionalConstants&) = default;

    double GetA0() const override { return a0_; }
    void SetA0(const double& v) override { a0_ = v; }
    double GetA1() const override { return a1_; }
    void SetA1(const double& v) override { a1_ = v; }
    double GetA2() const override { return a2_; }
    void SetA2(const double& v) override { a2_ = v; }
    bool IsQuadraticFlagSet() const override { return flag_; }
    // Reads a1 through the virtual getter and not from the field, so a derived class that
    // overrides GetA1 gets a matching square. For a1 = 3 the result is 9.
    double GetA1Squared() const override {
        const ICalibrationConstantsFunctionalComputationLinear& linear = *this;
        return linear.GetA1() * linear.GetA1();
    }
    // The flag is independent of a2: no constructor or SetA2 call adjusts it, so whoever wants it
    // to follow the coefficient must set it here.
    void SetQuadraticFlag(bool flag) { flag_ = flag; }

private:
    double a0_ = 0.0;
    double a1_ = 1.0;
    double a2_ = 0.0;
    bool flag_ = true;
};

/// mass = c0 + c1 x raw, with a calibration mode that is stored but not interpreted.
class CalibrationConstantsFunctionalLinear : public virtual ICalibrationConstantsFunctionalLinear,
                                             public virtual ICalibrationSerializationConstants,
                                             public virtual ICalibrationDeserializationConstants,
                                             public virtual LinearFunctionalConstants {
public:
    CalibrationConstantsFunctionalLinear() = default;
    // LinearFunctionalConstants is a virtual base, so these arguments count only when this is the
    // most derived class; a further subclass has to pass them itself.
    CalibrationConstantsFunctionalLinear(double c0, double c1) : LinearFunctionalConstants(c0, c1) {}
    // Both bases are named because a hand-written copy constructor would otherwise
    // default-construct them, giving the copy c0 = 0 and c1 = 1 whatever the source held.
    CalibrationConstantsFunctionalLinear(const CalibrationConstantsFunctionalLinear& other)
        : ICloneable(other), LinearFunctionalConstants(other), calibMode_(other.calibMode_) {}

    std::unique_ptr<ICloneable> Clone() const override;

    int GetCalibMode() const override { return calibMode_; }
    void SetCalibMode(const int& mode) override { calibMode_ = mode; }
    bool IsEqual(ICalibrationConstantsFunctionalPtr other) const override;
    int GetType() const override { return 4; }
    // An index offset leaves the coefficients alone, since they apply to the raw value and not to
    // the index.
    void AssimilateIndexOffset(double) override {}
    std::string ToString() const override;

    // Calls the virtual A accessor, so the C and A views cannot drift apart.
    double GetC0() const override { return GetA0(); }
    void SetC0(const double& v) override { SetA0(v); }
    double GetC1() const override { return GetA1(); }
    void SetC1(const double& v) override { SetA1(v); }

    void SerializeToString(std::string& text) const override;
    std::string DeserializeFromString(std::string text) override;

private:
    int calibMode_ = -1;
};

}  // namespace vexo::calibration::Constants
