// Geometry of the queries, axis positions and the string cluster.

#include "vexo/algorithm/cluster-deisotoping/string_cluster.hpp"

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/parameters.hpp"
#include "vexo/algorithm/utils/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <typeinfo>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {
// Answers geometric queries on one cluster, a row of a shared table together with its string of
// points: intervals, apex, values at a given retention time, correlation and area. Point queries
// go through locateOnAxis, which turns a retention time into a position that is then applied to
// the other columns, so these must run parallel to an ascending retention time column. The
// template serves Cluster3D and Cluster4D, and only the latter has mobility; asking the former for
// a mobility range or interval throws.
constexpr double kAxisTolerance = 1e-5;
}

// Grows this box to the smallest one holding both, including any gap between them: [1, 2] and [4,
// 5] give [1, 5]. The mobility check comes first, so a mismatch throws before anything is changed.
Box3D& Box3D::operator|=(const Box3D& other) {
    if (mobility.has_value() != other.mobility.has_value()) {
        throwLogic("Box3D::operator|=: both mobilities must be set or not set");
    }
    rt = {std::min(rt.lower, other.rt.lower), std::max(rt.upper, other.rt.upper)};
    mz = {std::min(mz.lower, other.mz.lower), std::max(mz.upper, other.mz.upper)};
    if (mobility) {
        mobility = ClosedInterval<float>{std::min(mobility->lower, other.mobility->lower),
                                         std::max(mobility->upper, other.mobility->upper)};
    }
    return *this;
}

void RangePos::throwInvalid(const char* message) { throwLogic(message); }

// Finds `value` on an ascending axis, either on a point or as a fraction between two. On the axis
// 1, 2, 4 the value 3 gives index 1 and fraction 0.5. An empty axis, or a value too far outside,
// leaves the position invalid.
RangePos locateOnAxis(std::span<const float> axis, double value, double tolerance) {
    RangePos p;
    const auto it =
        std::lower_bound(axis.begin(), axis.end(), value, [](float a, double v) { return static_cast<double>(a) < v; });
    if (it != axis.end() && it != axis.begin()) {
        p.valid = true;
        const auto i = static_cast<std::uint64_t>(it - axis.begin());
        if (static_cast<double>(*it) == value) {
            p.index = i;
        } else {
            p.index = i - 1;
            p.interpolate = true;
            const double left = axis[p.index];
            p.fraction = (value - left) / (static_cast<double>(*it) - left);
        }
    } else if (it == axis.begin() && it != axis.end()) {
        // This branch also handles a value equal to the first point, so the tolerance must be
        // positive; with 0 the strict comparison would reject the first point itself.
        if (value > static_cast<double>(axis.front()) - tolerance) p.valid = true;
    } else if (!axis.empty() && value < static_cast<double>(axis.back()) + tolerance) {
        // A value slightly past the end is moved onto the last point, without extrapolation.
        p.valid = true;
        p.index = axis.size() - 1;
    }
    return p;
}

// Returns the span of `positions` around the maximum where `values` reach the fraction of it,
// stretched about the maximum by `scale` and cut to the axis. Values 0, 4, 10, 4, 0 at positions 0
// to 4 with fraction 0.5 give a threshold of 5 and crossings at 1.17 and 2.83; scale 2 widens them
// to 0.33 and 3.67.
ClosedInterval<float> getRangeOverThreshold(std::span<const float> values, std::span<const float> positions,
                                            float fraction, float scale, ClosedInterval<float>* unscaled) {
    if (values.size() != positions.size()) throwLogic("in getRangeOverThreshold: wrong size");
    const std::size_t n = values.size();
    if (n == 0) {
        if (unscaled) *unscaled = {0, 0};
        return {0, 0};
    }
    const std::size_t m = static_cast<std::size_t>(std::max_element(values.begin(), values.end()) - values.begin());
    // The minimum keeps the threshold from rising above the maximum, for instance with a fraction
    // over 1, so that the maximum itself still passes.
    const float thr = std::min(values[m], values[m] * fraction);
    std::size_t lo = 0;
    while (lo < n && !(values[lo] >= thr)) ++lo;
    std::size_t hi = n;
    // Searching from the right end keeps dips below the threshold inside the range, as only the
    // outermost crossings count.
    for (std::size_t i = n; i > lo; --i) {
        if (values[i - 1] >= thr) {
            hi = i;
            break;
        }
    }
    float c = positions[0];
    if (lo > 0 && lo < n) {
        // The point before `lo` lies below the threshold and `lo` does not, so the divisor is
        // positive. The right edge mirrors this.
        c = positions[lo - 1] +
            (positions[lo] - positions[lo - 1]) * (thr - values[lo - 1]) / (values[lo] - values[lo - 1]);
    }
    float d = positions[hi - 1];
    if (hi > 0 && hi < n) {
        d = positions[hi] - (positions[hi] - positions[hi - 1]) * (thr - values[hi]) / (values[hi - 1] - values[hi]);
    }
    // Receives the crossings before stretching and cutting.
    if (unscaled) *unscaled = {c, d};
    const float e = positions[m];
    return {std::max(positions[0], e - (e - c) * scale), std::min(positions[n - 1], e + (d - e) * scale)};
}

