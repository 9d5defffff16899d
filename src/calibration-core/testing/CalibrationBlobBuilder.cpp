/*
 * Builds calibration blobs for tests and alters them afterwards. A blob starts with a 4-byte
 * content header, holding the type and the HPC flag, followed by what the transformator
 * serializes. The append methods add blocks at the end of the caller's vector, so the order of
 * calls is the order in the blob. Sizes, magic numbers, type and flag can be set to values that
 * disagree with the content, which makes malformed input possible too.
 */
#include <vexo/calibration/testing/CalibrationBlobBuilder.hpp>

#include <vexo/calibration/serialization/CalibrationBlocks.hpp>
#include <vexo/calibration/utilities/CalibrationUtilities.hpp>

#include <stdexcept>

namespace vexo::calibration::testing {

using namespace qellegacy::CALIBRATION;

std::vector<unsigned char> CalibrationBlobBuilder::build(const ICalibrationTransformator& transformator) {
    // A reference cast: a transformator without the serialization interface ends here with
    // std::bad_cast.
    const auto& serialization = dynamic_cast<const ICalibrationSerializationTransformators&>(transformator);
    Bytes header(4);
    header.u16(0, serialization.GetBlobTransformatorType());
    header.u16(2, Utilities::CalibrationUtilities().hasHPC(&transformator) ? 1 : 0);
    std::vector<unsigned char> blob(header.data(), header.data() + 4);
    // The serializer receives the vector with the content header already in it.
    serialization.SerializeToBlob(blob);
    return blob;
}

void CalibrationBlobBuilder::appendExtensionInfo(std::vector<unsigned char>& blob, std::int32_t calibMode,
                                                 std::int32_t innerMode, std::uint16_t magic) {
    Bytes info(kExtensionInfo);
    info.u16(0, magic);
    info.i32(4, calibMode);
    info.i32(8, innerMode);
    blob.insert(blob.end(), info.data(), info.data() + info.size());
}

void CalibrationBlobBuilder::appendTemperatureExtension(std::vector<unsigned char>& blob,
                                                        const std::vector<double>& temperatures,
                                                        std::int32_t sizeAdjust) {
    Bytes header(kExtension);
    header.u16(0, TOF_COR_CALIB_EXTENSION_BLOCK_MAGIC);
    // The sum is formed in signed 64 bits so that sizeAdjust may be negative. Three temperatures
    // with sizeAdjust -8 state kExtension + 16 bytes, although 24 bytes of values follow the
    // header.
    header.u32(
        4, static_cast<std::uint32_t>(static_cast<std::int64_t>(kExtension + 8 * temperatures.size()) + sizeAdjust));
    // Offsets count from the block start and the values follow the header directly. Without
    // temperatures the offset is 0, which readArray takes as no array.
    header.u32(12, temperatures.empty() ? 0 : static_cast<std::uint32_t>(kExtension));
    header.u16(16, static_cast<std::uint16_t>(temperatures.size()));
    blob.insert(blob.end(), header.data(), header.data() + header.size());
    Bytes values(8 * temperatures.size());
    for (std::size_t i = 0; i < temperatures.size(); ++i) values.d(8 * i, temperatures[i]);
    blob.insert(blob.end(), values.data(), values.data() + values.size());
}

void CalibrationBlobBuilder::appendReferenceExtension(std::vector<unsigned char>& blob, std::int32_t mode,
                                                      const std::vector<double>& temperatures,
                                                      const std::vector<double>& factors) {
    Bytes header(kRefExtension);
    const std::size_t size = kRefExtension + 8 * (temperatures.size() + factors.size());
    header.u16(0, TOF_COR_CALIB_REF_EXTENSION_BLOCK_MAGIC);
    header.u32(4, static_cast<std::uint32_t>(size));
    header.i32(12, mode);
    header.u32(16, temperatures.empty() ? 0 : static_cast<std::uint32_t>(kRefExtension));
    // The factors lie behind the temperatures: two temperatures put them at kRefExtension + 16,
    // none at kRefExtension.
    header.u32(20, factors.empty() ? 0 : static_cast<std::uint32_t>(kRefExtension + 8 * temperatures.size()));
    header.u16(24, static_cast<std::uint16_t>(temperatures.size()));
    header.u16(26, static_cast<std::uint16_t>(factors.size()));
    blob.insert(blob.end(), header.data(), header.data() + header.size());
    Bytes values(8 * (temperatures.size() + factors.size()));
    std::size_t k = 0;
    // k runs on through both loops, which places the first factor exactly at the offset stored in
    // the header.
    for (double t : temperatures) values.d(8 * k++, t);
    for (double f : factors) values.d(8 * k++, f);
    blob.insert(blob.end(), values.data(), values.data() + values.size());
}

void CalibrationBlobBuilder::truncate(std::vector<unsigned char>& blob, std::size_t n) {
    // Only shortens; an n at or beyond the current size leaves the blob as it is.
    if (n < blob.size()) blob.resize(n);
}

void CalibrationBlobBuilder::setHpcFlag(std::vector<unsigned char>& blob, std::uint16_t flag) {
    if (blob.size() < 4) throw std::invalid_argument("CalibrationBlobBuilder::setHpcFlag: no content header");
    // Overwrites bytes 2 and 3, low byte first as in build(), so 0x0102 becomes 02 01. The content
    // behind the header is not adapted to the new flag.
    blob[2] = static_cast<unsigned char>(flag);
    blob[3] = static_cast<unsigned char>(flag >> 8);
}

void CalibrationBlobBuilder::setType(std::vector<unsigned char>& blob, std::uint16_t type) {
    if (blob.size() < 4) throw std::invalid_argument("CalibrationBlobBuilder::setType: no content header");
    // Changes only the type field; the serialized content keeps the form of the original
    // transformator.
    blob[0] = static_cast<unsigned char>(type);
    blob[1] = static_cast<unsigned char>(type >> 8);
}

}  // namespace vexo::calibration::testing
