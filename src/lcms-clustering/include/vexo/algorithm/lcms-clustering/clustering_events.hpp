#pragma once
// The names of the events the clustering bodies raise.

namespace vexo::algorithm::clustering_events {

/// A setting the clustering cannot work with; the detail names the key and its rule.
inline constexpr const char* kInvalidParameters = "InvalidParameters";

}  // namespace vexo::algorithm::clustering_events