// `apexIndex` must be a valid index into the string's columns. For Cluster4D both `mobInterval`
// and `stringTable` must be set, since they are later dereferenced without a check; a Cluster3D
// without a string table uses the peak list of its row.
template <class C>
StringCluster<C>::StringCluster(std::shared_ptr<RowTable> rows, std::uint64_t row, std::uint64_t apexIndex,
                                float maxRawPeakIntensity, ClosedInterval<double> mzInterval,
                                std::optional<ClosedInterval<float>> mobInterval,
                                std::optional<StringTable> stringTable)
    : apexIndex_(apexIndex),
      rows_(std::move(rows)),
      row_(row),
      mzInterval_(mzInterval),
      mobInterval_(mobInterval),
      stringTable_(std::move(stringTable)),
      maxRawPeakIntensity_(maxRawPeakIntensity) {}

template <class C>
const typename StringCluster<C>::StringTable& StringCluster<C>::string() const {
    if constexpr (std::is_same_v<C, Cluster3D>) {
        if (!stringTable_) return row().template get<tags::Peaklist>();
    }
    return *stringTable_;
}

// `enforce` overrides both limits. Otherwise the raw peak intensity and the number of points must
// each reach their threshold, and equality is enough.
template <class C>
bool StringCluster<C>::isValidSeed(const DeisotopingParameters& params) const {
    if (enforce) return true;
    return static_cast<double>(maxRawPeakIntensity_) >= params.absoluteAbundanceThreshold &&
           static_cast<std::int64_t>(pointCount()) >= static_cast<std::int64_t>(params.minSeedClusterLength);
}

template <class C>
void StringCluster<C>::printSeed(const DeisotopingParameters& params, std::ostream& text) const {
    const Point4D apex = getApex(true);
    const auto rt = getIntervalRt(false);
    text << "\n>>>>>>>>>>>>>> found seed component (StringCluster):" << std::endl;
    text << "   mz: " << apex.mz << ", rt: " << apex.rt;
    if (apex.mobility) text << ", mobility: " << *apex.mobility;
    text << ", intensity: " << apex.intensity << ", rt range: [" << rt.lower << ", " << rt.upper << "]" << std::endl;
    text << "   enforce: " << enforce << std::endl;
    text << "   max raw peak intensity: " << maxRawPeakIntensity_
         << " (threshold: " << params.absoluteAbundanceThreshold << ")" << std::endl;
    text << "   #peaks: " << pointCount() << "(threshold: " << params.minSeedClusterLength << ")" << std::endl;
    text << "   => valid seed: " << isValidSeed(params) << std::endl;
}

// The flag has no effect here: the raw and the normal retention time interval are the same one,
// read from the row.
template <class C>
ClosedInterval<float> StringCluster<C>::getIntervalRt(bool) const {
    return row().template get<PeakInterval<tags::RT>>();
}

// Only Cluster4D has a separate raw interval in its row; for Cluster3D both settings return the
// interval given at construction.
template <class C>
ClosedInterval<double> StringCluster<C>::getIntervalMz(bool raw) const {
    if constexpr (std::is_same_v<C, Cluster4D>) {
        if (raw) return row().template get<PeakInterval<tags::MZ>>();
    }
    return mzInterval_;
}

template <class C>
ClosedInterval<float> StringCluster<C>::getIntervalMob(bool raw) const {
    if constexpr (std::is_same_v<C, Cluster4D>) {
        return raw ? row().template get<PeakInterval<tags::Mobility>>() : *mobInterval_;
    } else {
        throwLogic("StringCluster<Cluster3D>::clustMobInterval(): undefined");
    }
}

