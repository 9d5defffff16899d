// Fragment-mode (first and second generation) and post-source-decay transformators: conversions,
// factory, blob and text forms.

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/testing/CalibrationBlobBuilder.hpp>
#include <vexo/calibration/transformation/CalibrationPolynomialSimple.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>
#include <vexo/calibration/transformation/psd/CalibrationTransformatorPSD.hpp>
#include <vexo/calibration/transformation/serialization/blob.hpp>
#include <vexo/calibration/transformation/serialization/string.hpp>
#include <vexo/calibration/transformation/vorp/CalibrationTransformatorVORP.hpp>
#include <vexo/testing/exceptions.hpp>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

using namespace vexo::calibration;
using vexo::testing::messageOf;
using Builder = vexo::calibration::testing::CalibrationBlobBuilder;

namespace {

// One const factory serves the whole file, both for building the TOF base of the fixtures and as
// the object under test in FragmentFactory.
const Transformation::CalibrationTransformatorFactory kFactory;

/// Raw time = delay + 2 * index (ns).
ICalibrationTransformatorPtr tofBase(double delay = 10.0) {
    // After the delay and the width of 2 ns per index come the three TOF coefficients c0, c1, c2,
    // here 0, 1000, 0. With the default delay, index 500 lies at 10 + 2 * 500 = 1010 ns.
    return kFactory.createTransformatorTofFromValues(delay, 2.0, 0.0, 1000.0, 0.0);
}

/// F(t) = 1e-6 t^2 on [1000, 200000]: masses 1 to 40000; indexes 500 to 100000.
ICalibrationPolynomialVORP1Ptr vorp1Polynomial(double parentMass = 1000.0, bool ignoreBounds = false) {
    auto p = makeCalibrationPolynomialVORP1();
    // The fifth coefficient carries the t^2 term. The calibrated times 1000 and 200000 therefore
    // give masses 1e-6 * 1e6 = 1 and 1e-6 * 4e10 = 40000, the limits that the range tests below
    // count on.
    p->SetVorpCoefficients({0.0, 0.0, 0.0, 0.0, 1e-6});
    p->SetCalibrationParentMass(1000.0);
    // Equal parent masses (1000 and 1000) leave the coefficients unchanged. Passing another
    // parentMass makes the polynomial rescale them.
    p->SetParentMass(parentMass);
    p->SetCalibTimeMin(1000.0);
    p->SetCalibTimeMax(200000.0);
    p->SetFirstIndex(500);
    p->SetLastIndex(100000);
    // The correction time and the VORP time differ on purpose. The tests expect raw = 5 + t, so a
    // conversion that picked up the 7 instead would fail.
    p->SetCorrectionTime(5.0);
    p->SetVorpTime(7.0);
    p->SetIgnoreIndexBounds(ignoreBounds);
    return p;
}

// The range lo to hi is in units of w = sqrt(m), not mass. An upper limit of 150 thus stands for a
// mass of 22500.
ICalibrationPolynomialSimplePtr simple(std::vector<double> c, double pm, double lo, double hi) {
    return makeCalibrationPolynomialSimple(c, pm, lo, hi);
}

/// Parents at 900 and 1600 with t = c0 + 100 w (w = sqrt(m)), identity global polynomial.
ICalibrationPolynomialVORP2Ptr vorp2Polynomial(double measured = 1000.0, std::vector<double> global = {0.0, 1.0}) {
    // At the parent 900 a mass of 400 has w = 20 and t = 50 + 100 * 20 = 2050; the correction time
    // of 3 is added on top. The measured mass decides which parent, or which mix of them, gives
    // the final polynomial.
    auto p = makeCalibrationPolynomialVORP2();
    p->SetParentPolynomials({simple({50.0, 100.0}, 900.0, 1.0, 150.0), simple({60.0, 100.0}, 1600.0, 1.0, 200.0)});
    p->SetGlobalPolynomial(simple(global, 1000.0, 0.0, 20000.0));
    p->SetMeasuredParentMass(measured);
    p->SetIgnoreIndexBounds(true);
    p->SetFirstIndex(10);
    p->SetLastIndex(90000);
    p->SetCorrectionTime(3.0);
    p->SetVorpTime(3.0);
    return p;
}

// With K = 1 the mass is A(a) = sqrt(a), so an apparent mass of 9 maps to 3. The argument uRefFull
// only matters outside the apparent mass range: 0 gives a flat continuation there, while 1.0 is
// used where slopes are wanted.
ICalibrationPolynomialPSDZELBPtr psdPolynomial(double uRefFull = 0.0) {
    // K = U + 0.001 * (OCP0 + OCP1 * sqrt(1000 U)) = 1; c_i = SPC_i (Mp = Mcal).
    return makeCalibrationPolynomialPSDZELB({0.0, 1.0, 0.0}, {0.0, 0.0, 0.0}, uRefFull, 1.0, 800.0, 800.0, 100.0,
                                            60000.0);
}

// The tolerance is relative, so where the first mass is 0 the second must be exactly 0 too.
// ASSERT_NEAR leaves this helper at the first differing index, but the calling test carries on
// after it.
void expectSameMasses(const ICalibrationTransformator& a, const ICalibrationTransformator& b) {
    for (int i = 0; i <= 1000; ++i) {
        const double x = a.IndexToMass(i);
        const double y = b.IndexToMass(i);
        ASSERT_NEAR(x, y, std::fabs(x) * 1e-12) << "index " << i;
    }
}

// The cast is to a reference, so a transformator without the serialization interface ends the test
// with std::bad_cast instead of returning an empty text.
std::string text(const ICalibrationTransformator& t) {
    std::string out;
    dynamic_cast<const ICalibrationSerializationTransformators&>(t).SerializeToText(out);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- second-generation polynomial

TEST(FragmentPolynomial, InterpolationExamples) {
    // The expected values follow from scaling both polynomials to 625 and weighting them 0.4 and
    // 0.6, linear in 1/sqrt(M). For c0 that is 0.4 * 1.25 + 0.6 * 2.5 = 2. The second polynomial
    // has no c1, which counts as 0, so c1 = 0.4 * 2 = 0.8.
    const auto r = interpolateNurekPrototype(400, {1, 2}, 900, {3}, 625);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NEAR(r[0], 2.0, 1e-12);
    EXPECT_NEAR(r[1], 0.8, 1e-12);
    // Each w range scales with sqrt(M / Mi), and the result is the overlap. 10 to 20 times 25/20
    // gives 12.5 to 25, 30 to 40 times 25/50 gives 15 to 20, and the common part is 15 to 20.
    EXPECT_EQ(interpolateNurekPrototypeMinMaxArg(400, {10, 20}, 2500, {30, 40}, 625), std::make_pair(15.0, 20.0));
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // Now the second range scales to 25 to 30 and touches the first, 12.5 to 25, in a single
    // point. Such an overlap of zero width counts as none, so the first range is returned together
    // with a warning.
    EXPECT_EQ(interpolateNurekPrototypeMinMaxArg(400, {10, 20}, 2500, {50, 60}, 625), std::make_pair(12.5, 25.0));
    // Both streams are captured and joined, so the check holds whichever of them the message goes
    // to.
    const std::string logged = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        logged.find("Strange calibration. Can't determine a common w range during interpolation. Using that of the "
                    "first polynomial at M=4.000000e+02\n"),
        std::string::npos)
        << logged;
    // The parents must be passed in ascending order of mass; 900 before 400 is refused rather than
    // swapped.
    EXPECT_EQ(messageOf<std::invalid_argument>([] { interpolateNurekPrototype(900, {1}, 400, {1}, 625); }),
              "Parent mass M2 must be greater than M1.");
}

TEST(FragmentPolynomial, ScalingAndConstantTermByMode) {
    // One parent: the VORP2 polynomial is the parent scaled to M (mode 3 keeps the scaled constant term).
    auto one = makeCalibrationPolynomialVORP2();
    // Scaling from 400 to 625 uses s = 25/20 = 1.25 and turns P(w) into s * P(w / s). The
    // coefficients become 1 * 1.25, 2 and 3 / 1.25 = 2.4, and the range 10 to 20 becomes 12.5 to
    // 25.
    one->SetParentPolynomials({simple({1, 2, 3}, 400, 10, 20)});
    one->SetMeasuredParentMass(625);
    one->SetInterpolationMode(3);
    // A VC0 value of 7 is set although mode 3 must not use it: the constant term expected below is
    // the scaled 1.25.
    one->SetVC0Coefficients({7.0});
    one->ComputePolynomialCoefficients();
    const auto v = one->GetVorp2Polynomial();
    EXPECT_DOUBLE_EQ(v->GetMinArg(), 12.5);
    EXPECT_DOUBLE_EQ(v->GetMaxArg(), 25.0);
    const auto c = v->GetCoefficients();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_DOUBLE_EQ(c[0], 1.25);
    EXPECT_DOUBLE_EQ(c[1], 2.0);
    EXPECT_NEAR(c[2], 2.4, 1e-12);

    // Two parents bracketing M = 1225 (sqrt 35): VC0 (10, 1) gives s = 45.
    struct Case {
        int mode;
        double constant;
    };
    // VC0 is a polynomial in sqrt(M), so (10, 1) at M = 1225 gives 10 + 1 * 35 = 45. The three
    // modes share parents, mass and VC0, which leaves the mode as the only cause of a different
    // constant term.
    for (const Case& k : {Case{3, -1.0}, Case{0, 45.0}, Case{10, -2.0}}) {
        auto p = vorp2Polynomial(1225.0);
        p->SetVC0Coefficients({10.0, 1.0});
        p->SetInterpolationMode(k.mode);
        p->ComputePolynomialCoefficients();
        const double c0 = p->GetVorp2Polynomial()->GetCoefficients()[0];
        if (k.mode == 0) {
            EXPECT_DOUBLE_EQ(c0, k.constant) << "mode 0 sets the VC0 value again";
        }
        if (k.mode == 3) {
            // In sqrt(M) the value 35 is equally far from 30 and 40, so nearness has to be judged
            // by mass: 1225 is 325 away from 900 and 375 away from 1600. The constant is then 50 *
            // 35 / 30, about 58.33.
            EXPECT_DOUBLE_EQ(c0, 50.0 * std::sqrt(1225.0 / 900.0)) << "mode 3: scaled nearest parent (900)";
        }
        if (k.mode == 10) {
            // The interpolated constant lies halfway in sqrt(M) between 50 and 60, that is 55.
            // This sets it apart from the 45 of mode 0 and the 58.33 of mode 3.
            const auto expected = interpolateNurekPrototype(900, {50, 100}, 1600, {60, 100}, 1225);
            EXPECT_DOUBLE_EQ(c0, expected[0]) << "mode 10 replaces the constant term";
        }
    }
}

TEST(FragmentPolynomial, EmptyPointersAreRefused) {
    auto p = makeCalibrationPolynomialVORP2();
    // A null pointer is refused by the setter itself, including one inside the parent list, so it
    // cannot surface later during a conversion.
    EXPECT_THROW(p->SetGlobalPolynomial(ICalibrationPolynomialSimplePtr()), std::invalid_argument);
    EXPECT_THROW(p->SetParentPolynomials({ICalibrationPolynomialSimplePtr()}), std::invalid_argument);
}

// ---------------------------------------------------------------- first generation

TEST(Vorp1, CoefficientsConversionsAndUnreachableMass) {
    auto t = boost::make_shared<Transformation::CalibrationTransformatorVORP1>(vorp1Polynomial(), tofBase());
    auto p = boost::dynamic_pointer_cast<ICalibrationPolynomialVORP1>(t->GetPolynomial());
    EXPECT_EQ(p->GetCoefficients(), p->GetVorpCoefficients()) << "p = v when M = Mc";
    // All four masses lie inside 1 to 40000, where no widening is needed. For m = 100 the raw time
    // is 5 + sqrt(100 / 1e-6) = 10005, and converting that back must return 100.
    for (double m : {2.0, 100.0, 5000.0, 39000.0}) {
        const double raw = t->MassToRaw(m);
        EXPECT_NEAR(raw, 5.0 + std::sqrt(m / 1e-6), 1e-6 * raw);
        EXPECT_NEAR(t->RawToMass(raw), m, 1e-6);
    }
    // Negative integer indexes are shifted by one against the double form: -1 gives the mass at
    // 0.0 and -2 the mass at -1.0.
    EXPECT_EQ(t->IndexToMass(-1), t->DIndexToMass(0));
    EXPECT_EQ(t->IndexToMass(-2), t->DIndexToMass(-1));
    // Beyond F(tHi) without IgnoreIndexBounds: 0, and the interval stays.
    const auto before = t->searchInterval();
    // A mass of 1e6 is far above the 40000 reached at the upper time limit. Without the flag this
    // is no exception: callers get 0 and have to treat it as "not reachable".
    EXPECT_EQ(t->MassToRaw(1e6), 0.0);
    EXPECT_EQ(t->searchInterval(), before);
    // With the flag the upper end is widened and stays widened.
    auto wide =
        boost::make_shared<Transformation::CalibrationTransformatorVORP1>(vorp1Polynomial(1000.0, true), tofBase());
    // Beyond Tmax F continues linearly: 40000 + 0.4 (t - 200000).
    const double raw = wide->MassToRaw(1e6);
    EXPECT_NEAR(raw, 5.0 + 2.6e6, 1e-3);
    EXPECT_GT(wide->searchInterval().second, before.second);
    // The setter throws for a null pointer as well, so callers cannot use null to reset the
    // measurement mode on this type.
    EXPECT_EQ(
        messageOf<std::runtime_error>([&] { wide->SetMeasurementModeInfo(IMeasurementModeInfoPtr()); }),
        "CalibrationTransformatorVORP::SetMeasurementModeInfo: VORP transformator does not have measurement modes.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { wide->getCurrentParentMass(); }), "Not implemented yet.");
}

TEST(Vorp1, RescaledParentMassAndRefusedPolynomials) {
    // With M = 2000 and Mc = 1000 the factors 2 and 1/2 cancel for a purely quadratic curve. A raw
    // time of 10005 therefore still gives mass 100, as it would without rescaling.
    auto t = boost::make_shared<Transformation::CalibrationTransformatorVORP1>(vorp1Polynomial(2000.0), tofBase());
    // F(t) = (M/Mc) G(t sqrt(Mc/M)) with G(s) = 1e-6 s^2: the rescaled curve equals G here.
    EXPECT_NEAR(t->RawToMass(5.0 + 10000.0), 100.0, 1e-9);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { t->SetPolynomial(ICalibrationPolynomialVORPPtr()); }),
              "clone(boost::shared_ptr<T>) expects a non-null pointer");
    // A second-generation polynomial gets the same message as a null pointer, so passing the wrong
    // kind is reported as a missing polynomial and not as a type error.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { t->SetPolynomial(vorp2Polynomial()); }),
              "clone(boost::shared_ptr<T>) expects a non-null pointer");
    // The lower time limit of 500000 now exceeds the upper one of 200000, and an interval in that
    // order is refused.
    auto reversed = vorp1Polynomial();
    reversed->SetCalibTimeMin(5e5);
    EXPECT_THROW(t->SetPolynomial(reversed), std::invalid_argument);
    // The clone comes back in an owning pointer; release() hands that ownership to the shared
    // pointer. The comparison is made after the refused SetPolynomial calls above.
    auto copy = ICalibrationTransformatorPtr(cloneAs<ICalibrationTransformator>(*t).release());
    EXPECT_TRUE(copy->IsEqual(t));
    expectSameMasses(*t, *copy);
}

