/*
 * Builds one polynomial of mass deviation over mass, shared by a set of spots, from their peak
 * lists and a list of reference masses. Raw lists are turned into sorted masses, the input is
 * checked, and each spot with a calibrator gets a coarsely recalibrated quadratic transformator.
 * Then a search for a common c2 alternates with polynomial passes, and a last pass gives the
 * stored polynomial and the spot errors that decide on success. A polynomial vector holds its
 * lowest and highest mass in the first two places and the coefficients, constant term first, after
 * them. The inner steps return -1 on failure, which the generation turns into a runtime_error.
 */
#include <vexo/calibration/calibration/HPCPolynomial.hpp>

#include <vexo/calibration/calibration/Calibrators.hpp>
#include <vexo/calibration/calibration/RecalibrationControl.hpp>
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/interfaces/constants/functional_temperaturecompensation.hpp>
#include <vexo/calibration/transformation/CalibrationTOFUtilities.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>
#include <vexo/diag/stack_trace.hpp>
#include <vexo/math/polyfit_advanced.hpp>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <numeric>

namespace vexo::calibration {

namespace {

using Calibration::RecalibrationControl;
using TransformatorPtr = boost::shared_ptr<ICalibrationTransformator>;

// Being noreturn, it lets the checks below end in a call to it without a return statement after
// it.
[[noreturn]] void fail(const char* message) { VEXO_THROW(std::runtime_error(message)); }

// Throws instead of returning null, so callers can use the result without a test.
ICalibrationConstantsFunctionalTOF1Ptr tof1Constants(const ICalibrationTransformator& t) {
    auto f = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(t.GetFunctionalConstants());
    if (!f) VEXO_THROW(std::runtime_error("hpc polynomial: the spot transformator has no TOF1 functional constants"));
    return f;
}

// The call delivers three constants together; c1 and c2 are dropped.
double mainC0(const TransformatorPtr& t) {
    double c0 = 0.0, c1 = 0.0, c2 = 0.0;
    Utilities::CalibrationTOFUtilities().GetMainCalibConstants(t, c0, c1, c2);
    return c0;
}

}  // namespace

HPCPolynomial::HPCPolynomial() = default;

void HPCPolynomial::SetOrder(unsigned int order) {
    // Orders outside 4 to 19 are pulled to the nearest limit: 2 becomes 4 and 30 becomes 19.
    order_ = std::clamp(order, 4u, 19u);
    // Without this flag a generation sets the order to 6.
    orderSet_ = true;
}

// Gives the deviation at `mass`, or 0 (no correction) outside the stored range or for a vector
// without coefficients. The sum is built from the highest power down: {0, 10, 1, 2, 3} at mass 2
// runs 3, then 3·2 + 2 = 8, then 8·2 + 1 = 17.
double HPCPolynomial::EvaluatePolynomial(const std::vector<double>& polynomial, double mass) {
    if (polynomial.size() < 3) return 0.0;
    if (mass < polynomial[0] - 1e-8 || mass > polynomial[1] + 1e-8) return 0.0;
    double value = 0.0;
    // The test sees i before it is decremented, so the body runs from the last index down to 2 and
    // leaves out the two range entries.
    for (std::size_t i = polynomial.size(); i-- > 2;) value = value * mass + polynomial[i];
    return value;
}

// Before a successful generation the range is 0 to 0 and the coefficients are empty, while `order`
// still reports the current setting.
void HPCPolynomial::GetPolynomial(double& lowestMass, double& highestMass, int& order,
                                  std::vector<double>& coefficients) const {
    lowestMass = polynomial_.size() >= 1 ? polynomial_[0] : 0.0;
    highestMass = polynomial_.size() >= 2 ? polynomial_[1] : 0.0;
    order = static_cast<int>(order_);
    coefficients.clear();
    if (polynomial_.size() > 2) coefficients.assign(polynomial_.begin() + 2, polynomial_.end());
}

void HPCPolynomial::GetC0AndC2(double& c0, double& c2) const {
    c0 = c0_;
    c2 = c2_;
}

// ---------------------------------------------------------------- conversions of TOF2 spots

TransformatorPtr HPCPolynomial::ConvertToTOF1(const ICalibrationTransformator& transformator) {
    const auto f =
        boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF2>(transformator.GetFunctionalConstants());
    const auto p = transformator.GetPhysicalConstants();
    // A null result means that the constants are not of the expected kind; GenerateFromRawLists
    // then carries on as if the spot had no calibrator.
    if (!f || !p) return {};
    return makeCalibrationTransformatorFactory()->createTransformator(
        makeConstantsFunctionalTOF1(f->GetC0(), f->GetC1(), f->GetC2()), p);
}

TransformatorPtr HPCPolynomial::ConvertToTOF1TemperatureCompensation(const ICalibrationTransformator& transformator) {
    const auto functional = transformator.GetFunctionalConstants();
    const auto f = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF2>(functional);
    // Both interfaces are looked up on the same constants object, which has to offer the two
    // together.
    const auto tc = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(functional);
    const auto p = transformator.GetPhysicalConstants();
    if (!f || !tc || !p) return {};
    auto converted = makeCalibrationTransformatorFactory()->createTransformator(
        makeConstantsFunctionalTOF1TemperatureCompensation(f->GetC0(), f->GetC1(), f->GetC2(), tc->GetTemperatures(),
                                                           tc->GetCorrectionFactors(),
                                                           static_cast<int>(tc->GetCompensationMode())),
        p);
    // The factory call above does not receive the measurement mode info, so it is carried over
    // separately.
    converted->SetMeasurementModeInfo(transformator.GetMeasurementModeInfo());
    return converted;
}

// ---------------------------------------------------------------- public generation

void HPCPolynomial::GenerateFromRawLists(ID_DEVICE device, const std::vector<std::vector<double>>& rawLists,
                                         const std::vector<std::vector<double>>& intensityLists,
                                         std::vector<TransformatorPtr>& calibrators,
                                         const std::vector<double>& referenceMasses, double value,
                                         std::string& resultMessage) {
    const std::size_t n = rawLists.size();
    // More calibrators than raw lists are accepted; the surplus ones are not used.
    if (calibrators.size() < n) {
        log_ << "ERROR: Sizes(Cal) do not match !" << '\n';
        fail("listCalib.size() doesn't match listRawValues.size()");
    }
    if (n == 0) {
        log_ << "ERROR: no calibration peaks available !" << '\n';
        fail("no calibration peaks available");
    }
    // Every peak needs its intensity; anything else would be read beyond the lists.
    bool sizesMatch = intensityLists.size() == n;
    // sizesMatch is tested before the index is used, so intensityLists[i] is not read when the
    // outer sizes already differ.
    for (std::size_t i = 0; sizesMatch && i < n; ++i) sizesMatch = intensityLists[i].size() == rawLists[i].size();
    if (!sizesMatch) {
        log_ << "ERROR: Sizes do not match !" << '\n';
        fail("hpc polynomial, data size mismatch");
    }

    std::vector<TransformatorPtr> working(n);
    for (std::size_t i = 0; i < n; ++i) {
        TransformatorPtr t = calibrators[i];
        if (t) {
            const int kind = t->GetTransformatorType();
            // Types 12 and 13 are replaced by their TOF1 forms, since the later steps work on TOF1
            // constants. The replacement is also written into the caller's vector, and it is null
            // when the conversion finds no suitable constants.
            if (kind == 12) {
                t = ConvertToTOF1(*t);
                calibrators[i] = t;
            } else if (kind == 13) {
                t = ConvertToTOF1TemperatureCompensation(*t);
                calibrators[i] = t;
            }
        }
        working[i] = t;
    }

    std::vector<std::vector<double>> massLists(n), sortedIntensities(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!working[i]) continue;
        std::vector<double> masses;
        try {
            working[i]->RawToMass(rawLists[i], masses);
        } catch (const std::exception&) {
            continue;  // the spot keeps no peaks
        }
        // Sorts an index list instead of the masses, so that the intensities can follow in the
        // same order: masses 300, 100, 200 give the order 1, 2, 0. assignPeaks relies on ascending
        // masses for its binary search.
        std::vector<std::size_t> order(masses.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return masses[a] < masses[b]; });
        massLists[i].reserve(order.size());
        sortedIntensities[i].reserve(order.size());
        for (std::size_t k : order) {
            massLists[i].push_back(masses[k]);
            sortedIntensities[i].push_back(intensityLists[i][k]);
        }
    }
    // GeneratePolynomial takes the first and last reference that was hit as the ends of the mass
    // range, so the list must be ascending. The caller's list is left as it is.
    std::vector<double> references(referenceMasses);
    std::sort(references.begin(), references.end());

    std::vector<double> spotErrors;
    std::vector<unsigned int> spotMatchCounts;
    GenerateFromMassListsInternal(device, massLists, sortedIntensities, working, references, value, resultMessage,
                                  spotErrors, spotMatchCounts, true);
}

