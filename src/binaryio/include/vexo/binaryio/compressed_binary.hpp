#pragma once
// Streams that deflate into, or inflate from, another stream (zlib format:
// two-byte header, deflate data, Adler-32 trailer).

#include "vexo/binaryio/binary_base.hpp"

#include <cstdint>
#include <memory>

namespace vexo::binaryio {

/// Deflates everything written to it into `sink`. Call `finish()` to complete the
/// zlib stream and learn about a failure; the destructor finishes an unfinished
/// stream as a fallback and reports a failure on standard error.
class OCompressBinary : public OBinaryBase {
public:
    OCompressBinary(OBinaryBase& sink, int level, std::uint64_t bufferSize);
    ~OCompressBinary() override;

    OCompressBinary(const OCompressBinary&) = delete;
    OCompressBinary& operator=(const OCompressBinary&) = delete;

    /// Deflates what is waiting, writes the end of the zlib stream to the sink and
    /// releases the sink. Throws when zlib or the sink fails. Calling it again after
    /// success does nothing; after a failure of writing or finishing, further writes
    /// and finish() fail with BinaryFailure (InvalidOperation), and the destructor
    /// leaves the incomplete stream alone.
    void finish();
    bool isFinished() const;

    class Impl;

protected:
    void doWrite(const unsigned char* src, std::uint64_t count) override;

private:
    std::unique_ptr<Impl> impl_;
};

/// Inflates what it reads from `source`. A corrupt zlib header fails while
/// constructing; compressed data that ends before the end of the zlib stream
/// fails when it is read.
class IDecompressBinary : public IBinaryBase {
public:
    IDecompressBinary(IBinaryBase& source, std::uint64_t bufferSize);
    ~IDecompressBinary() override;

    IDecompressBinary(const IDecompressBinary&) = delete;
    IDecompressBinary& operator=(const IDecompressBinary&) = delete;

    class Impl;

protected:
    void doRead(unsigned char* dst, std::uint64_t count) override;
    std::uint64_t doReadSome(unsigned char* dst, std::uint64_t count) override;
    void doSkip(std::uint64_t count) override;
    bool doEof() override;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::binaryio
