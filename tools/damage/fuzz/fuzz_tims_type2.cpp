// Frame-compressed frame blocks: the input is a frame file whose block starts at offset 0;
// it is decompressed and every scan decoded, once with a peak count from the frame
// table and once bounded by the bins alone.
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
    ScanSink sink;
    for (const FrameLimits limits : {FrameLimits{400000, 5000}, FrameLimits{400000, -1}}) {
        try {
            WmxFrameReader reader;
            reader.fill(file, 1, 0, limits);
            for (unsigned s = 0; s < reader.numScans(); ++s) {
                sink.clear();
                unsigned b = 0, e = 0;
                const auto& block = reader.get(s, b, e);
                decoding::decodeRLE2(1, s, block, b, e, bins, Normalizer{}, sink);
            }
        } catch (const std::exception&) {
        }
    }
    return 0;
}