// ---------------------------------------------------------------- generation proper

void HPCPolynomial::GenerateFromMassListsInternal(ID_DEVICE, const std::vector<std::vector<double>>& massLists,
                                                  const std::vector<std::vector<double>>& intensityLists,
                                                  const std::vector<TransformatorPtr>& calibrators,
                                                  const std::vector<double>& referenceMasses, double,
                                                  std::string& resultMessage, std::vector<double>& spotErrors,
                                                  std::vector<unsigned int>& spotMatchCounts, bool debug) {
    // Cleared first, so that a generation failing in the checks or the fitting steps does not
    // leave the polynomial of an earlier run behind.
    polynomial_.clear();
    checkGenerationInput(massLists, intensityLists, calibrators, referenceMasses);

    // Settings of a generation.
    if (!orderSet_) order_ = 6;
    // These limits are set anew in every generation. The refit tolerance applies unless
    // useSpotToleranceForRefit_ selects the spot tolerance, the peak match tolerance is the half
    // width of the window in assignPeaks, and the three counts below are the minima used for
    // spots, for matches in a spot and for hits on a reference.
    refitTolerance_ = 50.0;
    peakMatchTolerance_ = 0.3;
    minSpotCount_ = 1;
    minMatchesPerSpot_ = 7;
    minHitsPerReference_ = 1;

    std::vector<std::vector<double>> masses(massLists.size());
    std::vector<TransformatorPtr> spots(massLists.size());
    prepareSpots(massLists, calibrators, referenceMasses, masses, spots);

    double c2 = 0.0, c0 = 0.0;
    const std::vector<double> p =
        settlePolynomial(masses, intensityLists, spots, referenceMasses, c2, c0, spotErrors, spotMatchCounts);
    std::vector<double> result;
    // One more pass with the settled c2 and polynomial. It also refills spotErrors and
    // spotMatchCounts, which checkSpotErrors judges below.
    if (GeneratePolynomial(masses, intensityLists, spots, referenceMasses, c2, p, result, spotErrors,
                           spotMatchCounts) != 0) {
        fail("HPC simple recalibration failed");
    }
    c2_ = c2;
    c0_ = c0;
    // Stored before the quality check, so the polynomial can still be read after checkSpotErrors
    // has thrown.
    polynomial_ = result;

    logPolynomial(debug);
    checkSpotErrors(spotErrors, spotMatchCounts, resultMessage);
}

