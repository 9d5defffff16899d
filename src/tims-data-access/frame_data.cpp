/*
 * Reads frames from a binary file in two layouts and serves the bytes of single scans. For type 1,
 * WmxReaderCache keeps the offset table of one frame and the still compressed bytes of one scan
 * range. For type 2, WmxFrameReader decompresses a whole frame with Zstandard and derives word
 * offsets for its scans. Both need a fill before scan data is fetched, and both mark their cache
 * invalid before reading, so a failed fill is not mistaken for loaded data. Sizes from the file
 * are checked against limits before buffers are sized by them.
 */
#include "vexo/io/tims/frame_data.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/io/tims/errors.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace vexo::io::tims {
namespace {

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

[[noreturn]] void throwSeekError(BinaryFile& file, std::int64_t frameId) {
    std::ostringstream os;
    std::ifstream& s = file.stream;
    // The flags are saved before clear() wipes them, and clear() has to come before tellg(), which
    // gives -1 on a failed stream.
    const bool good = s.good(), eof = s.eof(), fail = s.fail(), bad = s.bad();
    s.clear();
    const auto pos = static_cast<std::int64_t>(s.tellg());
    os << "Can't seek to binary header. Current position: " << pos << ". Error flags: good: " << good << ", eof " << eof
       << ", fail " << fail << ", bad " << bad;
    VEXO_THROW(CorruptFrameDataError(frameId, os.str()));
}

/// Reads exactly n bytes; false on a short read.
bool readExactly(BinaryFile& file, void* to, std::uint64_t n) {
    file.stream.read(static_cast<char*>(to), static_cast<std::streamsize>(n));
    return static_cast<std::uint64_t>(file.stream.gcount()) == n;
}

}  // namespace

bool BinaryFile::seek(std::uint64_t offset) {
    // An earlier short read leaves the fail and eof bits set, and seekg does nothing while the
    // fail bit is on.
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(offset));
    return !stream.fail();
}

// ------------------------------------------------------------ type 1 ----

WmxFrameHeader::WmxFrameHeader() : logger_(vexo::logging::Logger::getLogger("vexo.io.tims.WmxReader.WmxFrameHeader")) {}

// Reads two leading words, the second being the scan count n, and then n + 1 offsets. The extra
// offset marks the end of the last scan, so each length is the difference of two neighbours.
void WmxFrameHeader::initFromStream(std::int64_t frameId, std::int64_t timsId, BinaryFile& file) {
    // Only a completely read table counts as loaded.
    frameId_ = -1;
    timsId_ = -1;
    offsets_.clear();
    unsigned char head[8];
    if (!readExactly(file, head, 8)) VEXO_THROW(CorruptFrameDataError(frameId, "Error reading 8-byte binary header."));
    const std::uint32_t first = le32(head);
    const std::uint32_t n = le32(head + 4);
    // Limits n before it decides the size of the table allocated below.
    if (n > kMaxScansType1) VEXO_THROW(CorruptFrameDataError(frameId, "Maximum number of scans exceeded."));
    std::vector<unsigned char> raw(4 * (static_cast<std::size_t>(n) + 1));
    if (!readExactly(file, raw.data(), raw.size())) {
        VEXO_THROW(CorruptFrameDataError(frameId, "Error reading binary scan offsets."));
    }
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(n) + 1);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        offsets[i] = le32(&raw[4 * i]);
        // Offsets must not decrease, or the unsigned length of a scan would wrap around. Equal
        // neighbours are fine and mean an empty scan.
        if (i > 0 && offsets[i] < offsets[i - 1]) {
            VEXO_THROW(CorruptFrameDataError(frameId, "Scan index exceeds decompressed data."));
        }
    }
    // The members are set after the last check, so a throw above leaves the header marked as not
    // loaded.
    offsets_ = std::move(offsets);
    firstWord_ = first;
    frameId_ = frameId;
    timsId_ = timsId;
}

