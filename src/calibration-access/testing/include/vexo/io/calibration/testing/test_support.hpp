#pragma once
// Helpers of the calibration store and container tests: file contents. (Scratch
// directories and log capture: vexo/testing/ of the testsupport target.)

#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>
#include <string>

namespace vexo::io::calibration::testing {

/// The whole content of a file (empty when it cannot be read).
inline std::string fileBytes(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vexo::io::calibration::testing
