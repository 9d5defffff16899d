#pragma once
// The cluster interface every de-isotoping stage works on (PeakCluster), its
// query geometry (Box3D, Point4D, ApexPosition), positions on a sorted axis
// (RangePos) and the string cluster: a cluster as a sequence of points along
// retention time (3d: its peaks; 4d: one point per frame).

#include "vexo/datastructures/table/layouts.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <sstream>

namespace vexo::algorithm {
struct DeisotopingParameters;
}

namespace vexo::algorithm::lcms_cluster_deisotoping {

/// Dimensionality tags: m/z and retention time (3d), plus mobility (4d).
struct Cluster3D {};
struct Cluster4D {};

/// The query box: retention time, m/z and optionally mobility.
struct Box3D {
    ClosedInterval<float> rt;
    ClosedInterval<double> mz;
    std::optional<ClosedInterval<float>> mobility;

    /// Union with another box; both must have a mobility or both lack it (else
    /// std::logic_error "Box3D::operator|=: both mobilities must be set or not set").
    Box3D& operator|=(const Box3D& other);
};

/// A cluster's apex point.
struct Point4D {
    float rt = 0;
    double mz = 0;
    float intensity = 0;
    std::optional<float> mobility;
};

/// The position at which a cluster is read: retention time and optional mobility.
struct ApexPosition {
    float rt = 0;
    std::optional<float> mobility;
};

/// Where a value lies on an ascending axis.
struct RangePos {
    bool valid = false;
    std::uint64_t index = 0;
    bool interpolate = false;
    double fraction = 0;

    /// column[index], linearly interpolated towards column[index + 1] when `interpolate`.
    /// Throws std::logic_error "in RangePos::get: invalid index" outside the column.
    template <class T>
    double get(std::span<const T> column) const {
        const std::size_t last = interpolate ? index + 1 : index;
        if (!valid || last >= column.size()) throwInvalid("in RangePos::get: invalid index");
        const double left = static_cast<double>(column[index]);
        if (!interpolate) return left;
        return left + (static_cast<double>(column[index + 1]) - left) * fraction;
    }
    /// column[index]; "in RangePos::getLft: invalid index" outside the column.
    template <class T>
    double getLft(std::span<const T> column) const {
        if (index >= column.size()) throwInvalid("in RangePos::getLft: invalid index");
        return static_cast<double>(column[index]);
    }
    /// column[index + 1]; "in RangePos::getRgt: invalid index" outside the column.
    template <class T>
    double getRgt(std::span<const T> column) const {
        if (index + 1 >= column.size()) throwInvalid("in RangePos::getRgt: invalid index");
        return static_cast<double>(column[index + 1]);
    }

private:
    [[noreturn]] static void throwInvalid(const char* message);
};

/// Locates `value` on the ascending `axis`; values up to `tolerance` beyond either
/// end snap to that end.
RangePos locateOnAxis(std::span<const float> axis, double value, double tolerance);

/// The interval where `values` (sampled at `positions`) reach fraction x their
/// first maximum, crossings interpolated linearly, then widened by `scale` around
/// the maximum's position and clamped to the first and last position. `unscaled`,
/// when given, receives the crossings before widening. Empty input gives [0, 0].
/// Throws std::logic_error "in getRangeOverThreshold: wrong size".
ClosedInterval<float> getRangeOverThreshold(std::span<const float> values, std::span<const float> positions,
                                            float fraction, float scale, ClosedInterval<float>* unscaled);

/// A cluster as every stage of the de-isotoping sees it. Clusters are owned by the
/// input data (or by their raster container) and read concurrently once built.
class PeakCluster {
public:
    PeakCluster() = default;
    PeakCluster(const PeakCluster&) = delete;
    PeakCluster& operator=(const PeakCluster&) = delete;
    virtual ~PeakCluster() = default;

    virtual bool hasMobility() const = 0;
    virtual bool hasEnoughRawPeaks(std::uint64_t n) const = 0;
    virtual bool isValidSeed(const DeisotopingParameters& params) const = 0;
    virtual void printSeed(const DeisotopingParameters& params, std::ostream& text) const = 0;
    virtual ClosedInterval<float> getIntervalRt(bool raw) const = 0;
    virtual ClosedInterval<double> getIntervalMz(bool raw) const = 0;
    virtual ClosedInterval<float> getIntervalMob(bool raw) const = 0;
    virtual double getMz() const = 0;
    virtual std::span<const float> getRangeRt() const = 0;
    virtual std::span<const float> getRangeMob() const = 0;
    virtual std::span<const double> getRangeMz() const = 0;
    virtual std::span<const float> getRangeIntensity() const = 0;
    virtual Box3D getBox(bool pointMz, bool raw) const = 0;
    virtual Point4D getApex(bool weightedMz) const = 0;
    virtual ApexPosition getApexPosition() const = 0;
    virtual float getApexIntensity() const = 0;
    virtual std::span<const float> getProfilePositionsRt() const = 0;
    virtual std::span<const float> getProfileIntensitiesRt() const = 0;
    virtual float getProfileApexRt() const = 0;
    /// (m/z, intensity) of the cluster at the query position, if it is there.
    virtual std::optional<std::pair<double, float>> getPointAt(const ApexPosition& query,
                                                               float mobilityTolerance) const = 0;
    virtual float getIntensityAt(const Box3D& box, float limit) const = 0;
    virtual double getCorrelation(const PeakCluster& other, const DeisotopingParameters& params) const = 0;
    virtual Point4D getPointBelow(float level) const = 0;
    /// Brighter first: this apex intensity above the other's.
    virtual bool isBefore(const PeakCluster& other) const { return getApexIntensity() > other.getApexIntensity(); }
    /// Computes whatever the queries would compute on first use, so that afterwards
    /// several threads may query the cluster at once. Not thread-safe itself.
    virtual void prepareConcurrentReading() const {}
    virtual ClosedInterval<float> getRangeOverThresholdRt(float fraction, float scale,
                                                          ClosedInterval<float>* unscaled) const {
        return getRangeOverThreshold(getProfileIntensitiesRt(), getProfilePositionsRt(), fraction, scale, unscaled);
    }
    virtual std::optional<ClosedInterval<float>> getRangeOverThresholdMob(float fraction, float scale) const = 0;
    virtual double getAreaIntensity(const ClosedInterval<float>& rtInterval,
                                    const std::optional<ClosedInterval<float>>& mobilityInterval,
                                    bool normalize) const = 0;

