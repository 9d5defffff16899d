// The recalibration drivers on built maps (failure modes, success, temperature compensation),
// the transformators by retention time, and the lock-mass calibration.

#include "vexo/algorithm/lcms-calibration/lcms-calibration.hpp"
#include "vexo/algorithm/lcms-calibration/single_lock_mass.hpp"
#include "vexo/algorithm/lcms-calibration/testing/map_builder.hpp"

#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/testing/log_capture.hpp"

#include <vexo/calibration/testing/fixtures.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace vexo::algorithm {
namespace {

using testing::LcmsMapBuilder;
using testing::Tof2Constants;
using Body = LCMSCalibration<LCMSMap, LCMSMap, CalibrationCharacteristicsLCMS>;
using VVD = std::vector<std::vector<double>>;
using VVF = std::vector<std::vector<float>>;

const std::vector<double> kCalibrants{300.0, 400.0, 500.0, 650.0, 800.0, 1000.0, 1200.0, 1500.0};
constexpr std::size_t kSpectra = 20;

// The two temperatures drift in opposite directions: 25 and 28 degrees at spectrum 0, 27 and 27 at
// spectrum 10. Each spectrum thus needs its own compensation.
std::vector<double> temperaturesOf(std::size_t spectrum) {
    return {25.0 + 0.2 * static_cast<double>(spectrum), 28.0 - 0.1 * static_cast<double>(spectrum)};
}

/// The instrument's calibration for each spectrum, and the map's (read 5 ppm high), both compensated
/// to each spectrum's temperatures.
struct Acquisition {
    Tof2Constants truth;
    Tof2Constants read = testing::shiftedByPpm({}, 5.0);
    // Has the same 5 ppm error as the map but is built without temperatures, so it stays
    // uncompensated. The tests hand it to the driver as the reference.
    TrafoPtr reference = testing::makeTof2Transformator(testing::shiftedByPpm({}, 5.0));
    // Kept as a replaceable function so that a test can hold the temperatures constant; it must be
    // replaced before build() runs.
    std::function<std::vector<double>(std::size_t)> temperatures = temperaturesOf;
    TrafoPtr truthOf(std::size_t s) const { return testing::makeTof2Transformator(truth, temperatures(s)); }
    TrafoPtr readOf(std::size_t s) const { return testing::makeTof2Transformator(read, temperatures(s)); }
    // The lambdas hold a pointer to this object, which must neither move nor go away before
    // build() has run.
    LcmsMapBuilder builder() const {
        return LcmsMapBuilder(
            kSpectra, [this](std::size_t s) { return readOf(s); }, [this](std::size_t s) { return truthOf(s); });
    }
};

// Common settings, which the tests then adjust. The tolerance of 10 ppm is twice the map's error
// of 5 ppm, so the shifted calibrants are still found.
nupf::ParameterSet parameterSet(const VVD& refMZ) {
    nupf::ParameterSet set("");
    Body::declareParameters(set);
    set.setParameterValue("rawMassTolerance", 10.0);
    set.setParameterValue("rawMassToleranceUnit", std::string("ppm"));
    set.setParameterValue("refMZ", refMZ);
    set.setParameterValue("calibrationModels", std::vector<std::string>{"Enhanced Quadratic"});
    return set;
}

struct Outcome {
    std::string event;
    LCMSMap out;
    CalibrationCharacteristicsLCMS characteristics;
    std::vector<LcmsCalibrationError> codes() const { return characteristics.processingEvents; }
};

// Turns a processing event into text and keeps whatever output and characteristics were written
// before it was thrown. An empty event means that process() returned normally. Other exceptions
// are not caught and reach the test.
Outcome run(const nupf::ParameterSet& set, const LCMSMap& in, const TrafoPtr& reference,
            nupf::IAlgorithmCallback* callback = nullptr) {
    Body body;
    body.setParameters(set);
    body.callback = callback;
    Outcome o;
    try {
        body.process(in, reference, o.out, o.characteristics);
    } catch (const nupf::ProcessingEvent& e) {
        o.event = e.name + (e.detail.empty() ? "" : "(" + e.detail + ")");
    }
    return o;
}

/// Every found calibrant's m/z, read with the output spectrum's own transformator, within 1 ppm.
void expectRecalibrated(const Acquisition& a, const LCMSMap& out, std::size_t spectrum) {
    // The truth gives the index where the instrument records the mass at this spectrum's
    // temperatures, and the output's transformator must read that mass back. The limit of 1 ppm is
    // well below the original error of 5 ppm, so an uncorrected spectrum fails.
    const TrafoPtr& t = out.value<tags::Trafo>(spectrum);
    const TrafoPtr truth = a.truthOf(spectrum);
    for (double m : kCalibrants) EXPECT_NEAR(t->DIndexToMass(truth->MassToDIndex(m)), m, m * 1e-6) << spectrum;
}

TEST(LcmsCalibrationDriverTest, FailureModes) {
    const Acquisition a;
    // The calibrants are present in spectra 5 to 14 only, ten of the twenty.
    const LCMSMap map = a.builder().peaks(kCalibrants, 1e5f, 5, 14).build();
    const LCMSMap few = a.builder().peaks({300.0, 400.0, 500.0}, 1e5f, 5, 14).build();
    using E = LcmsCalibrationError;
    // The code list and the thrown event are checked separately, because they can differ: without
    // reference lists the code is recorded but no event is thrown.
    struct Case {
        const char* name;
        std::function<void(nupf::ParameterSet&)> adjust;
        const LCMSMap* in;
        std::vector<E> codes;
        std::string event;
        bool outIsInput;
    };
    const std::vector<Case> cases{
        {"no lists", [](auto& s) { s.setParameterValue("refMZ", VVD{}); }, &map, {E::NoReferenceMZLists}, "", true},
        {"group ids",
         [](auto& s) {
             // Two group ids stand against one list of eight masses, so the ids cannot be
             // assigned. This is the one case that leaves the output empty instead of passing the
             // input on.
             s.setParameterValue("refMZGroupID", std::vector<std::vector<int>>{{1, 2}});
         },
         &map,
         {E::ReferenceMZListsGroupIDMismatch},
         "ReferenceMZListsGroupIDMismatch",
         false},
        {"rt window",
         [](auto& s) {
             // The map's times run from 0 to 19 s, so this window holds no spectrum.
             s.setParameterValue("retentionTimeInSecondsStart", 100.0);
             s.setParameterValue("retentionTimeInSecondsEnd", 200.0);
         },
         &map,
         {E::CalibrantSpectraRTWindowInvalid},
         "CalibrantSpectraRTWindowInvalid",
         true},
        {"too few", [](auto&) {}, &few, {E::NotEnoughCalibrants}, "NotEnoughCalibrants", true},
        {"no models",
         [](auto& s) { s.setParameterValue("calibrationModels", std::vector<std::string>{}); },
         &map,
         {E::NotEnoughCalibrants},
         "NotEnoughCalibrants",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that one adjustment cannot leak into the next.
        auto set = parameterSet({kCalibrants});
        c.adjust(set);
        const Outcome o = run(set, *c.in, a.reference);
        EXPECT_EQ(o.codes(), c.codes);
        EXPECT_EQ(o.event, c.event);
        EXPECT_FALSE(o.characteristics.successfulCalibration);
        EXPECT_TRUE(c.outIsInput ? o.out == *c.in : o.out.empty());
    }
}

TEST(LcmsCalibrationDriverTest, CalibrationRangeWithTemperatureCompensation) {
    const Acquisition a;
    const LCMSMap map = a.builder().peaks(kCalibrants, 1e5f, 5, 14).noise(20, 100.0f, 2000.0f).build();
    // Nothing but noise can match the first list, so the second must be chosen and the best index
    // below is 1.
    const Outcome o = run(parameterSet({{310.0, 320.0, 330.0}, kCalibrants}), map, a.reference);
    EXPECT_EQ(o.event, "");
    EXPECT_TRUE(o.codes().empty());
    EXPECT_TRUE(o.characteristics.successfulCalibration);
    EXPECT_TRUE(o.characteristics.temperatureCompensation);
    EXPECT_EQ(o.characteristics.bestReferencePeakListIndex, 1);
    EXPECT_EQ(o.characteristics.calibrationModel, CalibrationModel::EnhancedQuadratic);
    EXPECT_LT(o.characteristics.standardDeviationPpm, 1.0);
    // Retention times equal the spectrum positions here, so the range is that of the spectra with
    // calibrants, 5 to 14.
    EXPECT_EQ(o.characteristics.getCalibrantRtRange(), std::make_pair(5.0, 14.0));
    ASSERT_EQ(o.out.size(), kSpectra);
    // Spectra 0 and 19 contain no calibrants and have other temperatures than the calibrated
    // range. They come out right only if the new calibration is carried over and compensated for
    // each spectrum.
    for (std::size_t s : {0u, 9u, 19u}) expectRecalibrated(a, o.out, s);
}

TEST(LcmsCalibrationDriverTest, TemperatureCompensationRefusedKeepsTheNewCalibration) {
    const Acquisition a;
    const LCMSMap map = a.builder().peaks(kCalibrants, 1e5f, 5, 14).build();
    // Compensation is impossible both with no reference and with one that has no compensation
    // data. In either case the event comes after the output is filled, so callers must not take it
    // as a failed calibration.
    for (const TrafoPtr& reference : {TrafoPtr(), TrafoPtr(testing::makePlainTof2Transformator(a.read))}) {
        const Outcome o = run(parameterSet({kCalibrants}), map, reference);
        EXPECT_EQ(o.event, "TemperatureCompensationNotPossible");
        EXPECT_EQ(o.codes(),
                  std::vector<LcmsCalibrationError>{LcmsCalibrationError::TemperatureCompensationNotPossible});
        EXPECT_TRUE(o.characteristics.successfulCalibration);
        EXPECT_FALSE(o.characteristics.temperatureCompensation);
        ASSERT_EQ(o.out.size(), kSpectra);
        EXPECT_EQ(o.out.value<tags::Trafo>(0), o.out.value<tags::Trafo>(19));  // one shared new calibration
    }
}

TEST(LcmsCalibrationDriverTest, PointsToleranceLeavesTheSearchAsError) {
    const Acquisition a;
    auto set = parameterSet({kCalibrants});
    set.setParameterValue("rawMassToleranceUnit", std::string("points"));
    Body body;
    body.setParameters(set);
    LCMSMap out;
    CalibrationCharacteristicsLCMS characteristics;
    try {
        // Called directly and not through run(), which would turn an event into text; here an
        // event and an error must be told apart.
        body.process(a.builder().peaks(kCalibrants, 1e5f, 5, 14).build(), a.reference, out, characteristics);
        ADD_FAILURE() << "points accepted";
    } catch (const nupf::ProcessingEvent& e) {
        // The handler for events stands first so that an event cannot be mistaken for the expected
        // error, even if its type derives from std::runtime_error.
        ADD_FAILURE() << "event " << e.name << " instead of an error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Unit: points"), std::string::npos) << e.what();
    }
}

