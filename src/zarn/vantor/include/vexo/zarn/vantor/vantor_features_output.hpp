/*
 * Turns each de-isotoped cluster map into a series of calls on a freshly made service client.
 * setParameters must run first, because consume uses the stored task id and chunk size. consume
 * hands a non-empty map to send, which inverts the precursor assignments, sends them, then
 * converts the isotope clusters one by one and passes them on in numbered chunks. A feature's id
 * is its position in the map, and this number links the features to the assignments sent before
 * them. An exception from any of these steps ends the item and becomes an event.
 */
#pragma once
// Sink body that sends the features of one acquisition, with the assignment of MS/MS spectra to
// features, to the host suite's result service in chunks.

#include "vexo/zarn/vantor/features_output_support.hpp"
#include "vexo/zarn/vantor/task_id.hpp"

#include "vexo/algorithm/cluster-deisotoping/deisotoped_cluster_map.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/constraints.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/sys/time_text.hpp"
#include "vexo/vantor/processing/corvane/zarn/zarn_lcms_result_service_if.hpp"

#include <boost/any.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

namespace vexo::zarn {

/// Body of the concurrent sink "FeaturesVantorOutput", for the LC-MS (LcmsClusterTable) or
/// the ion-mobility (TimsClusterTable) de-isotoping result; `Map` is the de-isotoped cluster
/// map of that table (or a type with the same members). Parameters "taskId" (required, non-empty) and "chunkSize" (1 to
/// 2147483647, default 100). Event "OutputFeaturesError": the client could not be made, a value
/// could not be converted or a call failed; what was sent before stays sent. One body per
/// concurrently processed item; a body is not thread-safe.
template <class ClusterTable, class Map = algorithm::DeisotopedClusterMap<ClusterTable>>
class VantorFeaturesOutput {
public:
    using input_typelist = nupf::TypeList<Map>;
    // Decides at compile time whether toSubFeature reads the mobility column, so a table without
    // that column still compiles.
    static constexpr bool kHasMobility = std::is_same_v<ClusterTable, algorithm::TimsClusterTable>;

    VantorFeaturesOutput() : logger_(logging::Logger::getLogger("vexo.zarn.VantorFeaturesOutput")) {}

    static void declareParameters(nupf::ParameterSet& set) {
        declareTaskIdParameter(set);
        // The lower bound of 1 matters because send compares the chunk's size after adding a
        // feature: with 0 the sizes would never match and all features would go out in the final
        // call.
        set.addParameter("chunkSize", "Sets the number of features in each output chunk.", boost::any(100), false,
                         std::make_shared<nupf::RangeConstraint<int>>(1, std::numeric_limits<int>::max()));
    }
    static void declareEvents(std::set<std::string>& events) { events.insert("OutputFeaturesError"); }

    /// Throws std::runtime_error "Can not accept empty taskId!".
    void setParameters(const nupf::IParameterSet& set) {
        taskId_ = readTaskId(set);
        requireTaskId(taskId_);
        // Held as an unsigned 64-bit number for the comparison with the chunk's size; the declared
        // range keeps the int positive, so the widening doesn't change it.
        chunkSize_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(set.getParameterValue<int>("chunkSize")));
    }

    /// addAssignments once, then addFeaturesChunk per chunk of "chunkSize" features and once more
    /// for the rest (also when empty). An empty map makes no client and no call.
    void consume(const Map& map, const nupf::IMetaData&) {
        const auto count = map.isotopeClusters.size();
        VEXO_LOG_DEBUG(logger_) << count << " isotope clusters.";
        if (count == 0) return;
        try {
            send(map);
        } catch (const std::exception& e) {
            // Without a callback the failure leaves consume as an exception. With one it is
            // reported and consume returns normally, leaving the rest of this map unsent.
            if (!callback) throw nupf::ProcessingEvent("OutputFeaturesError", e.what());
            callback->reportEvent(nupf::ProcessingEvent("OutputFeaturesError", e.what()));
        }
    }

    nupf::IAlgorithmCallback* callback = nullptr;

private:
    using Feature = vantor::processing::corvane::common::features::Feature;
    using FeatureRanges = vantor::processing::corvane::common::features::FeatureRanges;
    using DoublePair = vantor::processing::corvane::common::features::DoublePair;
    using FeatureType = vantor::processing::corvane::common::features::FeatureType;
    using IntensityType = vantor::processing::corvane::common::features::IntensityType;