// Checks sizes before contents, as the later steps index the lists in parallel. Single null
// calibrators are allowed and mean a spot without calibration, but at least one must be present,
// and those present must share one type.
void HPCPolynomial::checkGenerationInput(const std::vector<std::vector<double>>& massLists,
                                         const std::vector<std::vector<double>>& intensityLists,
                                         const std::vector<TransformatorPtr>& calibrators,
                                         const std::vector<double>& referenceMasses) {
    const std::size_t n = massLists.size();
    if (n == 0) {
        log_ << "ERROR: Size is 0!" << '\n';
        fail("hpc polynomial, no data");
    }
    bool sizesMatch = intensityLists.size() == n && calibrators.size() == n;
    for (std::size_t i = 0; sizesMatch && i < n; ++i) sizesMatch = intensityLists[i].size() == massLists[i].size();
    if (!sizesMatch) {
        log_ << "ERROR: Sizes do not match !" << '\n';
        fail("hpc polynomial, data size mismatch");
    }
    if (referenceMasses.empty()) {
        log_ << "ERROR: vector of reference masses empty !" << '\n';
        fail("hpc polynomial, no reference mass values");
    }
    const auto first =
        std::find_if(calibrators.begin(), calibrators.end(), [](const TransformatorPtr& t) { return t; });
    if (first == calibrators.end()) {
        log_ << "ERROR: vector of calibrators empty !" << '\n';
        fail("hpc polynomial, no calibrators");
    }
    // Since the loop makes the other types equal to this one, testing the list of valid types once
    // covers them all.
    const int kind = (*first)->GetTransformatorType();
    for (const auto& t : calibrators) {
        if (t && t->GetTransformatorType() != kind) {
            log_ << "ERROR: calib ID do not match !" << '\n';
            fail("hpc polynomial, calib ID doesn't match");
        }
    }
    if (kind != 1 && kind != 8 && kind != 9 && kind != 12 && kind != 13) {
        log_ << "ERROR: calib ID not valid for HPC" << '\n';
        fail("hpc polynomial, calib ID not valid for HPC");
    }
}

// A TOF quadratic transformator per spot, coarsely recalibrated, and the spot's masses through it.
void HPCPolynomial::prepareSpots(const std::vector<std::vector<double>>& massLists,
                                 const std::vector<TransformatorPtr>& calibrators,
                                 const std::vector<double>& referenceMasses, std::vector<std::vector<double>>& masses,
                                 std::vector<TransformatorPtr>& spots) {
    for (std::size_t s = 0; s < massLists.size(); ++s) {
        const TransformatorPtr& t = calibrators[s];
        // The spot's entries stay null and empty, so indexes keep matching the input lists; later
        // steps skip it by the null test.
        if (!t) continue;
        std::vector<double> raws;
        // The raw values are the fixed quantity here: they are recovered through the old
        // transformator and then read again through the new quadratic one.
        t->MassToRaw(massLists[s], raws);
        const auto physical = t->GetPhysicalConstants();
        const auto functional = tof1Constants(*t);
        functional->SetCalibMode(2);
        TransformatorPtr q = makeTransformatorTOFQuadratic(functional, physical);
        q->RawToMass(raws, masses[s]);

        RecalibrationControl control;
        control.SetSpanLimits(100.0, 300.0);
        control.SetTolerance(spotTolerance_);
        control.SetIterations(1, 30.0);
        control.SetReferenceMasses(referenceMasses);
        control.SetSkipShiftCheck(0);
        std::vector<double> copy(masses[s]);
        if (control.RecalibrateTransformator(copy, q) != 1) fail("HPC simple recalibration failed");
        // The recalibration has changed q, so the masses computed above are out of date and are
        // derived from the raw values once more.
        q->RawToMass(raws, masses[s]);
        spots[s] = q;
    }
}