TEST(LcmsCalibrationDriverTest, CancellationLeavesNoOutput) {
    const Acquisition a;
    const LCMSMap map = a.builder().peaks(kCalibrants, 1e5f, 5, 14).build();
    nupf::testkit::RecordingCallback callback;
    // The first poll lets the work go on and the second one cancels it.
    callback.cancelAfterPolls(1);
    const Outcome o = run(parameterSet({kCalibrants}), map, a.reference, &callback);
    EXPECT_EQ(o.event, "");
    EXPECT_TRUE(o.out.empty());
    // Two polls in all: after the cancelling answer the driver must not ask again.
    EXPECT_EQ(callback.polls(), 2);
}

nupf::ParameterSet segmentFreeSet(const std::vector<double>& refs, const std::vector<float>& lower,
                                  const std::vector<float>& upper) {
    // One reference list needs one list of lower and one of upper bounds. Inside them, position k
    // belongs to refs[k].
    auto set = parameterSet({refs});
    set.setParameterValue("segmentFreeCalibration", true);
    set.setParameterValue("segmentFreeLowerRtBoundaries", VVF{lower});
    set.setParameterValue("segmentFreeUpperRtBoundaries", VVF{upper});
    return set;
}

TEST(LcmsCalibrationDriverTest, SegmentFreeCalibration) {
    // The segment-free fit takes the calibrants' positions as measured and treats the result as
    // valid at the reference temperatures: exact when the spectra were measured at those.
    Acquisition a;
    a.temperatures = [](std::size_t) { return std::vector<double>{25.0, 28.0}; };
    LcmsMapBuilder b = a.builder();
    std::vector<float> lower, upper;
    for (std::size_t k = 0; k < kCalibrants.size(); ++k) {
        // Calibrant k elutes in spectra 2k to 2k + 5, so the last one (k = 7) ends at 19, the
        // final spectrum of the map.
        for (std::size_t s = 2 * k; s <= 2 * k + 5; ++s) {
            // A little scatter (below 0.3 ppm) gives every calibrant a standard error.
            b.peak(kCalibrants[k], 1e5f, s, s, 0.3 * std::sin(static_cast<double>(7 * s + 3 * k)));
        }
        lower.push_back(static_cast<float>(2 * k) + 0.5f);  // the window misses the first spectrum
        // The window ends after the last spectrum with the peak, so five remain. For k = 0 it
        // spans 0.5 to 6 and holds times 1 to 5, whose mean of 3 is the lower bound plus 2.5, as
        // checked below.
        upper.push_back(static_cast<float>(2 * k + 6));
    }
    const LCMSMap map = b.build();
    const Outcome o = run(segmentFreeSet(kCalibrants, lower, upper), map, a.reference);
    EXPECT_EQ(o.event, "");
    EXPECT_TRUE(o.characteristics.successfulCalibration);
    EXPECT_TRUE(o.characteristics.temperatureCompensation);
    EXPECT_EQ(o.characteristics.peakMatchingConstraints,
              PeakMatchingConstraints::NoBasePeakCalibrantAndNormalMZTolerance);
    ASSERT_TRUE(o.characteristics.measuredRetentionTime.has_value());
    // The median filter may drop a calibrant; every kept one was measured inside its window.
    const auto& measured = *o.characteristics.measuredRetentionTime;
    const auto& expected = *o.characteristics.expectedRetentionTimeInterval;
    ASSERT_EQ(measured.size(), expected.size());
    // The median filter may remove some of the eight, but the fit still has to rest on at least
    // five.
    EXPECT_GE(measured.size(), 5u);
    for (std::size_t k = 0; k < measured.size(); ++k) {
        EXPECT_GT(measured[k], expected[k].first);
        EXPECT_LT(measured[k], expected[k].second);
        EXPECT_DOUBLE_EQ(measured[k], expected[k].first + 2.5);  // the mean of five consecutive spectra
    }
    // Each calibrant was seen in only part of the run, yet the result must hold for the whole mass
    // list at the start, middle and end.
    for (std::size_t s : {0u, 10u, 19u}) expectRecalibrated(a, o.out, s);

    // Without a usable reference no calibrant survives: code 2, input passed on.
    for (const TrafoPtr& reference : {TrafoPtr(), TrafoPtr(testing::makePlainTof2Transformator(a.read))}) {
        const Outcome refused = run(segmentFreeSet(kCalibrants, lower, upper), map, reference);
        EXPECT_EQ(refused.event, "NotEnoughCalibrants");
        EXPECT_TRUE(refused.out == map);
    }
    // These windows start long after the last spectrum at 19 s, so the search ends with the window
    // event before any calibrant is matched.
    std::vector<float> late(lower.size(), 100.0f), later(lower.size(), 200.0f);
    EXPECT_EQ(run(segmentFreeSet(kCalibrants, late, later), map, a.reference).event, "CalibrantSpectraRTWindowInvalid");
}

