/*
 * Groups the peaks of a mass spectrum into compounds, each made of isotope envelopes at one or
 * more charges. Rows are sorted by falling intensity with an m/z index laid over them: the anchor
 * loop walks the first order, neighbour searches use the second. For an anchor and a charge, the
 * isotope search builds a component, related charges are looked up from its mass, and the heights
 * are checked for shape. The best compound gets its mass and score and is added if it passes the
 * uniqueness test. prepare must run first, since the other steps read the list pointer and index
 * it sets.
 */
#include "vexo/algorithm/ms-deconvolution/msdeconvolution_v2.hpp"

#include "engine_trace.hpp"
#include "peak_fields.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/iterators/indirectsorter.hpp"

#include <boost/icl/interval_set.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

#define TRACE_LOG VEXO_DECONV_TRACE(logger_, traceOn_)

namespace vexo::algorithm {

using detail::chargeOf;
using detail::intensityOf;
using detail::leadCharge;
using detail::leadMz;
using detail::mzOf;

// logger_ must be declared before traceOn_ in the class, because members are initialised in
// declaration order and traceOn_ reads it. The flag is taken once here, so a later change of log
// level leaves it as it was.
MsDeconvolutionV2::MsDeconvolutionV2(const MsDeconvolutionParameters& parameters, double peakWidth,
                                     std::optional<MsDeconvolutionProgress> progress)
    : parameters_(parameters),
      peakWidth_(peakWidth),
      logger_(vexo::logging::Logger::getLogger("vexo.algorithm.MsDeconvolutionV2")),
      progress_(std::move(progress)),
      traceOn_(logger_.isEnabled(vexo::logging::Level::TRACE)) {}

const MsDeconvolutionPeak& MsDeconvolutionV2::peakAt(std::size_t position) const {
    // position is a rank in m/z order, not a row number; mzOrder_ maps it to the row, which lies
    // in intensity order.
    return list_->peaks.getRow(mzOrder_[position]);
}

void MsDeconvolutionV2::prepare(const MsDeconvolutionPeaks& rows, const MsDeconvolutionParameters& parameters,
                                MsDeconvolutionCompoundList& list) {
    parameters_ = parameters;
    list.reset();
    list.peaks = rows;
    list.adductName = parameters_.adductName;
    list.adductMz = parameters_.adductMz;
    list_ = &list;

    // Stable sorts: equal intensities and equal m/z keep their input order, so the
    // result never depends on the sorting library.
    std::stable_sort(
        list.peaks.begin(), list.peaks.end(),
        [](const MsDeconvolutionPeak& a, const MsDeconvolutionPeak& b) { return intensityOf(a) > intensityOf(b); });
    // Pairs each m/z with its row number, which links the two orders. With rows at m/z 500, 300
    // and 400, mzOrder_ becomes 1, 2, 0 and mzSorted_ 300, 400, 500.
    std::vector<std::pair<double, std::size_t>> keys;
    keys.reserve(list.peaks.size());
    for (const auto& p : list.peaks) keys.emplace_back(mzOf(p), keys.size());
    mzSorter_ = vexo::iterators::IndirectSorter(keys.begin(), keys.end());
    mzOrder_ = mzSorter_.permutation();
    mzSorted_.resize(mzOrder_.size());
    for (std::size_t i = 0; i < mzOrder_.size(); ++i) mzSorted_[i] = keys[mzOrder_[i]].first;

    if (!list.peaks.empty()) {
        const auto& base = list.peaks.getRow(0);
        TRACE_LOG << "Sorted peaklist by intensity. Base peak: mz=" << mzOf(base) << ", I=" << intensityOf(base)
                  << ", idx=" << base.get<tags::Index>();
        anchorThreshold_ = static_cast<double>(intensityOf(base)) * parameters_.relativeAbundanceThreshold;
    } else {
        anchorThreshold_ = 0.0;
    }
    TRACE_LOG << "Starting 1d ms deconvolution with peaklist with " << list.peaks.size() << " peaks.";
    TRACE_LOG << toString(parameters_);
    TRACE_LOG << "Anchor peak threshold = " << anchorThreshold_;
    // In proteomics mode findResolvedIsotopes does not search to the left of an anchor whose mass
    // is at or below this limit.
    massLimit_ = parameters_.instrumentType == InstrumentType::IonTrap ? 700.0 : 1400.0;
}

void MsDeconvolutionV2::determineBestChargeState(const MsDeconvolutionPeaks& rows,
                                                 const MsDeconvolutionParameters& parameters,
                                                 MsDeconvolutionCompoundList& list) {
    prepare(rows, parameters, list);
    const std::size_t n = list.peaks.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (progress_) {
            // Reports on row 0 and then on every hundredth row: 250 peaks give 0, 0.4 and 0.8.
            // Cancelling is checked at every row.
            if (i % 100 == 0 && progress_->reportProgress) {
                progress_->reportProgress(static_cast<double>(i) / static_cast<double>(n));
            }
            if (progress_->isCancelled && progress_->isCancelled()) {
                VEXO_LOG_INFO(logger_) << "Algorithm was canceled. Stopping at " << i << " of " << n << " peaks.";
                // Leaves the loop and not the method, so compounds found so far stay and the rows
                // still get their final order.
                break;
            }
        }
        const MsDeconvolutionPeak anchor = list.peaks.getRow(i);
        // Rows fall in intensity, so once one is at or below the threshold no later row can pass.
        if (anchorThreshold_ >= intensityOf(anchor)) break;
        if (anchorSkipped(anchor)) continue;
        TRACE_LOG << "====== Trying charges for peak at mz = " << mzOf(anchor) << "======";
        auto best = checkChargeStates(anchor);
        if (best) keepBest(*best);
    }
    // Must wait until the loop is done: peakAt and the anchor loop need the rows in intensity
    // order.
    mzSorter_.sortSameOrder(list.peaks.begin(), list.peaks.end());
    VEXO_LOG_DEBUG(logger_) << "Deconvolution found " << list.compounds.size() << " compounds.";
}

