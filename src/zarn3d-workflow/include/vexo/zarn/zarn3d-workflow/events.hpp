#pragma once
// The events the nodes of the 3d feature finder with MS/MS raise ("MsmsSource").

namespace vexo::zarn::zarn3d_events {

inline constexpr const char* kFileDoesntExist = "FileDoesntExist";
inline constexpr const char* kFileCannotOpen = "FileCannotOpen";
inline constexpr const char* kFileCannotWriteCache = "FileCannotWriteCache";
inline constexpr const char* kDataCorrupt = "DataCorrupt";
inline constexpr const char* kLineSpectraMissing = "LineSpectraMissing";
inline constexpr const char* kUnsuitableData = "UnsuitableData";
inline constexpr const char* kMsmsReaderError = "MsmsReaderError";

/// The events of "MsmsSource", in the order in which the workflow sets their policies.
inline constexpr const char* kMsmsSourceEvents[] = {kFileDoesntExist, kFileCannotOpen,     kFileCannotWriteCache,
                                                    kDataCorrupt,     kLineSpectraMissing, kUnsuitableData,
                                                    kMsmsReaderError};

}  // namespace vexo::zarn::zarn3d_events
