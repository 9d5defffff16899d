/*
 * Layers a mass correction over another transformator. Going from mass to raw value or index, a
 * precise mass first passes through the correction and the result goes to the decorated
 * transformator; coming back, the decorated transformator runs first and the correction is then
 * inverted. CalibrationPolynomialHPC is the editable, serializable description of the correction,
 * while CalibrationTransformatorHPC evaluates it through an HpcCorrectionFunction. A use flag
 * switches the correction off without removing the polynomial.
 */
#pragma once
// High-precision correction: a polynomial correction between the decorated transformator's mass and
// the precise mass.

#include <vexo/calibration/transformation/TransformatorDecorator.hpp>
#include <vexo/calibration/transformation/hpc/HpcCorrectionFunction.hpp>

namespace vexo::calibration::Transformation {

class CalibrationPolynomialHPC : public virtual ICalibrationPolynomialHPC,
                                 public virtual ICalibrationSerializationConstants,
                                 public virtual ICalibrationDeserializationConstants {
public:
    CalibrationPolynomialHPC() = default;
    // Leaves parentMass_, minArg_ and maxArg_ at 0; a caller that needs them sets them afterwards.
    CalibrationPolynomialHPC(const std::vector<double>& coefficients, double c0, double c2, double minMass,
                             double maxMass)
        : coefficients_(coefficients), c0_(c0), c2_(c2), minMass_(minMass), maxMass_(maxMass) {}
    CalibrationPolynomialHPC(const CalibrationPolynomialHPC& other);

    // Goes through the copy constructor, so a new field that is not carried over there would be
    // missing from clones too.
    std::unique_ptr<ICloneable> Clone() const override { return std::make_unique<CalibrationPolynomialHPC>(*this); }

    double GetParentMass() const override { return parentMass_; }
    void SetParentMass(const double& v) override { parentMass_ = v; }
    double GetMinArg() const override { return minArg_; }
    void SetMinArg(const double& v) override { minArg_ = v; }
    double GetMaxArg() const override { return maxArg_; }
    void SetMaxArg(const double& v) override { maxArg_ = v; }
    bool IsEqual(ICalibrationPolynomialPtr other) const override;
    std::vector<double> GetCoefficients() const override { return coefficients_; }
    std::string Print() const override;

    // Three coefficients give order 2 and an empty list, as after default construction, gives -1.
    // The cast comes before the subtraction, because subtracting from the unsigned size of an
    // empty list would wrap around.
    int GetOrder() const override { return static_cast<int>(coefficients_.size()) - 1; }
    double GetC0() const override { return c0_; }
    void SetC0(const double& v) override { c0_ = v; }
    double GetC2() const override { return c2_; }
    void SetC2(const double& v) override { c2_ = v; }
    double GetMinMass() const override { return minMass_; }
    void SetMinMass(const double& v) override { minMass_ = v; }
    double GetMaxMass() const override { return maxMass_; }
    void SetMaxMass(const double& v) override { maxMass_ = v; }
    // Replaces only the list: c0_ and c2_ are fields of their own, so they keep their values here,
    // just as SetC0 and SetC2 leave the list alone.
    void SetCoefficients(const std::vector<double>& c) override { coefficients_ = c; }

    /// The text block " V1.0CHPCData  Order ... endCHPCData " (the use flag written as 0).
    void SerializeToString(std::string& text) const override;
    std::string DeserializeFromString(std::string text) override;

private:
    std::vector<double> coefficients_;
    double parentMass_ = 0.0;
    double minArg_ = 0.0;
    double maxArg_ = 0.0;
    double c0_ = 0.0;
    double c2_ = 0.0;
    double minMass_ = 0.0;
    double maxMass_ = 0.0;
};

class CalibrationTransformatorHPC : public virtual ICalibrationTransformatorHPC, public TransformatorDecorator {
public:
    /// Decorates a default linear transformator; the real one is set with SetDecoratedTransformator.
    explicit CalibrationTransformatorHPC(const ICalibrationPolynomialHPCPtr& polynomial);
    /// Decorates a deep copy of `transformator`.
    CalibrationTransformatorHPC(const ICalibrationTransformatorPtr& transformator,
                                const ICalibrationPolynomialHPCPtr& polynomial);
    CalibrationTransformatorHPC(const CalibrationTransformatorHPC& other);

    std::unique_ptr<ICloneable> Clone() const override;

    ICalibrationPolynomialHPCPtr GetPolynomial() const override;
    // The correction that the conversions evaluate is a separate object from the polynomial, so
    // both have to be replaced together for GetPolynomial to describe what is applied.
    void SetPolynomial(const ICalibrationPolynomialHPCPtr& polynomial) override;
    bool GetUseHpc() const override { return useHpc_; }
    void SetUseHpc(const bool& use) override { useHpc_ = use; }
    double GetInversionHalfWidth() const override { return inversionHalfWidth_; }
    void SetInversionHalfWidth(const double& w) override { inversionHalfWidth_ = w; }
    // The cheap direction, a direct evaluation. With correction coefficients {0, 1.001}, a precise
    // mass of 500 inside the range becomes 1.001 x 500 = 500.5. With the flag off or no correction
    // object, the mass is returned unchanged.
    double PreciseMassToMass(double m) const override { return useHpc_ && correction_ ? (*correction_)(m) : m; }
    double MassToPreciseMass(double m) const override { return MassToPreciseMassImpl(m); }
    void PreciseMassesToMasses(const std::vector<double>& in, std::vector<double>& out) const override;
    void MassesToPreciseMasses(const std::vector<double>& in, std::vector<double>& out) const override;
    void PreciseMassesToMasses(std::vector<double>& values) const;
    void MassesToPreciseMasses(std::vector<double>& values) const;