bool MsDeconvolutionV2::anchorSkipped(const MsDeconvolutionPeak& peak) const {
    const double m = mzOf(peak);
    if (list_->isAssigned(peak)) {
        TRACE_LOG << "Peak at mz = " << m << " is already assigned. Skipping. ";
        return true;
    }
    if (boost::icl::contains(parameters_.exclusionMasses, m)) {
        TRACE_LOG << "Peak is inside exclusion mass ranges. Skipping. " << peakText(peak);
        return true;
    }
    if (parameters_.reporterIons) {
        // The window is open at both ends, so a peakWidth_ of 0 excludes nothing. With 0.02, w is
        // 0.03 and a reporter ion at 126.127726 blocks anchors between 126.097726 and 126.157726.
        const double w = 1.5 * peakWidth_;
        for (double r : parameters_.reporterIons->mzs) {
            if (r - w < m && m < r + w) {
                TRACE_LOG << "Peak is within 1.5*fwhm of a reporter ion for Kit '"
                          << toString(parameters_.reporterIons->kit) << "'. Skipping. " << peakText(peak);
                return true;
            }
        }
    }
    return false;
}

void MsDeconvolutionV2::keepBest(MsDeconvolutionCompound& best) {
    // The mass comes first because the predicted m/z values and the deviation score both take it
    // as input. best is changed in place even when the uniqueness test then keeps it out of the
    // list.
    best.neutralMass = computeCompoundMass(best, parameters_.adductMz);
    best.calculatePredictedPeakMzs(parameters_.adductMz, best.neutralMass);
    for (auto& c : best.components) c.statistics = c.calculateStatistics();
    best.score = compoundMassDeviation(best, best.neutralMass);
    if (verifyUniqueSet(best)) {
        TRACE_LOG << "determineBestChargeState: Keeping component at mz = " << leadMz(best) << " with charge "
                  << leadCharge(best);
        list_->add(best);
    }
}

