// Damage inside the frame blocks (headers, re-encoded payloads, content bombs) and the
// plausibility of what the readers deliver.
#include "damage.hpp"

#include "timsgen/generator.hpp"
#include "vexo/io/tims/sequential_frame_reader_wmx.hpp"
#include "vexo/io/tims/wmx_reader.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <fmt/format.h>
#include <lzf.h>
#include <zstd.h>

#include <cmath>
#include <stdexcept>

namespace vexo::damage {

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

/// A frame with a block, and where its block starts and ends in the frame file.
struct Block {
    std::int64_t frameId = 0;
    // Byte offsets in the frame file; end is the first byte after the block.
    std::uint64_t begin = 0, end = 0;
    std::uint32_t numScans = 0;
};

// Picks a frame at random and finds the end of its block from the start of the next one. With
// starts 0, 300 and 700 in a file of 900 bytes, the block at 300 ends at 700 and the one at 700
// ends at 900. Frames with a negative TimsId add no start.
Block someBlock(const timsgen::Dataset& data, Random& rng, std::uint64_t fileSize) {
    std::vector<std::uint64_t> starts;
    for (const auto& f : data.frames)
        if (f.timsId >= 0) starts.push_back(static_cast<std::uint64_t>(f.timsId));
    std::sort(starts.begin(), starts.end());
    const auto& frame = data.frames.at(rng.below(data.frames.size()));
    Block b{frame.id, static_cast<std::uint64_t>(frame.timsId), fileSize, frame.numScans};
    // Looks for a start strictly greater than this one, so frames that share a block get the same
    // end.
    const auto next = std::upper_bound(starts.begin(), starts.end(), b.begin);
    if (next != starts.end()) b.end = *next;
    return b;
}

/// Appends a block to the frame file and points the frame at it.
void appendBlock(const fs::path& dir, std::int64_t frameId, const Bytes& block) {
    const fs::path bin = dir / "analysis.wmx_bin";
    Bytes bytes = readBytes(bin);
    // Taken before the insertion: the old file size is the offset of the new block.
    const auto at = bytes.size();
    bytes.insert(bytes.end(), block.begin(), block.end());
    writeBytes(bin, bytes);
    timsgen::execSql(dir.string(), fmt::format("UPDATE Frames SET TimsId = {} WHERE Id = {}", at, frameId));
}

// Stores the words as byte planes, all lowest bytes first, then the next ones. The words
// 0x01020304 and 0x0A0B0C0D become 04 0D 03 0C 02 0B 01 0A before compression.
Bytes planesToZstd(const std::vector<std::uint32_t>& words) {
    const std::size_t w = words.size();
    Bytes planes(4 * w);
    for (std::size_t j = 0; j < w; ++j)
        for (int k = 0; k < 4; ++k) planes[k * w + j] = static_cast<unsigned char>(words[j] >> (8 * k));
    // Room for the worst case; the buffer is then cut to the length that ZSTD_compress returns.
    Bytes z(ZSTD_compressBound(planes.size()));
    z.resize(ZSTD_compress(z.data(), z.size(), planes.data(), planes.size(), 1));
    return z;
}

// Changes one word at or after index from, or none if there is no such word. The swap may draw the
// same word twice, and a word set to 0 may have been 0, so the content can stay the same.
void mutateWords(std::vector<std::uint32_t>& words, std::size_t from, Random& rng) {
    if (words.size() <= from) return;
    const std::size_t j = from + rng.below(words.size() - from);
    switch (rng.below(4)) {
        case 0: words[j] = 0; break;
        case 1: words[j] = boundaryU32(rng); break;
        case 2: words[j] = static_cast<std::uint32_t>(rng.next()); break;
        default: std::swap(words[j], words[from + rng.below(words.size() - from)]);
    }
}

std::string reencodeType2(const timsgen::Dataset& data, Random& rng, const fs::path& dir) {
    const Bytes bin = readBytes(dir / "analysis.wmx_bin");
    const Block b = someBlock(data, rng, bin.size());
    if (b.end <= b.begin + 8) return "re-encoding skipped (empty block)";
    // The payload starts after the two header words, 8 bytes into the block.
    const Bytes z(bin.begin() + b.begin + 8, bin.begin() + b.end);
    const auto size = ZSTD_getFrameContentSize(z.data(), z.size());
    Bytes planes(static_cast<std::size_t>(size));
    planes.resize(ZSTD_decompress(planes.data(), planes.size(), z.data(), z.size()));
    const std::size_t w = planes.size() / 4;
    std::vector<std::uint32_t> words(w);
    // The reverse of planesToZstd: byte k of word j is at k * w + j.
    for (std::size_t j = 0; j < w; ++j)
        words[j] =
            planes[j] | (planes[w + j] << 8) | (planes[2 * w + j] << 16) | (std::uint32_t(planes[3 * w + j]) << 24);
    // The scan index (first N words) or the pairs.
    const std::size_t changes = 1 + rng.below(3);
    // In about 30% of the draws the range starts at word 0 and covers index and pairs alike;
    // otherwise the scan index is spared.
    for (std::size_t k = 0; k < changes; ++k) mutateWords(words, rng.chance(0.3) ? 0 : b.numScans, rng);
    const Bytes nz = planesToZstd(words);
    Bytes block(8);
    // The stored size includes the header: a payload of 100 bytes gives 108.
    putU32(block, 0, static_cast<std::uint32_t>(8 + nz.size()));
    putU32(block, 4, b.numScans);
    block.insert(block.end(), nz.begin(), nz.end());
    appendBlock(dir, b.frameId, block);
    return fmt::format("frame {}: re-encoded with {} changed words", b.frameId, changes);
}

std::string reencodeType1(const timsgen::Dataset& data, Random& rng, const fs::path& dir) {
    const Bytes bin = readBytes(dir / "analysis.wmx_bin");
    const Block b = someBlock(data, rng, bin.size());
    const std::uint32_t n = getU32(bin, b.begin + 4);
    if (n == 0 || n > 100000) return "re-encoding skipped";
    std::vector<Bytes> scans(n);
    for (std::uint32_t s = 0; s < n; ++s) {
        // Offsets count from the start of the block, and the table at byte 8 has n + 1 entries.
        // Scan s lies between entries s and s + 1, the latter being at 12 + 4 * s.
        const auto o0 = getU32(bin, b.begin + 8 + 4 * s), o1 = getU32(bin, b.begin + 12 + 4 * s);
        scans[s] = Bytes(bin.begin() + b.begin + o0, bin.begin() + b.begin + o1);
    }
    const std::uint32_t target = static_cast<std::uint32_t>(rng.below(n));
    // A fallback of 1 to 64 zero words, kept if the chosen scan is empty or yields less than one
    // word, so there is always a word to change.
    std::vector<std::int32_t> words(1 + rng.below(64));
    if (!scans[target].empty()) {
        // Room for 4 MiB; lzf_decompress returns 0 if the data is corrupt or needs more, and then
        // the fallback stays.
        std::vector<std::int32_t> out(1 << 20);
        const unsigned got = lzf_decompress(scans[target].data(), static_cast<unsigned>(scans[target].size()),
                                            out.data(), static_cast<unsigned>(out.size() * 4));
        if (got >= 4) words.assign(out.begin(), out.begin() + got / 4);
    }
    std::vector<std::uint32_t> raw(words.begin(), words.end());
    mutateWords(raw, 0, rng);
    words.assign(raw.begin(), raw.end());
    Bytes packed(words.size() * 4 + 64);
    packed.resize(lzf_compress(words.data(), static_cast<unsigned>(words.size() * 4), packed.data(),
                               static_cast<unsigned>(packed.size())));
    scans[target] = packed;
    Bytes block(8 + 4 * (n + 1));
    putU32(block, 4, n);
    for (std::uint32_t s = 0; s < n; ++s) {
        // Noted before the scan is added, so it is the scan's start. With n = 2 the first scan
        // starts at 8 + 4 * 3 = 20.
        putU32(block, 8 + 4 * s, static_cast<std::uint32_t>(block.size()));
        block.insert(block.end(), scans[s].begin(), scans[s].end());
    }
    // The closing entry marks the end of the last scan and equals the size of the block.
    putU32(block, 8 + 4 * n, static_cast<std::uint32_t>(block.size()));
    appendBlock(dir, b.frameId, block);
    return fmt::format("frame {}: scan {} re-encoded with a changed word", b.frameId, target);
}

}  // namespace

