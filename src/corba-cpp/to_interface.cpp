// Conversion of transfer values into the result service's interface structs.

#include "vexo/vantor/processing/corvane/zarn/impl/to_interface.hpp"

#include <boost/numeric/conversion/cast.hpp>

#include <cstring>

namespace vexo::vantor::processing::corvane::zarn::impl {
namespace {

namespace boxed = ::vexo::common::corba::boxed;
namespace features = common::features;
namespace calibration = common::calibration;

// The generated structs leave their numbers uninitialised; every conversion sets each member.

idl_features::DoublePair pair(const features::DoublePair& value) {
    idl_features::DoublePair out;
    out.isNull = false;
    out.first = value.first;
    out.second = value.second;
    return out;
}

// An absent pair still has both numbers set through the overload above. That overload clears
// isNull, so the flag may be raised only afterwards.
idl_features::DoublePair pair(const std::optional<features::DoublePair>& value) {
    if (value) return pair(*value);
    auto out = pair(features::DoublePair{});
    out.isNull = true;
    return out;
}

// Three states stay distinguishable: an absent pair sets isNull and fills no box, a present pair
// with one missing half clears isNull and fills only the other box, and a full pair fills both.
// For example, a pair holding only first = 1.5 gives isNull = false, a box with 1.5 in first and
// nothing in second.
idl_features::FloatBoxPair floatBoxPair(const std::optional<features::FloatPair>& value) {
    idl_features::FloatBoxPair out;
    out.isNull = !value;
    if (value && value->first) out.first = new boxed::FloatBox(*value->first);
    if (value && value->second) out.second = new boxed::FloatBox(*value->second);
    return out;
}

// Follows the same three states as floatBoxPair, but first is boxed as a double and keeps its full
// precision.
idl_features::DoubleFloatBoxPair doubleFloatBoxPair(const std::optional<features::DoubleFloatPair>& value) {
    idl_features::DoubleFloatBoxPair out;
    out.isNull = !value;
    if (value && value->first) out.first = new boxed::DoubleBox(*value->first);
    if (value && value->second) out.second = new boxed::FloatBox(*value->second);
    return out;
}

// The box is how an optional number crosses the interface: a present value is sent in a new box
// that the member takes over and frees, and an absent one leaves the member untouched. Pass a
// freshly built struct, because an earlier box would not be cleared.
void setBox(boxed::LongBox_member& member, const std::optional<std::int32_t>& value) {
    if (value) member = new boxed::LongBox(*value);
}
void setBox(boxed::FloatBox_member& member, const std::optional<float>& value) {
    if (value) member = new boxed::FloatBox(*value);
}
void setBox(boxed::DoubleBox_member& member, const std::optional<double>& value) {
    if (value) member = new boxed::DoubleBox(*value);
}

// c_str() yields a pointer to const, which makes the string member copy the text instead of
// adopting the pointer. Temporaries may therefore be passed in. The copy ends at the first zero
// character, so text after an embedded one is not sent.
void setText(CORBA::WString_member& member, const std::wstring& text) { member = text.c_str(); }

idl_features::FeatureRanges ranges(const std::optional<features::FeatureRanges>& value) {
    idl_features::FeatureRanges out;
    out.isNull = !value;
    if (value) {
        // Overload resolution picks the pair() that fits each member, so an optional range that is
        // unset is marked null here, inside a present record.
        out.mzRange = pair(value->mzRange);
        out.rtRange = pair(value->rtRange);
        out.reservedRange = pair(value->reservedRange);
        out.mobilityRange = pair(value->mobilityRange);
    } else {
        // Inside an absent record nested structs carry a value of zeros, not a null flag.
        out.mzRange = out.rtRange = out.reservedRange = out.mobilityRange = pair(features::DoublePair{});
    }
    return out;
}

// Converts element by element, for types whose interface form differs from the transfer form. The
// length is set first because a sequence may only be indexed below its current length. An empty
// input gives length 0 and convert is not called. Whatever convert or sequenceLength throws passes
// through to the caller.
template <class Out, class In, class Convert>
void fillSequence(Out& out, const std::vector<In>& in, Convert convert) {
    out.length(sequenceLength(in.size()));
    for (CORBA::ULong i = 0; i < out.length(); ++i) out[i] = convert(in[i]);
}

// Copies the whole vector as raw bytes instead of converting each element. This is valid only
// while In and the sequence's element type have the same size and representation, so use it for
// plain numbers alone and recheck it when either type changes.
template <class Out, class In>
void copyBlock(Out& out, const std::vector<In>& in) {
    // Setting the length makes the sequence provide a buffer of that many elements, so it has to
    // come before the copy.
    out.length(sequenceLength(in.size()));
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!in.empty()) std::memcpy(out.get_buffer(), in.data(), in.size() * sizeof(In));
}

idl_calibration::LcmsCalibrant calibrant(const calibration::LcmsCalibrant& in) {
    idl_calibration::LcmsCalibrant out;
    out.isNull = false;
    setText(out.name, in.name);
    out.averagedMass = in.averagedMass;
    out.refMass = in.refMass;
    out.oldMass = in.oldMass;
    out.newMass = in.newMass;
    out.newDeviation = in.newDeviation;
    out.largestIntensity = in.largestIntensity;
    out.expectedRetentionTimeInterval = pair(in.expectedRetentionTimeInterval);
    // The measured time is boxed, so a calibrant without one differs from a calibrant measured at
    // 0.
    setBox(out.measuredRetentionTime, in.measuredRetentionTime);
    return out;
}

idl_calibration::LcmsCalibrationResult lcms(const std::optional<calibration::LcmsCalibrationResult>& value) {
    const calibration::LcmsCalibrationResult none;
    const auto& in = value ? *value : none;
    idl_calibration::LcmsCalibrationResult out;
    out.isNull = !value;
    setText(out.reservedText, in.reservedText);
    setText(out.failureReasons, in.failureReasons);
    out.standardDeviationPpm = in.standardDeviationPpm;
    out.standardDeviationDa = in.standardDeviationDa;
    // An absent record gets a range built from a default pair with isNull = false, the same rule
    // as in ranges(). In a present record the range passes through pair() with its own state.
    out.calibrantRtRange = value ? pair(in.calibrantRtRange) : pair(features::DoublePair{});
    // The interface field is a plain number without a box to leave empty, so an absent index goes
    // out as 0.
    out.bestReferenceListIndex = in.bestReferenceListIndex.value_or(0);
    setText(out.calibrationModel, in.calibrationModel);
    out.successfulCalibration = in.successfulCalibration;
    // pair is overloaded and its bare name cannot be deduced as the Convert argument, hence the
    // lambda. calibrant has a single signature and can be passed directly.
    fillSequence(out.calibrationFunction, in.calibrationFunction,
                 [](const features::DoublePair& p) { return pair(p); });
    fillSequence(out.calibrants, in.calibrants, calibrant);
    return out;
}

idl_calibration::MobilityReference reference(const std::optional<calibration::MobilityReference>& value) {
    idl_calibration::MobilityReference out;
    out.isNull = !value;
    // The numbers are set even without a reference, since the generated struct would otherwise
    // send indeterminate values next to isNull = true.
    out.mz = value ? value->mz : 0.0;
    out.oneOverK0 = value ? value->oneOverK0 : 0.0;
    out.charge = value ? value->charge : 0;
    return out;
}

idl_calibration::MobilityCalibrant mobilityCalibrant(const calibration::MobilityCalibrant& in) {
    idl_calibration::MobilityCalibrant out;
    out.isNull = false;
    setText(out.name, in.name);
    out.refOneOverK0 = in.refOneOverK0;
    out.oldOneOverK0 = in.oldOneOverK0;
    out.newOneOverK0 = in.newOneOverK0;
    out.intensity = in.intensity;
    // A calibrant without a reference is still sent; only its nested reference is marked null.
    out.reference = reference(in.reference);
    return out;
}

// Works like lcms(): a default-constructed source supplies the fields of an absent result, and
// isNull alone marks the absence. A field added to the interface struct has to be assigned here
// for both cases.
idl_calibration::MobilityCalibrationResult mobility(
    const std::optional<calibration::MobilityCalibrationResult>& value) {
    const calibration::MobilityCalibrationResult none;
    const auto& in = value ? *value : none;
    idl_calibration::MobilityCalibrationResult out;
    out.isNull = !value;
    setText(out.reservedText, in.reservedText);
    setText(out.failureReasons, in.failureReasons);
    out.standardDeviation = in.standardDeviation;
    out.calibrantRtRange = value ? pair(in.calibrantRtRange) : pair(features::DoublePair{});
    out.bestReferenceListIndex = in.bestReferenceListIndex.value_or(0);
    setText(out.calibrationModel, in.calibrationModel);
    out.successfulCalibration = in.successfulCalibration;
    fillSequence(out.calibrants, in.calibrants, mobilityCalibrant);
    return out;
}

// Both lists are copied independently and their lengths are not compared here. For an absent value
// they keep the length 0 of a new sequence.
idl_calibration::LockmassDeviations deviations(const std::optional<calibration::LockmassDeviations>& value) {
    idl_calibration::LockmassDeviations out;
    out.isNull = !value;
    if (value) {
        copyBlock(out.retentionTimesInSeconds, value->retentionTimesInSeconds);
        copyBlock(out.massDeviationsInDa, value->massDeviationsInDa);
    }
    return out;
}

idl_calibration::LockmassCalibrationResult lockMass(const calibration::LockmassCalibrationResult& in) {
    idl_calibration::LockmassCalibrationResult out;
    out.isNull = false;
    out.percentFound = in.percentFound;
    out.lockMass = in.lockMass;
    out.deviations = deviations(in.deviations);
    return out;
}

}  // namespace

