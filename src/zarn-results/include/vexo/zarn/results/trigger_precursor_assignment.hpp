#pragma once
// The body of "FeatureMsmsAssignment" of both feature finders: one MS/MS spectrum's
// deconvolution and precursor in, one ZarnCompound with the features that de-isotoping
// assigned to that precursor out.
//
//   #include "vexo/zarn/results/trigger_precursor_assignment.hpp"   // target: zarn-results
//
//   TriggerPrecursorAssignment<FeatureFinder3d> body;               // one per pooled node body
//   body.process(msResult, compoundList, precursor, compound);      // copies the spectrum's parts
//   body.processInPlace(msResult, compoundList, precursor, compound);  // moves them (sole consumer)
//
// The calibration result's header must be included before this one is instantiated (as for
// ZarnMsResult). No matching by m/z or time happens here: which features explain a precursor
// was decided by de-isotoping and stands in the MS result's assignments.

#include "vexo/zarn/results/zarn_compound.hpp"
#include "vexo/zarn/results/zarn_ms_result.hpp"

#include "vexo/datastructures/io/table_writer.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/nodes/type_list.hpp"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexo::zarn {

/// A body serves one item at a time (the node pools bodies); it keeps a read-only view of the
/// last MS result's features and an index ID -> row positions, rebuilt when another result
/// arrives. Raises no events, declares no parameters.
template <class FF>
class TriggerPrecursorAssignment {
public:
    using MsResult = ZarnMsResult<FF>;
    using Table = FeatureTable<FF>;
    using Row = FeatureRow<FF>;
    using input_typelist = nupf::TypeList<MsResult, algorithm::MsDeconvolutionCompoundList, algorithm::PrecursorInfo>;
    using output_typelist = nupf::TypeList<ZarnCompound>;

    TriggerPrecursorAssignment() : logger_(logging::Logger::getLogger("vexo.zarn.CompoundAssignment")) {}

    /// The MS result is shared with other items and only read; the spectrum's parts are copied.
    void process(const MsResult& result, const algorithm::MsDeconvolutionCompoundList& compounds,
                 const algorithm::PrecursorInfo& precursor, ZarnCompound& out) {
        logLooking(precursor);
        out.compounds = compounds;
        out.precursorInfo = precursor;
        fill(result, out);
    }

    /// As process, but takes the spectrum's parts over (the node calls it only when it is
    /// their sole consumer); the MS result is still only read.
    void processInPlace(MsResult& result, algorithm::MsDeconvolutionCompoundList& compounds,
                        algorithm::PrecursorInfo& precursor, ZarnCompound& out) {
        findClusters(result, compounds, precursor, out);
    }

    /// The work of one item with the spectrum's parts moved into the compound.
    void findClusters(const MsResult& result, algorithm::MsDeconvolutionCompoundList& compounds,
                      algorithm::PrecursorInfo& precursor, ZarnCompound& out) {
        logLooking(precursor);
        out.compounds = std::move(compounds);
        out.precursorInfo = std::move(precursor);
        fill(result, out);
    }

    /// The rows of `features` whose ID is listed for the precursor, in table order, each once.
    /// Unknown ids are ignored; a precursor without an entry yields nothing (DEBUG record).
    std::vector<Row> collectAssignedFeatures(const algorithm::PrecursorInfo& precursor, const Table& features,
                                             const FeatureClusterAssignments& assignments) {
        std::vector<Row> rows;
        const auto entry = assignments.find(precursor.precursorId);
        if (entry == assignments.end()) {
            VEXO_LOG_DEBUG(logger_) << precursor.toString() << ": Not found in assignment map!";
            return rows;
        }
        useFeatures(features);
        std::vector<std::size_t> positions;
        for (std::uint64_t id : entry->second) {
            const auto found = index_.find(id);
            if (found != index_.end()) positions.insert(positions.end(), found->second.begin(), found->second.end());
        }
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        rows.reserve(positions.size());
        for (std::size_t p : positions) {
            rows.push_back(features[p]);
            logAssignment(rows.back(), precursor);
        }
        return rows;
    }

    /// The two TRACE records of one assigned row.
    void logAssignment(const Row& row, const algorithm::PrecursorInfo& precursor) const {
        if (!logger_.isEnabled(logging::Level::TRACE)) return;
        namespace tags = algorithm::tags;
        const RtInfo& rt = row.template get<RtInfoTag>();
        std::ostringstream head;
        head << "Assignment: " << precursor.toString() << " <-> "
             << "Cluster (ID #" << row.template get<tags::ID>() << ") at " << row.template get<tags::MZ>() << ": ["
             << rt.lower << "," << rt.upper << "]s, z=" << row.template get<tags::Charge>();
        logger_.write(logging::Level::TRACE, head.str());
        std::ostringstream components;
        components << "components:\n";
        int level = -1;
        algorithm::table_writer_detail::writeTable(components, row.template get<FeatureInfoTag>().isotopes, true,
                                                   level);
        logger_.write(logging::Level::TRACE, components.str());
    }

private:
    void logLooking(const algorithm::PrecursorInfo& precursor) const {
        VEXO_LOG_DEBUG(logger_) << "Looking for clusters for " << precursor.toString();
    }

    void fill(const MsResult& result, ZarnCompound& out) {
        useFeatures(result.features);
        auto rows = collectAssignedFeatures(out.precursorInfo, result.features, result.assignments);
        if (rows.empty()) {
            VEXO_LOG_DEBUG(logger_) << "No clusters were found for precursor #" << out.precursorInfo.precursorId
                                    << " by unsupervised deisotoping algorithm.";
        }
        if constexpr (std::is_same_v<FF, FeatureFinder3d>) {
            out.assignedFeatures3d = std::move(rows);
        } else {
            out.assignedFeatures4d = std::move(rows);
        }
    }

    /// Switches the view to `features` when it is another table than the indexed one. A freed
    /// table's address may be reused, so the row storage and size are compared as well.
    void useFeatures(const Table& features) {
        const Fingerprint current{&features, features.rows().data(), features.size()};
        if (current == indexed_) return;
        index_.clear();
        for (std::size_t i = 0; i < features.size(); ++i) {
            index_[features[i].template get<algorithm::tags::ID>()].push_back(i);
        }
        indexed_ = current;
        VEXO_LOG_DEBUG(logger_) << "Set local copy for deisotoped cluster map with " << features.size()
                                << " isotope clusters.";
    }

    struct Fingerprint {
        const Table* table = nullptr;
        const Row* rows = nullptr;
        std::size_t size = 0;
        friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
    };

    logging::Logger logger_;
    Fingerprint indexed_;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> index_;
};

}  // namespace vexo::zarn