    /// Set for clusters near an MS/MS precursor; an enforced cluster is always a valid seed.
    bool enforce = false;
};

template <class C>
struct ClusterTraits;
template <>
struct ClusterTraits<Cluster3D> {
    using RowTable = ClusterRows3d;
    using StringTable = Peaks3dRtMz;
    static constexpr bool hasMobility = false;
};
template <>
struct ClusterTraits<Cluster4D> {
    using RowTable = ClusterRows4d;
    using StringTable = Peaks4dRtMobilityMz;
    static constexpr bool hasMobility = true;
};

/// A cluster as a string of points ordered by retention time, tied to its row of
/// the run's cluster-row table. Immutable after construction except `enforce`.
template <class C>
class StringCluster final : public PeakCluster {
public:
    using RowTable = typename ClusterTraits<C>::RowTable;
    using StringTable = typename ClusterTraits<C>::StringTable;

    StringCluster(std::shared_ptr<RowTable> rows, std::uint64_t row, std::uint64_t apexIndex, float maxRawPeakIntensity,
                  ClosedInterval<double> mzInterval, std::optional<ClosedInterval<float>> mobInterval,
                  std::optional<StringTable> stringTable);

    bool hasMobility() const override { return ClusterTraits<C>::hasMobility; }
    bool hasEnoughRawPeaks(std::uint64_t) const override { return true; }
    bool isValidSeed(const DeisotopingParameters& params) const override;
    void printSeed(const DeisotopingParameters& params, std::ostream& text) const override;
    ClosedInterval<float> getIntervalRt(bool raw) const override;
    ClosedInterval<double> getIntervalMz(bool raw) const override;
    ClosedInterval<float> getIntervalMob(bool raw) const override;
    double getMz() const override;
    std::span<const float> getRangeRt() const override;
    std::span<const float> getRangeMob() const override;
    std::span<const double> getRangeMz() const override;
    std::span<const float> getRangeIntensity() const override;
    Box3D getBox(bool pointMz, bool raw) const override;
    Point4D getApex(bool weightedMz) const override;
    ApexPosition getApexPosition() const override;
    float getApexIntensity() const override;
    std::span<const float> getProfilePositionsRt() const override { return getRangeRt(); }
    std::span<const float> getProfileIntensitiesRt() const override { return getRangeIntensity(); }
    float getProfileApexRt() const override;
    std::optional<std::pair<double, float>> getPointAt(const ApexPosition& query,
                                                       float mobilityTolerance) const override;
    float getIntensityAt(const Box3D& box, float limit) const override;
    /// Throws std::bad_cast when `other` is not a StringCluster of the same dimensionality.
    double getCorrelation(const PeakCluster& other, const DeisotopingParameters& params) const override;
    Point4D getPointBelow(float level) const override;
    std::optional<ClosedInterval<float>> getRangeOverThresholdMob(float, float) const override { return {}; }
    double getAreaIntensity(const ClosedInterval<float>& rtInterval,
                            const std::optional<ClosedInterval<float>>& mobilityInterval,
                            bool normalize) const override;

    std::uint64_t apexIndex() const { return apexIndex_; }
    std::uint64_t rowIndex() const { return row_; }
    float maxRawPeakIntensity() const { return maxRawPeakIntensity_; }
    /// Number of string points (3d: peaks; 4d: frames).
    std::size_t pointCount() const { return string().size(); }
    const std::optional<StringTable>& stringTable() const { return stringTable_; }

private:
    const StringTable& string() const;
    const typename RowTable::row_type& row() const { return (*rows_)[static_cast<std::size_t>(row_)]; }

    std::uint64_t apexIndex_;
    std::shared_ptr<RowTable> rows_;
    std::uint64_t row_;
    ClosedInterval<double> mzInterval_;
    std::optional<ClosedInterval<float>> mobInterval_;
    std::optional<StringTable> stringTable_;
    float maxRawPeakIntensity_;
};

extern template class StringCluster<Cluster3D>;
extern template class StringCluster<Cluster4D>;

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
