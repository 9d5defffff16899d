#pragma once
// Scan words to (index, intensity) pairs, with intensity normalisation.

#include <atomic>
#include <cstdint>
#include <vector>

namespace vexo::logging {
class Logger;
}

namespace vexo::io::tims {

enum class NormalizationType : std::int32_t {
    Raw = 0,
    ReaderDefault = 1,
    DutyCycle = 2,
    DutyCycleRounded = 3,
    AccumulationTime100ms = 4,
};

/// The pairs of one scan.
struct ScanSink {
    std::vector<std::int32_t> indices;
    std::vector<std::int32_t> intensities;
    void clear() {
        indices.clear();
        intensities.clear();
    }
};

struct FrameScanDecoder {
    static void appendNonZero(ScanSink& sink, std::int32_t index, std::int32_t value) {
        if (value == 0) return;
        sink.indices.push_back(index);
        sink.intensities.push_back(value);
    }
};

/// Scales raw intensities (factor 1 and offset 0 pass them unchanged). Results are
/// truncated toward zero and held within [0, 2,147,483,647].
struct Normalizer {
    double factor = 1.0;
    double offset = 0.0;
    bool raw = true;

    std::int32_t apply(std::uint32_t r) const {
        if (raw) return r > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(r);
        const double v = static_cast<double>(r) * factor + offset;
        if (!(v >= 1.0)) return 0;
        if (v >= 2147483647.0) return 0x7FFFFFFF;
        return static_cast<std::int32_t>(v);
    }
};

/// Bins and the once-per-reader warning about indices beyond them.
struct BinLimit {
    std::uint32_t numBins;
    std::atomic_flag* warned;
    void dropped(std::int64_t index) const;
};

/// Type 1 words: negative words skip bins, others are intensities of the current bin.
void decodeUimfRle(const std::int32_t* words, std::size_t count, const BinLimit& bins, const Normalizer& norm,
                   ScanSink& sink);

namespace decoding {
/// Type 2 words [wordBegin, wordEnd) of a byte-plane block: (delta, intensity) pairs.
void decodeRLE2(std::int64_t frameId, unsigned scan, const std::vector<unsigned char>& block, unsigned wordBegin,
                unsigned wordEnd, const BinLimit& bins, const Normalizer& norm, ScanSink& sink);
}  // namespace decoding

/// LZF-decompresses one type 1 scan into `buffer` (growing it up to
/// `maxBufferSize`) and decodes it.
void decompressUimf(const unsigned char* bytes, std::uint32_t length, const Normalizer& norm,
                    std::vector<unsigned char>& buffer, std::size_t maxBufferSize, const BinLimit& bins,
                    std::int64_t frameId, unsigned scan, ScanSink& sink);

inline constexpr std::size_t kMaxLzfBufferSize = 0x400000;

}  // namespace vexo::io::tims
