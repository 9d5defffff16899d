#pragma once
// Error classes of the older-format library.

#include <stdexcept>
#include <string>

namespace vexo::io {

/// The given path or the main file does not exist or is not a regular file.
class Ruv2SqlFileNotFoundError : public std::runtime_error {
public:
    explicit Ruv2SqlFileNotFoundError(const std::string& message) : std::runtime_error(message) {}
};

/// The main file exists but cannot be opened.
class Ruv2SqlCannotOpenFileError : public std::runtime_error {
public:
    explicit Ruv2SqlCannotOpenFileError(const std::string& message) : std::runtime_error(message) {}
};

/// A block or array of the data set's files cannot be read or makes no sense.
class Ruv2SqlFileFormatError : public std::runtime_error {
public:
    explicit Ruv2SqlFileFormatError(const std::string& message) : std::runtime_error(message) {}
};

/// The SQLite cache cannot be made, opened or read, or an array id cannot belong to it.
class Ruv2SqlCacheError : public std::runtime_error {
public:
    explicit Ruv2SqlCacheError(const std::string& message) : std::runtime_error(message) {}
};

/// A calibration state requested by uuid is not in the calibration store.
class Ruv2SqlCalibrationStateError : public std::runtime_error {
public:
    explicit Ruv2SqlCalibrationStateError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace vexo::io
