#pragma once
// The legacy calibration blob: little-endian packed parameter blocks, the cursors over a byte
// vector and the transfer helpers that fail loudly.

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::qellegacy::CALIBRATION {

/// A cursor over a read-only byte range; owns nothing.
class CalibBlobReadAccess {
public:
    explicit CalibBlobReadAccess(const std::vector<unsigned char>& bytes)
        : data_(bytes.data()), size_(static_cast<std::int64_t>(bytes.size())) {}
    /// Copies n bytes and advances; false (nothing changed) when the position is outside the range
    /// or fewer than n bytes remain.
    bool Read(void* destination, std::int64_t n);
    std::int64_t Offset() const { return position_; }
    void Seek(std::int64_t offset) { position_ = offset; }
    bool AtEnd() const { return position_ == size_; }
    std::int64_t Remaining() const { return position_ >= 0 && position_ <= size_ ? size_ - position_ : -1; }

private:
    const unsigned char* data_;
    std::int64_t size_;
    std::int64_t position_ = 0;
};

/// Appends to a byte vector.
class CalibBlobWriteAccess {
public:
    explicit CalibBlobWriteAccess(std::vector<unsigned char>& bytes) : bytes_(&bytes) {}
    bool Write(const void* source, std::int64_t n);

private:
    std::vector<unsigned char>* bytes_;
};

namespace CalibratorUtil {
void ReadAndThrow(CalibBlobReadAccess& access, unsigned char* buffer, std::int64_t bytes);
void WriteAndThrow(CalibBlobWriteAccess& access, const unsigned char* buffer, std::int64_t bytes);
}  // namespace CalibratorUtil

/// Fixed bytes of one block, encoded and decoded field by field (little-endian, no padding).
class Bytes {
public:
    explicit Bytes(std::size_t size) : b_(size, 0) {}
    std::size_t size() const { return b_.size(); }
    unsigned char* data() { return b_.data(); }
    const unsigned char* data() const { return b_.data(); }

    double d(std::size_t off) const;
    std::int32_t i32(std::size_t off) const { return static_cast<std::int32_t>(u32(off)); }
    std::uint32_t u32(std::size_t off) const;
    std::uint16_t u16(std::size_t off) const;
    std::uint8_t u8(std::size_t off) const { return b_.at(off); }
    void d(std::size_t off, double v);
    void i32(std::size_t off, std::int32_t v) { u32(off, static_cast<std::uint32_t>(v)); }
    void u32(std::size_t off, std::uint32_t v);
    void u16(std::size_t off, std::uint16_t v);
    void u8(std::size_t off, std::uint8_t v) { b_.at(off) = v; }

private:
    std::vector<unsigned char> b_;
};

/// Reads `size` fixed bytes at the cursor.
Bytes readFixed(CalibBlobReadAccess& access, std::size_t size);
/// Reads an array of doubles at block start + offset when offset and count are both non-zero.
std::vector<double> readArray(CalibBlobReadAccess& access, std::int64_t blockStart, std::uint32_t offset,
                              std::uint32_t count);
void writeBytes(CalibBlobWriteAccess& access, const Bytes& bytes);
void writeArray(CalibBlobWriteAccess& access, const std::vector<double>& values);

constexpr std::uint16_t CALIB_EXTENSION_BLOCK_INFO_MAGIC = 49068;
constexpr std::uint16_t TOF_COR_CALIB_EXTENSION_BLOCK_MAGIC = 53152;
constexpr std::uint16_t TOF_COR_CALIB_REF_EXTENSION_BLOCK_MAGIC = 53153;

/// Sizes of the fixed parts.
enum BlockSize : std::size_t {
    kTofPart = 40,
    kTofTempRef = 64,
    kTofCorr = 52,
    kTofRef = 44,
    kTof2Part = 56,
    kTof2TempCorr = 68,
    kTof2Ref = 60,
    kTof2TempCorrRef = 80,
    kFtms = 56,
    kIonTrap = 40,
    kLinear = 16,
    kHpc = 40,
    kExtensionInfo = 24,
    kExtension = 20,
    kRefExtension = 28,
    kPsd = 104,
    kVorp1 = 104,
    kVorp2 = 100,
    kVorp2Record = 32
};

}  // namespace vexo::qellegacy::CALIBRATION
