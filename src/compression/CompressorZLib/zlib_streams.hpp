#pragma once
// Whole-buffer zlib deflate and a chunked inflating reader (RFC 1950 streams).

#include <cstddef>
#include <memory>
#include <vector>

namespace vexo::compression::detail {

/// Appends the zlib stream of `size` bytes at `data` to `out`.
void deflateAppend(const void* data, std::size_t size, int level, std::size_t bufferSize,
                   std::vector<unsigned char>& out);

/// Reads the inflated bytes of a zlib stream held in memory. A read returns the
/// number of bytes delivered, fewer than asked only at the end of the stream; a
/// corrupt or truncated stream throws std::runtime_error.
class InflateReader {
public:
    InflateReader(const unsigned char* data, std::size_t size, std::size_t bufferSize);
    ~InflateReader();
    InflateReader(const InflateReader&) = delete;
    InflateReader& operator=(const InflateReader&) = delete;

    std::size_t read(void* destination, std::size_t n);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vexo::compression::detail
