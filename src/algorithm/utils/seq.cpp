/*
 * Builds an evenly stepped list of numbers by repeated addition, after working out its expected
 * length to reserve memory and reject unusable steps.
 */
#include "vexo/algorithm/utils/seq.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <cmath>
#include <stdexcept>

namespace vexo::algorithm::utils {

void seq(double from, double to, double by, std::vector<double>& out) {
    out.clear();
    double count = 1.0;
    if (by != 0.0) count = std::trunc((to - from) / by) + 1.0;
    // Written as a negation so that a NaN count is rejected too. From 0 to 1 by -1 gives count 0,
    // which passes here and reaches the sign check below.
    if (!(count >= 0.0) || count > static_cast<double>(out.max_size())) {
        VEXO_THROW(std::length_error("vector::reserve"));
    }
    out.reserve(static_cast<std::size_t>(count));
    if (count == 1.0) {
        out.push_back(from);
        return;
    }
    if (from <= to) {
        if (by <= 0.0) VEXO_THROW(std::logic_error("size > 1, by <= 0 and from <= to"));
        // A step too small to change the value would never reach `to`.
        for (double v = from; v <= to; v += by) {
            out.push_back(v);
            if (v + by == v) break;
        }
    } else {
        if (by >= 0.0) VEXO_THROW(std::logic_error("size > 1, by >= 0 and from > to"));
        for (double v = from; v >= to; v += by) {
            out.push_back(v);
            if (v + by == v) break;
        }
    }
}

}  // namespace vexo::algorithm::utils
