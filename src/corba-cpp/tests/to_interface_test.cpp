// Conversion of transfer values into interface structs, and the value factories that the
// stubs register before any ORB exists.

#include "vexo/vantor/processing/corvane/zarn/impl/to_interface.hpp"

#include <omniORB4/valueType.h>

#include <boost/numeric/conversion/converter_policies.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace vexo::vantor::processing::corvane;
using zarn::impl::toInterface;
namespace features = common::features;
namespace calibration = common::calibration;

// The tests build transfer values, convert them with toInterface and read the resulting structs;
// no ORB is started. They pin down how absence is expressed: a null box for an optional number, 0
// where the interface has a plain number, and an isNull flag for a record. They also cover
// nesting, empty lists and the errors that stop a conversion. The helper makes the smallest
// feature that converts, and the tests add only the members they are about.
features::Feature peak(double mz) {
    features::Feature f;
    f.mz = mz;
    // Both enumeration members must be set, because the empty name of a default-constructed one
    // makes toInterface throw.
    f.featureType = features::FeatureType::basicPeak();
    f.intensityType = features::IntensityType::maxIntensity();
    return f;
}

// The flag is a parameter because a zero pair occurs both ways: flagged null when the pair is
// absent from a present record, and not flagged when the whole enclosing record is absent.
void expectZeroPair(const zarn::impl::idl_features::DoublePair& p, bool isNull) {
    EXPECT_EQ(p.isNull, isNull);
    EXPECT_EQ(p.first, 0.0);
    EXPECT_EQ(p.second, 0.0);
}

TEST(ValueFactories, EveryBoxHasAFactoryBeforeAnyOrbExists) {
    const char* ids[] = {"IDL:vexo/common/corba/boxed/LongBox:1.0",    "IDL:vexo/common/corba/boxed/LongLongBox:1.0",
                         "IDL:vexo/common/corba/boxed/DoubleBox:1.0",  "IDL:vexo/common/corba/boxed/FloatBox:1.0",
                         "IDL:vexo/common/corba/boxed/BooleanBox:1.0", "IDL:vexo/common/corba/boxed/ShortBox:1.0",
                         "IDL:vexo/common/corba/boxed/OctetBox:1.0",   "IDL:vexo/common/corba/boxed/CharBox:1.0",
                         "IDL:vexo/common/corba/boxed/WCharBox:1.0"};
    // The trace adds the repository id to a failure message, which would otherwise not tell which
    // of the boxes has no factory.
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        CORBA::ValueBase* value = _omni_ValueFactoryManager::create_for_unmarshal(id, omniValueType::hash_id(id));
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value->_NP_repositoryId(), id);
        // Gives back the reference that came with the new value; values are reference counted and
        // would leak without this.
        value->_remove_ref();
    }
}

TEST(ToInterface, OptionalNumbersBecomeBoxesAndZeroDiffersFromNull) {
    auto f = peak(500.25);
    // Zero id and charge are real values. A converter that tested the number instead of its
    // presence would turn them into null boxes.
    f.id = 0;
    f.charge = 0;
    f.area = std::nullopt;
    // 0.75 is exact in binary, so the unboxed value can be compared with plain equality.
    f.mobility = 0.75f;
    const auto out = toInterface(f);
    EXPECT_FALSE(out.isNull);
    // ASSERT rather than EXPECT, since the next line dereferences the box and would crash on null.
    ASSERT_NE(out.id.in(), nullptr);
    EXPECT_EQ(out.id->_value(), 0);
    ASSERT_NE(out.charge.in(), nullptr);
    EXPECT_EQ(out.charge->_value(), 0);
    EXPECT_EQ(out.area.in(), nullptr);
    ASSERT_NE(out.mobility.in(), nullptr);
    EXPECT_EQ(out.mobility->_value(), 0.75f);
    EXPECT_EQ(out.reservedDouble.in(), nullptr);
    EXPECT_EQ(out.reservedFloat.in(), nullptr);
    EXPECT_EQ(out.reservedDouble2.in(), nullptr);
    EXPECT_EQ(out.rt, 0.0f);  // plain number: absent is 0
    EXPECT_EQ(std::wstring(out.featureType.in()), L"BasicPeak");
    EXPECT_EQ(std::wstring(out.intensityType.in()), L"maxIntensity");
}

