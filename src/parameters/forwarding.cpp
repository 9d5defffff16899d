/*
 * Applies tables of forwarded keys to a parameter set by declaring each key and mapping it to its
 * targets. The three entry points differ only in whether they declare and in how declaring and
 * mapping interleave.
 */
#include "vexo/nupf/parameters/forwarding.hpp"

namespace vexo::nupf {

namespace {

void declare(ParameterSet& set, const ForwardedParameter& p) {
    set.addParameter(p.key, p.description, p.defaultValue, p.required, p.constraint);
}

void mapTargets(ParameterSet& set, const ForwardedParameter& p) {
    for (const ForwardTarget& t : p.targets) {
        // An empty std::function tests false, which selects the overload that takes no conversion.
        if (t.conversion) {
            set.mapParameter(p.key, t.key, t.conversion);
        } else {
            set.mapParameter(p.key, t.key);
        }
    }
}

}  // namespace

void declareAndForward(ParameterSet& set, const std::vector<ForwardedParameter>& rows) {
    for (const auto& p : rows) {
        declare(set, p);
        mapTargets(set, p);
    }
}

void forward(ParameterSet& set, const std::vector<ForwardedParameter>& rows) {
    for (const auto& p : rows) mapTargets(set, p);
}

// Two passes let a row target a key that a later row declares, which the row-by-row form would map
// too early.
void declareAllThenForward(ParameterSet& set, const std::vector<ForwardedParameter>& rows) {
    for (const auto& p : rows) declare(set, p);
    for (const auto& p : rows) mapTargets(set, p);
}

}  // namespace vexo::nupf
