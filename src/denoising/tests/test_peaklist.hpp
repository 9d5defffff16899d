/*
 * Supplies a small peak list, a logger that keeps its messages in memory, and the access
 * specialisation through which the denoising templates read a list and cut rows out of it. Tests
 * fill lists with add, compare results with ==, and look for messages with count.
 */
#pragma once
// A minimal peak list for exercising the denoiser independently of the table types.

#include "vexo/algorithm/denoising/lcms_online_denoising.hpp"
#include "vexo/logging/logger.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace denoising_test {

struct PeakList {
    std::vector<double> mz;
    std::vector<double> index;
    std::vector<float> intensity;

    void add(double m, float i) {
        mz.push_back(m);
        // Derived from m/z (100.5 gives 1005), so a row whose columns were mixed up fails the
        // comparison.
        index.push_back(m * 10.0);
        intensity.push_back(i);
    }
    bool operator==(const PeakList&) const = default;
};

/// Records every message; every level enabled.
struct RecordingLogger {
    // Shared, so copies of the logger append to the same records and the test can read them from
    // its own copy.
    std::shared_ptr<std::vector<std::pair<vexo::logging::Level::type, std::string>>> records =
        std::make_shared<std::vector<std::pair<vexo::logging::Level::type, std::string>>>();

    bool isEnabled(vexo::logging::Level::type) const { return true; }
    void write(vexo::logging::Level::type level, const std::string& text) const { records->emplace_back(level, text); }
    std::size_t count(const std::string& text) const {
        std::size_t c = 0;
        for (const auto& r : *records) c += r.second == text;
        return c;
    }
};

}  // namespace denoising_test

// mz and intensity refer into the list, which must outlive their use. selectRows keeps the order
// and any repeats of the rows, and does not check their range.
template <>
struct vexo::algorithm::PeakListAccess<denoising_test::PeakList> {
    static std::span<const double> mz(const denoising_test::PeakList& p) { return p.mz; }
    static const std::vector<float>& intensity(const denoising_test::PeakList& p) { return p.intensity; }
    static denoising_test::PeakList selectRows(const denoising_test::PeakList& p,
                                               const std::vector<std::uint64_t>& rows) {
        denoising_test::PeakList out;
        for (const auto r : rows) {
            out.mz.push_back(p.mz[r]);
            out.index.push_back(p.index[r]);
            out.intensity.push_back(p.intensity[r]);
        }
        return out;
    }
};