TEST(ExtractTrafosTest, FirstOfEqualRetentionTimesWins) {
    LCMSMap map;
    // Both have the same constants but are separate objects, so the pointer comparisons below show
    // which one was kept.
    const TrafoPtr first = testing::makePlainTof2Transformator();
    const TrafoPtr second = testing::makePlainTof2Transformator();
    // 1.5 and 2.5 are exact in binary, so the float times of the map match the double keys used in
    // the lookup.
    map.push_back(1.5f, 0, 1, PeakList(), first);
    map.push_back(1.5f, 1, 2, PeakList(), second);
    map.push_back(2.5f, 2, 3, PeakList(), second);
    TrafoByRtMap trafos;
    ExtractTrafos().process(map, trafos);
    ASSERT_EQ(trafos.size(), 2u);
    EXPECT_EQ(trafos.at(1.5), first);
    EXPECT_EQ(trafos.at(2.5), second);
}

TEST(LockMassTest, GapRemoverStrengths) {
    // Each call passes a time and a measured mass, where 0 means not found, and returns the mass
    // to use with its strength. The calls must follow in order of time, because the remover
    // remembers earlier masses and the start of a gap.
    ImmediateGapRemover remover(10.0, 50, 2.0, 4.0);
    using R = std::pair<double, double>;
    // Strength 0 tells the caller to apply no correction as long as there is no mass to fall back
    // on.
    EXPECT_EQ(remover.process(0.0, 0.0), R(0.0, 0.0));  // nothing found yet
    EXPECT_EQ(remover.process(1.0, 100.0), R(100.0, 1.0));
    EXPECT_EQ(remover.process(2.0, 100.2), R(100.2, 1.0));
    const R gapStart = remover.process(3.0, 0.0);
    // Inside a gap the mean of the masses found so far stands in: (100.0 + 100.2) / 2 = 100.1.
    EXPECT_NEAR(gapStart.first, 100.1, 1e-12);
    EXPECT_EQ(gapStart.second, 1.0);
    EXPECT_EQ(remover.process(5.0, 0.0).second, 1.0);  // exactly at gap start + hold time
    // The gap began at 3 and is held for 2, so the decay starts at 5. At time 9 this gives exp(-(9
    // - 5) / 4) = exp(-1).
    EXPECT_NEAR(remover.process(9.0, 0.0).second, std::exp(-1.0), 1e-12);
    // A new find ends the gap at once, with full strength and without averaging in the older
    // masses.
    EXPECT_EQ(remover.process(10.0, 101.0), R(101.0, 1.0));

    ImmediateGapRemover lastOnly(10.0, 0, 2.0, 4.0);
    lastOnly.process(0.0, 100.0);
    lastOnly.process(1.0, 102.0);
    // With 0 as second argument the last found mass is used; the mean would have been 101.
    EXPECT_EQ(lastOnly.process(2.0, 0.0).first, 102.0);

    EXPECT_THROW(applyStrength(1.0, 2.0, 1.5), std::out_of_range);
    // The strength moves the first value towards the second: 1 + 0.25 * (2 - 1) = 1.25. Strengths
    // above 1 would overshoot and are refused.
    EXPECT_DOUBLE_EQ(applyStrength(1.0, 2.0, 0.25), 1.25);
}

