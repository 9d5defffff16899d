/*
 * Calibrates the relation between scan number and 1/K0 of a trapped ion mobility device with
 * reference ions of known collision cross section. LcmsMobilityCalibration works on a list of
 * frames: it checks the calibrant block, picks the transformators of a frame in its middle and
 * passes them, with the summed frame, to a MobilityCalibration that it configures itself. That
 * class sums one mobilogram per reference ion, takes the centroid of the highest peak and fits the
 * accepted centroids to the 1/K0 values computed from the cross sections. After a successful fit
 * the new transformator goes into the output frames. In both classes setParameters() has to run
 * before process().
 */
#include "vexo/algorithm/lcms-calibration/lcms-mobility-calibration.hpp"

#include "vexo/algorithm/lcms-cluster-splitting/minmax_cluster_splitting.hpp"
#include "vexo/algorithm/process-frames/mobilogram_analysis.hpp"
#include "vexo/calibration/tims/mobility_fit.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/parameters/constraints.hpp"
#include "vexo/nupf/vocabulary/algorithm_callback.hpp"
#include "vexo/nupf/vocabulary/processing_event.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace vexo::algorithm {

namespace tims = calibration::tims;

namespace {

// Upper end of the tolerance range, so the range constraint in effect only rules out negative
// values.
constexpr double kLargest = std::numeric_limits<double>::max();
/// Mason–Schamp: 1/K0 = CCS · √(μ T) / (z · this), CCS in Å², μ in Da, T in K.
constexpr double kMasonSchampFactor = 18509.863216340458;
constexpr std::size_t kMinimalPeakWidth = 10;
// Counted with both ends of the peak included: a peak from scan 20 to scan 30 covers exactly 11
// scans and passes only if none of them is zero.
constexpr std::size_t kMinimalNonZeroScans = 11;

// Plugs the min-max splitting into the analysis as its way of finding valleys. The lambda captures
// nothing, so the analysis can outlive this function and be kept in a static.
MobilogramAnalysis makeMobilogramAnalysis() {
    return MobilogramAnalysis([](const std::vector<utils::CharacteristicPoint>& points, std::size_t first,
                                 std::size_t last, double splitFactor, double minDepth, std::size_t minWidth,
                                 std::vector<std::size_t>& valleys) {
        MinMaxClusterSplitting::splitRecursively(points, first, last, splitFactor, minDepth, minWidth, valleys);
    });
}

/// Intensity-weighted centre of the part of the peak at or above half its height around the apex.
double centroidAround(const std::vector<int>& mobilogram, std::size_t apex, double height) {
    // With intensities 2, 6, 10, 8, 4 and the apex at scan 2, half is 5. Scans 1, 2 and 3 count,
    // and the centre is (6 + 20 + 24) / 24 = 2.08.
    const double half = height * 0.5;
    double weighted = 0.0;
    double sum = 0.0;
    // Walks down from the apex, which is counted here, to scan 0. The decrement inside the
    // condition ends the loop after scan 0 without an unsigned index wrapping around.
    for (std::size_t s = apex + 1; s-- > 0;) {
        if (mobilogram[s] < half) break;
        weighted += static_cast<double>(s) * mobilogram[s];
        sum += mobilogram[s];
    }
    // Starts one past the apex, so that the apex is not weighted twice. Both walks stop at the
    // first scan below half, which keeps a second peak behind a dip out of the centre.
    for (std::size_t s = apex + 1; s < mobilogram.size(); ++s) {
        if (mobilogram[s] < half) break;
        weighted += static_cast<double>(s) * mobilogram[s];
        sum += mobilogram[s];
    }
    // The sum must not be zero. It is positive when height is the positive intensity found at the
    // apex, because the apex then passes its own half-height test.
    return weighted / sum;
}

/// The unchanged copy that stands in for a fit that could not be made.
MobilityTransformatorPtr copyOf(const tims::ITransformator& old) {
    // The cast to a reference throws std::bad_cast for another kind of transformator. process()
    // turns away other strategies before it can get here.
    const auto& linear = dynamic_cast<const tims::ILinearVoltageRampBasedTransformator&>(old);
    return MobilityTransformatorPtr(tims::makeLinearVoltageRampBasedTransformator(
                                        linear.getVoltageRamp(), linear.getTransitTime(), linear.getCoefficients())
                                        .release());
}

// Holds the declarations that both classes share. The names have to stay the same for both,
// because LcmsMobilityCalibration::configure() passes its values on by name.
void addCommonParameters(nupf::ParameterSet& set) {
    set.addParameter("rawMassTolerance", "m/z tolerance for matching uncalibrated peaks", boost::any(0.05), true,
                     std::make_shared<nupf::RangeConstraint<double>>(0.0, kLargest));
    set.addParameter("rawMassToleranceUnit", "m/z tolerance unit", boost::any(ToleranceUnit::kDaText), true, nullptr);
    set.addParameter("refMZ", "vector with m/z of reference peaks", boost::any(std::vector<double>()), true, nullptr);
    set.addParameter("refCCS", "vector with ccs of reference peaks", boost::any(std::vector<double>()), true, nullptr);
    set.addParameter("relativeOneOverK0Tolerance", "allowed relative deviation before calibration", boost::any(0.1),
                     true, nullptr);
    set.addParameter("refCharge", "vector with charge of reference peaks", boost::any(std::vector<int>()), true,
                     nullptr);
}

}  // namespace

