#pragma once
// Theoretical isotope patterns and their providers: the pattern record on the
// charge-independent key scale, the pattern-source and m/z-predictor interfaces,
// the pattern distance and difference table, and the process-wide cache that
// builds one source per distinct pattern settings.
//
// Key scale: an ion at m/z x with signed charge z has the key |z| x + z e
// (e = 0.00054857990946, the electron mass), x when z is 0.

#include "vexo/algorithm/cluster-deisotoping/parameters.hpp"
#include "vexo/datastructures/table/table.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

inline constexpr double kElectronMass = 0.00054857990946;

/// The key of an ion at m/z `mz` and signed charge `z`.
double patternKey(double mz, int z);

/// One isotope pattern. Sources hand out copies, never references into their storage.
struct IsotpPattern {
    std::vector<float> intensities;
    std::vector<double> mzs;  ///< key scale while stored, m/z after convertToMz
    std::vector<ClosedInterval<float>> peakOffsets;
    std::int32_t maxIndex = 0;
    std::uint64_t id = 0;

    IsotpPattern() = default;
    /// Throws std::logic_error "in IsotpPattern::ctor: range sizes don't match". With
    /// `normalise` the intensities are scaled to unit Euclidean length.
    IsotpPattern(std::span<const double> mzs, std::span<const double> intensities, bool normalise, std::uint64_t id);

    /// Key scale to m/z for charge z (no change for z = 0).
    void convertToMz(int z);
};

/// Squared Euclidean distance of the intensity vectors, the shorter padded with zeros.
float patternDistance(const IsotpPattern& a, const IsotpPattern& b);

/// Nominal difference -> (smallest, largest) exact difference between peaks of patterns.
using DifferenceTable = std::unordered_map<std::uint32_t, std::pair<double, double>>;
/// Adds every peak difference of one pattern; non-finite differences are skipped.
void addToDifferenceTable(const std::vector<double>& mzs, DifferenceTable& table);

/// Where to look for the isotopes of one seed.
class MzPredictor {
public:
    /// The window for the isotope `position` steps from the seed (negative: below it),
    /// given the nearest isotope found so far at `mz`.
    virtual ClosedInterval<double> searchInterval(double mz, int position) const = 0;
    virtual double seedMz() const = 0;
    virtual int numberOfIsotopes() const = 0;
    virtual ~MzPredictor() = default;
};

/// The patterns of one slice of the key scale.
class PatternBucket {
public:
    explicit PatternBucket(IsotpPattern reference) : reference_(std::move(reference)) {}
    virtual IsotpPattern selectPattern(int charge, const std::vector<float>* intensities) const = 0;
    virtual int maxPatternLength() const = 0;
    virtual const DifferenceTable& massDifferences() const = 0;
    virtual ~PatternBucket() = default;

    const IsotpPattern& reference() const { return reference_; }

private:
    IsotpPattern reference_;
};

/// The expected patterns for one run. A run works on its own clone.
class PatternSource {
public:
    virtual IsotpPattern getPattern(double mz, int charge, const std::vector<float>* intensities,
                                    bool withElements) = 0;
    virtual std::shared_ptr<MzPredictor> getPredictor(double mz, int charge, double tolerance) = 0;
    virtual bool usesIntensities(bool withElements) const = 0;
    virtual bool hasAdditionalElements() const = 0;
    virtual std::shared_ptr<PatternSource> clone() const = 0;
    virtual ~PatternSource() = default;
};

/// Sources by settings; lookup, construction and cloning run under one mutex, so a
/// source is built once even when several runs ask at the same time. A failed
/// construction leaves no entry and is tried again by the next request.
class PatternSourceCache {
public:
    using Maker = std::function<std::shared_ptr<PatternSource>(const DeisotopingParameters&)>;

    explicit PatternSourceCache(Maker maker);
    /// A clone of the source for the parameters' pattern settings.
    std::shared_ptr<PatternSource> get(const DeisotopingParameters& params);
    std::size_t size() const;

private:
    Maker maker_;
    mutable std::mutex mutex_;
    std::map<PatternSettings, std::shared_ptr<PatternSource>> sources_;
};

/// The source kind the substance class asks for (averagine for peptides, glycans and
/// oligonucleotides).
std::shared_ptr<PatternSource> makePatternSource(const DeisotopingParameters& params);

/// The process-wide cache's clone for the parameters.
std::shared_ptr<PatternSource> getPatternSource(const DeisotopingParameters& params);

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