// Interface sequences count with a 32-bit unsigned length. A larger size makes numeric_cast throw
// instead of wrapping: 4294967295 elements pass, while 4294967296 would otherwise become 0 and
// silently send an empty list.
CORBA::ULong sequenceLength(std::size_t size) { return boost::numeric_cast<CORBA::ULong>(size); }

// Converts a feature together with its whole tree of sub-features. Optional members follow one of
// two routes: those with a box in the interface go through setBox and stay distinguishable when
// absent, while rt has a plain field and falls back to 0.
idl_features::Feature toInterface(const features::Feature& in) {
    idl_features::Feature out;
    out.isNull = false;
    setBox(out.id, in.id);
    out.mz = in.mz;
    setBox(out.reservedDouble, in.reservedDouble);
    out.rt = in.rt.value_or(0.0f);
    out.intensity = in.intensity;
    setBox(out.mobility, in.mobility);
    // The text of the enumeration value may be a temporary. It lives until the end of this
    // statement, which is long enough because setText copies it.
    setText(out.featureType, EnumValues<features::FeatureType>::to_value(in.featureType));
    setBox(out.reservedFloat, in.reservedFloat);
    setBox(out.area, in.area);
    setBox(out.reservedDouble2, in.reservedDouble2);
    setBox(out.charge, in.charge);
    setText(out.intensityType, EnumValues<features::IntensityType>::to_value(in.intensityType));
    // Recursive: each sub-feature is converted with its own sub-features, and the descent ends at
    // features whose list is empty. Stack use grows with the nesting depth, not with the number of
    // features.
    fillSequence(out.subFeatures, in.subFeatures, [](const features::Feature& f) { return toInterface(f); });
    // The flag and the text are set separately, so an annotation that is present but empty (isNull
    // = false, empty text) differs from a missing one (isNull = true, empty text).
    out.annotation.isNull = !in.annotation;
    setText(out.annotation.value, in.annotation.value_or(std::wstring()));
    out.reservedPair = doubleFloatBoxPair(in.reservedPair);
    out.ranges = ranges(in.ranges);
    return out;
}

