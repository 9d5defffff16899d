/*
 * Converts between sample index, raw time and mass in two stages: an inner transformator maps
 * index to raw time, and a polynomial adapted to the precursor maps raw time to mass.
 * FragmentTransformatorBase chains the stages through massToRawPoint and rawToMassPoint, which the
 * two generations supply. The polynomial objects keep the calibration input apart from the values
 * derived from it, and their inline setters just store, so ComputePolynomialCoefficients has to
 * run after a parent mass or an input changes. Both transformators work on their own copies of the
 * polynomial and the inner object, so later changes to the originals passed in do not reach them.
 */
#pragma once
// Fragment-mode (TOF/TOF) calibrations: the flight time of a fragment depends on the mass of its
// precursor. First generation: one polynomial in the square root of time, rescaled to the parent
// mass. Second generation: polynomials measured at several parent masses, interpolated to the
// parent mass of the spectrum, and a global mass polynomial.

#include <vexo/calibration/interfaces/transformator.hpp>
#include <vexo/logging/logger.hpp>
#include <vexo/math/cfunction.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vexo::calibration {

/// What both fragment-mode polynomial generations have in common.
class ICalibrationPolynomialVORP : public virtual ICalibrationPolynomialSimple {
public:
    // The index bounds are plain stored values in both generations: the setters neither check that
    // first is below last nor touch the coefficients.
    virtual std::int32_t GetFirstIndex() const = 0;
    virtual void SetFirstIndex(const std::int32_t& index) = 0;
    virtual std::int32_t GetLastIndex() const = 0;
    virtual void SetLastIndex(const std::int32_t& index) = 0;
    virtual bool GetIgnoreIndexBounds() const = 0;
    virtual void SetIgnoreIndexBounds(const bool& ignore) = 0;
    virtual double GetCorrectionTime() const = 0;
    virtual void SetCorrectionTime(const double& time) = 0;
    virtual double GetVorpTime() const = 0;
    virtual void SetVorpTime(const double& time) = 0;
    /// Adapts the derived coefficients to the current parent mass.
    virtual void ComputePolynomialCoefficients() = 0;
};
using ICalibrationPolynomialVORPPtr = boost::shared_ptr<ICalibrationPolynomialVORP>;

// Adds the one parent mass at which the coefficients were calibrated. The inherited
// GetCoefficients gives the values rescaled to the current parent mass, GetVorpCoefficients the
// unscaled input.
class ICalibrationPolynomialVORP1 : public virtual ICalibrationPolynomialVORP {
public:
    virtual std::size_t GetNumberOfCoefficients() const = 0;
    virtual std::vector<double> GetVorpCoefficients() const = 0;
    virtual void SetVorpCoefficients(const std::vector<double>& coefficients) = 0;
    virtual double GetCalibrationParentMass() const = 0;
    virtual void SetCalibrationParentMass(const double& mass) = 0;
    virtual double GetCalibTimeMin() const = 0;
    virtual void SetCalibTimeMin(const double& time) = 0;
    virtual double GetCalibTimeMax() const = 0;
    virtual void SetCalibTimeMax(const double& time) = 0;
};
using ICalibrationPolynomialVORP1Ptr = boost::shared_ptr<ICalibrationPolynomialVORP1>;

// Input is the list of parent polynomials, the global polynomial and the measured parent mass. The
// VORP2 polynomial and the measured global polynomial are results, which is why they have getters
// but no setters.
class ICalibrationPolynomialVORP2 : public virtual ICalibrationPolynomialVORP {
public:
    using Polynomials = std::vector<ICalibrationPolynomialSimplePtr>;
    virtual const Polynomials& GetParentPolynomials() const = 0;
    virtual void SetParentPolynomials(const Polynomials& polynomials) = 0;
    virtual ICalibrationPolynomialSimplePtr GetGlobalPolynomial() const = 0;
    virtual void SetGlobalPolynomial(const ICalibrationPolynomialSimplePtr& polynomial) = 0;
    virtual int GetInterpolationMode() const = 0;
    virtual void SetInterpolationMode(const int& mode) = 0;
    virtual double GetMeasuredParentMass() const = 0;
    virtual void SetMeasuredParentMass(const double& mass) = 0;
    virtual ICalibrationPolynomialSimplePtr GetVorp2Polynomial() const = 0;
    virtual ICalibrationPolynomialSimplePtr GetMeasuredGlobalPolynomial() const = 0;
    virtual std::vector<double> GetVC0Coefficients() const = 0;
    virtual void SetVC0Coefficients(const std::vector<double>& coefficients) = 0;
};
using ICalibrationPolynomialVORP2Ptr = boost::shared_ptr<ICalibrationPolynomialVORP2>;

