#pragma once
// Where the feature file of an acquisition goes, which feature files this process completed,
// and the replacement of a file by a finished new one.
//
//   #include "vexo/zarn/feature-writer/output_file.hpp"     // target: zarn-feature-writer
//
//   makeOutputFilePath(info, "features");   // D:/runs/S.d/analysis.wmx -> D:/runs/S.d/S.d.features

#include "vexo/io/nupf/ms_input_info.hpp"

#include <filesystem>
#include <string>

namespace vexo::zarn {

/// The input file's directory (up to its last '/' or '\'), "/", the analysis name, "." and the
/// extension. Throws std::runtime_error naming the path when it is empty or names no directory:
/// the output must never take the place of the input file.
std::string makeOutputFilePath(const io::MsInputInfo& info, const std::string& extension);

/// Feature files written by this process. The feature writer marks a path started when it
/// begins and completed when the finished file is in place; the MS/MS rows go only into a file
/// completed after its latest start. Thread-safe.
namespace feature_file_record {
void markStarted(const std::string& path);
void markCompleted(const std::string& path);
bool isCompleted(const std::string& path);
}  // namespace feature_file_record

/// A new, empty file next to `target` (same directory, so that a rename replaces the target in
/// one step), created exclusively with mode 0666 less the umask. Throws std::runtime_error.
std::filesystem::path createSiblingFile(const std::filesystem::path& target);

/// Moves the finished `source` onto `target` in one step, after removing a "-wal" or "-shm"
/// file the target may have left. Throws std::filesystem::filesystem_error.
void replaceFile(const std::filesystem::path& source, const std::filesystem::path& target);

/// Removes `path` with its "-wal" and "-shm" companions; errors are ignored.
void removeWithCompanions(const std::filesystem::path& path) noexcept;

}  // namespace vexo::zarn
