#pragma once
// Access to the inside of a feature-finder workflow without knowing which one it is.

#include "vexo/nupf/nodes/limiter_nodes.hpp"

namespace vexo::zarn {

/// The feature finder's MS sub-workflow (completed by the feature-finder workflows).
class IMsFeatureFinderWorkflow;

class IFeatureFinderWorkflow {
public:
    virtual IMsFeatureFinderWorkflow& getMsWorkflow() = 0;

protected:
    ~IFeatureFinderWorkflow() = default;
};

class IMsmsLimitedWorkflow {
public:
    /// The node whose limiter meters the MS/MS chunks.
    virtual nupf::ILimiterNode& getMsmsLimiterInput() = 0;

protected:
    ~IMsmsLimitedWorkflow() = default;
};

}  // namespace vexo::zarn