namespace {
/// Masses beyond both ends of the index range, so conversions widen the search interval.
std::vector<double> wideningMasses() {
    std::vector<double> masses;
    // The masses run from 0.5 to about 136987. The first lies below the lower limit of 1, and from
    // i = 2920 on (40004.5) they lie above the upper limit of 40000.
    for (int i = 0; i < 10000; ++i) masses.push_back(0.5 + i * 13.7);
    return masses;
}
std::vector<double> serialRaws(const ICalibrationTransformator& t, const std::vector<double>& masses) {
    // The reference values are computed on a clone. Converting with t itself would widen its
    // interval beforehand, and the concurrent tests would then have nothing left to widen.
    auto reference = ICalibrationTransformatorPtr(cloneAs<ICalibrationTransformator>(t).release());
    std::vector<double> raws;
    for (double m : masses) raws.push_back(reference->MassToRaw(m));
    return raws;
}
}  // namespace

// Eight threads widen the bounds of one transformator at once (the form run under ThreadSanitizer).
TEST(Vorp1, ConcurrentWideningOnThreadsKeepsResultsAndOnlyWidens) {
    auto t =
        boost::make_shared<Transformation::CalibrationTransformatorVORP1>(vorp1Polynomial(1000.0, true), tofBase());
    const std::vector<double> masses = wideningMasses();
    const std::vector<double> serial = serialRaws(*t, masses);
    std::atomic<bool> running{true};
    std::atomic<bool> monotone{true};
    // The watcher polls the interval while the workers convert. Its lower end may only fall and
    // its upper end only rise, so a widening that overwrote a larger one would show up as a step
    // back.
    std::thread watcher([&] {
        auto last = t->searchInterval();
        while (running) {
            const auto now = t->searchInterval();
            if (now.first > last.first || now.second < last.second) monotone = false;
            last = now;
        }
    });
    std::vector<std::thread> threads;
    // All eight result vectors exist before the first thread starts, and each thread appends only
    // to its own, so the results need no lock.
    std::vector<std::vector<double>> results(8);
    for (int k = 0; k < 8; ++k) {
        // The loop variable k is captured by value because it changes while the threads run.
        // Everything else is shared by reference and outlives the joins below.
        threads.emplace_back([&, k] {
            // Thread k takes the masses k, k + 97, k + 194 and so on, 104 of them. Consecutive
            // masses are about 1329 apart, so each thread passes 40000 after some 30 conversions
            // and they widen at roughly the same time.
            for (std::size_t i = k; i < masses.size(); i += 97) results[k].push_back(t->MassToRaw(masses[i]));
        });
    }
    for (auto& th : threads) th.join();
    // The flag must be cleared after the workers are done, so that the watcher sees the whole run,
    // and before its join, which would otherwise wait forever.
    running = false;
    watcher.join();
    EXPECT_TRUE(monotone);
    for (int k = 0; k < 8; ++k) {
        std::size_t j = 0;
        // The same stride is walked again so that entry j of thread k meets the serial value of
        // the same mass. The comparison allows a small relative error instead of demanding equal
        // bits.
        for (std::size_t i = k; i < masses.size(); i += 97, ++j)
            ASSERT_NEAR(results[k][j], serial[i], 1e-9 * serial[i]);
    }
}

