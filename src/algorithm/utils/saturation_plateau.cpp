/*
 * Walks left and right from one sample while the value stays equal, to find the extent and centre
 * of a flat run.
 */
#include "vexo/algorithm/utils/saturation_plateau.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <stdexcept>

namespace vexo::algorithm::utils {

bool characterizeSaturationPlateau(const std::vector<double>& x, const std::vector<double>& y, std::uint64_t iPoi,
                                   double& centre, std::uint64_t& first, std::uint64_t& last) {
    if (x.empty()) return false;
    if (x.size() != y.size()) VEXO_THROW(std::invalid_argument("x.size() != y.size()"));
    if (iPoi >= x.size()) VEXO_THROW(std::invalid_argument("i_poi >= x.size()"));
    const double b = y[iPoi];
    // Set before the walk because a NaN does not even equal itself, and then neither loop assigns
    // anything.
    first = iPoi;
    for (std::uint64_t j = iPoi; j >= 1 && y[j] == b; --j) first = j;
    last = iPoi;
    for (std::uint64_t j = iPoi; j < y.size() && y[j] == b; ++j) last = j;
    if (last == first) return false;
    centre = (x[first] + x[last]) * 0.5;
    return true;
}

}  // namespace vexo::algorithm::utils
