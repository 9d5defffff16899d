#pragma once
// Turning a stored legacy calibration blob into a transformator.

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace vexo::calibration {
class ICalibrationTransformator;
}

namespace vexo::io {

using TransformatorPtr = boost::shared_ptr<vexo::calibration::ICalibrationTransformator>;
using RuvBlobDeserializer = std::function<TransformatorPtr(const std::vector<std::uint8_t>&)>;

/// The transformator a serialized legacy calibration describes; the deserializer's
/// errors pass unchanged.
TransformatorPtr makeTransformatorFromBlob(const std::vector<std::uint8_t>& blob);

/// Installs a blob deserializer in place of the calibration library's reader of
/// legacy blobs and returns the previous one; an empty one restores that reader.
RuvBlobDeserializer setRuvBlobDeserializer(RuvBlobDeserializer deserializer);

}  // namespace vexo::io
