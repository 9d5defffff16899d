#pragma once
// Hand-made MS/MS results for the sink tests: spectra with components, precursors and the
// feature rows of both feature finders, among them the worked example of the MGF dialects.

#include "vexo/zarn/results/zarn_compound.hpp"

#include "vexo/io/nupf/ms_input_info.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace vexo::zarn::testing {

namespace alg = vexo::algorithm;

/// Builds one spectrum: peaks first (their position is their Index), then components.
class SpectrumBuilder {
public:
    SpectrumBuilder() : table_(std::make_shared<alg::MsDeconvolutionPeakTable>()) {}

    std::size_t peak(double mz, float intensity) {
        const auto index = table_->size();
        table_->push_back(mz, std::uint64_t{index}, intensity, 0.0, 0.0, 0.0);
        handles_.emplace_back(table_, index);
        return index;
    }
    /// A compound of one component; mainPeak is a position among `peaks`, -1 for none.
    SpectrumBuilder& component(std::optional<int> charge, const std::vector<std::size_t>& peaks, int mainPeak,
                               float intensity) {
        alg::MsDeconvolutionCompound compound;
        alg::MsDeconvolutionComponent c;
        c.charge = charge;
        for (const auto p : peaks) c.peaks.push_back(handles_[p]);
        c.mainPeakIdx = mainPeak;
        c.statistics = alg::MsDeconvolutionComponentStatistics{intensity, 0.0, 0.0};
        compound.components.push_back(c);
        compounds_.push_back(compound);
        return *this;
    }
    alg::MsDeconvolutionCompoundList build(double adductMz = 1.00782503207) const {
        alg::MsDeconvolutionCompoundList list;
        for (const auto& h : handles_) list.peaks.push_back(h);
        for (const auto& c : compounds_) list.add(c);
        list.adductMz = adductMz;
        return list;
    }

private:
    std::shared_ptr<alg::MsDeconvolutionPeakTable> table_;
    std::vector<alg::MsDeconvolutionPeak> handles_;
    std::vector<alg::MsDeconvolutionCompound> compounds_;
};

/// The spectrum of the worked example: a singly charged component (175.118952, 2104), a doubly
/// charged one (main 488.2451, 15320), an uncharged one (301.1416, 950) and the free peaks
/// 244.1653 (812), 129.1024 (377) and 90.0 (8).
inline alg::MsDeconvolutionCompoundList exampleSpectrum() {
    SpectrumBuilder b;
    const auto p1 = b.peak(175.118952, 2000.0f);
    const auto p2 = b.peak(176.1222, 104.0f);
    const auto p3 = b.peak(488.2451, 10000.0f);
    const auto p4 = b.peak(488.7466, 5320.0f);
    const auto p5 = b.peak(301.1416, 950.0f);
    b.peak(244.1653, 812.0f);
    b.peak(129.1024, 377.0f);
    b.peak(90.0, 8.0f);
    b.component(1, {p1, p2}, 0, 2104.0f).component(2, {p3, p4}, 0, 15320.0f).component(std::nullopt, {p5}, 0, 950.0f);
    return b.build();
}

inline alg::PrecursorInfo examplePrecursor(bool withMobility) {
    alg::PrecursorInfo p(1234, 1234.56, 35.0, 2, 722.3391, 722.35, 0.0, {721.35, 723.35}, 1);
    if (withMobility) {
        p.dorixInfo = alg::DorixInfo(100, 0.9876, {0.95, 1.02});
        p.dorixInfo->msmsFrameIds = {101, 102};
    }
    return p;
}

inline FeatureMoreInfo moreInfo(std::size_t nip, float profileIntensity) {
    FeatureMoreInfo info;
    for (std::size_t i = 0; i < nip; ++i) info.isotopes.push_back(700.0 + static_cast<double>(i), 1.0f, i == 0);
    ElutionProfile profile;
    profile.push_back(1230.0f, 1.0f);
    profile.push_back(1234.5f, profileIntensity);
    profile.push_back(1240.0f, 2.0f);
    info.monoisotopicPeaks = profile;
    return info;
}

/// Features 17 and 42 of the worked example (profiles giving 46000 and 10000 at the precursor).
inline std::vector<ZarnFeatureTable4d::row_type> exampleFeatures4d() {
    return {ZarnFeatureTable4d::row_type(17, 722.3387, 1233.75f, 0.9871f, 100000.25f, std::nullopt, 2,
                                         RtInfo{1228.25f, 1241.5f, 5.25f}, MobilityInfo{0.9705f, 1.0125f},
                                         moreInfo(3, 46000.0f)),
            ZarnFeatureTable4d::row_type(42, 722.8403, 1236.25f, 0.99f, 40211.75f, 61234.25f, 2,
                                         RtInfo{1230.0f, 1242.5f, 4.75f}, MobilityInfo{0.98f, 1.0f},
                                         moreInfo(2, 10000.0f))};
}

inline std::vector<ZarnFeatureTable::row_type> exampleFeatures3d() {
    return {ZarnFeatureTable::row_type(17, 722.3387, 1233.75f, 100000.25f, std::nullopt, 2,
                                       RtInfo{1228.25f, 1241.5f, 5.25f}, moreInfo(3, 46000.0f)),
            ZarnFeatureTable::row_type(42, 722.8403, 1236.25f, 40211.75f, 61234.25f, 2, RtInfo{1230.0f, 1242.5f, 4.75f},
                                       moreInfo(2, 10000.0f))};
}

/// The example compound; 4d rows with a mobility part, 3d rows without.
inline ZarnCompound exampleCompound(bool fourD) {
    ZarnCompound c;
    c.compounds = exampleSpectrum();
    c.precursorInfo = examplePrecursor(fourD);
    if (fourD) {
        c.assignedFeatures4d = exampleFeatures4d();
    } else {
        c.assignedFeatures3d = exampleFeatures3d();
    }
    return c;
}

/// The placeholder the MS/MS reader emits when no spectrum is left.
inline ZarnCompound emptyChunk() { return ZarnCompound(); }

inline io::MsInputInfo exampleInput(const std::string& directory) {
    io::MsInputInfo info;
    info.fileName = directory + "/Sample_A.d/analysis.wmx";
    info.analysisName = "Sample_A.d";
    return info;
}

}  // namespace vexo::zarn::testing
