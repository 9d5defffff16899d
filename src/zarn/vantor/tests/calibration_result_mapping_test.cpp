// Conversion of calibration results for the host suite, and the calibration sink's text.

#include "vexo/zarn/vantor/calibration_result_mapping.hpp"

#include <vexo/testing/log_capture.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace {

using namespace vexo;
using algorithm::LcmsCalibrationError;
using algorithm::MobilityCalibrationErrorCode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The value itself is not read; the variable is there so that its initializer sets up the capture
// before the test bodies run.
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo.io.result-adapter-type-mapping"}});

// A complete calibration with two calibrants. The vectors are parallel: index 1 in each of the
// peak lists describes the same calibrant, so a test that lengthens one of them creates a
// mismatch.
algorithm::CalibrationCharacteristicsLCMS successfulLcms() {
    algorithm::CalibrationCharacteristicsLCMS c;
    c.successfulCalibration = true;
    c.standardDeviationPpm = 0.8;
    c.standardDeviationDa = 0.0004;
    c.bestReferencePeakListIndex = 2;
    c.calibrationModel = algorithm::CalibrationModel::EnhancedCubic;
    c.stdDevAvgCalibrantMz = {0.0001, 0.0002};
    c.refPeakMz = {322.048, 622.029};
    c.oldPeakMz = {322.05, 622.03};
    c.newPeakMz = {322.0481, 622.0291};
    c.newPeakMzDeviationALC = {0.0001, 0.0001};
    c.largestPeakIntensity = {1e4, 2e4};
    c.calibrationMasses = {300, 600};
    c.calibrationFunctionDeviation = {0.001, 0.002};
    algorithm::CalibrantTrace trace;
    // The third argument is the retention time. The two points give the range 30.0 to 42.5 that
    // SuccessfulLcmsCalibration expects.
    trace.push_back(322.05, 1e4, 30.0);
    trace.push_back(322.05, 1e4, 42.5);
    c.calibrantTraces = {trace};
    return c;
}

// Sets nothing but the events, so the success flag and the numbers keep their defaults. An empty
// list stands for a failure that gives no reason.
algorithm::CalibrationCharacteristicsLCMS failedLcms(std::vector<LcmsCalibrationError> events) {
    algorithm::CalibrationCharacteristicsLCMS c;
    c.processingEvents = std::move(events);
    return c;
}

// One spectrum has a measurement and the others miss it, so the coverage is 1 / coverageSpectra: 4
// gives 25 % and 2 gives 50 %. The measured mass lies 0.001 above the lock mass.
algorithm::LockMassDiagnostics lockMass(double coverageSpectra, bool successful) {
    algorithm::LockMassDiagnostics d;
    d.setLockMass(0, 922.0098);
    d.addMeasurement(10.0, 922.0108);
    // The missing spectra follow at steps of 1.0, so 4 gives retention times 11, 12 and 13 after
    // the measured one at 10.
    for (int i = 1; i < static_cast<int>(coverageSpectra); ++i) d.addMissingMeasurement(10.0 + i);
    d.setSuccessful(successful);
    return d;
}