// Lets a caller switch the precursor without knowing the generation. The mass and time belong to
// one spectrum, so they have to be set again before data of another precursor is converted.
class ICalibrationTransformatorVORP : public virtual ICalibrationTransformator {
public:
    ICalibrationTransformatorVORP() = default;
    ICalibrationTransformatorVORP(const ICalibrationTransformatorVORP&) = default;
    // Assignment is ruled out for the whole hierarchy; a duplicate is made by copy construction or
    // Clone.
    ICalibrationTransformatorVORP& operator=(const ICalibrationTransformatorVORP&) = delete;

    virtual ICalibrationPolynomialVORPPtr GetPolynomial() const = 0;
    virtual void SetPolynomial(const ICalibrationPolynomialVORPPtr& polynomial) = 0;
    virtual void setCurrentParentMass(double parentMass, double time) = 0;
    virtual double getCurrentParentMass() const = 0;
    virtual double getCurrentReferenceTime() const = 0;
    virtual void setInterpolationMode(int mode) = 0;
    virtual int getInterpolationMode() const = 0;
};
using ICalibrationTransformatorVORPPtr = boost::shared_ptr<ICalibrationTransformatorVORP>;

namespace Transformation {

/// Conversions shared by both generations: everything about sample indexes is the inner
/// time-of-flight transformator's; mass <-> raw time is the derived class's.
class FragmentTransformatorBase : public virtual ICalibrationTransformatorVORP,
                                  public virtual ICalibrationSerializationTransformators {
public:
    // These two functions are the only part of a conversion that depends on the parent mass. They
    // have to be inverse to each other, or going from mass to index and back would drift.
    virtual double massToRawPoint(double mass) const = 0;
    virtual double rawToMassPoint(double raw) const = 0;

    // The forwarding calls use inner_ without a null check, so a derived constructor has to set it
    // before one of them can run.
    double GetIndexOffset() const override { return inner_->GetIndexOffset(); }
    ICalibrationConstantsPhysicalPtr GetPhysicalConstants() const override { return inner_->GetPhysicalConstants(); }
    void SetPhysicalConstants(const ICalibrationConstantsPhysicalPtr& c) override { inner_->SetPhysicalConstants(c); }
    // The result is an empty pointer whatever was passed to SetMeasurementModeInfo, so a caller
    // has to test it before use.
    IMeasurementModeInfoPtr GetMeasurementModeInfo() const override { return IMeasurementModeInfoPtr(); }
    int GetCalibrationMode() const override { return calibrationMode_; }
    void SetIndexOffset(double offset) override { inner_->SetIndexOffset(offset); }
    void AssimilateIndexOffset() override { inner_->AssimilateIndexOffset(); }
    // This changes the inner object, which also shifts the mass results, because they are computed
    // from its raw times.
    void SetPhysicalParameters(double first, double second) override { inner_->SetPhysicalParameters(first, second); }

    void MassToRaw(std::vector<double>& values) const override;
    void MassToRaw(const std::vector<double>& masses, std::vector<double>& raws) const override;
    double MassToRaw(double mass) const override { return massToRawPoint(mass); }
    void RawToMass(std::vector<double>& values) const override;
    void RawToMass(const std::vector<double>& raws, std::vector<double>& masses) const override;
    double RawToMass(double raw) const override { return rawToMassPoint(raw); }
    void MassToIndex(const std::vector<double>& masses, std::vector<int>& indexes) const override;
    int MassToIndex(double mass) const override;
    void MassToDIndex(std::vector<double>& values) const override;
    void MassToDIndex(const std::vector<double>& masses, std::vector<double>& dindexes) const override;
    // The order matters: the polynomial first turns the mass into a raw time, then the inner
    // transformator turns that time into an index. DIndexToMass takes the same two steps
    // backwards.
    double MassToDIndex(double mass) const override { return inner_->RawToDIndex(massToRawPoint(mass)); }
    void DIndexToMass(std::vector<double>& values) const override;
    void DIndexToMass(const std::vector<double>& dindexes, std::vector<double>& masses) const override;
    double DIndexToMass(double dindex) const override { return rawToMassPoint(inner_->DIndexToRaw(dindex)); }
    void IndexRangeToMassRange(int first, int last, std::vector<double>& masses) const override;
    void IndexToMass(const std::vector<int>& indexes, std::vector<double>& masses) const override;
    /// A negative index i converts as i + 1 (the index is rounded as index + 0.5 truncated).
    double IndexToMass(int index) const override;
    // The mass argument says where the width lies. Mass is not a linear function of the index, so
    // the same index width covers a different mass width at another position.
    double DIndexWidthToMassWidth(double mass, double width) const override;
    double MassWidthToIndexWidth(double mass, double width) const override;
    // From here on the raw time and index conversions go straight to the inner object. They use
    // neither the polynomial nor the parent mass.
    void IndexToRaw(const std::vector<int>& in, std::vector<double>& out) const override {
        inner_->IndexToRaw(in, out);
    }
    double IndexToRaw(int index) const override { return inner_->IndexToRaw(index); }
    void DIndexToRaw(std::vector<double>& values) const override { inner_->DIndexToRaw(values); }
    void DIndexToRaw(const std::vector<double>& in, std::vector<double>& out) const override {
        inner_->DIndexToRaw(in, out);
    }
    double DIndexToRaw(double dindex) const override { return inner_->DIndexToRaw(dindex); }
    void RawToIndex(const std::vector<double>& in, std::vector<int>& out) const override {
        inner_->RawToIndex(in, out);
    }
    int RawToIndex(double raw) const override { return inner_->RawToIndex(raw); }
    void RawToDIndex(std::vector<double>& values) const override { inner_->RawToDIndex(values); }
    void RawToDIndex(const std::vector<double>& in, std::vector<double>& out) const override {
        inner_->RawToDIndex(in, out);
    }
    double RawToDIndex(double raw) const override { return inner_->RawToDIndex(raw); }

    void SerializeToText(std::string& out) const override;

    /// The inner time-of-flight transformator (shared, not copied).
    const ICalibrationTransformatorPtr& innerTransformator() const { return inner_; }

protected:
    // Leaves inner_ empty; the derived constructor has to fill it.
    FragmentTransformatorBase() = default;
    // The interface classes are virtual bases, so the most derived class constructs them. A copy
    // constructor written by hand there has to name them itself if they are to be copied rather
    // than default constructed.
    FragmentTransformatorBase(const FragmentTransformatorBase& other);
    FragmentTransformatorBase& operator=(const FragmentTransformatorBase&) = delete;

    // Copying just this pointer would let two transformators share one inner object, and
    // SetIndexOffset on one would then move the indexes of the other.
    ICalibrationTransformatorPtr inner_;
    // Kept beside the inner object's own mode, not in place of it: GetCalibrationMode reports this
    // value and does not ask inner_.
    int calibrationMode_ = 0;
};

// ---------------------------------------------------------------- first generation

class CalibrationPolynomialVORP1 : public virtual ICalibrationPolynomialVORP1,
                                   public virtual ICalibrationSerializationConstants,
                                   public virtual ICalibrationDeserializationConstants {
public:
    // Both masses start at 0, below the 1e-12 limit, so ComputePolynomialCoefficients has no
    // effect until the parent mass and the calibration parent mass have been set.
    CalibrationPolynomialVORP1() = default;
    /// Copies every field except the derived coefficients, which start empty.
    CalibrationPolynomialVORP1(const CalibrationPolynomialVORP1& other);

    // Goes through the copy constructor, so GetCoefficients of the clone is empty until
    // ComputePolynomialCoefficients has run on it, even if the source was already adapted.
    std::unique_ptr<ICloneable> Clone() const override { return std::make_unique<CalibrationPolynomialVORP1>(*this); }

    double GetParentMass() const override { return parentMass_; }
    // Stores the mass and nothing else. The coefficients still belong to the previous parent mass
    // until ComputePolynomialCoefficients is called.
    void SetParentMass(const double& v) override { parentMass_ = v; }
    // The argument range and the calibration time range are the same two fields here, so SetMinArg
    // and SetCalibTimeMin overwrite each other, as do SetMaxArg and SetCalibTimeMax.
    double GetMinArg() const override { return calibTimeMin_; }
    void SetMinArg(const double& v) override { calibTimeMin_ = v; }
    double GetMaxArg() const override { return calibTimeMax_; }
    void SetMaxArg(const double& v) override { calibTimeMax_ = v; }
    bool IsEqual(ICalibrationPolynomialPtr other) const override;
    std::vector<double> GetCoefficients() const override { return coefficients_; }
    std::string Print() const override;
    // Writes the derived list directly. The next ComputePolynomialCoefficients with valid masses
    // replaces these values by ones computed from the VORP coefficients.
    void SetCoefficients(const std::vector<double>& c) override { coefficients_ = c; }

    std::int32_t GetFirstIndex() const override { return firstIndex_; }
    void SetFirstIndex(const std::int32_t& v) override { firstIndex_ = v; }
    std::int32_t GetLastIndex() const override { return lastIndex_; }
    void SetLastIndex(const std::int32_t& v) override { lastIndex_ = v; }
    bool GetIgnoreIndexBounds() const override { return ignoreIndexBounds_; }
    void SetIgnoreIndexBounds(const bool& v) override { ignoreIndexBounds_ = v; }
    double GetCorrectionTime() const override { return correctionTime_; }
    void SetCorrectionTime(const double& v) override { correctionTime_ = v; }
    double GetVorpTime() const override { return vorpTime_; }
    void SetVorpTime(const double& v) override { vorpTime_ = v; }
    /// p_i = (M/Mc) (Mc/M)^(i/4) v_i; nothing changes unless both masses exceed 1e-12.
    void ComputePolynomialCoefficients() override;

    // Counts the derived coefficients, not the VORP ones. After SetVorpCoefficients with five
    // values on a new object it still gives 0, and 5 once they have been adapted.
    std::size_t GetNumberOfCoefficients() const override { return coefficients_.size(); }
    std::vector<double> GetVorpCoefficients() const override { return vorpCoefficients_; }
    void SetVorpCoefficients(const std::vector<double>& c) override { vorpCoefficients_ = c; }
    double GetCalibrationParentMass() const override { return calibrationParentMass_; }
    void SetCalibrationParentMass(const double& v) override { calibrationParentMass_ = v; }
    double GetCalibTimeMin() const override { return calibTimeMin_; }
    void SetCalibTimeMin(const double& v) override { calibTimeMin_ = v; }
    double GetCalibTimeMax() const override { return calibTimeMax_; }
    void SetCalibTimeMax(const double& v) override { calibTimeMax_ = v; }

    /// "0 first last ignore tmin tmax vorpTime correctionTime Mc M <VORP coefficients> <empty vector> 0 0 ".
    void SerializeToString(std::string& text) const override;
    /// Reads nothing.
    std::string DeserializeFromString(std::string text) override { return text; }

private:
    // Result of the rescaling. With M = 1600 and Mc = 100 the factor M/Mc is 16 and (Mc/M)^(1/4)
    // is 1/2, so v0 to v4 are multiplied by 16, 8, 4, 2 and 1. This is the calibrated curve with
    // masses stretched 16 times and times stretched 4 times, as flight time grows with the square
    // root of mass. With M = Mc the factors are 1.
    std::vector<double> coefficients_;
    // Input for the calibration parent mass. Keeping it apart from coefficients_ means each change
    // of parent mass starts from the original values, so scale factors and rounding errors do not
    // pile up.
    std::vector<double> vorpCoefficients_;
    // Mc in the scaling formula, where it is a divisor; this is why values up to 1e-12 are
    // refused.
    double calibrationParentMass_ = 0.0;
    double calibTimeMin_ = 0.0;
    double calibTimeMax_ = 0.0;
    std::int32_t firstIndex_ = 0;
    std::int32_t lastIndex_ = 0;
    bool ignoreIndexBounds_ = false;
    double correctionTime_ = 0.0;
    double vorpTime_ = 0.0;
    double parentMass_ = 0.0;
};

// Raw time to mass is an evaluation of the polynomial. The opposite direction has no closed
// formula here and searches for the time within [tLo_, tHi_], an interval that may grow during the
// search.
class CalibrationTransformatorVORP1 : public FragmentTransformatorBase {
public:
    /// Holds clones of both; the polynomial's coefficients are adapted to its parent mass.
    CalibrationTransformatorVORP1(ICalibrationPolynomialVORP1Ptr polynomial, ICalibrationTransformatorPtr inner);
    // Has to be written out because std::atomic members cannot be copied, which would delete an
    // implicit copy constructor. Clone depends on it.
    CalibrationTransformatorVORP1(const CalibrationTransformatorVORP1& other);