// Alternates the common c2/c0 search with polynomial passes until the polynomial settles.
std::vector<double> HPCPolynomial::settlePolynomial(const std::vector<std::vector<double>>& masses,
                                                    const std::vector<std::vector<double>>& intensityLists,
                                                    const std::vector<TransformatorPtr>& spots,
                                                    const std::vector<double>& referenceMasses, double& c2, double& c0,
                                                    std::vector<double>& spotErrors,
                                                    std::vector<unsigned int>& spotMatchCounts) {
    // Empty at first, which counts as no correction: EvaluatePolynomial gives 0 for it and
    // ReCalibMasses sets no coefficients from it.
    std::vector<double> p;
    // c2 and the polynomial depend on each other: the c2 search corrects masses with the current
    // p, and the passes that refine p hold the c2 found. Hence the two are repeated in turn.
    for (int cycle = 0; cycle < 4; ++cycle) {
        int done = 0;
        // A return of 0 with done = 0 is no failure: c2 is then 0 and the passes go on with that.
        if (FindC2Values(masses, intensityLists, spots, referenceMasses, c2, c0, done, p) != 0) {
            fail("HPC simple recalibration failed");
        }
        log_ << "c2Value = " << c2 << "   c0Value=" << c0 << '\n';
        double d = 1e10;
        // Runs at least 3 and at most 10 passes, and between these limits stops once the change is
        // 0.1 ppm or less. Differences 5, 0.05, 0.04 end after the third pass; 4, 2, 1, 0.08 end
        // after the fourth.
        for (int k = 0; (k < 3 || d > 0.1) && k < 10; ++k) {
            std::vector<double> next;
            if (GeneratePolynomial(masses, intensityLists, spots, referenceMasses, c2, p, next, spotErrors,
                                   spotMatchCounts) != 0) {
                fail("HPC simple recalibration failed");
            }
            // Has to be computed before p is overwritten, since it compares the polynomial used in
            // this pass with the one it produced.
            d = polynomialDifference(p, next);
            log_ << k << "   polyDiff=" << d << '\n';
            p = next;
        }
    }
    return p;
}

// The value table of the correction in ppm and, with `debug`, the polynomial's data.
void HPCPolynomial::logPolynomial(bool debug) {
    if (debug) {
        // 18 significant digits are enough to read the doubles back without loss.
        polynomialData_ << std::setprecision(18);
        polynomialData_ << "c2Value " << c2_ << '\n' << "c0Value " << c0_ << '\n' << "order " << order_ << '\n';
    }
    const double lowest = polynomial_[0];
    const double highest = polynomial_[1];
    auto row = [&](long mass) {
        const double m = static_cast<double>(mass);
        // Turns a deviation in mass units into ppm: 0.005 at mass 1000 is 5 ppm. The cast in the
        // next line cuts off decimals towards zero, so 5.9 is shown as 5.
        const double ppm = m == 0.0 ? 0.0 : EvaluatePolynomial(polynomial_, m) / m * 1e6;
        log_ << std::setw(6) << mass << ' ' << std::setw(10) << static_cast<long>(ppm) << '\n';
    };
    log_ << "########## Start Values ####################" << '\n' << "  mass      value (ppm)" << '\n';
    // Adding 1 before cutting off the decimals keeps the first row inside the range: a lowest mass
    // of 499.6 gives the row 500. The rows that follow lie on multiples of 10 strictly between the
    // limits.
    row(static_cast<long>(lowest + 1.0));
    for (long m = 0; m <= 9990; m += 10) {
        if (static_cast<double>(m) > lowest && static_cast<double>(m) < highest) row(m);
    }
    row(static_cast<long>(highest));
    log_ << "########## End Values ####################" << '\n';

    log_ << "##########  Start of polynom data  ####################" << '\n';
    if (debug) {
        polynomialData_ << "minMass " << polynomial_[0] << '\n' << "maxMass " << polynomial_[1] << '\n';
        for (std::size_t i = 2; i < polynomial_.size(); ++i) {
            polynomialData_ << "c" << (i - 2) << ' ' << polynomial_[i] << '\n';
        }
        log_ << polynomialData_.str();
    }
    log_ << "##########   End of polynom data   ####################" << '\n'
         << "#######################################################" << '\n';
}

// Quality of the last pass: enough spots, and a mean spot error within the limit.
void HPCPolynomial::checkSpotErrors(const std::vector<double>& spotErrors,
                                    const std::vector<unsigned int>& spotMatchCounts, std::string& resultMessage) {
    // Two groups of spots are rated. The mean takes in spots with at least minMatchesPerSpot_
    // matches, while smallest and largest take in those with at least one. Errors 10, 20 and 90
    // with 8, 9 and 2 matches give mean 15, smallest 10 and largest 90, with two passing spots.
    unsigned int passing = 0;
    double sum = 0.0, smallest = 1e10, largest = 0.0;
    for (std::size_t s = 0; s < spotErrors.size(); ++s) {
        if (spotMatchCounts[s] >= minMatchesPerSpot_) {
            ++passing;
            sum += spotErrors[s];
        }
        if (spotMatchCounts[s] != 0) {
            smallest = std::min(smallest, spotErrors[s]);
            largest = std::max(largest, spotErrors[s]);
        }
    }
    const double mean = passing == 0 ? 0.0 : sum / passing;
    log_ << "Error  mean=" << mean << "  min=" << smallest << "  max=" << largest << "  num=" << passing << '\n';
    // Must come before the limit on the mean: with no passing spot the mean is set to 0 and would
    // pass that limit.
    if (passing < minSpotCount_) {
        log_ << "Not enough spots: " << passing << " (" << minSpotCount_ << " required)";
        resultMessage = "Not enough spots !\n";
        fail("not enough spots");
    }
    // Set before the limit is tested, so the figures are also available when the mean turns out
    // too large.
    meanSpotError_ = mean;
    minSpotError_ = smallest;
    maxSpotError_ = largest;
    if (mean > maxMeanSpotError_) {
        log_ << "RMS too large: " << mean << " (" << maxMeanSpotError_ << " required)";
        resultMessage = "RMS too large !\n";
        fail("HPC meanSpotError too large");
    }
    // An empty message stands for success; the two failures above fill it before they throw.
    resultMessage.clear();
}

