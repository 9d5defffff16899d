/*
 * Reads from a caller's memory block and writes into an owned byte vector, each with a movable
 * position. Both classes keep the position between 0 and the size, and the unsigned subtractions
 * in the bounds checks rely on that. Seeks of both go through one helper that computes the target
 * or rejects it, so a failed seek leaves the position as it was.
 */
#include "vexo/binaryio/heap_binary.hpp"

#include <boost/numeric/conversion/cast.hpp>
#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace vexo::binaryio {
namespace {

/// The position that `from` and `offset` name within [0, size], or nothing.
std::optional<std::uint64_t> seekTarget(std::uint64_t pos, std::uint64_t size, origin::type from, std::int64_t offset) {
    switch (from) {
        case origin::Begin:
            if (offset < 0 || static_cast<std::uint64_t>(offset) > size) return std::nullopt;
            return static_cast<std::uint64_t>(offset);
        case origin::Current:
            if (offset >= 0) {
                // Compared with the distance to the end, since adding the offset to pos first
                // could wrap around.
                if (static_cast<std::uint64_t>(offset) > size - pos) return std::nullopt;
                return pos + static_cast<std::uint64_t>(offset);
            } else {
                // -offset without overflow for the smallest int64
                const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
                if (back > pos) return std::nullopt;
                return pos - back;
            }
        case origin::End:
            // The offset counts backwards from the end: with a size of 10, an offset of 3 gives 7
            // and an offset of 0 gives 10.
            if (offset >= 0) {
                if (static_cast<std::uint64_t>(offset) > size) return std::nullopt;
                return size - static_cast<std::uint64_t>(offset);
            }
            return std::nullopt;  // beyond the end
    }
    return pos;  // other origins leave the position unchanged
}

[[noreturn]] void throwPosition(const char* text) {
    BOOST_THROW_EXCEPTION(BinaryFailure(text, make_error_code(StreamError::PositionOutOfBounds)));
}

}  // namespace

IHeapBinary::IHeapBinary(const unsigned char* data, std::uint64_t size) : data_(data), size_(size) {}

void IHeapBinary::doRead(unsigned char* dst, std::uint64_t count) {
    // An empty read ends here, so memcpy is not reached with the pointer of an empty block.
    if (count == 0) return;
    // All or nothing: the check comes before the copy, so a refused read changes neither dst nor
    // the position.
    if (count > size_ - pos_) {
        BOOST_THROW_EXCEPTION(BinaryFailure(
            fmt::format("Trying to read {} bytes from buffer of size {} at offset {}", count, size_, pos_),
            make_error_code(StreamError::PositionOutOfBounds)));
    }
    std::memcpy(dst, data_ + pos_, static_cast<std::size_t>(count));
    pos_ += count;
}

std::uint64_t IHeapBinary::doReadSome(unsigned char* dst, std::uint64_t count) {
    const std::uint64_t n = std::min(count, size_ - pos_);
    if (n != 0) std::memcpy(dst, data_ + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
}

// Stops at the end instead of throwing, unlike a seek past the end.
void IHeapBinary::doSkip(std::uint64_t count) {
    if (count == toEnd || count > size_ - pos_) {
        pos_ = size_;
    } else {
        pos_ += count;
    }
}

bool IHeapBinary::doEof() { return pos_ == size_; }

// Throws if the position does not fit a signed 64-bit value, rather than returning a negative one.
std::int64_t IHeapBinary::doGetReadPos() const { return boost::numeric_cast<std::int64_t>(pos_); }

void IHeapBinary::doSetReadPos(origin::type from, std::int64_t offset) {
    const auto target = seekTarget(pos_, size_, from, offset);
    if (!target) throwPosition("Read position");
    pos_ = *target;
}

std::int64_t IHeapBinary::doGetSize() const { return boost::numeric_cast<std::int64_t>(size_); }

void OHeapBinary::clear() {
    // Swapping with an empty temporary frees the memory; the vector's own clear() would keep the
    // capacity.
    std::vector<unsigned char>().swap(buffer_);
    pos_ = 0;
}

void OHeapBinary::doWrite(const unsigned char* src, std::uint64_t count) {
    if (count == 0) return;
    // Checked first so that pos_ + count below cannot wrap around.
    if (count > buffer_.max_size() - pos_) throwPosition("Write position");
    // Grows only by what reaches past the end: at position 2 of 6 bytes, a write of 8 resizes to
    // 10, overwrites 4 bytes and appends 4. Growing can move the bytes, so pointers taken earlier
    // from buffer() become invalid.
    if (buffer_.size() - pos_ < count) buffer_.resize(static_cast<std::size_t>(pos_ + count));
    std::memcpy(buffer_.data() + pos_, src, static_cast<std::size_t>(count));
    pos_ += count;
}

std::int64_t OHeapBinary::doGetWritePos() const { return boost::numeric_cast<std::int64_t>(pos_); }

// A target past the current size is refused, so a seek can never leave a gap of unwritten bytes.
void OHeapBinary::doSetWritePos(origin::type from, std::int64_t offset) {
    const auto target = seekTarget(pos_, buffer_.size(), from, offset);
    if (!target) throwPosition("Write position");
    pos_ = *target;
}

std::int64_t OHeapBinary::doGetSize() const { return boost::numeric_cast<std::int64_t>(buffer_.size()); }

}  // namespace vexo::binaryio
