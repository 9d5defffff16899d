#include <vexo/io/ruv2sql/ruv_path.hpp>

#include <vexo/io/ruv2sql/errors.hpp>

#include <vexo/diag/stack_trace.hpp>

#include <boost/filesystem/operations.hpp>

namespace vexo::io {

namespace fs = boost::filesystem;

fs::path checkAndGetRuvPath(const fs::path& path) {
    boost::system::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || st.type() == fs::file_not_found || st.type() == fs::status_error)
        VEXO_THROW(Ruv2SqlFileNotFoundError("Specified RUV path '" + path.string() + "' doesn't exist."));
    const fs::path result = fs::is_directory(st) ? path / kRuvMainFileName : path;
    checkIfRuvExists(result);
    return result;
}

namespace {

/// What a file that is not a regular one is, as the text "but <kind>" names it.
const char* fileKind(fs::file_type type) {
    switch (type) {
        case fs::directory_file: return "a directory";
        case fs::fifo_file: return "a FIFO";
        case fs::character_file: return "a character device";
        case fs::block_file: return "a block device";
        case fs::socket_file: return "a socket";
        default: return "of an unknown kind";
    }
}

}  // namespace

void checkIfRuvExists(const fs::path& path) {
    boost::system::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st))
        VEXO_THROW(Ruv2SqlFileNotFoundError("Specified RUV file '" + path.string() + "' doesn't exist."));
    if (fs::is_regular_file(st)) return;
    // The main file keeps its text; the index and extra files say what is there instead.
    if (path.filename() == kRuvMainFileName)
        VEXO_THROW(Ruv2SqlFileNotFoundError("'" + path.string() +
                                            "' is not a regular file (expecting name of analysis.ruv)."));
    VEXO_THROW(
        Ruv2SqlFileNotFoundError("'" + path.string() + "' is not a regular file but " + fileKind(st.type()) + "."));
}

}  // namespace vexo::io
