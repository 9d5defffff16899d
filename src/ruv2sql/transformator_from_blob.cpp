/*
 * Turns a calibration blob into a transformator through a process-wide, replaceable hook: an
 * installed deserializer takes precedence, and while none is set the blob goes to the calibration
 * library's own reader. Setting and reading the hook share one mutex. A separate helper words a
 * reader's exception as a message about the blob's subject and size.
 */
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
        // Only the copy is made under the lock; the call follows after release, so a deserializer
        // may itself install another one without deadlocking on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(deserializerMutex());
        d = installedDeserializer();
    }
    if (!d) return vexo::calibration::deserializeFromRuvBlob(blob);
    return d(blob);
}

std::string describeBlobFailure(const std::string& subject, std::size_t bytes, const std::exception& error) {
    const std::string text = error.what();
    const std::string blob = subject + ": its calibration blob of " + std::to_string(bytes) + " bytes ";
    // The reader's own text names its step, not what was found.
    if (text.find("READ_NUMBER_OF_BYTES") != std::string::npos) return blob + "is cut short.";
    return blob + "cannot be read: " + text;
}

}  // namespace vexo::io
