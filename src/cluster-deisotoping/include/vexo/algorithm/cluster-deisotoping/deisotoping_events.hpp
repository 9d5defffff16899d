#pragma once
// The names of the events the de-isotoping raises; its node declares exactly these.
// The order checks of the cluster input are the cluster record writer's, named in
// lcms-clustering. Some texts are spelt as they were first published and stay so.

#include "vexo/algorithm/lcms-clustering/clustering_events.hpp"

namespace vexo::algorithm::deisotoping_events {

/// A working buffer cannot be had, or its size does not fit in memory.
inline constexpr const char* kOutOfMemory = "outOfMemory";
inline constexpr const char* kWrongRtOrder = clustering_events::kWrongRtOrder;
inline constexpr const char* kSmallRtDelta = clustering_events::kSmallRtDelta;
inline constexpr const char* kWrongMobilityOrder = clustering_events::kWrongMobilityOrder;
inline constexpr const char* kSmallMobilityDelta = clustering_events::kSmallMobilityDelta;
/// Additional elements: one the substance class's averagine already holds (C, H, N, O; S of
/// peptides, P of oligonucleotides).
inline constexpr const char* kInvalidAdditionalElement = "invalidAdditionalElement";
/// Additional elements: an element given twice in one bound.
inline constexpr const char* kDuplicateElement = "duplicateElement";
/// Additional elements: a lower bound for an element without an upper bound.
inline constexpr const char* kMissingElement = "missingElement";
/// Additional elements: an element's upper count below its lower one.
inline constexpr const char* kElementLowerAboveUpper = "elmentLowerBiggerThanElementUpper";
/// The small-molecule isotope pattern file is not found or cannot be opened.
inline constexpr const char* kIsotopePatternFileNotFound = "IsotopePatternFileNotFound";
/// A line of the isotope pattern file longer than the line buffer.
inline constexpr const char* kReadcsvBufferTooSmall = "readcsvBufferTooSmall";
/// A line of the isotope pattern file with another number of fields than its header.
inline constexpr const char* kReadcsvWrongRowSize = "readcsvWrongRowSize";
/// The isotope pattern file's masses leave a gap or do not grow.
inline constexpr const char* kGapInInputData = "gapInInputData";
/// No pattern tree could be built from the isotope pattern file.
inline constexpr const char* kNoPatternTrees = "noPatternTrees";
/// The search in a pattern tree found no pattern.
inline constexpr const char* kEmptyPatternTree = "emptyPatternTree";
/// A setting the de-isotoping cannot work with; the detail names the key and its rule.
inline constexpr const char* kInvalidParameters = "InvalidParameters";

}  // namespace vexo::algorithm::deisotoping_events