// Overwrites a header word in place, so the payload and the positions of the other blocks stay as
// they were.
std::string damageBlockHeader(const timsgen::Dataset& data, int compression, Random& rng, const fs::path& dir) {
    Bytes bin = readBytes(dir / "analysis.wmx_bin");
    const Block b = someBlock(data, rng, bin.size());
    // Also catches a frame with a negative TimsId, whose offset becomes a huge number when made
    // unsigned.
    if (b.begin >= bin.size()) return "no block";
    // Type 2: S or N; type 1: the first word, N or an entry of the offset table.
    const std::uint64_t fields = compression == 2 ? 2 : 2 + std::min<std::uint64_t>(b.numScans + 1, 64);
    const std::uint64_t field = rng.below(fields);
    const std::uint32_t value = boundaryU32(rng);
    putU32(bin, b.begin + 4 * field, value);
    writeBytes(dir / "analysis.wmx_bin", bin);
    return fmt::format("frame {}: header word {} = {}", b.frameId, field, value);
}

std::string reencodeBlock(const timsgen::Dataset& data, int compression, Random& rng, const fs::path& dir) {
    return compression == 2 ? reencodeType2(data, rng, dir) : reencodeType1(data, rng, dir);
}

std::string declareContentBomb(const timsgen::Dataset& data, int compression, Random& rng, const fs::path& dir) {
    // The bomb is a zstd frame, so other compression types get header damage instead.
    if (compression != 2) return damageBlockHeader(data, compression, rng, dir);
    // Run-length blocks of zeros: a few kilobytes that declare up to 1 GiB.
    const std::uint64_t size = 1000000 + rng.below(0x40000000 - 1000000);
    Bytes z = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
    // The declared size as 8 bytes, low byte first. The blocks that follow add up to exactly this
    // size, so the declaration is true.
    for (int k = 0; k < 8; ++k) z.push_back(static_cast<unsigned char>(size >> (8 * k)));
    for (std::uint64_t left = size; left > 0;) {
        // Blocks of at most 131072 bytes: a size of 1000000 takes seven full ones and one of
        // 82496, at 4 bytes each in the file.
        const std::uint64_t n = std::min<std::uint64_t>(left, 1 << 17);
        left -= n;
        // Bit 0 marks the last block, so left has to be reduced before this line. A full block
        // gives 0x100002, and a last block of 82496 gives 0xA1203.
        const auto header = static_cast<std::uint32_t>((n << 3) | 2u | (left == 0 ? 1u : 0u));
        // Three bytes of header, low byte first, then the one byte to be repeated, which is 0, 1
        // or 2.
        z.insert(z.end(), {static_cast<unsigned char>(header), static_cast<unsigned char>(header >> 8),
                           static_cast<unsigned char>(header >> 16), static_cast<unsigned char>(rng.below(3))});
    }
    const auto& frame = data.frames.at(rng.below(data.frames.size()));
    Bytes block(8);
    putU32(block, 0, static_cast<std::uint32_t>(8 + z.size()));
    putU32(block, 4, frame.numScans);
    block.insert(block.end(), z.begin(), z.end());
    appendBlock(dir, frame.id, block);
    // About half of the bombs also lose the frame's peak count in the table, so readers are tried
    // both with and without it.
    if (rng.chance(0.5))
        timsgen::execSql(dir.string(), fmt::format("UPDATE Frames SET NumPeaks = NULL WHERE Id = {}", frame.id));
    return fmt::format("frame {}: block declaring {} bytes", frame.id, size);
}

}  // namespace vexo::damage