// Checks mostly the second element of each list, whose values differ from the first, so that a
// conversion repeating the first entry would show up.
TEST(CalibrationResultMapping, SuccessfulLcmsCalibration) {
    const auto out = zarn::convertLcmsCalibrationResultToAdapterType(successfulLcms());
    EXPECT_TRUE(out.successfulCalibration);
    EXPECT_EQ(out.standardDeviationPpm, 0.8);
    EXPECT_EQ(out.bestReferenceListIndex, 2);
    EXPECT_EQ(out.calibrationModel, L"enhanced cubic");
    ASSERT_TRUE(out.calibrantRtRange);
    EXPECT_EQ(out.calibrantRtRange->first, 30.0);
    EXPECT_EQ(out.calibrantRtRange->second, 42.5);
    ASSERT_EQ(out.calibrationFunction.size(), 2u);
    EXPECT_EQ(out.calibrationFunction[1].first, 600.0);
    EXPECT_EQ(out.calibrationFunction[1].second, 0.002);
    ASSERT_EQ(out.calibrants.size(), 2u);
    // This value comes from stdDevAvgCalibrantMz. The other small-valued list,
    // newPeakMzDeviationALC, holds 0.0001 at both places, so a mix-up of the two would fail here.
    EXPECT_EQ(out.calibrants[1].averagedMass, 0.0002);
    EXPECT_EQ(out.calibrants[1].refMass, 622.029);
    EXPECT_EQ(out.calibrants[1].oldMass, 622.03);
    EXPECT_EQ(out.calibrants[1].newMass, 622.0291);
    EXPECT_EQ(out.calibrants[1].largestIntensity, 2e4);
    EXPECT_TRUE(out.calibrants[1].name.empty());
    EXPECT_FALSE(out.calibrants[1].expectedRetentionTimeInterval);
    EXPECT_TRUE(out.failureReasons.empty());
}

// Provokes two separate mismatches, each with its own warning: the calibration function (5 masses,
// 4 deviations) and the calibrant lists (3 intensities, 2 of everything else). In both the
// shortest list decides how many entries are sent.
TEST(CalibrationResultMapping, MismatchedLengthsAreCutWithAWarning) {
    auto c = successfulLcms();
    c.calibrationMasses = {100, 200, 300, 400, 500};
    c.calibrationFunctionDeviation = {1, 2, 3, 4};
    c.largestPeakIntensity.push_back(3e4);
    c.calibrantTraces.clear();
    c.bestReferencePeakListIndex = -1;
    vexo::testing::LogCapture log;
    const auto out = zarn::convertLcmsCalibrationResultToAdapterType(c);
    EXPECT_EQ(out.calibrationFunction.size(), 4u);
    EXPECT_EQ(log.count("Sizes of calibration function deviation (4) and calibration masses (5) list don't match. "
                        "Truncating the longer list."),
              1u);
    EXPECT_EQ(out.calibrants.size(), 2u);
    EXPECT_TRUE(log.has("WARN",
                        "Sizes of mass calibration data vectors don't match! Sizes are: largest intensities: 3, "
                        "newMasses: 2, newDeviations: 2, oldMasses: 2, refMasses: 2, averagedMasses: 2. "
                        "Truncated calibration data while converting mass calibration to database model!"));
    // An index of -1 in the characteristics means that no reference list was chosen, and becomes
    // an unset value.
    EXPECT_FALSE(out.bestReferenceListIndex);
    // Without calibrant traces the range is whatever the characteristics give for none.
    ASSERT_TRUE(out.calibrantRtRange);
    // The first bound lies above the second, so the range is set although it contains no time.
    // Code that reads it cannot take a set range as proof of calibrants.
    EXPECT_EQ(out.calibrantRtRange->first, DBL_MAX);
    EXPECT_EQ(out.calibrantRtRange->second, -DBL_MAX);
}

