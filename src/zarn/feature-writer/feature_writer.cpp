// Helpers of the feature writer node shared by both table instances.

#include "vexo/zarn/feature-writer/feature_writer.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/parameters/forwarding.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <limits>

namespace vexo::zarn::feature_writer_detail {

// The pointer form of the cast yields null on a mismatch instead of throwing; writeFile() rethrows
// whatever gets false here.
bool isSqliteError(const std::exception& e) { return dynamic_cast<const CppSQLite3Exception*>(&e) != nullptr; }

std::int64_t fileNumber(std::uint64_t id) {
    // Compared as unsigned, before the cast: 2^63-1 passes, while 2^63 would otherwise turn into
    // the negative number -2^63.
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        VEXO_THROW(io::timsfeature::InvalidId("Invalid clusterId [" + std::to_string(id) + "]"));
    }
    return static_cast<std::int64_t>(id);
}

}  // namespace vexo::zarn::feature_writer_detail

namespace vexo::zarn {

void declareRawPeaksSwitch(nupf::ParameterSet& msWorkflow) {
    // One switch sets both nodes because the writer can only copy peaks that de-isotoping kept;
    // without its container, rawPeaksOfCluster() returns empty columns.
    nupf::declareAndForward(msWorkflow,
                            {{"featureWriterWriteRawPeaks",
                              "if true, the raw peaks of each cluster are written to the feature file and kept in the "
                              "de-isotoping result",
                              boost::any(false),
                              {"IsotopeClustersOutput.writeRawPeaks", "ClusterDeisotoping.timsOutputRawData"}}});
}

// Compiles every member for this table, whose kHasMobility is false: its clusters get mobility
// 0.05 within 0.0 to 0.1.
template class FeatureWriter<algorithm::LcmsClusterTable>;
template class FeatureWriter<algorithm::TimsClusterTable>;
}  // namespace vexo::zarn