TEST(Vorp1, ConcurrentWideningInBatchKeepsResults) {
    auto t =
        boost::make_shared<Transformation::CalibrationTransformatorVORP1>(vorp1Polynomial(1000.0, true), tofBase());
    const std::vector<double> masses = wideningMasses();
    const std::vector<double> serial = serialRaws(*t, masses);
    const auto before = t->searchInterval();
    std::vector<double> batch;
    // Four threads are requested for the parallel regions that follow. The setting is not restored
    // and stays in force for later tests run from the same thread.
    omp_set_num_threads(4);
    t->MassToRaw(masses, batch);
    for (std::size_t i = 0; i < masses.size(); ++i) ASSERT_NEAR(batch[i], serial[i], 1e-9 * serial[i]) << i;
    // The batch may leave the interval as it was or widen it, but must not narrow it at either
    // end.
    EXPECT_LE(t->searchInterval().first, before.first);
    EXPECT_GE(t->searchInterval().second, before.second);
}

// ---------------------------------------------------------------- second generation

TEST(Vorp2, ConversionsAndFailures) {
    auto t = makeTransformatorVORP2(vorp2Polynomial(900.0), tofBase(100.0));
    // Nearest parent 900 at M = 900: t = 50 + 100 w + 3.
    EXPECT_NEAR(t->MassToRaw(400.0), 53.0 + 100.0 * 20.0, 1e-9);
    // Raw 3053 less the correction time 3 and the constant 50 leaves 3000 = 100 w, so w = 30 and
    // the mass is 900.
    EXPECT_NEAR(t->RawToMass(53.0 + 100.0 * 30.0), 900.0, 1e-6);
    EXPECT_EQ(t->IndexToMass(-1), t->DIndexToMass(0));
    EXPECT_EQ(t->monotonicMassRange(0.0).first, 0.0);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { t->monotonicMassRange(-1); }), "m0 argument out of expected range.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { t->SetMeasurementModeInfo(IMeasurementModeInfoPtr()); }),
              "Vorp2 transformator does not have measurement modes.");
    // A global polynomial of exactly (0, 1) counts as disabled. Here a slope of 1.001 is enough to
    // enable it, and the monotonic range is then no longer available.
    auto enabled = makeTransformatorVORP2(vorp2Polynomial(900.0, {0.0, 1.001}), tofBase());
    EXPECT_EQ(messageOf<std::runtime_error>([&] { enabled->monotonicMassRange(10); }),
              "Vorp2: monotonicMassRange() available only for disabled global polynomial.");
    auto decreasing = makeCalibrationPolynomialVORP2();
    // t = 5000 - 10 w falls with mass and cannot be inverted as a calibration. The error comes
    // while the transformator is being made, not at the first conversion.
    decreasing->SetParentPolynomials({simple({5000.0, -10.0}, 900.0, 1.0, 150.0)});
    decreasing->SetGlobalPolynomial(simple({0.0, 1.0}, 900.0, 0.0, 20000.0));
    decreasing->SetMeasuredParentMass(900.0);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { makeTransformatorVORP2(decreasing, tofBase()); }),
              "Polynomial not strictly monotonously increasing at x0.");
    // Without parents no final polynomial can be computed. This is an invalid_argument, unlike the
    // runtime_error for a falling polynomial.
    auto empty = makeCalibrationPolynomialVORP2();
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { makeTransformatorVORP2(empty, tofBase()); }),
              "Vorp2 InitData(): VORP2 polynomial has no coefficients");
}

