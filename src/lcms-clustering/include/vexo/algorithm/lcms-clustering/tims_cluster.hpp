#pragma once
// One cluster of ion-mobility peaks gathered over consecutive frames: its peaks,
// intensity-weighted running statistics in m/z, mobility and frame ordinal, the
// observed extremes and the +-2 sigma limits derived from them.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vexo::algorithm::timsclustering {

/// Ids come from one process-wide atomic counter: every default or copy construction
/// takes a new id; moves keep theirs. A cluster is used by one thread at a time.
class TimsCluster {
public:
    struct TimsPeak {
        std::uint64_t indexRt;  ///< ordinal of the peak's frame in the clustered frame table
        double mobility;
        double mz;
        double intensity;  ///< must be > 0

        /// "TimsPeak: { IndexRT=.., mobility=.., mz=.., I=..}"
        std::string toString() const;
    };

    enum class SeparationDimension : int { Mz = 0, Mobility = 1, Rt = 2 };

    /// Running intensity-weighted statistics of one dimension.
    struct WeightedStatistics {
        double sumWeights = 0.0;
        double mean = 0.0;
        std::uint64_t count = 0;
        double variance = 0.0;  ///< weighted population variance
    };

    TimsCluster();
    /// Throws like updateInsert for a peak of intensity <= 0.
    explicit TimsCluster(const TimsPeak& first);
    /// As above, but with the given id instead of a new one (ids taken in advance by takeIds).
    TimsCluster(const TimsPeak& first, std::uint64_t id);
    /// Selects the constructor below.
    struct SummaryOnly {};
    /// The summary of TimsCluster(first, id) without the peak in `peaks`: for the open-cluster
    /// table, which keeps the peaks of its clusters apart. Throws like updateInsert.
    TimsCluster(const TimsPeak& first, std::uint64_t id, SummaryOnly);
    /// A copy takes a new id; everything else, parentId included, is copied.
    TimsCluster(const TimsCluster& other);
    TimsCluster(TimsCluster&& other) noexcept;
    TimsCluster& operator=(const TimsCluster&) = delete;
    /// Takes over the source's id and peaks (relocation never changes an id).
    TimsCluster& operator=(TimsCluster&& other) noexcept;
    virtual ~TimsCluster();

    /// Appends the peak, then updateInsert(peak).
    void addPeak(const TimsPeak& peak);
    /// Updates statistics, extremes, limits, maxI and sumI for one peak (does not append it).
    /// Throws std::runtime_error "TimsCluster<TMap,Tpeak>::updateInsert(): empty peak" for an
    /// intensity that is not above 0; nothing changes then.
    void updateInsert(const TimsPeak& peak);
    /// Throw std::runtime_error for a dimension other than Mz, Mobility, Rt.
    double getCentroid(SeparationDimension d) const;
    double getWeightedVariance(SeparationDimension d) const;
    void resetLimits(SeparationDimension d);

    std::uint64_t hash() const;
    std::string toString() const;
    std::size_t size() const { return peaks.size(); }

    /// The id the next constructed cluster would take (diagnostics and tests).
    static std::uint64_t peekNextId();
    /// Takes n consecutive ids from the counter at once; returns the first.
    static std::uint64_t takeIds(std::uint64_t n);

    std::uint64_t id;
    std::uint64_t parentId;  ///< all bits set: built from peaks directly
    double maxI = 0.0;
    double sumI = 0.0;
    double mzLowest, mzHighest;
    double mobLowest, mobHighest;
    WeightedStatistics statistics[3];  ///< indexed by SeparationDimension
    double mzMin, mzMax;
    double mobMin, mobMax;
    double rtMin, rtMax;
    std::vector<TimsPeak> peaks;

private:
    struct GivenId {
        std::uint64_t id;
    };
    explicit TimsCluster(GivenId given);
    void startWith(const TimsPeak& first);
    void resetSummary();
    void resetAllLimits();
    /// Copies everything but id, parentId and peaks: intensities, extremes, statistics, limits.
    void copySummary(const TimsCluster& other);
};

/// Writes the text form (for log records).
std::ostream& operator<<(std::ostream& os, const TimsCluster& cluster);

}  // namespace vexo::algorithm::timsclustering
