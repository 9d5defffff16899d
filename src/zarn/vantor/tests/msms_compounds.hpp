#pragma once
// Hand-made results of MS/MS spectra: a precursor and its deconvolution result.

#include <vexo/algorithm/ms-deconvolution/msdeconvolution_component.hpp>
#include <vexo/algorithm/precursor_info.hpp>
#include <vexo/zarn/results/zarn_compound.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace vexo::zarn::testing {

/// The feature finder's per-spectrum result, without assigned features.
using TestCompound = ZarnCompound;

/// Builds one spectrum: peaks first, then components over them.
class SpectrumBuilder {
public:
    SpectrumBuilder() : table_(std::make_shared<algorithm::MsDeconvolutionPeakTable>()) {}

    /// A peak of the spectrum; returns its position (also its Index).
    std::size_t peak(double mz, float intensity) {
        const auto index = table_->size();
        table_->push_back(mz, std::uint64_t{index}, intensity, 0.0, 0.0, 0.0);
        handles_.emplace_back(table_, index);
        return index;
    }

    /// A compound of one component over the given peaks (positions); mainPeak -1: none.
    SpectrumBuilder& component(std::optional<int> charge, const std::vector<std::size_t>& peaks, int mainPeak,
                               float sumIntensity, bool deamidation = false) {
        algorithm::MsDeconvolutionCompound compound;
        algorithm::MsDeconvolutionComponent c;
        c.charge = charge;
        for (const auto p : peaks) c.peaks.push_back(handles_[p]);
        c.mainPeakIdx = mainPeak;
        c.deamidation = deamidation;
        c.statistics = algorithm::MsDeconvolutionComponentStatistics{sumIntensity, 0.0, 0.0};
        compound.components.push_back(c);
        compounds_.push_back(compound);
        return *this;
    }

    std::shared_ptr<TestCompound> build(std::uint64_t precursorNumber, std::int32_t fragmentationMode = 1) const {
        auto out = std::make_shared<TestCompound>();
        for (const auto& h : handles_) out->compounds.peaks.push_back(h);
        for (const auto& c : compounds_) out->compounds.add(c);
        out->precursorInfo = algorithm::PrecursorInfo(precursorNumber, 100.0, 35.0, 2, 500.2, 500.25, 0.0,
                                                      {499.25, 501.75}, fragmentationMode);
        return out;
    }

private:
    std::shared_ptr<algorithm::MsDeconvolutionPeakTable> table_;
    std::vector<algorithm::MsDeconvolutionPeak> handles_;
    std::vector<algorithm::MsDeconvolutionCompound> compounds_;
};

/// A spectrum with one charge state of two peaks (the first the main one) and no free peaks.
inline std::shared_ptr<TestCompound> simpleSpectrum(std::uint64_t precursorNumber) {
    SpectrumBuilder b;
    const auto a = b.peak(500.25, 100.0f);
    const auto c = b.peak(500.75, 50.0f);
    b.component(2, {a, c}, 0, 150.0f);
    return b.build(precursorNumber);
}

}  // namespace vexo::zarn::testing
