#pragma once
// The names of the events the clustering bodies raise, and of those the cluster record
// writer (structured_cluster_writer.hpp) raises for the de-isotoping that runs it.

namespace vexo::algorithm::clustering_events {

/// A setting the clustering cannot work with; the detail names the key and its rule.
inline constexpr const char* kInvalidParameters = "InvalidParameters";

/// A cluster's peaks go back in retention time.
inline constexpr const char* kWrongRtOrder = "wrongRtOrder";
/// Two frames of a cluster closer in retention time than the least step.
inline constexpr const char* kSmallRtDelta = "smallRtDelta";
/// Within a frame, a cluster's peaks go up in mobility.
inline constexpr const char* kWrongMobilityOrder = "wrongMobilityOrder";
/// Two spectra of a frame closer in mobility than the least step.
inline constexpr const char* kSmallMobilityDelta = "smallMobilityDelta";

}  // namespace vexo::algorithm::clustering_events
