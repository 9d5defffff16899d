/*
 * Moves calibration blocks between a byte blob and typed values. Reads go through a cursor that
 * checks the remaining length, and writes append to the end of a byte vector. Bytes is the buffer
 * between the two: it encodes and decodes numbers at given offsets, lowest byte first, whatever
 * the byte order of the host. Fixed-size blocks are read from the current position, while arrays
 * are found through an offset counted from the start of their block.
 */
#include <vexo/calibration/serialization/CalibrationBlocks.hpp>

#include <vexo/diag/stack_trace.hpp>

#include <cstring>
#include <stdexcept>

namespace vexo::qellegacy::CALIBRATION {

bool CalibBlobReadAccess::Read(void* destination, std::int64_t n) {
    // Comparing n with the rest avoids computing position_ + n, which could overflow. With size_
    // 10 and position_ 8, a request for 4 bytes fails because 2 < 4; nothing is copied and the
    // position stays.
    if (n < 0 || position_ < 0 || position_ > size_ || size_ - position_ < n) return false;
    if (n > 0) std::memcpy(destination, data_ + position_, static_cast<std::size_t>(n));
    position_ += n;
    return true;
}

bool CalibBlobWriteAccess::Write(const void* source, std::int64_t n) {
    const auto* p = static_cast<const unsigned char*>(source);
    bytes_->insert(bytes_->end(), p, p + n);
    return true;
}

namespace {
[[noreturn]] void throwReadFailure() {
    VEXO_THROW(std::runtime_error(
        "ReadAndThrow: fileAccess.Read(pBuffer, Bytes) is false: CQELBaseException::READ_NUMBER_OF_BYTES"));
}
}  // namespace

namespace CalibratorUtil {
void ReadAndThrow(CalibBlobReadAccess& access, unsigned char* buffer, std::int64_t bytes) {
    if (!access.Read(buffer, bytes)) throwReadFailure();
}
void WriteAndThrow(CalibBlobWriteAccess& access, const unsigned char* buffer, std::int64_t bytes) {
    if (!access.Write(buffer, bytes)) {
        VEXO_THROW(std::runtime_error(
            "WriteAndThrow: fileAccess.Write(pBuffer, Bytes) is false: CQELBaseException::WRITE_NUMBER_OF_BYTES"));
    }
}
}  // namespace CalibratorUtil

std::uint32_t Bytes::u32(std::size_t off) const {
    // Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would
    // reach the sign bit. Bytes 01 02 00 00 give 513.
    return static_cast<std::uint32_t>(b_.at(off)) | static_cast<std::uint32_t>(b_.at(off + 1)) << 8 |
           static_cast<std::uint32_t>(b_.at(off + 2)) << 16 | static_cast<std::uint32_t>(b_.at(off + 3)) << 24;
}
std::uint16_t Bytes::u16(std::size_t off) const { return static_cast<std::uint16_t>(b_.at(off) | b_.at(off + 1) << 8); }
double Bytes::d(std::size_t off) const {
    std::uint64_t bits = 0;
    // Runs from the highest byte down, so the byte at off ends in the lowest 8 bits.
    for (int k = 7; k >= 0; --k) bits = bits << 8 | b_.at(off + static_cast<std::size_t>(k));
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
void Bytes::u32(std::size_t off, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b_.at(off + static_cast<std::size_t>(k)) = static_cast<unsigned char>(v >> (8 * k));
}
void Bytes::u16(std::size_t off, std::uint16_t v) {
    b_.at(off) = static_cast<unsigned char>(v);
    b_.at(off + 1) = static_cast<unsigned char>(v >> 8);
}
void Bytes::d(std::size_t off, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof v);
    for (int k = 0; k < 8; ++k) b_.at(off + static_cast<std::size_t>(k)) = static_cast<unsigned char>(bits >> (8 * k));
}

Bytes readFixed(CalibBlobReadAccess& access, std::size_t size) {
    // What a blob claims is checked against what it holds before anything is sized.
    if (access.Remaining() < static_cast<std::int64_t>(size)) throwReadFailure();
    Bytes bytes(size);
    CalibratorUtil::ReadAndThrow(access, bytes.data(), static_cast<std::int64_t>(size));
    return bytes;
}

std::vector<double> readArray(CalibBlobReadAccess& access, std::int64_t blockStart, std::uint32_t offset,
                              std::uint32_t count) {
    std::vector<double> values;
    // An offset or count of 0 means the array is absent; the result is empty and the cursor does
    // not move. Otherwise the cursor ends just behind the array.
    if (offset == 0 || count == 0) return values;
    access.Seek(blockStart + offset);
    // The count is widened before the multiplication: in 32 bits, 8 * 0x20000000 would wrap to 0.
    const Bytes raw = readFixed(access, 8 * static_cast<std::size_t>(count));
    values.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) values[i] = raw.d(8 * static_cast<std::size_t>(i));
    return values;
}

void writeBytes(CalibBlobWriteAccess& access, const Bytes& bytes) {
    CalibratorUtil::WriteAndThrow(access, bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

void writeArray(CalibBlobWriteAccess& access, const std::vector<double>& values) {
    // Only the elements are written, so their offset and count must be stored in a header for
    // readArray to find them.
    if (values.empty()) return;
    Bytes raw(values.size() * 8);
    for (std::size_t i = 0; i < values.size(); ++i) raw.d(8 * i, values[i]);
    writeBytes(access, raw);
}

}  // namespace vexo::qellegacy::CALIBRATION
