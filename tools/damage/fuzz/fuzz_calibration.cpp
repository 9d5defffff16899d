// Calibration readers: the first byte chooses the blob of the older format, the text
// form of a transformator or the mobility calibration blob; the rest is the input.
#include "vexo/calibration/tims/blob.hpp"
#include "vexo/calibration/transformation/serialization/blob.hpp"
#include "vexo/calibration/transformation/serialization/string.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::vector<unsigned char> bytes(data + 1, data + size);
    try {
        switch (data[0] % 3) {
            case 0: {
                auto t = vexo::calibration::deserializeFromRuvBlob(bytes);
                if (t) t->DIndexToMass(1000.0);
                break;
            }
            case 1: {
                auto t = vexo::calibration::deserializeFromString(std::string(bytes.begin(), bytes.end()));
                if (t) t->DIndexToMass(1000.0);
                break;
            }
            default: {
                auto t = vexo::calibration::tims::deserializeFromBlob(bytes);
                if (t) t->scanNumberToOneOverK0(10.0);
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
