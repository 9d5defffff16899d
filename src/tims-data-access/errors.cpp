/*
 * Puts the frame number, and for scan errors the scan number, in front of the message, and also
 * stores them as fields so that handlers need not parse the text.
 */
#include "vexo/io/tims/errors.hpp"

#include <fmt/format.h>

namespace vexo::io::tims {

CorruptFrameDataError::CorruptFrameDataError(std::int64_t frameId, const std::string& message)
    : CorruptDataError(fmt::format("CorruptFrameDataError for FrameId={}: {}", frameId, message)), frameId_(frameId) {}

CorruptScanDataError::CorruptScanDataError(std::int64_t frameId, std::int64_t scan, const std::string& message)
    : CorruptDataError(fmt::format("CorruptScanDataError for FrameId={}, Scan={}: {}", frameId, scan, message)),
      frameId_(frameId),
      scan_(scan) {}

}  // namespace vexo::io::tims
