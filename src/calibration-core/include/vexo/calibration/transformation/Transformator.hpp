/*
 * Supplies the conversions between mass, raw value and index for the concrete calibration classes.
 * Mass and raw value are linked by one policy, raw value and index by another, and a mass/index
 * conversion chains the two. The functional constants feed the first policy and the physical
 * constants the second, so replacing constants also means refreshing the matching policy. Setters
 * store clones and getters hand out clones, which keeps callers away from the held objects. Vector
 * conversions run the inline point methods through functors typed on the concrete class.
 */
#pragma once
// The transformator template: composes a mass/raw policy and a raw/index policy into the full
// transformator interface. Concrete classes add constructors, Clone, Print and serialization.

#include <vexo/calibration/interfaces/transformator.hpp>
#include <vexo/calibration/utilities/TransformationFunctors.hpp>

#include <boost/pointer_cast.hpp>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vexo::calibration {

/// Degree of the mass/raw model (1 linear, 2 quadratic, 3 cubic).
class TransformatorFunctionalDegree {
public:
    // The default 0 is none of the model degrees, so a concrete class has to pass its own.
    explicit TransformatorFunctionalDegree(int degree = 0) : degree_(degree) {}
    virtual ~TransformatorFunctionalDegree() = default;

protected:
    int degree_;
};

namespace Transformation {

namespace detail {
// Being noreturn, it lets the checked accessors dereference the pointer right after the test. The
// operation text names the method that needed the constants.
[[noreturn]] void throwMissingConstants(const char* operation, const char* which);
/// Appends "<tag> <physical text><functional text>" twice and a final blank.
void appendTwice(std::string& out, const std::string& tag, const ICalibrationConstantsPhysicalPtr& physical,
                 const ICalibrationConstantsFunctionalPtr& functional);
/// The mass width of `width` indexes centred on the index of `mass` (moved up to start at index 0).
double dindexWidthToMassWidth(const ICalibrationTransformator& t, double mass, double width);
/// The index width of `width` Da centred on `mass` (moved up to start at the mass of index 0).
double massWidthToIndexWidth(const ICalibrationTransformator& t, double mass, double width);
}  // namespace detail

// Self must be the concrete class itself. MassRawPolicy offers massToRaw, rawToMass and
// UpdateFunctionalConstants; RawIndexPolicy offers dindexToRaw, rawToDIndex and
// UpdatePhysicalConstants. Both must be default constructible and copyable. ConstantsSetting is a
// hook with a static Apply, run on the constants before the policies read them.
template <class Self, class MassRawPolicy, class RawIndexPolicy, class ConstantsSetting>
class Transformator : public virtual ICalibrationTransformator, public virtual ICalibrationSerializationTransformators {
public:
    // ---- single-value conversions, called without virtual dispatch by the batch loops
    double massToRawPoint(double m) const { return massRaw_.massToRaw(m); }
    double rawToMassPoint(double t) const { return massRaw_.rawToMass(t); }
    // The offset is passed in with every call and not kept in the policy, so SetIndexOffset takes
    // effect at once without a policy refresh.
    double dindexToRawPoint(double d) const { return rawIndex_.dindexToRaw(d, indexOffset_); }
    double rawToDIndexPoint(double t) const { return rawIndex_.rawToDIndex(t, indexOffset_); }
    // The raw value is the hinge between the two policies: mass to raw first, then raw to
    // fractional index. dindexToMassPoint walks the same steps backwards.
    double massToDIndexPoint(double m) const { return rawToDIndexPoint(massToRawPoint(m)); }
    double dindexToMassPoint(double d) const { return rawToMassPoint(dindexToRawPoint(d)); }
    double indexToMassPoint(int i) const { return dindexToMassPoint(static_cast<double>(i)); }
    double indexToRawPoint(int i) const { return dindexToRawPoint(static_cast<double>(i)); }
    // Rounds only at the very end, so no precision is lost between the steps. The name is spelled
    // calibration::detail because a plain detail would find Transformation::detail from here.
    int massToIndexPoint(double m) const { return calibration::detail::roundIndex(massToDIndexPoint(m)); }
    int rawToIndexPoint(double t) const { return calibration::detail::roundIndex(rawToDIndexPoint(t)); }