    // The order decides what a failure leaves behind. The assignments are converted completely
    // before the first service call, so a number out of range there sends nothing, whereas a
    // feature that can't be converted may fail after earlier chunks have gone out.
    void send(const Map& map) {
        client_ = vantor::processing::corvane::zarn::createZarnLcmsResultServiceClient();
        const std::string task = sys::utf16_to_native(taskId_.data(), taskId_.data() + taskId_.size());
        VEXO_LOG_DEBUG(logger_) << "Preparing feature datastructures for taskId '" << task << "'";
        VEXO_LOG_DEBUG(logger_) << "Converting assignments...";
        traceAssignments(map);
        const auto inverted = invertAssignments(map.precursorAssignments);
        VEXO_LOG_DEBUG(logger_) << "Sending assignment data...";
        client_->addAssignments(taskId_, toLcmsAssignments(inverted));

        VEXO_LOG_DEBUG(logger_) << "Collecting features...";
        vantor::processing::corvane::zarn::FeaturesChunk chunk;
        std::int32_t chunks = 0;
        const bool trace = logger_.isEnabled(logging::Level::TRACE);
        for (std::size_t i = 0; i < map.isotopeClusters.size(); ++i) {
            const auto& record = map.isotopeClusters[i];
            // The index in isotopeClusters serves as the feature id, and the lookup below expects
            // precursorAssignments to use the same numbering.
            const auto id = checkedInt32(i, "Feature id");
            if (trace) {
                // A feature without MS/MS spectra has no entry and is shown as "-". Otherwise
                // front() is the lowest spectrum number, since the inversion visits the spectra in
                // ascending order.
                const auto found = inverted.find(id);
                VEXO_LOG_TRACE(logger_) << "Feature #" << i << ": RT=" << record.rt << ", msms spectrum #"
                                        << (found == inverted.end() ? std::string("-")
                                                                    : std::to_string(found->second.front()));
            }
            chunk.features.push_back(toFeature(record, id));
            // The size grows by one per feature and sendChunk empties the chunk, so the equality
            // can't be skipped. With a chunk size of 100, 250 features give chunks 1 and 2 of 100
            // and a final chunk 3 of 50; 200 features give two full chunks and an empty third.
            if (chunk.features.size() == chunkSize_) sendChunk(chunk, ++chunks);
        }
        sendChunk(chunk, ++chunks);
        VEXO_LOG_DEBUG(logger_) << "Features output done for taskId " << task << ". Sent " << chunks << " chunks.";
    }

    void traceAssignments(const Map& map) const {
        // Leaves early so that the id lists are not built when they would not be logged.
        if (!logger_.isEnabled(logging::Level::TRACE)) return;
        VEXO_LOG_TRACE(logger_) << "Size of assignment map (msms spectrum # -> [featureId]): "
                                << map.precursorAssignments.size();
        for (const auto& [spectrum, featureIds] : map.precursorAssignments) {
            std::string ids;
            for (const auto id : featureIds) ids += std::to_string(id) + ", ";
            VEXO_LOG_DEBUG(logger_) << spectrum << " -> {" << ids << "}";
        }
    }

    // Numbers the caller's chunk, sends it and empties it for reuse. If the call throws, the
    // features stay in the chunk, but it is local to send and disappears with it.
    void sendChunk(vantor::processing::corvane::zarn::FeaturesChunk& chunk, std::int32_t number) {
        VEXO_LOG_DEBUG(logger_) << "Adding feature chunk (service call) no. " << number;
        chunk.chunkNumber = number;
        client_->addFeaturesChunk(taskId_, chunk);
        chunk.features.clear();
    }

    // Builds the top-level feature of one isotope cluster, with one sub-feature per row of its
    // clusters. Area and mobility range are set only when the record has them.
    template <class Record>
    static Feature toFeature(const Record& record, std::int32_t id) {
        Feature f;
        f.id = id;
        f.featureType = FeatureType::chargeState();
        f.mz = record.mzMono;
        f.charge = record.charge;
        f.intensity = record.intensity;
        f.intensityType = IntensityType::maxIntensity();
        if (record.areaIntensity) f.area = *record.areaIntensity;
        f.rt = record.rt;
        f.mobility = record.mobility;
        FeatureRanges ranges;
        ranges.mzRange = DoublePair{record.mzInterval.lower, record.mzInterval.upper};
        ranges.rtRange = DoublePair{record.rtInterval.lower, record.rtInterval.upper};
        if (record.mobilityInterval) {
            ranges.mobilityRange = DoublePair{record.mobilityInterval->lower, record.mobilityInterval->upper};
        }
        f.ranges = ranges;
        f.subFeatures.reserve(record.clusters.size());
        for (const auto& row : record.clusters) {
            // The monoisotopic row is recognised by its table and index, not by its values, so
            // another row with equal numbers is not marked. Without a monoisotopic cluster no
            // sub-feature is marked.
            const bool isMain = record.monoisotopicCluster && record.monoisotopicCluster->table() == row.table() &&
                                record.monoisotopicCluster->index() == row.index();
            f.subFeatures.push_back(toSubFeature(row, isMain));
        }
        return f;
    }

    template <class Row>
    static Feature toSubFeature(const Row& row, bool isMain) {
        namespace tags = algorithm::tags;
        Feature f;
        // This id comes from the cluster table, unlike the parent's, which is a position in the
        // map. One that doesn't fit throws and ends the sending of the whole map.
        f.id = checkedInt32(row.template get<tags::ID>(), "Cluster id");
        f.featureType = FeatureType::averageRtPeak();
        f.mz = row.template get<tags::MZ>();
        f.rt = row.template get<tags::RT>();
        f.intensity = row.template get<tags::Intensity>();
        f.intensityType = IntensityType::maxIntensity();
        if constexpr (kHasMobility) f.mobility = row.template get<tags::Mobility>();
        // Only the monoisotopic row gets this mark; the annotation of the others is left as
        // constructed.
        if (isMain) f.annotation = L"M";
        const auto& mz = row.template get<algorithm::PeakInterval<tags::MZ>>();
        const auto& rt = row.template get<algorithm::PeakInterval<tags::RT>>();
        // Only the m/z and retention time ranges are filled here; mobility, where the table has
        // it, is passed as a single value.
        FeatureRanges ranges;
        ranges.mzRange = DoublePair{mz.lower, mz.upper};
        ranges.rtRange = DoublePair{rt.lower, rt.upper};
        f.ranges = ranges;
        return f;
    }

    logging::Logger logger_;
    std::wstring taskId_;
    std::uint64_t chunkSize_ = 100;
    // Replaced at the start of each send and kept as a member so that sendChunk uses the same
    // client as the assignments call.
    std::shared_ptr<vantor::processing::corvane::zarn::ZarnLcmsResultServiceIF> client_;
};

}  // namespace vexo::zarn