std::pair<std::uint64_t, std::uint32_t> WmxFrameHeader::getScanStartOffset(unsigned scan) const {
    // The test for an empty table comes first, because size() - 1 would wrap around. Offsets count
    // from the start of the frame: 20, 20, 50 give scan 0 no bytes and scan 1 30 bytes from timsId
    // + 20.
    if (offsets_.empty() || scan >= offsets_.size() - 1) VEXO_THROW(std::invalid_argument("Scan number out of range."));
    return {static_cast<std::uint64_t>(timsId_) + offsets_[scan], offsets_[scan + 1] - offsets_[scan]};
}

WmxReaderCache::WmxReaderCache() { buffer_.reserve(10000000); }

void WmxReaderCache::ensureFrameHeaderLoaded(BinaryFile& file, std::int64_t frameId, std::int64_t timsId) {
    // A header that failed to load carries -1, so the second condition keeps a negative timsId
    // from matching it.
    if (timsId == header_.timsId() && timsId >= 0) return;
    if (timsId < 0 || !file.seek(static_cast<std::uint64_t>(timsId))) throwSeekError(file, frameId);
    header_.initFromStream(frameId, timsId, file);
}

void WmxReaderCache::fill(BinaryFile& file, std::int64_t frameId, std::int64_t timsId, unsigned scan) {
    fillImpl(file, frameId, timsId, scan, scan + 1, true);
}

void WmxReaderCache::fillRange(BinaryFile& file, std::int64_t frameId, std::int64_t timsId, unsigned scanBegin,
                               unsigned scanEnd) {
    fillImpl(file, frameId, timsId, scanBegin, scanEnd, false);
}

// Loads the bytes of scans scanBegin to scanEnd - 1 with one read. single selects the size limit
// and whether errors name the scan or just the frame.
void WmxReaderCache::fillImpl(BinaryFile& file, std::int64_t frameId, std::int64_t timsId, unsigned scanBegin,
                              unsigned scanEnd, bool single) {
    if (scanEnd < scanBegin) VEXO_THROW(std::invalid_argument("scan_end must be >= scan_begin."));
    // From here until the end nothing counts as cached, so holds() answers false after any throw.
    timsId_ = -1;
    begin_ = end_ = 0;
    ensureFrameHeaderLoaded(file, frameId, timsId);
    // An empty range still loads the header; returning here also keeps scanEnd - 1 from wrapping
    // around at 0.
    if (scanBegin == scanEnd) return;
    const std::uint64_t start = header_.getScanStartOffset(scanBegin).first;
    const auto last = header_.getScanStartOffset(scanEnd - 1);
    const std::uint64_t stop = last.first + last.second;
    // When all scans of the range are empty there is nothing to read. holds() stays false, but
    // scanBytes still answers from the offset table.
    if (stop == start) return;
    const std::uint64_t length = stop - start;
    if (single && length > kMaxSingleScanBytes) {
        VEXO_THROW(CorruptScanDataError(frameId, scanBegin, "Compressed scan size too large."));
    }
    if (!single && length > kMaxScanRangeBytes) {
        VEXO_THROW(CorruptFrameDataError(frameId, "Compressed scan-range size too large."));
    }
    // Compared with what the file has left before the buffer grows, so a truncated file does not
    // cause a large allocation.
    if (file.bytesLeft(start) < length) {
        if (single) VEXO_THROW(CorruptScanDataError(frameId, scanBegin, "Error reading scan data."));
        VEXO_THROW(CorruptFrameDataError(frameId, "Error reading scan-range data."));
    }
    buffer_.resize(static_cast<std::size_t>(length));
    if (!file.seek(start)) {
        if (single) VEXO_THROW(CorruptScanDataError(frameId, scanBegin, "Error seeking to scan data."));
        VEXO_THROW(CorruptFrameDataError(frameId, "Error seeking to scan-range data."));
    }
    if (!readExactly(file, buffer_.data(), length)) {
        if (single) VEXO_THROW(CorruptScanDataError(frameId, scanBegin, "Error reading scan data."));
        VEXO_THROW(CorruptFrameDataError(frameId, "Error reading scan-range data."));
    }
    timsId_ = timsId;
    begin_ = scanBegin;
    end_ = scanEnd;
    // Absolute file position of buffer_[0], which scanBytes subtracts to find a scan.
    start_ = start;
}

bool WmxReaderCache::holds(std::int64_t timsId, unsigned scan) const {
    return timsId_ >= 0 && timsId == timsId_ && scan >= begin_ && scan < end_;
}