template <class C>
double StringCluster<C>::getMz() const {
    return row().template get<tags::MZ>();
}

template <class C>
std::span<const float> StringCluster<C>::getRangeRt() const {
    return string().template getColumn<tags::RT>();
}

template <class C>
std::span<const float> StringCluster<C>::getRangeMob() const {
    if constexpr (std::is_same_v<C, Cluster4D>) {
        return string().template getColumn<tags::Mobility>();
    } else {
        throwLogic("StringCluster<Cluster3D>::getRangeMob: undefined");
    }
}

template <class C>
std::span<const double> StringCluster<C>::getRangeMz() const {
    return string().template getColumn<tags::MZ>();
}

template <class C>
std::span<const float> StringCluster<C>::getRangeIntensity() const {
    return string().template getColumn<tags::Intensity>();
}

// With `pointMz` the m/z side shrinks to zero width at the row's m/z, whatever `raw` says.
// Mobility is filled in only for Cluster4D, so boxes of the two variants cannot be joined by
// operator|=.
template <class C>
Box3D StringCluster<C>::getBox(bool pointMz, bool raw) const {
    Box3D box;
    box.rt = getIntervalRt(raw);
    box.mz = pointMz ? ClosedInterval<double>{getMz(), getMz()} : getIntervalMz(raw);
    if constexpr (std::is_same_v<C, Cluster4D>) box.mobility = getIntervalMob(raw);
    return box;
}

// Retention time and intensity come from the row. The flag chooses between the row's m/z and that
// of the single string point at the apex index.
template <class C>
Point4D StringCluster<C>::getApex(bool weightedMz) const {
    Point4D p;
    p.rt = row().template get<tags::RT>();
    p.intensity = row().template get<tags::Intensity>();
    p.mz = weightedMz ? getMz() : getRangeMz()[apexIndex_];
    if constexpr (std::is_same_v<C, Cluster4D>) p.mobility = row().template get<tags::Mobility>();
    return p;
}

template <class C>
ApexPosition StringCluster<C>::getApexPosition() const {
    ApexPosition p;
    p.rt = row().template get<tags::RT>();
    if constexpr (std::is_same_v<C, Cluster4D>) p.mobility = row().template get<tags::Mobility>();
    return p;
}

// Reads the string point at the apex, not the row's intensity that getApex reports, so the two may
// differ.
template <class C>
float StringCluster<C>::getApexIntensity() const {
    return getRangeIntensity()[apexIndex_];
}

// Uses the same apex index on the profile positions, so it must be in range there as well as in
// the string.
template <class C>
float StringCluster<C>::getProfileApexRt() const {
    return getProfilePositionsRt()[apexIndex_];
}

// Looks up m/z and intensity at the query's retention time, interpolating between points, and
// returns nothing outside the string. For Cluster4D a mobility in the query must also match: with
// 0.90 and tolerance 0.02, a string at 0.93 is refused. Cluster3D ignores it.
template <class C>
std::optional<std::pair<double, float>> StringCluster<C>::getPointAt(const ApexPosition& query,
                                                                     float mobilityTolerance) const {
    const RangePos p = locateOnAxis(getRangeRt(), query.rt, kAxisTolerance);
    if (!p.valid) return std::nullopt;
    if constexpr (std::is_same_v<C, Cluster4D>) {
        if (query.mobility) {
            const auto m = static_cast<float>(p.get(getRangeMob()));
            if (*query.mobility - mobilityTolerance > m || m > *query.mobility + mobilityTolerance) return std::nullopt;
        }
    }
    return std::pair<double, float>{p.get(getRangeMz()), static_cast<float>(p.get(getRangeIntensity()))};
}

// Samples the string at the lower retention time of the box only; the upper one is not used. The
// result is 0 if the string does not pass through the box at that time, and otherwise the
// intensity, capped at `limit`.
template <class C>
float StringCluster<C>::getIntensityAt(const Box3D& box, float limit) const {
    const RangePos p = locateOnAxis(getRangeRt(), box.rt.lower, kAxisTolerance);
    if (!p.valid) return 0;
    const double mz = p.get(getRangeMz());
    if (!(box.mz.lower <= mz && mz <= box.mz.upper)) return 0;
    if (box.mobility) {
        if constexpr (std::is_same_v<C, Cluster4D>) {
            const auto mob = static_cast<float>(p.get(getRangeMob()));
            if (!(box.mobility->lower <= mob && mob <= box.mobility->upper)) return 0;
        } else {
            getRangeMob();  // a mobility query on a 3d string is a broken invariant
        }
    }
    const auto intensity = static_cast<float>(p.get(getRangeIntensity()));
    return intensity > limit ? limit : intensity;
}