idl_zarn::FeaturesChunk toInterface(const FeaturesChunk& in) {
    idl_zarn::FeaturesChunk out;
    out.isNull = false;
    out.chunkNumber = in.chunkNumber;
    fillSequence(out.features, in.features, [](const features::Feature& f) { return toInterface(f); });
    return out;
}

idl_zarn::MsNSpectrum toInterface(const MsNSpectrum& in) {
    idl_zarn::MsNSpectrum out;
    out.isNull = false;
    // Missing peaks and an empty peak list are different: the first sets isNull, the second clears
    // it and sends a sequence of length 0.
    out.peaks.isNull = !in.peaks;
    if (in.peaks) {
        fillSequence(out.peaks.features, *in.peaks, [](const features::Feature& f) { return toInterface(f); });
    }
    out.reservedPair = floatBoxPair(in.reservedPair);
    out.isolation = pair(in.isolation);
    setBox(out.reservedFloat, in.reservedFloat);
    out.collisionEnergy = in.collisionEnergy;
    setText(out.fragmentationType, EnumValues<features::FragmentationType>::to_value(in.fragmentationType));
    // Unlike the boxed charge of a feature, this field is a plain number, so an absent charge is
    // sent as 0.
    out.charge = in.charge.value_or(0);
    setBox(out.spectrumNumber, in.spectrumNumber);
    return out;
}

idl_zarn::MsNChunk toInterface(const MsNChunk& in) {
    idl_zarn::MsNChunk out;
    out.isNull = false;
    out.chunkNumber = in.chunkNumber;
    fillSequence(out.spectra, in.spectra, [](const MsNSpectrum& s) { return toInterface(s); });
    return out;
}

idl_zarn::FeatureAssignment toInterface(const FeatureAssignment& in) {
    idl_zarn::FeatureAssignment out;
    out.isNull = false;
    out.featureId = in.featureId;
    // The elements are plain values that need no conversion, so they are copied as one block.
    copyBlock(out.msmsSpectra, in.msmsSpectra);
    return out;
}

idl_zarn::LcmsAssignments toInterface(const LcmsAssignments& in) {
    idl_zarn::LcmsAssignments out;
    out.isNull = false;
    fillSequence(out.assignments, in.assignments, [](const FeatureAssignment& a) { return toInterface(a); });
    return out;
}

// The outer struct is marked present in every case. Which calibrations exist is told by the isNull
// flags that lcms() and mobility() set in the nested structs, and for lock masses by the length of
// the list.
idl_calibration::CalibrationResult toInterface(const calibration::CalibrationResult& in) {
    idl_calibration::CalibrationResult out;
    out.isNull = false;
    // The transfer value supplies nothing for this field; it is set to a constant so that no
    // uninitialised flag is sent.
    out.reservedFlag = false;
    out.usedInstrumentCalibration = in.usedInstrumentCalibration;
    out.recalibrationRequested = in.recalibrationRequested;
    out.usedExistingCalibrationState = in.usedExistingCalibrationState;
    setText(out.calibrationStateUuid, in.calibrationStateUuid);
    out.recalibrationSuccessful = in.recalibrationSuccessful;
    out.lcmsCalibration = lcms(in.lcmsCalibration);
    out.mobilityCalibration = mobility(in.mobilityCalibration);
    fillSequence(out.lockMassCalibrations, in.lockMassCalibrations, lockMass);
    return out;
}

}  // namespace vexo::vantor::processing::corvane::zarn::impl
