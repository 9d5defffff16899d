#pragma once
// Where the feature file of an acquisition goes, and which feature files this process completed.
//
//   #include "vexo/zarn/feature-writer/output_file.hpp"     // target: zarn-feature-writer
//
//   makeOutputFilePath(info, "features");   // D:/runs/S.d/analysis.wmx -> D:/runs/S.d/S.d.features

#include "vexo/io/nupf/ms_input_info.hpp"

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
/// The write that markStarted began failed for `reason` (an error text that names its cause).
void markFailed(const std::string& path, const std::string& reason);
bool isCompleted(const std::string& path);
/// Why the latest write of `path` did not complete: its failure's reason, else empty.
std::string failureOf(const std::string& path);
}  // namespace feature_file_record

}  // namespace vexo::zarn
