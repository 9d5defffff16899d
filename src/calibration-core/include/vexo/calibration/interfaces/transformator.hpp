/*
 * Sets the contract by which spectrum axes are converted into each other: a sample index leads to
 * a raw value and a raw value to a mass, with combined and reverse steps beside them. Wrapping
 * classes implement the decorator interface as well, so a chain of wrappers around one innermost
 * transformator can stand where a plain one is expected. Serialization, decoration and bounds are
 * separate interfaces that do not derive from the transformator, so code holding only a
 * transformator pointer reaches them by dynamic cast. Polynomials feed the HPC decorator, and the
 * temperature compensator takes and returns transformators.
 */
#pragma once
// Calibration transformators: conversion between sample index, raw value (flight time, frequency,
// raw mass) and m/z for one spectrum or frame, and the interfaces around them.

#include <vexo/calibration/interfaces/constants.hpp>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vexo::calibration {

/// Polarity, analyser mode, scan mode and MS/MS level of a calibration; 255 marks "not set".
class IMeasurementModeInfo : public virtual ICloneable {
public:
    virtual std::uint8_t GetPolarity() const = 0;
    virtual void SetPolarity(const std::uint8_t& value) = 0;
    virtual std::uint8_t GetAcquisitionMode() const = 0;
    virtual void SetAcquisitionMode(const std::uint8_t& value) = 0;
    virtual std::uint8_t GetScanMode() const = 0;
    virtual void SetScanMode(const std::uint8_t& value) = 0;
    virtual std::uint8_t GetMSMSLevel() const = 0;
    virtual void SetMSMSLevel(const std::uint8_t& value) = 0;
    virtual bool IsValid() const = 0;
    virtual std::string Print() const = 0;
};
using IMeasurementModeInfoPtr = boost::shared_ptr<IMeasurementModeInfo>;

// Declared ahead of the class because IsEqual takes a shared pointer to the class itself, so the
// pointer alias must exist before the class body is read.
class ICalibrationTransformator;
using ICalibrationTransformatorPtr = boost::shared_ptr<ICalibrationTransformator>;
using ICalibrationTransformatorConstPtr = boost::shared_ptr<const ICalibrationTransformator>;

