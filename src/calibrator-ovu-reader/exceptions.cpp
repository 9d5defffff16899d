/*
 * Builds the what() text of the reader's errors and keeps its parts: "a", "b" and 3 read
 * "CACException a b 3". Version errors pass empty text and code 0.
 */
#include "vexo/io/ovu_reader/exceptions.hpp"

namespace vexo::io::ovu_reader {

CACException::CACException(const std::string& message, const std::string& text, int code)
    : std::runtime_error("CACException " + message + " " + text + " " + std::to_string(code)),
      message_(message),
      text_(text),
      code_(code) {}

}  // namespace vexo::io::ovu_reader

UnsupportedVersionError::UnsupportedVersionError(const vexo::binaryio::VersionNumber& version)
    : CACException("Unsupported VersionNumber " + version.toString(), "", 0) {}
