#pragma once
// The texts of killed commits: what stands at each output's name, what is kept where, and the
// steps that restore the earlier outputs by hand, saying nothing the files do not show.

#include "commit_record.hpp"
#include "record_format.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vexo::sys {
class FoundWorkDirectory;
}

namespace vexo::zarn::commit {

/// "'a', 'b'".
std::string quotedList(const std::vector<std::string>& names);

/// "'<a>' is new, the earlier one is kept as 'zarn.work-x/<a>.kept-<n>'; '<b>' is the earlier
/// one;", as the record says of each of its outputs.
std::string describeOutputs(const Record& record);

/// "renaming 'zarn.work-x/a.kept-1' back to 'a' and removing 'b', then removing 'zarn.work-x'
/// restores the earlier outputs": what gives back the earlier outputs of a killed commit by hand.
std::string mendByHand(const Record& record);

/// The text of another user's commit that the files show: whose, what stands, who can undo it
/// and how. `live`: a process of his holds the work directory.
std::string anotherUsersCommit(const Record& record, uid_t writer, bool live);

/// The text of an own work directory whose record cannot be used while it holds `kept`: what
/// stands, what is kept and how to restore either state by hand, claiming nothing more.
/// Every name of `outputNames` is told: a kept copy's, a new output that a `readable` line of the
/// record bears out (its device and inode), an earlier one that the commit has not reached (its
/// temporary still in the work directory), or one that the record cannot tell about.
std::string describeUnusableRecord(const std::filesystem::path& directory, const sys::FoundWorkDirectory& found,
                                   const std::string& problem, const std::vector<KeptCopy>& kept,
                                   const std::vector<std::string>& outputNames,
                                   const std::vector<RecordedOutput>& readable);

}  // namespace vexo::zarn::commit
