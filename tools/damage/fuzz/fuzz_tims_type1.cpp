// Scan-compressed frame blocks: the input is a frame file whose block starts at offset 0;
// every scan of it is read (as one hinted range and scan by scan) and decoded.
#include "fuzz_input_file.hpp"

#include "vexo/io/tims/decoding.hpp"
#include "vexo/io/tims/frame_data.hpp"

#include <atomic>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexo::io::tims;
    const auto path = vexo::fuzz::writeInput("frames.bin", data, size);
    BinaryFile file;
    file.stream.open(path, std::ios::binary);
    file.size = size;
    std::atomic_flag warned = ATOMIC_FLAG_INIT;
    const BinLimit bins{400000, &warned};
    std::vector<unsigned char> lzf(1000);
    ScanSink sink;
    try {
        WmxReaderCache cache;
        cache.ensureFrameHeaderLoaded(file, 1, 0);
        const auto n = static_cast<unsigned>(cache.header().numScans());
        cache.fillRange(file, 1, 0, 0, n);
        for (unsigned s = 0; s < n; ++s) {
            sink.clear();
            const auto [bytes, length] = cache.scanBytes(s);
            decompressUimf(bytes, length, Normalizer{}, lzf, kMaxLzfBufferSize, bins, 1, s, sink);
        }
        WmxReaderCache single;
        for (unsigned s = 0; s < n; ++s) {
            sink.clear();
            single.fill(file, 2, 0, s);
            const auto [bytes, length] = single.scanBytes(s);
            decompressUimf(bytes, length, Normalizer{0.9, 0.5, false}, lzf, kMaxLzfBufferSize, bins, 2, s, sink);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
