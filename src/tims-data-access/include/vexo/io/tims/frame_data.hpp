#pragma once
// Frame blocks of "analysis.wmx_bin": scan-compressed (type 1: offset table and
// one LZF stream per scan) and frame-compressed (type 2: one Zstandard frame of
// byte planes holding the scan index and all scans).

#include "vexo/logging/logger.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <utility>
#include <vector>

struct ZSTD_DCtx_s;

namespace vexo::io::tims {

/// The frame file with its size, so that no read is sized beyond what it holds.
struct BinaryFile {
    std::ifstream stream;
    std::uint64_t size = 0;

    /// Clears a failed state and seeks; false when the seek fails.
    bool seek(std::uint64_t offset);
    /// Bytes from `offset` to the end of the file (0 beyond it).
    std::uint64_t bytesLeft(std::uint64_t offset) const { return offset < size ? size - offset : 0; }
};

/// Limits of the block formats.
inline constexpr std::uint32_t kMaxScansType1 = 0x20000;
inline constexpr std::uint64_t kMaxSingleScanBytes = 0x10000;
inline constexpr std::uint64_t kMaxScanRangeBytes = 0x40000000;
inline constexpr std::uint64_t kMaxBlockBytes = 0x40000000;
inline constexpr std::uint64_t kMaxDecompressedBytes = 0x40000000;
/// Scans of one frame, whatever its block type: the scan-compressed limit, far above
/// what a mobility ramp delivers, so that no count from the file sizes a frame beyond it.
inline constexpr std::uint32_t kMaxScansPerFrame = kMaxScansType1;

/// What a frame can hold, for bounding its decompressed content before anything is
/// allocated: the number of index bins and the frame's peak count from the frame
/// table (-1 when the table has none).
struct FrameLimits {
    std::uint32_t numBins = 0;  ///< 0: no bound from the bins
    std::int64_t numPeaks = -1;
};

/// Bytes a type 2 block of `numScans` scans can decompress to: its scan index and one
/// (delta, intensity) pair per peak, with at most numPeaks peaks, or else at most one
/// peak per bin and scan; plus the up to three trailing bytes the planes ignore.
/// Never above kMaxDecompressedBytes.
std::uint64_t maxFrameContentBytes(std::uint32_t numScans, const FrameLimits& limits);

/// Header and scan offset table of a type 1 block.
class WmxFrameHeader {
public:
    WmxFrameHeader();
    /// Reads header and offset table at the current stream position. On failure
    /// the header stays unloaded (TimsId -1).
    void initFromStream(std::int64_t frameId, std::int64_t timsId, BinaryFile& file);
    /// (file offset, length) of a scan; std::invalid_argument "Scan number out of range.".
    std::pair<std::uint64_t, std::uint32_t> getScanStartOffset(unsigned scan) const;

    std::int64_t frameId() const { return frameId_; }
    std::int64_t timsId() const { return timsId_; }
    std::uint32_t firstWord() const { return firstWord_; }
    std::size_t numScans() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }

private:
    vexo::logging::Logger logger_;
    std::int64_t frameId_ = -1;
    std::int64_t timsId_ = -1;
    std::uint32_t firstWord_ = 0;
    std::vector<std::uint32_t> offsets_;
};

/// Compressed bytes of one scan range of one type 1 block.
class WmxReaderCache {
public:
    WmxReaderCache();
    void ensureFrameHeaderLoaded(BinaryFile& file, std::int64_t frameId, std::int64_t timsId);
    /// Single-scan form (64 KiB limit, scan errors).
    void fill(BinaryFile& file, std::int64_t frameId, std::int64_t timsId, unsigned scan);
    /// Range form (1 GiB limit, frame errors).
    void fillRange(BinaryFile& file, std::int64_t frameId, std::int64_t timsId, unsigned scanBegin, unsigned scanEnd);
    bool holds(std::int64_t timsId, unsigned scan) const;
    /// Bytes of a held scan: (pointer, length), (nullptr, 0) when empty.
    std::pair<const unsigned char*, std::uint32_t> scanBytes(unsigned scan) const;
    const WmxFrameHeader& header() const { return header_; }
    std::size_t bufferCapacity() const { return buffer_.capacity(); }

private:
    void fillImpl(BinaryFile& file, std::int64_t frameId, std::int64_t timsId, unsigned scanBegin, unsigned scanEnd,
                  bool single);

    std::vector<unsigned char> buffer_;
    std::int64_t timsId_ = -1;
    unsigned begin_ = 0;
    unsigned end_ = 0;
    std::uint64_t start_ = 0;
    WmxFrameHeader header_;
};

/// Owns a Zstandard decompression context.
class ZStdDeompressionHandler {
public:
    ZStdDeompressionHandler();
    ~ZStdDeompressionHandler();
    ZStdDeompressionHandler(const ZStdDeompressionHandler&) = delete;
    ZStdDeompressionHandler& operator=(const ZStdDeompressionHandler&) = delete;
    ZSTD_DCtx_s* context() const { return ctx_; }

private:
    ZSTD_DCtx_s* ctx_;
};

/// (S, N) of the type 2 block at timsId; leaves the stream behind the header.
std::array<std::uint32_t, 2> readBlockHeader(BinaryFile& file, std::int64_t timsId, std::int64_t frameId);

/// Reads `length` compressed bytes at the stream position and decompresses them. A
/// declared content size above `maxContentSize` is a CorruptFrameDataError raised
/// before the output is allocated.
void readAndDecompress(std::uint32_t length, std::int64_t frameId, BinaryFile& file, ZStdDeompressionHandler& handler,
                       std::vector<unsigned char>& compressed, std::vector<unsigned char>& decompressed,
                       std::uint64_t maxContentSize = kMaxDecompressedBytes);

/// One decompressed type 2 block.
class WmxFrameReader {
public:
    WmxFrameReader();
    /// Loads the block at timsId unless it is loaded. Throws CorruptFrameDataError for a
    /// block that cannot be read, declares more scans than kMaxScansPerFrame or more
    /// content than `limits` allow, or whose scan index runs past its words.
    void fill(BinaryFile& file, std::int64_t frameId, std::int64_t timsId, const FrameLimits& limits = {});
    /// The decompressed bytes; [wordBegin, wordEnd) receives the scan's words.
    const std::vector<unsigned char>& get(unsigned scan, unsigned& wordBegin, unsigned& wordEnd) const;
    std::uint32_t numScans() const { return numScans_; }

private:
    std::vector<unsigned char> compressed_;
    std::vector<unsigned char> decompressed_;
    std::vector<std::uint32_t> scanOffsets_;
    std::int64_t timsId_ = -2;
    std::uint32_t numScans_ = 0;
    ZStdDeompressionHandler handler_;
};

/// Word j of a byte-plane block of `numWords` words.
inline std::uint32_t planeWord(const unsigned char* data, std::size_t numWords, std::size_t j) {
    return static_cast<std::uint32_t>(data[j]) | (static_cast<std::uint32_t>(data[numWords + j]) << 8) |
           (static_cast<std::uint32_t>(data[2 * numWords + j]) << 16) |
           (static_cast<std::uint32_t>(data[3 * numWords + j]) << 24);
}

}  // namespace vexo::io::tims