// The enable_shared_from_this base works only for an object already owned by a boost::shared_ptr;
// otherwise shared_from_this throws. A fresh result of Clone() is held by a std::unique_ptr, so it
// has to be moved into a shared pointer first. Since ICloneable is a virtual base, going from a
// clone back to this type needs dynamic_cast, as static_cast does not compile. Interfaces that
// extend this one must inherit it virtually, or an object combining two of them would hold two
// transformator parts. Only monotonicMassRange and usableMassRange are not pure, so implementers
// may inherit those two.
class ICalibrationTransformator : public virtual ICloneable,
                                  public boost::enable_shared_from_this<ICalibrationTransformator> {
public:
    virtual int GetTransformatorType() const = 0;
    virtual double GetIndexOffset() const = 0;
    virtual ICalibrationConstantsFunctionalPtr GetFunctionalConstants() const = 0;
    virtual void SetFunctionalConstants(const ICalibrationConstantsFunctionalPtr& constants) = 0;
    virtual ICalibrationConstantsPhysicalPtr GetPhysicalConstants() const = 0;
    virtual void SetPhysicalConstants(const ICalibrationConstantsPhysicalPtr& constants) = 0;
    virtual IMeasurementModeInfoPtr GetMeasurementModeInfo() const = 0;
    virtual void SetMeasurementModeInfo(const IMeasurementModeInfoPtr& info) = 0;
    virtual int GetCalibrationMode() const = 0;
    virtual void SetCalibrationMode(const int& mode) = 0;
    // Takes an owning pointer, so an object that wants to pass itself must use shared_from_this
    // and not build a new shared pointer from `this`.
    virtual bool IsEqual(ICalibrationTransformatorPtr other) const = 0;
    virtual void SetIndexOffset(double offset) = 0;
    virtual void AssimilateIndexOffset() = 0;
    virtual void SetPhysicalParameters(double first, double second) = 0;

    // In-place form: the masses are overwritten by the raw values, so a caller that still needs
    // them must copy them first or use the two-vector form.
    virtual void MassToRaw(std::vector<double>& values) const = 0;
    // Keeps the input and writes to a second vector. The signature does not stop a caller from
    // passing one vector as both arguments; use the in-place overload for that case.
    virtual void MassToRaw(const std::vector<double>& masses, std::vector<double>& raws) const = 0;
    virtual double MassToRaw(double mass) const = 0;
    virtual void RawToMass(std::vector<double>& values) const = 0;
    virtual void RawToMass(const std::vector<double>& raws, std::vector<double>& masses) const = 0;
    virtual double RawToMass(double raw) const = 0;
    // Has no in-place overload, unlike MassToDIndex, because the input holds doubles and the
    // result ints, so one vector cannot serve both.
    virtual void MassToIndex(const std::vector<double>& masses, std::vector<int>& indexes) const = 0;
    virtual int MassToIndex(double mass) const = 0;
    virtual void MassToDIndex(std::vector<double>& values) const = 0;
    virtual void MassToDIndex(const std::vector<double>& masses, std::vector<double>& dindexes) const = 0;
    // The index stays a double, so a position between two samples survives; the int variant cannot
    // express it.
    virtual double MassToDIndex(double mass) const = 0;
    virtual void DIndexToMass(std::vector<double>& values) const = 0;
    virtual void DIndexToMass(const std::vector<double>& dindexes, std::vector<double>& masses) const = 0;
    virtual double DIndexToMass(double dindex) const = 0;
    // Takes the run of indexes by its two ends, so the caller does not have to build an index
    // vector as for IndexToMass.
    virtual void IndexRangeToMassRange(int first, int last, std::vector<double>& masses) const = 0;
    virtual void IndexToMass(const std::vector<int>& indexes, std::vector<double>& masses) const = 0;
    virtual double IndexToMass(int index) const = 0;
    // A width can be converted only at a given mass, because the scale need not be linear. If mass
    // grew with the square of the index, one step from index 10 to 11 would span 21 mass units,
    // but one from 100 to 101 would span 201.
    virtual double DIndexWidthToMassWidth(double mass, double width) const = 0;
    // The opposite direction: here `width` is in mass units and the result in index units, while
    // `mass` still says where on the scale the width lies.
    virtual double MassWidthToIndexWidth(double mass, double width) const = 0;
    virtual void IndexToRaw(const std::vector<int>& indexes, std::vector<double>& raws) const = 0;
    virtual double IndexToRaw(int index) const = 0;
    virtual void DIndexToRaw(std::vector<double>& values) const = 0;
    virtual void DIndexToRaw(const std::vector<double>& dindexes, std::vector<double>& raws) const = 0;
    virtual double DIndexToRaw(double dindex) const = 0;
    virtual void RawToIndex(const std::vector<double>& raws, std::vector<int>& indexes) const = 0;
    virtual int RawToIndex(double raw) const = 0;
    virtual void RawToDIndex(std::vector<double>& values) const = 0;
    virtual void RawToDIndex(const std::vector<double>& raws, std::vector<double>& dindexes) const = 0;
    virtual double RawToDIndex(double raw) const = 0;

    /// The mass range around `massInside` over which the raw value increases strictly with the mass.
    virtual std::pair<double, double> monotonicMassRange(double massInside) const;
    /// The mass range around `massInside` that callers may trust within `acceptableError`.
    virtual std::pair<double, double> usableMassRange(double massInside, double acceptableError) const;
    virtual std::string Print() const = 0;
};

// Does not derive from ICalibrationTransformator, so a transformator pointer must be cast across
// with dynamic_cast, and the result checked for null, before anything can be written.
class ICalibrationSerializationTransformators : public virtual ICloneable {
public:
    virtual void SerializeToBlob(std::vector<unsigned char>& blob) const = 0;
    // Separate from GetTransformatorType, which returns an int; do not use one value in place of
    // the other.
    virtual std::uint16_t GetBlobTransformatorType() const = 0;
    virtual void SerializeToText(std::string& out) const = 0;
    virtual std::string GetConstantsTag() const = 0;
    virtual void SerializeDataToString(std::string& out) const = 0;
};
using ICalibrationSerializationTransformatorsPtr = boost::shared_ptr<ICalibrationSerializationTransformators>;