TEST(ToInterface, AbsentRecordsKeepTheirFullLayout) {
    const auto out = toInterface(peak(100.0));
    EXPECT_TRUE(out.annotation.isNull);
    EXPECT_EQ(std::wstring(out.annotation.value.in()), L"");
    EXPECT_TRUE(out.reservedPair.isNull);
    EXPECT_EQ(out.reservedPair.first.in(), nullptr);
    EXPECT_EQ(out.reservedPair.second.in(), nullptr);
    EXPECT_TRUE(out.ranges.isNull);
    // Only the outer ranges record is flagged null; the pairs inside it are zero but keep isNull
    // false. A reader must therefore test the outer flag first.
    for (const auto* p :
         {&out.ranges.mzRange, &out.ranges.rtRange, &out.ranges.reservedRange, &out.ranges.mobilityRange})
        expectZeroPair(*p, false);
    EXPECT_EQ(out.subFeatures.length(), 0u);

    calibration::CalibrationResult notRecalibrated;
    const auto cal = toInterface(notRecalibrated);
    EXPECT_FALSE(cal.isNull);
    // The transfer struct has no member for this flag, so the conversion supplies false itself.
    EXPECT_FALSE(cal.reservedFlag);
    EXPECT_TRUE(cal.lcmsCalibration.isNull);
    EXPECT_EQ(std::wstring(cal.lcmsCalibration.failureReasons.in()), L"");
    EXPECT_EQ(cal.lcmsCalibration.standardDeviationPpm, 0.0);
    // A plain number in the interface: the 0 here stands for an absent record, and a real first
    // index would look the same, so only the record's isNull tells them apart.
    EXPECT_EQ(cal.lcmsCalibration.bestReferenceListIndex, 0);
    EXPECT_FALSE(cal.lcmsCalibration.successfulCalibration);
    expectZeroPair(cal.lcmsCalibration.calibrantRtRange, false);
    EXPECT_EQ(cal.lcmsCalibration.calibrants.length(), 0u);
    EXPECT_TRUE(cal.mobilityCalibration.isNull);
    expectZeroPair(cal.mobilityCalibration.calibrantRtRange, false);
    EXPECT_EQ(cal.lockMassCalibrations.length(), 0u);
}

