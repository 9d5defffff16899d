#pragma once
// Streams over memory: `IHeapBinary` reads a block the caller owns, `OHeapBinary`
// writes into a byte vector it owns.

#include "vexo/binaryio/binary_base.hpp"

#include <cstdint>
#include <vector>

namespace vexo::binaryio {

/// Reads a block of memory that the caller keeps alive for the stream's lifetime.
class IHeapBinary : public IRanAccessBinary {
public:
    IHeapBinary(const unsigned char* data, std::uint64_t size);

protected:
    void doRead(unsigned char* dst, std::uint64_t count) override;
    std::uint64_t doReadSome(unsigned char* dst, std::uint64_t count) override;
    void doSkip(std::uint64_t count) override;
    bool doEof() override;
    std::int64_t doGetReadPos() const override;
    void doSetReadPos(origin::type from, std::int64_t offset) override;
    std::int64_t doGetSize() const override;

private:
    const unsigned char* data_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
};

/// Writes into a growing byte vector; writing after a backward seek overwrites.
class OHeapBinary : public ORanAccessBinary {
public:
    OHeapBinary() = default;

    const std::vector<unsigned char>& buffer() const { return buffer_; }
    /// Releases the bytes (capacity included) and returns to position 0.
    void clear();

protected:
    void doWrite(const unsigned char* src, std::uint64_t count) override;
    std::int64_t doGetWritePos() const override;
    void doSetWritePos(origin::type from, std::int64_t offset) override;
    std::int64_t doGetSize() const override;

private:
    std::vector<unsigned char> buffer_;
    std::uint64_t pos_ = 0;
};

}  // namespace vexo::binaryio