// ---- MobilityCalibration

MobilityCalibration::MobilityCalibration()
    : massTolerance_(std::numeric_limits<double>::quiet_NaN()),
      logger_(logging::Logger::getLogger("vexo.algorithm.MobilityCalibration")) {}

// The threshold is declared here and not with the common parameters because the defaults differ:
// 5000 for this class, 0 for LcmsMobilityCalibration. When the latter drives the calibration, its
// own value replaces the 5000.
void MobilityCalibration::declareParameters(nupf::ParameterSet& set) {
    addCommonParameters(set);
    set.addParameter("intensityThreshold", "minimal intensity of a calibrant", boost::any(5000.0), false, nullptr);
    set.addParameter("temperature", "temperature of the gas in the ion mobility trap", boost::any(305.0), false,
                     nullptr);
    set.addParameter("molWeightOfGas", "molecular weight of the buffer gas", boost::any(28.0134), false, nullptr);
}

void MobilityCalibration::setParameters(const nupf::IParameterSet& set) {
    massTolerance_ = set.getParameterValue<double>("rawMassTolerance");
    unit_ = ToleranceUnit::fromString(set.getParameterValue<std::string>("rawMassToleranceUnit"));
    refMZ_ = set.getParameterValue<std::vector<double>>("refMZ");
    refCCS_ = set.getParameterValue<std::vector<double>>("refCCS");
    refCharge_ = set.getParameterValue<std::vector<int>>("refCharge");
    relativeOneOverK0Tolerance_ = set.getParameterValue<double>("relativeOneOverK0Tolerance");
    intensityThreshold_ = set.getParameterValue<double>("intensityThreshold");
    temperature_ = set.getParameterValue<double>("temperature");
    molWeightOfGas_ = set.getParameterValue<double>("molWeightOfGas");
    // Fixed here and not open to the user: process() does not try a fit with fewer than two
    // accepted peaks.
    minimalNumberOfCalibrants_ = 2;
}

// Computes the expected 1/K0 per entry of refCCS_, in the same order. For m/z 622, charge 1 and a
// CCS of 203 with the default gas and temperature, the reduced mass is 26.81 and the result is
// about 0.992. Entries without a usable result stay in the list as NaN, zero or a negative number,
// so that the indices still match refMZ_; findMobilogramPeaks() sorts them out.
std::vector<double> MobilityCalibration::referenceOneOverK0() const {
    std::vector<double> out;
    out.reserve(refCCS_.size());
    for (std::size_t i = 0; i < refCCS_.size(); ++i) {
        // The sign of the charge is dropped, so negative ions get a positive 1/K0. A charge list
        // that is too short counts as charge 0, and charge 0 ends in 0 / 0 below, that is NaN.
        const double z = std::abs(static_cast<double>(i < refCharge_.size() ? refCharge_[i] : 0));
        // The ion mass is taken simply as charge times m/z. A missing m/z gives mass 0 and, with a
        // charge other than 0 and a positive CCS, a 1/K0 of 0.
        const double mass = z * (i < refMZ_.size() ? refMZ_[i] : 0.0);
        const double reduced = molWeightOfGas_ * mass / (molWeightOfGas_ + mass);
        // The inner quotient is K0 itself, which is then inverted. A CCS of 0 makes the quotient
        // infinite and the result 0.
        out.push_back(1.0 / (z * kMasonSchampFactor / (std::sqrt(reduced * temperature_) * refCCS_[i])));
    }
    return out;
}

