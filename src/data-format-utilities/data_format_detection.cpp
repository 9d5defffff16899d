/*
 * Recognises the format of an acquisition directory by looking for fixed main file names, and
 * derives from the result which files make up the raw data. One constant table drives everything:
 * the text conversions search it, and detection probes the directory for each row's main file. A
 * detected format and path then feed the listing of companion files. Detection reports problems by
 * throwing, while the raw data lookup for a directory turns them into an empty list.
 */
#include "vexo/io/data_format_detection.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"

#include <boost/filesystem/operations.hpp>

#include <array>
#include <stdexcept>

namespace vexo::io {
namespace {

struct FormatRow {
    DataFormat::type format;
    const char* text;
    const char* mainFile;
};

// Row order is visible to users: detection probes in this order and lists conflicting main files
// in it. A new format needs a row here, or the conversions reject it and detection never finds it.
constexpr std::array<FormatRow, 7> formats{{
    {DataFormat::ruv, "ruv", "analysis.ruv"},
    {DataFormat::wmx, "wmx", "analysis.wmx"},
    {DataFormat::jex, "jex", "analysis.jex"},
    {DataFormat::olk, "olk", "analysis.olk"},
    {DataFormat::imaging, "imaging", "peaks.sqlite"},
    {DataFormat::dvn, "dvn", "storage.dvn"},
    {DataFormat::pmw, "pmw", "analysis.pmw"},
}};

// The reference points into the constant table and stays valid for the whole run. The throw is
// reached by values outside the enumeration, such as a cast integer.
const FormatRow& rowOf(DataFormat::type format) {
    for (const auto& row : formats) {
        if (row.format == format) return row;
    }
    VEXO_THROW(std::invalid_argument("Unknown data format value " + std::to_string(static_cast<int>(format))));
}

}  // namespace

DataFormat::type DataFormat::fromString(const std::string& text) {
    for (const auto& row : formats) {
        if (text == row.text) return row.format;
    }
    VEXO_THROW(std::runtime_error("Unsupported data format string: " + text));
}

const char* DataFormat::toString(type format) { return rowOf(format).text; }

const char* DataFormat::mainFileName(type format) { return rowOf(format).mainFile; }

boost::optional<FormatAndPath> detectDataFormat(const boost::filesystem::path& directory) {
    namespace fs = boost::filesystem;
    static const auto logger = logging::Logger::getLogger("vexo.io.data-format-detection");

    VEXO_LOG_DEBUG(logger) << "Trying to determine the data format and file location";
    // The status is asked for once, so both checks below judge the same answer. A missing path is
    // a status here and not an error.
    const fs::file_status status = fs::status(directory);
    if (!fs::exists(status)) {
        VEXO_THROW(std::runtime_error("The supplied path " + directory.string() + " does not exist!"));
    }
    if (!fs::is_directory(status)) {
        VEXO_THROW(std::runtime_error("The supplied path " + directory.string() + " is not a directory!"));
    }

    VEXO_LOG_TRACE(logger) << "Testing for data format";
    boost::optional<FormatAndPath> found;
    int count = 0;
    std::string mainFiles;
    for (const auto& row : formats) {
        const fs::path candidate = directory / row.mainFile;
        // A directory that bears a main file's name does not count.
        if (fs::is_regular_file(candidate)) {
            VEXO_LOG_DEBUG(logger) << "Discovered " << row.text << " format at " << candidate;
            // Later matches overwrite earlier ones, which does no harm because more than one match
            // throws below.
            found = FormatAndPath{row.format, candidate};
            ++count;
            mainFiles += (mainFiles.empty() ? "" : ", ") + std::string(row.mainFile);
        }
    }
    if (count > 1) {
        // What was found, so that the user knows which files to separate.
        VEXO_THROW(std::runtime_error("Detected multiple analysis formats in " + directory.string() + " (" + mainFiles +
                                      "): an acquisition directory holds one of them"));
    }
    return found;
}

std::vector<std::string> rawDataFiles(const FormatAndPath& main) {
    std::vector<std::string> files = {main.path.string()};
    // Swaps the extension on a copy of the main path, so "analysis.ruv" gives "analysis.ruv_xtr"
    // in the same directory. The names are added without checking that the files exist.
    const auto beside = [&](const char* extension) {
        boost::filesystem::path other = main.path;
        files.push_back(other.replace_extension(extension).string());
    };
    if (main.format == DataFormat::wmx) beside(".wmx_bin");
    if (main.format == DataFormat::ruv) {
        beside(".ruv_xtr");
        beside(".ruv_idx");
    }
    return files;
}

std::vector<std::string> acquisitionRawData(const boost::filesystem::path& directory) {
    boost::optional<FormatAndPath> found;
    try {
        // std::bad_alloc derives from std::exception, so its handler has to come first to let it
        // through. Every other standard exception leaves `found` empty.
        found = detectDataFormat(directory);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
    }
    return found ? rawDataFiles(*found) : std::vector<std::string>{};
}

boost::optional<FormatAndPath> detectDataFormat(const std::string& directory) {
    return detectDataFormat(boost::filesystem::path(directory));
}

// Without this overload a string literal would be ambiguous, since it converts equally well to a
// path and to std::string.
boost::optional<FormatAndPath> detectDataFormat(const char* directory) {
    return detectDataFormat(boost::filesystem::path(directory));
}

}  // namespace vexo::io
