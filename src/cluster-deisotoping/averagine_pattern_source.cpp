// Averagine pattern buckets, the pattern source over them and its m/z predictor.

#include "vexo/algorithm/cluster-deisotoping/averagine_pattern_source.hpp"

#include "vexo/algorithm/cluster-deisotoping/deisotoping_events.hpp"
#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/chemicaltools/simulate_isotope_pattern.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace events = deisotoping_events;

namespace {

// Mass distance between neighbouring isotope peaks. Divided by the charge it gives the m/z step,
// for example 0.50125 at charge 2.
constexpr double kIsotopeSpacing = 1.0025;
constexpr double kResolution = 15000.0;
constexpr double kReferenceThreshold = 0.0001;
constexpr double kVariantThreshold = 0.01;

/// (element symbol, rounded count) of one formula text, in the formula service's order.
struct ElementRange {
    std::string symbol;
    // Both bounds are inclusive numbers of atoms to add to the averagine. The lower one stays 0
    // for an element that has no lower count.
    long long upper = 0;
    long long lower = 0;
};

std::vector<sumformula::SymbolCount> elementsOf(const std::string& text) {
    // An empty option means no additional elements and does not reach the formula parser.
    if (text.empty()) return {};
    return sumformula::CSumFormula(text, sumformula::ChemicalFormula).getSymbolCounts();
}

// The details name the options as the user gives them (the keys elementsLower and elementsUpper
// have no other source).
constexpr const char* kLowerOption = "--MsDeisotoping.elementsLower";
constexpr const char* kUpperOption = "--MsDeisotoping.elementsUpper";

void requireUnique(const std::vector<sumformula::SymbolCount>& list, const char* option, const std::string& text) {
    std::set<std::string> seen;
    for (const auto& e : list) {
        if (!seen.insert(e.symbol).second) {
            throwProcessingEvent(
                events::kDuplicateElement,
                fmt::format("{} '{}': {} is given twice; give each element once", option, text, e.symbol));
        }
    }
}

/// The additional-element ranges of the settings, checked in the documented order.
std::vector<ElementRange> elementRanges(const PatternSettings& s) {
    const auto upper = elementsOf(s.elementsUpper);
    const auto lower = elementsOf(s.elementsLower);
    requireUnique(upper, kUpperOption, s.elementsUpper);
    requireUnique(lower, kLowerOption, s.elementsLower);
    for (const auto& l : lower) {
        // A lower count alone is an error, because the ranges below are built from the upper list
        // and such an element would otherwise be dropped silently.
        const bool known = std::any_of(upper.begin(), upper.end(), [&](const auto& u) { return u.symbol == l.symbol; });
        if (!known) {
            throwProcessingEvent(events::kMissingElement,
                                 fmt::format("{} '{}': {} has no upper count: give it in {} too (now '{}')",
                                             kLowerOption, s.elementsLower, l.symbol, kUpperOption, s.elementsUpper));
        }
    }
    std::vector<ElementRange> ranges;
    for (const auto& u : upper) {
        // Formula counts may be fractional; llround takes them to the nearest integer with halves
        // away from zero, so 2.5 becomes 3.
        ElementRange r{u.symbol, std::llround(u.count), 0};
        for (const auto& l : lower) {
            if (l.symbol == u.symbol) r.lower = std::llround(l.count);
        }
        if (r.upper < r.lower) {
            throwProcessingEvent(events::kElementLowerAboveUpper,
                                 fmt::format("{}: {} gives {}, more than the {} of {}", r.symbol, kLowerOption, r.lower,
                                             r.upper, kUpperOption));
        }
        ranges.push_back(r);
    }
    // Runs after all ranges are built, so a lower count above its upper count is reported before a
    // forbidden element. C, H, N and O are refused for each class, S just for peptides and P just
    // for oligonucleotides; P is therefore allowed with peptides.
    for (const auto& r : ranges) {
        const bool averagineElement = r.symbol == "C" || r.symbol == "H" || r.symbol == "N" || r.symbol == "O";
        if (averagineElement || (r.symbol == "S" && s.substanceClass == SubstanceClass::peptides) ||
            (r.symbol == "P" && s.substanceClass == SubstanceClass::oligonucleotides)) {
            throwProcessingEvent(events::kInvalidAdditionalElement,
                                 fmt::format("{} '{}': {} is part of the substance class's averagine (-s) already; "
                                             "leave it out",
                                             kUpperOption, s.elementsUpper, r.symbol));
        }
    }
    return ranges;
}

// Works on a copy, so the caller can reuse its composition for the next count. Elements are
// compared by pointer, which needs both sides to come from the same PerioTab; makeBucket uses one
// table for the averagine and the additions.
AtomComposition_t withElement(AtomComposition_t c, const boost::shared_ptr<const Element>& element, long long k) {
    const auto same = std::find_if(c.begin(), c.end(), [&](const auto& e) { return e.first == element; });
    if (same != c.end()) {
        same->second += static_cast<double>(k);
    } else {
        c.emplace_back(element, static_cast<double>(k));
    }
    return c;
}

using ElementObjects = std::vector<std::pair<boost::shared_ptr<const Element>, ElementRange>>;

/// Every composition of C with the elements of R added within their ranges, the last
/// element of R varied outermost.
void enumerate(const AtomComposition_t& c, ElementObjects r, std::vector<AtomComposition_t>& out) {
    // All elements have been decided, so the composition is complete.
    if (r.empty()) {
        out.push_back(c);
        return;
    }
    // Copies the last entry before pop_back destroys it. The list itself is a by-value parameter,
    // so the callers keep theirs.
    const auto [element, range] = r.back();
    r.pop_back();
    // The case without the element comes first, so with lower bounds of 0 the first composition is
    // the unchanged averagine. Cl 0..1 and Br 0..2, in that order, give: nothing, Cl, Br, BrCl,
    // Br2, Br2Cl.
    if (range.lower == 0) enumerate(c, r, out);
    // Starts at 1 at the earliest because zero atoms were handled above; otherwise that
    // composition would appear twice.
    for (long long k = std::max(range.lower, 1LL); k <= range.upper; ++k) enumerate(withElement(c, element, k), r, out);
}

// Fills the two output vectors and returns false if the simulation leaves no peak. Callers must
// check this before they build a pattern from them.
bool simulate(const AtomComposition_t& c, double threshold, std::vector<double>& masses, std::vector<double>& in) {
    SimulateIsotopePatternPeaks(c).calculatePattern(masses, in, 1, threshold, kResolution, PatternCalculation::Emass);
    return !masses.empty();
}

}  // namespace

