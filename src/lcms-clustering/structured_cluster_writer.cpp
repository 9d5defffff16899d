#include "vexo/algorithm/lcms-clustering/structured_cluster_writer.hpp"

#include "vexo/algorithm/lcms-clustering/clustering_events.hpp"
#include "vexo/diag/throw.hpp"
#include "vexo/nupf/vocabulary/processing_event.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kWorstBytesPerRow = 28;
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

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

/// The rows of one frame, [begin, end) of the table, split into spectra at `starts`
/// (table order: falling mobility). The peaks of each spectrum are gathered in
/// `peaks` and sorted there, so no spectrum needs a container of its own.
template <class Table>
class FrameEncoder {
public:
    explicit FrameEncoder(const Table& table)
        : mz_(table.template getColumn<tags::MZ>()),
          mob_(table.template getColumn<tags::Mobility>()),
          intensity_(table.template getColumn<tags::Intensity>()) {}

    void startFrame(std::size_t begin) {
        begin_ = begin;
        starts_.clear();
        starts_.push_back(begin);
    }
    void startSpectrum(std::size_t row) { starts_.push_back(row); }

    /// Sorts the frame's spectra by m/z (then intensity), widens the ranges in table
    /// order and writes the frame with its spectra by rising mobility.
    void write(ByteSink& out, float rt, std::size_t end, Ranges& ranges) {
        const std::size_t spectra = starts_.size();
        if (spectra > kMaxCount) diag::throwLogic("frame too big");
        starts_.push_back(end);
        peaks_.clear();
        for (std::size_t r = begin_; r < end; ++r) peaks_.emplace_back(mz_[r], intensity_[r]);
        for (std::size_t s = 0; s < spectra; ++s) {
            const auto first = peaks_.begin() + static_cast<std::ptrdiff_t>(starts_[s] - begin_);
            const auto last = peaks_.begin() + static_cast<std::ptrdiff_t>(starts_[s + 1] - begin_);
            if (first == last) diag::throwLogic("in addToFrame: empty peak list");
            if (!std::is_sorted(first, last)) std::sort(first, last);
            ranges.mzMin = std::min(ranges.mzMin, first->first);
            ranges.mzMax = std::max(ranges.mzMax, std::prev(last)->first);
        }
        out.put(rt);
        out.put(static_cast<std::uint32_t>(spectra));
        for (std::size_t s = spectra; s-- > 0;) {
            const std::size_t count = starts_[s + 1] - starts_[s];
            if (count > kMaxCount) diag::throwLogic("spectrum too big");
            out.put(mob_[starts_[s + 1] - 1]);
            out.put(static_cast<std::uint32_t>(count));
            const auto first = peaks_.begin() + static_cast<std::ptrdiff_t>(starts_[s] - begin_);
            for (auto p = first; p != first + static_cast<std::ptrdiff_t>(count); ++p) out.put(p->first);
            for (auto p = first; p != first + static_cast<std::ptrdiff_t>(count); ++p) out.put(p->second);
        }
        // A spectrum's mobility is that of its last row, as the rows close it.
        ranges.mobMax = std::max(ranges.mobMax, mob_[starts_[1] - 1]);
        ranges.mobMin = std::min(ranges.mobMin, mob_[end - 1]);
    }

private:
    const std::vector<double>& mz_;
    const std::vector<float>& mob_;
    const std::vector<float>& intensity_;
    std::size_t begin_ = 0;
    std::vector<std::size_t> starts_;
    std::vector<std::pair<double, float>> peaks_;
};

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
std::size_t StructuredClusterWriter<Table>::recordSize() const {
    const std::size_t n = table_->size();
    if (n == 0) return kHeaderBytes;
    const auto& mob = table_->template getColumn<tags::Mobility>();
    const auto& rt = table_->template getColumn<tags::RT>();
    // The steps write() takes: a rising RT opens a frame and a spectrum, a falling
    // mobility within a frame a spectrum (write() throws at any other step).
    std::size_t frames = 1;
    std::size_t spectra = 1;
    for (std::size_t v = 1; v < n; ++v) {
        if (rt[v] > rt[v - 1]) {
            ++frames;
            ++spectra;
        } else if (rt[v] == rt[v - 1] && mob[v - 1] > mob[v]) {
            ++spectra;
        }
    }
    return kHeaderBytes + 8 * frames + 8 * spectra + 12 * n;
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
    FrameEncoder<Table> frame(*table_);
    frame.startFrame(0);
    std::uint64_t frames = 0;
    for (std::size_t v = 1; v < n; ++v) {
        const float b = rt[v - 1], m = mob[v - 1];
        const float c = rt[v], q = mob[v];
        if (c == b) {
            if (m > q) {
                if (q > m - minMobilityDelta_) {
                    nupf::throwProcessingEvent(
                        clustering_events::kSmallMobilityDelta,
                        fmt::format("retention time {} s: scans at mobility {} and {} 1/K0 lie less than {} apart; the "
                                    "acquisition's mobility calibration (TimsCalibration) does not separate them",
                                    b, m, q, minMobilityDelta_));
                }
                frame.startSpectrum(v);
            }
            if (q > m) nupf::throwProcessingEvent(clustering_events::kWrongMobilityOrder, "");
        } else if (c > b) {
            if (c < b + minRtDelta_) nupf::throwProcessingEvent(clustering_events::kSmallRtDelta, "");
            frame.write(out, b, v, ranges);
            ++frames;
            frame.startFrame(v);
        } else {
            nupf::throwProcessingEvent(clustering_events::kWrongRtOrder, "");
        }
        sum += intensity[v];
        if (intensity[v] > best) {
            best = intensity[v];
            apex = v;
        }
    }
    frame.write(out, rt[n - 1], n, ranges);
    ++frames;

    if (frames > kMaxCount) diag::throwLogic("too many frames");
    const Apex a = apex < n ? Apex{rt[apex], mob[apex], mz[apex]} : Apex{};
    writeHeader(start + sizeof n, sum / static_cast<float>(n), a, rt[0], rt[n - 1], ranges,
                static_cast<std::uint32_t>(frames));
    return static_cast<std::size_t>(out.position() - start);
}

template class StructuredClusterWriter<Peaks4d>;

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
