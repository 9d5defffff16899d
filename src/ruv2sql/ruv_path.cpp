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

void checkIfRuvExists(const fs::path& path) {
    boost::system::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st))
        VEXO_THROW(Ruv2SqlFileNotFoundError("Specified RUV file '" + path.string() + "' doesn't exist."));
    if (!fs::is_regular_file(st))
        VEXO_THROW(Ruv2SqlFileNotFoundError("'" + path.string() +
                                            "' is not a regular file (expecting name of analysis.ruv)."));
}

}  // namespace vexo::io
