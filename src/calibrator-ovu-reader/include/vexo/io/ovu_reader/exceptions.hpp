#pragma once
// Errors of the calibrator container reader.

#include <vexo/binaryio/version_number.hpp>

#include <stdexcept>
#include <string>

namespace vexo::io::ovu_reader {

/// "CACException <message> <text> <code>".
class CACException : public std::runtime_error {
public:
    CACException(const std::string& message, const std::string& text, int code);

    const std::string& message() const { return message_; }
    const std::string& text() const { return text_; }
    int code() const { return code_; }

private:
    std::string message_;
    std::string text_;
    int code_;
};

}  // namespace vexo::io::ovu_reader

/// A record version that its loader does not accept.
class UnsupportedVersionError : public vexo::io::ovu_reader::CACException {
public:
    explicit UnsupportedVersionError(const vexo::binaryio::VersionNumber& version);
};
