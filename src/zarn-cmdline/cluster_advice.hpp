#pragma once
// What the program says after a run whose clustering formed no cluster: which of its options
// shape the clusters and the values they had.

#include "vexo/zarn/zarn-cmdline/mz_range.hpp"

#include <optional>
#include <string>

namespace vexo::zarn {

class ZarnCmdLine;

/// The WARN text for a run of the feature finder `is4d` (else the LC-MS one) whose de-isotoping
/// found its cluster list empty: the options whose rows say that they shape the clusters (minimum
/// size and length, RT distance, tolerances, and an m/z or RT area given) with their values, a
/// mass tolerance with its unit, those the user changed from their defaults first, e.g. "No
/// cluster was formed, so no feature can be found. The options that shape the clusters, as given:
/// --TimsClustering.minClusterSize 1000000 (default 50); at their defaults:
/// --Clustering.minClusterLength 2, ... A larger minimum size or length, a smaller RT distance or
/// tolerance, or a narrower area forms fewer clusters." A tolerance in ppm whose Da width at the
/// high end of the covered m/z range (the acquisition's, `acquired`) is below a tenth of its
/// default is named as the likely cause.
std::string emptyClusterListAdvice(const ZarnCmdLine& cmdLine, bool is4d, const std::optional<MzRange>& acquired);

}  // namespace vexo::zarn
