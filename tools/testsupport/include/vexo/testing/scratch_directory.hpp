#pragma once
// A fresh directory for one test (or one test program), removed with all it holds.
//
//   #include "vexo/testing/scratch_directory.hpp"       // target: testsupport
//
//   vexo::testing::ScratchDirectory dir("calibration-test");
//   writer.open(dir / "calibration.sqlite");            // boost::filesystem::path
//   db.open(dir.file("test.sqlite"));                   // std::string (also for std::filesystem::path)
//   dir.write("broken.bin", bytes);                     // a file with exactly these bytes
//
// A directory shared by all tests of a program lives in a function-local static:
//
//   const boost::filesystem::path& root() {
//       static const vexo::testing::ScratchDirectory directory("reader-tests");
//       return directory.path();
//   }
//
// The directory is made with mkdtemp under the system's temporary directory (TMPDIR),
// so its name cannot be taken over by another process. Removal makes the owner's
// permissions complete again first, so tests may leave unreadable or unwritable
// entries behind. Not thread-safe for concurrent writes to one object's files, as
// any directory.

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::testing {

class ScratchDirectory {
public:
    /// Creates "<temporary directory>/<prefix>-XXXXXX". Throws std::runtime_error
    /// when the directory cannot be made.
    explicit ScratchDirectory(std::string_view prefix = "vexo-test") {
        std::string pattern = (boost::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            const int error = errno;
            throw std::runtime_error("cannot create a scratch directory like " + pattern + ": " + std::strerror(error));
        }
        path_ = pattern;
    }
    ~ScratchDirectory() { removeAll(path_); }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    boost::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }
    /// The full path of an entry of the directory, as text.
    std::string file(std::string_view name) const { return (path_ / std::string(name)).string(); }

    /// Writes (or replaces) the file `name` with exactly these bytes and returns its path.
    /// Throws std::runtime_error when the file cannot be written.
    boost::filesystem::path write(std::string_view name, std::string_view bytes) const {
        const boost::filesystem::path target = path_ / std::string(name);
        std::ofstream out(target.string(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) throw std::runtime_error("cannot write " + target.string());
        return target;
    }
    boost::filesystem::path write(std::string_view name, const std::vector<unsigned char>& bytes) const {
        return write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

private:
    // Tests take permissions away to provoke errors; give them back so that
    // everything can go (as root nothing is refused anyway).
    static void removeAll(const boost::filesystem::path& root) {
        boost::system::error_code ec;
        boost::filesystem::remove_all(root, ec);
        if (!ec) return;
        boost::filesystem::permissions(root, boost::filesystem::owner_all | boost::filesystem::add_perms, ec);
        for (boost::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            boost::system::error_code ignored;
            if (boost::filesystem::is_directory(it->symlink_status(ignored))) {
                boost::filesystem::permissions(it->path(), boost::filesystem::owner_all | boost::filesystem::add_perms,
                                               ignored);
            }
        }
        boost::filesystem::remove_all(root, ec);
    }

    boost::filesystem::path path_;
};

}  // namespace vexo::testing