template <class C>
double StringCluster<C>::getCorrelation(const PeakCluster& other, const DeisotopingParameters& params) const {
    // Both clusters must be of the same variant; the reference cast throws std::bad_cast
    // otherwise.
    const auto& o = dynamic_cast<const StringCluster<C>&>(other);
    double atZero = 0, best = 0, shift = 0;
    utils::correlateSignals(getRangeRt(), getRangeIntensity(), o.getRangeRt(), o.getRangeIntensity(), 0.0, 0.0, 0.0,
                            params.minPointsInCommon, atZero, best, shift);
    // Only the correlation without shift is used. An undefined result becomes 0, because NaN would
    // make every ordered comparison by a caller false.
    return std::isnan(atZero) ? 0.0 : atZero;
}

// Picks the strongest string point strictly between 0 and `level`: with intensities 5, 20, 12, 0
// and level 15 it is the 12. If there is none, the apex is returned, which may lie at or above the
// level.
template <class C>
Point4D StringCluster<C>::getPointBelow(float level) const {
    const auto intensity = getRangeIntensity();
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < intensity.size(); ++i) {
        if (intensity[i] < level && intensity[i] > 0 && (!best || intensity[i] > intensity[*best])) best = i;
    }
    if (!best) return getApex(false);
    Point4D p;
    p.rt = getRangeRt()[*best];
    p.mz = getRangeMz()[*best];
    p.intensity = intensity[*best];
    if constexpr (std::is_same_v<C, Cluster4D>) p.mobility = getRangeMob()[*best];
    return p;
}

// Integrates the profile by trapezoids over the part of the interval it covers; the mobility
// interval is ignored. For x 0, 1, 2, 3 and y 0, 2, 2, 0, the interval [0.5, 2.5] sums 1.5 + 1.5 +
// 4 = 7, halved to 3.5. Normalizing divides by the covered width 2 and gives the mean height 1.75.
template <class C>
double StringCluster<C>::getAreaIntensity(const ClosedInterval<float>& rtInterval,
                                          const std::optional<ClosedInterval<float>>&, bool normalize) const {
    const auto x = getProfilePositionsRt();
    const auto y = getProfileIntensitiesRt();
    if (x.empty()) return 0;
    const float lo = std::max(x.front(), rtInterval.lower);
    const float hi = std::min(x.back(), rtInterval.upper);
    // Covers intervals beside the profile and those without width, which would otherwise lead to a
    // division by zero when normalizing.
    if (lo >= hi) return 0;
    const RangePos a = locateOnAxis(x, lo, kAxisTolerance);
    const RangePos b = locateOnAxis(x, hi, kAxisTolerance);
    if (!a.valid || !b.valid) throwLogic("in StringCluster::getAreaIntensity: bad interval");
    double area = 0;
    // Both ends lie in the same segment, so a single trapezoid between them is the whole area.
    if (a.index >= b.index) {
        area = (b.get(x) - a.get(x)) * (b.get(y) + a.get(y));
    } else {
        if (a.interpolate) area += (a.getRgt(x) - a.get(x)) * (a.get(y) + a.getRgt(y));
        if (b.interpolate) area += (b.get(x) - b.getLft(x)) * (b.get(y) + b.getLft(y));
        // If the start lies inside a segment, its partial piece is already counted, so whole
        // segments begin one point later.
        for (std::uint64_t k = a.interpolate ? a.index + 1 : a.index; k < b.index; ++k) {
            area += (static_cast<double>(x[k + 1]) - x[k]) * (static_cast<double>(y[k]) + y[k + 1]);
        }
    }
    area *= 0.5;
    if (normalize) area /= (b.get(x) - a.get(x));
    return area;
}

// The member definitions are in a source file, so other units can link only against the variants
// instantiated here.
template class StringCluster<Cluster3D>;
template class StringCluster<Cluster4D>;

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
