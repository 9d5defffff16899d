// The older format's array codecs: the first byte chooses the codec and the element
// type, the rest is the compressed array.
#include "vexo/compression/compressor.hpp"

#include <boost/uuid/string_generator.hpp>

#include <cstdint>
#include <exception>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexo::compression;
    // An empty input has no selector byte; an input of one byte is valid and gives an empty
    // compressed array.
    if (size < 1) return 0;
    static const char* ids[] = {kVlcId, kVli2Id, kZLibId};
    // Created outside the try block, so a failure to make the codec itself ends the run instead of
    // passing as a rejected input.
    const auto compressor = createCompressor(boost::uuids::string_generator()(ids[data[0] % 3]));
    const std::vector<unsigned char> source(data + 1, data + size);
    try {
        // The remainder by 3 chose the codec, the quotient chooses the element type: byte 7 gives
        // 7 % 3 = 1, kVli2Id, and 7 / 3 = 2, float. Bytes from 15 on repeat these combinations.
        switch ((data[0] / 3) % 5) {
            case 0: {
                std::vector<std::int32_t> v;
                compressor->DecompressInt32(source, v);
                break;
            }
            case 1: {
                std::vector<std::uint32_t> v;
                compressor->DecompressUInt32(source, v);
                break;
            }
            case 2: {
                std::vector<float> v;
                compressor->DecompressFloat(source, v);
                break;
            }
            case 3: {
                std::vector<double> v;
                compressor->DecompressDouble(source, v);
                break;
            }
            default: {
                std::vector<std::int64_t> v;
                compressor->DecompressInt64(source, v);
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
