/*
 * Turns the encoded peaks of one scan into index and intensity pairs in a ScanSink. decompressUimf
 * unpacks an LZF stream into words and passes them to decodeUimfRle, while decodeRLE2 reads a word
 * range from a frame block that is already decompressed. Both paths normalize each intensity and
 * drop peaks beyond the number of bins, with one warning per shared flag; malformed input raises
 * CorruptScanDataError.
 */
#include "vexo/io/tims/decoding.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/io/tims/errors.hpp"
#include "vexo/io/tims/frame_data.hpp"
#include "vexo/io/tims/lzf.hpp"
#include "vexo/logging/logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vexo::io::tims {

void BinLimit::dropped(std::int64_t index) const {
    // Sets the flag and tests it in one step, so of all the callers sharing it only the first one
    // logs.
    if (warned->test_and_set()) return;
    static auto logger = vexo::logging::Logger::getLogger("vexo.io.tims.decodeUimfRle");
    VEXO_LOG_WARN(logger) << "Index " << index << " exceeds number of bins = " << numBins
                          << ", silently dropping from now on.";
}

// A negative word skips that many bins, and any other word is the intensity at the current index,
// which then moves on by one. The words -5, 7, 9 put 7 at index 5 and 9 at index 6.
void decodeUimfRle(const std::int32_t* words, std::size_t count, const BinLimit& bins, const Normalizer& norm,
                   ScanSink& sink) {
    std::int64_t index = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t w = words[i];
        if (w < 0) {
            // Widened before the subtraction, because the smallest 32-bit value has no positive
            // counterpart in 32 bits.
            index -= static_cast<std::int64_t>(w);
            continue;
        }
        if (index < static_cast<std::int64_t>(bins.numBins)) {
            FrameScanDecoder::appendNonZero(sink, static_cast<std::int32_t>(index),
                                            norm.apply(static_cast<std::uint32_t>(w)));
        } else {
            bins.dropped(index);
        }
        ++index;
    }
}

namespace decoding {

// Words come in pairs of index step and intensity. Positions count from 1, so steps 3 and 2 reach
// positions 3 and 5, which are indices 2 and 4.
void decodeRLE2(std::int64_t frameId, unsigned scan, const std::vector<unsigned char>& block, unsigned wordBegin,
                unsigned wordEnd, const BinLimit& bins, const Normalizer& norm, ScanSink& sink) {
    if (((wordEnd - wordBegin) & 1u) != 0) {
        VEXO_THROW(CorruptScanDataError(frameId, scan, "number of decompressed entries not an even number."));
    }
    const std::size_t w = block.size() / 4;
    const unsigned char* data = block.data();
    std::int64_t position = 0;
    for (std::size_t j = wordBegin; j < wordEnd; j += 2) {
        const std::uint32_t delta = planeWord(data, w, j);
        // Indices strictly increase; a zero step would repeat an index (or, first, give -1).
        if (delta == 0) {
            VEXO_THROW(CorruptScanDataError(
                frameId, scan,
                fmt::format("zero index step at peak {} (index {}): peak indices must increase within a scan.",
                            (j - wordBegin) / 2, position - 1)));
        }
        // Advances before the bin check, so a dropped peak still counts towards later indices.
        position += delta;
        const std::uint32_t intensity = planeWord(data, w, j + 1);
        const std::int64_t index = position - 1;
        if (index < 0 || index >= static_cast<std::int64_t>(bins.numBins)) {
            bins.dropped(index);
            continue;
        }
        FrameScanDecoder::appendNonZero(sink, static_cast<std::int32_t>(index), norm.apply(intensity));
    }
}

}  // namespace decoding

void decompressUimf(const unsigned char* bytes, std::uint32_t length, const Normalizer& norm,
                    std::vector<unsigned char>& buffer, std::size_t maxBufferSize, const BinLimit& bins,
                    std::int64_t frameId, unsigned scan, ScanSink& sink) {
    if (length == 0) return;
    std::size_t got = 0;
    // A result of 0 means retry with a larger buffer, from the start of the input. The + 1 lets an
    // empty buffer grow (0, 1, 3, 7, ...), and the caller's buffer keeps its size for later scans.
    for (;;) {
        try {
            got = vexo::io::uimf::decompressLzf(bytes, length, buffer.data(), buffer.size());
        } catch (const vexo::io::uimf::InvalidInputStream&) {
            VEXO_THROW(CorruptScanDataError(frameId, scan, "Corrupt LZF input stream."));
        }
        if (got != 0) break;
        if (buffer.size() >= maxBufferSize) {
            VEXO_THROW(CorruptScanDataError(frameId, scan, "Maximum decompression-buffer size exceeded."));
        }
        buffer.resize(std::min(maxBufferSize, 2 * buffer.size() + 1));
    }
    if (got % 4 != 0) VEXO_THROW(CorruptScanDataError(frameId, scan, "LZF-decompressed size not a multiple of 4."));
    // The buffer is byte-aligned; copy into words (little-endian host).
    static thread_local std::vector<std::int32_t> words;
    words.resize(got / 4);
    std::memcpy(words.data(), buffer.data(), got);
    decodeUimfRle(words.data(), words.size(), bins, norm, sink);
}

}  // namespace vexo::io::tims
