#pragma once
// The events the nodes of the 3d feature finder's MS part raise, and the lists the nodes declare.

namespace vexo::zarn::ms_events {

inline constexpr const char* kInvalidParameters = "InvalidParameters";

/// The events of "MakeSubsetRanges": bounds it refuses.
inline constexpr const char* kMakeSubsetRangesEvents[] = {kInvalidParameters};

}  // namespace vexo::zarn::ms_events
