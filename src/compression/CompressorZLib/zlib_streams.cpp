/*
 * Wraps zlib's deflate and inflate for data held in memory. deflateAppend() does a whole stream in
 * one call, while InflateReader keeps its z_stream between reads so that callers can fetch output
 * in pieces. Failures of either surface as std::runtime_error.
 */
#include "zlib_streams.hpp"

#include <vexo/diag/stack_trace.hpp>

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vexo::compression::detail {

namespace {
// zlib leaves msg null for some errors, so its detail is added only when present.
std::string completed(const char* text, const z_stream& zs) {
    std::string s = text;
    if (zs.msg != nullptr) s += std::string(": ") + zs.msg;
    return s + ".";
}
}  // namespace

void deflateAppend(const void* data, std::size_t size, int level, std::size_t bufferSize,
                   std::vector<unsigned char>& out) {
    z_stream zs{};
    int rc = deflateInit(&zs, level);
    if (rc == Z_STREAM_ERROR) VEXO_THROW(std::runtime_error(completed("Invalid compression level provided", zs)));
    if (rc != Z_OK) VEXO_THROW(std::runtime_error(completed("Unknown error during ZLib initialization", zs)));
    // deflate needs at least one byte of room to make progress.
    std::vector<unsigned char> buffer(bufferSize == 0 ? 1 : bufferSize);
    const unsigned char* in = static_cast<const unsigned char*>(data);
    std::size_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        // avail_in is a uInt, so input goes in by pieces of at most 2^30 bytes. 3 GiB take three
        // rounds, the last with Z_FINISH; empty input goes straight to Z_FINISH and still yields a
        // valid stream.
        const uInt chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
        zs.next_in = const_cast<Bytef*>(in);
        zs.avail_in = chunk;
        in += chunk;
        left -= chunk;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = buffer.data();
            zs.avail_out = static_cast<uInt>(buffer.size());
            rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) {
                deflateEnd(&zs);
                VEXO_THROW(std::runtime_error(completed("An error occurred during zlib deflation", zs)));
            }
            // A full buffer may mean more output is waiting, so the loop goes round again; after
            // Z_FINISH it also waits for Z_STREAM_END.
            out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - zs.avail_out));
        } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    } while (flush != Z_FINISH);
    deflateEnd(&zs);
}

struct InflateReader::State {
    z_stream zs{};
    bool ended = false;
};

InflateReader::InflateReader(const unsigned char* data, std::size_t size, std::size_t bufferSize)
    : state_(std::make_unique<State>()) {
    (void)bufferSize;
    z_stream& zs = state_->zs;
    if (inflateInit(&zs) != Z_OK)
        VEXO_THROW(std::runtime_error(completed("Unknown error during ZLib initialization", zs)));
    // Only the pointer is kept, so the compressed bytes must outlive the reader.
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
}

InflateReader::~InflateReader() { inflateEnd(&state_->zs); }

std::size_t InflateReader::read(void* destination, std::size_t n) {
    z_stream& zs = state_->zs;
    // Once the end was seen, further reads return 0 without calling inflate.
    if (state_->ended || n == 0) return 0;
    zs.next_out = static_cast<Bytef*>(destination);
    zs.avail_out = static_cast<uInt>(n);
    while (zs.avail_out > 0) {
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            state_->ended = true;
            break;
        }
        // No progress and no input left means the stream was cut short.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0)
            VEXO_THROW(std::runtime_error("An error occurred during zlib inflation: unexpected end of stream."));
        if (rc != Z_OK) VEXO_THROW(std::runtime_error(completed("An error occurred during zlib inflation", zs)));
    }
    return n - zs.avail_out;
}

}  // namespace vexo::compression::detail