// z must be a positive magnitude; findResolvedIsotopes puts the sign on the component's charge.
// nullopt means the charge is rejected: no isotopes, too few of them for the mass, or a poor
// envelope shape.
std::optional<MsDeconvolutionCompound> MsDeconvolutionV2::tryChargeState(const MsDeconvolutionPeak& anchor,
                                                                         int z) const {
    const double m = mzOf(anchor);
    auto comp = findResolvedIsotopes(anchor, z, std::nullopt);
    if (!comp) {
        TRACE_LOG << "tryChargeState: Charge " << z << " for mz=" << m << " rejected - no isotopes";
        return std::nullopt;
    }
    const std::size_t n = comp->peaks.size();
    // Only masses above 1000 must reach minNumPeaks. With adductMz 1.007, an anchor at 600 has a
    // mass of 598.993 at charge 1 and may pass with fewer, but 1197.986 at charge 2 and needs them
    // all.
    if (z * (m - parameters_.adductMz) > 1000.0 && n < parameters_.minNumPeaks) {
        TRACE_LOG << "tryChargeState: Charge " << z << " for mz=" << m
                  << " rejected - not enough isotopes (minNumPeaks = " << parameters_.minNumPeaks << ", has " << n
                  << ")";
        return std::nullopt;
    }
    TRACE_LOG << "tryChargeState: Found anchor component with charge " << z << " for mz=" << m << " with " << n
              << " peaks.";
    auto related = findRelatedPeaks(*comp);
    TRACE_LOG << "tryChargeState: Component with charge " << z << " and mz=" << m << " has " << n
              << " isotope peaks and " << related.size() << " related peaks.";
    MsDeconvolutionCompound compound;
    compound.components.reserve(1 + related.size());
    compound.components.push_back(std::move(*comp));
    for (auto& r : related) compound.components.push_back(std::move(r));
    compound.resetParents();
    // A cutoff of 0 turns the shape check off. The cutoff is a fraction here and a percentage in
    // isEnvelopeShapeOk, hence the factor 100 below.
    if (compound.components.size() >= 3 && parameters_.envelopeCutoff > 0.0) {
        std::vector<float> heights;
        heights.reserve(compound.components.size());
        for (const auto& c : compound.components) heights.push_back(intensityOf(c.getMainPeak()));
        if (!isEnvelopeShapeOk(heights, parameters_.envelopeCutoff * 100.0)) {
            TRACE_LOG << "tryChargeState: Charge " << z << " for mz=" << m
                      << " rejected - charge state envelope shape not okay";
            return std::nullopt;
        }
    }
    return compound;
}

// Collects components at other charges, higher ones first in rising order, then lower ones in
// falling order. For charge 3 and range bounds 1 and 5, the magnitudes to try are 4, 5, 2, 1 and
// lowerStart is 2.
std::vector<MsDeconvolutionComponent> MsDeconvolutionV2::findRelatedPeaks(const MsDeconvolutionComponent& comp) const {
    std::vector<MsDeconvolutionComponent> found;
    if (comp.peaks.empty()) {
        VEXO_LOG_WARN(logger_) << "findRelatedPeaks: trying to find related peaks for an empty component! "
                                  "(programming error...?)";
        return found;
    }
    const int absZ = std::abs(chargeOf(comp));
    std::vector<int> magnitudes;
    for (int c = absZ + 1; c <= parameters_.chargeRange.upper(); ++c) magnitudes.push_back(c);
    const std::size_t lowerStart = magnitudes.size();
    for (int c = absZ - 1; c >= parameters_.chargeRange.lower(); --c) magnitudes.push_back(c);

    // Higher charges go on until one has no related peak (or one without isotopes);
    // lower charges end after their first entry unless it had too few isotopes.
    bool stop = false;
    std::size_t i = 0;
    while (i < magnitudes.size()) {
        // The first lower charge is tried whatever happened before it. In the list 4, 5, 2, 1, a
        // missing peak at 4 makes the loop jump over 5 to 2; if 2 is then added, stop is still
        // true and 1 is not tried.
        if (i == lowerStart) {
            stop = true;
        } else if (stop) {
            if (i < lowerStart) {
                i = lowerStart;
                continue;
            }
            break;
        }
        switch (tryRelatedCharge(comp, magnitudes[i++], found)) {
            case RelatedOutcome::NoPeak:
            case RelatedOutcome::NoIsotopes: stop = true; break;
            case RelatedOutcome::TooFewIsotopes: stop = false; break;
            case RelatedOutcome::Added: break;
        }
    }
    return found;
}

