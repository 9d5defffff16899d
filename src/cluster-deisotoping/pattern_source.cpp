// Isotope patterns, their distance and difference table, and the pattern-source cache.

#include "vexo/algorithm/cluster-deisotoping/pattern_source.hpp"

#include "vexo/algorithm/cluster-deisotoping/averagine_pattern_source.hpp"
#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/small_molecules_pattern_source.hpp"

#include <cmath>
#include <cstdlib>
#include <tuple>

namespace vexo::algorithm::lcms_cluster_deisotoping {

// Turns an m/z into the charge-independent mass that convertToMz takes as input: z = 2 at 500
// gives 1000 plus two electron masses, z = -2 gives 1000 minus two. Charge 0 has no such mass, so
// the value passes unchanged.
double patternKey(double mz, int z) {
    if (z == 0) return mz;
    return std::abs(z) * mz + z * kElectronMass;
}

IsotpPattern::IsotpPattern(std::span<const double> m, std::span<const double> in, bool normalise, std::uint64_t id_)
    : id(id_) {
    if (m.size() != in.size()) throwLogic("in IsotpPattern::ctor: range sizes don't match");
    mzs.assign(m.begin(), m.end());
    intensities.reserve(in.size());
    for (double v : in) intensities.push_back(static_cast<float>(v));
    if (!normalise) return;
    // Scales to unit Euclidean length, not unit sum: intensities 3 and 4 become 0.6 and 0.8.
    double sum = 0;
    for (float v : intensities) sum += v * v;
    const double scale = 1.0 / std::sqrt(sum);
    for (float& v : intensities) v = static_cast<float>(v * scale);
}

// Works in place and keeps no record of the charge, so a second call would divide by it again.
void IsotpPattern::convertToMz(int z) {
    if (z == 0) return;
    const auto convert = [z](double m) { return (m - z * kElectronMass) / std::abs(z); };
    for (double& m : mzs) m = convert(m);
    for (auto& o : peakOffsets) {
        o.lower = static_cast<float>(convert(o.lower));
        o.upper = static_cast<float>(convert(o.upper));
    }
}

// Squared Euclidean distance, without a root. The shorter pattern counts as padded with zeros:
// {0.6, 0.8} against {1} gives 0.16 + 0.64 = 0.8.
float patternDistance(const IsotpPattern& a, const IsotpPattern& b) {
    const auto& u = a.intensities.size() >= b.intensities.size() ? a.intensities : b.intensities;
    const auto& v = a.intensities.size() >= b.intensities.size() ? b.intensities : a.intensities;
    float d = 0;
    for (std::size_t i = 0; i < u.size(); ++i) {
        const float diff = i < v.size() ? u[i] - v[i] : u[i];
        d += diff * diff;
    }
    return d;
}

// Files the difference of each pair under its nearest integer and keeps the smallest and largest
// value seen there. Peaks 100, 101.003 and 102.007 give key 1 the range 1.003 to 1.004 and key 2
// the single value 2.007. The table is not cleared, so successive calls widen the same ranges.
void addToDifferenceTable(const std::vector<double>& mzs, DifferenceTable& table) {
    for (std::size_t distance = 1; distance < mzs.size(); ++distance) {
        for (std::size_t k = distance; k < mzs.size(); ++k) {
            const double a = mzs[k] - mzs[k - distance];
            // A NaN, infinite or negative difference has no nominal key.
            if (!std::isfinite(a) || a < 0 || a > 4e9) continue;
            const auto key = static_cast<std::uint32_t>(std::round(a));
            auto [it, inserted] = table.try_emplace(key, a, a);
            if (!inserted) {
                it->second.first = std::min(it->second.first, a);
                it->second.second = std::max(it->second.second, a);
            }
        }
    }
}

PatternSourceCache::PatternSourceCache(Maker maker) : maker_(std::move(maker)) {}

// Callers get a clone, never the cached object. The source is built from the first parameters seen
// for a key, so any parameter that affects a source must also be part of PatternSettings.
std::shared_ptr<PatternSource> PatternSourceCache::get(const DeisotopingParameters& params) {
    std::lock_guard lock(mutex_);
    const PatternSettings key = PatternSettings::of(params);
    auto it = sources_.find(key);
    // The maker runs under the lock, so two threads cannot build the same key twice; if it throws,
    // nothing is inserted.
    if (it == sources_.end()) it = sources_.emplace(key, maker_(params)).first;
    return it->second->clone();
}

std::size_t PatternSourceCache::size() const {
    std::lock_guard lock(mutex_);
    return sources_.size();
}

std::shared_ptr<PatternSource> makePatternSource(const DeisotopingParameters& params) {
    if (params.substanceClass == SubstanceClass::smallMolecules) {
        return std::make_shared<SmallMoleculesPatternSource>(params);
    }
    return std::make_shared<AveraginePatternSource2>(params);
}

std::shared_ptr<PatternSource> getPatternSource(const DeisotopingParameters& params) {
    static PatternSourceCache cache(makePatternSource);
    return cache.get(params);
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