TEST(ToInterface, PresentRecordsWithAbsentMembers) {
    auto f = peak(300.0);
    f.annotation = L"M";
    // The order is m/z, retention time, reserved, mobility. The last two are absent inside a
    // present record, so they come out flagged null, unlike the pairs of an absent record.
    f.ranges = features::FeatureRanges{features::DoublePair{299.9, 300.1}, features::DoublePair{60, 75}, std::nullopt,
                                       std::nullopt};
    const auto out = toInterface(f);
    EXPECT_FALSE(out.annotation.isNull);
    EXPECT_EQ(std::wstring(out.annotation.value.in()), L"M");
    EXPECT_FALSE(out.ranges.isNull);
    EXPECT_FALSE(out.ranges.mzRange.isNull);
    EXPECT_EQ(out.ranges.mzRange.first, 299.9);
    EXPECT_EQ(out.ranges.rtRange.second, 75.0);
    expectZeroPair(out.ranges.reservedRange, true);
    expectZeroPair(out.ranges.mobilityRange, true);

    calibration::CalibrationResult result;
    calibration::LcmsCalibrationResult lcms;
    lcms.successfulCalibration = false;
    // NaN has to pass through unchanged. It is checked with std::isnan below because NaN never
    // equals itself.
    lcms.standardDeviationPpm = std::numeric_limits<double>::quiet_NaN();
    lcms.failureReasons = L"NoReferenceMZListsNotEnoughCalibrants";
    result.lcmsCalibration = lcms;
    calibration::MobilityCalibrationResult mobility;
    mobility.successfulCalibration = true;
    mobility.bestReferenceListIndex = 0;
    mobility.calibrantRtRange = features::DoublePair{10, 20};
    // The numbers are reference, old and new 1/K0, then intensity. The first calibrant has no
    // reference and the second has one, so both cases occur in one list.
    mobility.calibrants.push_back({L"", 1.0, 1.1, 1.05, 5e4, std::nullopt});
    mobility.calibrants.push_back({L"", 0.8, 0.81, 0.8, 1e3, calibration::MobilityReference{622.03, 0.99, 1}});
    result.mobilityCalibration = mobility;
    // Two spectra: at 1.5 s the deviation is 0.001, at 2.5 s the lock mass was not found. The NaN
    // must keep its place at index 1, as the two lists are matched by index.
    calibration::LockmassCalibrationResult lock{25.0, 922.01,
                                                calibration::LockmassDeviations{{1.5f, 2.5f}, {0.001, NAN}}};
    // The default-constructed second entry has no deviations; it must still appear in the list,
    // flagged null and with empty sequences.
    result.lockMassCalibrations = {lock, calibration::LockmassCalibrationResult{}};
    const auto cal = toInterface(result);
    EXPECT_FALSE(cal.lcmsCalibration.isNull);
    EXPECT_TRUE(std::isnan(cal.lcmsCalibration.standardDeviationPpm));
    EXPECT_EQ(std::wstring(cal.lcmsCalibration.failureReasons.in()), L"NoReferenceMZListsNotEnoughCalibrants");
    // The LC-MS record is present but its range was never set, so here the pair itself carries the
    // null flag.
    expectZeroPair(cal.lcmsCalibration.calibrantRtRange, true);
    EXPECT_FALSE(cal.mobilityCalibration.isNull);
    EXPECT_EQ(cal.mobilityCalibration.calibrantRtRange.second, 20.0);
    ASSERT_EQ(cal.mobilityCalibration.calibrants.length(), 2u);
    EXPECT_TRUE(cal.mobilityCalibration.calibrants[0].reference.isNull);
    // A null reference still has its members, filled with zero.
    EXPECT_EQ(cal.mobilityCalibration.calibrants[0].reference.charge, 0);
    EXPECT_FALSE(cal.mobilityCalibration.calibrants[1].reference.isNull);
    EXPECT_EQ(cal.mobilityCalibration.calibrants[1].reference.mz, 622.03);
    ASSERT_EQ(cal.lockMassCalibrations.length(), 2u);
    EXPECT_EQ(cal.lockMassCalibrations[0].percentFound, 25.0);
    ASSERT_EQ(cal.lockMassCalibrations[0].deviations.retentionTimesInSeconds.length(), 2u);
    EXPECT_EQ(cal.lockMassCalibrations[0].deviations.retentionTimesInSeconds[1], 2.5f);
    EXPECT_TRUE(std::isnan(cal.lockMassCalibrations[0].deviations.massDeviationsInDa[1]));
    EXPECT_TRUE(cal.lockMassCalibrations[1].deviations.isNull);
    EXPECT_EQ(cal.lockMassCalibrations[1].deviations.massDeviationsInDa.length(), 0u);
}

TEST(ToInterface, SubFeaturesConvertRecursively) {
    auto feature = peak(700.0);
    feature.featureType = features::FeatureType::averageRtPeak();
    auto cluster = peak(700.0);
    // Gives three levels, feature, cluster and peaks, with a peak beside the cluster, so the
    // branches end at different depths. The recursion ends at a feature whose list is empty.
    cluster.subFeatures = {peak(700.0), peak(700.5)};
    feature.subFeatures = {cluster, peak(701.0)};
    const auto out = toInterface(feature);
    ASSERT_EQ(out.subFeatures.length(), 2u);
    ASSERT_EQ(out.subFeatures[0].subFeatures.length(), 2u);
    EXPECT_EQ(out.subFeatures[0].subFeatures[1].mz, 700.5);
    EXPECT_EQ(out.subFeatures[0].subFeatures[1].subFeatures.length(), 0u);
    EXPECT_EQ(out.subFeatures[1].subFeatures.length(), 0u);
}