    // ---- ICalibrationTransformator
    int GetTransformatorType() const override { return functional("GetTransformatorType").GetType(); }
    double GetIndexOffset() const override { return indexOffset_; }
    // Hands out a clone, so changing the result does not change this transformator; pass it to
    // SetFunctionalConstants for that. Without constants the result is a null pointer, not an
    // error.
    ICalibrationConstantsFunctionalPtr GetFunctionalConstants() const override {
        return functional_ ? cloneShared(functional_) : ICalibrationConstantsFunctionalPtr();
    }
    ICalibrationConstantsPhysicalPtr GetPhysicalConstants() const override {
        return physical_ ? cloneShared(physical_) : ICalibrationConstantsPhysicalPtr();
    }
    IMeasurementModeInfoPtr GetMeasurementModeInfo() const override {
        return modeInfo_ ? cloneShared(modeInfo_) : IMeasurementModeInfoPtr();
    }
    // A null pointer clears the stored information, unlike the constants setters, which ignore
    // null and keep what they have.
    void SetMeasurementModeInfo(const IMeasurementModeInfoPtr& info) override {
        modeInfo_ = info ? cloneShared(info) : IMeasurementModeInfoPtr();
    }

    /// Stores a clone; the constants, the hook's changes and the policy values are committed together.
    void SetFunctionalConstants(const ICalibrationConstantsFunctionalPtr& constants) override {
        // Null leaves the current constants in place; there is no way to clear them through this
        // setter.
        if (!constants) return;
        ICalibrationConstantsFunctionalPtr newFunctional = cloneShared(constants);
        // The hook may adjust both sets of constants, so it works on clones of both. Until the
        // assignments below, the members still hold the old state.
        ICalibrationConstantsPhysicalPtr newPhysical = physical_ ? cloneShared(physical_) : physical_;
        ConstantsSetting::Apply(newFunctional, newPhysical);
        // The update runs on a copy of the policy, so if it throws, the old policy and the old
        // constants stay in use together.
        MassRawPolicy massRaw = massRaw_;
        massRaw.UpdateFunctionalConstants(newFunctional);
        functional_ = newFunctional;
        physical_ = newPhysical;
        massRaw_ = massRaw;
    }

    // Mirrors SetFunctionalConstants for the raw/index side: clone, hook, update of a policy copy,
    // and only then the assignments. Null is ignored.
    void SetPhysicalConstants(const ICalibrationConstantsPhysicalPtr& constants) override {
        if (!constants) return;
        ICalibrationConstantsPhysicalPtr newPhysical = cloneShared(constants);
        ConstantsSetting::Apply(functional_, newPhysical);
        RawIndexPolicy rawIndex = rawIndex_;
        rawIndex.UpdatePhysicalConstants(newPhysical);
        physical_ = newPhysical;
        rawIndex_ = rawIndex;
    }

    int GetCalibrationMode() const override { return functional("GetCalibrationMode").GetCalibMode(); }
    void SetCalibrationMode(const int& mode) override {
        // Called only for its check, which throws when there are no functional constants; its
        // const result cannot be used for the change itself.
        functional("SetCalibrationMode");
        // Writes into the held object instead of swapping in a clone, so whatever shares
        // functional_ sees the new mode too.
        functional_->SetCalibMode(mode);
    }