using LockBody = SingleLockMassCalibration<LCMSMap, LCMSMap>;

// At 622.029 the tolerance of 20 ppm is about 0.0124 Da, wide enough for a lock mass that is off
// by 10 ppm. The coverage threshold is the one setting that the tests vary.
LockBody lockBody(double coverageThreshold) {
    nupf::ParameterSet set("");
    LockBody::declareParameters(set);
    set.setParameterValue("mz", 622.029);
    set.setParameterValue("massTolerance", 20.0);
    set.setParameterValue("massToleranceUnit", std::string("ppm"));
    set.setParameterValue("coverageThreshold", coverageThreshold);
    LockBody body;
    body.setParameters(set);
    return body;
}

TEST(LockMassTest, LocksEverySpectrumWhenCoverageSuffices) {
    const TrafoPtr t = testing::makeTof2Transformator();
    // The lock mass is missing in one spectrum of ten, which gives a coverage of 0.9. The
    // neighbour is only 2.4 ppm from the reference while the lock mass is 10 ppm off, so the
    // correction is right only if intensity decides and not distance.
    const LCMSMap map = LcmsMapBuilder(
                            10, [&](std::size_t) { return t; }, [&](std::size_t) { return t; })
                            .lockMass(622.029, 1e5f, {{4, 4}}, 10.0)
                            .peak(622.0305, 1e3f, 0, 3)  // weaker neighbour inside the window
                            .peak(622.0305, 1e3f, 5, 9)
                            .build();
    LCMSMap out;
    LockMassDiagnostics diagnostics;
    lockBody(0.85).process(map, out, diagnostics);
    EXPECT_TRUE(diagnostics.isSuccessful());
    EXPECT_FLOAT_EQ(diagnostics.getCoverage(0), 0.9f);
    // NaN marks the spectrum without a measured lock mass.
    EXPECT_TRUE(std::isnan(diagnostics.getMeasuredLockMasses(0)[4]));
    ASSERT_EQ(out.size(), 10u);
    // Spectrum 4 has no lock mass of its own but must be corrected like the others, from the
    // masses found before the gap.
    for (std::size_t s : {0u, 4u, 9u}) {
        const double index = t->MassToDIndex(622.029 * (1 + 10e-6));
        EXPECT_NEAR(out.value<tags::Trafo>(s)->DIndexToMass(index), 622.029, 622.029 * 0.2e-6) << s;
    }
    EXPECT_EQ(out.value<tags::RT>(3), map.value<tags::RT>(3));

    // Now 0.9 is below the threshold, and no spectrum may be corrected, not even those where the
    // lock mass was found.
    lockBody(0.95).process(map, out, diagnostics);
    EXPECT_FALSE(diagnostics.isSuccessful());
    EXPECT_EQ(out.value<tags::Trafo>(3), t);  // the map's own transformators

    // The output still holds ten spectra from the call before, so it has to be replaced. With no
    // spectra there is no ratio to form, hence a coverage of NaN that does not count as success.
    lockBody(0.9).process(LCMSMap(), out, diagnostics);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(std::isnan(diagnostics.getCoverage(0)));
    EXPECT_FALSE(diagnostics.isSuccessful());
    EXPECT_EQ(diagnostics.getLockMass(0), 622.029);
    // Only one lock mass is configured, so 0 is the only valid index.
    EXPECT_THROW(diagnostics.getCoverage(1), std::invalid_argument);
}