// Root mean square difference of the two polynomials in ppm, sampled at whole masses inside the
// range of `next`. It is the measure by which settlePolynomial decides whether to go on.
double HPCPolynomial::polynomialDifference(const std::vector<double>& previous, const std::vector<double>& next) const {
    const long first = static_cast<long>(next[0] + 1.0);
    const long end = next[1] <= 1.0 ? 0 : static_cast<long>(next[1] - 1.0);
    // The huge value counts as not settled, so the caller's loop goes on up to its pass limit.
    if (end == 0) return 1e10;
    double sum = 0.0;
    long count = 0;
    for (long mass = first; mass < end; ++mass) {
        const double m = static_cast<double>(mass);
        // `previous` evaluates to 0 outside its own range, so a widened range shows up as a
        // difference. Against the empty polynomial of the very first pass, the result is the size
        // of `next` itself.
        const double d = EvaluatePolynomial(previous, m) / m * 1e6 - EvaluatePolynomial(next, m) / m * 1e6;
        sum += d * d;
        ++count;
    }
    return std::sqrt(sum / static_cast<double>(count));
}

// ---------------------------------------------------------------- steps

void HPCPolynomial::assignPeaks(const std::vector<double>& masses, const std::vector<double>& intensities,
                                const ICalibrationTransformator& transformator,
                                const std::vector<double>& referenceMasses, std::vector<double>& matchedReferences,
                                std::vector<double>& matchedRaws, std::vector<double>& candidates) const {
    matchedReferences.clear();
    matchedRaws.clear();
    candidates.clear();
    std::vector<double> candidateIntensities;
    for (std::size_t i = 0; i < masses.size(); ++i) {
        // Keeps the order of the input, so the candidates are ascending if the masses are.
        if (masses[i] >= lowestMass_ && masses[i] <= highestMass_) {
            candidates.push_back(masses[i]);
            candidateIntensities.push_back(intensities[i]);
        }
    }
    // Picks the strongest peak in the window, not the nearest: for reference 500, a peak at 499.9
    // with intensity 10 loses to one at 500.2 with intensity 40. Nothing marks a peak as used, so
    // two close references can share one. A reference without a peak is left out of both result
    // lists, which stay parallel.
    for (double r : referenceMasses) {
        auto it = std::lower_bound(candidates.begin(), candidates.end(), r - peakMatchTolerance_);
        // Starting from 0 means that a peak needs a positive intensity to be chosen.
        double best = 0.0;
        std::ptrdiff_t choice = -1;
        for (; it != candidates.end() && *it < r + peakMatchTolerance_; ++it) {
            const std::ptrdiff_t k = it - candidates.begin();
            // The distance test is strict, so a peak exactly on the lower edge, which lower_bound
            // still delivers, is turned down.
            if (std::fabs(*it - r) < peakMatchTolerance_ && candidateIntensities[static_cast<std::size_t>(k)] > best) {
                best = candidateIntensities[static_cast<std::size_t>(k)];
                choice = k;
            }
        }
        if (choice >= 0) {
            matchedReferences.push_back(r);
            // Raw values belong to the transformator that produced the masses, so the caller must
            // pass that one and not a recalibrated copy.
            matchedRaws.push_back(transformator.MassToRaw(candidates[static_cast<std::size_t>(choice)]));
        }
    }
}

