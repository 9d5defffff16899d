#pragma once
// Reader of one file of the older analysis format: positioned reads and the walk
// from one resource to the next.

#include <vexo/logging/logger.hpp>

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vexo::io {

class RUVBlockedReader {
public:
    /// Opens the file (a directory stands for its "analysis.ruv").
    explicit RUVBlockedReader(const boost::filesystem::path& path);
    RUVBlockedReader(const RUVBlockedReader&) = delete;
    RUVBlockedReader& operator=(const RUVBlockedReader&) = delete;

    void read(void* destination, std::uint64_t n);
    void seek(std::uint64_t position);
    void skip(std::int64_t offset);
    std::uint64_t tell();
    [[noreturn]] void readError(const std::string& what);

    /// How a resource walk ended: at the end resource, at the end of the file, or at a
    /// container without contained data. Only the first is a complete file.
    enum class WalkEnd { NotYet, EndResource, EndOfFile, EmptyContainer };

    /// One step of the resource walk: the contained-data length, 0 at the end.
    std::uint64_t nextResource();
    /// How the walk ended (NotYet while nextResource has not returned 0), and where.
    WalkEnd walkEnd() const { return walkEnd_; }
    std::uint64_t walkEndPosition() const { return walkEndPosition_; }
    /// Moves the current resource position past the resource last walked to.
    void advance() { currentResourcePosition_ += lastResourceLength_; }

    std::uint64_t currentResourcePosition() const { return currentResourcePosition_; }
    void setCurrentResourcePosition(std::uint64_t position) { currentResourcePosition_ = position; }
    std::uint64_t lastResourceLength() const { return lastResourceLength_; }
    std::uint64_t fileSize() const { return fileSize_; }
    const boost::filesystem::path& path() const { return path_; }

    /// Throws Ruv2SqlFileFormatError unless n bytes lie between the stream position
    /// and the end of the file; guards allocations sized from file contents.
    void requireAvailable(std::uint64_t n, const std::string& what);

private:
    vexo::logging::Logger logger_;
    boost::filesystem::path path_;
    /// Reads the file into the buffer from `position`; false when fewer than `needed` bytes came.
    bool fill(std::uint64_t position, std::uint64_t needed);

    std::ifstream stream_;
    std::uint64_t fileSize_ = 0;
    // Reads go through a buffer of our own: the stream drops its buffer at every seek, and the
    // resource walk and the array reads seek before nearly every read, so each small read was
    // a seek and a read of the system. The stream is positioned only to fill the buffer, to
    // read large arrays, and to take over when it has failed (its state then names the error).
    std::vector<char> buffer_;
    std::uint64_t bufferStart_ = 0;  ///< file offset of buffer_[0]
    std::uint64_t bufferSize_ = 0;   ///< valid bytes in buffer_
    std::uint64_t position_ = 0;     ///< the reader's position while the stream is good
    std::uint64_t currentResourcePosition_ = 0;
    std::uint64_t lastResourceLength_ = 0;
    WalkEnd walkEnd_ = WalkEnd::NotYet;
    std::uint64_t walkEndPosition_ = 0;
};

}  // namespace vexo::io
