#pragma once
// Body of the concurrent sink "IsotopeClustersOutput": writes the feature file of one
// acquisition from its de-isotoping result and its MS/MS precursors.
//
//   #include "vexo/zarn/feature-writer/feature_writer.hpp"  // target: zarn-feature-writer
//
//   SinkNode<FeatureWriter<TimsClusterTable>, 0> node(topLevel, "IsotopeClustersOutput");
//
// The file "<acquisition directory>/<analysis name>.features" is written as a new file next to
// it, registered with the run's pending outputs (PendingOutputs::current()), which put it in
// place when the whole run has finished well; without a run it is moved onto the name as soon
// as it is finished. Either way a failed write or run leaves an older file as it was. Clusters used by features come
// first (in order of first use, with their raw peaks on request), then the features, the other clusters, the
// precursors, the assignments and the parameters. An SQLite error is reported as the event "FeatureWriterError" (the
// node's policy decides); other errors leave consume(). One body per item; bodies share nothing.

#include "vexo/zarn/feature-writer/events.hpp"
#include "vexo/zarn/feature-writer/output_file.hpp"
#include "vexo/zarn/feature-writer/pending_outputs.hpp"

#include "vexo/algorithm/cluster-deisotoping/deisotoped_cluster_map.hpp"
#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/io/timsfeature/tims_feature_writer.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace vexo::zarn {

/// Declares the MS workflow's switch "featureWriterWriteRawPeaks" (bool, false) in `msWorkflow`
/// and forwards it to the writer node's "IsotopeClustersOutput.writeRawPeaks" and to the
/// de-isotoping node's "ClusterDeisotoping.timsOutputRawData", which keeps the raw peaks in its
/// result only then. Both MS workflows name their nodes so.
void declareRawPeaksSwitch(nupf::ParameterSet& msWorkflow);

namespace feature_writer_detail {
/// Whether `e` comes from SQLite (reported as an event) rather than from elsewhere (thrown on).
bool isSqliteError(const std::exception& e);
/// A cluster id as the file's 64-bit number; throws InvalidId above 2^63-1.
std::int64_t fileNumber(std::uint64_t id);
}  // namespace feature_writer_detail

template <class Table>
class FeatureWriter {
public:
    using Map = algorithm::DeisotopedClusterMap<Table>;
    using Record = typename Map::Record;
    using RowTable = typename Map::RowTable;
    using Container = algorithm::lcms_cluster_deisotoping::FlatClusterContainer;
    using input_typelist = nupf::TypeList<io::MsInputInfo, Map, std::vector<algorithm::PrecursorInfo>>;
    static constexpr bool kHasMobility = std::is_same_v<Table, algorithm::TimsClusterTable>;
    /// Features and unassigned clusters are handed to the writer after every this many + 1.
    static constexpr std::uint64_t kBatchSize = 10000;

    FeatureWriter() : logger_(logging::Logger::getLogger("vexo.zarn.FeatureWriter")) {}

    static void declareParameters(nupf::ParameterSet& set) {
        set.addParameter("enable", "enable writing to sqlite result file '<shortFilename>.features'", boost::any(false),
                         false);
        set.addParameter("writeRawPeaks", "if true, raw peaks for each cluster are written", boost::any(false), false);
        set.addParameter("allParameters",
                         "(hidden, don't ever use from outside the workflow!) Set the complete MS parameter set as "
                         "parameter - to be written to sqlite file",
                         boost::any(std::map<std::string, std::string>()), false);
    }
    static void declareEvents(std::set<std::string>& events) {
        events.insert(feature_writer_events::kFeatureWriterError);
    }
    void setParameters(const nupf::IParameterSet& set) {
        enable_ = set.getParameterValue<bool>("enable");
        writeRawPeaks_ = set.getParameterValue<bool>("writeRawPeaks");
        allParameters_ = set.getParameterValue<std::map<std::string, std::string>>("allParameters");
    }

    void consume(const io::MsInputInfo& info, const Map& map, const std::vector<algorithm::PrecursorInfo>& precursors,
                 const nupf::IMetaData&) {
        if (!enable_) {
            VEXO_LOG_DEBUG(logger_) << "Not writing zarn/merle features output.";
            return;
        }
        // An input without directory is refused: there is no acquisition directory to write into.
        const std::string path = makeOutputFilePath(info, "features");
        VEXO_LOG_INFO(logger_) << "Starting sqlite feature writer. Output filename '" << path << "'";
        if (writeRawPeaks_ && map.flatClusters) VEXO_LOG_INFO(logger_) << "Raw peaks are included in cluster result.";
        feature_file_record::markStarted(path);
        writeFile(path, io::nupf::parentDirectory(info.fileName), map, precursors);
        VEXO_LOG_INFO(logger_) << "Feature writer done.";
    }