// Applies the polynomial correction to the masses, recalibrates `transformator` against the
// references with c2 held at `fixedC2`, and returns the matched pairs on the uncorrected mass
// scale. The three result lists run in parallel: mass before, mass after and reference. Returns -1
// if the recalibration fails. With fewer than two masses it returns 0 with empty lists and does
// not recalibrate.
int HPCPolynomial::ReCalibMasses(TransformatorPtr& transformator, const std::vector<double>& masses,
                                 std::vector<double>& massesBefore, std::vector<double>& massesAfter,
                                 std::vector<double>& referencesMatched, const std::vector<double>& referenceMasses,
                                 const std::vector<double>& polynomial, int calibrationMode, double fixedC2) {
    massesBefore.clear();
    massesAfter.clear();
    referencesMatched.clear();
    std::vector<double> m(masses);

    RecalibrationControl control;
    // The same tolerance serves for the recalibration and for collecting the matched pairs below.
    const double tolerance = useSpotToleranceForRefit_ ? spotTolerance_ : refitTolerance_;
    control.SetIterations(1, 30.0);
    control.SetTolerance(tolerance);

    const auto functional = tof1Constants(*transformator);
    functional->SetCalibMode(calibrationMode);
    transformator->SetFunctionalConstants(functional);

    auto correction = makeDefaultCalibrationPolynomialHPC();
    // More than three entries means the two limits plus at least two coefficients. The empty
    // polynomial of the first cycle fails this test and leaves the default correction as it is.
    if (polynomial.size() > 3) {
        correction->SetCoefficients(std::vector<double>(polynomial.begin() + 2, polynomial.end()));
        // Widens the range by 10 on both sides, so that masses slightly beyond the fitted range
        // are still covered: 499 to 3501 becomes 489 to 3511.
        correction->SetMinMass(polynomial[0] - 10.0);
        correction->SetMaxMass(polynomial[1] + 10.0);
    }
    correction->SetC0(functional->GetC0());
    correction->SetC2(functional->GetC2());
    const auto decorated =
        boost::dynamic_pointer_cast<ICalibrationTransformatorHPC>(makeTransformatorHPC(transformator, correction));
    decorated->SetUseHpc(true);
    std::vector<double> corrected;
    decorated->MassesToPreciseMasses(m, corrected);
    m = corrected;

    if (m.size() >= 2) {
        // FindC2Values passes 0 so that the curvature stays visible in the residuals, while
        // GeneratePolynomial passes the common c2 found from them.
        control.SetFixedC2(fixedC2);
        control.SetSkipShiftCheck(1);
        control.SetUseFixedC2(true);
        control.SetReferenceMasses(referenceMasses);
        if (control.RecalibrateTransformator(m, transformator) == 0) {
            log_ << "ERROR: ReCalibMasses failed" << '\n' << control.GetLog() << '\n';
            return -1;
        }
        std::vector<unsigned int> entries;
        std::vector<double> residuals;
        double meanResidual = 0.0;
        control.GetMatchedPairs(tolerance, massesBefore, massesAfter, referencesMatched, entries, residuals,
                                meanResidual);
    }
    // Undoes the correction made above. The deviations seen by the caller are therefore whole ones
    // and not what the polynomial left over, and a polynomial fitted to them replaces the previous
    // one instead of adding to it.
    if (polynomial.size() > 3) {
        std::vector<double> out;
        decorated->PreciseMassesToMasses(massesBefore, out);
        massesBefore = out;
        decorated->PreciseMassesToMasses(massesAfter, out);
        massesAfter = out;
    }
    return 0;
}

// Finds one quadratic term for the spots together. Each usable spot is recalibrated with c2 fixed
// at 0, and its raw deviations are collected over the square root of the reference mass. A
// quadratic through the pooled points gives c2 as its x² coefficient, and spots that fit badly are
// dropped before the next round. `done` becomes 1 when a fit was made; a return of 0 with done = 0
// means that there was too little data.
int HPCPolynomial::FindC2Values(const std::vector<std::vector<double>>& massLists,
                                const std::vector<std::vector<double>>& intensityLists,
                                const std::vector<TransformatorPtr>& transformators,
                                const std::vector<double>& referenceMasses, double& c2, double& c0, int& done,
                                const std::vector<double>& polynomial) {
    c2 = 0.0;
    done = 0;
    struct Entry {
        // One spot's share in the common fit: x is the square root of a reference mass and y the
        // raw distance between the matched peak and that reference. `active` turns false once the
        // spot is dropped.
        double c0 = 0.0;
        std::vector<double> x, y;
        bool active = false;
        double rms = 0.0;
    };
    std::vector<Entry> entries;
    for (std::size_t s = 0; s < transformators.size(); ++s) {
        if (!transformators[s]) continue;
        TransformatorPtr g = cloneShared(transformators[s]);
        std::vector<double> references, raws, candidates;
        assignPeaks(massLists[s], intensityLists[s], *g, referenceMasses, references, raws, candidates);
        // Keeps the calibration the candidate masses were computed with. g changes in
        // TryCalibrateTOF, so the way back to raw values has to go through g0 before g can give
        // the new masses.
        const TransformatorPtr g0 = cloneShared(g);
        bool ok = false;
        try {
            g->SetCalibrationMode(2);
            ok = TryCalibrateTOF(g, 19, raws, references);
        } catch (const std::exception&) {
            ok = false;
        }
        // A spot that cannot be calibrated is passed over, whereas a failure of ReCalibMasses
        // below ends the whole search.
        if (!ok) continue;
        std::vector<double> candidateRaws;
        g0->MassToRaw(candidates, candidateRaws);
        g->RawToMass(candidateRaws, candidates);

        std::vector<double> a, b, c;
        if (ReCalibMasses(g, candidates, a, b, c, referenceMasses, polynomial, 2, 0.0) != 0) {
            log_ << "ERROR: ReCalibMasses failed in FindC2Values " << '\n';
            return -1;
        }
        Entry entry;
        entry.c0 = mainC0(g);
        for (std::size_t j = 0; j < c.size(); ++j) {
            entry.x.push_back(std::sqrt(c[j]));
            // Both masses go through the same recalibrated g, so the difference is the peak's
            // remaining deviation in raw units.
            entry.y.push_back(g->MassToRaw(b[j]) - g->MassToRaw(c[j]));
        }
        // Spots without matches start inactive, which also keeps the division by e.x.size() below
        // away from 0.
        entry.active = !entry.x.empty();
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) return 0;
    // The starting number is kept as the yardstick for how many spots may be lost.
    const std::size_t initial = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.active; }));

    double previousP2 = 0.0;
    double p2 = 0.0;
    for (int iteration = 0; iteration < 10; ++iteration) {
        std::vector<double> xs, ys;
        for (const Entry& e : entries) {
            if (!e.active) continue;
            xs.insert(xs.end(), e.x.begin(), e.x.end());
            ys.insert(ys.end(), e.y.begin(), e.y.end());
        }
        if (xs.size() < 2) {
            c2 = 0.0;
            done = 0;
            return 0;
        }
        std::vector<double> coefficients;
        FitPolynomial(2, xs, ys, coefficients);
        // FitPolynomial sizes the vector to degree + 1 even when the fit fails, so indexes 0 to 2
        // exist.
        const double q0 = coefficients[0], q1 = coefficients[1];
        p2 = coefficients[2];
        double sumC0 = 0.0, sumRms = 0.0;
        std::size_t active = 0;
        for (Entry& e : entries) {
            if (!e.active) continue;
            double s = 0.0;
            for (std::size_t j = 0; j < e.x.size(); ++j) {
                const double r = p2 * e.x[j] * e.x[j] + q1 * e.x[j] + q0 - e.y[j];
                s += r * r;
            }
            e.rms = std::sqrt(s / static_cast<double>(e.x.size()));
            sumC0 += e.c0;
            sumRms += e.rms;
            ++active;
        }
        // The common offset is the mean of the active spots' own offsets plus the constant part of
        // the fit: offsets 10 and 14 with q0 = 0.5 give 12.5.
        c0 = sumC0 / static_cast<double>(active) + q0;
        const double meanRms = sumRms / static_cast<double>(active);
        std::size_t kept = 0;
        for (Entry& e : entries) {
            if (!e.active) continue;
            // Drops spots more than 20 percent worse than the average: RMS values 1, 1 and 4 have
            // mean 2 and limit 2.4, so the third goes. The best spot cannot exceed the mean, so at
            // least one remains.
            if (e.rms > 1.2 * meanRms) {
                e.active = false;
            } else {
                ++kept;
            }
        }
        // Another round needs more than a third of the starting spots, by integer division (10
        // spots need at least 4), and a c2 that still moved by 1e-6 or more. previousP2 starts at
        // 0, so a first c2 close to 0 ends the search at once.
        const bool goOn = kept > initial / 3 && std::fabs(p2 - previousP2) >= 1e-6;
        previousP2 = p2;
        if (!goOn) break;
    }
    c2 = p2;
    done = 1;
    return 0;
}