MsDeconvolutionV2::RelatedOutcome MsDeconvolutionV2::tryRelatedCharge(
    const MsDeconvolutionComponent& comp, int c, std::vector<MsDeconvolutionComponent>& found) const {
    const int z = chargeOf(comp);
    const int absZ = std::abs(z);
    const int z2 = z < 0 ? -c : c;
    const auto& main = comp.getMainPeak();
    // Solves for the m/z that gives the same neutral mass at charge z2. With z = 2, m/z 500,
    // adductMz 1.007 and z2 = 3 this is (1000 + 1.007) / 3 = 333.669. Both charges carry the same
    // sign, so the formula also holds for negative ions.
    const double x = (z * mzOf(main) + (z2 - z) * parameters_.adductMz) / z2;
    TRACE_LOG << "findRelatedPeaks: looking for related mz " << x << ", charge " << z2;
    const auto peak = findRelatedPeak(x);
    if (!peak) return RelatedOutcome::NoPeak;
    TRACE_LOG << "findRelatedPeaks: Found related peak at mz = " << mzOf(*peak) << ". Looking for isotopes...";
    const double mf = mzOf(comp.peaks.getRow(0));
    const double lowerLimit = absZ < c ? mf - 1.0 / absZ : mf;
    auto related = findResolvedIsotopes(*peak, c, lowerLimit);
    if (!related) {
        TRACE_LOG << "findRelatedPeaks: (-) For " << peakText(main) << ", charge = " << z << ": Found related peak "
                  << peakText(*peak) << " with charge " << z2
                  << " but it does not have isotope peaks. Not adding related peak.";
        return RelatedOutcome::NoIsotopes;
    }
    const std::size_t nr = related->peaks.size();
    TRACE_LOG << "findRelatedPeaks: Found related peak " << peakText(*peak) << " with charge " << z2 << " with " << nr
              << " isotope peaks.";
    const std::size_t n = comp.peaks.size();
    // A component of two peaks asks for two in the related one, and larger ones ask for three: n =
    // 2 gives 1 + 1, n = 3 gives 2 + 1, and the cap holds from there on.
    const std::size_t need = std::min<std::size_t>(3, static_cast<std::size_t>(0.5 * n + 0.5) + 1);
    if (nr < need) {
        TRACE_LOG << "findRelatedPeaks: (-) Related peak " << peakText(*peak) << " with charge " << z2
                  << " does not have enough isotope peaks. N = " << nr << ", need at least " << need
                  << ". Not adding related peak.";
        return RelatedOutcome::TooFewIsotopes;
    }
    TRACE_LOG << "findRelatedPeaks: (+) Adding related peak " << peakText(*peak) << ", charge " << z2
              << " to compound with anchor peak " << peakText(main) << ", charge = " << z;
    found.push_back(std::move(*related));
    return RelatedOutcome::Added;
}

