#pragma once
// The calibration store "calibration.sqlite" of an acquisition: file name, schema
// identification and the schema script of a new store.

#include <boost/filesystem/path.hpp>

namespace vexo::io::calibration {

inline constexpr const char* CalibrationFileName = "calibration.sqlite";
inline constexpr const char* CalibrationSchemaType = "CALIBRATION_SQLITE";
inline constexpr const char* CalibrationSchemaVersionMajor = "1";
inline constexpr const char* CalibrationSchemaVersionMinor = "0";

/// The store's path in an acquisition directory.
boost::filesystem::path calibrationFilePath(const boost::filesystem::path& analysisDirectory);

/// Time base and delay of the time-of-flight digitizer of a calibration state.
struct DigitizerConstants {
    double DigitizerTimebase = 0.0;
    double DigitizerDelay = 0.0;
};

/// The statements that create every table of a new store with its global metadata
/// (one multi-statement text, run inside one transaction).
const char* calibrationSchemaScript();

/// Creates the store at `storePath` unless a file of that name exists: the schema
/// (UTF-8, WAL journal) is built in a temporary file of the same directory, which
/// is then moved into place without replacing anything. Returns true when this
/// call created the store; false when it existed (or appeared meanwhile), in which
/// case nothing is changed. The store is never visible half-built.
bool createCalibrationStoreIfMissing(const boost::filesystem::path& storePath);

}  // namespace vexo::io::calibration
