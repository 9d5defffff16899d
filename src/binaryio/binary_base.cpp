/*
 * Turns stream failures into Boost error codes and exceptions, and moves container sizes in and
 * out of the streams. A failure carries a code of one shared category object, so a caller can test
 * its value as well as its text. The width of a container size follows the options word of the
 * stream, so reader and writer must agree on that word. An element count can be turned into a byte
 * count with a check, which refuses an impossible count before memory is reserved for it.
 */
#include "vexo/binaryio/binary_base.hpp"
#include "vexo/binaryio/scalars.hpp"

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include <cstring>

namespace vexo::binaryio {

const char* stream_error_category::name() const noexcept { return "binary io stream"; }

std::string stream_error_category::message(int ev) const {
    switch (static_cast<StreamError>(ev)) {
        case StreamError::Success: return "Success";
        case StreamError::Unspecified: return "Unspecified stream error";
        case StreamError::PositionOutOfBounds: return "Binary position out of bounds";
        case StreamError::UnexpectedMagicNumber: return "Unexpected magic number";
        case StreamError::EmptyVersionNumber: return "Empty version number";
        case StreamError::UnexpectedVersionNumber: return "Unexpected version number";
        case StreamError::EndOfStream: return "End of stream";
        case StreamError::InvalidOperation: return "Invalid operation";
    }
    return "Unknown stream error";
}

// Must not throw, yet building the text can, so an exception falls back to a fixed literal. A long
// text is cut to leave room for the terminator: "Success" with len 5 becomes "Succ".
const char* stream_error_category::message(int ev, char* buffer, std::size_t len) const noexcept {
    if (buffer == nullptr || len == 0) return "Message text unavailable";
    try {
        const std::string text = message(ev);
        const std::size_t n = std::min(text.size(), len - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
        return buffer;
    } catch (...) {
        return "Message text unavailable";
    }
}

const boost::system::error_category& streamErrorCategory() {
    // Error codes compare their categories by identity, so all codes have to refer to this one
    // object.
    static const stream_error_category category;
    return category;
}

boost::system::error_code make_error_code(StreamError e) {
    return boost::system::error_code(static_cast<int>(e), streamErrorCategory());
}

BinaryFailure::BinaryFailure(const std::string& text, boost::system::error_code code)
    : boost::system::system_error(code, text) {}

BinaryFailure::BinaryFailure(const std::string& text)
    : BinaryFailure(text, make_error_code(StreamError::Unspecified)) {}

std::uint64_t readContainerSize(IBinaryBase& in) {
    if (in.hasLargeContainerSizes()) {
        std::uint64_t size = 0;
        in >> size;
        return size;
    }
    std::uint32_t size = 0;
    in >> size;
    return size;
}

void writeContainerSize(OBinaryBase& out, std::uint64_t size) {
    if (out.hasLargeContainerSizes()) {
        out << size;
        return;
    }
    // Checked before anything is written, so a refused size leaves the stream untouched:
    // 4294967295 still fits, 4294967296 throws.
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        BOOST_THROW_EXCEPTION(BinaryFailure(fmt::format("Container size {} does not fit 32 bits", size),
                                            make_error_code(StreamError::InvalidOperation)));
    }
    out << static_cast<std::uint32_t>(size);
}

std::uint64_t checkedByteCount(IBinaryBase& in, std::uint64_t count, std::uint64_t elementSize) {
    // Dividing the limit avoids the overflow that multiplying first would cause; with 8-byte
    // elements the largest count accepted is 2^61 - 1. The zero test prevents a division by zero.
    if (elementSize != 0 && count > std::numeric_limits<std::uint64_t>::max() / elementSize) {
        BOOST_THROW_EXCEPTION(BinaryFailure(
            fmt::format("Element count {} of {} bytes each exceeds the addressable size", count, elementSize),
            make_error_code(StreamError::PositionOutOfBounds)));
    }
    const std::uint64_t bytes = count * elementSize;
    // Only a random access stream knows its size; for other streams the product is returned
    // without comparing it to the data left.
    if (auto* ranAccess = dynamic_cast<IRanAccessBinary*>(&in)) {
        const auto pos = static_cast<std::uint64_t>(ranAccess->readPos());
        const auto size = static_cast<std::uint64_t>(ranAccess->size());
        // Compares with the bytes left, because pos + bytes could wrap around and pass.
        if (bytes > size - pos) {
            BOOST_THROW_EXCEPTION(BinaryFailure(
                fmt::format("Trying to read {} bytes from buffer of size {} at offset {}", bytes, size, pos),
                make_error_code(StreamError::PositionOutOfBounds)));
        }
    }
    return bytes;
}

}  // namespace vexo::binaryio
