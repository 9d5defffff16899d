#pragma once

#include <vector>

namespace vexo::algorithm::utils {

/// Fills `out` with from, from + by, ... while the value does not pass `to`
/// (values accumulated by repeated addition). The wrong sign of `by` throws
/// std::logic_error ("size > 1, by <= 0 and from <= to" or "size > 1, by >= 0 and
/// from > to"); a step of the wrong sign spanning two steps or more fails earlier
/// with std::length_error.
void seq(double from, double to, double by, std::vector<double>& out);

}  // namespace vexo::algorithm::utils