TEST(Vorp2, ParentMassMovesTheCalibration) {
    auto t = makeTransformatorVORP2(vorp2Polynomial(900.0), tofBase(100.0));
    const double before = t->MassToRaw(400.0);
    // The call changes the parent mass and the reference time together. The nearest parent is now
    // 1600 with constant 60, so mass 400 moves from 50 + 3 + 2000 = 2053 to 60 + 4 + 2000 = 2064.
    t->setCurrentParentMass(1600.0, 4.0);
    EXPECT_DOUBLE_EQ(t->getCurrentParentMass(), 1600.0);
    EXPECT_DOUBLE_EQ(t->getCurrentReferenceTime(), 4.0);
    EXPECT_NEAR(t->MassToRaw(400.0), 64.0 + 100.0 * 20.0, 1e-9);
    EXPECT_NE(before, t->MassToRaw(400.0));
}

// ---------------------------------------------------------------- post-source decay

TEST(Psd, ApparentMassesAndEmptyPolynomial) {
    // Mp = Mcal, U = 0, OCP 0: K = 0, every apparent mass in range maps to 0.
    auto zero = makeCalibrationPolynomialPSDZELB({1.0, 2.0}, {0.0, 0.0}, 0.0, 0.0, 500.0, 500.0, 100.0, 60000.0);
    auto t = boost::make_shared<Transformation::CalibrationTransformatorPSD>(tofBase(), zero);
    const auto range = t->apparentMassRange();
    // The samples stay one unit inside both ends, because outside the range the continuation
    // applies instead of the polynomial.
    for (double a : {range.first + 1.0, (range.first + range.second) / 2, range.second - 1.0}) {
        EXPECT_EQ(t->ApparentMassToMass(a), 0.0);
    }
    // URefFull <= 1e-12: flat continuation (slopes 0) below the range.
    auto flat = boost::make_shared<Transformation::CalibrationTransformatorPSD>(tofBase(), psdPolynomial());
    const double low = flat->apparentMassRange().first;
    EXPECT_EQ(flat->ApparentMassToMass(low - 50.0), flat->ApparentMassToMass(low));
    // A = sqrt(a): inverse within tolerance.
    ASSERT_GT(flat->apparentMassRange().second, 12.0);
    EXPECT_NEAR(flat->MassToApparentMass(3.0), 9.0, 1e-6);
    std::vector<double> apparent;
    flat->MassToApparentMass({2.0, 3.0, 3.4}, apparent);
    EXPECT_NEAR(apparent[2], 3.4 * 3.4, 1e-6);
    // No polynomial: masses pass through, the decorator converts like the decorated transformator.
    auto base = tofBase();
    // A null polynomial is legal for this decorator, in contrast to the VORP1 transformator, which
    // refuses one.
    auto none = makeTransformatorPSD(base, ICalibrationPolynomialPSDPtr());
    expectSameMasses(*none, *base);
    EXPECT_EQ(none->MassToRaw(300.0), base->MassToRaw(300.0));
    // One SPC coefficient against two OCP coefficients: the lengths are compared when the
    // polynomial is created, before any transformator exists.
    EXPECT_EQ(messageOf<std::invalid_argument>([] {
                  makeCalibrationPolynomialPSDZELB({1.0}, {1.0, 2.0}, 0, 0, 1, 1, 0, 1);
              }),
              "CalibrationPolynomialPSDZELB::ComputePolynomialCoefficients: Number of SPC and OCP coefficients differ");
}

