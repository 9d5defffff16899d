/*
 * Logs paired begin and end lines for one label; the destructor swallows logger exceptions, as
 * destructors must not throw.
 */
#include "vexo/nupf/nodes/scope_tracer.hpp"

namespace vexo::nupf {

void ScopeTracer::begin() {
    if (enabled_) logger_.write(level_, "begin: " + label_);
}

ScopeTracer::~ScopeTracer() {
    if (enabled_) {
        try {
            logger_.write(level_, "  end: " + label_);
        } catch (...) {
        }
    }
}

}  // namespace vexo::nupf
