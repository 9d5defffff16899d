#pragma once
// Reading and decoding every frame of an ion-mobility acquisition once, as the data-access
// benchmark measures it: all scans of each frame through WmxReader into one frame, raw
// intensities. Benchmarks that compare their own frame rate with plain reading use this, so
// that both figures come from the same loop.
//
//   #include "common/tims_read_decode.hpp"   // the benchmark adds bench/ to its include path
//   vexo::io::tims::WmxReader reader(dataset.directory, boost::none);
//   const std::uint64_t peaks = vexo::bench::readAndDecodeFrames(reader, dataset.frames);

#include "vexo/io/tims/wmx_reader.hpp"

#include "timsgen/generator.hpp"

#include <cstdint>
#include <vector>

namespace vexo::bench {

/// One frame to decode: its id and number of scans.
struct FrameToDecode {
    std::int64_t id;
    unsigned numScans;
};

/// Decodes every listed frame once; returns the number of peaks decoded. Throws what the reader throws.
inline std::uint64_t readAndDecodeFrames(io::tims::WmxReader& reader, const std::vector<FrameToDecode>& frames) {
    algorithm::DataFrame<int, int> frame;
    io::tims::ScanSink sink;
    std::uint64_t peaks = 0;
    for (const auto& record : frames) {
        frame.reset();
        reader.decodeScanRange(record.id, 0, record.numScans, sink, frame, io::tims::NormalizationType::Raw);
        peaks += frame.numEntries();
    }
    return peaks;
}

inline std::uint64_t readAndDecodeFrames(io::tims::WmxReader& reader, const std::vector<timsgen::FrameRecord>& frames) {
    std::vector<FrameToDecode> list;
    list.reserve(frames.size());
    for (const auto& record : frames) list.push_back({record.id, record.numScans});
    return readAndDecodeFrames(reader, list);
}

}  // namespace vexo::bench
