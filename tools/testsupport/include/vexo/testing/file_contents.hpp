#pragma once
// The whole content of a file, for tests that compare what a program or writer left behind.
//
//   #include "vexo/testing/file_contents.hpp"   // target: testsupport
//
//   EXPECT_EQ(vexo::testing::readFile(dir / "out.mgf"), expectedText);
//   const auto bytes = vexo::testing::readBytes(dir.file("analysis.wmx_bin"));

#include <boost/filesystem/path.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace vexo::testing {

/// A file's name as tests hold it: text, a std::filesystem path or a boost::filesystem path.
class FileName {
public:
    FileName(const char* name) : text_(name) {}
    FileName(std::string name) : text_(std::move(name)) {}
    FileName(const std::filesystem::path& name) : text_(name.string()) {}
    FileName(const boost::filesystem::path& name) : text_(name.string()) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

/// The file's bytes, unchanged. Throws std::runtime_error naming the file when it cannot be
/// opened or is a directory, so that a file that was never written does not read as empty.
std::string readFile(const FileName& file);
/// The same bytes as unsigned values.
std::vector<unsigned char> readBytes(const FileName& file);

}  // namespace vexo::testing