    std::unique_ptr<ICloneable> Clone() const override;

    // Although const, this may widen the mutable search bounds, so an earlier conversion can
    // influence where a later search looks.
    double massToRawPoint(double mass) const override;
    double rawToMassPoint(double raw) const override;

    int GetTransformatorType() const override { return 7; }
    // These constants describe the inner time-of-flight calibration. The fragment polynomial is
    // not part of them and is reached through GetPolynomial.
    ICalibrationConstantsFunctionalPtr GetFunctionalConstants() const override {
        return inner_->GetFunctionalConstants();
    }
    void SetFunctionalConstants(const ICalibrationConstantsFunctionalPtr& c) override {
        inner_->SetFunctionalConstants(c);
    }
    void SetMeasurementModeInfo(const IMeasurementModeInfoPtr& info) override;
    // Sets the mode of this object alone; the inner transformator keeps its own.
    void SetCalibrationMode(const int& mode) override { calibrationMode_ = mode; }
    bool IsEqual(ICalibrationTransformatorPtr other) const override;
    std::string Print() const override;

    // Hands out the held object, not a copy. A correction time set through this pointer does not
    // change the separate correctionTime_ kept here.
    ICalibrationPolynomialVORPPtr GetPolynomial() const override { return polynomial_; }
    // The parameter type admits both generations, but polynomial_ can hold a first-generation
    // polynomial only, so the argument has to be one.
    void SetPolynomial(const ICalibrationPolynomialVORPPtr& polynomial) override;
    // The polynomial, function_ and correctionTime_ have no lock, so this must not run while other
    // threads convert with the same object. The atomic bounds cover concurrent conversions, not a
    // change of parent mass.
    void setCurrentParentMass(double parentMass, double time) override;
    double getCurrentParentMass() const override;
    double getCurrentReferenceTime() const override;
    // The first generation has a single polynomial, whose interface carries no interpolation mode.
    // The pair is here because the shared interface declares it.
    void setInterpolationMode(int mode) override;
    int getInterpolationMode() const override;

