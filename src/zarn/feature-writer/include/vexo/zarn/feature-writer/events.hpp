#pragma once
// Names of the events the feature writer node raises.

namespace vexo::zarn::feature_writer_events {

/// An SQLite error while the feature file was written; the detail is its text and "[<path>]".
inline constexpr const char* kFeatureWriterError = "FeatureWriterError";

}  // namespace vexo::zarn::feature_writer_events
