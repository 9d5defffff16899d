/*
 * Walks a file of typed resources while keeping a logical position_ apart from the stream's own
 * offset. Moves normally change only position_; read then copies from a buffer that fill reloads
 * when the wanted bytes are not in it, or goes to the stream for large arrays. nextResource starts
 * at currentResourcePosition_, checks sizes against the file size and records in walkEnd_ why it
 * returned 0. Once the stream has failed, reads and moves fall through to it, so that the error
 * reports its state.
 */
#include <vexo/io/ruv2sql/ruv_blocked_reader.hpp>

#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/ruv_path.hpp>
#include <vexo/io/ruv2sql/ruvlib/ruv_util.hpp>

#include <vexo/diag/stack_trace.hpp>
#include <vexo/sys/regular_file.hpp>

#include <boost/filesystem/operations.hpp>

#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

namespace vexo::io {

namespace RUV = VEXO::io::RUV;

RUVBlockedReader::RUVBlockedReader(const boost::filesystem::path& path)
    : logger_(vexo::logging::Logger::getLogger("vexo.io.ruv2sql.ruvblockedreader")), path_(checkAndGetRuvPath(path)) {
    // The name is opened as the bytes it is: it need not be UTF-8.
    if (!vexo::sys::openRegularFile(stream_, path_.string()))
        VEXO_THROW(Ruv2SqlCannotOpenFileError("Can't open file: " + path_.string()));
    // The size is taken once, and later bounds checks rely on it. The error_code form lets a
    // failure surface as the same exception type as a failed open.
    boost::system::error_code ec;
    fileSize_ = boost::filesystem::file_size(path_, ec);
    if (ec) VEXO_THROW(Ruv2SqlCannotOpenFileError("Can't open file: " + path_.string()));
}

namespace {
constexpr std::uint64_t kBufferBytes = 64 * 1024;
// Larger positions would turn negative when cast to std::streamoff.
constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max());
}  // namespace

// The flags are copied before tellg, which can itself change them. On a healthy stream position_
// is reported, because buffering leaves the real offset elsewhere.
void RUVBlockedReader::readError(const std::string& what) {
    const int eof = stream_.eof() ? 1 : 0;
    const int fail = stream_.fail() ? 1 : 0;
    const int bad = stream_.bad() ? 1 : 0;
    const long long pos = stream_ ? static_cast<long long>(position_) : static_cast<long long>(stream_.tellg());
    std::ostringstream s;
    s << "Error while " << what << ": eof=" << eof << " fail=" << fail << " bad=" << bad << " tellg=" << pos
      << " current_pos=" << currentResourcePosition_;
    VEXO_THROW(Ruv2SqlFileFormatError(s.str()));
}

bool RUVBlockedReader::fill(std::uint64_t position, std::uint64_t needed) {
    buffer_.resize(kBufferBytes);
    // Emptied first, so that after a failure read cannot serve stale bytes.
    bufferSize_ = 0;
    stream_.seekg(static_cast<std::streamoff>(position), std::ios::beg);
    if (!stream_) return false;
    stream_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    const auto got = static_cast<std::uint64_t>(stream_.gcount());
    // Reading the buffer past the end of the file is no error as long as the bytes asked for came.
    if (got < needed) return false;
    // A short read near the end sets eof and fail. With 10 bytes left and 8 needed the load counts
    // as a success, so the flags must go; with 20 needed they stay for readError.
    stream_.clear();
    bufferStart_ = position;
    bufferSize_ = got;
    return true;
}

void RUVBlockedReader::read(void* destination, std::uint64_t n) {
    // Arranged so that no sum or difference can wrap. With bufferStart_ 0, bufferSize_ 65536 and
    // position_ 65530, reading 8 bytes fails the test (65530 > 65528) and reloads from 65530.
    if (stream_ && position_ >= bufferStart_ && n <= bufferSize_ && position_ - bufferStart_ <= bufferSize_ - n) {
        std::memcpy(destination, buffer_.data() + (position_ - bufferStart_), n);
        position_ += n;
        return;
    }
    if (stream_ && n < kBufferBytes && position_ <= kMaxOffset && fill(position_, n)) {
        std::memcpy(destination, buffer_.data(), n);
        position_ += n;
        return;
    }
    // Large arrays, and reads that fail, go to the stream directly: a failure leaves the state
    // (end of file, failed read) that the error reports.
    if (stream_) stream_.seekg(static_cast<std::streamoff>(position_), std::ios::beg);
    stream_.read(static_cast<char*>(destination), static_cast<std::streamsize>(n));
    // Reading exactly up to the last byte does not set eof, so eof here means too few bytes came.
    if (!stream_ || stream_.eof()) readError("reading " + std::to_string(n) + " bytes");
    position_ += n;
}

// Touches no file data: a position past the end is accepted here and fails at the next read.
void RUVBlockedReader::seek(std::uint64_t position) {
    if (stream_ && position <= kMaxOffset) {
        position_ = position;
        return;
    }
    stream_.seekg(static_cast<std::streamoff>(position), std::ios::beg);
    if (!stream_) readError("seeking to position " + std::to_string(position));
    position_ = position;
}