    void SerializeToBlob(std::vector<unsigned char>& blob) const override;
    std::uint16_t GetBlobTransformatorType() const override { return 7; }
    std::string GetConstantsTag() const override { return "V3.0CVORPCalibrationConstants"; }
    /// Tag, the inner constants, the polynomial's text and the calibration mode.
    void SerializeDataToString(std::string& out) const override;

    /// The current search interval of the mass-to-time inversion (times minus the correction time).
    std::pair<double, double> searchInterval() const { return {tLo_.load(), tHi_.load()}; }

private:
    void InitData();
    // Replaces tLo_ only by a smaller candidate. If tLo_ is 50 and two threads offer 40 and 30,
    // the result is 30 in either order; with a plain store, 40 written last would narrow the
    // interval again. It is const because the const conversions need it.
    void widenLow(double candidate) const;
    // Mirror image of widenLow: only a larger candidate replaces tHi_.
    void widenHigh(double candidate) const;

    ICalibrationPolynomialVORP1Ptr polynomial_;
    math::CFunction function_;
    // Offset between raw time and the argument of the search. With a correction time of 10, a raw
    // time of 110 is looked for at 100, and the bounds are on that shifted scale too.
    double correctionTime_ = 0.0;
    // The inversion may widen its interval while other threads convert with the same object; a
    // bound only ever moves outward (compare-exchange keeps the wider value).
    mutable std::atomic<double> tLo_{0.0};
    // The two bounds are separate atomics, so a reader may see one already widened and the other
    // not yet. As widening only moves them outward, such a pair still encloses the earlier
    // interval.
    mutable std::atomic<double> tHi_{0.0};
};

// ---------------------------------------------------------------- second generation

class CalibrationPolynomialVORP2 : public virtual ICalibrationPolynomialVORP2 {
public:
    CalibrationPolynomialVORP2();
    /// Deep copy of every held polynomial; the own coefficient list starts empty.
    CalibrationPolynomialVORP2(const CalibrationPolynomialVORP2& other);

