/*
 * Converts between true fragment masses and raw values or indexes by putting a polynomial step in
 * front of a decorated transformator. Masses going in are first turned into apparent masses, which
 * the decorated transformator understands; masses coming out of it are apparent and pass through
 * the polynomial last. CalibrationPolynomialPSDZELB derives the polynomial coefficients from its
 * physical inputs, and CalibrationTransformatorPSD keeps a coefficient list and range data of its
 * own for the conversions. Both the decorated transformator and the polynomial are shared, so
 * their other owners can change them.
 */
#pragma once
// Post-source decay (fast PSD mode): the decorated transformator's masses are apparent masses of the
// fragments; a polynomial in the square root of the apparent mass gives the true fragment mass.

#include <vexo/calibration/transformation/TransformatorDecorator.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexo::calibration {

class ICalibrationPolynomialPSD : public virtual ICalibrationPolynomial {
public:
    virtual double GetURefFull() const = 0;
    virtual void SetURefFull(const double& value) = 0;
    virtual double GetUSegment() const = 0;
    virtual void SetUSegment(const double& value) = 0;
    virtual std::int32_t GetPSDMode() const = 0;
};
using ICalibrationPolynomialPSDPtr = boost::shared_ptr<ICalibrationPolynomialPSD>;

class ICalibrationPolynomialPSDZELB : public virtual ICalibrationPolynomialPSD {
public:
    virtual std::vector<double> GetSPCCoefficients() const = 0;
    virtual void SetSPCCoefficients(const std::vector<double>& coefficients) = 0;
    virtual std::vector<double> GetOCPCoefficients() const = 0;
    virtual void SetOCPCoefficients(const std::vector<double>& coefficients) = 0;
    virtual double GetCalibrationMass() const = 0;
    virtual void SetCalibrationMass(const double& mass) = 0;
};
using ICalibrationPolynomialPSDZELBPtr = boost::shared_ptr<ICalibrationPolynomialPSDZELB>;

// Both bases are virtual so that a class reaching the same interfaces virtually by another route,
// such as an implementation base, holds a single copy of each.
class ICalibrationTransformatorPSD : public virtual ICalibrationTransformator,
                                     public virtual ICalibrationTransformatorDecorator {
public:
    virtual ICalibrationPolynomialPSDPtr GetPolynomial() const = 0;
    virtual void SetPolynomial(const ICalibrationPolynomialPSDPtr& polynomial) = 0;
    virtual std::int32_t GetPSDMode() const = 0;
    // Evaluates the polynomial directly, whereas MassToApparentMass has to solve it for its
    // argument and is the more delicate direction.
    virtual double ApparentMassToMass(double apparentMass) const = 0;
    virtual double MassToApparentMass(double mass) const = 0;
    virtual void ApparentMassToMass(const std::vector<double>& in, std::vector<double>& out) const = 0;
    virtual void MassToApparentMass(const std::vector<double>& in, std::vector<double>& out) const = 0;
};
using ICalibrationTransformatorPSDPtr = boost::shared_ptr<ICalibrationTransformatorPSD>;