// Turns the m/z tolerance around the reference masses into index ranges of the summed frame.
// Window i belongs to refMZ_[i]; the mobilograms and the keys of the found peaks rely on this
// order.
std::vector<IndexWindowList> MobilityCalibration::calibrantWindows(const TrafoPtr& massTransformator) const {
    std::vector<IndexWindowList> windows;
    for (double m : refMZ_) {
        // The tolerance is made absolute for this mass first, since the unit may be a relative
        // one. With 0.05 Da, m/z 622 is searched from 621.95 to 622.05.
        const double c = absoluteToleranceForMass(m, MassTolerance{unit_, massTolerance_});
        windows.push_back({{static_cast<int>(massTransformator->MassToDIndex(m - c))},
                           {static_cast<int>(massTransformator->MassToDIndex(m + c))},
                           0});
    }
    return windows;
}

// Looks for the highest peak in one mobilogram and tests its intensity, its number of non-zero
// scans and its distance from the reference, in this order. A lower peak is not tried when the
// highest one fails. The reference must be finite and positive, which the caller checks, because
// the deviation is divided by it. peak is written only when the result is true.
bool MobilityCalibration::acceptPeak(std::size_t calibrant, const std::vector<int>& mobilogram, double reference,
                                     const tims::ITransformator& oldTransformator, MobilityPeak& peak) const {
    // Built on the first call and then reused by all instances, which works because it holds no
    // settings of a particular calibration.
    static const MobilogramAnalysis analysis = makeMobilogramAnalysis();
    std::vector<int> scans(mobilogram.size());
    // The axis is the plain scan number, so positions reported by the analysis can be used
    // directly as indices into the mobilogram.
    for (std::size_t s = 0; s < scans.size(); ++s) scans[s] = static_cast<int>(s);
    std::vector<MobilogramPeak<int, int>> found;
    analysis.analyzeMobilogram(scans, mobilogram, kMinimalPeakWidth, found);
    if (found.empty()) return false;
    const MobilogramPeak<int, int>* best = &found.front();
    for (const auto& p : found) {
        // The strict comparison keeps the first of several peaks with equal intensity.
        if (p.apexIntensity > best->apexIntensity) best = &p;
    }
    // An intensity equal to the threshold is rejected too. With the threshold at 0 the peak still
    // needs a positive apex.
    if (!(best->apexIntensity > intensityThreshold_)) return false;
    std::size_t nonZero = 0;
    for (int s = best->begin; s <= best->end; ++s) nonZero += mobilogram[static_cast<std::size_t>(s)] > 0 ? 1 : 0;
    if (nonZero < kMinimalNonZeroScans) return false;
    const double height = best->apexIntensity;
    // The centroid is a fractional scan number, finer than the apex position. It is the value that
    // later enters the fit.
    const double centroid = centroidAround(mobilogram, static_cast<std::size_t>(best->apexPosition), height);
    const double k = oldTransformator.scanNumberToOneOverK0(centroid);
    // The old transformator only serves to judge whether the peak is plausible. With a tolerance
    // of 0.1 and a reference of 1.0, a measured 0.95 is kept and 0.85 is dropped.
    if (std::abs(k - reference) / reference > relativeOneOverK0Tolerance_) {
        VEXO_LOG_TRACE(logger_) << "Calibrant " << calibrant << ": 1/k0 " << k << " too far from reference "
                                << reference;
        return false;
    }
    peak = {height, centroid, k};
    return true;
}

