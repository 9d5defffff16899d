#pragma once
// One MS/MS precursor (trigger) with its optional ion-mobility part, the MS/MS
// chunk reader's selection and the centroided MS/MS peak list.

#include "vexo/datastructures/table/layouts.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vexo::algorithm {

/// The ion-mobility part of a DORIX precursor.
struct DorixInfo {
    DorixInfo() = default;
    DorixInfo(std::uint64_t parentFrameId, double peakMobility, std::pair<double, double> mobilityWindow)
        : parentFrameId(parentFrameId), peakMobility(peakMobility), mobilityWindow(mobilityWindow) {}

    std::uint64_t parentFrameId = 0;
    double peakMobility = 0.0;                           ///< 1/K0 of the apex scan
    std::pair<double, double> mobilityWindow{0.0, 0.0};  ///< (lower, upper) 1/K0
    std::vector<std::uint64_t> msmsFrameIds;

    std::string toString() const;
};

/// What is known of one MS/MS precursor. Copies own their DorixInfo; a move copies
/// the values and takes over the frame-id list, leaving the source's list empty.
class PrecursorInfo final {
public:
    PrecursorInfo() = default;
    PrecursorInfo(std::uint64_t precursorId, double retentionTime, double collisionEnergy, std::int32_t charge,
                  double monoisotopicMz, double isolationMz, double isolationIndex,
                  std::pair<double, double> isolationWindow, std::int32_t fragmentationMode);
    PrecursorInfo(const PrecursorInfo& other);
    PrecursorInfo(PrecursorInfo&& other) noexcept;
    PrecursorInfo& operator=(const PrecursorInfo& other);
    PrecursorInfo& operator=(PrecursorInfo&& other) noexcept;
    ~PrecursorInfo() = default;

    virtual std::string toString() const;

    std::uint64_t precursorId = 0;
    /// The spectrum's place in its reader's walk, from 1 (numbers without gaps, whatever was
    /// skipped); 0 when no reader numbered it.
    std::uint64_t readingOrder = 0;
    double retentionTime = 0.0;
    double collisionEnergy = 0.0;
    std::int32_t charge = 0;
    double monoisotopicMz = 0.0;
    double isolationMz = 0.0;
    double isolationIndex = 0.0;
    std::pair<double, double> isolationWindow{0.0, 0.0};
    std::int32_t fragmentationMode = 0;  ///< 0 not set, 1 CID, 2 ETD, -1 unknown
    std::optional<DorixInfo> dorixInfo;
};

}  // namespace vexo::algorithm

namespace vexo::io::nupf {

/// Which precursors the MS/MS chunk reader delivers, and in which mobility ranges.
struct DorixReaderConfig {
    std::set<std::uint64_t> requestedPrecursorIds;
    std::map<std::uint64_t, std::vector<std::pair<double, double>>> mobilityRanges;
    int readAllPrecursors = 0;
};

}  // namespace vexo::io::nupf