VectorPatternBucket::VectorPatternBucket(IsotpPattern reference, std::vector<IsotpPattern> variants)
    : PatternBucket(std::move(reference)), variants_(std::move(variants)) {
    // The parameter hides the accessor of the same name and has been moved from, hence the
    // explicit this->.
    maxPatternLength_ = static_cast<int>(this->reference().mzs.size());
    for (const auto& v : variants_) maxPatternLength_ = std::max(maxPatternLength_, static_cast<int>(v.mzs.size()));
    // The reference and the variants all enter one table, so the predictor's search intervals
    // allow for each pattern the bucket can return.
    addToDifferenceTable(this->reference().mzs, differences_);
    for (const auto& v : variants_) addToDifferenceTable(v.mzs, differences_);
}

// Picks the variant closest to the observed intensities, or the reference if there are no
// intensities or no variants. Once variants exist and intensities are given, the reference does
// not compete.
IsotpPattern VectorPatternBucket::selectPattern(int charge, const std::vector<float>* intensities) const {
    // A copy, because the conversion to m/z below changes the pattern while the bucket is shared
    // between charges.
    IsotpPattern chosen = reference();
    if (intensities != nullptr && !variants_.empty()) {
        double sum = 0;
        // Scales the observed intensities to unit length so that their absolute height does not
        // influence the distance: 3 and 4 give a sum of 25, a scale of 0.2 and the values 0.6 and
        // 0.8.
        for (float v : *intensities) sum += static_cast<double>(v) * v;
        const auto scale = static_cast<float>(1.0 / std::sqrt(sum));
        IsotpPattern observed;
        for (float v : *intensities) observed.intensities.push_back(v * scale);
        std::size_t best = 0;
        float bestDistance = patternDistance(observed, variants_[0]);
        for (std::size_t i = 1; i < variants_.size(); ++i) {
            const float d = patternDistance(observed, variants_[i]);
            // The strict comparison keeps the earlier variant when two distances are equal.
            if (d < bestDistance) {
                bestDistance = d;
                best = i;
            }
        }
        chosen = variants_[best];
    }
    chosen.convertToMz(charge);
    return chosen;
}

