#pragma once
// What killed runs left in an acquisition directory, removed or undone by the next run on it
// whatever that run writes: the work directories of this user's runs (with the commit they hold)
// and the temporaries that the previous release kept beside the outputs.
//
//   #include "vexo/zarn/toplevel/abandoned_temporaries.hpp"   // target: zarn-toplevel
//
//   const AcquisitionDirectory listing(directory);          // one listing for the run's start
//   listing.removeAbandonedTemporaries({kCommitRecordName}); // before the input is read
//   undoUnfinishedCommit(listing, info, writes);            // once the input is described
//   removeAbandonedTemporaries(listing, info);              // then
//
// The listing is of the acquisition directory, which holds the input file and the outputs.

#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/zarn/feature-writer/acquisition_directory.hpp"

#include <string>
#include <vector>

namespace vexo::zarn {

/// The file names of the outputs of the acquisition of `info`: its feature file and its MGF
/// file, whatever a run writes. The one list of them: a commit record may name only these, and
/// only their temporaries and kept copies are cleared.
std::vector<std::string> acquisitionOutputNames(const io::MsInputInfo& info);

/// Removes, of `listing` (the acquisition directory of `info`), every temporary that the previous
/// release made beside the outputs, of this user, whose creator holds its lock no longer: those of
/// the feature file and the MGF file ("<final>.new-<n>" with their SQLite companions), and,
/// beside the input file, the partial caches of the older format and the temporaries of a new
/// calibration store. Locked ones (of a live run) stay. Never throws.
void removeAbandonedTemporaries(const AcquisitionDirectory& listing, const io::MsInputInfo& info) noexcept;

/// Undoes the commit of the outputs that a killed run of this user left beside the input file of
/// `info` (earlier outputs back at their names, its new ones gone) and removes the work
/// directories of this user's killed runs (PendingOutputs::recover), by `listing` of that
/// directory; another user's killed commit stays, after a WARN or, if the run `writes`, an error.
/// When the undoing fails, throws std::runtime_error after an ERROR record naming the state of
/// each output if the run `writes` outputs, and logs that text as a WARN if it does not.
void undoUnfinishedCommit(const AcquisitionDirectory& listing, const io::MsInputInfo& info, bool writes);

}  // namespace vexo::zarn
