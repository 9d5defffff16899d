#pragma once
// Helpers shared by the text readers and writers of the constants classes.

#include <vexo/diag/stack_trace.hpp>

#include <cmath>
#include <istream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vexo::calibration::detail {

/// The remainder of the current line (up to, not including, the next newline).
inline std::string restOfLine(std::istream& is) {
    std::string rest;
    std::getline(is, rest);
    return rest;
}

#define VEXO_CALIB_THROW_MALFORMED(className) \
    VEXO_THROW(                               \
        std::runtime_error(std::string(className) + "::DeserializeFromString: malformed calibration constants text"))

/// A stored real truncated toward zero into an int; false when it does not fit.
inline bool truncateToInt(double value, int& out) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

/// A string stream for the constants' text (18 significant digits).
inline std::ostringstream preciseStream() {
    std::ostringstream os;
    os.precision(18);
    return os;
}

}  // namespace vexo::calibration::detail