TEST(Psd, RangeRefinementIsBounded) {
    // A parent mass of two million meets an index range of only 0 to 10. Making the transformator
    // must end with an exception instead of refining the range without limit.
    auto p = makeCalibrationPolynomialPSDZELB({0.0, 1.0}, {0.0, 0.0}, 1.0, 1.0, 2e6, 2e6, 0.0, 10.0);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { makeTransformatorPSD(tofBase(), p); }),
              "CalibrationTransformatorPSD: apparent-mass range too large");
}

// ---------------------------------------------------------------- factory

TEST(FragmentFactory, BuildsTheClasses) {
    // The first five values describe the TOF part, as in tofBase. After them come the same values
    // that psdPolynomial passes, with the SPC and OCP vectors moved to the end.
    auto psd = kFactory.createTransformatorPsd(10, 2, 0, 1000, 0, 0, 1, 800, 800, 100, 60000, {0, 1, 0}, {0, 0, 0});
    EXPECT_TRUE(boost::dynamic_pointer_cast<Transformation::CalibrationTransformatorPSD>(psd));
    auto vorp = kFactory.createTransformatorVorp(10, 2, 0, 1000, 0, 1000, 7.5, {0, 0, 0, 0, 1e-6}, 1000, 1000, 200000,
                                                 500, 100000);
    auto v = boost::dynamic_pointer_cast<Transformation::CalibrationTransformatorVORP1>(vorp);
    ASSERT_TRUE(v);
    // The factory takes a single time and stores it twice, as VORP time and as correction time.
    // The two can only be set apart on the polynomial itself.
    EXPECT_EQ(v->GetPolynomial()->GetVorpTime(), 7.5);
    EXPECT_EQ(v->GetPolynomial()->GetCorrectionTime(), 7.5);
    auto decorated = kFactory.createDecoratedTransformator(tofBase(), psdPolynomial());
    EXPECT_EQ(decorated->GetTransformatorType(), 6);
    // Only some polynomial kinds can be used to decorate here: the PSD polynomial above is
    // accepted, while a first-generation one is refused although the base is valid.
    EXPECT_EQ(
        messageOf<std::invalid_argument>([&] { kFactory.createDecoratedTransformator(tofBase(), vorp1Polynomial()); }),
        "CalibrationTransformatorFactory::createDecoratedTransformator: invalid transformator: type unknown");
}

// ---------------------------------------------------------------- blob and text round trips

namespace {
// The order is fixed: index 0 is PSD, 1 is VORP1 and 2 is VORP2. The tests below pick entries by
// index, and tagCopies follows the same order.
std::vector<ICalibrationTransformatorPtr> fragmentTransformators() {
    auto vorp2 = makeCalibrationPolynomialVORP2();
    // The middle parent has no coefficients and the last one ends in two zeros. Both must survive
    // a round trip unchanged, since dropping either would alter the rewritten bytes or text.
    vorp2->SetParentPolynomials({simple({50.0, 100.0}, 900.0, 1.0, 150.0), simple({}, 1200.0, 1.0, 150.0),
                                 simple({60.0, 100.0, 0.0, 0.0}, 1600.0, 1.0, 200.0)});
    vorp2->SetGlobalPolynomial(simple({0.0, 1.0}, 1000.0, 0.0, 20000.0));
    vorp2->SetMeasuredParentMass(900.0);
    vorp2->SetVC0Coefficients({50.0});
    vorp2->SetIgnoreIndexBounds(true);
    // The VORP1 entry has its own TOF base with coefficients 0, 1, 0. A VORP1 blob is read back
    // with just these values, so any others would break the byte-for-byte comparison.
    return {
        makeTransformatorPSD(tofBase(), psdPolynomial(1.0)),
        makeTransformatorVORP1(kFactory.createTransformatorTofFromValues(10.0, 2.0, 0.0, 1.0, 0.0), vorp1Polynomial()),
        makeTransformatorVORP2(vorp2, tofBase(100.0))};
}
}  // namespace

