// The next run on an acquisition removes what killed runs left in it.

#include "vexo/zarn/toplevel/abandoned_temporaries.hpp"

#include "vexo/io/calibration/calibration_sqlite.hpp"
#include "vexo/io/ruv2sql/ruv_path.hpp"
#include "vexo/zarn/algos/mgf_output.hpp"
#include "vexo/zarn/feature-writer/output_file.hpp"
#include "vexo/zarn/feature-writer/pending_outputs.hpp"

#include <boost/filesystem/path.hpp>

#include <filesystem>

namespace vexo::zarn {

void removeAbandonedTemporaries(const io::MsInputInfo& info) noexcept {
    try {
        // A run that writes no MGF file (or no feature file) clears their temporaries as well.
        PendingOutputs::removeAbandoned(makeOutputFilePath(info, "features"));
        PendingOutputs::removeAbandoned(MgfOutputBase::mgfFileName(info));
        const boost::filesystem::path directory = boost::filesystem::path(info.fileName).parent_path();
        io::removeAbandonedCacheTemporaries(directory);
        io::calibration::removeAbandonedStoreTemporaries(directory);
    } catch (...) {
    }
}

std::vector<std::string> acquisitionOutputNames(const io::MsInputInfo& info) {
    return {std::filesystem::path(makeOutputFilePath(info, "features")).filename().string(),
            std::filesystem::path(MgfOutputBase::mgfFileName(info)).filename().string()};
}

void undoUnfinishedCommit(const io::MsInputInfo& info, bool writes) {
    const std::filesystem::path features = makeOutputFilePath(info, "features");
    PendingOutputs::recover(features.parent_path(), acquisitionOutputNames(info), writes);
}

void removeAbandonedRecordTemporaries(const std::string& directory) noexcept {
    PendingOutputs::removeAbandonedRecords(directory);
}

}  // namespace vexo::zarn