    /// The raw peaks of a cluster, widened to double; empty unless raw peaks are written and
    /// the container exists. Throws the container's "bad index" error for an unknown id.
    io::timsfeature::RawPeakColumns rawPeaksOfCluster(const std::shared_ptr<Container>& container,
                                                      std::uint64_t id) const {
        io::timsfeature::RawPeakColumns out;
        if (!writeRawPeaks_ || !container) return out;
        const auto view = container->getCluster(static_cast<std::size_t>(id));
        out.mz.assign(view.mz.begin(), view.mz.end());
        out.rt.assign(view.rt.begin(), view.rt.end());
        out.mobility.assign(view.mobility.begin(), view.mobility.end());
        out.intensity.assign(view.intensity.begin(), view.intensity.end());
        return out;
    }

    nupf::IAlgorithmCallback* callback = nullptr;

private:
    using Writer = io::timsfeature::TimsFeatureWriter;
    using RowHandle = algorithm::TableRowHandle<RowTable>;

    /// Writes into a new file next to `path`, put in place by the run's commit (or at once
    /// without a run).
    void writeFile(const std::string& path, const std::string& identifier, const Map& map,
                   const std::vector<algorithm::PrecursorInfo>& precursors) {
        PendingOutputs own;
        PendingOutputs* run = PendingOutputs::current();
        PendingOutputs& outputs = run ? *run : own;
        const auto logger = logger_;
        const std::filesystem::path fresh =
            outputs.create(path, OutputRank::FeatureFile, [logger](const std::string& finalPath) {
                VEXO_LOG_WARN(logger) << "Features file exists already, overwriting..." << finalPath;
            });
        try {
            {
                // Only the file create() made is written, whatever its name leads to by now.
                auto writer = Writer::create(fresh, identifier, path, outputs.descriptorOf(fresh));
                writeContent(writer, path, map, precursors);
                writer.finish();
            }
            if (!run) own.commit();
            feature_file_record::markCompleted(path);
        } catch (const std::exception& e) {
            outputs.drop(fresh);
            const std::string reason = e.what();
            feature_file_record::markFailed(path, reason);
            if (!feature_writer_detail::isSqliteError(e)) throw;
            VEXO_LOG_ERROR(logger_) << "Error while writing results: " << reason << "[" << path << "]";
            const nupf::ProcessingEvent event(feature_writer_events::kFeatureWriterError, reason + "[" + path + "]");
            if (!callback) throw event;
            callback->reportEvent(event);
        }
    }

    void writeContent(Writer& writer, const std::string& path, const Map& map,
                      const std::vector<algorithm::PrecursorInfo>& precursors) {
        VEXO_LOG_TRACE(logger_) << "Building lookup maps... [" << path << "]";
        written_.clear();
        if (map.clusterRows) {
            for (const auto& row : *map.clusterRows) written_[row.template get<algorithm::tags::ID>()] = false;
        }
        writeFeatures(writer, path, map);
        writeUnassignedClusters(writer, path, map);
        VEXO_LOG_INFO(logger_) << "Writing precursor infos...";
        writer.writePrecursorInfos(precursors);
        VEXO_LOG_INFO(logger_) << "Writing precursor <-> features assignments...";
        writer.writeFeaturePrecursorAssignments(map.precursorAssignments);
        VEXO_LOG_INFO(logger_) << "Writing parameter set...";
        io::timsfeature::ParameterRows parameters(allParameters_.begin(), allParameters_.end());
        writer.writeProcessingParameters(parameters, true);
    }

    void writeFeatures(Writer& writer, const std::string& path, const Map& map) {
        VEXO_LOG_INFO(logger_) << "Writing features and their clusters... ['" << path << "']";
        io::timsfeature::ClusterBatch batch;
        std::vector<io::timsfeature::FeatureRow> features;
        std::uint64_t counter = 0;
        std::int64_t number = 0;
        for (const auto& record : map.isotopeClusters) {
            VEXO_LOG_TRACE(logger_) << "Get monoisotopic at mz = " << record.mzMono << " for Feature #" << number;
            io::timsfeature::FeatureClusterList members;
            for (std::size_t k = 0; k < record.clusterIntensities.size(); ++k) {
                const RowHandle& handle = record.clusters.getRow(k);
                const auto id = handle.template get<algorithm::tags::ID>();
                VEXO_LOG_TRACE(logger_) << "clusterId = " << id;
                const bool mono = record.monoisotopicCluster && *record.monoisotopicCluster == handle;
                members.push_back(
                    {mono, static_cast<double>(record.clusterIntensities[k]), feature_writer_detail::fileNumber(id)});
                auto& flag = written_[id];
                if (!flag) {
                    appendCluster(batch, handle, map.flatClusters);
                    VEXO_LOG_TRACE(logger_)
                        << "Appended Cluster info for Feature #" << number << ": { ID = " << id
                        << ", I = " << record.clusterIntensities[k] << (mono ? "(*)" : "( )") << " }";
                    flag = true;
                }
            }
            features.push_back(featureRow(record, number, std::move(members)));
            if (counter == kBatchSize) {
                appendFeatures(batch, features, path, writer);
                counter = 0;
            } else {
                ++counter;
            }
            ++number;
        }
        appendFeatures(batch, features, path, writer);
    }