// Returns the accepted peaks keyed by the index of their reference ion. Ions without an acceptable
// peak have no entry, so the indices can have gaps and must not be read as a running number.
MobilityPeaks MobilityCalibration::findMobilogramPeaks(const DataFrame<int, int>& summed,
                                                       const tims::ITransformator& oldTransformator,
                                                       const TrafoPtr& massTransformator) const {
    const std::vector<IndexWindowList> windows = calibrantWindows(massTransformator);
    // One row per window and one zeroed counter per scan; summing the windows then fills all rows
    // in a single call.
    std::vector<std::vector<int>> mobilograms(windows.size(), std::vector<int>(summed.numScans(), 0));
    summed.sumIndexWindowsPerScan(mobilograms, windows);
    const std::vector<double> references = referenceOneOverK0();
    MobilityPeaks peaks;
    for (std::size_t i = 0; i < mobilograms.size(); ++i) {
        // refCCS_ may be shorter than refMZ_. The surplus masses get NaN here and are skipped by
        // the check below.
        const double reference = i < references.size() ? references[i] : std::numeric_limits<double>::quiet_NaN();
        // A charge of 0 or a CCS that is not positive gives no 1/K0 a peak could be held against.
        if (!std::isfinite(reference) || reference <= 0.0) {
            VEXO_LOG_WARN(logger_) << "Mobility calibrant " << i << " (m/z " << refMZ_[i]
                                   << ") has no usable reference 1/K0; it is not searched.";
            continue;
        }
        MobilityPeak peak;
        if (acceptPeak(i, mobilograms[i], reference, oldTransformator, peak)) peaks.emplace(i, peak);
    }
    return peaks;
}

// Fills the report for a fit that has been made. The list gets one entry per reference, found or
// not, and only those with a peak receive a measurement. The keys of peaks must be valid indices
// into referenceOneOverK0.
void MobilityCalibration::fillCharacteristics(CalibrationCharacteristicsMobility& characteristics,
                                              const MobilityPeaks& peaks, const tims::ITransformator& oldTransformator,
                                              const tims::ITransformator& newTransformator,
                                              const std::vector<double>& referenceOneOverK0) const {
    characteristics.successfulCalibration = true;
    std::vector<MobilityCalibrant> calibrants;
    for (std::size_t i = 0; i < referenceOneOverK0.size(); ++i) {
        MobilityCalibrant c;
        c.refPeakOneOverK0 = referenceOneOverK0[i];
        c.refPeakMZ = i < refMZ_.size() ? refMZ_[i] : 0.0;
        c.refPeakCharge = i < refCharge_.size() ? refCharge_[i] : 0;
        calibrants.push_back(c);
    }
    std::vector<double> references, centroids;
    for (const auto& [i, peak] : peaks) {
        // The same centroid is converted with the old and the new transformator, so the report
        // shows the 1/K0 before and after calibration for one measured position.
        calibrants.at(i).measurement =
            MobilityCalibrant::Measurement{oldTransformator.scanNumberToOneOverK0(peak.centroid),
                                           newTransformator.scanNumberToOneOverK0(peak.centroid), peak.height};
        references.push_back(referenceOneOverK0[i]);
        centroids.push_back(peak.centroid);
    }
    std::vector<double> measured;
    for (double s : centroids) measured.push_back(newTransformator.scanNumberToOneOverK0(s));
    // The deviation compares both lists entry by entry, so they are filled in the same order. If
    // no value comes back, the field keeps what it held before.
    if (const auto sd = tims::calcStdDevOok0(newTransformator, references, measured)) {
        characteristics.standardDeviation = *sd;
    }
    characteristics.calibrants = std::move(calibrants);
}

// Records the reason and reports it at once if a callback is set. It touches neither the success
// flag nor the transformator; the caller has to return by itself.
void MobilityCalibration::fail(MobilityCalibrationErrorCode code,
                               CalibrationCharacteristicsMobility& characteristics) const {
    characteristics.processingEvents.push_back(code);
    if (callback != nullptr) callback->reportEvent(nupf::ProcessingEvent(mobilityCalibrationErrorToString(code), ""));
}

