#pragma once
// The charge deconvolution engine: anchors from the most intense peak down, isotope
// envelopes at every allowed charge, related charge states, the choice between
// charges and the conflicts with compounds already kept.

#include "vexo/algorithm/ms-deconvolution/msdeconvolution_component.hpp"
#include "vexo/algorithm/ms-deconvolution/msdeconvolution_parameters.hpp"
#include "vexo/iterators/indirectsorter.hpp"
#include "vexo/logging/logger.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vexo::algorithm {

/// Optional progress report and cancellation query of a long deconvolution.
struct MsDeconvolutionProgress {
    std::function<bool()> isCancelled;
    std::function<void(double)> reportProgress;
};

/// One engine serves one spectrum on one thread: construct, call
/// determineBestChargeState once, drop. Masses in Da, positions in m/z.
class MsDeconvolutionV2 {
public:
    /// peakWidth: the spectrum's representative peak width W (m/z).
    MsDeconvolutionV2(const MsDeconvolutionParameters& parameters, double peakWidth,
                      std::optional<MsDeconvolutionProgress> progress = std::nullopt);

    /// Resets `list`, takes `rows` over as its peaks and fills it with the kept
    /// compounds; the peaks end in ascending m/z. Programming errors (a component
    /// without main peak, rows out of range) propagate as exceptions.
    void determineBestChargeState(const MsDeconvolutionPeaks& rows, const MsDeconvolutionParameters& parameters,
                                  MsDeconvolutionCompoundList& list);

    /// The first steps of determineBestChargeState without the anchor loop: resets
    /// `list`, takes the rows over, orders them and sets the anchor threshold. The
    /// engine keeps a pointer to `list` until it is dropped.
    void prepare(const MsDeconvolutionPeaks& rows, const MsDeconvolutionParameters& parameters,
                 MsDeconvolutionCompoundList& list);

    /// Candidate compound for one anchor at charge magnitude z.
    std::optional<MsDeconvolutionCompound> tryChargeState(const MsDeconvolutionPeak& anchor, int z) const;
    /// Components of the same neutral mass at the other allowed charges.
    std::vector<MsDeconvolutionComponent> findRelatedPeaks(const MsDeconvolutionComponent& component) const;
    /// The unassigned peak matching an expected m/z, if any.
    std::optional<MsDeconvolutionPeak> findRelatedPeak(double mz) const;
    /// Charge-state envelope test of the components' main-peak intensities.
    static bool isEnvelopeShapeOk(const std::vector<float>& intensities, double cutoffPercent);

    /// Best candidate over all allowed charges (score NaN), or none.
    std::optional<MsDeconvolutionCompound> checkChargeStates(const MsDeconvolutionPeak& anchor) const;
    /// Deviation score of a candidate tried at charge z (lower is better).
    double SeparatePeaksStrong(const MsDeconvolutionCompound& compound, int z) const;
    /// True when the candidate beats the best so far.
    bool compareCompounds(const MsDeconvolutionCompound& candidate, const MsDeconvolutionCompound& best) const;
    bool isHarmonic(int candidateCharge, int bestCharge, std::size_t candidatePeaks, std::size_t bestPeaks,
                    double bestScore, double candidateScore) const;
    static double computeCompoundMass(const MsDeconvolutionCompound& compound, double adductMz);
    /// RMS deviation of the peaks' NeutralMass column from the isotope grid of M.
    static double compoundMassDeviation(const MsDeconvolutionCompound& compound, double neutralMass);
    /// Relative spread of the components' masses; throws std::runtime_error when a
    /// component lacks statistics.
    double uniqueCompoundScore(const MsDeconvolutionCompound& compound) const;
    /// Whether the compound may join the list; may remove kept compounds from it.
    bool verifyUniqueSet(const MsDeconvolutionCompound& compound);

    /// One isotope envelope around the anchor at charge magnitude z, or none.
    /// Throws std::runtime_error when the anchor is not among the engine's peaks.
    std::optional<MsDeconvolutionComponent> findResolvedIsotopes(const MsDeconvolutionPeak& anchor, int z,
                                                                 std::optional<double> lowerLimit) const;
    bool checkLeftIsotopeHeight(double mass, float candidateIntensity, float currentIntensity, bool first) const;
    bool checkRightIsotopeHeight(double mass, double score, float currentIntensity, float candidateIntensity,
                                 bool first) const;

    const MsDeconvolutionParameters& parameters() const { return parameters_; }
    double peakWidth() const { return peakWidth_; }

private:
    struct Candidate {
        std::size_t position;
        double score;
    };
    struct IsotopeSearch;
    struct Overlap;
    /// What one overlap with a kept compound decides: look at the next peak, keep or
    /// discard the new compound.
    enum class Verdict { Next, Keep, Discard };
    enum class RelatedOutcome { NoPeak, NoIsotopes, TooFewIsotopes, Added };

    const MsDeconvolutionPeak& peakAt(std::size_t position) const;
    double mzAt(std::size_t position) const { return mzSorted_[position]; }
    std::size_t locateAnchor(const MsDeconvolutionPeak& anchor) const;
    enum class Direction { Down, Up };
    /// The best isotope candidate within expected +/- halfWindow, scanning from the
    /// neighbour of `current` (a position in m/z order) towards lower or higher m/z.
    std::optional<Candidate> bestCandidate(std::size_t current, double expected, double halfWindow,
                                           Direction direction) const;
    bool unresolvedAtStart(const MsDeconvolutionPeak& anchor, int z, double spacing) const;
    bool highUnresolvedLeftNeighbour(const MsDeconvolutionPeak& anchor, std::size_t position) const;
    void searchLeft(IsotopeSearch& s) const;
    void searchRight(IsotopeSearch& s) const;
    /// How far below and above the expected m/z (in tolerances) a right isotope may lie.
    std::pair<double, double> rightWindowFactors(bool componentEmpty, bool weakCandidate) const;
    bool anchorSkipped(const MsDeconvolutionPeak& peak) const;
    Verdict sameChargeOverlap(const MsDeconvolutionCompound& compound, const Overlap& overlap);
    Verdict harmonicOverlap(const MsDeconvolutionCompound& compound, const Overlap& overlap);
    RelatedOutcome tryRelatedCharge(const MsDeconvolutionComponent& component, int magnitude,
                                    std::vector<MsDeconvolutionComponent>& found) const;
    void keepBest(MsDeconvolutionCompound& best);
    bool traceOn() const { return traceOn_; }

    MsDeconvolutionCompoundList* list_ = nullptr;
    std::vector<std::size_t> mzOrder_;
    vexo::iterators::IndirectSorter mzSorter_;
    MsDeconvolutionParameters parameters_;
    double peakWidth_;
    double anchorThreshold_ = 0.0;
    double massLimit_ = 0.0;
    vexo::logging::Logger logger_;
    std::optional<MsDeconvolutionProgress> progress_;
    /// m/z of the peaks in mzOrder_ order, for bisection without handle lookups.
    std::vector<double> mzSorted_;
    bool traceOn_ = false;
};

}  // namespace vexo::algorithm
