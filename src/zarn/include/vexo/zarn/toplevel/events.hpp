#pragma once
// The names of the events the top-level workflow raises itself and of those whose policy it
// sets on its children (the input source and the host-suite sinks, which declare them).

namespace vexo::zarn::toplevel_events {

// Raised while the data set is described, before the graph runs.
inline constexpr const char* kFileDoesntExist = "FileDoesntExist";
inline constexpr const char* kFileFormatNotSupported = "FileFormatNotSupported";

// The input source's events: all abort the run except a missing reference transformator.
inline constexpr const char* kFileCannotOpen = "FileCannotOpen";
inline constexpr const char* kUnknownDataFormat = "UnknownDataFormat";
inline constexpr const char* kFileCannotWriteCache = "FileCannotWriteCache";
inline constexpr const char* kDataCorrupt = "DataCorrupt";
inline constexpr const char* kUnsuitablePolarity = "UnsuitableData:Polarity";
inline constexpr const char* kUnsuitableInstrument = "UnsuitableData:Instrument";
inline constexpr const char* kReferenceTransformatorMissing = "ReferenceTransformatorMissing";

// The host-suite sinks' failures, each aborting the run.
inline constexpr const char* kOutputMsmsError = "OutputMsmsError";
inline constexpr const char* kAnnounceResultError = "AnnounceResultError";
inline constexpr const char* kCalibrationResultError = "CalibrationResultError";
inline constexpr const char* kOutputFeaturesError = "OutputFeaturesError";

}  // namespace vexo::zarn::toplevel_events