// For negative offsets, -(offset + 1) avoids overflow at the smallest int64. An offset of -8 tests
// 7 < position_, so position_ must be at least 8.
void RUVBlockedReader::skip(std::int64_t offset) {
    if (stream_ && (offset >= 0 ? static_cast<std::uint64_t>(offset) <= kMaxOffset - position_
                                : static_cast<std::uint64_t>(-(offset + 1)) < position_)) {
        position_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(position_) + offset);
        return;
    }
    // The relative seek needs the real offset brought to position_ first.
    if (stream_) stream_.seekg(static_cast<std::streamoff>(position_), std::ios::beg);
    stream_.seekg(static_cast<std::streamoff>(offset), std::ios::cur);
    if (!stream_) readError("skipping " + std::to_string(offset) + " bytes");
    position_ = static_cast<std::uint64_t>(static_cast<std::streamoff>(stream_.tellg()));
}

// On a failed stream tellg gives -1, which becomes the largest uint64, so requireAvailable then
// reports an error.
std::uint64_t RUVBlockedReader::tell() {
    if (stream_) return position_;
    return static_cast<std::uint64_t>(static_cast<std::streamoff>(stream_.tellg()));
}

// Checks a length before it is used, without reading. Comparing n with the bytes left avoids
// overflow in pos + n: at 96 of 100 bytes, 8 exceeds 4.
void RUVBlockedReader::requireAvailable(std::uint64_t n, const std::string& what) {
    const std::uint64_t pos = tell();
    if (pos > fileSize_ || n > fileSize_ - pos) {
        std::ostringstream s;
        s << "RUV: " << what << " of " << n << " bytes at offset " << pos << " runs past the end of the file (size "
          << fileSize_ << ")";
        RUV::formatError(s.str());
    }
}

// Does not advance currentResourcePosition_, so a repeated call finds the same resource.
// lastResourceLength_ receives the full length, which for a container is more than the returned
// size.
std::uint64_t RUVBlockedReader::nextResource() {
    seek(currentResourcePosition_);
    if (logger_.isEnabled(vexo::logging::Level::TRACE))
        VEXO_LOG_TRACE(logger_) << "We're now at position 0x" << std::hex << currentResourcePosition_;
    // Reset on each call; it stays NotYet if a read below throws.
    walkEnd_ = WalkEnd::NotYet;
    walkEndPosition_ = currentResourcePosition_;
    if (currentResourcePosition_ >= fileSize_) {
        walkEnd_ = WalkEnd::EndOfFile;
        return 0;
    }
    unsigned char raw[RUV::_RESOURCE_HEADER::kSize];
    read(raw, sizeof raw);
    const auto header = RUV::_RESOURCE_HEADER::fromBytes(raw);
    if (logger_.isEnabled(vexo::logging::Level::TRACE))
        VEXO_LOG_TRACE(logger_) << "Resource type = 0x" << std::hex << header.type;
    if (header.type == RUV::RESTYPE_END) {
        walkEnd_ = WalkEnd::EndResource;
        return 0;
    }
    // Cannot wrap, since the end-of-file case has returned already.
    const std::uint64_t remaining = fileSize_ - currentResourcePosition_;
    if (header.type == RUV::RESTYPE_CONTAINER) {
        unsigned char total[4];
        read(total, sizeof total);
        const std::uint32_t totalSize = RUV::le<std::uint32_t>(total);
        lastResourceLength_ = totalSize;
        // Widened to signed because the unsigned difference would wrap: a total of 20 gives -4 and
        // is rejected.
        if (static_cast<std::int64_t>(totalSize) - 24 < 0) readError("verifying contained_data_size < 0");
        if (totalSize > remaining) {
            std::ostringstream s;
            s << "RUV: container resource at offset " << currentResourcePosition_ << " with total size " << totalSize
              << " runs past the end of the file (size " << fileSize_ << ")";
            RUV::formatError(s.str());
        }
        // Tells this 0 apart from the two that end the walk. A total of 1024 returns 1000 instead.
        if (totalSize == 24) walkEnd_ = WalkEnd::EmptyContainer;
        return totalSize - 24;
    }
    if (header.size < RUV::_RESOURCE_HEADER::kSize || header.size > remaining) {
        std::ostringstream s;
        s << "RUV: resource of type 0x" << std::hex << header.type << std::dec << " at offset "
          << currentResourcePosition_ << " has size " << header.size
          << (header.size < RUV::_RESOURCE_HEADER::kSize ? ", less than its header"
                                                         : ", running past the end of the file");
        RUV::formatError(s.str());
    }
    // header.size counts the header too, so the position moves back for the caller to read the
    // resource from its start.
    skip(-8);
    lastResourceLength_ = header.size;
    return header.size;
}

}  // namespace vexo::io
