#pragma once
// The temporaries that killed runs left in an acquisition directory, removed by the next run on
// it whatever that run writes.
//
//   #include "vexo/zarn/toplevel/abandoned_temporaries.hpp"   // target: zarn-toplevel
//
//   removeAbandonedRecordTemporaries(directory);   // before the input is read
//   undoUnfinishedCommit(info, writes);            // once the input is described
//   removeAbandonedTemporaries(info);              // then

#include "vexo/io/nupf/ms_input_info.hpp"

#include <string>
#include <vector>

namespace vexo::zarn {

/// Removes, beside the input file of `info`, every temporary whose creator holds its lock no
/// longer: those of the feature file and the MGF file ("<final>.new-<n>" with their SQLite
/// companions), the partial caches of the older format and the temporaries of a new
/// calibration store. Locked ones (of a live run) stay. Never throws.
void removeAbandonedTemporaries(const io::MsInputInfo& info) noexcept;

/// Undoes the commit of the outputs that a killed run left beside the input file of `info`
/// (earlier outputs back at their names, its new ones and temporaries gone), and removes the
/// kept copies of finished commits (PendingOutputs::recover); a record that is not this run's to
/// undo stays with every kept copy after a WARN. When the undoing fails, throws
/// std::runtime_error after an ERROR record naming the state of each output if the run `writes`
/// outputs, and logs that text as a WARN if it does not.
void undoUnfinishedCommit(const io::MsInputInfo& info, bool writes);

/// The file names of the outputs a commit record of the acquisition of `info` may name: its
/// feature file and its MGF file, whatever a run writes.
std::vector<std::string> acquisitionOutputNames(const io::MsInputInfo& info);

/// Removes the commit records' temporaries ("zarn.commit.new-<n>") that killed runs left in
/// `directory`: their name is fixed, so this runs before the input is read. Never throws.
void removeAbandonedRecordTemporaries(const std::string& directory) noexcept;

}  // namespace vexo::zarn
