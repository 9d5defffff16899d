#pragma once
// Test fixtures of the clustering: ion-mobility frame tables and LC-MS maps built
// from Gaussian compounds, or from peaks listed one by one.

#include "vexo/datastructures/table/layouts.hpp"

#include <cstdint>
#include <vector>

namespace vexo::algorithm::testkit {

/// One compound: a Gaussian elution profile over frames times a Gaussian mobilogram.
struct GaussianCompound {
    double mz;
    double apexFrame;     ///< frame ordinal of the elution apex
    double frameSigma;    ///< elution width in frames
    double apexMobility;  ///< 1/K0 at the mobility apex
    double mobilitySigma;
    double intensity;  ///< height at both apexes
};

/// The sampling of frames and scans: frame i has RT rtStart + i * rtStep; scan s has mobility
/// mobilityHigh - s * mobilityStep (falling along the scans, as the reader delivers them).
struct FrameGrid {
    std::size_t frames = 20;
    double rtStart = 100.0;
    double rtStep = 0.1;
    std::size_t scans = 40;
    double mobilityHigh = 1.2;
    double mobilityStep = 0.005;
    double threshold = 1.0;  ///< smaller intensities are not written
};

/// Every compound's peaks on the grid (m/z constant per compound); scans without peaks are left out.
TimsFrameTable makeFrameTable(const FrameGrid& grid, const std::vector<GaussianCompound>& compounds);

/// One peak given by hand.
struct PeakSpec {
    std::uint64_t frame;
    float mobility;
    double mz;
    float intensity;
};

/// `frames` frames with RT rtStart + i * rtStep holding the given peaks, grouped into scans of
/// equal mobility (falling) with m/z ascending.
TimsFrameTable makeFrameTable(std::size_t frames, const std::vector<PeakSpec>& peaks, double rtStart = 100.0,
                              double rtStep = 0.1);

/// An LC-MS map of the compounds' elution profiles (mobility ignored), one spectrum per frame.
LCMSMap makeLcmsMap(const FrameGrid& grid, const std::vector<GaussianCompound>& compounds);

/// The number of peaks of a frame table.
std::uint64_t peakCount(const TimsFrameTable& frames);

}  // namespace vexo::algorithm::testkit
