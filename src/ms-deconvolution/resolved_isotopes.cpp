// The isotope envelope of one anchor at one charge.
#include "vexo/algorithm/ms-deconvolution/msdeconvolution_v2.hpp"

#include "engine_trace.hpp"
#include "peak_fields.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#define TRACE_LOG VEXO_DECONV_TRACE(logger_, traceOn_)

namespace vexo::algorithm {

using detail::fwhmOf;
using detail::intensityOf;
using detail::mzOf;

namespace {

constexpr double kProtonMass = 1.00727645216054;

/// Truncating conversion that cannot overflow on corrupt values (negative or NaN give 0).
std::size_t countOf(double value) {
    // Written as a negated comparison because NaN fails value > 0.0; a test for value <= 0.0 would
    // let it through to the cast.
    if (!(value > 0.0)) return 0;
    if (value >= 1e9) return 1000000000;
    return static_cast<std::size_t>(value);
}

}  // namespace

// State shared by the left and right searches within one call of findResolvedIsotopes. anchor is a
// reference, so the peak must outlive the search, and the brace list there fills the members in
// this order.
struct MsDeconvolutionV2::IsotopeSearch {
    const MsDeconvolutionPeak& anchor;
    int z;
    std::optional<double> lowerLimit;
    std::size_t anchorPosition = 0;
    double spacing = 0.0;    // M
    double tolerance = 0.0;  // R
    std::size_t nLeft = 0;
    std::size_t nRight = 0;
    MsDeconvolutionComponent component;
};

// Turns the anchor into its rank in m/z order. Several rows may share one m/z, so the walk
// compares whole rows; an anchor that is not in the current list ends in std::runtime_error.
std::size_t MsDeconvolutionV2::locateAnchor(const MsDeconvolutionPeak& anchor) const {
    const double mz = mzOf(anchor);
    auto position =
        static_cast<std::size_t>(std::lower_bound(mzSorted_.begin(), mzSorted_.end(), mz) - mzSorted_.begin());
    // Peaks of exactly the same m/z may come first; walk over them to the anchor's own row.
    while (position < mzSorted_.size() && mzAt(position) == mz && peakAt(position) != anchor) ++position;
    if (position == mzSorted_.size() || peakAt(position) != anchor) {
        VEXO_LOG_ERROR(logger_) << "Couldn't find peak in peaklist. Duplicate mass in input list?";
        VEXO_THROW(std::runtime_error("Couldn't find peak in peaklist. Duplicate mass in input list?"));
    }
    return position;
}

std::optional<MsDeconvolutionV2::Candidate> MsDeconvolutionV2::bestCandidate(std::size_t current, double e, double h,
                                                                             Direction direction) const {
    const bool upwards = direction == Direction::Up;
    std::optional<Candidate> best;
    // False once the scan has passed the far edge of the window.
    const auto consider = [&](std::size_t pos) {
        const double m = mzAt(pos);
        if (upwards ? m > e + h : m < e - h) return false;
        if (m < e - h || m > e + h) return true;
        const double d = std::fabs(m - e);
        const double weight = (h - d) * intensityOf(peakAt(pos));
        // A peak right on the window edge or without intensity has no weight; skipping it avoids a
        // division by zero.
        if (!(weight > 0.0)) return true;
        const double score = d / weight;
        // Equal scores keep the candidate met first.
        if (!best || score < best->score) best = Candidate{pos, score};
        return true;
    };
    if (upwards) {
        for (std::size_t pos = current + 1; pos < mzSorted_.size() && consider(pos); ++pos) {
        }
    } else {
        for (std::size_t pos = current; pos-- > 0 && consider(pos);) {
        }
    }
    return best;
}

bool MsDeconvolutionV2::unresolvedAtStart(const MsDeconvolutionPeak& anchor, int z, double spacing) const {
    const bool ionTrap = parameters_.instrumentType == InstrumentType::IonTrap;
    const double a = 1.0 - 0.02 * z;
    const double resolutionWidth = ionTrap ? 0.9 * a * peakWidth_ : peakWidth_;
    const double mz = mzOf(anchor);
    // At charge 2 the spacing is 0.501545 and the limit 0.476. A peakWidth_ of 0.5 is therefore
    // rejected, but on an ion trap it is reduced to 0.9 * 0.96 * 0.5 = 0.432 and passes.
    if (resolutionWidth > 0.95 * spacing) {
        TRACE_LOG << "Resolution is not good enough to separate isotope peaks (mz=" << mz << ", charge=" << z << ")";
        return true;
    }
    const double f = fwhmOf(anchor);
    const double expected = parameters_.peakWidth.getPeakWidth(mz);
    // Stays unset for a peak that is not much wider than expected at its m/z, so this test does
    // not reject it. With an expected width of 0.1 on an FTMS, an FWHM of 0.2 passes at charge 1
    // (limit 0.502) and fails at charge 4 (limit 0.125).
    std::optional<double> limit;
    if (ionTrap) {
        if (f > 1.5 * expected + 0.1) limit = 0.75 * spacing;
    } else if (f > 1.333 * expected) {
        limit = 0.5 * spacing;
    }
    if (limit && f > *limit) {
        TRACE_LOG << "findResolvedIsotopes: Charge " << z << " for mz=" << mz
                  << " - inconsistent isotopes (not resolved)";
        return true;
    }
    return false;
}

bool MsDeconvolutionV2::highUnresolvedLeftNeighbour(const MsDeconvolutionPeak& anchor, std::size_t position) const {
    // Position 0 has no left neighbour, and position - 1 would wrap around because the type is
    // unsigned.
    if (position == 0) return false;
    const auto& left = peakAt(position - 1);
    const double mz = mzOf(anchor);
    const double f = fwhmOf(anchor);
    // Exact floating-point equality, as the rule was always evaluated.
    const bool touching = mz - f == mzOf(left) + f;
    const bool close = mz < mzOf(left) + 2.0;
    const bool higher = intensityOf(left) / intensityOf(anchor) > 1.5f;
    const bool broad = fwhmOf(left) > 1.5 * parameters_.peakWidth.getPeakWidth(mzOf(left));
    if (touching && close && higher && broad) {
        TRACE_LOG << "findResolvedIsotopes: Charge " << 1 << " for mz=" << mz
                  << " - inconsistent isotopes (high unresolved peak to the left)";
        return true;
    }
    return false;
}

// Width checks come first, then the tolerance and search lengths, then the searches to both sides.
// The anchor joins the component only after them: until then an empty component means that no
// isotope peak was found, which searchRight and the check before the insertion rely on.
std::optional<MsDeconvolutionComponent> MsDeconvolutionV2::findResolvedIsotopes(
    const MsDeconvolutionPeak& anchor, int z, std::optional<double> lowerLimit) const {
    IsotopeSearch s{anchor, z, lowerLimit, 0, 0.0, 0.0, 0, 0, MsDeconvolutionComponent{}};
    s.spacing = 1.00309 / z;
    if (unresolvedAtStart(anchor, z, s.spacing)) return std::nullopt;

    const bool ionTrap = parameters_.instrumentType == InstrumentType::IonTrap;
    const double mz = mzOf(anchor);
    double q = parameters_.peakWidth.getPeakWidth(mz);
    if (ionTrap) q = (2.0 * q + peakWidth_) / 3.0 * (1.0 - 0.02 * z);
    // Comes to about 0.9 * q + 0.005, so a width of 0.1 gives 0.095.
    s.tolerance = q * 0.045000000000000005 / 0.05 + 0.005;

    s.anchorPosition = locateAnchor(anchor);
    if (z == 1 && highUnresolvedLeftNeighbour(anchor, s.anchorPosition)) return std::nullopt;

    // This mass only sets how far to search and whether to search left. For 2000, c is 2.143, so
    // nLeft is 3.84 cut to 3 and nRight is 5.64 cut to 5.
    const double m0 = z * mz - z * kProtonMass;
    const double c = 15000.0 / (m0 + 5000.0);
    s.nLeft = countOf(0.0006 * m0 + c + 0.5);
    s.nRight = countOf(0.001 * m0 + c + 1.5);
    // In light peptides the lightest isotope peak is normally the strongest, so no isotope peak is
    // expected below the anchor.
    if (parameters_.proteomics && m0 <= massLimit_) s.nLeft = 0;

    searchLeft(s);
    searchRight(s);
    if (s.component.peaks.empty()) return std::nullopt;

    s.component.insertPeak(anchor);
    int main = 0;
    if (!parameters_.proteomics) {
        const auto& peaks = s.component.peaks;
        for (std::size_t i = 1; i < peaks.size(); ++i) {
            const auto& p = peaks.getRow(i);
            const auto& chosen = peaks.getRow(static_cast<std::size_t>(main));
            if (intensityOf(p) > intensityOf(chosen) && mzOf(p) != mzOf(chosen)) main = static_cast<int>(i);
        }
    }
    s.component.setMainPeakIdx(main);
    TRACE_LOG << "Main peak set to mz = " << mzOf(s.component.getMainPeak());
    s.component.charge = parameters_.adductMz > 0.0 ? z : -z;
    // A member of a local object is not moved implicitly; without std::move the component would be
    // copied.
    return std::move(s.component);
}

// Steps down one spacing at a time and stops at the first position without a fitting peak, so no
// gap is bridged. e is the expected m/z; j limits the window above it and w the candidate's FWHM,
// both in units of R.
void MsDeconvolutionV2::searchLeft(IsotopeSearch& s) const {
    const InstrumentType instrument = parameters_.instrumentType;
    const double R = s.tolerance;
    const double anchorMz = mzOf(s.anchor);
    double e = anchorMz - s.spacing;
    std::size_t current = s.anchorPosition;
    double j = 1.0;
    double w = 2.5;
    if (instrument == InstrumentType::IonTrap) {
        j = 1.75;
        w = 2.0;
    } else if (instrument == InstrumentType::FTMS) {
        j = R >= 0.01 ? 1.2 : 1.5;
    }
    for (std::size_t k = 1; k <= s.nLeft; ++k) {
        const auto candidate = bestCandidate(current, e, 1.5 * R, Direction::Down);
        if (!candidate) return;
        const auto& peak = peakAt(candidate->position);
        const double m = mzOf(peak);
        if (s.lowerLimit && m < *s.lowerLimit - R) return;
        // An assigned peak ends this search, whereas searchRight only logs the fact and goes on.
        if (list_->isAssigned(peak)) return;
        if (m > e + j * R || m < e - R || fwhmOf(peak) > w * R) return;
        const float ic = intensityOf(peak);
        const float iu = intensityOf(peakAt(current));
        const double mass = s.z * m;
        bool passed;
        if (!parameters_.proteomics) {
            const double ratio = std::min(ic, iu) / std::max(ic, iu);
            // The required height ratio rises with mass, from 0.05 near zero to 0.3 at 1000.
            passed = candidate->score < 0.1 && mass < 2000.0 && ratio > (mass / 2000.0) * (mass / 2000.0) + 0.05;
        } else {
            passed = checkLeftIsotopeHeight(mass, ic, iu, current == s.anchorPosition);
        }
        if (!passed) {
            // A failed height check ends the search either way, but a peak above half the inner
            // peak's height is still inserted and sets the deamidation mark.
            if (m <= e + R && ic > 0.5f * iu) {
                TRACE_LOG << "findResolvedIsotopes (left): Possible deamidation found at " << m
                          << " for component with main mz = " << anchorMz;
                s.component.insertPeak(peak);
                s.component.deamidation = true;
            } else {
                TRACE_LOG << "findResolvedIsotopes (left): inconsistent isotope pattern: " << m
                          << " in mass range but isotope height check failed.";
            }
            return;
        }
        s.component.insertPeak(peak);
        // On FTMS the prediction first moves halfway to the peak just found, so the next step
        // follows the measured positions.
        if (instrument == InstrumentType::FTMS) e = (e + m) / 2.0;
        e -= s.spacing;
        current = candidate->position;
    }
}

void MsDeconvolutionV2::searchRight(IsotopeSearch& s) const {
    const InstrumentType instrument = parameters_.instrumentType;
    const double R = s.tolerance;
    const double M = s.spacing;
    const float anchorIntensity = intensityOf(s.anchor);
    double e = mzOf(s.anchor) + M;
    std::size_t current = s.anchorPosition;
    bool skipUsed = false;
    bool justSkipped = false;
    for (std::size_t k = 1; k <= s.nRight; ++k) {
        const double t = justSkipped ? 0.85 * R : R;
        justSkipped = false;
        const auto candidate = bestCandidate(current, e, 1.5 * t, Direction::Up);
        if (!candidate) {
            // One gap may be bridged, only after a first hit on the right and early in the range:
            // with nRight 5 this is k = 2 alone. current stays put, so the next height check
            // compares across the gap, and the next window is 15 percent narrower.
            if (!skipUsed && k >= 2 && k - 1 < s.nRight / 2) {
                e += M;
                skipUsed = true;
                justSkipped = true;
                continue;
            }
            return;
        }
        const auto& peak = peakAt(candidate->position);
        const double m = mzOf(peak);
        if (traceOn_ && list_->isAssigned(peak)) {
            TRACE_LOG << "Potential isotope peak at mz = " << m << " is already assigned. (ignoring this fact)";
        }
        const float ic = intensityOf(peak);
        // Differs from atAnchor: after hits on the left, the first step to the right still starts
        // at the anchor, but the component is no longer empty.
        const bool empty = s.component.peaks.empty();
        const auto [lo, hi] = rightWindowFactors(empty, ic < 0.025f * anchorIntensity);
        const bool atAnchor = current == s.anchorPosition;
        if (m < e - lo * t || m > e + hi * t) {
            if (atAnchor && m <= e - t) {
                TRACE_LOG << "findResolvedIsotopes (right): inconsistent isotope pattern";
            }
            return;
        }
        const float iu = intensityOf(peakAt(current));
        const double mass = s.z * m;
        if (checkRightIsotopeHeight(mass, candidate->score, iu, ic, atAnchor)) {
            s.component.insertPeak(peak);
            if (empty) {
                // Averages the predicted and the found position by intensity, then adds one
                // spacing. If ic is half the anchor's intensity, the prediction moves a third of
                // the way towards m.
                e = ((m + M) * ic + (e + M) * anchorIntensity) / (static_cast<double>(ic) + anchorIntensity);
            } else {
                if (instrument == InstrumentType::FTMS) e = (e + m) / 2.0;
                e += M;
            }
            current = candidate->position;
            continue;
        }
        // Repeats the check with the inner peak taken as four times as high. In proteomics mode at
        // mass 600, anchor 100 and candidate 150 fail at first because 200 >= 150; with 400 the
        // test is 200 < 0.7 * 450 and passes.
        if (empty && checkRightIsotopeHeight(mass, candidate->score, 4.0f * iu, ic, atAnchor)) {
            TRACE_LOG << "findResolvedIsotopes (right): Possible deamidation found for component with mz = "
                      << mzOf(s.anchor);
            s.component.insertPeak(peak);
            s.component.deamidation = true;
            e = (e + m) / 2.0 + M;
            current = candidate->position;
            continue;
        }
        TRACE_LOG << "findResolvedIsotopes (right): inconsistent isotope pattern: " << m
                  << " in mass range but isotope height check failed.";
        return;
    }
}

std::pair<double, double> MsDeconvolutionV2::rightWindowFactors(bool componentEmpty, bool weakCandidate) const {
    const InstrumentType instrument = parameters_.instrumentType;
    // bestCandidate already limits the distance to 1.5 * t, so a factor of 1.75 admits the whole
    // lower half of its window.
    const double lo = instrument == InstrumentType::IonTrap && componentEmpty ? 1.75 : 1.0;
    double hi = instrument == InstrumentType::FTMS ? 1.5 : 1.0;
    if (!parameters_.highResolution && !componentEmpty && weakCandidate) {
        hi = instrument == InstrumentType::IonTrap ? 1.5 : 1.2;
    }
    return {lo, hi};
}

bool MsDeconvolutionV2::checkRightIsotopeHeight(double mass, double score, float iu, float ic, bool first) const {
    if (!parameters_.proteomics) {
        const float ratio = std::min(iu, ic) / std::max(iu, ic);
        return score < 0.1 && mass < 2000.0 && ratio > (mass / 2000.0) * (mass / 2000.0) + 0.05;
    }
    const float ratio = iu / ic;
    if (ratio > (mass < 200.0 ? 200.0f : 100.0f)) return false;
    // The 50 added to both sides damps the ratio between weak peaks.
    const float h = iu + 50.0f;
    const float l = ic + 50.0f;
    if (!first) {
        // Past the first step a fall passes, and so does a slight rise; a steeper rise needs a
        // mass of at least 2000.
        if (1.2 * h > l) return true;
        if (mass < 2000.0) return false;
        return mass < 4000.0 ? h > 0.6 * l : h > 0.4 * l;
    }
    if (l >= h) {
        if (mass < 1400.0) return false;
        return mass < 2000.0 ? h > 0.6 * l : h > 0.4 * l;
    }
    // Light molecules hold few heavy isotopes, so the second peak must be clearly lower. At mass
    // 600 with iu 1000 the limit is 0.7 * 1050 = 735: ic 600 passes with 650, ic 700 fails with
    // 750.
    if (mass < 500.0) return l < 0.5 * h;
    if (mass < 750.0) return l < 0.7 * h;
    if (mass < 1000.0) return l < 0.9 * h;
    return true;
}

// Mirrors the proteomics rules of the right-hand check: ic is now the lighter peak, so at low mass
// it must clearly exceed the inner one. Beyond the step next to the anchor, nothing below mass
// 2000 passes. The ion trap factor 0.75 loosens the height comparisons.
bool MsDeconvolutionV2::checkLeftIsotopeHeight(double mass, float ic, float iu, bool first) const {
    const double f = parameters_.instrumentType == InstrumentType::IonTrap ? 0.75 : 1.0;
    const float g = ic + 50.0f;
    const float h = iu + 50.0f;
    if (iu / ic > 50.0f) return false;
    if (!first) {
        if (ic > 10.0f * iu || mass < 2000.0) return false;
        const double factor = mass < 2800.0 ? 0.4 : mass < 4000.0 ? 0.25 : mass < 7000.0 ? 0.2 : 0.15;
        return g > h * f * factor;
    }
    if (g > h) {
        if (ic > 10.0f * iu) return false;
        if (mass < 500.0) return 0.5 * g > h * f;
        if (mass < 750.0) return 0.7 * g > h * f;
        if (mass < 1000.0) return 0.9 * g > h * f;
        return true;
    }
    if (iu > 10.0f * ic || mass < 1000.0) return false;
    // A candidate lower than the anchor needs less height as the mass grows. With ic 700, iu 1000
    // and f = 1, 750 is compared with 945 at mass 1200 and fails, but with 630 at mass 1500 and
    // passes.
    const double factor = mass < 1400.0 ? 0.9 : mass < 2000.0 ? 0.6 : mass < 6000.0 ? 0.4 : 0.2;
    return g > factor * h * f;
}

}  // namespace vexo::algorithm
