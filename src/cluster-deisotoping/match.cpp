// Pattern match: essential isotopes, intensity fit, pattern error, members, tests.

#include "vexo/algorithm/cluster-deisotoping/match.hpp"

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <sstream>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

template <class T>
void joinList(std::ostream& os, const std::vector<T>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) os << (i ? ", " : "") << values[i];
}

void marks(std::ostream& os, const std::vector<bool>& flags) {
    for (bool f : flags) os << (f ? "x  " : "   ");
}

}  // namespace

// Rates two matches relative to each other: scaled log intensity, minus the scaled error, plus the
// share of correlating isotopes. The values only make sense as a pair, since the share depends on
// both: 3 against 1 correlating isotopes adds 0.75 and 0.25.
std::pair<double, double> MatchQuality::scores(const MatchQuality& other, const DeisotopingParameters& params) const {
    double a = static_cast<double>(std::log(std::max(intensitySum, 0.0f))) * params.compareScaleI;
    double b = static_cast<double>(std::log(std::max(other.intensitySum, 0.0f))) * params.compareScaleI;
    // The error counts only if both matches have one; otherwise the match without an error would
    // gain from not being penalised.
    if (error && other.error) {
        a -= static_cast<double>(*error) * params.corOverErrThreshold;
        b -= static_cast<double>(*other.error) * params.corOverErrThreshold;
    }
    const int c = numCorrelating + other.numCorrelating;
    if (c > 0) {
        a += static_cast<double>(numCorrelating) / c;
        b += static_cast<double>(other.numCorrelating) / c;
    }
    return {a, b};
}

bool MatchQuality::isBetterThan(const MatchQuality& other, const DeisotopingParameters& params) const {
    // A stream without a buffer fails every output at once: no text is formatted.
    std::ostream ignored(nullptr);
    return isBetterThan(other, params, ignored, 0);
}

// Applies the criteria in strict order: good before not good, without additional elements before
// with them, then the quality scores, then the pattern coverage. Equal matches give false in both
// directions, so neither replaces the other.
bool MatchQuality::isBetterThan(const MatchQuality& other, const DeisotopingParameters& params, std::ostream& trace,
                                int indent) const {
    const std::string w(static_cast<std::size_t>(std::max(indent, 0)), ' ');
    trace << w << "this/other good: " << good << " / " << other.good << std::endl;
    trace << w << "this/other additionalElements: " << additionalElements << " / " << other.additionalElements
          << std::endl;
    trace << w << "this/other intensitySum: " << intensitySum << " / " << other.intensitySum << std::endl;
    trace << w << "this/other numCorrelating: " << numCorrelating << " / " << other.numCorrelating << std::endl;
    trace << w << "this/other error: ";
    if (error) {
        trace << *error << " / ";
    } else {
        trace << "- / ";
    }
    if (other.error) {
        trace << *other.error;
    } else {
        trace << "-";
    }
    trace << std::endl;
    trace << w << "this/other patternCoverage: " << patternCoverage << " / " << other.patternCoverage << std::endl;
    const auto decide = [&](bool thisWins, const char* criterion) {
        trace << w << (thisWins ? "this" : "other") << " better (" << criterion << ")" << std::endl;
        return thisWins;
    };
    if (good != other.good) return decide(good, "goodness criterion");
    if (additionalElements != other.additionalElements) return decide(!additionalElements, "additional elements");
    const auto [a, b] = scores(other, params);
    trace << w << "this/other quality: " << a << " / " << b << std::endl;
    // Scores this close count as equal. Two empty intensity sums give a difference that is not a
    // number, which also fails this test and leaves the decision to the coverage.
    if (std::fabs(a - b) > 1e-7) return decide(a > b, "quality criterion");
    return decide(patternCoverage > other.patternCoverage, "pattern coverage");
}

