#pragma once
// Isotope patterns of the small-molecule substance class, taken from a table of
// patterns (the isotope pattern file: per line six m/z values on the key scale and
// six intensities) instead of an averagine model: the nearest stored pattern shape
// in a window around the seed's mass, and search windows from the spacings of the
// stored patterns there.
//
//   SmallMoleculesPatternSource source(params);  // reads params.isotopePatternsFile
//   IsotpPattern p = source.getPattern(mz, charge, &observed, false);

#include "vexo/algorithm/cluster-deisotoping/pattern_source.hpp"

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <filesystem>
#include <istream>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

/// Reads rows of exactly `n` numbers, one per line (whitespace separated, "C" locale,
/// finite). Throws the events "readcsvBufferTooSmall" (a line of 1023 characters or
/// more with its line break; a CR before the LF counts to the break) and
/// "readcsvWrongRowSize", each with the detail "line <n>".
std::vector<std::vector<double>> readcsv(std::istream& in, std::size_t n);

/// Where a pattern file named `path` is read from: an absolute path as given, a
/// relative one in the working directory, else beside the running program. Throws the
/// event "IsotopePatternFileNotFound" (detail: the path as given) after an ERROR record
/// naming both places.
std::filesystem::path findIsotopePatternFile(const std::string& path);

/// The patterns of the file, sorted by their first m/z. Throws the events of readcsv,
/// "IsotopePatternFileNotFound" and "gapInInputData" (a zero m/z before a non-zero
/// one, a first m/z of 0, or no positive intensity; detail "line <n>").
std::vector<IsotpPattern> readIsotopePatternFile(const std::string& path);

/// Windows for the isotopes of one seed from the stored spacings near its mass.
class SmallMoleculesMzPredictor final : public MzPredictor {
public:
    SmallMoleculesMzPredictor(double seedMz, double tolerance, int charge,
                              std::vector<ClosedInterval<float>> differences)
        : seedMz_(seedMz), tolerance_(tolerance), charge_(charge), differences_(std::move(differences)) {}
    /// Callers ask only for |position| below numberOfIsotopes().
    ClosedInterval<double> searchInterval(double mz, int position) const override;
    double seedMz() const override { return seedMz_; }
    int numberOfIsotopes() const override { return static_cast<int>(differences_.size()); }

private:
    double seedMz_;
    double tolerance_;
    int charge_;
    std::vector<ClosedInterval<float>> differences_;
};

/// Read-only after construction; every run works on its own clone.
class SmallMoleculesPatternSource final : public PatternSource {
public:
    using Point = boost::geometry::model::point<float, 6, boost::geometry::cs::cartesian>;
    struct Entry {
        std::vector<double> mzs;
        std::vector<ClosedInterval<float>> peakOffsets;
        std::int32_t maxIndex = 0;
    };
    struct PatternTree {
        double centre = 0;
        boost::geometry::index::rtree<std::pair<Point, std::size_t>, boost::geometry::index::quadratic<16, 4>> tree;
        std::vector<Entry> entries;
    };
    struct SearchIntervals {
        double centre = 0;
        std::vector<ClosedInterval<float>> differences;
    };

    /// Reads the pattern file of `params` (see readIsotopePatternFile).
    explicit SmallMoleculesPatternSource(const DeisotopingParameters& params);

    /// The stored pattern nearest in shape to the observed intensities, in m/z of the
    /// charge; the empty pattern when every observed intensity is 0. Throws "noPatternTrees",
    /// "emptyPatternTree" and std::logic_error "in getPattern: intensities ptr is null".
    IsotpPattern getPattern(double mz, int charge, const std::vector<float>* intensities, bool withElements) override;
    /// Throws std::logic_error "in getPredictor: m_searchIntervals empty".
    std::shared_ptr<MzPredictor> getPredictor(double mz, int charge, double tolerance) override;
    bool usesIntensities(bool) const override { return true; }
    bool hasAdditionalElements() const override { return false; }
    std::shared_ptr<PatternSource> clone() const override;

    const std::vector<PatternTree>& patternTrees() const { return m_patternTrees; }
    const std::vector<SearchIntervals>& searchIntervals() const { return m_searchIntervals; }

private:
    SmallMoleculesPatternSource() = default;

    std::vector<PatternTree> m_patternTrees;
    std::vector<SearchIntervals> m_searchIntervals;
};

/// Index of the entry whose centre lies nearest to `key` (ties to the lower centre);
/// `centres` ascending and not empty.
std::size_t nearestCentre(const std::vector<double>& centres, double key);

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