// Runs combinations of LCMS, lock mass and mobility results through the full conversion, and
// checks which parts are sent and whether the recalibration counts as successful.
TEST(CalibrationResultMapping, WholeResult) {
    // NoReferenceMZLists as the single event keeps the LCMS part from being sent, while the lock
    // mass attached to the same diagnostics still is. With a second event beside it, as in
    // twoFailures, the LCMS part is sent.
    const nupf_calibration::LcmsCalibrationDiagnostics noLists{failedLcms({LcmsCalibrationError::NoReferenceMZLists}),
                                                               lockMass(4, false)};
    const nupf_calibration::LcmsCalibrationDiagnostics twoFailures{
        failedLcms({LcmsCalibrationError::NoReferenceMZLists, LcmsCalibrationError::NotEnoughCalibrants}), boost::none};
    const nupf_calibration::LcmsCalibrationDiagnostics noEvents{failedLcms({}), boost::none};
    // A successful lock mass is enough for the whole recalibration to count as successful,
    // although the LCMS part is sent with its failure reason.
    const nupf_calibration::LcmsCalibrationDiagnostics lockMassOnly{
        failedLcms({LcmsCalibrationError::NotEnoughCalibrants}), lockMass(1, true)};
    const nupf_calibration::LcmsCalibrationDiagnostics succeeded{successfulLcms(), boost::none};
    // The calibrant has no measurement, yet the recalibration is expected to count as successful:
    // the flag of the characteristics decides, not the number of calibrants found.
    algorithm::CalibrationCharacteristicsMobility mobilityNoneFound;
    mobilityNoneFound.successfulCalibration = true;
    mobilityNoneFound.standardDeviation = 0.001;
    mobilityNoneFound.calibrantRtRangeStart = 5;
    mobilityNoneFound.calibrantRtRangeEnd = 50;
    mobilityNoneFound.calibrants = {{0.99, 622.03, 1, boost::none}};
    algorithm::CalibrationCharacteristicsMobility mobilityFailed;
    mobilityFailed.processingEvents = {MobilityCalibrationErrorCode::CalibrantRegionTooSmall,
                                       static_cast<MobilityCalibrationErrorCode>(9)};

    // The pointers refer to the objects above, and null means that the part was not calculated.
    // The expected failure text matters just for rows where the LCMS part is sent.
    const struct {
        const char* what;
        const nupf_calibration::LcmsCalibrationDiagnostics* lcms;
        const algorithm::CalibrationCharacteristicsMobility* mobility;
        bool recalibrationSuccessful;
        bool lcmsSent;
        const wchar_t* lcmsFailure;
        std::size_t lockMasses;
    } cases[] = {
        {"not recalibrated", nullptr, nullptr, false, false, L"", 0},
        {"only NoReferenceMZLists: lock mass still sent", &noLists, nullptr, false, false, L"", 1},
        {"two failures, no separator", &twoFailures, nullptr, false, true, L"NoReferenceMZListsNotEnoughCalibrants", 0},
        {"failed without events", &noEvents, nullptr, false, true, L"", 0},
        {"lock mass succeeded alone", &lockMassOnly, nullptr, true, true, L"NotEnoughCalibrants", 1},
        {"mass calibration succeeded", &succeeded, nullptr, true, true, L"", 0},
        {"mobility succeeded", nullptr, &mobilityNoneFound, true, false, L"", 0},
        {"mobility failed", nullptr, &mobilityFailed, false, false, L"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zarn::CalibrationResultParts parts;
        // Set for each row, including the one without any result, to show that the request is
        // passed on independently of the outcome.
        parts.recalibrationRequested = true;
        // The two escaped bytes are the UTF-8 form of U+00FC. The single wide character expected
        // below shows that the text is decoded, not widened byte by byte.
        parts.calibrationStateUuid = "9f1c-\xc3\xbc";
        parts.lcms = c.lcms;
        parts.mobility = c.mobility;
        const auto out = zarn::convertCalibrationPartsToAdapterType(parts);
        EXPECT_TRUE(out.recalibrationRequested);
        EXPECT_FALSE(out.usedExistingCalibrationState);
        EXPECT_FALSE(out.usedInstrumentCalibration);
        EXPECT_EQ(out.calibrationStateUuid, L"9f1c-\u00fc");
        EXPECT_EQ(out.recalibrationSuccessful, c.recalibrationSuccessful);
        EXPECT_EQ(out.lcmsCalibration.has_value(), c.lcmsSent);
        // The line above has already checked whether the part is present; this guard keeps an
        // absent one from being dereferenced.
        if (out.lcmsCalibration) {
            EXPECT_EQ(out.lcmsCalibration->failureReasons, c.lcmsFailure);
        }
        EXPECT_EQ(out.lockMassCalibrations.size(), c.lockMasses);
        // Unlike the LCMS part, a mobility result is expected whenever one was given, failed or
        // not.
        EXPECT_EQ(out.mobilityCalibration.has_value(), c.mobility != nullptr);
    }
}

// After a failure the deviations are NaN, so they cannot be mistaken for a perfect 0, and the
// optional values stay unset. The reasons are still sent.
TEST(CalibrationResultMapping, UnsuccessfulCalibrationsSendNoNumbers) {
    const auto lcms =
        zarn::convertLcmsCalibrationResultToAdapterType(failedLcms({LcmsCalibrationError::NoReferenceRtLists}));
    EXPECT_TRUE(std::isnan(lcms.standardDeviationPpm));
    EXPECT_TRUE(std::isnan(lcms.standardDeviationDa));
    EXPECT_TRUE(lcms.calibrationModel.empty());
    EXPECT_FALSE(lcms.calibrantRtRange);
    EXPECT_FALSE(lcms.bestReferenceListIndex);
    EXPECT_EQ(lcms.failureReasons, L"NoReferenceRtLists");

    algorithm::CalibrationCharacteristicsMobility failed;
    // The unnamed code stands between two named ones to show that it is skipped without a gap and
    // without ending the list. The names are joined with no separator.
    failed.processingEvents = {MobilityCalibrationErrorCode::CalibrantRegionTooSmall,
                               static_cast<MobilityCalibrationErrorCode>(9),
                               MobilityCalibrationErrorCode::NoReferenceMZLists};
    // This calibrant does have a measurement, so the empty list expected below is caused by the
    // failure and not by a calibrant that was not found.
    failed.calibrants = {{0.99, 622.03, 1, algorithm::MobilityCalibrant::Measurement{0.98, 0.99, 500}}};
    const auto mobility = zarn::convertMobilityCalibrationResultToAdapterType(failed);
    EXPECT_TRUE(std::isnan(mobility.standardDeviation));
    EXPECT_EQ(mobility.failureReasons, L"CalibrantRegionTooSmallNoReferenceMZLists");  // code 9 has no name
    EXPECT_TRUE(mobility.calibrants.empty());
    EXPECT_FALSE(mobility.bestReferenceListIndex);
    EXPECT_TRUE(mobility.calibrationModel.empty());
}

// Of two calibrants the first has no measurement. It is dropped and the second moves up to index
// 0, so positions in the output do not match positions in the input.
TEST(CalibrationResultMapping, MobilitySendsOnlyFoundCalibrants) {
    algorithm::CalibrationCharacteristicsMobility c;
    c.successfulCalibration = true;
    c.standardDeviation = 0.002;
    c.calibrantRtRangeStart = 12;
    c.calibrantRtRangeEnd = 80;
    c.calibrants = {{0.99, 622.03, 1, boost::none},
                    {1.2, 922.01, 2, algorithm::MobilityCalibrant::Measurement{1.19, 1.2, 800}}};
    const auto out = zarn::convertMobilityCalibrationResultToAdapterType(c);
    // The test sets neither a model nor a list index: a successful mobility calibration is
    // reported as "linear" with index 0, while a failed one leaves both out.
    EXPECT_EQ(out.calibrationModel, L"linear");
    EXPECT_EQ(out.bestReferenceListIndex, 0);
    ASSERT_TRUE(out.calibrantRtRange);
    EXPECT_EQ(out.calibrantRtRange->second, 80.0);
    ASSERT_EQ(out.calibrants.size(), 1u);
    // The measurement supplies the old mobility and the intensity; the reference below takes
    // mobility, m/z and charge from the calibrant itself.
    EXPECT_EQ(out.calibrants[0].oldOneOverK0, 1.19);
    EXPECT_EQ(out.calibrants[0].intensity, 800.0);
    ASSERT_TRUE(out.calibrants[0].reference);
    EXPECT_EQ(out.calibrants[0].reference->mz, 922.01);
    EXPECT_EQ(out.calibrants[0].reference->oneOverK0, 1.2);
    EXPECT_EQ(out.calibrants[0].reference->charge, 2);
}

TEST(CalibrationResultMapping, LockMassDeviations) {
    vexo::testing::LogCapture log;
    const auto out = zarn::convertLockmassCalibrationResultToAdapterType(lockMass(4, true));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].percentFound, 25.0);
    EXPECT_EQ(out[0].lockMass, 922.0098);
    ASSERT_TRUE(out[0].deviations);
    // Spectra without a measurement keep their retention time and get NaN as deviation. That keeps
    // both lists at four entries, so index i means the same spectrum in each.
    EXPECT_THAT(out[0].deviations->retentionTimesInSeconds, ElementsAre(10.0f, 11.0f, 12.0f, 13.0f));
    ASSERT_EQ(out[0].deviations->massDeviationsInDa.size(), 4u);
    // Compared with a tolerance because 922.0108 - 922.0098 is not exactly 0.001 in double.
    EXPECT_NEAR(out[0].deviations->massDeviationsInDa[0], 0.001, 1e-9);
    EXPECT_TRUE(std::isnan(out[0].deviations->massDeviationsInDa[1]));
    EXPECT_TRUE(log.has("DEBUG", "Lock mass diagnostics : 25% coverage on lock mass mz = 922.0098"));
    EXPECT_EQ(log.count("RT\tmz\tdeviation [Da]"), 1u);
}