// Fixes which isotopes are essential, which enter the error and which must correlate. Error,
// counts, members and quality are computed on first use. Pattern intensities, m/z values and
// components are parallel lists and must have the same length, at least 1.
Match::Match(std::int32_t patternStart, std::int32_t seedRow, std::vector<float> patternIntensities,
             std::vector<double> patternMzs, Components components, float baseThreshold, bool additionalElements,
             std::shared_ptr<const DeisotopingParameters> params)
    : params_(std::move(params)),
      patternStart_(patternStart),
      seedPosition_(seedRow - patternStart),
      additionalElements_(additionalElements),
      patternIntensities_(std::move(patternIntensities)),
      patternMzs_(std::move(patternMzs)),
      components_(std::move(components)) {
    // The sizes are read from the members, as the parameters have been moved from by now.
    const std::size_t n = patternIntensities_.size();
    if (n == 0) throwLogic("in Match::ctor: empty pattern");
    if (patternMzs_.size() != n || components_.size() != n) {
        throwLogic("in Match::constr: vector sizes don't match: pattern: " + std::to_string(n) +
                   ", mzs: " + std::to_string(patternMzs_.size()) + ", comps: " + std::to_string(components_.size()));
    }
    const DeisotopingParameters& p = *params_;
    // Pattern positions by falling intensity; on a tie the higher position goes first, which makes
    // the order unique. Intensities 0.4, 0.4, 0.2 give 1, 0, 2, so position 1 becomes the maximum.
    std::vector<std::size_t> sorted(n);
    std::iota(sorted.begin(), sorted.end(), std::size_t{0});
    std::sort(sorted.begin(), sorted.end(), [this](std::size_t a, std::size_t b) {
        if (patternIntensities_[a] != patternIntensities_[b]) return patternIntensities_[a] > patternIntensities_[b];
        return a > b;
    });
    maxPatternIndex_ = static_cast<std::int32_t>(sorted.front());
    // Converts pattern intensities to the observed scale, tied to the strongest pattern peak. It
    // is 0 if that peak has no component, and then all expected intensities are 0 as well.
    const double ratio = static_cast<double>(observed(sorted.front())) / patternIntensities_[sorted.front()];

    essential_.assign(n, false);
    if (p.useIsotopePatternCoverage) {
        // Takes the strongest isotopes until they cover the wanted share. For 0.5, 0.3, 0.15, 0.05
        // and a coverage of 0.75 the running sum 0.5, 0.8 stops after two, unless minNumClusters
        // asks for more.
        const double target =
            std::accumulate(patternIntensities_.begin(), patternIntensities_.end(), 0.0) * p.isotopePatternCoverage;
        double running = 0;
        for (std::size_t j = 0; j < n; ++j) {
            essential_[sorted[j]] = true;
            running += patternIntensities_[sorted[j]];
            if (running >= target && static_cast<std::int64_t>(j) + 1 >= p.minNumClusters) break;
        }
    } else {
        const float threshold = p.detectionThreshold > 0 ? p.detectionThreshold : baseThreshold * p.scaleToDetectThresh;
        for (std::size_t j = 0; j < n; ++j) {
            const auto jj = static_cast<std::int64_t>(j);
            // The first minNumClusters isotopes are essential whatever their intensity, even
            // beyond maxNumEssential. With that minimum at 2, a ratio of 1000 and a threshold of
            // 100, the pattern 0.5, 0.3, 0.15, 0.05 is expected at 500, 300, 150, 50, so the first
            // three are essential.
            if (jj >= p.minNumClusters &&
                (static_cast<double>(threshold) > patternIntensities_[sorted[j]] * ratio || jj >= p.maxNumEssential)) {
                break;
            }
            essential_[sorted[j]] = true;
        }
    }

    // The error covers the essential isotopes, on request those without a component, and at least
    // the minNumErrorIsotopes strongest ones. A missing component enters as intensity 0 and so
    // worsens the fit.
    errorIsotopes_ = essential_;
    if (p.includeAllZeros) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!components_[i]) errorIsotopes_[i] = true;
        }
    }
    const auto errorCount = std::min<std::int64_t>(p.minNumErrorIsotopes, static_cast<std::int64_t>(n));
    for (std::int64_t j = 0; j < errorCount; ++j) errorIsotopes_[sorted[static_cast<std::size_t>(j)]] = true;

    // Used only by the threshold criteria; for COR_ESSENTIAL_FRACTION the list stays all false and
    // correlationTestPasses goes by the counts.
    correlationRequired_.assign(n, false);
    if (p.correlationCriterion != COR_ESSENTIAL_FRACTION) {
        const float level = baseThreshold * p.scaleToCorThresh;
        const auto count = std::min<std::int64_t>(p.maxNumCor, static_cast<std::int64_t>(n));
        for (std::int64_t j = 0; j < count; ++j) {
            const std::size_t i = sorted[static_cast<std::size_t>(j)];
            // With a level of 0 both tests hold even for a missing component, so each of the
            // maxNumCor strongest isotopes must then correlate.
            const bool expected = patternIntensities_[i] * ratio >= level;
            const bool real = observed(i) >= level;
            const bool mark = p.correlationCriterion == COR_THRESH_EXPECTED ? expected
                              : p.correlationCriterion == COR_THRESH_REAL   ? real
                                                                            : expected && real;
            correlationRequired_[i] = mark;
        }
    }
}

