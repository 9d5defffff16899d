#pragma once
// What the program says after a run whose clustering formed no cluster: which of its options
// shape the clusters and the values they had.

#include <string>

namespace vexo::zarn {

class ZarnCmdLine;

/// The WARN text for a run of the feature finder `is4d` (else the LC-MS one) whose de-isotoping
/// found its cluster list empty: the options that shape the clusters (minimum size and length, RT
/// distance, tolerances, and an m/z or RT area given) with their values, those the user changed
/// from their defaults first, e.g. "No cluster was formed, so no feature can be found. The options
/// that shape the clusters, as given: --TimsClustering.minClusterSize 1000000 (default 50); at
/// their defaults: --Clustering.minClusterLength 2, ... A larger minimum size or length, a smaller
/// RT distance or tolerance, or a narrower area forms fewer clusters."
std::string emptyClusterListAdvice(const ZarnCmdLine& cmdLine, bool is4d);

}  // namespace vexo::zarn
