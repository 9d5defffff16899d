#pragma once
// The temporaries that killed runs left in an acquisition directory, removed by the next run on
// it whatever that run writes.
//
//   #include "vexo/zarn/toplevel/abandoned_temporaries.hpp"   // target: zarn-toplevel
//
//   undoUnfinishedCommit(info);         // once the input is described, before anything else
//   removeAbandonedTemporaries(info);   // then

#include "vexo/io/nupf/ms_input_info.hpp"

namespace vexo::zarn {

/// Removes, beside the input file of `info`, every temporary whose creator holds its lock no
/// longer: those of the feature file and the MGF file ("<final>.new-<n>" with their SQLite
/// companions), the partial caches of the older format and the temporaries of a new
/// calibration store. Locked ones (of a live run) stay. Never throws.
void removeAbandonedTemporaries(const io::MsInputInfo& info) noexcept;

/// Undoes the commit of the outputs that a killed run left beside the input file of `info`
/// (earlier outputs back at their names, its new ones and temporaries gone), and removes the
/// kept copies of finished commits (PendingOutputs::recover). Throws std::runtime_error, after
/// an ERROR record naming the state of each output, when the undoing fails.
void undoUnfinishedCommit(const io::MsInputInfo& info);

}  // namespace vexo::zarn