    void writeUnassignedClusters(Writer& writer, const std::string& path, const Map& map) {
        if (!map.clusterRows) return;
        VEXO_LOG_INFO(logger_) << "Writing unassigned clusters..." << path;
        io::timsfeature::ClusterBatch batch;
        std::uint64_t counter = 0;
        for (std::size_t i = 0; i < map.clusterRows->size(); ++i) {
            const RowHandle handle(map.clusterRows, i);
            const auto id = handle.template get<algorithm::tags::ID>();
            if (!written_[id]) {
                appendCluster(batch, handle, map.flatClusters);
                VEXO_LOG_TRACE(logger_) << "Appending Cluster { " << id << " }";
            }
            if (counter == kBatchSize) {
                appendUnassignedClusters(batch, path, writer);
                counter = 0;
            } else {
                ++counter;
            }
        }
        appendUnassignedClusters(batch, path, writer);
        VEXO_LOG_INFO(logger_) << "Done writing unassigned clusters.";
    }

    void appendFeatures(io::timsfeature::ClusterBatch& batch, std::vector<io::timsfeature::FeatureRow>& features,
                        const std::string& path, Writer& writer) {
        VEXO_LOG_TRACE(logger_) << "Appending " << batch.size() << " clusters of " << features.size() << " features to "
                                << path;
        writer.writeClusters(batch, writeRawPeaks_);
        writer.writeFeatures(features);
        batch.clear();
        features.clear();
    }

    void appendUnassignedClusters(io::timsfeature::ClusterBatch& batch, const std::string& path, Writer& writer) {
        VEXO_LOG_TRACE(logger_) << "Appending " << batch.size() << " unassigned clusters for " << path;
        writer.writeClusters(batch, writeRawPeaks_);
        batch.clear();
    }

    void appendCluster(io::timsfeature::ClusterBatch& batch, const RowHandle& c,
                       const std::shared_ptr<Container>& container) const {
        namespace tags = algorithm::tags;
        const auto id = c.template get<tags::ID>();
        const auto& mz = c.template get<algorithm::PeakInterval<tags::MZ>>();
        const auto& rt = c.template get<algorithm::PeakInterval<tags::RT>>();
        double mobility = 0.05, mobilityLower = 0.0, mobilityUpper = 0.1;
        if constexpr (kHasMobility) {
            const auto& m = c.template get<algorithm::PeakInterval<tags::Mobility>>();
            mobility = c.template get<tags::Mobility>();
            mobilityLower = m.lower;
            mobilityUpper = m.upper;
        }
        const std::int64_t count =
            container ? static_cast<std::int64_t>(container->getCluster(static_cast<std::size_t>(id)).mz.size()) : 0;
        batch.append(feature_writer_detail::fileNumber(id), c.template get<tags::MZ>(), mz.lower, mz.upper,
                     c.template get<tags::RT>(), rt.lower, rt.upper, mobility, mobilityLower, mobilityUpper,
                     c.template get<tags::Intensity>(), count, rawPeaksOfCluster(container, id));
    }

    io::timsfeature::FeatureRow featureRow(const Record& record, std::int64_t number,
                                           io::timsfeature::FeatureClusterList members) const {
        io::timsfeature::FeatureRow f;
        f.number = number;
        f.mz = record.mzMono;
        f.mzLower = record.mzInterval.lower;
        f.mzUpper = record.mzInterval.upper;
        f.rt = record.rt;
        f.rtLower = record.rtInterval.lower;
        f.rtUpper = record.rtInterval.upper;
        if (record.mobility) {
            f.mobility = *record.mobility;
            f.mobilityLower = record.mobilityInterval ? record.mobilityInterval->lower : *record.mobility;
            f.mobilityUpper = record.mobilityInterval ? record.mobilityInterval->upper : *record.mobility;
        } else {
            // The single-precision placeholder of features without mobility, as stored files have it.
            f.mobility = 0.05;
            f.mobilityLower = 0.0;
            f.mobilityUpper = static_cast<double>(0.1f);
        }
        f.intensity = record.areaIntensity ? *record.areaIntensity : record.intensity;
        f.charge = record.charge;
        f.clusters = std::move(members);
        VEXO_LOG_TRACE(logger_) << "Appended Feature #" << number << " { mzMono = " << f.mz << ", I = " << f.intensity
                                << (record.areaIntensity ? " (area)" : " (peak)") << ", z = " << f.charge;
        return f;
    }

    logging::Logger logger_;
    bool enable_ = false;
    bool writeRawPeaks_ = false;
    std::map<std::string, std::string> allParameters_;
    std::unordered_map<std::uint64_t, bool> written_;
};

}  // namespace vexo::zarn