    // The clone shares no polynomial with its source, so either can be moved to another parent
    // mass without affecting the other.
    std::unique_ptr<ICloneable> Clone() const override { return std::make_unique<CalibrationPolynomialVORP2>(*this); }

    double GetParentMass() const override { return parentMass_; }
    void SetParentMass(const double& v) override { parentMass_ = v; }
    double GetMinArg() const override { return minArg_; }
    void SetMinArg(const double& v) override { minArg_ = v; }
    double GetMaxArg() const override { return maxArg_; }
    void SetMaxArg(const double& v) override { maxArg_ = v; }
    bool IsEqual(ICalibrationPolynomialPtr other) const override;
    // This is the object's own list, not the interpolated result, which is found in
    // GetVorp2Polynomial.
    std::vector<double> GetCoefficients() const override { return coefficients_; }
    std::string Print() const override;
    void SetCoefficients(const std::vector<double>& c) override { coefficients_ = c; }

    std::int32_t GetFirstIndex() const override { return firstIndex_; }
    void SetFirstIndex(const std::int32_t& v) override { firstIndex_ = v; }
    std::int32_t GetLastIndex() const override { return lastIndex_; }
    void SetLastIndex(const std::int32_t& v) override { lastIndex_ = v; }
    bool GetIgnoreIndexBounds() const override { return ignoreIndexBounds_; }
    void SetIgnoreIndexBounds(const bool& v) override { ignoreIndexBounds_ = v; }
    double GetCorrectionTime() const override { return correctionTime_; }
    void SetCorrectionTime(const double& v) override { correctionTime_ = v; }
    double GetVorpTime() const override { return vorpTime_; }
    void SetVorpTime(const double& v) override { vorpTime_ = v; }
    /// Derives the VORP2 polynomial and the measured global polynomial for the measured parent mass.
    void ComputePolynomialCoefficients() override;

