#pragma once
// Turning a given path into the main file "analysis.ruv" of an acquisition.

#include <boost/filesystem/path.hpp>

namespace vexo::io {

/// Name of the main file inside an acquisition directory.
inline constexpr const char* kRuvMainFileName = "analysis.ruv";

/// The main-file path for a path naming the acquisition directory or its main file.
/// Throws Ruv2SqlFileNotFoundError when either does not exist or is not a regular file.
boost::filesystem::path checkAndGetRuvPath(const boost::filesystem::path& path);

/// Throws Ruv2SqlFileNotFoundError unless the path names an existing regular file (links
/// followed); for a file other than the main file the text says what is there instead.
void checkIfRuvExists(const boost::filesystem::path& path);

/// Removes from an acquisition directory the partial SQLite caches
/// ("analysis.sqlite.partial-<hex>", with their journals) whose creator holds their lock no
/// longer (a killed run's); those still locked stay. Never throws.
void removeAbandonedCacheTemporaries(const boost::filesystem::path& analysisDirectory) noexcept;

}  // namespace vexo::io