// Has three outcomes. With an unsupported strategy or too few calibrants, newTransformator is left
// as it was and an error code is recorded. After a fit it holds the new transformator. If the fit
// rejects its input, it holds a copy of the old one and the success flag is false. Other
// exceptions pass through to the caller.
void MobilityCalibration::process(const DataFrame<int, int>& summed, const TrafoPtr& massTransformator,
                                  const tims::ITransformator& oldTransformator,
                                  CalibrationCharacteristicsMobility& characteristics,
                                  MobilityTransformatorPtr& newTransformator) {
    // This has to come first, because both the trace output and copyOf() cast to the linear
    // voltage ramp type.
    if (oldTransformator.getStrategy() != tims::LinearVoltageRampStrategy) {
        fail(MobilityCalibrationErrorCode::UnsupportedCalibrationStrategy, characteristics);
        return;
    }
    const std::vector<double> references = referenceOneOverK0();
    const MobilityPeaks peaks = findMobilogramPeaks(summed, oldTransformator, massTransformator);
    VEXO_LOG_DEBUG(logger_) << "Found " << peaks.size() << " mobilogram peaks for frame.";
    if (logger_.isEnabled(logging::Level::TRACE)) {
        for (const auto& [i, peak] : peaks) {
            VEXO_LOG_TRACE(logger_) << i << ": " << refCCS_[i] << " CCS, " << references[i] << " 1/k0: "
                                    << " MobilityPeak 1/k0 = " << peak.oneOverK0;
        }
    }
    if (peaks.size() < minimalNumberOfCalibrants_) {
        VEXO_LOG_TRACE(logger_) << "tims calibration not possible, not enough (>=" << minimalNumberOfCalibrants_
                                << ") calibrants found";
        fail(MobilityCalibrationErrorCode::NotEnoughCalibrants, characteristics);
        return;
    }
    try {
        // The two lists run in parallel: equal positions belong to the same calibrant. Ions
        // without a peak are left out of both.
        std::vector<double> fitReferences, scans;
        for (const auto& [i, peak] : peaks) {
            fitReferences.push_back(references[i]);
            scans.push_back(peak.centroid);
        }
        MobilityTransformatorPtr fitted(
            tims::calibrateVoltageBasedLinear(oldTransformator, fitReferences, scans).release());
        // The report is filled before the result is handed over, so an exception on the way leaves
        // newTransformator to the handlers below.
        fillCharacteristics(characteristics, peaks, oldTransformator, *fitted, references);
        newTransformator = fitted;
        if (logger_.isEnabled(logging::Level::TRACE)) {
            const auto c = dynamic_cast<const tims::ILinearVoltageRampBasedTransformator&>(*fitted).getCoefficients();
            VEXO_LOG_TRACE(logger_) << "New transformator: c0 = " << c.at(0) << ", c1 = " << c.at(1)
                                    << ", vmin = " << c.at(2) << ", vmax = " << c.at(3);
        }
    } catch (const tims::WeirdInputData& e) {
        VEXO_LOG_DEBUG(logger_) << "tims calibration not possible, " << e.what();
        newTransformator = copyOf(oldTransformator);
        // Needed because fillCharacteristics() sets the flag as its first step and may already
        // have run when the exception arrives.
        characteristics.successfulCalibration = false;
    } catch (const std::invalid_argument& e) {
        VEXO_LOG_DEBUG(logger_) << "tims calibration not possible, " << e.what();
        newTransformator = copyOf(oldTransformator);
        characteristics.successfulCalibration = false;
    }
}

// ---- LcmsMobilityCalibration

LcmsMobilityCalibration::LcmsMobilityCalibration()
    : logger_(logging::Logger::getLogger("vexo.algorithm.LcmsMobilityCalibration")) {}