    // Refers to the held vector, so it is valid only while this object lives. The pointers in it
    // are shared: a change made through one of them changes the parent polynomial held here.
    const Polynomials& GetParentPolynomials() const override { return parents_; }
    /// Every pointer must be set (std::invalid_argument otherwise).
    void SetParentPolynomials(const Polynomials& polynomials) override;
    ICalibrationPolynomialSimplePtr GetGlobalPolynomial() const override { return global_; }
    /// The pointer must be set (std::invalid_argument otherwise).
    void SetGlobalPolynomial(const ICalibrationPolynomialSimplePtr& polynomial) override;
    int GetInterpolationMode() const override { return interpolationMode_; }
    // Stores the mode; the derived polynomials keep the state of the last computation until
    // ComputePolynomialCoefficients runs again.
    void SetInterpolationMode(const int& v) override { interpolationMode_ = v; }
    // A different field from GetParentMass. This is the mass the derived polynomials are computed
    // for, and setting the other one does not move them.
    double GetMeasuredParentMass() const override { return measuredParentMass_; }
    void SetMeasuredParentMass(const double& v) override { measuredParentMass_ = v; }
    // The result belongs to the measured parent mass of the last computation, so it is out of date
    // once SetMeasuredParentMass is called without recomputing.
    ICalibrationPolynomialSimplePtr GetVorp2Polynomial() const override { return vorp2_; }
    ICalibrationPolynomialSimplePtr GetMeasuredGlobalPolynomial() const override { return measuredGlobal_; }
    std::vector<double> GetVC0Coefficients() const override { return vc0_; }
    void SetVC0Coefficients(const std::vector<double>& c) override { vc0_ = c; }

private:
    // Steps of ComputePolynomialCoefficients for the measured parent mass m.
    void scaleGlobalToParentMass(double m);
    void setConstantTerm(double m);
    // Here nearest is a position in the list of parent polynomials, which therefore must not be
    // empty. The two-parent mixing function declared below weights by the square root of mass:
    // parents at 400 and 900 count half each at 625, because 25 lies midway between 20 and 30.
    void interpolateParents(std::size_t nearest, double m);