    // Two transformators are equal when they have the same concrete class and equal constants.
    // Index offset and mode information are not compared. A null or differently typed argument
    // gives false, but missing constants on either side throw.
    bool IsEqual(ICalibrationTransformatorPtr other) const override {
        auto o = boost::dynamic_pointer_cast<Self>(other);
        if (!o) return false;
        // Both comparisons are evaluated before they are combined, so missing physical constants
        // throw even when the functional ones already differ.
        const bool a = o->GetFunctionalConstantsChecked("IsEqual")->IsEqual(GetFunctionalConstantsChecked("IsEqual"));
        const bool b = o->GetPhysicalConstantsChecked("IsEqual")->IsEqual(GetPhysicalConstantsChecked("IsEqual"));
        return a && b;
    }

    void SetIndexOffset(double offset) override { indexOffset_ = offset; }

    // Moves the index offset into the constants. The work is done on clones and on a policy copy,
    // so an exception on the way leaves offset and constants as they were.
    void AssimilateIndexOffset() override {
        const double x = indexOffset_;
        ICalibrationConstantsPhysicalPtr newPhysical = physical_ ? cloneShared(physical_) : physical_;
        ICalibrationConstantsFunctionalPtr newFunctional = functional_ ? cloneShared(functional_) : functional_;
        // Either set may be absent; the offset then goes only to the one that is there.
        if (newPhysical) newPhysical->AssimilateIndexOffset(x);
        if (newFunctional) newFunctional->AssimilateIndexOffset(x);
        RawIndexPolicy rawIndex = rawIndex_;
        rawIndex.UpdatePhysicalConstants(newPhysical);
        physical_ = newPhysical;
        functional_ = newFunctional;
        // The constants have taken up the offset by now, so leaving it here would count it twice
        // in later conversions.
        indexOffset_ = 0.0;
        rawIndex_ = rawIndex;
    }

    void SetPhysicalParameters(double first, double second) override {
        // Throws before anything is cloned when there are no physical constants.
        physical("SetPhysicalParameters");
        ICalibrationConstantsPhysicalPtr newPhysical = cloneShared(physical_);
        // Only the first two values are the caller's; the third is set to zero and does not keep
        // its former value.
        newPhysical->SetRawStart(first, second, 0.0);
        RawIndexPolicy rawIndex = rawIndex_;
        rawIndex.UpdatePhysicalConstants(newPhysical);
        physical_ = newPhysical;
        rawIndex_ = rawIndex;
    }

    // The functor is typed on Self, so the loop calls massToRawPoint directly and pays for one
    // virtual call per vector, not one per value.
    void MassToRaw(std::vector<double>& values) const override {
        Functors::BatchTransformation(Functors::MassRawTransformFunctor<Self>(self()), values);
    }
    void MassToRaw(const std::vector<double>& masses, std::vector<double>& raws) const override {
        // Input and output may be the same vector. The in-place overload takes over then, so the
        // two-vector routine never gets one object as both source and target.
        if (&masses == &raws) return MassToRaw(raws);
        Functors::BatchTransformation(Functors::MassRawTransformFunctor<Self>(self()), masses, raws);
    }
    double MassToRaw(double mass) const override { return massToRawPoint(mass); }

    void RawToMass(std::vector<double>& values) const override {
        Functors::BatchTransformation(Functors::RawMassTransformFunctor<Self>(self()), values);
    }
    void RawToMass(const std::vector<double>& raws, std::vector<double>& masses) const override {
        if (&raws == &masses) return RawToMass(masses);
        Functors::BatchTransformation(Functors::RawMassTransformFunctor<Self>(self()), raws, masses);
    }
    double RawToMass(double raw) const override { return rawToMassPoint(raw); }

    // Has no in-place form and needs no alias test, because the input holds doubles and the output
    // ints.
    void MassToIndex(const std::vector<double>& masses, std::vector<int>& indexes) const override {
        Functors::BatchTransformation(Functors::MassIndexTransformFunctor<Self>(self()), masses, indexes);
    }
    int MassToIndex(double mass) const override { return massToIndexPoint(mass); }