void LcmsMobilityCalibration::declareParameters(nupf::ParameterSet& set) {
    addCommonParameters(set);
    set.addParameter("intensityThreshold", "minimal intensity of a calibrant", boost::any(0.0), false, nullptr);
    set.addParameter("minNumConsecutiveFrames",
                     "must have at least this many frames with calibrants in it to actually do the calibration",
                     boost::any(3), false,
                     std::make_shared<nupf::RangeConstraint<int>>(0, std::numeric_limits<int>::max()));
    set.addParameter("temperature", "temperature of the gas in the ion mobility trap in K", boost::any(305.0), false,
                     nullptr);
    set.addParameter("molWeightOfGas", "molecular weight of the buffer gas (default N2)", boost::any(28.0134), false,
                     nullptr);
}

void LcmsMobilityCalibration::setParameters(const nupf::IParameterSet& set) {
    massTolerance_ = set.getParameterValue<double>("rawMassTolerance");
    massToleranceUnit_ = set.getParameterValue<std::string>("rawMassToleranceUnit");
    refMZ_ = set.getParameterValue<std::vector<double>>("refMZ");
    refCCS_ = set.getParameterValue<std::vector<double>>("refCCS");
    relativeOneOverK0Tolerance_ = set.getParameterValue<double>("relativeOneOverK0Tolerance");
    refCharge_ = set.getParameterValue<std::vector<int>>("refCharge");
    intensityThreshold_ = set.getParameterValue<double>("intensityThreshold");
    // The declared range starts at 0, so the conversion to an unsigned type keeps the value.
    minNumConsecutiveFrames_ = static_cast<std::uint64_t>(set.getParameterValue<int>("minNumConsecutiveFrames"));
    temperature_ = set.getParameterValue<double>("temperature");
    molWeightOfGas_ = set.getParameterValue<double>("molWeightOfGas");
}

// Compares with the first frame only, which is enough because equality carries over. The list must
// not be empty. Identical pointers, and two missing transformators, count as equal before the
// costlier comparison by value.
bool LcmsMobilityCalibration::sameMobilityTransformators(const std::vector<io::nupf::ScanMetaData>& frames) const {
    const auto& first = frames.front().mobilityTransformator;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const auto& t = frames[i].mobilityTransformator;
        if (t == first) continue;
        // A frame without a transformator differs from one with a transformator.
        if (!t || !first || !(*t == *first)) return false;
    }
    return true;
}

// Declares the full parameter set of the inner class first and then overwrites its defaults with
// the values held here. A parameter added to MobilityCalibration needs a line here as well,
// otherwise it runs with its default.
void LcmsMobilityCalibration::configure(MobilityCalibration& calibration) const {
    nupf::ParameterSet set("");
    MobilityCalibration::declareParameters(set);
    set.setParameterValue("rawMassTolerance", massTolerance_);
    set.setParameterValue("rawMassToleranceUnit", massToleranceUnit_);
    set.setParameterValue("refMZ", refMZ_);
    set.setParameterValue("refCCS", refCCS_);
    set.setParameterValue("relativeOneOverK0Tolerance", relativeOneOverK0Tolerance_);
    set.setParameterValue("refCharge", refCharge_);
    set.setParameterValue("intensityThreshold", intensityThreshold_);
    set.setParameterValue("temperature", temperature_);
    set.setParameterValue("molWeightOfGas", molWeightOfGas_);
    calibration.setParameters(set);
    // Lets the inner class report its own failures to the same receiver.
    calibration.callback = callback;
}

