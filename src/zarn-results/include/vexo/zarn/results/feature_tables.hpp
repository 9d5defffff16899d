#pragma once
// The feature tables both feature finders hand to the result sinks: one row per de-isotoped
// feature, 3d (LC-MS) and 4d (with mobility), with the row parts RtInfo, MobilityInfo and
// FeatureMoreInfo, and the assignment of MS/MS precursors to features.
//
//   #include "vexo/zarn/results/feature_tables.hpp"     // target: zarn-results
//
//   ZarnFeatureTable4d table;
//   const auto& row = table[0];
//   row.get<algorithm::tags::MZ>();                    // monoisotopic m/z
//   row.get<RtInfoTag>().fwhm;                         // seconds
//   row.get<FeatureInfoTag>().isotopes.size();         // member clusters ("Nip")

#include "vexo/datastructures/table/table.hpp"
#include "vexo/datastructures/table/tags.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace vexo::zarn {

/// Trait tags selecting the LC-MS (3d) or the ion-mobility (4d) instance of a result type.
struct FeatureFinder3d {};
struct FeatureFinder4d {};

/// Column tags of the parts below and of the isotope table.
struct RtInfoTag {};
struct MobilityInfoTag {};
struct FeatureInfoTag {};
struct MonoisotopicFlag {};

/// A feature's retention-time interval and elution width, seconds.
struct RtInfo {
    float lower = 0.0f;
    float upper = 0.0f;
    float fwhm = 0.0f;

    friend bool operator==(const RtInfo&, const RtInfo&) = default;
};

/// A feature's mobility interval in 1/K0; both 0 when the feature has no mobility.
struct MobilityInfo {
    float lower = 0.0f;
    float upper = 0.0f;

    friend bool operator==(const MobilityInfo&, const MobilityInfo&) = default;
};

/// One row per member cluster, in the feature's order: its m/z, its fitted isotope
/// intensity and whether it is the monoisotopic one.
using IsotopePeakTable = algorithm::TableC<algorithm::Attribute<algorithm::tags::MZ, double>,
                                           algorithm::Attribute<algorithm::tags::Intensity, float>,
                                           algorithm::Attribute<MonoisotopicFlag, bool>>;
/// The peaks of the monoisotopic cluster over retention time (seconds, ascending).
using ElutionProfile = algorithm::TableC<algorithm::Attribute<algorithm::tags::RT, float>,
                                         algorithm::Attribute<algorithm::tags::Intensity, float>>;
/// Raw peaks found around the isotope positions.
using FineStructurePeaks = algorithm::TableC<algorithm::Attribute<algorithm::tags::MZ, double>,
                                             algorithm::Attribute<algorithm::tags::Intensity, float>>;

/// Isotope details of a feature. The converters of both feature finders always set the
/// elution profile (empty when de-isotoping stored none); the fine structure only when it
/// has peaks.
struct FeatureMoreInfo {
    /// 1 when the isotope cluster did not pass the regular acceptance tests.
    std::int32_t failedAcceptanceTests = 0;
    IsotopePeakTable isotopes;
    std::optional<ElutionProfile> monoisotopicPeaks;
    std::optional<FineStructurePeaks> fineStructure;

    /// The number of member clusters (shown as "Nip" in MGF titles).
    std::uint64_t clusterCount() const { return isotopes.size(); }

    friend bool operator==(const FeatureMoreInfo&, const FeatureMoreInfo&) = default;
};

/// LC-MS features: ID (0, 1, 2, ... in table order), monoisotopic m/z, RT (s), intensity,
/// optional area, signed charge.
using ZarnFeatureTable = algorithm::TableR<
    algorithm::Attribute<algorithm::tags::ID, std::uint64_t>, algorithm::Attribute<algorithm::tags::MZ, double>,
    algorithm::Attribute<algorithm::tags::RT, float>, algorithm::Attribute<algorithm::tags::Intensity, float>,
    algorithm::Attribute<algorithm::tags::Area, std::optional<float>>,
    algorithm::Attribute<algorithm::tags::Charge, std::int32_t>, algorithm::Attribute<RtInfoTag, RtInfo>,
    algorithm::Attribute<FeatureInfoTag, FeatureMoreInfo>>;

/// Ion-mobility features: as ZarnFeatureTable with the mobility (1/K0, 0 without) and its interval.
using ZarnFeatureTable4d = algorithm::TableR<
    algorithm::Attribute<algorithm::tags::ID, std::uint64_t>, algorithm::Attribute<algorithm::tags::MZ, double>,
    algorithm::Attribute<algorithm::tags::RT, float>, algorithm::Attribute<algorithm::tags::Mobility, float>,
    algorithm::Attribute<algorithm::tags::Intensity, float>,
    algorithm::Attribute<algorithm::tags::Area, std::optional<float>>,
    algorithm::Attribute<algorithm::tags::Charge, std::int32_t>, algorithm::Attribute<RtInfoTag, RtInfo>,
    algorithm::Attribute<MobilityInfoTag, MobilityInfo>, algorithm::Attribute<FeatureInfoTag, FeatureMoreInfo>>;

/// The feature table of a feature finder.
template <class FF>
struct FeatureTableOf;
template <>
struct FeatureTableOf<FeatureFinder3d> {
    using type = ZarnFeatureTable;
};
template <>
struct FeatureTableOf<FeatureFinder4d> {
    using type = ZarnFeatureTable4d;
};
template <class FF>
using FeatureTable = typename FeatureTableOf<FF>::type;
template <class FF>
using FeatureRow = typename FeatureTable<FF>::row_type;

/// MS/MS precursor number -> IDs of the features de-isotoping attached to it. Precursors
/// without features have no entry.
using FeatureClusterAssignments = std::map<std::uint64_t, std::vector<std::uint64_t>>;

}  // namespace vexo::zarn