float Match::observed(std::size_t i) const { return components_[i] ? components_[i]->intensity : 0.0f; }

// The id is the index of the cluster in InputData's list. Callers must ask only for positions that
// have a component.
std::uint64_t Match::getId(std::size_t isotope) const {
    if (isotope >= components_.size() || !components_[isotope])
        throwLogic("in Match::getId: no component at this index");
    return components_[isotope]->id;
}

void Match::computeError() {
    double saa = 0, spa = 0, spp = 0;
    for (std::size_t i = 0; i < patternIntensities_.size(); ++i) {
        if (!errorIsotopes_[i]) continue;
        const double pi = patternIntensities_[i];
        const double ai = observed(i);
        saa += ai * ai;
        spa += pi * ai;
        spp += pi * pi;
    }
    // Without signal the scale is not a number, so goodFit fails for each isotope, and the error
    // is infinite, so isGood fails for any finite limit.
    scaleIntensities_ = saa > 1e-6 ? spa / saa : std::numeric_limits<double>::quiet_NaN();
    // Rounding can push the quotient slightly past 1, where acos has no value; hence the clamp.
    error_ = spp * saa > 1e-6 ? std::acos(std::min(1.0, std::max(-1.0, spa / std::sqrt(spp * saa))))
                              : std::numeric_limits<double>::infinity();
}

double Match::getError() {
    // -1 marks a value not computed yet. The angle cannot take it, as acos yields 0 to pi.
    if (error_ == -1) computeError();
    return error_;
}

double Match::getScale() {
    if (scaleIntensities_ == -1) computeError();
    return scaleIntensities_;
}

// Sets all three counts in one pass; a negative count means not counted yet, so whichever getter
// comes first fills them all.
void Match::countEssential() {
    numEssential_ = numEssentialFound_ = numEssentialCorrelating_ = 0;
    for (std::size_t i = 0; i < essential_.size(); ++i) {
        if (!essential_[i]) continue;
        ++numEssential_;
        if (!components_[i]) continue;
        ++numEssentialFound_;
        if (components_[i]->correlates()) ++numEssentialCorrelating_;
    }
}

std::int32_t Match::numEssential() {
    if (numEssential_ < 0) countEssential();
    return numEssential_;
}
std::int32_t Match::numEssentialFound() {
    if (numEssentialFound_ < 0) countEssential();
    return numEssentialFound_;
}
std::int32_t Match::numEssentialCorrelating() {
    if (numEssentialCorrelating_ < 0) countEssential();
    return numEssentialCorrelating_;
}

bool Match::correlationTestPasses() {
    if (params_->correlationCriterion == COR_ESSENTIAL_FRACTION) {
        // Essential isotopes without a component count in the total, so they weigh against the
        // match: 4 essential ones and a fraction of 0.5 need 2 that are found and correlate.
        return static_cast<double>(numEssentialCorrelating()) >= numEssential() * params_->minCorrelatedFraction;
    }
    for (std::size_t i = 0; i < correlationRequired_.size(); ++i) {
        if (correlationRequired_[i] && (!components_[i] || !components_[i]->correlates())) return false;
    }
    return true;
}

// The full test for an ordinary seed. The strongest pattern peak must have a component, which the
// member functions below also rely on. The error comes last and is not computed if an earlier
// condition fails.
bool Match::isGood() {
    const DeisotopingParameters& p = *params_;
    return components_[static_cast<std::size_t>(maxPatternIndex_)].has_value() &&
           numEssentialFound() >= p.minNumClusters &&
           static_cast<double>(numEssentialFound()) >= numEssential() * p.minExistFraction && correlationTestPasses() &&
           p.maxIsotopePatternError >= getError();
}

// For enforced seeds the existence fraction, the correlations and the pattern error do not matter.
bool Match::isGoodEnforced() {
    return components_[static_cast<std::size_t>(maxPatternIndex_)].has_value() &&
           numEssentialFound() >= params_->minNumClusters_enforce;
}