// One polynomial pass. Each spot is recalibrated on its clone g with the common c2 held, and the
// deviations of the matched peaks from the different spots are pooled and fitted over mass.
// `polynomial` is the correction used while matching, and `newPolynomial` receives the limits and
// the new coefficients. Returns -1 if a recalibration fails or the pool is too small. The callers
// must not pass the same vector for both polynomials, as the old one is read while the new one is
// built.
int HPCPolynomial::GeneratePolynomial(const std::vector<std::vector<double>>& massLists,
                                      const std::vector<std::vector<double>>& intensityLists,
                                      const std::vector<TransformatorPtr>& transformators,
                                      const std::vector<double>& referenceMasses, const double& c2,
                                      const std::vector<double>& polynomial, std::vector<double>& newPolynomial,
                                      std::vector<double>& spotErrors, std::vector<unsigned int>& spotMatchCounts) {
    // Sized for the full spot list, so a spot without transformator keeps error 0 and count 0 at
    // its own index.
    spotErrors.assign(transformators.size(), 0.0);
    spotMatchCounts.assign(transformators.size(), 0u);
    std::vector<double> poolReferences, poolDeviations;
    double sum1 = 0.0, sum2 = 0.0, sum3 = 0.0;
    unsigned long total = 0;
    for (std::size_t s = 0; s < transformators.size(); ++s) {
        if (!transformators[s]) continue;
        TransformatorPtr g = cloneShared(transformators[s]);
        std::vector<double> references, raws, candidates;
        assignPeaks(massLists[s], intensityLists[s], *g, referenceMasses, references, raws, candidates);
        const TransformatorPtr g0 = cloneShared(g);
        g->SetCalibrationMode(2);
        std::vector<double> candidateRaws;
        g0->MassToRaw(candidates, candidateRaws);
        g->RawToMass(candidateRaws, candidates);

        std::vector<double> a, b, c;
        if (ReCalibMasses(g, candidates, a, b, c, referenceMasses, polynomial, 2, c2) != 0) {
            log_ << "ERROR: ReCalibMasses failed in GeneratePolynomial" << '\n';
            return -1;
        }
        double spotSum = 0.0;
        unsigned int count = 0;
        for (std::size_t j = 0; j < c.size(); ++j) {
            const double r = c[j];
            poolReferences.push_back(r);
            poolDeviations.push_back(b[j] - r);
            // The ppm values divide by r, so very small references are kept out of the statistics
            // although they stay in the pool.
            if (r > 1.0) {
                ++count;
                const double after = (b[j] - r) / r * 1e6;
                const double before = (a[j] - r) / r * 1e6;
                // The three errors compare the mass before recalibration, after it, and after it
                // with the current polynomial taken off. For r = 1000, a = 1000.010, b = 1000.004
                // and a polynomial value of 0.003 they are 10, 4 and 1 ppm.
                const double remaining = (b[j] - r - EvaluatePolynomial(polynomial, r)) / r * 1e6;
                spotSum += after * after;
                sum1 += before * before;
                sum3 += remaining * remaining;
            }
        }
        // The spot error is the RMS of the `after` values, so the polynomial's share is not
        // subtracted from it.
        if (count != 0) spotErrors[s] = std::sqrt(spotSum / count);
        spotMatchCounts[s] = count;
        sum2 += spotSum;
        total += count;
    }
    if (total == 0) {
        log_ << " Sumerror1=" << sum1 << "  Sumerror2=" << sum2 << "   Sumerror3=" << sum3 << ' ';
    } else {
        const double n = static_cast<double>(total);
        log_ << " Sumerror1=" << std::sqrt(sum1 / n) << "  Sumerror2=" << std::sqrt(sum2 / n)
             << "   Sumerror3=" << std::sqrt(sum3 / n) << ' ';
    }

    double oldMin = 0.0, oldMax = 0.0;
    if (!poolReferences.empty()) {
        const auto [lo, hi] = std::minmax_element(poolReferences.begin(), poolReferences.end());
        oldMin = *lo;
        oldMax = *hi;
    }
    log_ << "old min,max=" << oldMin << " " << oldMax << " ";
    std::vector<unsigned int> hits(referenceMasses.size(), 0u);
    for (double v : poolReferences) {
        std::size_t index = 0;
        for (std::size_t i = 0; i < referenceMasses.size(); ++i) {
            // If several references lie within 0.2 of the value, the last one gets the hit.
            if (std::fabs(referenceMasses[i] - v) < 0.2) index = i;
        }
        ++hits[index];
    }
    std::size_t first = 0, last = 0;
    bool found = false;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        // The range runs from the first to the last reference with enough hits; weaker references
        // between them do not narrow it.
        if (hits[i] >= minHitsPerReference_) {
            if (!found) first = i;
            last = i;
            found = true;
        }
    }
    // A margin of 1 keeps the end references inside the strict comparison below: references from
    // 500 to 3500 give the range 499 to 3501.
    const double lower = referenceMasses[first] - 1.0;
    const double upper = referenceMasses[last] + 1.0;
    log_ << "new min,max=" << lower << " " << upper << " ";

    std::vector<double> xs, ys;
    for (std::size_t j = 0; j < poolReferences.size(); ++j) {
        if (poolReferences[j] > lower && poolReferences[j] < upper) {
            xs.push_back(poolReferences[j]);
            ys.push_back(poolDeviations[j]);
        }
    }
    log_ << "Len=" << poolReferences.size() << "  uLen=" << xs.size() << " ";
    // An empty pool ends here as well. settlePolynomial and the final pass turn the -1 into an
    // exception.
    if (xs.size() + 1 < order_) return -1;
    std::vector<double> coefficients;
    FitPolynomial(order_, xs, ys, coefficients);
    newPolynomial.clear();
    // The limits go in front of the coefficients, as EvaluatePolynomial and ReCalibMasses expect
    // them there.
    newPolynomial.push_back(lower);
    newPolynomial.push_back(upper);
    newPolynomial.insert(newPolynomial.end(), coefficients.begin(), coefficients.end());
    return 0;
}