TEST(FragmentSerialization, BlobRoundTrips) {
    for (const auto& t : fragmentTransformators()) {
        const auto blob = Builder::build(*t);
        auto back = deserializeFromRuvBlob(blob);
        ASSERT_TRUE(back) << t->GetTransformatorType();
        expectSameMasses(*t, *back);
        // Comparing the bytes as well catches a lost field that has no influence on the masses.
        EXPECT_EQ(Builder::build(*back), blob) << t->GetTransformatorType();
    }
}

TEST(FragmentSerialization, Vorp2BlockLayout) {
    auto t = fragmentTransformators()[2];
    std::vector<unsigned char> block;
    dynamic_cast<const ICalibrationSerializationTransformators&>(*t).SerializeToBlob(block);
    // g counts the global coefficients and v the VC0 coefficients. With 2 and 1 the block has 276
    // + 16 + 8 = 300 bytes.
    const std::size_t g = 2, v = 1;
    ASSERT_EQ(block.size(), 276 + 8 * g + 8 * v);
    // The value is assembled from the highest byte down, which reads little-endian data whatever
    // the byte order or alignment of the machine.
    auto u32 = [&](std::size_t off) {
        std::uint32_t x = 0;
        for (int i = 3; i >= 0; --i) x = (x << 8) | block[off + i];
        return x;
    };
    // The global polynomial starts at 100, the parents at 148 and VC0 at 292. The 144 bytes
    // between the last two fit three parents of 32 bytes each plus 8 for each of their 2 + 0 + 4
    // coefficients.
    EXPECT_EQ(u32(88), 100u);
    EXPECT_EQ(u32(92), 132 + 8 * g);
    EXPECT_EQ(u32(96), 276 + 8 * g);
}

TEST(FragmentSerialization, Vorp1ReadBackDiffersOnlyInTofCoefficients) {
    std::vector<unsigned char> blob = Builder::build(*fragmentTransformators()[1]);
    // A stored block with c0, c1, c2 = 5, 600, 7e-3 in its TOF part.
    const double stored[3] = {5.0, 600.0, 7e-3};
    // The block starts 4 bytes into the blob, and its three TOF coefficients fill the bytes 16 to
    // 39 of the block.
    std::memcpy(blob.data() + 4 + 16, stored, sizeof stored);
    const std::vector<unsigned char> written = Builder::build(*deserializeFromRuvBlob(blob));
    // The equal size is asserted first because the loop indexes both vectors with the same i.
    ASSERT_EQ(written.size(), blob.size());
    for (std::size_t i = 0; i < blob.size(); ++i) {
        if (i >= 4 + 16 && i < 4 + 40) continue;
        ASSERT_EQ(written[i], blob[i]) << "byte " << i;
    }
    double c[3];
    std::memcpy(c, written.data() + 4 + 16, sizeof c);
    EXPECT_EQ(c[0], 0.0);
    EXPECT_EQ(c[1], 1.0);
    EXPECT_EQ(c[2], 0.0);
}

TEST(FragmentSerialization, PsdBlobModes) {
    auto t = fragmentTransformators()[0];
    std::vector<unsigned char> blob = Builder::build(*t);
    // Byte 80 of the block holds the PSD mode. Mode 1 makes reading fail, while 9 and 0 below
    // still give a transformator, only without a polynomial.
    blob[4 + 80] = 1;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromRuvBlob(blob); }),
              "CCOConversionUtil::MapRUV2CCO: classic psd mode (mode 1) is not supported any more.");
    blob[4 + 80] = 9;
    auto none = boost::dynamic_pointer_cast<ICalibrationTransformatorPSD>(deserializeFromRuvBlob(blob));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->GetPolynomial());
    std::vector<unsigned char> out;
    // A transformator without a polynomial can be read and used, but not stored: writing accepts
    // mode 2 only.
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { dynamic_cast<const ICalibrationSerializationTransformators&>(*none).SerializeToBlob(out); }),
              "CCOConversionUtil::MapCCO2RUV: Invalid PSD Mode: psd zelb - MODE_SPCOCP (2) is valid");
    // Mode 0: a warning on standard output, no polynomial, and nothing that can be written again.
    blob[4 + 80] = 0;
    ::testing::internal::CaptureStdout();
    auto zero = boost::dynamic_pointer_cast<ICalibrationTransformatorPSD>(deserializeFromRuvBlob(blob));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "warning: CCOConversionUtil::MapRUV2CCO: unknown psd mode.\n");
    ASSERT_TRUE(zero);
    EXPECT_FALSE(zero->GetPolynomial());
    expectSameMasses(*zero, *tofBase());
    out.clear();
    EXPECT_THROW(dynamic_cast<const ICalibrationSerializationTransformators&>(*zero).SerializeToBlob(out),
                 std::invalid_argument);
    // A corrupt count is checked against the bytes left.
    blob = Builder::build(*t);
    blob[4 + 98] = 0xFF;
    blob[4 + 99] = 0xFF;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromRuvBlob(blob); }),
              "ReadAndThrow: fileAccess.Read(pBuffer, Bytes) is false: CQELBaseException::READ_NUMBER_OF_BYTES");
}

