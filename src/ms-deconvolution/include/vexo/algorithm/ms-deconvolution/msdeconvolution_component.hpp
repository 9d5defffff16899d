#pragma once
// Results of the charge deconvolution: components (one isotope envelope at one
// charge), compounds (the charge states of one neutral mass) and the compound list
// of one spectrum, all referring to a shared internal peak table.

#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/datastructures/table/table.hpp"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexo::algorithm {

/// The deconvolution's internal peaks: MZ, Index (row in the input spectrum),
/// Intensity, FWHM<MZ>, PredictedMz and NeutralMass.
using MsDeconvolutionPeakTable = DeconvolutionPeakTable;
using MsDeconvolutionPeak = TableRowHandle<MsDeconvolutionPeakTable>;
using MsDeconvolutionPeaks = RowwiseHandleTable<MsDeconvolutionPeakTable>;

/// "Deconvoluted Peak: {mz = ..., idx = ..., I = ..., fwhm = ..., predicted mz = ...,
/// predicted neutral mass = ...}".
std::string peakText(const MsDeconvolutionPeak& peak);

struct MsDeconvolutionComponentStatistics {
    float sumIntensity = 0.0f;
    /// Intensity-weighted mean m/z.
    double averageMz = 0.0;
    /// Mean m/z weighted by the square root of the intensity.
    double centroidMz = 0.0;
};

std::ostream& operator<<(std::ostream& os, const MsDeconvolutionComponentStatistics& statistics);

class MsDeconvolutionCompound;

/// One isotope envelope at one charge. Peaks are kept in ascending m/z.
class MsDeconvolutionComponent {
public:
    /// Signed charge (the spectrum's sign); not set: unknown.
    std::optional<int> charge;
    MsDeconvolutionPeaks peaks;
    /// Position of the main peak in peaks; -1 when none is designated.
    int mainPeakIdx = -1;
    /// A peak was accepted as a possible deamidation.
    bool deamidation = false;
    std::optional<MsDeconvolutionComponentStatistics> statistics;
    /// The compound holding this component (not owning); null until placed.
    const MsDeconvolutionCompound* parent = nullptr;

    bool hasMainPeak() const { return mainPeakIdx != -1; }
    /// Throws std::runtime_error (with this component's text) without a main peak.
    const MsDeconvolutionPeak& getMainPeak() const;
    /// Throws std::invalid_argument unless 0 <= idx < number of peaks.
    void setMainPeakIdx(int idx);
    /// Throws std::invalid_argument when the peak is not one of this component's.
    void setMainPeak(const MsDeconvolutionPeak& peak);
    /// Inserts before the first peak of strictly greater m/z (equal m/z keep insertion
    /// order). The main-peak position is not adjusted.
    void insertPeak(const MsDeconvolutionPeak& peak);
    /// Sum, intensity-weighted and sqrt-intensity-weighted m/z of the peaks.
    MsDeconvolutionComponentStatistics calculateStatistics() const;
    /// The compound holding this component; throws std::runtime_error when there is none.
    const MsDeconvolutionCompound& getParent() const;
};

std::ostream& operator<<(std::ostream& os, const MsDeconvolutionComponent& component);
std::string toString(const MsDeconvolutionComponent& component);

/// The charge states of one neutral mass; the first component is the lead (anchor) one.
/// Copying or moving keeps every component's parent pointing at the holder.
class MsDeconvolutionCompound {
public:
    MsDeconvolutionCompound();
    MsDeconvolutionCompound(const MsDeconvolutionCompound& other);
    MsDeconvolutionCompound(MsDeconvolutionCompound&& other) noexcept;
    MsDeconvolutionCompound& operator=(const MsDeconvolutionCompound& other);
    MsDeconvolutionCompound& operator=(MsDeconvolutionCompound&& other) noexcept;
    ~MsDeconvolutionCompound() = default;

    /// Neutral mass in Da; NaN until computed.
    double neutralMass;
    /// Deviation score during the charge selection, RMS mass deviation once kept.
    double score;
    std::vector<MsDeconvolutionComponent> components;

    /// Points every component's parent at this compound.
    void resetParents();
    /// Writes NeutralMass and PredictedMz of every peak of every component that has a
    /// main peak into the internal table; components without one are logged and skipped.
    void calculatePredictedPeakMzs(double adductMz, double neutralMass) const;
    /// Total peak count over all components (shared peaks count once per component).
    std::size_t peakCount() const;

    /// Same components, position by position holding the same peak handles.
    friend bool operator==(const MsDeconvolutionCompound& a, const MsDeconvolutionCompound& b);
};

/// The deconvolution result of one spectrum. Not thread safe; copies are independent.
class MsDeconvolutionCompoundList {
public:
    MsDeconvolutionCompoundList() = default;
    MsDeconvolutionCompoundList(const MsDeconvolutionCompoundList& other);
    MsDeconvolutionCompoundList(MsDeconvolutionCompoundList&& other) noexcept;
    MsDeconvolutionCompoundList& operator=(const MsDeconvolutionCompoundList& other);
    MsDeconvolutionCompoundList& operator=(MsDeconvolutionCompoundList&& other) noexcept;
    ~MsDeconvolutionCompoundList() = default;

    /// Every internal peak of the spectrum; ascending m/z once the search has ended.
    MsDeconvolutionPeaks peaks;
    /// Kept compounds in the order they were kept. Change them through add/remove.
    std::vector<MsDeconvolutionCompound> compounds;
    /// Peak Index -> component holding it (later compounds win).
    std::map<std::uint64_t, const MsDeconvolutionComponent*> assigned;
    std::string adductName;
    double adductMz = 0.0;

    /// Appends a copy and rebuilds assigned.
    void add(const MsDeconvolutionCompound& compound);
    /// Removes the first equal compound; throws std::runtime_error
    /// "Tried to remove non-existing compound from list." when there is none.
    void remove(const MsDeconvolutionCompound& compound);
    bool isAssigned(const MsDeconvolutionPeak& peak) const;
    /// The component holding the peak, or nullptr.
    const MsDeconvolutionComponent* assignedComponent(const MsDeconvolutionPeak& peak) const;
    /// Clears peaks, compounds and assigned.
    void reset();
    /// Sets the parents of every component and builds assigned anew.
    void rebuildAssigned();
};

}  // namespace vexo::algorithm
