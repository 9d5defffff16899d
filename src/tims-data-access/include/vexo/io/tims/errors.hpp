#pragma once
// Errors of ion-mobility data: corrupt frames and scans, unusable calibration states.

#include "vexo/io/calibration/corrupt_data_error.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vexo::io::tims {

/// "CorruptFrameDataError for FrameId=<id>: <message>".
class CorruptFrameDataError : public vexo::io::calibration::CorruptDataError {
public:
    CorruptFrameDataError(std::int64_t frameId, const std::string& message);
    std::int64_t frameId() const { return frameId_; }

private:
    std::int64_t frameId_;
};

/// "CorruptScanDataError for FrameId=<id>, Scan=<scan>: <message>".
class CorruptScanDataError : public vexo::io::calibration::CorruptDataError {
public:
    CorruptScanDataError(std::int64_t frameId, std::int64_t scan, const std::string& message);
    std::int64_t frameId() const { return frameId_; }
    std::int64_t scan() const { return scan_; }

private:
    std::int64_t frameId_;
    std::int64_t scan_;
};

/// A requested calibration state cannot be used.
class CalibrationStateError : public std::runtime_error {
public:
    explicit CalibrationStateError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace vexo::io::tims
