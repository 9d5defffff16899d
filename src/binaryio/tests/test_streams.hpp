/*
 * Both streams live in memory, so a test can inspect the position or the written bytes directly.
 * Reads in the source end up in doReadSome, which limits the piece and advances the position;
 * doRead asks it once and throws if that one piece falls short.
 */
#pragma once
// Small streams for tests: a source without random access that hands out its
// bytes in limited pieces, and a sink that fails on demand.

#include "vexo/binaryio/binary_base.hpp"
#include "vexo/binaryio/heap_binary.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vexo::binaryio::testing {

class PieceSource : public IBinaryBase {
public:
    explicit PieceSource(std::vector<unsigned char> bytes, std::uint64_t maxPiece = ~0ull)
        : bytes_(std::move(bytes)), maxPiece_(maxPiece) {}

    std::uint64_t position() const { return pos_; }

protected:
    void doRead(unsigned char* dst, std::uint64_t count) override {
        if (doReadSome(dst, count) != count)
            throw BinaryFailure("short read", make_error_code(StreamError::EndOfStream));
    }
    std::uint64_t doReadSome(unsigned char* dst, std::uint64_t count) override {
        // The smallest of the three limits wins: with 10 bytes, a piece limit of 4 and the
        // position at 8, a request for 6 yields 2. At the end it yields 0.
        const std::uint64_t n = std::min({count, maxPiece_, static_cast<std::uint64_t>(bytes_.size()) - pos_});
        if (n > 0) std::memcpy(dst, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    void doSkip(std::uint64_t count) override { pos_ += std::min<std::uint64_t>(count, bytes_.size() - pos_); }
    bool doEof() override { return pos_ == bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
    std::uint64_t maxPiece_;
    std::uint64_t pos_ = 0;
};

class FailingSink : public OBinaryBase {
public:
    bool fail = false;
    std::vector<unsigned char> bytes;

protected:
    void doWrite(const unsigned char* src, std::uint64_t count) override {
        // Thrown before the insert, so bytes keeps just the earlier writes.
        if (fail) throw std::runtime_error("disk full");
        bytes.insert(bytes.end(), src, src + count);
    }
};

}  // namespace vexo::binaryio::testing