// The sign of the charge is dropped and 0 is raised to 1, so the divisions by charge_ are always
// defined: -2 is used as 2.
AveragineMzPredictor::AveragineMzPredictor(double seedMz, double tolerance, int charge,
                                           std::shared_ptr<const PatternBucket> bucket)
    : seedMz_(seedMz), tolerance_(tolerance), charge_(std::max(std::abs(charge), 1)), bucket_(std::move(bucket)) {}

// Returns where to look for the isotope at a position relative to the seed, given the m/z of one
// already found. With charge 2, seed 500, position 2 and mz 500.50125, the target 501.0025 is one
// step of 0.50125 away. Without a table entry the window is 501.0025 plus and minus the tolerance.
ClosedInterval<double> AveragineMzPredictor::searchInterval(double mz, int position) const {
    const double b = kIsotopeSpacing / charge_;
    const double c = position * b;
    const double steps = std::round(std::fabs(c + seedMz_ - mz) / b);
    // Converting a double outside the range of uint32_t is undefined behaviour, so large step
    // counts are replaced by the maximum. NaN fails the comparison and takes the same path.
    auto d = steps < 4e9 ? static_cast<std::uint32_t>(steps) : std::numeric_limits<std::uint32_t>::max();
    // `mz` is an isotope found at a position nearer the seed, so the one searched for
    // lies at least a step beyond it. With a wide tolerance the isotopes found drift
    // off the nominal spacing until `mz` sits nearer this position than the last one;
    // no step would search around `mz` itself and find its cluster once more.
    if (position != 0 && d == 0) d = 1;
    // The nominal distance is the fallback when there is no bucket or its table has no entry for
    // this number of steps.
    double lo = d * b;
    double hi = lo;
    if (bucket_) {
        const auto& table = bucket_->massDifferences();
        if (const auto it = table.find(d); it != table.end()) {
            // The table holds distances in mass, so they are divided by the charge to get m/z.
            lo = it->second.first / charge_;
            hi = it->second.second / charge_;
        }
    }
    // Position 0 is the seed itself, so its window ignores mz and the distances.
    ClosedInterval<double> window{seedMz_, seedMz_};
    if (position > 0) window = {mz + lo, mz + hi};
    // Below the seed the larger distance gives the lower end, so hi and lo change places.
    if (position < 0) window = {mz - hi, mz - lo};
    return {window.lower - tolerance_, window.upper + tolerance_};
}

// Without a bucket no pattern length is known, and just the seed peak is expected.
int AveragineMzPredictor::numberOfIsotopes() const { return bucket_ ? bucket_->maxPatternLength() : 1; }

AveraginePatternSource2::AveraginePatternSource2(const DeisotopingParameters& params)
    : settings_(PatternSettings::of(params)) {
    // Prebuilds the buckets for masses up to the highest charge times the end of the m/z range.
    // With charge 5, end 2000 and step 50 that is 10000 / 50 = 200 buckets. Later ones are added
    // by getBucket.
    const float top = static_cast<float>(std::abs(settings_.chargeRange.chargeMax)) * settings_.mzRangesEnd;
    const double n = std::trunc(static_cast<double>(top) / static_cast<double>(settings_.patternMzStep));
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(std::max(0.0, n)); ++i) {
        // A bucket is simulated at the middle of its mass step: index 3 with a step of 50 stands
        // for 150 to 200 and uses 175. getBucket must use the same formula.
        buckets_[i] = makeBucket((i + 0.5) * settings_.patternMzStep, settings_);
    }
}