// For a scan that is not empty, the last fill must have covered it, which holds() tells. With
// start_ 1000, a scan at file offset 1200 begins 200 bytes into the buffer. The pointer is valid
// until the next fill.
std::pair<const unsigned char*, std::uint32_t> WmxReaderCache::scanBytes(unsigned scan) const {
    const auto [offset, length] = header_.getScanStartOffset(scan);
    if (length == 0) return {nullptr, 0};
    return {buffer_.data() + (offset - start_), length};
}

// ------------------------------------------------------------ type 2 ----

ZStdDeompressionHandler::ZStdDeompressionHandler() : ctx_(ZSTD_createDCtx()) {
    if (!ctx_) VEXO_THROW(std::runtime_error("Cannot create Zstandard decompression context."));
}

// The handler owns the context and lends it out through context(), so one context serves many
// frames.
ZStdDeompressionHandler::~ZStdDeompressionHandler() { ZSTD_freeDCtx(ctx_); }

// Leaves the stream just behind the 8 bytes, where readAndDecompress carries on.
std::array<std::uint32_t, 2> readBlockHeader(BinaryFile& file, std::int64_t timsId, std::int64_t frameId) {
    if (!file.seek(static_cast<std::uint64_t>(timsId))) throwSeekError(file, frameId);
    unsigned char head[8];
    if (!readExactly(file, head, 8)) VEXO_THROW(CorruptFrameDataError(frameId, "Error reading binary header."));
    return {le32(head), le32(head + 4)};
}

// Upper bound for the decompressed size: one word per scan and two per peak, plus up to 3 stray
// bytes. 10 scans and 100 peaks allow 4 * (10 + 200) + 3 = 843 bytes. Without a peak count, one
// peak per scan and bin is assumed; with neither count, the general cap remains.
std::uint64_t maxFrameContentBytes(std::uint32_t numScans, const FrameLimits& limits) {
    // Every product stays far below 2^64: scans < 2^32, bins < 2^32, peaks < 2^63 are
    // capped before they are multiplied.
    std::uint64_t peaks = kMaxDecompressedBytes;
    if (limits.numPeaks >= 0) {
        peaks = std::min<std::uint64_t>(peaks, static_cast<std::uint64_t>(limits.numPeaks));
    } else if (limits.numBins > 0) {
        peaks = std::min<std::uint64_t>(peaks, std::uint64_t(numScans) * limits.numBins);
    }
    return std::min<std::uint64_t>(kMaxDecompressedBytes, 4 * (std::uint64_t(numScans) + 2 * peaks) + 3);
}

void readAndDecompress(std::uint32_t length, std::int64_t frameId, BinaryFile& file, ZStdDeompressionHandler& handler,
                       std::vector<unsigned char>& compressed, std::vector<unsigned char>& decompressed,
                       std::uint64_t maxContentSize) {
    const auto pos = file.stream.tellg();
    if (pos < 0 || file.bytesLeft(static_cast<std::uint64_t>(pos)) < length) {
        VEXO_THROW(CorruptFrameDataError(frameId, "Error reading frame data."));
    }
    compressed.resize(length);
    if (!readExactly(file, compressed.data(), length)) {
        VEXO_THROW(CorruptFrameDataError(frameId, "Error reading frame data."));
    }
    const unsigned long long size = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
    // Both markers are huge numbers, so they have to be handled before the size limits. Zstandard
    // returns errors as negated codes in a size_t, which is why the codes are negated for
    // ZSTD_getErrorName.
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
        const std::size_t code = size == ZSTD_CONTENTSIZE_ERROR
                                     ? static_cast<std::size_t>(-ZSTD_error_prefix_unknown)
                                     : static_cast<std::size_t>(-ZSTD_error_frameParameter_unsupported);
        VEXO_THROW(
            CorruptFrameDataError(frameId, std::string("Error decompressing frame data: ") + ZSTD_getErrorName(code)));
    }
    if (size > kMaxDecompressedBytes) {
        VEXO_THROW(CorruptFrameDataError(frameId, "Error decompressing frame data: declared content size too large"));
    }
    // The declared size comes from the file, so it has to fit the bound for this frame before it
    // sizes the buffer.
    if (size > maxContentSize) {
        VEXO_THROW(CorruptFrameDataError(
            frameId, fmt::format("Error decompressing frame data: declared content size {} exceeds the {} bytes the "
                                 "frame's scans and peaks can need",
                                 size, maxContentSize)));
    }
    decompressed.resize(static_cast<std::size_t>(size));
    const std::size_t got = ZSTD_decompressDCtx(handler.context(), decompressed.data(), decompressed.size(),
                                                compressed.data(), compressed.size());
    if (ZSTD_isError(got)) {
        VEXO_THROW(
            CorruptFrameDataError(frameId, std::string("Error decompressing frame data: ") + ZSTD_getErrorName(got)));
    }
    if (got != size) {
        VEXO_THROW(CorruptFrameDataError(frameId, "Error decompressing frame data: content shorter than declared"));
    }
}

