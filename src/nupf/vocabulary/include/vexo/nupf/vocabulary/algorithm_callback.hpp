#pragma once
// The callback through which the node running an algorithm for one item hears of its
// progress and events and tells it to stop; algorithms run without a node get none.

#include "vexo/nupf/vocabulary/processing_event.hpp"

namespace vexo::nupf {

/// Handed to an algorithm for one item. Owned through the concrete type.
class IAlgorithmCallback {
public:
    virtual bool isCancelled() const = 0;
    virtual void reportProgress(double fraction) const = 0;
    virtual void reportEvent(const ProcessingEvent& event) const = 0;

protected:
    ~IAlgorithmCallback() = default;
};

/// Whether the run was cancelled; false without a callback.
inline bool cancelled(const IAlgorithmCallback* callback) { return callback != nullptr && callback->isCancelled(); }

}  // namespace vexo::nupf