    logging::Logger logger_;
    std::vector<double> coefficients_;
    Polynomials parents_;
    // The global polynomial as supplied. Its version for the measured parent mass goes to
    // measuredGlobal_, so a further change of mass can start again from this one.
    ICalibrationPolynomialSimplePtr global_;
    int interpolationMode_ = 0;
    double measuredParentMass_ = 0.0;
    ICalibrationPolynomialSimplePtr vorp2_;
    ICalibrationPolynomialSimplePtr measuredGlobal_;
    std::vector<double> vc0_;
    std::int32_t firstIndex_ = 0;
    std::int32_t lastIndex_ = 0;
    bool ignoreIndexBounds_ = false;
    double correctionTime_ = 0.0;
    double vorpTime_ = 0.0;
    double parentMass_ = 0.0;
    double minArg_ = 0.0;
    double maxArg_ = 0.0;
};

// Combines two functions, the one interpolated from the parent polynomials and the global one.
// Parent mass, reference time and interpolation mode are read from the polynomial object, so there
// is no second value to keep in step for those getters.
class CalibrationTransformatorVORP2 : public FragmentTransformatorBase {
public:
    /// Holds deep copies of both; the polynomial is adapted to its measured parent mass.
    CalibrationTransformatorVORP2(ICalibrationPolynomialVORP2Ptr polynomial, ICalibrationTransformatorPtr inner);
    // Needed for Clone, since the std::unique_ptr member would otherwise delete the implicit copy
    // constructor.
    CalibrationTransformatorVORP2(const CalibrationTransformatorVORP2& other);
    // Must be defined in the source file, where LastRoots is complete. A destructor generated from
    // this header could not delete the object behind lastRoots_.
    ~CalibrationTransformatorVORP2() override;

    std::unique_ptr<ICloneable> Clone() const override;

    double massToRawPoint(double mass) const override;
    double rawToMassPoint(double raw) const override;

    // Not the same number as the blob type. In text this generation is strategy 10, in a blob it
    // is type 8, and blob type 10 means a compensated TOF2 transformator, so the two must not be
    // swapped.
    int GetTransformatorType() const override { return 10; }
    ICalibrationConstantsFunctionalPtr GetFunctionalConstants() const override;
    void SetFunctionalConstants(const ICalibrationConstantsFunctionalPtr& c) override;
    void SetMeasurementModeInfo(const IMeasurementModeInfoPtr& info) override;
    void SetCalibrationMode(const int& mode) override;
    bool IsEqual(ICalibrationTransformatorPtr other) const override;
    // A polynomial can rise and fall, so one mass may belong to several times. The argument
    // massInside tells which monotonic stretch is meant.
    std::pair<double, double> monotonicMassRange(double massInside) const override;
    std::pair<double, double> usableMassRange(double massInside, double acceptableError) const override;
    std::string Print() const override;

