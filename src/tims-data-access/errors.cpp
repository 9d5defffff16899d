#include "vexo/io/tims/errors.hpp"

#include <boost/format.hpp>

namespace vexo::io::tims {

CorruptFrameDataError::CorruptFrameDataError(std::int64_t frameId, const std::string& message)
    : CorruptDataError((boost::format("CorruptFrameDataError for FrameId=%d: %s") % frameId % message).str()),
      frameId_(frameId) {}

CorruptScanDataError::CorruptScanDataError(std::int64_t frameId, std::int64_t scan, const std::string& message)
    : CorruptDataError(
          (boost::format("CorruptScanDataError for FrameId=%d, Scan=%d: %s") % frameId % scan % message).str()),
      frameId_(frameId),
      scan_(scan) {}

}  // namespace vexo::io::tims