// Looks around x for an unassigned peak and returns a copy, or nullopt. With massAgreement set,
// one tolerance in proportion to x serves all peaks; otherwise each peak brings its own FWHM.
std::optional<MsDeconvolutionPeak> MsDeconvolutionV2::findRelatedPeak(double x) const {
    const bool fixed = parameters_.massAgreement.has_value();
    const double fixedTolerance = fixed ? x * *parameters_.massAgreement / 10000.0 : 0.0;
    auto tolerance = [&](std::size_t pos) { return fixed ? fixedTolerance : peakAt(pos).get<tags::FWHM<tags::MZ>>(); };
    // First position whose m/z is not below x - tolerance (the automatic window
    // probes each peak's own width).
    std::size_t lo = 0;
    std::size_t hi = mzSorted_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (mzAt(mid) < x - tolerance(mid)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    std::optional<std::size_t> choice;
    double best = std::numeric_limits<double>::max();
    for (std::size_t pos = lo; pos < mzSorted_.size(); ++pos) {
        if (list_->isAssigned(peakAt(pos))) continue;
        const double d = mzAt(pos) - x;
        if (d > tolerance(pos)) break;
        if (d < best) {
            best = d;
            choice = pos;
        }
    }
    for (std::size_t pos = lo; pos-- > 0;) {
        if (list_->isAssigned(peakAt(pos))) continue;
        const double d = x - mzAt(pos);
        if (d > tolerance(pos)) break;
        if (d < best) {
            best = d;
            choice = pos;
        }
    }
    if (!choice) return std::nullopt;
    return peakAt(*choice);
}

namespace {

/// Whether centred differences stay within the threshold, allowing a dip in the
/// leading positions unless a rise follows a fall there.
enum class ShapeVerdict { Ok, Bad, Undecided };

// Changes d in place. Differences from position g on are negated, so a climb to the apex and a
// fall after it both give positive values, which are then centred on their mean. d must not be
// empty, since the mean divides by its size.
ShapeVerdict judgeDifferences(std::vector<float>& d, std::size_t g, std::size_t s, float threshold, bool allowScan) {
    float mean = 0.0f;
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (i >= g) d[i] = -d[i];
        mean += d[i];
    }
    mean /= static_cast<float>(d.size());
    bool allWithin = true;
    for (auto& v : d) {
        v -= mean;
        if (std::fabs(v) > threshold) allWithin = false;
    }
    if (allWithin) return ShapeVerdict::Ok;
    if (!allowScan) return ShapeVerdict::Bad;
    for (std::size_t i = s; i < d.size(); ++i) {
        if (std::fabs(d[i]) > threshold) return ShapeVerdict::Undecided;
    }
    bool fall = false;
    for (std::size_t i = 0; i < s && i < d.size(); ++i) {
        // Adding the mean back restores the difference as it was before centring.
        const float y = mean + d[i];
        if (y < -3.0f * threshold) fall = true;
        if (y > 3.0f * threshold && fall) return ShapeVerdict::Undecided;
    }
    return ShapeVerdict::Ok;
}

}  // namespace

// Example: heights 1, 3, 4, 2 with a cutoff of 50 percent. The apex is at position 2, within the
// allowed 1 to 3. The threshold is 4 / 4 * 5.25, and the differences 2, 1, -2 become 2, 1, 2,
// which lie close to their mean, so the shape is accepted.
bool MsDeconvolutionV2::isEnvelopeShapeOk(const std::vector<float>& v, double cutoffPercent) {
    const std::size_t n = v.size();
    if (n < 3) return true;
    const double u = cutoffPercent / 100.0;
    const std::size_t s = n < 4 ? 1 : n / 4;
    std::size_t g = 0;
    for (std::size_t i = s; i < n; ++i) {
        if (v[i] > v[g]) g = i;
    }
    // The allowed apex positions widen with the cutoff. For n = 8 they run from 2 to 5 at u = 0,
    // from 1 to 7 at u = 0.5, and cover every position at u = 1.
    const int lo = static_cast<int>(0.25 * static_cast<double>(n) * (1.0 - u) + 0.5);
    const double w = 0.75 * static_cast<double>(n) - 1.0;
    const int hi = static_cast<int>((static_cast<double>(n) - w) * u + w + 0.5);
    if (static_cast<int>(g) < lo || static_cast<int>(g) > hi) return false;

    const float threshold = v[g] / static_cast<float>(n) * static_cast<float>(9.5 * u + 0.5);
    std::vector<float> d(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) d[i] = v[i + 1] - v[i];
    // Below six heights this stage is final, since judgeDifferences then answers only Ok or Bad.
    // From six on an Undecided verdict leads to the second stage, where it counts as a rejection.
    const ShapeVerdict first = judgeDifferences(d, g, s, threshold, n >= 6);
    if (first != ShapeVerdict::Undecided) return first == ShapeVerdict::Ok;

    // Second stage: differences over two positions, a looser threshold.
    std::vector<float> e(n - 2);
    for (std::size_t i = 0; i + 2 < n; ++i) e[i] = v[i + 2] - v[i];
    const ShapeVerdict second = judgeDifferences(e, g, s, 1.5f * threshold, true);
    return second == ShapeVerdict::Ok;
}

}  // namespace vexo::algorithm
