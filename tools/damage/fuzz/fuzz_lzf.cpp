// LZF decompression into buffers of several sizes.
#include "vexo/io/tims/lzf.hpp"

#include <cstdint>
#include <exception>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (std::size_t capacity : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
        std::vector<unsigned char> out(capacity);
        // An exception is the expected answer to malformed input; catching it inside the loop lets
        // the remaining capacities still be tried on the same bytes.
        try {
            vexo::io::uimf::decompressLzf(data, size, out.data(), out.size());
        } catch (const std::exception&) {
        }
    }
    return 0;
}
