/*
 * Reads whole files into memory; readBytes goes through readFile, so both fail on the same paths.
 */
#include "vexo/testing/file_contents.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace vexo::testing {

std::string readFile(const FileName& file) {
    // A directory opens as a stream that reads nothing.
    std::error_code error;
    // A missing path is no directory here and raises no error, so it falls through to the open
    // check below.
    if (std::filesystem::is_directory(file.text(), error)) throw std::runtime_error(file.text() + " is a directory");
    std::ifstream in(file.text(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.text());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> readBytes(const FileName& file) {
    const std::string content = readFile(file);
    return {content.begin(), content.end()};
}

}  // namespace vexo::testing