TEST(ToInterface, ChunksSpectraAndAssignments) {
    // A chunk without features is still a present record: it keeps its number 3 and carries a
    // sequence of length 0.
    zarn::FeaturesChunk empty;
    empty.chunkNumber = 3;
    const auto emptyOut = toInterface(empty);
    EXPECT_FALSE(emptyOut.isNull);
    EXPECT_EQ(emptyOut.chunkNumber, 3);
    EXPECT_EQ(emptyOut.features.length(), 0u);

    zarn::MsNSpectrum noPeaks;
    // The second value is an offset, not a bound: the window reaches up to 512.3 + 1.5 = 513.8.
    noPeaks.isolation = {512.3, 1.5};
    noPeaks.fragmentationType = features::FragmentationType::etd();
    noPeaks.spectrumNumber = 0;
    zarn::MsNSpectrum emptyPeaks = noPeaks;
    // Makes the list present but empty. That differs from the absent list of the first spectrum
    // and must not be flagged null.
    emptyPeaks.peaks.emplace();
    emptyPeaks.charge = 2;
    zarn::MsNChunk chunk;
    chunk.chunkNumber = 1;
    chunk.spectra = {noPeaks, emptyPeaks};
    const auto out = toInterface(chunk);
    ASSERT_EQ(out.spectra.length(), 2u);
    EXPECT_TRUE(out.spectra[0].peaks.isNull);
    EXPECT_FALSE(out.spectra[1].peaks.isNull);
    EXPECT_EQ(out.spectra[1].peaks.features.length(), 0u);
    // Charge is a plain number, so absent becomes 0. The spectrum number is boxed, so its 0 stays
    // distinct from absent.
    EXPECT_EQ(out.spectra[0].charge, 0);
    EXPECT_EQ(out.spectra[1].charge, 2);
    EXPECT_TRUE(out.spectra[0].reservedPair.isNull);
    EXPECT_EQ(out.spectra[0].reservedFloat.in(), nullptr);
    EXPECT_FALSE(out.spectra[0].isolation.isNull);
    EXPECT_EQ(out.spectra[0].isolation.second, 1.5);
    ASSERT_NE(out.spectra[0].spectrumNumber.in(), nullptr);
    EXPECT_EQ(out.spectra[0].spectrumNumber->_value(), 0);
    EXPECT_EQ(std::wstring(out.spectra[0].fragmentationType.in()), L"ETD");

    zarn::LcmsAssignments assignments;
    // Feature 4 has spectra 9 and 4, which must keep this order and not be sorted. Feature 7 has
    // none but must keep its entry, with an empty list.
    assignments.assignments = {{4, {9, 4}}, {7, {}}};
    const auto assigned = toInterface(assignments);
    ASSERT_EQ(assigned.assignments.length(), 2u);
    EXPECT_EQ(assigned.assignments[0].featureId, 4);
    ASSERT_EQ(assigned.assignments[0].msmsSpectra.length(), 2u);
    EXPECT_EQ(assigned.assignments[0].msmsSpectra[0], 9);
    EXPECT_EQ(assigned.assignments[1].msmsSpectra.length(), 0u);
}

TEST(ToInterface, InvalidValuesStopTheConversion) {
    zarn::FeaturesChunk chunk;
    // One valid feature followed by one with empty names: a single bad element makes the whole
    // conversion throw, so no partial chunk is returned. Its feature type and intensity type are
    // both empty, and the expected message shows that the feature type is checked first.
    chunk.features = {peak(1.0), features::Feature{}};
    try {
        toInterface(chunk);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            " is out of bounds for enumeration vexo::vantor::processing::corvane::common::features::FeatureType");
    }
    zarn::MsNSpectrum spectrum;
    EXPECT_THROW(toInterface(spectrum), std::runtime_error);  // empty fragmentation type

    // 4294967295 is 2^32 - 1, the largest CORBA::ULong, and must pass. One more would wrap to 0 in
    // a plain cast and so must throw. The function is called directly because a real list of that
    // length would need far too much memory.
    EXPECT_EQ(zarn::impl::sequenceLength(4294967295u), 4294967295u);
    try {
        // The braces forbid narrowing, so where std::size_t has 32 bits this fails to compile
        // instead of testing a wrapped value.
        zarn::impl::sequenceLength(std::size_t{4294967296u});
        FAIL();
    } catch (const boost::numeric::positive_overflow& e) {
        EXPECT_STREQ(e.what(), "bad numeric conversion: positive overflow");
    }
}

}  // namespace