TEST(FragmentSerialization, TextRoundTrips) {
    const std::size_t tagCopies[] = {2, 1, 2};  // PSD and VORP2 write their block twice, VORP1 once
    std::size_t k = 0;
    for (const auto& t : fragmentTransformators()) {
        const std::string written = text(*t);
        const std::string tag = dynamic_cast<const ICalibrationSerializationTransformators&>(*t).GetConstantsTag();
        std::size_t copies = 0;
        // The search resumes one character after each hit, so the number of tags found equals the
        // number of blocks written.
        for (auto at = written.find(tag); at != std::string::npos; at = written.find(tag, at + 1)) ++copies;
        EXPECT_EQ(copies, tagCopies[k++]) << written;
        auto back = deserializeFromString(written);
        ASSERT_TRUE(back) << written;
        EXPECT_EQ(back->GetTransformatorType(), t->GetTransformatorType());
        expectSameMasses(*t, *back);
        // Writing the restored object must give the same text again, which also covers values that
        // do not affect the masses.
        EXPECT_EQ(text(*back), written);
    }
}

TEST(FragmentSerialization, TextMessages) {
    const std::string tof = "V3.0CTOFCalibrationConstants 10 2 0 1000 0 0 ";
    const std::string vectors = "V1.0VectorDouble 0 V1.0VectorDouble 0 V1.0VectorDouble 1 1 V1.0VectorDouble 1 0 ";
    const std::string envelope = "V1.0CCalibrator 6 1 ";
    EXPECT_EQ(
        messageOf<std::invalid_argument>([&] {
            // The first number after the TOF part is the PSD mode, here 1 for the classic mode.
            deserializeFromString(envelope + "V3.0CPSDCalibrationConstants " + tof + "1 0 1 800 800 1 2 " + vectors);
        }),
        "DeserializeFromStringPSD: psd classic mode is no longer supported.");
    EXPECT_EQ(
        messageOf<std::invalid_argument>([&] {
            // The mode is now the valid 2, so the exception can only come from the tag, which says
            // V1.0 where the text above has V3.0.
            deserializeFromString(envelope + "V1.0CPSDCalibrationConstants " + tof + "2 0 1 800 800 1 2 " + vectors);
        }),
        "DeserializeFromStringPSD: Unexpected calibration extension block, ignoring. Was data written with newer "
        "software?");
    // The text stops after its two vectors, so the calibration mode that should follow is missing,
    // and the message names that field.
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  deserializeFromString("V1.0CCalibrator 7 1 V3.0CVORPCalibrationConstants " + tof +
                                        "0 1 2 1 1000 2000 0 0 1000 1000 V1.0VectorDouble 1 1 V1.0VectorDouble 0 ");
              }),
              "vexo::calibration::DeserializeFromStringVORP: While reading calibMode: Invalid calibration string, "
              "ignoring. Was data written with newer software?");
    // A parent count beyond the text ends at the first missing polynomial.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  deserializeFromString("V1.0CCalibrator 10 1 V1.0CVorp2CalibrationConstants " + tof + "2147483647 ");
              }),
              "DeserializePolynomialSimple: Invalid polynomial string:  was data written with a newer software?");
}

TEST(Vorp2, EachThreadStartsItsInversionAtMass2000) {
    // P(w) = (w - 20)(w - 45)(w - 70): three roots for t = 0; Newton from the start value picks the nearest.
    auto p = makeCalibrationPolynomialVORP2();
    // Multiplied out, the product is w^3 - 135 w^2 + 5450 w - 63000. The measured mass equals the
    // parent mass, so these coefficients are used without scaling.
    p->SetParentPolynomials({simple({-63000.0, 5450.0, -135.0, 1.0}, 900.0, 0.0, 160.0)});
    p->SetGlobalPolynomial(simple({0.0, 1.0}, 900.0, 0.0, 20000.0));
    p->SetMeasuredParentMass(900.0);
    p->SetIgnoreIndexBounds(true);
    auto t = makeTransformatorVORP2(p, tofBase(100.0));
    // The start value sqrt(2000) is about 44.7, next to the root 45, hence mass 2025. A start near
    // 20 or 70 would give 400 or 4900 instead.
    EXPECT_NEAR(t->RawToMass(0.0), 45.0 * 45.0, 1e-6);
    double other = 0.0;
    std::thread fresh([&] { other = t->RawToMass(0.0); });
    // The join comes before the result is read, so the plain double needs no further
    // synchronisation.
    fresh.join();
    EXPECT_NEAR(other, 45.0 * 45.0, 1e-6) << "a new thread starts at sqrt(2000)";
    auto copy = ICalibrationTransformatorPtr(cloneAs<ICalibrationTransformator>(*t).release());
    EXPECT_NEAR(copy->RawToMass(0.0), 45.0 * 45.0, 1e-6) << "a clone starts afresh";
}

TEST(Psd, RangeIsNarrowedAroundTheParentMass) {
    // A(a) = s - s^3 / 24 (s = sqrt(a)) rises up to a = 8 and falls after: not monotonic over the
    // index range, rising at the parent mass 5.
    auto p = makeCalibrationPolynomialPSDZELB({0.0, 1.0, 0.0, -1.0 / 24.0}, {0.0, 0.0, 0.0, 0.0}, 1.0, 1.0, 5.0, 5.0,
                                              100.0, 60000.0);
    Transformation::CalibrationTransformatorPSD t(tofBase(), p);
    ASSERT_GT(t.DIndexToMass(60000.0), 0.0);
    EXPECT_NEAR(t.apparentMassRange().first, 0.6 * 5.0, 1e-12);
    EXPECT_NEAR(t.apparentMassRange().second, 1.2 * 5.0, 1e-12);
    // uRefFull is 1 here, so the continuation outside the range has a slope, in contrast to the
    // flat case with 0.
    EXPECT_GT(t.outerSlopes().first, 0.0);
}