std::shared_ptr<const PatternBucket> AveraginePatternSource2::makeBucket(double mass, const PatternSettings& s) {
    // The settings are checked before anything is simulated, so a bad element option throws even
    // for a mass that gives no pattern.
    const std::vector<ElementRange> ranges = elementRanges(s);
    const PerioTab& table = *PerioTab::instance();
    const AtomComposition_t averagine = averagineComposition(mass, static_cast<int>(s.substanceClass), table);
    std::vector<double> masses, intensities;
    // A null bucket is a valid result and is stored like the others, so the same mass is not
    // simulated again.
    if (!simulate(averagine, kReferenceThreshold, masses, intensities)) return nullptr;
    IsotpPattern reference(masses, intensities, true, 0);

    ElementObjects elements;
    for (const auto& r : ranges) {
        // The list with one atom serves just to get the Element object from the table; the count
        // 1.0 is not used.
        const auto objects = compositionFromElementList({{r.symbol, 1.0}}, table);
        elements.emplace_back(objects.front().first, r);
    }
    std::vector<AtomComposition_t> compositions;
    enumerate(averagine, elements, compositions);
    std::vector<IsotpPattern> variants;
    // With lower bounds of 0, index 0 is the plain averagine that the reference already describes.
    // Without additional elements it is the sole composition, so the variants stay empty and
    // selectPattern falls back to the reference.
    for (std::size_t i = 1; i < compositions.size(); ++i) {
        if (simulate(compositions[i], kVariantThreshold, masses, intensities)) {
            variants.emplace_back(masses, intensities, true, 0);
        }
    }
    return std::make_shared<VectorPatternBucket>(std::move(reference), std::move(variants));
}

std::shared_ptr<const PatternBucket> AveraginePatternSource2::getBucket(double mz, int charge) {
    const double index = std::trunc(patternKey(mz, charge) / static_cast<double>(settings_.patternMzStep));
    // Keys below zero, beyond the index range or not finite have no averagine mass.
    if (!(index >= 0) || index > std::numeric_limits<std::int32_t>::max()) return nullptr;
    // The negated comparison above also turns away NaN, so this conversion stays within the range
    // of int32_t.
    const auto i = static_cast<std::int32_t>(index);
    auto it = buckets_.find(i);
    // Keys beyond the prebuilt range get their bucket on first use, which changes the map. If
    // makeBucket throws, nothing is inserted.
    if (it == buckets_.end())
        it = buckets_.emplace(i, makeBucket((i + 0.5) * settings_.patternMzStep, settings_)).first;
    return it->second;
}

IsotpPattern AveraginePatternSource2::getPattern(double mz, int charge, const std::vector<float>* intensities,
                                                 bool withElements) {
    const auto bucket = getBucket(mz, charge);
    // Callers get an empty pattern when the mass has no bucket.
    if (!bucket) return {};
    if (withElements) return bucket->selectPattern(charge, intensities);
    IsotpPattern p = bucket->reference();
    p.convertToMz(charge);
    return p;
}

std::shared_ptr<MzPredictor> AveraginePatternSource2::getPredictor(double mz, int charge, double tolerance) {
    // A null bucket is passed on as it is; the predictor then uses the nominal spacing and one
    // isotope.
    return std::make_shared<AveragineMzPredictor>(mz, tolerance, charge, getBucket(mz, charge));
}

bool AveraginePatternSource2::usesIntensities(bool withElements) const {
    // Without upper counts there are no variants to choose from, so observed intensities could not
    // affect the pattern.
    return withElements && !settings_.elementsUpper.empty();
}

std::shared_ptr<PatternSource> AveraginePatternSource2::clone() const {
    // Skips the constructor that prebuilds buckets, since the finished ones are taken over. The
    // copy has its own map but shares the bucket objects, which are const; buckets added later
    // stay in the source that built them.
    auto copy = std::shared_ptr<AveraginePatternSource2>(new AveraginePatternSource2());
    copy->settings_ = settings_;
    copy->buckets_ = buckets_;
    return copy;
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