/// Implemented by every transformator that wraps another one.
class ICalibrationTransformatorDecorator : public virtual ICloneable {
public:
    // The pointer does not carry ownership: do not delete it, and do not keep it beyond the
    // decorator's life or a call to SetDecoratedTransformator. The const overload passes constness
    // on to the wrapped object. To walk a chain, cast the result to the decorator interface again
    // and stop when the cast gives null.
    virtual const ICalibrationTransformator* GetDecoratedTransformator() const = 0;
    virtual ICalibrationTransformator* GetDecoratedTransformator() = 0;
    // Needs a shared pointer, while the getters give raw ones. Never wrap a getter's result in a
    // new boost::shared_ptr, since two independent owners would both delete the object; call
    // shared_from_this on it.
    virtual void SetDecoratedTransformator(const ICalibrationTransformatorPtr& transformator) = 0;
    virtual int GetInnermostCalibrationMode() const = 0;
    virtual void SetInnermostCalibrationMode(int mode) = 0;
};
using ICalibrationTransformatorDecoratorPtr = boost::shared_ptr<ICalibrationTransformatorDecorator>;

class ICalibrationPolynomial;
using ICalibrationPolynomialPtr = boost::shared_ptr<ICalibrationPolynomial>;

// Common part of the two polynomial kinds. It has no setter for the coefficients, so code that
// wants to change them must cast to one of the derived interfaces.
class ICalibrationPolynomial : public virtual ICloneable,
                               public boost::enable_shared_from_this<ICalibrationPolynomial> {
public:
    virtual double GetParentMass() const = 0;
    virtual void SetParentMass(const double& value) = 0;
    virtual double GetMinArg() const = 0;
    virtual void SetMinArg(const double& value) = 0;
    virtual double GetMaxArg() const = 0;
    virtual void SetMaxArg(const double& value) = 0;
    virtual bool IsEqual(ICalibrationPolynomialPtr other) const = 0;
    // Returned by value, so editing the returned vector leaves the polynomial as it was; write the
    // change back through SetCoefficients.
    virtual std::vector<double> GetCoefficients() const = 0;
    virtual std::string Print() const = 0;
};

class ICalibrationPolynomialSimple : public virtual ICalibrationPolynomial {
public:
    virtual void SetCoefficients(const std::vector<double>& coefficients) = 0;
};
using ICalibrationPolynomialSimplePtr = boost::shared_ptr<ICalibrationPolynomialSimple>;

// Carries two ranges that must not be mixed up: the argument range inherited from
// ICalibrationPolynomial and a mass range of its own. C0 and C2 have their own accessors beside
// the coefficient vector.
class ICalibrationPolynomialHPC : public virtual ICalibrationPolynomial {
public:
    virtual int GetOrder() const = 0;
    virtual double GetC0() const = 0;
    virtual void SetC0(const double& value) = 0;
    virtual double GetC2() const = 0;
    virtual void SetC2(const double& value) = 0;
    virtual double GetMinMass() const = 0;
    virtual void SetMinMass(const double& value) = 0;
    virtual double GetMaxMass() const = 0;
    virtual void SetMaxMass(const double& value) = 0;
    virtual void SetCoefficients(const std::vector<double>& coefficients) = 0;
};
using ICalibrationPolynomialHPCPtr = boost::shared_ptr<ICalibrationPolynomialHPC>;

