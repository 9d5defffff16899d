#pragma once
// The commits of the previous release, which kept a run's unfinished files beside the outputs:
// a record "zarn.commit" in the outputs' directory ("zarn commit 1", names relative to that
// directory), temporaries "<output>.new-<n>" and kept copies "<output>.kept-<n>" with their SQLite
// companions. A run of this release undoes such a record of its own user as that release did,
// before anything else, and removes its user's leftovers of that layout where no record stands.
// Kept for one release, and removed with what serves only it:
//   - this file and previous_layout.cpp (and their CMake entry), with the tests of
//     src/zarn/feature-writer/tests/pending_outputs_test.cpp that name the previous layout and
//     the rows of src/zarn-cmdline/tests/e2e/outputs_kept_test.cpp on "zarn commit 1" records;
//   - in commit_record.cpp, the calls of previous_layout::, and in record_format.cpp the reading
//     of "zarn commit 2" records (kEarlierHeader), with their rows in the same tests;
//   - AcquisitionDirectory's rule for names beside the outputs (classify, named, withCompanions,
//     removeAbandonedTemporaries, removeKeptCopies) and its callers in
//     src/zarn/abandoned_temporaries.cpp and src/zarn/dependent_parameters.cpp;
//   - PendingOutputs::recover's look for a record in the outputs' directory itself;
//   - the removal of the earlier release's temporaries beside the store and partial caches beside
//     the 3d cache (removeAbandonedStoreTemporaries in src/calibration-access/calibration_sqlite.cpp,
//     removeStalePartialFiles in src/ruv2sql/cache_location.cpp);
//   - the README's paragraph on "A commit record of the previous release".

#include "commit_record.hpp"

namespace vexo::zarn::previous_layout {

/// Whether `listing` holds a record, a temporary or a kept copy of the previous layout.
bool needsRecovery(const AcquisitionDirectory& listing, const std::vector<std::string>& finalNames);

/// Undoes a record of the previous layout in `directory` that a killed run of this user left,
/// and removes this user's temporaries and kept copies of that layout where no record stands. A
/// record held by a live run stays (a commit fails then); another user's record, or one that is
/// no record of this program, stays: a WARN for a run that writes nothing, std::runtime_error
/// naming the record and its owner otherwise. A failed undoing throws std::runtime_error after
/// its ERROR record, except for a ReadingRun, which logs it as a WARN.
void recover(const std::filesystem::path& directory, const AcquisitionDirectory& listing,
             const std::vector<std::string>& outputNames, commit::Undoer undoer, bool directoryLocked);

}  // namespace vexo::zarn::previous_layout
