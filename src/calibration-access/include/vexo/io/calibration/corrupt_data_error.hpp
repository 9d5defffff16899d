#pragma once
// The error of stored data that cannot be interpreted (calibration rows, frame and
// scan data derive their kinds from it).

#include <stdexcept>
#include <string>

namespace vexo::io::calibration {

class CorruptDataError : public std::runtime_error {
public:
    explicit CorruptDataError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace vexo::io::calibration