// Checks the input, calibrates with the transformators of one frame and applies the result to the
// whole list. in and out may be the same object. Unusable input such as an empty block or missing
// transformators throws std::invalid_argument, whereas data that merely cannot be calibrated is
// recorded in characteristics.
void LcmsMobilityCalibration::process(const DataFrame<int, int>& summed, const ClosedInterval<int>& block,
                                      const std::vector<io::nupf::ScanMetaData>& in,
                                      std::vector<io::nupf::ScanMetaData>& out,
                                      CalibrationCharacteristicsMobility& characteristics) {
    if (in.empty()) return;
    // Whatever fails below, a separate output holds the input's (old) transformators.
    if (&out != &in) out = in;
    VEXO_LOG_DEBUG(logger_) << "Mobility calibrant index region: [" << block.lower << "," << block.upper << "]";
    // The summed frame has a single scan axis, and its scans can be converted to 1/K0 only if all
    // frames share one relation. For the same reason one new transformator can later serve all of
    // them.
    if (in.size() > 1 && !sameMobilityTransformators(in)) {
        VEXO_LOG_WARN(logger_) << "There are different transformators for the input frames. Will not do the mobility "
                                  "calibration.";
        characteristics.successfulCalibration = false;
        characteristics.processingEvents.push_back(MobilityCalibrationErrorCode::MultipleMobilityTrafosUnsupported);
        return;
    }
    if (block.lower == block.upper) {
        VEXO_LOG_ERROR(logger_) << "Empty calibrant range!";
        VEXO_THROW(std::invalid_argument("Empty calibrant range!"));
    }
    const auto d = static_cast<std::uint64_t>(block.upper - block.lower);
    if (d < minNumConsecutiveFrames_) {
        VEXO_LOG_WARN(logger_) << "Calibrant range smaller than minimalConsecutiveFrames parameter.";
        characteristics.successfulCalibration = false;
        characteristics.processingEvents.push_back(MobilityCalibrationErrorCode::CalibrantRegionTooSmall);
        return;
    }
    // Adds half the length, rounded up, to the lower end. For [10,14] d is 4, 2.5 is cut to 2 and
    // m is 12; for [10,13] d is 3 and m is again 12.
    const auto m =
        static_cast<std::uint64_t>(block.lower) + static_cast<std::uint64_t>(static_cast<double>(d) * 0.5 + 0.5);
    if (m >= in.size()) {
        std::ostringstream text;
        text << "FrameMetaData input object too small: " << in.size() << " frames.";
        VEXO_LOG_ERROR(logger_) << text.str();
        VEXO_THROW(std::invalid_argument(text.str()));
    }
    // A reference into the input, which may also be the output. It is last used before the
    // transformators are replaced below.
    const io::nupf::ScanMetaData& chosen = in[m];
    if (!chosen.mzTransformator || !chosen.mobilityTransformator) {
        VEXO_THROW(std::invalid_argument("FrameMetaData without transformators at index " + std::to_string(m)));
    }
    // The block is closed: it ends with the frame `upper`, the last calibration spectrum.
    characteristics.calibrantRtRangeStart = in.at(static_cast<std::size_t>(block.lower)).retentionTime;
    // The check on m does not cover the upper end. With 13 frames and the block [10,14], m is 12
    // and passes, but at() throws std::out_of_range for index 14.
    characteristics.calibrantRtRangeEnd = in.at(static_cast<std::size_t>(block.upper)).retentionTime;
    VEXO_LOG_DEBUG(logger_) << "Mobility calibrant RT region: [" << characteristics.calibrantRtRangeStart << ","
                            << characteristics.calibrantRtRangeEnd << "] s, using trafos @ " << chosen.retentionTime
                            << " s (idx = " << m << ")";
    // Created anew for this call, so no settings carry over from an earlier one.
    MobilityCalibration calibration;
    configure(calibration);
    VEXO_LOG_TRACE(logger_) << "Starting MobilityCalibration::process(...)";
    MobilityTransformatorPtr fitted;
    calibration.process(summed, chosen.mzTransformator, *chosen.mobilityTransformator, characteristics, fitted);
    if (characteristics.successfulCalibration) {
        VEXO_LOG_TRACE(logger_) << "Replacing mobility trafos in MetaData objects...";
        // Frames outside the calibrant block get the new transformator as well.
        for (auto& frame : out) frame.mobilityTransformator = fitted;
        VEXO_LOG_DEBUG(logger_) << "MobilityCalibration successful.";
        return;
    }
    // fitted may hold a copy of the old transformator at this point. It is not used, since the
    // output already has the old ones.
    VEXO_LOG_DEBUG(logger_) << "MobilityCalibration failed";
    if (callback == nullptr) return;
    for (MobilityCalibrationErrorCode code : characteristics.processingEvents) {
        callback->reportEvent(nupf::ProcessingEvent(mobilityCalibrationErrorToString(code), ""));
    }
}

}  // namespace vexo::algorithm