TEST(LockMassTest, LockTrafoMovesTheMeasuredMassOntoTheReference) {
    const calibration::Transformation::CalibrationTransformatorFactory factory;
    const TrafoPtr tof2 = testing::makeTof2Transformator();
    const TrafoPtr icr = factory.createTransformatorIcrFromValues(1000, 1, 0, false, 1e5, 5e5, 0.5, 100, 2e8);
    // TOF2 and ICR relate index and mass by different laws, so the correction is checked on both.
    for (const TrafoPtr& t : {tof2, icr}) {
        const double reference = t->DIndexToMass(400.0);
        const double measured = reference * (1 + 20e-6);
        // The position at which the unlocked transformator reads the mass 20 ppm too high; the
        // readings below are all taken there.
        const double index = t->MassToDIndex(measured);
        bool reportHpc = true;
        const auto locked = lockTrafo(*t, {reference, measured, 1.0}, reportHpc);
        EXPECT_NEAR(locked->DIndexToMass(index), reference, reference * 0.5e-6) << t->GetTransformatorType();
        const auto half = lockTrafo(*t, {reference, measured, 0.5}, reportHpc);
        // Half the strength removes half of the error, so 10 of the 20 ppm remain.
        EXPECT_NEAR(half->DIndexToMass(index), reference * (1 + 10e-6), reference * 0.5e-6);
        const auto none = lockTrafo(*t, {reference, 0.0, 0.0}, reportHpc);  // strength 0: no division by 0
        EXPECT_DOUBLE_EQ(none->DIndexToMass(index), measured);
        EXPECT_DOUBLE_EQ(t->DIndexToMass(index), measured);  // the given transformator is not changed
    }
}