/// The high-precision correction decorator: decorated mass = f(precise mass).
class ICalibrationTransformatorHPC : public virtual ICalibrationTransformator,
                                     public virtual ICalibrationTransformatorDecorator {
public:
    virtual ICalibrationPolynomialHPCPtr GetPolynomial() const = 0;
    virtual void SetPolynomial(const ICalibrationPolynomialHPCPtr& polynomial) = 0;
    virtual bool GetUseHpc() const = 0;
    virtual void SetUseHpc(const bool& use) = 0;
    virtual double GetInversionHalfWidth() const = 0;
    virtual void SetInversionHalfWidth(const double& width) = 0;
    // Applies f in its forward direction: the precise mass goes in and the mass on the decorated
    // transformator's scale comes out.
    virtual double PreciseMassToMass(double m) const = 0;
    // The reverse of PreciseMassToMass. It has one definite answer only where f is one-to-one,
    // because two precise masses with the same f value cannot be told apart from the result.
    virtual double MassToPreciseMass(double m) const = 0;
    virtual void PreciseMassesToMasses(const std::vector<double>& in, std::vector<double>& out) const = 0;
    virtual void MassesToPreciseMasses(const std::vector<double>& in, std::vector<double>& out) const = 0;
};
using ICalibrationTransformatorHPCPtr = boost::shared_ptr<ICalibrationTransformatorHPC>;

// Unlike the HPC interface, this one extends only the decorator, so a pointer to it offers no
// conversions; cast to ICalibrationTransformator for those.
class ICalibrationTransformatorRawBoundsChecker : public virtual ICalibrationTransformatorDecorator {
public:
    virtual double GetLowerBound() const = 0;
    virtual void SetLowerBound(const double& value) = 0;
    virtual double GetUpperBound() const = 0;
    virtual void SetUpperBound(const double& value) = 0;
};
using ICalibrationTransformatorRawBoundsCheckerPtr = boost::shared_ptr<ICalibrationTransformatorRawBoundsChecker>;

// Has the same accessor names as the raw checker but shares no bounds base with it, so a dynamic
// cast tells which kind of limit a decorator holds. The limits are doubles although sample indexes
// are whole numbers.
class ICalibrationTransformatorIndexBoundsChecker : public virtual ICalibrationTransformatorDecorator {
public:
    virtual double GetLowerBound() const = 0;
    virtual void SetLowerBound(const double& value) = 0;
    virtual double GetUpperBound() const = 0;
    virtual void SetUpperBound(const double& value) = 0;
};
using ICalibrationTransformatorIndexBoundsCheckerPtr = boost::shared_ptr<ICalibrationTransformatorIndexBoundsChecker>;

class ICalibrationTransformatorFTMS : public virtual ICalibrationTransformator {
public:
    virtual int GetFTMSRawMode() const = 0;
    virtual void SetFTMSRawMode(const int& mode) = 0;
};
using ICalibrationTransformatorFTMSPtr = boost::shared_ptr<ICalibrationTransformatorFTMS>;

class ICalibrationTransformatorFTMSQuadratic : public virtual ICalibrationTransformatorFTMS {
public:
    virtual bool GetQuadraticFlag() const = 0;
    virtual void SetQuadraticFlag(const bool& flag) = 0;
};

/// Turns a reference transformator into one valid at the temperatures measured with another spectrum.
class ICalibrationTemperatureCompensator : public virtual ICloneable {
public:
    virtual ICalibrationTransformatorPtr GetReferenceTransformator() const = 0;
    virtual void SetReferenceTransformator(ICalibrationTransformatorPtr reference) = 0;
    virtual std::vector<double> GetReferenceTemperatures() const = 0;
    virtual void SetReferenceTemperatures(const std::vector<double>& temperatures) = 0;
    virtual std::vector<double> GetTemperatureFactors() const = 0;
    virtual void SetTemperatureFactors(const std::vector<double>& factors) = 0;
    virtual IMeasurementModeInfoPtr GetReferenceMeasurementModeInfo() const = 0;
    virtual void SetReferenceMeasurementModeInfo(IMeasurementModeInfoPtr info) = 0;
    // Const, so one compensator can serve many measured spectra one after another. The argument
    // supplies the measured side, and the reference comes from the object's own state.
    virtual ICalibrationTransformatorPtr CompensateTransformator(ICalibrationTransformatorPtr measured) const = 0;
    virtual void InitializeFromReference(ICalibrationTransformatorPtr reference) = 0;
};
using ICalibrationTemperatureCompensatorPtr = boost::shared_ptr<ICalibrationTemperatureCompensator>;

}  // namespace vexo::calibration
