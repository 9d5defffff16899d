/*
 * Holds a polynomial as plain data: coefficients, the parent mass it belongs to and its argument
 * range. The setters store what they get without checking it, and cloning yields an independent
 * copy. The factories return the interface pointer, and text output goes through the serialization
 * methods.
 */
#pragma once
// A plain calibration polynomial: coefficients, parent mass and argument range.

#include <vexo/calibration/interfaces/transformator.hpp>

#include <iosfwd>

namespace vexo::calibration {

namespace Transformation {

class CalibrationPolynomialSimple : public virtual ICalibrationPolynomialSimple,
                                    public virtual ICalibrationSerializationConstants {
public:
    // Leaves the coefficients empty and the parent mass and both range ends at 0, so the setters
    // have to fill them.
    CalibrationPolynomialSimple() = default;
    CalibrationPolynomialSimple(const std::vector<double>& coefficients, double parentMass, double minArg,
                                double maxArg)
        : coefficients_(coefficients), parentMass_(parentMass), minArg_(minArg), maxArg_(maxArg) {}
    // The virtual bases are listed because the most derived class must initialise them itself;
    // left out, they would be default-constructed instead of copied. A new data field must be
    // added to this list too, or Clone() would silently lose it.
    CalibrationPolynomialSimple(const CalibrationPolynomialSimple& other)
        : ICloneable(other),
          ICalibrationPolynomial(other),
          ICalibrationPolynomialSimple(other),
          ICalibrationSerializationConstants(other),
          coefficients_(other.coefficients_),
          parentMass_(other.parentMass_),
          minArg_(other.minArg_),
          maxArg_(other.maxArg_) {}

    std::unique_ptr<ICloneable> Clone() const override { return std::make_unique<CalibrationPolynomialSimple>(*this); }

    double GetParentMass() const override { return parentMass_; }
    void SetParentMass(const double& v) override { parentMass_ = v; }
    double GetMinArg() const override { return minArg_; }
    // Not compared with maxArg_, so keeping the minimum below the maximum is up to the caller.
    void SetMinArg(const double& v) override { minArg_ = v; }
    double GetMaxArg() const override { return maxArg_; }
    void SetMaxArg(const double& v) override { maxArg_ = v; }
    bool IsEqual(ICalibrationPolynomialPtr other) const override;
    std::vector<double> GetCoefficients() const override { return coefficients_; }
    std::string Print() const override;
    void SetCoefficients(const std::vector<double>& c) override { coefficients_ = c; }

    void SerializeToString(std::string& text) const override;

private:
    std::vector<double> coefficients_;
    double parentMass_ = 0.0;
    double minArg_ = 0.0;
    double maxArg_ = 0.0;
};

}  // namespace Transformation

ICalibrationPolynomialSimplePtr makeCalibrationPolynomialSimple();
ICalibrationPolynomialSimplePtr makeCalibrationPolynomialSimple(const std::vector<double>& coefficients,
                                                                double parentMass, double minArg, double maxArg);

/// "V1.0CCalibPolynomial ", the coefficients in the vector text form, parent mass, min arg, max arg.
void SerializePolynomialSimple(boost::shared_ptr<ICalibrationPolynomialSimple> polynomial, std::ostream& os);

}  // namespace vexo::calibration