TEST(LockMassTest, HpcCorrectionNoticedOnceAndKept) {
    const TrafoPtr hpc = calibration::testing::makeTof1QuadraticHpc();
    const double reference = hpc->DIndexToMass(300000.0);
    const double measured = reference * (1 + 5e-6);
    vexo::testing::LogCapture log;
    // The flag is passed by reference. The first call logs the notice and clears it, so the second
    // call stays silent and the log holds one entry for two calls.
    bool reportHpc = true;
    const auto locked = lockTrafo(*hpc, {reference, measured, 1.0}, reportHpc);
    lockTrafo(*hpc, {reference, measured, 1.0}, reportHpc);
    EXPECT_FALSE(reportHpc);
    EXPECT_EQ(log.count("Transformator has HPC data; ignoring."), 1u);
    // The index comes from the transformator with its HPC data still in use, so the locked one
    // must agree with it at this point.
    EXPECT_NEAR(locked->DIndexToMass(hpc->MassToDIndex(measured)), reference, reference * 0.5e-6);
}

TEST(LockMassTest, Refusals) {
    LCMSMap out;
    LockMassDiagnostics diagnostics;
    // A body without parameters refuses to run even when the map is empty.
    EXPECT_THROW(LockBody().process(LCMSMap(), out, diagnostics), std::runtime_error);
    LCMSMap nullTrafo;
    nullTrafo.push_back(1.0f, 0, 1, PeakList(), TrafoPtr());
    // A spectrum without a transformator is an error and is not skipped.
    EXPECT_THROW(lockBody(0.9).process(nullTrafo, out, diagnostics), std::runtime_error);
    const calibration::Transformation::CalibrationTransformatorFactory factory;
    LCMSMap linear;
    // A linear transformator is valid in itself, but there is no lock-mass correction for it. The
    // message must name the strategy as the cause.
    linear.push_back(1.0f, 0, 1, PeakList(), factory.createTransformatorLinearFromCoefficients(1.0, 2.0));
    try {
        lockBody(0.9).process(linear, out, diagnostics);
        ADD_FAILURE() << "linear strategy accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(
            std::string(e.what()).find("Don't know how to apply lock-mass calibration to transformator strategy "),
            std::string::npos);
    }
    nupf::testkit::RecordingCallback callback;
    // The first poll already cancels. Unlike the refusals above this is no error: process()
    // returns normally and leaves the output empty.
    callback.cancelAfterPolls(0);
    LockBody cancelled = lockBody(0.9);
    // Only a pointer is stored, so the callback must outlive the call to process().
    cancelled.callback = &callback;
    const TrafoPtr t = testing::makeTof2Transformator();
    cancelled.process(LcmsMapBuilder(
                          3, [&](std::size_t) { return t; }, [&](std::size_t) { return t; })
                          .build(),
                      out, diagnostics);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vexo::algorithm
