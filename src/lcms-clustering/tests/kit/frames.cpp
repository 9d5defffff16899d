/*
 * Builds small, fully predictable inputs for the clustering tests by sampling Gaussian compounds
 * on a regular grid of frames and scans. For ion-mobility tables the compounds are first turned
 * into a flat list of peaks, which the second overload groups into frames and scans; hand-written
 * peaks enter at that same point. LC-MS maps are built directly, one spectrum for each frame, from
 * the elution profile alone. Both routes sort peaks by m/z and keep frames without peaks, so row
 * numbers equal frame ordinals.
 */
#include "vexo/algorithm/lcms-clustering/testkit/frames.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace vexo::algorithm::testkit {

namespace {

// Unit height at the centre, so the product of two profiles and an intensity peaks at that
// intensity. One sigma away it gives exp(-0.5) = 0.607. Sigma must not be zero.
double gauss(double x, double centre, double sigma) {
    const double d = (x - centre) / sigma;
    return std::exp(-0.5 * d * d);
}

}  // namespace

TimsFrameTable makeFrameTable(const FrameGrid& grid, const std::vector<GaussianCompound>& compounds) {
    std::vector<PeakSpec> peaks;
    for (std::size_t f = 0; f < grid.frames; ++f) {
        for (std::size_t s = 0; s < grid.scans; ++s) {
            const double mobility = grid.mobilityHigh - static_cast<double>(s) * grid.mobilityStep;
            for (const auto& c : compounds) {
                const double i = c.intensity * gauss(static_cast<double>(f), c.apexFrame, c.frameSigma) *
                                 gauss(mobility, c.apexMobility, c.mobilitySigma);
                // Cuts the endless Gaussian tails. With intensity 1000, a frame sigma of 2 and a
                // threshold of 1, a peak 7 frames from the apex still has 2.19 and is kept; at 8
                // frames it has 0.34 and is dropped.
                if (i >= grid.threshold) {
                    peaks.push_back({f, static_cast<float>(mobility), c.mz, static_cast<float>(i)});
                }
            }
        }
    }
    return makeFrameTable(grid.frames, peaks, grid.rtStart, grid.rtStep);
}

TimsFrameTable makeFrameTable(std::size_t frames, const std::vector<PeakSpec>& peaks, double rtStart, double rtStep) {
    // frame -> mobility (falling) -> peaks
    std::vector<std::map<float, std::vector<std::pair<double, float>>, std::greater<float>>> byFrame(frames);
    for (const auto& p : peaks) {
        // Peaks with a frame number beyond the table are left out silently. Scans are keyed by the
        // exact float mobility, so two peaks share a scan when their values are bit for bit equal.
        if (p.frame < frames) byFrame[p.frame][p.mobility].emplace_back(p.mz, p.intensity);
    }
    TimsFrameTable table;
    for (std::size_t f = 0; f < frames; ++f) {
        TimsFrame frame;
        for (auto& [mobility, scanPeaks] : byFrame[f]) {
            std::sort(scanPeaks.begin(), scanPeaks.end());
            ScanPeakList list;
            for (const auto& [mz, intensity] : scanPeaks) list.push_back(mz, intensity);
            frame.push_back(mobility, std::move(list));
        }
        // Frame ids are odd numbers, 1, 3, 5 and so on, and so differ from row numbers: row 2 has
        // id 5.
        table.push_back(static_cast<std::uint64_t>(2 * f + 1),
                        static_cast<float>(rtStart + static_cast<double>(f) * rtStep), std::move(frame));
    }
    return table;
}

LCMSMap makeLcmsMap(const FrameGrid& grid, const std::vector<GaussianCompound>& compounds) {
    LCMSMap map;
    for (std::size_t f = 0; f < grid.frames; ++f) {
        std::vector<std::pair<double, float>> peaks;
        for (const auto& c : compounds) {
            // No mobility factor is applied, so the threshold acts on the elution profile alone
            // and a compound can keep peaks here that the frame table would drop.
            const double i = c.intensity * gauss(static_cast<double>(f), c.apexFrame, c.frameSigma);
            if (i >= grid.threshold) peaks.emplace_back(c.mz, static_cast<float>(i));
        }
        std::sort(peaks.begin(), peaks.end());
        PeakList list;
        for (const auto& [mz, intensity] : peaks) list.push_back(mz, 0.0, intensity);
        map.push_back(static_cast<float>(grid.rtStart + static_cast<double>(f) * grid.rtStep),
                      static_cast<std::uint64_t>(f), static_cast<std::uint64_t>(f + 1), std::move(list), TrafoPtr());
    }
    return map;
}

std::uint64_t peakCount(const TimsFrameTable& frames) {
    std::uint64_t n = 0;
    for (const auto& frame : frames.getColumn<tags::Frame>()) {
        for (const auto& scan : frame.getColumn<tags::Peaklist>()) n += scan.size();
    }
    return n;
}

}  // namespace vexo::algorithm::testkit