namespace Transformation {

// The SPC and OCP lists, the two U values and the masses are inputs; coefficients_ is a result
// computed from them. The setters store an input without recomputing, so the result can lag behind
// until GetCoefficients is called.
class CalibrationPolynomialPSDZELB : public virtual ICalibrationPolynomialPSDZELB,
                                     public virtual ICalibrationSerializationConstants,
                                     public virtual ICalibrationDeserializationConstants {
public:
    /// Computes the polynomial coefficients at once (SPC and OCP lengths must agree).
    CalibrationPolynomialPSDZELB(const std::vector<double>& spc, const std::vector<double>& ocp, double uRefFull,
                                 double uSegment, double parentMass, double calibrationMass, double minArg,
                                 double maxArg);
    CalibrationPolynomialPSDZELB(const CalibrationPolynomialPSDZELB& other) = default;

    // The defaulted copy constructor duplicates the vectors, including the computed coefficients,
    // so setters called on a clone leave the original as it was.
    std::unique_ptr<ICloneable> Clone() const override { return std::make_unique<CalibrationPolynomialPSDZELB>(*this); }

    double GetParentMass() const override { return parentMass_; }
    void SetParentMass(const double& v) override { parentMass_ = v; }
    double GetMinArg() const override { return minArg_; }
    void SetMinArg(const double& v) override { minArg_ = v; }
    double GetMaxArg() const override { return maxArg_; }
    void SetMaxArg(const double& v) override { maxArg_ = v; }
    bool IsEqual(ICalibrationPolynomialPtr other) const override;
    /// Recomputes the coefficients from the current fields, stores and returns them (not for
    /// concurrent use).
    std::vector<double> GetCoefficients() const override;
    std::string Print() const override;

    double GetURefFull() const override { return uRefFull_; }
    void SetURefFull(const double& v) override { uRefFull_ = v; }
    double GetUSegment() const override { return uSegment_; }
    void SetUSegment(const double& v) override { uSegment_ = v; }
    // Fixed for this kind of polynomial and not stored, so it cannot be set.
    std::int32_t GetPSDMode() const override { return 2; }
    std::vector<double> GetSPCCoefficients() const override { return spc_; }
    // When the length changes, set the OCP list as well before calling GetCoefficients. Going from
    // two to three SPC values while ocp_ still has two leaves the lists unequal in between.
    void SetSPCCoefficients(const std::vector<double>& c) override { spc_ = c; }
    std::vector<double> GetOCPCoefficients() const override { return ocp_; }
    void SetOCPCoefficients(const std::vector<double>& c) override { ocp_ = c; }
    double GetCalibrationMass() const override { return calibrationMass_; }
    void SetCalibrationMass(const double& v) override { calibrationMass_ = v; }

    /// Six numbers, the coefficients, an empty list, SPC and OCP.
    void SerializeToString(std::string& text) const override;
    // Hands the text back untouched and sets no field; an object of this class gets its values
    // from the constructor and the setters.
    std::string DeserializeFromString(std::string text) override { return text; }

private:
    // Const although it writes, because the const GetCoefficients depends on it; coefficients_ is
    // the one mutable field it can store to.
    void ComputePolynomialCoefficients() const;

    double parentMass_;
    double minArg_;
    double maxArg_;
    std::vector<double> spc_;
    std::vector<double> ocp_;
    // Mutable so that the const getter can refresh it. Two threads calling GetCoefficients on the
    // same object would therefore both write here, despite the const signature.
    mutable std::vector<double> coefficients_;
    double calibrationMass_;
    double uRefFull_;
    double uSegment_;
};

/// Decorates a transformator (shared, not copied) with the PSD polynomial (shared, not copied). An
/// empty polynomial passes masses through.
class CalibrationTransformatorPSD : public virtual ICalibrationTransformatorPSD, public TransformatorDecorator {
public:
    // CalibrationTransformatorHPC decorates a deep copy, but here the caller's object itself is
    // used. A change made to it elsewhere shows up in later conversions, since they call inner()
    // each time; pass a clone to keep them apart.
    CalibrationTransformatorPSD(ICalibrationTransformatorPtr decorated, ICalibrationPolynomialPSDPtr polynomial);
    CalibrationTransformatorPSD(const CalibrationTransformatorPSD& other);

    std::unique_ptr<ICloneable> Clone() const override;

    ICalibrationPolynomialPSDPtr GetPolynomial() const override { return polynomial_; }
    // coefficients_ and the range fields describe one particular polynomial, so they have to be
    // renewed whenever polynomial_ is exchanged.
    void SetPolynomial(const ICalibrationPolynomialPSDPtr& polynomial) override;
    std::int32_t GetPSDMode() const override;
    double ApparentMassToMass(double apparentMass) const override;
    double MassToApparentMass(double mass) const override;
    void ApparentMassToMass(const std::vector<double>& in, std::vector<double>& out) const override;
    void MassToApparentMass(const std::vector<double>& in, std::vector<double>& out) const override;

    int GetTransformatorType() const override { return 6; }
    // Returns an empty pointer whatever was passed to SetMeasurementModeInfo, so callers must test
    // it before dereferencing.
    IMeasurementModeInfoPtr GetMeasurementModeInfo() const override { return IMeasurementModeInfoPtr(); }
    void SetMeasurementModeInfo(const IMeasurementModeInfoPtr& info) override;
    int GetCalibrationMode() const override { return calibrationMode_; }
    // Kept in this object and not passed on to the decorated transformator, whose own mode stays
    // as it is.
    void SetCalibrationMode(const int& mode) override { calibrationMode_ = mode; }
    bool IsEqual(ICalibrationTransformatorPtr other) const override;
    std::string Print() const override;

