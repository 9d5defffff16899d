/*
 * Wraps a transformator and limits one of its axes while passing the conversion itself on to the
 * wrapped object. The raw checker limits raw values on both sides, as results and as inputs,
 * whereas the inline index conversions limit the indexes that come out. Methods not overridden
 * here come from TransformatorDecorator. Both classes need a wrapped transformator before a
 * conversion is called.
 */
#pragma once
// Decorators that clamp raw values or sample indexes into [lower bound, upper bound].

#include <vexo/calibration/transformation/TransformatorDecorator.hpp>

namespace vexo::calibration::Transformation {

class CalibrationTransformatorRawBoundsChecker : public virtual ICalibrationTransformatorRawBoundsChecker,
                                                 public TransformatorDecorator {
public:
    CalibrationTransformatorRawBoundsChecker(const ICalibrationTransformatorPtr& transformator, double lower,
                                             double upper);
    CalibrationTransformatorRawBoundsChecker(const CalibrationTransformatorRawBoundsChecker& other);

    std::unique_ptr<ICloneable> Clone() const override;
    double GetLowerBound() const override { return lower_; }
    // Does not check against upper_; see clamp for what happens when the bounds cross.
    void SetLowerBound(const double& v) override { lower_ = v; }
    double GetUpperBound() const override { return upper_; }
    void SetUpperBound(const double& v) override { upper_ = v; }

    bool IsEqual(ICalibrationTransformatorPtr other) const override;
    std::string Print() const override;

    void MassToRaw(std::vector<double>& v) const override;
    void MassToRaw(const std::vector<double>& in, std::vector<double>& out) const override;
    // Limits the result after the conversion, so with bounds 100 and 200 a mass whose raw value is
    // 250 yields 200.
    double MassToRaw(double m) const override { return clamp(inner()->MassToRaw(m)); }
    void RawToMass(std::vector<double>& v) const override;
    void RawToMass(const std::vector<double>& in, std::vector<double>& out) const override;
    // Limits the input before the conversion, since here the raw value is what goes in. With
    // bounds 100 and 200, raw values 200 and 250 give the same mass, so a round trip does not
    // restore values outside the bounds.
    double RawToMass(double r) const override { return inner()->RawToMass(clamp(r)); }
    void IndexToRaw(const std::vector<int>& in, std::vector<double>& out) const override;
    double IndexToRaw(int i) const override { return clamp(inner()->IndexToRaw(i)); }
    void DIndexToRaw(std::vector<double>& v) const override;
    void DIndexToRaw(const std::vector<double>& in, std::vector<double>& out) const override;
    double DIndexToRaw(double d) const override { return clamp(inner()->DIndexToRaw(d)); }
    void RawToIndex(const std::vector<double>& in, std::vector<int>& out) const override;
    void RawToDIndex(std::vector<double>& v) const override;
    void RawToDIndex(const std::vector<double>& in, std::vector<double>& out) const override;
    // The qualified name picks the body in ICalibrationTransformator and bypasses the one
    // inherited through TransformatorDecorator. Virtual conversions called from that body still
    // reach this object, and so its limits.
    std::pair<double, double> usableMassRange(double m, double e) const override {
        return ICalibrationTransformator::usableMassRange(m, e);
    }

    void SerializeToBlob(std::vector<unsigned char>& blob) const override;
    void SerializeToText(std::string& out) const override;
    /// The complete text form of the decorated transformator (raw bounds are not written).
    void SerializeDataToString(std::string& out) const override;

private:
    // The upper bound is tested last and wins if the bounds cross: with lower 10 and upper 5, an x
    // of 7 becomes 10 and then 5. NaN fails both comparisons and passes through unchanged.
    double clamp(double x) const {
        if (lower_ > x) x = lower_;
        if (x > upper_) x = upper_;
        return x;
    }
    void clampAll(std::vector<double>& v) const {
        for (double& x : v) x = clamp(x);
    }

    // Has no default value, unlike in the index checker, so a constructor must set both bounds.
    double lower_;
    double upper_;
};

class CalibrationTransformatorIndexBoundsChecker : public virtual ICalibrationTransformatorIndexBoundsChecker,
                                                   public TransformatorDecorator {
public:
    /// No decorated transformator yet: set one with SetDecoratedTransformator before use.
    CalibrationTransformatorIndexBoundsChecker();
    CalibrationTransformatorIndexBoundsChecker(const ICalibrationTransformatorPtr& transformator, double lower,
                                               double upper);
    CalibrationTransformatorIndexBoundsChecker(const CalibrationTransformatorIndexBoundsChecker& other);

    std::unique_ptr<ICloneable> Clone() const override;
    double GetLowerBound() const override { return lower_; }
    void SetLowerBound(const double& v) override { lower_ = v; }
    double GetUpperBound() const override { return upper_; }
    void SetUpperBound(const double& v) override { upper_ = v; }

    bool IsEqual(ICalibrationTransformatorPtr other) const override;
    std::string Print() const override;

    int MassToIndex(double m) const override;
    void MassToIndex(const std::vector<double>& in, std::vector<int>& out) const override;
    // Keeps the fractional index and limits it after the conversion; the bounds themselves are
    // possible results.
    double MassToDIndex(double m) const override { return clamp(inner()->MassToDIndex(m)); }
    void MassToDIndex(std::vector<double>& v) const override;
    void MassToDIndex(const std::vector<double>& in, std::vector<double>& out) const override;
    double IndexToRaw(int i) const override { return inner()->DIndexToRaw(static_cast<double>(i)); }
    void RawToIndex(const std::vector<double>& in, std::vector<int>& out) const override;
    // Uses clampIndex because the wrapped object already returns a whole index.
    int RawToIndex(double r) const override { return clampIndex(inner()->RawToIndex(r)); }
    void RawToDIndex(std::vector<double>& v) const override;
    void RawToDIndex(const std::vector<double>& in, std::vector<double>& out) const override;
    double RawToDIndex(double r) const override { return clamp(inner()->RawToDIndex(r)); }
    double MassWidthToIndexWidth(double mass, double width) const override;
    // Chooses the ICalibrationTransformator body for the same reason as in the raw checker, so the
    // conversions it calls go through this object.
    std::pair<double, double> usableMassRange(double m, double e) const override {
        return ICalibrationTransformator::usableMassRange(m, e);
    }

    void SerializeToBlob(std::vector<unsigned char>& blob) const override;
    void SerializeToText(std::string& out) const override;

private:
    // Same order of tests as in the raw checker: the upper bound wins when the bounds cross, and
    // NaN stays NaN.
    double clamp(double x) const {
        if (lower_ > x) x = lower_;
        if (x > upper_) x = upper_;
        return x;
    }
    // Separate from clamp because the bounds are doubles: a fractional bound has to be turned into
    // a whole index here.
    int clampIndex(int i) const;
    void clampAll(std::vector<double>& v) const {
        for (double& x : v) x = clamp(x);
    }
    // Chosen by element type, so int vectors go through clampIndex and double vectors through
    // clamp.
    void clampAll(std::vector<int>& v) const {
        for (int& x : v) x = clampIndex(x);
    }

    // With both bounds at their default of 0, clamp turns any ordinary number into 0, for example
    // 37.5 into 0. After default construction, set both bounds as well as the wrapped
    // transformator.
    double lower_ = 0.0;
    double upper_ = 0.0;
};

}  // namespace vexo::calibration::Transformation
