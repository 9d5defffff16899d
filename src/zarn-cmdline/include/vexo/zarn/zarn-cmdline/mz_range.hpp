#pragma once
// The m/z range of an acquisition as its metadata gives it (the scan range, not where the ions
// lie), which the top level hands back to the program entry for the advice on the options.

namespace vexo::zarn {

/// Lowest and highest m/z of an acquisition's scans, lowest < highest.
struct MzRange {
    double lowest = 0;
    double highest = 0;
};

}  // namespace vexo::zarn
