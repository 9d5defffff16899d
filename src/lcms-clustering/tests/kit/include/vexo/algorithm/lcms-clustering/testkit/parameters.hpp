#pragma once
// A clustering body's parameter set as the program hands it over: every declared key, the
// required ones at their declared defaults, then the values a test chooses.

#include "vexo/nupf/parameters/parameterset.hpp"

#include <boost/any.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vexo::algorithm::testkit {

/// The keys `Body::declareParameters` declares, the required ones set to their defaults,
/// then `values`. Throws what `ParameterSet::setParameterValue` throws for an unknown key or
/// a refused value.
template <class Body>
nupf::ParameterSet declaredParameters(const std::map<std::string, boost::any>& values = {}) {
    nupf::ParameterSet set("");
    Body::declareParameters(set);
    std::vector<std::pair<std::string, boost::any>> required;
    for (const auto& [key, p] : set.parameters()) {
        if (p.isRequired()) required.emplace_back(key, p.getValue());
    }
    for (const auto& [key, value] : required) set.setParameterValue(key, value);
    for (const auto& [key, value] : values) set.setParameterValue(key, value);
    return set;
}

}  // namespace vexo::algorithm::testkit