    void MassToDIndex(std::vector<double>& values) const override {
        Functors::BatchTransformation(Functors::MassDIndexTransformFunctor<Self>(self()), values);
    }
    void MassToDIndex(const std::vector<double>& masses, std::vector<double>& dindexes) const override {
        if (&masses == &dindexes) return MassToDIndex(dindexes);
        Functors::BatchTransformation(Functors::MassDIndexTransformFunctor<Self>(self()), masses, dindexes);
    }
    double MassToDIndex(double mass) const override { return massToDIndexPoint(mass); }

    void DIndexToMass(std::vector<double>& values) const override {
        Functors::BatchTransformation(Functors::DIndexMassTransformFunctor<Self>(self()), values);
    }
    void DIndexToMass(const std::vector<double>& dindexes, std::vector<double>& masses) const override {
        if (&dindexes == &masses) return DIndexToMass(masses);
        Functors::BatchTransformation(Functors::DIndexMassTransformFunctor<Self>(self()), dindexes, masses);
    }
    double DIndexToMass(double dindex) const override { return dindexToMassPoint(dindex); }

    // Takes the limits as two numbers, which saves the caller from filling a vector of consecutive
    // indexes.
    void IndexRangeToMassRange(int first, int last, std::vector<double>& masses) const override {
        Functors::RangeTransformation(Functors::IndexMassTransformFunctor<Self>(self()), first, last, masses);
    }
    void IndexToMass(const std::vector<int>& indexes, std::vector<double>& masses) const override {
        Functors::BatchTransformation(Functors::IndexMassTransformFunctor<Self>(self()), indexes, masses);
    }
    double IndexToMass(int index) const override { return indexToMassPoint(index); }

    // The shared helper sees only the transformator interface, so it is not compiled again for
    // each policy combination, and its conversions go through virtual calls.
    double DIndexWidthToMassWidth(double mass, double width) const override {
        return detail::dindexWidthToMassWidth(*this, mass, width);
    }
    double MassWidthToIndexWidth(double mass, double width) const override {
        return detail::massWidthToIndexWidth(*this, mass, width);
    }

    void IndexToRaw(const std::vector<int>& indexes, std::vector<double>& raws) const override {
        Functors::BatchTransformation(Functors::IndexRawTransformFunctor<Self>(self()), indexes, raws);
    }
    double IndexToRaw(int index) const override { return indexToRawPoint(index); }
    void DIndexToRaw(std::vector<double>& values) const override {
        Functors::BatchTransformation(Functors::DIndexRawTransformFunctor<Self>(self()), values);
    }
    void DIndexToRaw(const std::vector<double>& dindexes, std::vector<double>& raws) const override {
        if (&dindexes == &raws) return DIndexToRaw(raws);
        Functors::BatchTransformation(Functors::DIndexRawTransformFunctor<Self>(self()), dindexes, raws);
    }
    double DIndexToRaw(double dindex) const override { return dindexToRawPoint(dindex); }
    void RawToIndex(const std::vector<double>& raws, std::vector<int>& indexes) const override {
        Functors::BatchTransformation(Functors::RawIndexTransformFunctor<Self>(self()), raws, indexes);
    }
    int RawToIndex(double raw) const override { return rawToIndexPoint(raw); }
    void RawToDIndex(std::vector<double>& values) const override {
        Functors::BatchTransformation(Functors::RawDIndexTransformFunctor<Self>(self()), values);
    }
    void RawToDIndex(const std::vector<double>& raws, std::vector<double>& dindexes) const override {
        if (&raws == &dindexes) return RawToDIndex(dindexes);
        Functors::BatchTransformation(Functors::RawDIndexTransformFunctor<Self>(self()), raws, dindexes);
    }
    double RawToDIndex(double raw) const override { return rawToDIndexPoint(raw); }

protected:
    Transformator(const ICalibrationConstantsFunctionalPtr& functionalConstants,
                  const ICalibrationConstantsPhysicalPtr& physicalConstants) {
        // Functional constants go first, so the hook runs once while physical_ is still null and
        // must cope with that. Null arguments are skipped by both setters; the object is then
        // built without constants.
        Transformator::SetFunctionalConstants(functionalConstants);
        Transformator::SetPhysicalConstants(physicalConstants);
    }
    Transformator(const ICalibrationConstantsFunctionalPtr& functionalConstants,
                  const ICalibrationConstantsPhysicalPtr& physicalConstants, double indexOffset,
                  const IMeasurementModeInfoPtr& info)
        : Transformator(functionalConstants, physicalConstants) {
        // The delegated constructor has already finished here and has set the offset to its
        // default 0. A delegating constructor can initialise no members itself, so the offset is
        // assigned in the body.
        Transformator::SetMeasurementModeInfo(info);
        indexOffset_ = indexOffset;
    }