    bool IsEqual(ICalibrationTransformatorPtr other) const override;
    std::string Print() const override;

    // The in-place forms overwrite their input, so a caller that still needs the masses uses the
    // two-vector form.
    void MassToRaw(std::vector<double>& v) const override;
    void MassToRaw(const std::vector<double>& in, std::vector<double>& out) const override;
    // The correction has to come first: inner() expects masses on the decorated scale, and its raw
    // result is no longer a mass that the polynomial could correct.
    double MassToRaw(double m) const override { return inner()->MassToRaw(PreciseMassToMass(m)); }
    void RawToMass(std::vector<double>& v) const override;
    void RawToMass(const std::vector<double>& in, std::vector<double>& out) const override;
    // Mirror image of MassToRaw: inner() yields a mass on the decorated scale, and only then can
    // it be turned into a precise one. The index conversions keep the same order.
    double RawToMass(double r) const override { return MassToPreciseMass(inner()->RawToMass(r)); }
    void MassToIndex(const std::vector<double>& in, std::vector<int>& out) const override;
    int MassToIndex(double m) const override { return inner()->MassToIndex(PreciseMassToMass(m)); }
    void MassToDIndex(std::vector<double>& v) const override;
    void MassToDIndex(const std::vector<double>& in, std::vector<double>& out) const override;
    double MassToDIndex(double m) const override { return inner()->MassToDIndex(PreciseMassToMass(m)); }
    void DIndexToMass(std::vector<double>& v) const override;
    void DIndexToMass(const std::vector<double>& in, std::vector<double>& out) const override;
    double DIndexToMass(double d) const override { return MassToPreciseMass(inner()->DIndexToMass(d)); }
    void IndexRangeToMassRange(int first, int last, std::vector<double>& out) const override;
    void IndexToMass(const std::vector<int>& in, std::vector<double>& out) const override;
    double IndexToMass(int i) const override { return MassToPreciseMass(inner()->IndexToMass(i)); }
    // The qualified name switches off virtual dispatch, so the interface's own implementation
    // answers. A range taken straight from inner() would be in decorated masses, not precise ones.
    std::pair<double, double> monotonicMassRange(double massInside) const override {
        return ICalibrationTransformator::monotonicMassRange(massInside);
    }

    void SerializeToBlob(std::vector<unsigned char>& blob) const override;
    void SerializeToText(std::string& out) const override;

private:
    // Needs the x with f(x) = y, for which a general polynomial has no closed formula.
    // HpcCorrectionFunction::Inverse searches an interval from its midpoint and can report that it
    // found no unique solution, so its found flag must be checked before the result is used.
    double MassToPreciseMassImpl(double y) const;
    // Convert is a template parameter, so the call for each element can be inlined. The bodies are
    // not in the class, so code that instantiates these templates needs their definitions in view.
    template <class Convert>
    void convertAll(const std::vector<double>& in, std::vector<double>& out, Convert convert,
                    const char* summary) const;
    template <class Convert>
    void convertAll(std::vector<double>& values, Convert convert) const;

    double minMass_ = 0.0;
    double maxMass_ = 0.0;
    // Holds its own coefficients and bounds and therefore does not follow later edits of
    // polynomial_ by itself. The pointee is const, so several transformators can share one object
    // without changing it for each other.
    boost::shared_ptr<const HpcCorrectionFunction> correction_;
    ICalibrationPolynomialHPCPtr polynomial_;
    // On by default, so PreciseMassToMass corrects as soon as correction_ is set.
    bool useHpc_ = true;
    double inversionHalfWidth_ = 1.0;
};

}  // namespace vexo::calibration::Transformation

namespace vexo::calibration {
ICalibrationPolynomialHPCPtr makeCalibrationPolynomialHPC(const std::vector<double>& coefficients, double c0, double c2,
                                                          double minMass, double maxMass);
ICalibrationPolynomialHPCPtr makeDefaultCalibrationPolynomialHPC();
// Returns the general interface; a caller that wants the use flag or the polynomial needs a
// dynamic pointer cast.
ICalibrationTransformatorPtr makeTransformatorHPC(const ICalibrationTransformatorPtr& base,
                                                  const ICalibrationPolynomialHPCPtr& polynomial);
ICalibrationTransformatorPtr makeTransformatorHPCFromPolynomial(const ICalibrationPolynomialHPCPtr& polynomial);
}  // namespace vexo::calibration