    ICalibrationPolynomialVORPPtr GetPolynomial() const override { return polynomial_; }
    void SetPolynomial(const ICalibrationPolynomialVORPPtr& polynomial) override;
    void setCurrentParentMass(double parentMass, double time) override;
    // Reads the measured parent mass, not the polynomial's GetParentMass, and relies on
    // polynomial_ being set.
    double getCurrentParentMass() const override { return polynomial_->GetMeasuredParentMass(); }
    // The reference time is the polynomial's correction time; its VORP time is a separate value
    // and is not reported here.
    double getCurrentReferenceTime() const override { return polynomial_->GetCorrectionTime(); }
    void setInterpolationMode(int mode) override;
    int getInterpolationMode() const override { return polynomial_->GetInterpolationMode(); }

    void SerializeToBlob(std::vector<unsigned char>& blob) const override;
    std::uint16_t GetBlobTransformatorType() const override { return 8; }
    // The version in the tag belongs to the text block, not to the generation: the first
    // generation writes V3.0 and this one V1.0.
    std::string GetConstantsTag() const override { return "V1.0CVorp2CalibrationConstants"; }
    /// The data block twice.
    void SerializeDataToString(std::string& out) const override;
    void DumpData(std::ostringstream& os) const;

    /// False exactly when the global polynomial is (0, 1, 0, ..., 0).
    bool globalPolynomialEnabled() const;
    double globalTolerance() const { return globalTolerance_; }

private:
    // Declared only, so its layout can change without touching the users of this header.
    struct LastRoots;
    void InitData();

    logging::Logger logger_;
    ICalibrationPolynomialVORP2Ptr polynomial_;
    double globalTolerance_ = 0.0;
    // With coefficients (0, 1, 0) this function is the identity: 500 gives 0 + 1 * 500 = 500. That
    // is the case globalPolynomialEnabled reports as off.
    math::CFunction global_;
    math::CFunction polynomialFunction_;
    double correctionTime_ = 0.0;
    // Constness stops at the pointer: a const conversion can still modify the object behind it,
    // and unlike the bounds of the first generation nothing in this declaration makes that atomic.
    std::unique_ptr<LastRoots> lastRoots_;
};

}  // namespace Transformation

/// The record of one parent polynomial in a second-generation legacy block.
struct VORP2PolynomialRecord {
    double parentMass = 0.0;
    double minArg = 0.0;
    double maxArg = 0.0;
    std::uint64_t reserved = 0;
    // The vector keeps its values on the heap, so the record is not an image of the stored bytes
    // and has to be filled field by field.
    std::vector<double> coefficients;
};

// Returns the general polynomial pointer, while the parent list holds
// ICalibrationPolynomialSimplePtr. The result needs a cast first, and SetParentPolynomials rejects
// the empty pointer a failed dynamic cast would give.
ICalibrationPolynomialPtr makeParentPolynomialFromRecord(const VORP2PolynomialRecord& record);

/// Parent polynomials p1 (at M1) and p2 (at M2 > M1) moved to M and mixed linearly in sqrt(mass).
std::vector<double> interpolateNurekPrototype(double m1, const std::vector<double>& p1, double m2,
                                              const std::vector<double>& p2, double m);
/// The common part of the two argument ranges scaled to M (that of the first when they do not overlap).
std::pair<double, double> interpolateNurekPrototypeMinMaxArg(double m1, const std::pair<double, double>& range1,
                                                             double m2, const std::pair<double, double>& range2,
                                                             double m);

// Masses and coefficients have to be filled in before the object is handed to
// makeTransformatorVORP1, because the transformator adapts its own clone.
ICalibrationPolynomialVORP1Ptr makeCalibrationPolynomialVORP1();
ICalibrationPolynomialVORP2Ptr makeCalibrationPolynomialVORP2();
// The result is the general transformator pointer, so a cast to ICalibrationTransformatorVORP is
// needed to reach setCurrentParentMass.
ICalibrationTransformatorPtr makeTransformatorVORP1(const ICalibrationTransformatorPtr& base,
                                                    const ICalibrationPolynomialVORP1Ptr& polynomial);
// Takes the polynomial first and the inner transformator second, the reverse of
// makeTransformatorVORP1, and returns the fragment-mode interface directly.
ICalibrationTransformatorVORPPtr makeTransformatorVORP2(const ICalibrationPolynomialVORP2Ptr& polynomial,
                                                        const ICalibrationTransformatorPtr& inner);

}  // namespace vexo::calibration
