// Choosing between the charges of one anchor and settling conflicts with the
// compounds already kept.
#include "vexo/algorithm/ms-deconvolution/msdeconvolution_v2.hpp"

#include "engine_trace.hpp"
#include "peak_fields.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

// Uses the members logger_ and traceOn_, so it works only in non-static methods of the engine.
// Never stream an expression with a side effect, because it is skipped while tracing is off.
#define TRACE_LOG VEXO_DECONV_TRACE(logger_, traceOn_)

namespace vexo::algorithm {

using detail::chargeOf;
using detail::intensityOf;
using detail::leadCharge;
using detail::leadMz;
using detail::mzOf;

namespace {

// Applied to neutral masses, so it is not divided by the charge. componentSpread works in m/z and
// has its own figure.
constexpr double kIsotopeSpacing = 1.003344;

// Returns null for a component without peaks. The strict comparison keeps the first of equally
// intense peaks, which is the one of lowest m/z. harmonicOverlap dereferences the result
// unchecked, relying on both components holding at least the shared peak.
const MsDeconvolutionPeak* highestPeak(const MsDeconvolutionComponent& c) {
    const MsDeconvolutionPeak* best = nullptr;
    for (const auto& p : c.peaks) {
        if (best == nullptr || intensityOf(p) > intensityOf(*best)) best = &p;
    }
    return best;
}

// Counts by peak equality with a linear search for each peak, so the cost grows with the product
// of the two sizes.
std::size_t sharedPeaks(const MsDeconvolutionComponent& a, const MsDeconvolutionComponent& b) {
    std::size_t n = 0;
    for (const auto& p : a.peaks) {
        if (std::find(b.peaks.begin(), b.peaks.end(), p) != b.peaks.end()) ++n;
    }
    return n;
}

/// Spread of a component's peaks folded onto the isotope grid of its main peak.
double componentSpread(const MsDeconvolutionComponent& c) {
    // Needs a designated main peak, as getMainPeak throws without one, and a non-zero charge for
    // the spacing.
    const auto& main = c.getMainPeak();
    const double mm = mzOf(main);
    const double spacing = 1.00309 / std::abs(chargeOf(c));
    double sum = 0.0;
    double sumSquares = 0.0;
    for (const auto& p : c.peaks) {
        double x = mm;
        if (p.get<tags::Index>() != main.get<tags::Index>()) {
            // Takes whole isotope steps off a peak above the main one. At charge 2 the step is
            // 0.501545, so a peak 0.502 higher is one step away and lands 0.000455 above the main
            // peak; only that remainder adds to the spread.
            x = mzOf(p) - std::trunc((mzOf(p) - mm) / spacing + 0.5) * spacing;
        }
        sum += x;
        sumSquares += x * x;
    }
    const double n = static_cast<double>(c.peaks.size());
    const double mean = sum / n;
    // Rounding can push the variance of nearly equal values slightly below zero; fabs keeps the
    // root from becoming NaN.
    return std::sqrt(std::fabs(sumSquares / n - mean * mean));
}

}  // namespace

// Tries the charges from high to low and keeps the winner of pairwise comparisons. The first
// charge that tryChargeState accepts becomes the best without a contest, and each later one must
// beat it in compareCompounds.
std::optional<MsDeconvolutionCompound> MsDeconvolutionV2::checkChargeStates(const MsDeconvolutionPeak& anchor) const {
    const double m = mzOf(anchor);
    std::optional<MsDeconvolutionCompound> best;
    // Both ends of both ranges are inclusive limits (see MsDeconvolutionParameters).
    for (int z = parameters_.chargeRange.upper(); z >= parameters_.chargeRange.lower(); --z) {
        // For an anchor above adductMz the mass shrinks with z, so a mass over the limit skips one
        // charge while a mass under it ends the loop. With m = 500.5, adduct 1.007 and a range of
        // 600 to 1200, charge 3 (1498.48) is skipped, charge 2 (998.99) is tried and charge 1
        // (499.49) stops the search.
        const double mass = (m - parameters_.adductMz) * z;
        if (mass > parameters_.massRange.upper()) continue;
        if (mass < parameters_.massRange.lower()) break;
        auto candidate = tryChargeState(anchor, z);
        if (!candidate) continue;
        candidate->score = SeparatePeaksStrong(*candidate, z);
        if (!best || compareCompounds(*candidate, *best)) {
            best = std::move(candidate);
            TRACE_LOG << "checkChargeStates: Set best charge as " << z;
        } else {
            TRACE_LOG << "checkChargeStates: Charge " << z << " rejected - deviation too high.";
        }
    }
    if (best) {
        // The deviation was only needed to rank the charges. NaN marks the score as not yet
        // computed, since a kept compound stores its RMS mass deviation there.
        best->score = std::numeric_limits<double>::quiet_NaN();
        TRACE_LOG << "checkChargeStates: Found best charge for " << m << " as " << leadCharge(*best);
    } else {
        TRACE_LOG << "checkChargeStates: No charge state match found for " << m;
    }
    return best;
}

// Averages the spreads of the components into a deviation where lower is better, then raises it
// for a high charge that lacks the neighbouring charge states one would expect.
double MsDeconvolutionV2::SeparatePeaksStrong(const MsDeconvolutionCompound& c, int z) const {
    double spreads = 0.0;
    for (const auto& component : c.components) spreads += componentSpread(component);
    const double nComponents = static_cast<double>(c.components.size());
    const std::size_t peaks = c.peakCount();
    // Each component gives up one peak as its own reference, so a finite result needs more peaks
    // than components.
    double dev = spreads / nComponents / std::sqrt(static_cast<double>(peaks) - nComponents);
    const double d = leadMz(c);
    const double pim = parameters_.precursorIsolationMass;
    const double adduct = parameters_.adductMz;
    // The penalty concerns only a lone component of charge 4 or more lying over 10 m/z from a
    // known isolation mass; a second component would already be the missing neighbour.
    if (pim > 0.0 && std::fabs(d - pim) > 10.0 && c.components.size() == 1 && std::abs(z) >= 4) {
        const double absZ = std::abs(z);
        // The same neutral mass seen one charge to either side. For z = 5, d = 600 and adduct
        // 1.007, u is about 749.75 (charge 4) and t about 500.17 (charge 6).
        const double u = absZ * (d - adduct) / std::abs(z - 1) + adduct;
        const double t = absZ * (d - adduct) / std::abs(z + 1) + adduct;
        // The spectrum's m/z range, not the first and last row of the intensity-ordered
        // list (which can give lo > hi and an empty window).
        const double lo = mzSorted_.empty() ? 0.0 : mzSorted_.front();
        const double hi = mzSorted_.empty() ? 0.0 : mzSorted_.back();
        const bool uInside = lo < u && u < hi;
        const bool tInside = lo < t && t < hi;
        // Neighbours outside the measured range could not have been seen, so their absence costs
        // only a factor of 1.5. If either position lies inside, the factor is 5 unless the
        // component has at least 5 peaks at charge 4, or 7 at higher charges.
        if (!uInside && !tInside) {
            dev = 1.5 * dev;
        } else if (peaks < (std::abs(z) < 5 ? 5u : 7u)) {
            TRACE_LOG << "SeparatePeaksStrong: Charge " << z << " unexpected - no expected neighbors - score lowered";
            dev = 5.0 * dev;
        }
    }
    TRACE_LOG << "Compound deviation for mz = " << d << ", charge = " << z << " is " << dev;
    return dev;
}

// True when the candidate should replace the best. More peaks make up for a larger deviation: with
// an offset of 0.001, a deviation of 0.004 over 16 peaks gives 0.000 and beats 0.003 over 4 peaks,
// which gives 0.001. A tie keeps the best.
bool MsDeconvolutionV2::compareCompounds(const MsDeconvolutionCompound& cand,
                                         const MsDeconvolutionCompound& best) const {
    const int zc = leadCharge(cand);
    const int zb = leadCharge(best);
    const std::size_t pc = cand.peakCount();
    const std::size_t pb = best.peakCount();
    const double sc = cand.score;
    const double sb = best.score;
    const double o = parameters_.scoreOffset;
    if (isHarmonic(zc, zb, pc, pb, sb, sc)) return false;
    TRACE_LOG << "compareCompounds: Charge " << zc << ": Score " << o * std::sqrt(static_cast<double>(pc)) + sb << ", "
              << pc << " peaks / best charge " << zb << ": Score " << o * std::sqrt(static_cast<double>(pb)) + sc
              << ", " << pb << " peaks.";
    return sc - o * std::sqrt(static_cast<double>(pc)) < sb - o * std::sqrt(static_cast<double>(pb));
}

// Tells whether the candidate merely picks out some peaks of the better-populated best: its charge
// divides the best's and it has fewer peaks. Note that the best's score comes before the
// candidate's.
bool MsDeconvolutionV2::isHarmonic(int zc, int zb, std::size_t pc, std::size_t pb, double sb, double sc) const {
    const int ac = std::abs(zc);
    const int ab = std::abs(zb);
    if (ac == 0 || ab % ac != 0 || pc >= pb) return false;
    // A far smaller deviation rescues the candidate. For charge 2 against 4 and a zero offset, it
    // must be below one twentieth of the best's.
    if ((sc * 10.0 + parameters_.scoreOffset) * ab < ac * sb) return false;
    TRACE_LOG << "isHarmonic: Charge " << zc << ": Harmonic of " << zb << "(Deviation " << sc << ", " << pc
              << " peaks)";
    return true;
}

// Intensity-weighted mean of the peaks' neutral masses, with the first peak of the first component
// as reference. Without peaks, or with zero total intensity, the division gives NaN.
double MsDeconvolutionV2::computeCompoundMass(const MsDeconvolutionCompound& c, double adductMz) {
    bool haveFirst = false;
    double m0 = 0.0;
    double weighted = 0.0;
    double total = 0.0;
    for (const auto& component : c.components) {
        const int z = std::abs(chargeOf(component));
        for (const auto& p : component.peaks) {
            double mass = (mzOf(p) - adductMz) * z;
            if (!haveFirst) {
                m0 = mass;
                haveFirst = true;
            } else {
                // A peak of mass 1002.007 against a reference of 1000.000 is two steps up, so
                // 2.006688 is taken off and about 1000.0003 enters the mean.
                mass -= std::trunc((mass - m0) / kIsotopeSpacing + 0.5) * kIsotopeSpacing;
            }
            const double intensity = intensityOf(p);
            weighted += mass * intensity;
            total += intensity;
        }
    }
    return weighted / total;
}

// RMS distance of the peaks from the given mass after whole isotope steps are removed. It reads
// the NeutralMass column, which starts as NaN, so calculatePredictedPeakMzs must have filled it
// first.
double MsDeconvolutionV2::compoundMassDeviation(const MsDeconvolutionCompound& c, double neutralMass) {
    double sum = 0.0;
    std::size_t n = 0;
    for (const auto& component : c.components) {
        for (const auto& p : component.peaks) {
            const double diff = p.get<NeutralMass>() - neutralMass;
            const double r = diff - std::trunc(diff + 0.5) * kIsotopeSpacing;
            sum += r * r;
            ++n;
        }
    }
    return std::sqrt(sum / static_cast<double>(n));
}

double MsDeconvolutionV2::uniqueCompoundScore(const MsDeconvolutionCompound& c) const {
    if (c.components.empty()) {
        VEXO_LOG_WARN(logger_) << "A compound without components is being processed. Something went wrong...";
        return 1e9;
    }
    std::vector<double> masses;
    masses.reserve(c.components.size());
    for (const auto& component : c.components) {
        if (!component.statistics) {
            VEXO_LOG_ERROR(logger_) << "uniqueCompoundScore: No statistics have been calculated on the current "
                                       "component. Make sure this has been calculated somewhere before.";
            VEXO_THROW(std::runtime_error("Trying to compare component without stats. (Programming error, fix this)"));
        }
        masses.push_back(std::abs(chargeOf(component)) * (component.statistics->centroidMz - parameters_.adductMz));
    }
    const double n = static_cast<double>(masses.size());
    double mean = 0.0;
    for (double m : masses) mean += m;
    mean /= n;
    double sd = 0.0;
    // One mass has no deviation, so a single-component compound scores 0; the test also avoids
    // dividing by n - 1 = 0.
    if (masses.size() >= 2) {
        for (double m : masses) sd += (m - mean) * (m - mean);
        sd = std::sqrt(sd / (n - 1.0));
    }
    const double score = sd / (n * mean) / std::sqrt(static_cast<double>(c.peakCount()));
    TRACE_LOG << "Compound score (to resolve ambiguities) for M = " << mean << ", lead mz = " << leadMz(c)
              << ", lead charge = " << leadCharge(c) << " is " << score;
    return score;
}

/// One peak of the new compound that a kept component already holds.
struct MsDeconvolutionV2::Overlap {
    // The references q, k and existing point into the new compound and the list. Removing the
    // existing compound invalidates the latter two, so nothing may read them afterwards.
    const MsDeconvolutionComponent& q;
    const MsDeconvolutionComponent& k;
    const MsDeconvolutionCompound& existing;
    std::size_t shared;
    double mk;
    double mq;
};

MsDeconvolutionV2::Verdict MsDeconvolutionV2::sameChargeOverlap(const MsDeconvolutionCompound& c, const Overlap& o) {
    if (c.components.size() == 1) {
        TRACE_LOG << "verifyUniqueSet: Overlapping set with same charge found at mz = " << o.mk
                  << ". The new set at mz = " << o.mq << " does not have neighbors. Discarding new set.";
        return Verdict::Discard;
    }
    // Fewer shared peaks than this count as chance. With 5 and 7 peaks, 2 shared are ignored (12
    // <= 12), while 3 lead to the score comparison.
    if (6 * o.shared <= o.q.peaks.size() + o.k.peaks.size()) {
        TRACE_LOG << "verifyUniqueSet: Found an identical peak in an existing set at mz = " << o.mk
                  << ". Ignoring this because not enough peaks are identical.";
        return Verdict::Next;
    }
    const double sE = uniqueCompoundScore(o.existing);
    const double sC = uniqueCompoundScore(c);
    if (sE <= sC) {
        TRACE_LOG << "verifyUniqueSet: Overlapping existing set with same charge and better score found at mz = "
                  << o.mk << ". Discarding new set at mz = " << o.mq;
        return Verdict::Discard;
    }
    // The new compound scores better here, but replaces one with more peaks only if it is over
    // four times better. Against 8e-6, a score of 1.5e-6 is enough and 3e-6 is not.
    if (o.existing.peakCount() <= c.peakCount() || 4.0 * sC < sE) {
        TRACE_LOG << "verifyUniqueSet: Overlapping existing set with same charge and poorer score found at mz = "
                  << o.mk << ". Discarding existing set and keeping new one at mz = " << o.mq;
        list_->remove(o.existing);
        return Verdict::Keep;
    }
    TRACE_LOG << "verifyUniqueSet: Overlapping existing set with same charge, less peaks and only a little bit better "
                 "score found at mz = "
              << o.mk << ". Discarding new set at mz = " << o.mq;
    return Verdict::Discard;
}

// Handles differing charges, where one envelope may be a subset of the other: every second peak of
// a charge 4 envelope also fits charge 2. The set with the lower charge is the harmonic and is the
// one dropped when the evidence is strong.
MsDeconvolutionV2::Verdict MsDeconvolutionV2::harmonicOverlap(const MsDeconvolutionCompound& c, const Overlap& o) {
    const int aq = std::abs(chargeOf(o.q));
    const int ak = std::abs(chargeOf(o.k));
    const bool sameHighest = *highestPeak(o.q) == *highestPeak(o.k);
    // The count passed in is that of the compound that would be dropped. Two shared peaks over
    // three components (0.67) are enough, one over two (0.5) is not.
    const auto strong = [&](std::size_t components) {
        return sameHighest && ((o.shared >= 4 && components <= 1) ||
                               static_cast<double>(o.shared) / static_cast<double>(components) > 0.5);
    };
    if (ak != 0 && aq % ak == 0) {
        if (strong(o.existing.components.size())) {
            TRACE_LOG << "verifyUniqueSet: Found an identical peak in an existing set at mz = " << o.mk
                      << ". Existing set is a harmonic of the new one, has the same highest peak, and " << o.shared
                      << " identical peaks. Removing the existing component, keep the new one.";
            list_->remove(o.existing);
        } else {
            TRACE_LOG << "verifyUniqueSet: Found an identical peak in an existing set at mz = " << o.mk
                      << ". Existing set is a harmonic of the new one. Ignoring this ambiguity, because they don't "
                         "have the same highest peak.";
        }
        return Verdict::Next;
    }
    if (aq != 0 && ak % aq == 0) {
        if (strong(c.components.size())) {
            TRACE_LOG << "verifyUniqueSet: Found an identical peak in an existing set at mz = " << o.mk
                      << ". New set is a harmonic of the existing one, has the same highest peak, and " << o.shared
                      << " identical peaks. Discarding new set.";
            return Verdict::Discard;
        }
        // Weaker evidence: note the ambiguity and go on; the new set may still be kept.
        TRACE_LOG << "verifyUniqueSet: Found an identical peak in an existing set at mz = " << o.mk
                  << ". New set is a harmonic of the existing one. Ignoring this ambiguity, because they don't have "
                     "the same highest peak. Don't keep the new set.";
        return Verdict::Next;
    }
    TRACE_LOG << "verifyUniqueSet: Found an identical peak in an existing set at mz = " << o.mk
              << ". It doesn't have the same or harmonic charge state. Ignoring this ambiguity.";
    return Verdict::Keep;
}

// Returns whether the compound may be added, and may remove kept compounds on the way. Those
// removals stay in force even if a later peak discards the new compound.
bool MsDeconvolutionV2::verifyUniqueSet(const MsDeconvolutionCompound& c) {
    for (const auto& q : c.components) {
        for (const auto& peak : q.peaks) {
            const MsDeconvolutionComponent* k = list_->assignedComponent(peak);
            if (k == nullptr) continue;
            // Removing a kept compound rebuilds the assigned map, so every peak looks it up anew.
            const Overlap overlap{
                q, *k, k->getParent(), sharedPeaks(*k, q), mzOf(k->getMainPeak()), mzOf(q.getMainPeak())};
            const Verdict verdict =
                chargeOf(q) == chargeOf(*k) ? sameChargeOverlap(c, overlap) : harmonicOverlap(c, overlap);
            // Keep and Discard settle the whole compound at this peak; only Next moves on to the
            // following one.
            if (verdict != Verdict::Next) return verdict == Verdict::Keep;
        }
    }
    return true;
}

}  // namespace vexo::algorithm
