/*
 * Turns an LC-MS map into one binary file beside the acquisition. When enabled, consume derives
 * the path with outputPath, lets encode build all bytes in memory and hands both to writeFile. The
 * format holds counts but no offsets, so the order of the put calls and the width of each value
 * are the format itself. writeFile works on a scratch file and renames it last; a failure on the
 * way ends in an exception.
 */
#include "vexo/zarn/zarn3d-ms-workflow/density_view_output.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace vexo::zarn {

namespace {

namespace tags = algorithm::tags;

// Appends the raw bytes of a value, so the argument's type decides the width in the file:
// std::int32_t{3} becomes 03 00 00 00. Callers therefore cast or spell out the type.
class ByteWriter {
public:
    template <class T>
    void put(T value) {
        // Every supported platform is little-endian, the file's byte order.
        char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        text.append(bytes, sizeof(T));
    }
    std::string text;
};

// A block takes 28 + 10 * n bytes: 48 for two peaks, 28 for an empty spectrum.
void writePeakBlock(ByteWriter& out, const algorithm::PeakList& peaks) {
    const auto n = static_cast<std::int32_t>(peaks.size());
    out.put(n);
    for (double mz : peaks.getColumn<tags::MZ>()) out.put(static_cast<float>(mz));
    out.put(n);
    for (float intensity : peaks.getColumn<tags::Intensity>()) out.put(intensity);
    out.put(n);
    for (std::int32_t i = 0; i < n; ++i) out.put(std::uint16_t{0});
    out.put(std::int32_t{1});
    for (int i = 0; i < 3; ++i) out.put(1.0f);
}

void writeExtremes(ByteWriter& out, const algorithm::LCMSMap& map) {
    bool any = false;
    float minIntensity = 0.0f;
    float maxIntensity = 0.0f;
    double minMz = 0.0;
    double maxMz = 0.0;
    for (const auto& peaks : map.getColumn<tags::Peaklist>()) {
        const auto& intensities = peaks.getColumn<tags::Intensity>();
        const auto& mzs = peaks.getColumn<tags::MZ>();
        for (std::size_t p = 0; p < peaks.size(); ++p) {
            // The first peak seeds all four values; without the test on any, the starting 0 would
            // remain the minimum. Intensities 5, 2, 9 give 2 and 9.
            if (!any || intensities[p] < minIntensity) minIntensity = intensities[p];
            if (!any || intensities[p] >= maxIntensity) maxIntensity = intensities[p];
            if (!any || mzs[p] < minMz) minMz = mzs[p];
            if (!any || mzs[p] > maxMz) maxMz = mzs[p];
            any = true;
        }
    }
    for (int i = 0; i < 4; ++i) out.put(std::int32_t{1});
    out.put(minIntensity);
    out.put(std::uint32_t{0});
    out.put(maxIntensity);
    out.put(std::uint32_t{0});
    out.put(minMz);
    out.put(maxMz);
}

/// A name beside the target that no other writer uses.
std::string scratchName(const std::string& target) {
    // The process id separates processes and the counter separates calls within one, also when
    // they run concurrently.
    static std::atomic<std::uint64_t> counter{0};
    return target + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

[[noreturn]] void failWrite(const std::string& path, const std::string& scratch, const std::string& reason) {
    std::remove(scratch.c_str());
    VEXO_THROW(std::runtime_error("Couldn't write output file " + path + ": " + reason));
}

void writeFile(const std::string& path, const std::string& bytes) {
    const std::string scratch = scratchName(path);
    std::FILE* file = std::fopen(scratch.c_str(), "wb");
    if (file == nullptr) VEXO_THROW(std::runtime_error("Couldn't open output file " + path));
    // Cleared so that an older error is not reported as the reason for this write.
    errno = 0;
    const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
    const int writeError = errno;
    // Pushes buffered bytes out, so that a full disk can show up before the rename. Each errno is
    // saved at once because the next call may overwrite it.
    const bool flushed = std::fflush(file) == 0;
    const int flushError = errno;
    const bool closed = std::fclose(file) == 0;
    if (written != bytes.size() || !flushed || !closed) {
        // The earliest recorded error wins, as later ones may only follow from it.
        const int error = writeError != 0 ? writeError : (flushError != 0 ? flushError : errno);
        failWrite(path, scratch, error != 0 ? std::strerror(error) : "incomplete write");
    }
    // The scratch file lies in the target's directory, so the rename stays within one file system.
    if (std::rename(scratch.c_str(), path.c_str()) != 0) failWrite(path, scratch, std::strerror(errno));
}

}  // namespace

void DensityViewOutput::declareParameters(nupf::ParameterSet& set) {
    set.addParameter("enable", "enable density view output", boost::any(false), false);
}

void DensityViewOutput::setParameters(const nupf::IParameterSet& set) {
    enable = set.getParameterValue<bool>("enable");
}

std::string DensityViewOutput::outputPath(const std::string& inputFileName) {
    const auto separator = inputFileName.find_last_of("/\\");
    if (separator == std::string::npos) return kFileName;
    return inputFileName.substr(0, separator + 1) + kFileName;
}

std::string DensityViewOutput::encode(const algorithm::LCMSMap& map) {
    ByteWriter out;
    out.put(std::int32_t{3});
    out.put(static_cast<std::int32_t>(map.size()));
    for (float rt : map.getColumn<tags::RT>()) out.put(static_cast<double>(rt));
    for (const auto& peaks : map.getColumn<tags::Peaklist>()) writePeakBlock(out, peaks);
    writeExtremes(out, map);
    out.put(std::uint8_t{0});
    // The member is moved explicitly, since returning it by name would copy the whole buffer.
    return std::move(out.text);
}

void DensityViewOutput::consume(const io::MsInputInfo& info, const algorithm::LCMSMap& map, const nupf::IMetaData&) {
    if (!enable) return;
    const auto logger = logging::Logger::getLogger("vexo.zarn.DensityViewOutput");
    const std::string path = outputPath(info.fileName);
    VEXO_LOG_DEBUG(logger) << "Creating new output file " << path;
    writeFile(path, encode(map));
}

}  // namespace vexo::zarn
