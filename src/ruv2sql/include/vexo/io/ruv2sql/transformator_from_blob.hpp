#pragma once
// Turning a stored legacy calibration blob into a transformator.

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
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

/// What was wrong with a blob that makeTransformatorFromBlob refused, said of `subject`:
/// "<subject>: its calibration blob of <n> bytes is cut short." or "… cannot be read: <reason>".
std::string describeBlobFailure(const std::string& subject, std::size_t bytes, const std::exception& error);

/// Installs a blob deserializer in place of the calibration library's reader of
/// legacy blobs and returns the previous one; an empty one restores that reader.
RuvBlobDeserializer setRuvBlobDeserializer(RuvBlobDeserializer deserializer);

}  // namespace vexo::io