    // Valid because Self derives from this template without virtual inheritance; a virtual base
    // could not be cast down with static_cast.
    const Self& self() const { return static_cast<const Self&>(*this); }

    // Gives access to the constants for methods that cannot work without them, with the caller's
    // name for the error.
    const ICalibrationConstantsFunctional& functional(const char* operation) const {
        if (!functional_) detail::throwMissingConstants(operation, "functional");
        return *functional_;
    }
    const ICalibrationConstantsPhysical& physical(const char* operation) const {
        if (!physical_) detail::throwMissingConstants(operation, "physical");
        return *physical_;
    }
    // Checks first and clones second, so callers such as IsEqual never receive a null pointer.
    ICalibrationConstantsFunctionalPtr GetFunctionalConstantsChecked(const char* operation) const {
        functional(operation);
        return GetFunctionalConstants();
    }
    ICalibrationConstantsPhysicalPtr GetPhysicalConstantsChecked(const char* operation) const {
        physical(operation);
        return GetPhysicalConstants();
    }

    /// The common printed frame: name and tag, the constants' prints (when of the expected kind),
    /// the mode information, the index offset and the closing line.
    template <class FunctionalIface, class PhysicalIface>
    std::string printFrame(const char* className, const char* closing) const {
        std::ostringstream os;
        os << className << "[ " << this->GetConstantsTag() << std::endl;
        // A dynamic_cast of a null pointer gives null, so this one test skips both missing
        // constants and constants of another kind.
        if (dynamic_cast<const FunctionalIface*>(functional_.get()) != nullptr) os << functional_->ToString();
        if (dynamic_cast<const PhysicalIface*>(physical_.get()) != nullptr) os << physical_->ToString();
        if (modeInfo_) os << modeInfo_->Print();
        os << "\tIndex offset[" << indexOffset_ << "] " << closing;
        return os.str();
    }

    /// tag, blank, physical text, functional text; twice; then one blank.
    void serializeConstantsTwice(std::string& out) const {
        detail::appendTwice(out, this->GetConstantsTag(), physical_, functional_);
    }

    // Null until constants are set. Replace it together with massRaw_, which converts with values
    // taken from it.
    ICalibrationConstantsFunctionalPtr functional_;
    ICalibrationConstantsPhysicalPtr physical_;
    IMeasurementModeInfoPtr modeInfo_;
    MassRawPolicy massRaw_;
    // Works with values taken from physical_, so it has to be refreshed whenever those constants
    // are replaced.
    RawIndexPolicy rawIndex_;
    // Kept outside the constants until AssimilateIndexOffset moves it into them.
    double indexOffset_ = 0.0;
};

/// Narrows [lo, hi] from both ends while a mass there fails the round trip MassToRaw, RawToMass.
std::pair<double, double> restrictToConvertibleRange(const ICalibrationTransformator& transformator,
                                                     std::pair<double, double> range);

}  // namespace Transformation
}  // namespace vexo::calibration
