#include <vexo/io/ruv2sql/transformator_from_blob.hpp>

#include <vexo/calibration/transformation/serialization/blob.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <mutex>
#include <stdexcept>

namespace vexo::io {

namespace {
std::mutex& deserializerMutex() {
    static std::mutex m;
    return m;
}
RuvBlobDeserializer& installedDeserializer() {
    static RuvBlobDeserializer d;
    return d;
}
}  // namespace

RuvBlobDeserializer setRuvBlobDeserializer(RuvBlobDeserializer deserializer) {
    std::lock_guard<std::mutex> lock(deserializerMutex());
    RuvBlobDeserializer previous = std::move(installedDeserializer());
    installedDeserializer() = std::move(deserializer);
    return previous;
}

TransformatorPtr makeTransformatorFromBlob(const std::vector<std::uint8_t>& blob) {
    RuvBlobDeserializer d;
    {
        std::lock_guard<std::mutex> lock(deserializerMutex());
        d = installedDeserializer();
    }
    if (!d) return vexo::calibration::deserializeFromRuvBlob(blob);
    return d(blob);
}

}  // namespace vexo::io