    void MassToRaw(std::vector<double>& v) const override;
    void MassToRaw(const std::vector<double>& in, std::vector<double>& out) const override;
    // The true mass is converted first because inner() works in apparent masses; MassToIndex and
    // MassToDIndex follow the same order.
    double MassToRaw(double m) const override { return inner()->MassToRaw(MassToApparentMass(m)); }
    void RawToMass(std::vector<double>& v) const override;
    void RawToMass(const std::vector<double>& in, std::vector<double>& out) const override;
    // If the polynomial is s^2 + 0.5 s with s the square root of the apparent mass, and inner()
    // returns 400 inside the polynomial's range, then s = 20 and the fragment mass is 400 + 10 =
    // 410.
    double RawToMass(double r) const override { return ApparentMassToMass(inner()->RawToMass(r)); }
    void MassToIndex(const std::vector<double>& in, std::vector<int>& out) const override;
    int MassToIndex(double m) const override { return inner()->MassToIndex(MassToApparentMass(m)); }
    void MassToDIndex(std::vector<double>& v) const override;
    void MassToDIndex(const std::vector<double>& in, std::vector<double>& out) const override;
    double MassToDIndex(double m) const override { return inner()->MassToDIndex(MassToApparentMass(m)); }
    void DIndexToMass(std::vector<double>& v) const override;
    void DIndexToMass(const std::vector<double>& in, std::vector<double>& out) const override;
    double DIndexToMass(double d) const override { return ApparentMassToMass(inner()->DIndexToMass(d)); }
    void IndexRangeToMassRange(int first, int last, std::vector<double>& out) const override;
    void IndexToMass(const std::vector<int>& in, std::vector<double>& out) const override;
    double IndexToMass(int i) const override { return ApparentMassToMass(inner()->IndexToMass(i)); }
    // Calls the interface's implementation without virtual dispatch. The decorated transformator's
    // own range would be in apparent masses and would ignore where the polynomial stops rising.
    std::pair<double, double> monotonicMassRange(double massInside) const override {
        return ICalibrationTransformator::monotonicMassRange(massInside);
    }

    void SerializeToBlob(std::vector<unsigned char>& blob) const override;
    // The same number as GetTransformatorType, but written as a separate literal, so a change to
    // one does not carry over to the other.
    std::uint16_t GetBlobTransformatorType() const override { return 6; }
    void SerializeToText(std::string& out) const override;
    std::string GetConstantsTag() const override { return "V3.0CPSDCalibrationConstants"; }
    void SerializeDataToString(std::string& out) const override;

    /// The apparent-mass range on which the polynomial is used.
    std::pair<double, double> apparentMassRange() const { return {minAppMass_, maxAppMass_}; }
    // Low end first, in the same order as apparentMassRange.
    std::pair<double, double> outerSlopes() const { return {dLowDeriv_, dHighDeriv_}; }

private:
    // Newton's method needs the value and the slope at the same point. By the chain rule, the
    // slope in the apparent mass a is P'(s) / (2 s) with s = sqrt(a), which divides by zero at a =
    // 0.
    std::pair<double, double> evaluateWithDerivative(double a) const;
    // A mass has one unique apparent mass only where the polynomial keeps rising or keeps falling,
    // so this property decides how far an inversion can be relied on.
    bool isMonotonicBetween(double parent, double lo, double hi) const;
    // An iterative solution depends on its starting point: a start near the wanted root helps
    // avoid settling on another root of the polynomial.
    double invert(double m, double start, bool newtonFirst) const;
    // Overwrites the masses it is given, so a const input has to be copied before it is passed
    // here.
    void toApparentMassesInPlace(std::vector<double>& values) const;

    double minIndex_ = 0.0;
    double maxIndex_ = 0.0;
    // These range fields are zero until they are computed, and apparentMassRange and outerSlopes
    // return them as they stand.
    double minAppMass_ = 0.0;
    double maxAppMass_ = 0.0;
    double minAppMassValue_ = 0.0;
    double maxAppMassValue_ = 0.0;
    double dLowDeriv_ = 0.0;
    double dHighDeriv_ = 0.0;
    // A separate list from the polynomial's own, so setters called on the shared polynomial do not
    // alter it by themselves.
    std::vector<double> coefficients_;
    // Starts at -1 and is changed by SetCalibrationMode, not read from the decorated
    // transformator.
    int calibrationMode_ = -1;
    // May be empty, which means no correction, so test it before dereferencing.
    ICalibrationPolynomialPSDPtr polynomial_;
};

}  // namespace Transformation

ICalibrationPolynomialPSDZELBPtr makeCalibrationPolynomialPSDZELB(const std::vector<double>& spc,
                                                                  const std::vector<double>& ocp, double uRefFull,
                                                                  double uSegment, double parentMass,
                                                                  double calibrationMass, double minArg, double maxArg);
// The result is the general interface, a virtual base of the PSD classes. A static cast cannot go
// down from a virtual base, so reaching SetPolynomial takes a dynamic pointer cast.
ICalibrationTransformatorPtr makeTransformatorPSD(const ICalibrationTransformatorPtr& base,
                                                  const ICalibrationPolynomialPSDPtr& polynomial);

}  // namespace vexo::calibration
