// The synthetic-data generator encodes with its own code; both must agree byte for byte.

#include "codec_test_util.hpp"

#include <vexo/compression/CompressorVLC/compress_vlc.hpp>
#include <vexo/compression/CompressorVariableVLI2/compress_vli2.hpp>
#include <vexo/compression/CompressorZLib/compress_zlib.hpp>

#include <ruv_synth/ruv_synth.hpp>

#include <random>

using namespace vexo::compression;
using namespace vexo::compression::testing;

// The fixed seed makes a mismatch repeatable. The value mix gives zeros, full-range numbers and
// small numbers, so short and long codes both occur.
TEST(SynthEncoders, AgreeWithTheCodecsOnRandomArrays) {
    std::mt19937 rng(2024);
    CompressVLCImpl vlc;
    CompressVariableVLI2Impl vli2;
    CompressZLibImpl zlib;
    for (int rep = 0; rep < 30; ++rep) {
        std::vector<std::uint32_t> v(rng() % 2000);
        for (auto& x : v) {
            switch (rng() % 4) {
                case 0: x = 0; break;
                case 1: x = rng(); break;
                default: x = rng() % 5000; break;
            }
        }
        // Sixty equal values give at least 59 zero differences, past the 42 at which VLI2 changes
        // to its run code.
        if (rep % 5 == 0) v.insert(v.end(), 60, 7u);  // a zero run for VLI2
        // Same bit patterns as signed numbers: 4294967295 becomes -1.
        std::vector<std::int32_t> s(v.begin(), v.end());
        EXPECT_EQ(ruvsynth::encodeVlc(v, false), encodeUInt32(vlc, v));
        EXPECT_EQ(ruvsynth::encodeVlc(v, true), encodeInt32(vlc, s));
        EXPECT_EQ(ruvsynth::encodeVli2(v), encodeUInt32(vli2, v));
        std::vector<std::uint32_t> out;
        // Checked by decoding only, since different zlib streams can hold the same data.
        zlib.DecompressUInt32(ruvsynth::encodeZlib(v), out);
        EXPECT_EQ(out, v);
    }
}