// Turns an exception from preparing the data or from the calibrator into false, so that
// FindC2Values can pass over the spot and carry on with the others.
bool HPCPolynomial::TryCalibrateTOF(const TransformatorPtr& transformator, int modeId,
                                    const std::vector<double>& rawValues, const std::vector<double>& referenceMasses) {
    try {
        const auto data = makeCalibrationDataTOF();
        data->SetRawValues(rawValues);
        data->SetReferenceMasses(referenceMasses);
        data->SetFunctionalConstants(
            boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(transformator->GetFunctionalConstants()));
        data->SetPhysicalConstants(
            boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalTOF>(transformator->GetPhysicalConstants()));
        createCalibrator(*transformator)->Calibrate(data, makeCalibrationMode(modeId));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Least squares fit with the constant term first. The result has degree + 1 entries in every case
// and holds zeros if the solver does not report success, so callers can index it without a size
// test.
void HPCPolynomial::FitPolynomial(unsigned int degree, const std::vector<double>& x, const std::vector<double>& y,
                                  std::vector<double>& coefficients) {
    coefficients.assign(degree + 1, 0.0);
    // Fewer points than coefficients cannot be fitted; the zeros stay as for any failed fit.
    if (x.empty() || x.size() < degree + 1) return;
    math::PolyFitAdvanced fit;
    fit.Set_Data(x, y, degree);
    if (fit.EvalCoefficients() == 1) {
        std::vector<double> a;
        fit.Get_Coefficients(a);
        // Both bounds are needed: the solver's vector may be shorter or longer than the result,
        // and missing entries stay 0.
        for (std::size_t i = 0; i < a.size() && i <= degree; ++i) coefficients[i] = a[i];
    }
}

}  // namespace vexo::calibration