// Compares the text literally, tabs and line breaks included, so a change of wording or layout has
// to be made here too.
TEST(CalibrationResultText, FlagsStateAndTheThreeRecalibrations) {
    zarn::CalibrationResultParts none;
    // Parts that were not given get tab-indented lines, and a single line covers both LCMS and
    // lock mass because both are reached through the same null pointer.
    EXPECT_EQ(zarn::calibrationResultText(none),
              "CalibrationResult {usedInstrumentCalibration: no, recalibrationRequested: no, "
              "usedExistingCalibrationState: no, calibration state UUID = {}\n"
              "\tNo mass recalibration (lcms or lock mass)\n\tNo mobility recalibration.\n");

    const nupf_calibration::LcmsCalibrationDiagnostics halfCovered{failedLcms({}), lockMass(2, true)};
    algorithm::CalibrationCharacteristicsMobility noCalibrants;
    zarn::CalibrationResultParts parts;
    parts.usedInstrumentCalibration = true;
    parts.usedExistingCalibrationState = true;
    parts.calibrationStateUuid = "0b7c";
    parts.lcms = &halfCovered;
    parts.mobility = &noCalibrants;
    // Here the parts exist but hold no calibrants, which gives other sentences than missing parts,
    // without tabs. The lock mass 922.0098 appears as 922.01 in this text, whereas the log message
    // checked in LockMassDeviations has all its decimals.
    EXPECT_EQ(zarn::calibrationResultText(parts),
              "CalibrationResult {usedInstrumentCalibration: yes, recalibrationRequested: no, "
              "usedExistingCalibrationState: yes, calibration state UUID = {0b7c}\n"
              "No mass calibrants.\nLockMassCalibration { mz = 922.01, coverage = 50 %}\nNo mobility calibrants.");

    const nupf_calibration::LcmsCalibrationDiagnostics calibrated{successfulLcms(), boost::none};
    parts.lcms = &calibrated;
    parts.mobility = nullptr;
    const auto text = zarn::calibrationResultText(parts);
    // Just the joints around the characteristics block are compared, which leaves its inner
    // wording free. With LCMS diagnostics present but no lock mass, the lock mass gets its own
    // line.
    EXPECT_THAT(text, HasSubstr("}\nCalibration Characteristics:\n"));
    EXPECT_THAT(text, HasSubstr("\n\tNo lock mass recalibration.\n\tNo mobility recalibration.\n"));
}

}  // namespace