// Repeats the conditions of isGood or isGoodEnforced one by one, so a change there has to be made
// here too. Gives "{}" if none of them fails.
std::string Match::getRejectionReason(bool enforced) {
    const DeisotopingParameters& p = *params_;
    std::string text = "{";
    if (!components_[static_cast<std::size_t>(maxPatternIndex_)]) text += "no correspondence to max pattern peak, ";
    if (enforced) {
        if (numEssentialFound() < p.minNumClusters_enforce) text += "#essential < minNumClusters_enforce";
    } else {
        if (numEssentialFound() < p.minNumClusters) text += "#essential < minNumClusters, ";
        if (!(static_cast<double>(numEssentialFound()) >= numEssential() * p.minExistFraction)) {
            text += "#essential < minExistFraction, ";
        }
        if (!correlationTestPasses()) {
            text += p.correlationCriterion != COR_ESSENTIAL_FRACTION ? "correlation(s) missing, "
                                                                     : "#cor < minCorrelatedFraction, ";
        }
        if (!(getError() <= p.maxIsotopePatternError)) text += "err > maxIsotopePatternError";
    }
    return text + "}";
}

// Tests one isotope after scaling the observation to the pattern. With scale 0.5, pattern 4 and
// observed 7 the difference is |4 - 3.5| = 0.5, which passes an isotopeThreshold of 0.2 because
// the limit is 4 * 0.2 = 0.8. Without that threshold the difference is compared with
// maxIsotopePatternError directly.
bool Match::goodFit(std::size_t i) {
    if (!components_[i] || !(components_[i]->intensity > 0)) return false;
    const double p = patternIntensities_[i];
    const auto d = static_cast<float>(std::fabs(p - components_[i]->intensity * getScale()));
    if (params_->isotopeThreshold > 0) return d < p * params_->isotopeThreshold;
    return d < params_->maxIsotopePatternError;
}

// Decides which isotopes belong to the cluster: those with signal inside the essential span, if
// essential or well fitting, plus well fitting neighbours on both sides.
void Match::calcMembers() {
    const std::size_t n = patternIntensities_.size();
    members_.assign(n, false);
    std::size_t first = 0, last = 0;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!essential_[i]) continue;
        if (!any) first = i;
        last = i + 1;
        any = true;
    }
    const int allowed =
        params_->substanceClass == SubstanceClass::smallMolecules ? params_->smallMoleculesAllowedGaps : 0;
    // Walks outwards from the span and stops at the first miss beyond the allowance, or at two
    // misses in a row. With one gap allowed, fit, miss, fit, miss adds two members. Each side has
    // its own count of misses.
    const auto extend = [&](std::int64_t from, std::int64_t to, std::int64_t step) {
        int misses = 0, run = 0;
        for (std::int64_t i = from; i != to; i += step) {
            if (goodFit(static_cast<std::size_t>(i))) {
                members_[static_cast<std::size_t>(i)] = true;
                run = 0;
            } else if (++misses > allowed || ++run > 1) {
                break;
            }
        }
    };
    extend(static_cast<std::int64_t>(first) - 1, -1, -1);
    for (std::size_t i = first; i < last; ++i) {
        if (components_[i] && components_[i]->intensity > 0 && (essential_[i] || goodFit(i))) members_[i] = true;
    }
    extend(static_cast<std::int64_t>(last), static_cast<std::int64_t>(n), 1);
    // Holds even without a component there, so the list of members has at least one entry;
    // functions that need the component throw in that case.
    members_[static_cast<std::size_t>(maxPatternIndex_)] = true;
}

const std::vector<bool>& Match::members() {
    // An empty list means not computed yet, which works because the constructor refuses empty
    // patterns.
    if (members_.empty()) calcMembers();
    return members_;
}

// Needs a component at the strongest pattern peak, as isGood and isGoodEnforced demand; other
// members have one by construction.
void Match::calcMemberComponents() {
    members();
    memberComponents_.clear();
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (!members_[i]) continue;
        if (!components_[i]) throwLogic("in Match::calcMemberComponents: component object missing");
        memberComponents_.push_back(*components_[i]);
    }
}

const std::vector<ComponentData>& Match::memberComponents() {
    if (memberComponents_.empty()) calcMemberComponents();
    return memberComponents_;
}

double Match::getMonoisotopicMz(const InputDataBase& input) {
    const auto& m = members();
    for (std::size_t i = 0; i < m.size(); ++i) {
        // Goes back from the first member by its distance in the pattern: a member at 500.51 whose
        // pattern peak is at 500.50, with the first peak at 500.00, gives 500.01.
        if (m[i]) return input.clusters[getId(i)]->getMz() - patternMzs_[i] + patternMzs_[0];
    }
    throwLogic("in Match::calcMonoisotopicMz: no isotopes");
}

