#pragma once
// Complete calibration blobs for tests and test-data generators: content header, the blocks a
// transformator writes, and optional extension blocks.

#include <vexo/calibration/interfaces/transformator.hpp>

#include <cstdint>
#include <vector>

namespace vexo::calibration::testing {

class CalibrationBlobBuilder {
public:
    /// Content header (type from GetBlobTransformatorType, HPC flag when the chain holds an HPC
    /// decorator) followed by the transformator's SerializeToBlob.
    static std::vector<unsigned char> build(const ICalibrationTransformator& transformator);
    /// Extension info (magic 49068 unless given) with the two calibration modes.
    static void appendExtensionInfo(std::vector<unsigned char>& blob, std::int32_t calibMode, std::int32_t innerMode,
                                    std::uint16_t magic = 49068);
    /// Plain temperature extension block; `sizeAdjust` is added to the stored block size.
    static void appendTemperatureExtension(std::vector<unsigned char>& blob, const std::vector<double>& temperatures,
                                           std::int32_t sizeAdjust = 0);
    /// Reference temperature extension block.
    static void appendReferenceExtension(std::vector<unsigned char>& blob, std::int32_t mode,
                                         const std::vector<double>& temperatures, const std::vector<double>& factors);

    // Deliberate faults for readers' tests.
    /// Keeps the first n bytes.
    static void truncate(std::vector<unsigned char>& blob, std::size_t n);
    /// Overwrites the HPC flag of the content header.
    static void setHpcFlag(std::vector<unsigned char>& blob, std::uint16_t flag);
    /// Overwrites the type code of the content header.
    static void setType(std::vector<unsigned char>& blob, std::uint16_t type);
};

}  // namespace vexo::calibration::testing
