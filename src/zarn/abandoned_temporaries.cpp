// The next run on an acquisition removes what killed runs left in it.

#include "vexo/zarn/toplevel/abandoned_temporaries.hpp"

#include "vexo/io/calibration/calibration_sqlite.hpp"
#include "vexo/io/ruv2sql/ruv_path.hpp"
#include "vexo/zarn/algos/mgf_output.hpp"
#include "vexo/zarn/feature-writer/acquisition_directory.hpp"
#include "vexo/zarn/feature-writer/output_file.hpp"
#include "vexo/zarn/feature-writer/pending_outputs.hpp"

#include <boost/filesystem/path.hpp>

#include <filesystem>

namespace vexo::zarn {

std::vector<std::string> acquisitionOutputNames(const io::MsInputInfo& info) {
    // Every output a commit of the acquisition may put in place: a record that names any other
    // file is foreign to every run.
    return {std::filesystem::path(makeOutputFilePath(info, "features")).filename().string(),
            std::filesystem::path(MgfOutputBase::mgfFileName(info)).filename().string()};
}

namespace {

std::filesystem::path outputDirectory(const io::MsInputInfo& info) {
    return std::filesystem::path(makeOutputFilePath(info, "features")).parent_path();
}

/// Calls `use` with `listing` where it lists the outputs' directory of `info`, else with a new
/// listing of that directory.
template <typename Use>
void withListing(const AcquisitionDirectory& listing, const io::MsInputInfo& info, Use use) {
    const std::filesystem::path directory = outputDirectory(info);
    std::error_code ec;
    if (std::filesystem::equivalent(listing.path(), directory, ec)) {
        use(directory, listing);
    } else {
        use(directory, AcquisitionDirectory(directory));
    }
}

}  // namespace

void removeAbandonedTemporaries(const AcquisitionDirectory& listing, const io::MsInputInfo& info) noexcept {
    try {
        // A run that writes no MGF file (or no feature file) clears their temporaries as well.
        withListing(listing, info, [&info](const auto&, const AcquisitionDirectory& outputs) {
            outputs.removeAbandonedTemporaries(acquisitionOutputNames(info));
        });
        const boost::filesystem::path directory = boost::filesystem::path(info.fileName).parent_path();
        io::removeAbandonedCacheTemporaries(directory);
        io::calibration::removeAbandonedStoreTemporaries(directory);
    } catch (...) {
    }
}

void undoUnfinishedCommit(const AcquisitionDirectory& listing, const io::MsInputInfo& info, bool writes) {
    withListing(listing, info, [&info, writes](const auto& directory, const AcquisitionDirectory& outputs) {
        PendingOutputs::recover(directory, outputs, acquisitionOutputNames(info), writes);
    });
}

}  // namespace vexo::zarn
