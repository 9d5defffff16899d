#include "vexo/algorithm/lcms-clustering/structured_cluster_writer.hpp"

#include "vexo/algorithm/lcms-clustering/deisotoping_errors.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kWorstBytesPerRow = 28;
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

struct Spectrum {
    float mobility;
    std::vector<std::pair<double, float>> peaks;
};

/// Appends packed values at a moving position.
class ByteSink {
public:
    explicit ByteSink(unsigned char* at) : at_(at) {}
    template <class T>
    void put(T value) {
        std::memcpy(at_, &value, sizeof value);
        at_ += sizeof value;
    }
    unsigned char* position() const { return at_; }

private:
    unsigned char* at_;
};

struct Ranges {
    double mzMin, mzMax;
    float mobMin, mobMax;
};

void closeSpectrum(std::vector<std::pair<double, float>>& open, float mobility, std::vector<Spectrum>& frame,
                   Ranges& ranges) {
    if (open.empty()) throwLogic("in addToFrame: empty peak list");
    std::sort(open.begin(), open.end());
    ranges.mzMin = std::min(ranges.mzMin, open.front().first);
    ranges.mzMax = std::max(ranges.mzMax, open.back().first);
    frame.push_back({mobility, std::move(open)});
    open.clear();
}

void writeFrame(ByteSink& out, float rt, const std::vector<Spectrum>& frame) {
    if (frame.size() > kMaxCount) throwLogic("frame too big");
    out.put(rt);
    out.put(static_cast<std::uint32_t>(frame.size()));
    // The table lists a frame's spectra by falling mobility; the record wants them rising.
    for (auto it = frame.rbegin(); it != frame.rend(); ++it) {
        if (it->peaks.size() > kMaxCount) throwLogic("spectrum too big");
        out.put(it->mobility);
        out.put(static_cast<std::uint32_t>(it->peaks.size()));
        for (const auto& p : it->peaks) out.put(p.first);
        for (const auto& p : it->peaks) out.put(p.second);
    }
}

void updateMobilityRange(const std::vector<Spectrum>& frame, Ranges& ranges) {
    if (frame.empty()) throwLogic("in updateMinMaxMob: empty frame");
    ranges.mobMax = std::max(ranges.mobMax, frame.front().mobility);
    ranges.mobMin = std::min(ranges.mobMin, frame.back().mobility);
}

struct Apex {
    float rt = 0.0f;
    float mobility = 0.0f;
    double mz = 0.0;
};

/// The header after the row count.
void writeHeader(unsigned char* at, float meanIntensity, const Apex& apex, float firstRt, float lastRt,
                 const Ranges& ranges, std::uint32_t frames) {
    ByteSink header(at);
    header.put(meanIntensity);
    header.put(apex.rt);
    header.put(apex.mobility);
    header.put(apex.mz);
    header.put(firstRt);
    header.put(lastRt);
    header.put(ranges.mobMin);
    header.put(ranges.mobMax);
    header.put(ranges.mzMin);
    header.put(ranges.mzMax);
    header.put(frames);
}

}  // namespace

template <class Table>
std::size_t StructuredClusterWriter<Table>::size() const {
    return table_->size() * kWorstBytesPerRow + kHeaderBytes;
}

template <class Table>
std::size_t StructuredClusterWriter<Table>::write(void* address) const {
    auto* const start = static_cast<unsigned char*>(address);
    const std::uint64_t n = table_->size();
    std::memcpy(start, &n, sizeof n);
    if (n == 0) {
        std::memset(start + sizeof n, 0, kHeaderBytes - sizeof n);
        return kHeaderBytes;
    }
    const auto& mz = table_->template getColumn<tags::MZ>();
    const auto& mob = table_->template getColumn<tags::Mobility>();
    const auto& rt = table_->template getColumn<tags::RT>();
    const auto& intensity = table_->template getColumn<tags::Intensity>();

    ByteSink out(start + kHeaderBytes);
    Ranges ranges{mz[0], mz[0], mob[0], mob[0]};
    float sum = intensity[0];
    float best = 0.0f;
    std::size_t apex = n;  // none
    if (intensity[0] > best) {
        best = intensity[0];
        apex = 0;
    }
    std::vector<std::pair<double, float>> openSpectrum{{mz[0], intensity[0]}};
    std::vector<Spectrum> openFrame;
    std::uint64_t frames = 0;
    for (std::size_t v = 1; v < n; ++v) {
        const float b = rt[v - 1], m = mob[v - 1];
        const float c = rt[v], q = mob[v];
        if (c == b) {
            if (m > q) {
                if (q > m - minMobilityDelta_) throwProcessing("smallMobilityDelta", "");
                closeSpectrum(openSpectrum, m, openFrame, ranges);
            }
            if (q > m) throwProcessing("wrongMobilityOrder", "");
        } else if (c > b) {
            if (c < b + minRtDelta_) throwProcessing("smallRtDelta", "");
            closeSpectrum(openSpectrum, m, openFrame, ranges);
            writeFrame(out, b, openFrame);
            ++frames;
            updateMobilityRange(openFrame, ranges);
            openFrame.clear();
        } else {
            throwProcessing("wrongRtOrder", "");
        }
        openSpectrum.emplace_back(mz[v], intensity[v]);
        sum += intensity[v];
        if (intensity[v] > best) {
            best = intensity[v];
            apex = v;
        }
    }
    closeSpectrum(openSpectrum, mob[n - 1], openFrame, ranges);
    writeFrame(out, rt[n - 1], openFrame);
    ++frames;
    updateMobilityRange(openFrame, ranges);

    if (frames > kMaxCount) throwLogic("too many frames");
    const Apex a = apex < n ? Apex{rt[apex], mob[apex], mz[apex]} : Apex{};
    writeHeader(start + sizeof n, sum / static_cast<float>(n), a, rt[0], rt[n - 1], ranges,
                static_cast<std::uint32_t>(frames));
    return static_cast<std::size_t>(out.position() - start);
}

template class StructuredClusterWriter<Peaks4d>;

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