TEST(FragmentSerialization, WhatTheFormsDoNotCarry) {
    const auto all = fragmentTransformators();
    auto viaBlob = [](const ICalibrationTransformatorPtr& t) { return deserializeFromRuvBlob(Builder::build(*t)); };
    auto viaText = [](const ICalibrationTransformatorPtr& t) { return deserializeFromString(text(*t)); };

    // VORP2: the polynomial's own parent mass and argument range (both forms), its calibration mode (blob).
    {
        auto t = boost::dynamic_pointer_cast<ICalibrationTransformatorVORP>(all[2]);
        // The values 123, 1 and 2 differ from the 0 expected after reading, so a form that did
        // carry them would be noticed.
        t->GetPolynomial()->SetParentMass(123.0);
        t->GetPolynomial()->SetMinArg(1.0);
        t->GetPolynomial()->SetMaxArg(2.0);
        t->SetCalibrationMode(2);
        for (const auto& back : {viaBlob(all[2]), viaText(all[2])}) {
            auto v = boost::dynamic_pointer_cast<ICalibrationTransformatorVORP>(back);
            ASSERT_TRUE(v);
            EXPECT_EQ(v->GetPolynomial()->GetParentMass(), 0.0);
            EXPECT_EQ(v->GetPolynomial()->GetMinArg(), 0.0);
            EXPECT_EQ(v->GetPolynomial()->GetMaxArg(), 0.0);
        }
        // The two forms differ here: the blob loses the calibration mode and gives 0, while the
        // text returns the 2 that was set.
        EXPECT_EQ(viaBlob(all[2])->GetCalibrationMode(), 0);
        EXPECT_EQ(viaText(all[2])->GetCalibrationMode(), 2);
    }
    // PSD and VORP1: the calibration mode is not read back from the text.
    all[0]->SetCalibrationMode(5);
    // The value found after reading depends on the type: -1 for PSD and 0 for VORP1, in neither
    // case the 5 that was set.
    EXPECT_EQ(viaText(all[0])->GetCalibrationMode(), -1);
    all[1]->SetCalibrationMode(5);
    EXPECT_EQ(viaText(all[1])->GetCalibrationMode(), 0);
    // PSD: the text keeps 16 significant digits of the vectors; the blob truncates minArg and maxArg.
    auto fine = makeTransformatorPSD(
        tofBase(), makeCalibrationPolynomialPSDZELB({0.0, 0.12345678901234567, 0.0}, {0.0, 0.0, 0.0}, 0.0, 1.0, 800.0,
                                                    800.0, 100.7, 60000.9));
    auto textBack = boost::dynamic_pointer_cast<ICalibrationTransformatorPSD>(viaText(fine));
    auto spc =
        boost::dynamic_pointer_cast<ICalibrationPolynomialPSDZELB>(textBack->GetPolynomial())->GetSPCCoefficients();
    // The constant has 17 significant digits, one more than the text keeps. The value read back is
    // therefore not equal, but agrees to within 1e-15.
    EXPECT_NE(spc[1], 0.12345678901234567);
    EXPECT_NEAR(spc[1], 0.12345678901234567, 1e-15);
    auto blobBack = boost::dynamic_pointer_cast<ICalibrationTransformatorPSD>(viaBlob(fine));
    // 100.7 becomes 100 and 60000.9 becomes 60000. Rounding would have given 101 and 60001.
    EXPECT_EQ(blobBack->GetPolynomial()->GetMinArg(), 100.0);
    EXPECT_EQ(blobBack->GetPolynomial()->GetMaxArg(), 60000.0);
}

TEST(FragmentSerialization, RoundTripsWithHighPrecisionCorrection) {
    // The coefficients differ only slightly from the identity 0, 1, 0, so the corrected masses
    // stay close to those of the base.
    const auto correction = makeCalibrationPolynomialHPC({1e-3, 1.0 + 2e-6, -1e-10}, 0.0, 0.0, 50.0, 2000.0);
    for (const auto& base : fragmentTransformators()) {
        const auto t = makeTransformatorHPC(base, correction);
        const auto blob = Builder::build(*t);
        for (const auto& back : {deserializeFromRuvBlob(blob), deserializeFromString(text(*t))}) {
            // The outermost type is checked first, since a form that restored only the base would
            // have lost the correction.
            ASSERT_TRUE(boost::dynamic_pointer_cast<ICalibrationTransformatorHPC>(back))
                << base->GetTransformatorType();
            expectSameMasses(*t, *back);
        }
        EXPECT_EQ(Builder::build(*deserializeFromRuvBlob(blob)), blob);
    }
}

// Offsets and counts of a second-generation block are checked against the bytes left before
// anything is sized.
TEST(FragmentSerialization, DamagedSecondGenerationBlocks) {
    const std::vector<unsigned char> good = Builder::build(*fragmentTransformators()[2]);
    // Each call damages a fresh copy of the good blob, so the cases do not add up. Offsets count
    // from the start of the block, 4 bytes into the blob.
    auto patch = [&](std::size_t offset, std::vector<unsigned char> bytes) {
        std::vector<unsigned char> blob = good;
        std::copy(bytes.begin(), bytes.end(), blob.begin() + static_cast<std::ptrdiff_t>(4 + offset));
        return blob;
    };
    const char* const readError =
        "ReadAndThrow: fileAccess.Read(pBuffer, Bytes) is false: CQELBaseException::READ_NUMBER_OF_BYTES";
    // Bytes 84 and 86 are patched as 16-bit fields, 88 and 92 as the 32-bit offsets of the layout
    // test, and 126 lies 26 bytes into the global polynomial. An offset of 0xFFFFFFF0 would wrap
    // around in 32 bits once 16 or more were added, so a check on such a sum could pass by
    // mistake.
    for (const auto& blob : {patch(84, {0xFF, 0xFF}), patch(86, {0xFF, 0xFF}), patch(88, {0xF0, 0xFF, 0xFF, 0xFF}),
                             patch(92, {0xF0, 0xFF, 0xFF, 0xFF}), patch(100 + 26, {0xFF, 0xFF})}) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromRuvBlob(blob); }), readError);
    }
    std::vector<unsigned char> cut = good;
    // Here the counts and offsets inside the block stay intact and only the data ends 4 bytes
    // early, which must give the same read error.
    Builder::truncate(cut, good.size() - 4);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromRuvBlob(cut); }), readError);
}