void Match::calcQuality() {
    const auto& m = members();
    MatchQuality q;
    q.good = isGood();
    q.additionalElements = additionalElements_;
    double sum = 0, covered = 0, total = 0;
    for (std::size_t i = 0; i < m.size(); ++i) {
        total += patternIntensities_[i];
        if (!m[i]) continue;
        covered += patternIntensities_[i];
        if (!components_[i]) continue;
        sum += components_[i]->intensity;
        if (components_[i]->correlates()) ++q.numCorrelating;
    }
    q.intensitySum = static_cast<float>(sum);
    // With a single essential isotope the error stays unset, and scores then leaves the error out
    // for both matches.
    if (numEssential() > 1) q.error = static_cast<float>(getError());
    q.patternCoverage = static_cast<float>(covered / total);
    quality_ = q;
}

// The quality is computed once per match and kept, which is why the other match is not const
// either. The parameters of this match decide.
bool Match::isBetterThan(Match& other, std::ostream* trace, int indent) {
    if (!quality_) calcQuality();
    if (!other.quality_) other.calcQuality();
    if (trace != nullptr) return quality_->isBetterThan(*other.quality_, *params_, *trace, indent);
    return quality_->isBetterThan(*other.quality_, *params_);
}

// Looks for a place where the strongest isotope can be read below saturation: the apex position of
// another member that is itself under the level. The most intense member that yields a usable
// point wins; without one the result is empty.
std::optional<Point4D> Match::findUnsaturatedPoint(const InputDataBase& input) {
    const float level = input.maxApexIntensity * params_->saturationFraction;
    const PeakCluster& main = *input.clusters[getId(static_cast<std::size_t>(maxPatternIndex_))];
    float best = 0;
    std::optional<Point4D> result;
    const auto& m = members();
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (!m[i]) continue;
        const PeakCluster& member = *input.clusters[getId(i)];
        const float intensity = components_[i]->intensity;
        if (!(intensity > best) || !(level > member.getApexIntensity())) continue;
        const ApexPosition position = member.getApexPosition();
        const auto point = main.getPointAt(position, params_->mobilityTolerance_);
        // The point must not be too weak either: with a level of 800,000 and a
        // nearSaturationFraction of 0.5 it has to exceed 400,000. best changes only on success, so
        // a strong member without a usable point does not block a weaker one.
        if (point && static_cast<double>(point->second) > level * params_->nearSaturationFraction) {
            best = intensity;
            result = Point4D{position.rt, point->first, point->second, position.mobility};
        }
    }
    return result;
}

// Prints one column per isotope. Below the essential flags, x marks the isotopes in the error and
// ^ the seed. Not const, since it may compute the members and the error.
void Match::print(std::ostream& os) {
    const std::size_t n = patternIntensities_.size();
    os << "   " << patternStart_ << " to " << (patternStart_ + static_cast<std::int32_t>(n))
       << (additionalElements_ ? " (+ elements):" : ":") << std::endl;
    std::vector<float> in(n);
    std::vector<int> e(n), c(n);
    for (std::size_t i = 0; i < n; ++i) {
        in[i] = observed(i);
        e[i] = essential_[i];
        c[i] = components_[i] && components_[i]->correlation.value_or(false);
    }
    os << "      P   = ";
    joinList(os, patternIntensities_);
    os << std::endl << "      I   = ";
    joinList(os, in);
    os << std::endl << "      E   = ";
    joinList(os, e);
    os << std::endl << "            ";
    marks(os, errorIsotopes_);
    os << std::endl << "            ";
    for (std::size_t i = 0; i < n; ++i) os << (static_cast<std::int32_t>(i) == seedPosition_ ? "^  " : "   ");
    os << std::endl << "      C   = ";
    joinList(os, c);
    os << std::endl;
    if (params_->correlationCriterion != COR_ESSENTIAL_FRACTION) {
        os << "      C2  = ";
        marks(os, correlationRequired_);
        os << std::endl;
    }
    std::vector<int> mm;
    for (bool b : members()) mm.push_back(b);
    os << "      M   = ";
    joinList(os, mm);
    os << std::endl << "      error = " << getError() << std::endl;
}

void Match::printWithComponents(const InputDataBase& input, std::ostream& os) {
    print(os);
    os << "      scaleIntensities = " << getScale() << std::endl;
    os << "      pattern begin (relative to seed) = " << -seedPosition_ << std::endl;
    // Uses the ordinary test even for an enforced seed, so an accepted match can show good = false
    // with its reason here.
    if (isGood()) {
        os << "      good = true" << std::endl;
    } else {
        os << "      good = false " << getRejectionReason(false) << std::endl;
    }
    os << "      matching components:" << std::endl;
    printComponents(os, memberComponents(), input.clusters, 9);
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
