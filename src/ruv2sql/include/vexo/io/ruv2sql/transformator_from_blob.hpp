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

/// Installs the blob deserializer used by makeTransformatorFromBlob and returns the
/// previous one. Without one, makeTransformatorFromBlob throws std::runtime_error.
RuvBlobDeserializer setRuvBlobDeserializer(RuvBlobDeserializer deserializer);

}  // namespace vexo::io