WmxFrameReader::WmxFrameReader() {
    // Resizing a vector to a smaller size keeps its capacity, so frames up to these sizes are read
    // without another allocation.
    compressed_.reserve(10000000);
    decompressed_.reserve(20000000);
}

void WmxFrameReader::fill(BinaryFile& file, std::int64_t frameId, std::int64_t timsId, const FrameLimits& limits) {
    if (timsId == timsId_) return;
    // Marks the cache as matching neither a real offset nor -1 until the frame has been loaded
    // completely.
    timsId_ = -2;
    scanOffsets_.clear();
    numScans_ = 0;
    // A negative offset stands for a frame without scans, so get() then refuses any scan number.
    if (timsId < 0) {
        timsId_ = timsId;
        return;
    }
    const auto [size, n] = readBlockHeader(file, timsId, frameId);
    if (size < 8) VEXO_THROW(CorruptFrameDataError(frameId, "Block size below header size."));
    if (size > kMaxBlockBytes) VEXO_THROW(CorruptFrameDataError(frameId, "Compressed scan size too large."));
    if (n > kMaxScansPerFrame) VEXO_THROW(CorruptFrameDataError(frameId, "Maximum number of scans exceeded."));
    // The size includes the 8 header bytes, so 8 means no data: the n scans exist but are empty,
    // which get() recognizes by the missing offsets.
    if (size == 8) {
        decompressed_.clear();
        numScans_ = n;
        timsId_ = timsId;
        return;
    }
    readAndDecompress(size - 8, frameId, file, handler_, compressed_, decompressed_, maxFrameContentBytes(n, limits));
    const std::size_t w = decompressed_.size() / 4;
    // The first n words hold the offset steps, so they must all be present before the loop reads
    // them.
    if (n > w) VEXO_THROW(CorruptFrameDataError(frameId, "Scan index exceeds decompressed data."));
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(n) + 1);
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Each offset is the running sum of the leading words, and the last scan ends at the end
        // of the data. With 3 scans, leading words 3, 4, 2 and 13 words in all, the offsets are 3,
        // 7, 9 and 13. The 64-bit sum cannot wrap before it is compared with w.
        sum += planeWord(decompressed_.data(), w, i);
        if (sum > w) VEXO_THROW(CorruptFrameDataError(frameId, "Scan index exceeds decompressed data."));
        offsets[i] = static_cast<std::uint32_t>(sum);
    }
    offsets[n] = static_cast<std::uint32_t>(w);
    scanOffsets_ = std::move(offsets);
    numScans_ = n;
    timsId_ = timsId;
}

// Returns the whole frame block and sets the half-open word range of the scan within it. The
// reference stays tied to the reader, and the next fill may overwrite what it shows.
const std::vector<unsigned char>& WmxFrameReader::get(unsigned scan, unsigned& wordBegin, unsigned& wordEnd) const {
    if (scan >= numScans_) {
        VEXO_THROW(std::invalid_argument("Scan number [" + std::to_string(scan) + "] out of range."));
    }
    if (scanOffsets_.empty()) {
        wordBegin = wordEnd = 0;
    } else {
        wordBegin = scanOffsets_[scan];
        wordEnd = scanOffsets_[scan + 1];
    }
    return decompressed_;
}

}  // namespace vexo::io::tims
