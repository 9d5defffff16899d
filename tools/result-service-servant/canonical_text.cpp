// The canonical text of the structs the test servant receives.

#include "canonical_text.hpp"

#include <vexo/sys/time_text.hpp>

#include <fmt/format.h>

namespace vexo::testing::servant {
namespace {

namespace boxed = ::vexo::common::corba::boxed;
namespace idl_features = ::vexo::vantor::processing::corvane::common::features::corba;
namespace idl_calibration = ::vexo::vantor::processing::corvane::common::calibration::corba;
namespace idl_zarn = ::vexo::vantor::processing::corvane::zarn::corba;

// Turns received CORBA structs into text, so that tests can compare them as strings. Each
// canonical() overload formats the outermost struct and passes nested structs and sequences to the
// helpers, down to flag, box, pair and quoted for single values. Members are printed even when the
// isNull flag beside them is set, so leftover values in a null struct show up as well. Nothing is
// shared between calls. In the format strings a doubled brace stands for one literal brace, and
// the arguments must follow the order of the placeholders, because a swap of two numbers would
// still compile.
std::string flag(CORBA::Boolean b) { return b ? "T" : "F"; }

// An absent box arrives as a null pointer and prints as null, which keeps it apart from a boxed 0.
// The pointer is only read here; ownership stays with the caller's struct.
template <class Box>
std::string box(const Box* value) {
    return value ? fmt::format("{}", value->_value()) : "null";
}

// Numbers get the shortest digits that read back to the same double, so 0.1 prints as 0.1 and two
// different values never share a text.
std::string pair(const idl_features::DoublePair& p) {
    return fmt::format("{{isNull={},first={},second={}}}", flag(p.isNull), p.first, p.second);
}

// Joins the items with commas in sequence order; an empty sequence gives []. Item is deduced from
// the argument, so a helper passed by name must not be overloaded.
template <class Seq, class Item>
std::string list(const Seq& seq, Item item) {
    std::string out = "[";
    for (CORBA::ULong i = 0; i < seq.length(); ++i) {
        // The comma goes before each item but the first, so three items a, b and c give [a,b,c]
        // with none trailing.
        if (i) out += ",";
        out += item(seq[i]);
    }
    return out + "]";
}

// For sequences of plain numbers, which need no helper of their own: 3 and 7 give [3,7].
template <class Seq>
std::string numbers(const Seq& seq) {
    return list(seq, [](auto v) { return fmt::format("{}", v); });
}

// Calls itself through list() for the sub-features, so nesting of any depth is printed in place.
// The recursion ends at a feature whose subFeatures is empty, shown as [].
std::string feature(const idl_features::Feature& f) {
    const auto& r = f.ranges;
    return fmt::format(
        "Feature{{isNull={},id={},mz={},reservedDouble={},rt={},intensity={},mobility={},featureType={},"
        "reservedFloat={},area={},reservedDouble2={},charge={},intensityType={},subFeatures={},"
        "annotation={{isNull={},value={}}},reservedPair={{isNull={},first={},second={}}},"
        "ranges={{isNull={},mzRange={},rtRange={},reservedRange={},mobilityRange={}}}}}",
        flag(f.isNull), box(f.id.in()), f.mz, box(f.reservedDouble.in()), f.rt, f.intensity, box(f.mobility.in()),
        quoted(f.featureType.in()), box(f.reservedFloat.in()), box(f.area.in()), box(f.reservedDouble2.in()),
        box(f.charge.in()), quoted(f.intensityType.in()), list(f.subFeatures, feature), flag(f.annotation.isNull),
        quoted(f.annotation.value.in()), flag(f.reservedPair.isNull), box(f.reservedPair.first.in()),
        box(f.reservedPair.second.in()), flag(r.isNull), pair(r.mzRange), pair(r.rtRange), pair(r.reservedRange),
        pair(r.mobilityRange));
}

// The peaks struct has a null flag of its own beside that of the spectrum. Charge is a plain
// number here but boxed in a Feature, so only there can it read null.
std::string spectrum(const idl_zarn::MsNSpectrum& s) {
    return fmt::format(
        "MsNSpectrum{{isNull={},peaks={{isNull={},features={}}},reservedPair={{isNull={},first={},second={}}},"
        "isolation={},reservedFloat={},collisionEnergy={},fragmentationType={},charge={},spectrumNumber={}}}",
        flag(s.isNull), flag(s.peaks.isNull), list(s.peaks.features, feature), flag(s.reservedPair.isNull),
        box(s.reservedPair.first.in()), box(s.reservedPair.second.in()), pair(s.isolation), box(s.reservedFloat.in()),
        s.collisionEnergy, quoted(s.fragmentationType.in()), s.charge, box(s.spectrumNumber.in()));
}

// The measured retention time is the one boxed member: a calibrant without it prints null rather
// than 0.
std::string lcmsCalibrant(const idl_calibration::LcmsCalibrant& c) {
    return fmt::format(
        "LcmsCalibrant{{isNull={},name={},averagedMass={},refMass={},oldMass={},newMass={},newDeviation={},"
        "largestIntensity={},expectedRetentionTimeInterval={},measuredRetentionTime={}}}",
        flag(c.isNull), quoted(c.name.in()), c.averagedMass, c.refMass, c.oldMass, c.newMass, c.newDeviation,
        c.largestIntensity, pair(c.expectedRetentionTimeInterval), box(c.measuredRetentionTime.in()));
}

// The calibration function is a sequence of pairs, so each of its points carries its own null flag
// in the text.
std::string lcms(const idl_calibration::LcmsCalibrationResult& l) {
    return fmt::format(
        "LcmsCalibrationResult{{isNull={},reservedText={},failureReasons={},standardDeviationPpm={},"
        "standardDeviationDa={},calibrantRtRange={},bestReferenceListIndex={},calibrationModel={},"
        "successfulCalibration={},calibrationFunction={},calibrants={}}}",
        flag(l.isNull), quoted(l.reservedText.in()), quoted(l.failureReasons.in()), l.standardDeviationPpm,
        l.standardDeviationDa, pair(l.calibrantRtRange), l.bestReferenceListIndex, quoted(l.calibrationModel.in()),
        flag(l.successfulCalibration), list(l.calibrationFunction, pair), list(l.calibrants, lcmsCalibrant));
}

// The reference is a nested struct written out inline, with a separate null flag.
std::string mobilityCalibrant(const idl_calibration::MobilityCalibrant& c) {
    return fmt::format(
        "MobilityCalibrant{{isNull={},name={},refOneOverK0={},oldOneOverK0={},newOneOverK0={},intensity={},"
        "reference={{isNull={},mz={},oneOverK0={},charge={}}}}}",
        flag(c.isNull), quoted(c.name.in()), c.refOneOverK0, c.oldOneOverK0, c.newOneOverK0, c.intensity,
        flag(c.reference.isNull), c.reference.mz, c.reference.oneOverK0, c.reference.charge);
}

std::string mobility(const idl_calibration::MobilityCalibrationResult& m) {
    return fmt::format(
        "MobilityCalibrationResult{{isNull={},reservedText={},failureReasons={},standardDeviation={},"
        "calibrantRtRange={},bestReferenceListIndex={},calibrationModel={},successfulCalibration={},calibrants={}}}",
        flag(m.isNull), quoted(m.reservedText.in()), quoted(m.failureReasons.in()), m.standardDeviation,
        pair(m.calibrantRtRange), m.bestReferenceListIndex, quoted(m.calibrationModel.in()),
        flag(m.successfulCalibration), list(m.calibrants, mobilityCalibrant));
}

// Times and deviations are printed as two separate lists, so a difference in length is visible in
// the text.
std::string lockMass(const idl_calibration::LockmassCalibrationResult& l) {
    return fmt::format(
        "LockmassCalibrationResult{{isNull={},percentFound={},lockMass={},deviations={{isNull={},"
        "retentionTimesInSeconds={},massDeviationsInDa={}}}}}",
        flag(l.isNull), l.percentFound, l.lockMass, flag(l.deviations.isNull),
        numbers(l.deviations.retentionTimesInSeconds), numbers(l.deviations.massDeviationsInDa));
}

}  // namespace

// Null and empty text both give a pair of quotes with nothing between them.
std::string quoted(const CORBA::WChar* text) {
    // Building a wstring from a null pointer is undefined, hence the check first.
    const std::wstring wide = text ? std::wstring(text) : std::wstring();
    // A character beyond 16 bits takes two elements, such as D83D and DE00 for U+1F600, so the
    // whole range is converted together.
    return "\"" + sys::utf16_to_native(wide.data(), wide.data() + wide.size()) + "\"";
}

// An unset flag, number 0 and no features give FeaturesChunk{isNull=F,chunkNumber=0,features=[]}.
std::string canonical(const idl_zarn::FeaturesChunk& chunk) {
    return fmt::format("FeaturesChunk{{isNull={},chunkNumber={},features={}}}", flag(chunk.isNull), chunk.chunkNumber,
                       list(chunk.features, feature));
}

// The leading struct name keeps this text distinct from that of a FeaturesChunk with the same
// number and an empty list.
std::string canonical(const idl_zarn::MsNChunk& chunk) {
    return fmt::format("MsNChunk{{isNull={},chunkNumber={},spectra={}}}", flag(chunk.isNull), chunk.chunkNumber,
                       list(chunk.spectra, spectrum));
}

std::string canonical(const idl_zarn::LcmsAssignments& assignments) {
    return fmt::format("LcmsAssignments{{isNull={},assignments={}}}", flag(assignments.isNull),
                       list(assignments.assignments, [](const idl_zarn::FeatureAssignment& a) {
                           // The spectra of an assignment are plain numbers, so they go through
                           // numbers() and not spectrum().
                           return fmt::format("FeatureAssignment{{isNull={},featureId={},msmsSpectra={}}}",
                                              flag(a.isNull), a.featureId, numbers(a.msmsSpectra));
                       }));
}

// The LC-MS and mobility results are single structs and are always written out, with isNull=T if
// null; lock mass results form a list that may be [].
std::string canonical(const idl_calibration::CalibrationResult& r) {
    return fmt::format(
        "CalibrationResult{{isNull={},reservedFlag={},usedInstrumentCalibration={},recalibrationRequested={},"
        "usedExistingCalibrationState={},calibrationStateUuid={},recalibrationSuccessful={},lcmsCalibration={},"
        "mobilityCalibration={},lockMassCalibrations={}}}",
        flag(r.isNull), flag(r.reservedFlag), flag(r.usedInstrumentCalibration), flag(r.recalibrationRequested),
        flag(r.usedExistingCalibrationState), quoted(r.calibrationStateUuid.in()), flag(r.recalibrationSuccessful),
        lcms(r.lcmsCalibration), mobility(r.mobilityCalibration), list(r.lockMassCalibrations, lockMass));
}

}  // namespace vexo::testing::servant
