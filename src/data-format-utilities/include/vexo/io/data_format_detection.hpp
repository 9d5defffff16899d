#pragma once
// The data formats an acquisition directory can hold, and the recognition of the
// one main file that tells them apart.

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <string>

namespace vexo::io {

struct DataFormat {
    enum type {
        ruv = 0,      ///< "analysis.ruv"
        wmx = 1,      ///< "analysis.wmx"
        jex = 2,      ///< "analysis.jex"
        olk = 3,      ///< "analysis.olk"
        imaging = 4,  ///< "peaks.sqlite"
        dvn = 5,      ///< "storage.dvn"
        pmw = 6,      ///< "analysis.pmw"
    };

    /// Exactly "ruv", "wmx", "jex", "olk", "imaging", "dvn" or "pmw" (case-sensitive);
    /// any other text throws std::runtime_error "Unsupported data format string: " + text.
    static type fromString(const std::string& text);
    /// The text form of a format ("ruv", "wmx", ...).
    static const char* toString(type format);
    /// The name of the format's main file ("analysis.ruv", ...).
    static const char* mainFileName(type format);
};

/// A detected format and the full path of its main file.
struct FormatAndPath {
    DataFormat::type format;
    boost::filesystem::path path;
};

/// The format whose main file lies directly in `directory`, or nothing when there
/// is none. Throws std::runtime_error when the directory does not exist, is not a
/// directory or holds the main files of several formats; file-system errors while
/// asking for the directory's status propagate.
boost::optional<FormatAndPath> detectDataFormat(const boost::filesystem::path& directory);
/// As above, for a directory given as narrow text.
boost::optional<FormatAndPath> detectDataFormat(const std::string& directory);
boost::optional<FormatAndPath> detectDataFormat(const char* directory);

}  // namespace vexo::io
