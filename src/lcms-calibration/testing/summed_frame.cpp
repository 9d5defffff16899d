/*
 * Computes small ion-mobility frames from Gaussian profiles, together with the mobility axis and
 * frame metadata that go with them. Each scan is summed in a sorted map first, because the frame
 * needs the number of entries before they are written. The metadata then ties one shared mass and
 * one shared mobility transformator to all frames.
 */
#include "vexo/algorithm/lcms-calibration/testing/summed_frame.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace vexo::algorithm::testing {

DataFrame<int, int> makeSummedFrame(std::size_t numScans, const std::vector<MobilityCalibrantPeak>& calibrants) {
    DataFrame<int, int> frame;
    for (std::size_t s = 0; s < numScans; ++s) {
        // Calibrants that round to the same index add up in one bin (99.6 and 100.4 both go to
        // 100), and the map yields the indices in ascending order.
        std::map<int, double> bins;
        for (const auto& c : calibrants) {
            const double x = (static_cast<double>(s) - c.scan) / c.scanSigma;
            const double v = c.height * std::exp(-0.5 * x * x);
            bins[static_cast<int>(std::lround(c.index))] += v;
        }
        std::vector<std::pair<int, int>> entries;
        for (const auto& [index, v] : bins) {
            // The limit applies to the sum: two contributions of 0.3 give 0.6 and are stored as 1,
            // so no zero is written.
            if (v >= 0.5) entries.emplace_back(index, static_cast<int>(std::lround(v)));
        }
        auto [idx, val] = frame.startWriteScan(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            idx[i] = entries[i].first;
            val[i] = entries[i].second;
        }
        frame.finishWriteScan(entries.size());
    }
    return frame;
}

boost::shared_ptr<calibration::tims::ITransformator> makeMobilityTransformator(double c0, double c1) {
    const calibration::tims::LinearVoltageRamp ramp(0, 400, 200.0, 75.0);
    return boost::shared_ptr<calibration::tims::ITransformator>(
        calibration::tims::makeLinearVoltageRampBasedTransformator(ramp, 0.0, c0, c1, 75.0, 200.0).release());
}

std::vector<io::nupf::ScanMetaData> makeFrameMetadata(
    std::size_t n, const TrafoPtr& mass, const boost::shared_ptr<calibration::tims::ITransformator>& mobility,
    float firstRt) {
    std::vector<io::nupf::ScanMetaData> frames(n);
    for (std::size_t i = 0; i < n; ++i) {
        frames[i].frameIndex = i;
        frames[i].frameId = i + 1;
        frames[i].retentionTime = firstRt + static_cast<float>(i);
        frames[i].mzTransformator = mass;
        frames[i].mobilityTransformator = mobility;
    }
    return frames;
}

}  // namespace vexo::algorithm::testing
