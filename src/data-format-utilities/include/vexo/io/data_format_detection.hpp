#pragma once
// The data formats an acquisition directory can hold, the recognition of the one main
// file that tells them apart, and the files of an acquisition's raw data.

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <string>
#include <vector>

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

/// The raw data of an acquisition: its main file and the files that the format's reader reads
/// beside it ("analysis.wmx" and "analysis.wmx_bin"; "analysis.ruv", ".ruv_xtr" and
/// ".ruv_idx"). Their owner, and whoever their modes let write them, are the writers of the
/// acquisition's data, whose store and cache the rule of vexo/sqlite/trusted_files.hpp takes.
std::vector<std::string> rawDataFiles(const FormatAndPath& main);

/// rawDataFiles of the one format `directory` holds; none where it holds none or several (a main
/// file of another format beside it makes the acquisition unreadable, and its owner no writer of
/// the data a run reads) or cannot be read. Never throws but std::bad_alloc.
std::vector<std::string> acquisitionRawData(const boost::filesystem::path& directory);

}  // namespace vexo::io
