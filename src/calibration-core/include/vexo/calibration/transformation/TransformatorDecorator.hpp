/*
 * Lets a transformator be wrapped so that a subclass changes some operations and passes on the
 * rest. Calls go through inner() to the decorated object, which does the work with its own
 * constants and policies; this base stores nothing but the pointer. Serialization calls go through
 * innerSerialization(), the decorated object's second interface. A decorated object must be given,
 * by constructor or setter, before the forwarded calls can be used.
 */
#pragma once
// Base of the transformators that wrap another one: every operation is handed to the decorated
// transformator unless the decorator overrides it.

#include <vexo/calibration/interfaces/transformator.hpp>

namespace vexo::calibration::Transformation {

// IsEqual, Clone and Print, among others, are not forwarded here, so a concrete decorator has to
// settle them for itself.
class TransformatorDecorator : public virtual ICalibrationTransformator,
                               public virtual ICalibrationSerializationTransformators,
                               public virtual ICalibrationTransformatorDecorator {
public:
    // Reads the pointer directly, not through inner(), so an empty decorator answers with null.
    // The result is not owned by the caller.
    const ICalibrationTransformator* GetDecoratedTransformator() const override { return decorated_.get(); }
    ICalibrationTransformator* GetDecoratedTransformator() override { return decorated_.get(); }
    // Keeps the given pointer and makes no clone, so changes made through another holder are
    // visible here, and null leaves the decorator empty.
    void SetDecoratedTransformator(const ICalibrationTransformatorPtr& transformator) override {
        decorated_ = transformator;
    }
    // Differs from GetCalibrationMode, which passes through each decorator on the way and may be
    // overridden by one of them.
    int GetInnermostCalibrationMode() const override;
    void SetInnermostCalibrationMode(int mode) override;
    /// The decorated transformator as a shared pointer (shares ownership with this object's holder).
    const ICalibrationTransformatorPtr& decorated() const { return inner(); }

    int GetTransformatorType() const override { return inner()->GetTransformatorType(); }
    double GetIndexOffset() const override { return inner()->GetIndexOffset(); }
    ICalibrationConstantsFunctionalPtr GetFunctionalConstants() const override {
        return inner()->GetFunctionalConstants();
    }
    // Writes through to the decorated transformator. As that object may be shared, other holders
    // see the new constants as well.
    void SetFunctionalConstants(const ICalibrationConstantsFunctionalPtr& c) override {
        inner()->SetFunctionalConstants(c);
    }
    ICalibrationConstantsPhysicalPtr GetPhysicalConstants() const override { return inner()->GetPhysicalConstants(); }
    void SetPhysicalConstants(const ICalibrationConstantsPhysicalPtr& c) override { inner()->SetPhysicalConstants(c); }
    IMeasurementModeInfoPtr GetMeasurementModeInfo() const override { return inner()->GetMeasurementModeInfo(); }
    void SetMeasurementModeInfo(const IMeasurementModeInfoPtr& i) override { inner()->SetMeasurementModeInfo(i); }
    int GetCalibrationMode() const override { return inner()->GetCalibrationMode(); }
    void SetCalibrationMode(const int& mode) override { inner()->SetCalibrationMode(mode); }
    // The offset lives in the decorated object; the decorator has none of its own that could drift
    // apart from it.
    void SetIndexOffset(double offset) override { inner()->SetIndexOffset(offset); }
    void AssimilateIndexOffset() override { inner()->AssimilateIndexOffset(); }
    void SetPhysicalParameters(double first, double second) override { inner()->SetPhysicalParameters(first, second); }

    // Each overload is forwarded separately, and the decorated object chains its own steps. A
    // subclass that overrides only MassToRaw(double) therefore changes neither the vector forms
    // nor MassToIndex and MassToDIndex; it has to override those as well to stay consistent.
    void MassToRaw(std::vector<double>& v) const override { inner()->MassToRaw(v); }
    void MassToRaw(const std::vector<double>& in, std::vector<double>& out) const override {
        inner()->MassToRaw(in, out);
    }
    double MassToRaw(double m) const override { return inner()->MassToRaw(m); }
    void RawToMass(std::vector<double>& v) const override { inner()->RawToMass(v); }
    void RawToMass(const std::vector<double>& in, std::vector<double>& out) const override {
        inner()->RawToMass(in, out);
    }
    double RawToMass(double r) const override { return inner()->RawToMass(r); }
    void MassToIndex(const std::vector<double>& in, std::vector<int>& out) const override {
        inner()->MassToIndex(in, out);
    }
    int MassToIndex(double m) const override { return inner()->MassToIndex(m); }
    void MassToDIndex(std::vector<double>& v) const override { inner()->MassToDIndex(v); }
    void MassToDIndex(const std::vector<double>& in, std::vector<double>& out) const override {
        inner()->MassToDIndex(in, out);
    }
    double MassToDIndex(double m) const override { return inner()->MassToDIndex(m); }
    void DIndexToMass(std::vector<double>& v) const override { inner()->DIndexToMass(v); }
    void DIndexToMass(const std::vector<double>& in, std::vector<double>& out) const override {
        inner()->DIndexToMass(in, out);
    }
    double DIndexToMass(double d) const override { return inner()->DIndexToMass(d); }
    // Also computed wholly by the decorated object, so a changed raw-to-mass step needs an
    // override here too.
    void IndexRangeToMassRange(int first, int last, std::vector<double>& out) const override {
        inner()->IndexRangeToMassRange(first, last, out);
    }
    void IndexToMass(const std::vector<int>& in, std::vector<double>& out) const override {
        inner()->IndexToMass(in, out);
    }
    double IndexToMass(int i) const override { return inner()->IndexToMass(i); }
    /// The template's steps, through this object's own conversions.
    double DIndexWidthToMassWidth(double mass, double width) const override;
    // Forwarding would measure the width with the decorated object's conversions and lose whatever
    // the subclass changes in them.
    double MassWidthToIndexWidth(double mass, double width) const override;
    // The raw/index conversions involve no mass, so a decorator that changes only the mass/raw
    // step can leave this group as it is.
    void IndexToRaw(const std::vector<int>& in, std::vector<double>& out) const override {
        inner()->IndexToRaw(in, out);
    }
    double IndexToRaw(int i) const override { return inner()->IndexToRaw(i); }
    void DIndexToRaw(std::vector<double>& v) const override { inner()->DIndexToRaw(v); }
    void DIndexToRaw(const std::vector<double>& in, std::vector<double>& out) const override {
        inner()->DIndexToRaw(in, out);
    }
    double DIndexToRaw(double d) const override { return inner()->DIndexToRaw(d); }
    void RawToIndex(const std::vector<double>& in, std::vector<int>& out) const override {
        inner()->RawToIndex(in, out);
    }
    int RawToIndex(double r) const override { return inner()->RawToIndex(r); }
    void RawToDIndex(std::vector<double>& v) const override { inner()->RawToDIndex(v); }
    void RawToDIndex(const std::vector<double>& in, std::vector<double>& out) const override {
        inner()->RawToDIndex(in, out);
    }
    double RawToDIndex(double r) const override { return inner()->RawToDIndex(r); }
    // This is the range of the decorated curve; a decorator that bends the curve further needs its
    // own answer.
    std::pair<double, double> monotonicMassRange(double massInside) const override {
        return inner()->monotonicMassRange(massInside);
    }

    // Passes on the decorated object's type number, and the two methods below do the same for tag
    // and data. Unless overridden, they carry no trace of the decorator.
    std::uint16_t GetBlobTransformatorType() const override { return innerSerialization().GetBlobTransformatorType(); }
    std::string GetConstantsTag() const override { return innerSerialization().GetConstantsTag(); }
    void SerializeDataToString(std::string& out) const override { innerSerialization().SerializeDataToString(out); }

protected:
    // Leaves the pointer null, so SetDecoratedTransformator has to follow before a conversion.
    TransformatorDecorator() = default;
    // Shares the given object and does not clone it. Null is accepted here and matters only once
    // inner() is used.
    explicit TransformatorDecorator(ICalibrationTransformatorPtr decorated) : decorated_(std::move(decorated)) {}

    /// The decorated transformator; a decorator without one cannot convert.
    const ICalibrationTransformatorPtr& inner() const;
    // ICalibrationTransformatorPtr does not expose the serialization methods, so the decorated
    // object must implement that interface as well.
    const ICalibrationSerializationTransformators& innerSerialization() const;

    // Forwarding code should go through inner() and not read this directly, since it may be null.
    // The pointer leads to a mutable object even from const methods.
    ICalibrationTransformatorPtr decorated_;
};

}  // namespace vexo::calibration::Transformation
