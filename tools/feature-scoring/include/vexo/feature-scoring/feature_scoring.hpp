#pragma once
// Feature-to-truth matching: how well the features of a ".features" file find the
// compounds of a generator's truth file. The one matcher of the project; every
// end-to-end check calls it with its own tolerances.
//
//   #include "vexo/feature-scoring/feature_scoring.hpp"  // target: feature-scoring
//
//   using namespace vexo::scoring;
//   const Truth truth = readTruth(dataset.truthFile);
//   const std::vector<Feature> features = readFeatures(dir / "analysis.features");
//   const Scores s = score(truth, features, Tolerances{.ppm = 5, .rtWindow = 2},
//                          Evaluability{.minRelIntensity = 0.01});
//   EXPECT_GE(s.recall, 0.9);
//   EXPECT_LE(s.p95AbsPpm, 2.0);
//
// Matching. Features are all rows of table "LcTimsMsFeature"; truth rows come from
// the tab-separated truth file, columns found by header name ("mz" monoisotopic
// m/z, "charge", "rt" in seconds, "intensity", and where present "mobility" (1/K0)
// and "isotopes"). A truth row and a feature are a candidate pair when
//   - the mass error (MZ - mz) / mz * 1e6 lies within +-ppm,
//   - |Charge| = |charge| and is not 0,
//   - RT_lower - rtWindow <= rt <= RT_upper + rtWindow, and
//   - when the truth has mobilities: Mobility_lower - mobilityWindow <= mobility <=
//     Mobility_upper + mobilityWindow.
// Candidate pairs are taken in the order of their absolute mass error (ties: lower
// truth row first, then lower feature Id) whenever neither side is taken yet, so a
// compound matches at most one feature and a feature at most one compound.
//
// Figures. A truth row is evaluable when its intensity is at least minRelIntensity
// times the largest truth intensity and its isotope count at least minIsotopes.
// recall = evaluable rows matched / evaluable rows; precision = features matched to
// any truth row / features. The mass-error figures are taken over the matches of
// evaluable rows: the median of the signed errors, the median and the 95th
// percentile of the absolute errors, each a quantile with linear interpolation
// between the sorted values (position q * (K - 1)). A figure whose denominator, or
// whose set of matches, is empty is NaN.
//
// Errors: readTruth and readFeatures throw ScoringError for a file that cannot be
// read, a missing table or column (the text names it) or a value that is not a
// number. Everything here is free of shared state: thread-safe on distinct objects.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::scoring {

/// What went wrong reading a features or truth file; the text names the file and,
/// where one is missing, the table or column.
class ScoringError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One compound of the truth file.
struct TruthRow {
    double mz = 0;                   ///< monoisotopic m/z
    int charge = 0;                  ///< signed as written; matching uses |charge|
    double rt = 0;                   ///< retention-time apex, s
    std::optional<double> mobility;  ///< true 1/K0, when the file has the column
    double intensity = 0;
    std::optional<int> isotopes;  ///< isotope peaks above the noise, when the file has the column
};

struct Truth {
    std::vector<TruthRow> rows;  ///< in file order; row i is data line i (0-based)
    bool hasMobility = false;
    bool hasIsotopes = false;
};

/// One row of "LcTimsMsFeature". The mobility bounds are read only when asked for.
struct Feature {
    std::int64_t id = 0;
    double mz = 0;
    int charge = 0;
    double rtLower = 0;
    double rtUpper = 0;
    double mobilityLower = 0;
    double mobilityUpper = 0;
};

/// How far a feature may be from a compound and still match it.
struct Tolerances {
    double ppm = 5;             ///< mass error, +-ppm
    double rtWindow = 0;        ///< widening of the feature's RT range on both sides, s
    double mobilityWindow = 0;  ///< widening of the feature's mobility range on both sides, 1/K0
};

/// Which truth rows count for recall and the mass-error figures.
struct Evaluability {
    double minRelIntensity = 0;  ///< fraction of the largest truth intensity
    int minIsotopes = 0;
};

/// An accepted pair.
struct Match {
    std::size_t truthRow = 0;
    std::size_t feature = 0;  ///< index into the feature list
    double ppmError = 0;      ///< (MZ - mz) / mz * 1e6
};

struct Scores {
    std::size_t truth = 0;      ///< N
    std::size_t evaluable = 0;  ///< E
    std::size_t features = 0;   ///< M
    std::size_t matched = 0;    ///< K: evaluable rows matched
    double recall = 0;          ///< K / E
    double precision = 0;       ///< features matched to any row / M
    double medianPpm = 0;       ///< signed, over the K matches
    double medianAbsPpm = 0;
    double p95AbsPpm = 0;
    std::vector<Match> matches;          ///< every accepted pair, by truth row
    std::vector<std::size_t> unmatched;  ///< evaluable rows without a match, most intense first
};

/// Reads a truth file. Needs the columns "mz", "charge", "rt" and "intensity";
/// "isotopes" only when `needIsotopes`. Throws ScoringError.
Truth readTruth(const std::string& path, bool needIsotopes = false);

/// Reads every row of "LcTimsMsFeature" in Id order (read-only, plain SQL). Needs
/// Id, MZ, Charge, RT_lower and RT_upper; Mobility_lower and Mobility_upper only
/// when `withMobility`. Throws ScoringError.
std::vector<Feature> readFeatures(const std::string& path, bool withMobility);

/// The accepted pairs, by truth row.
std::vector<Match> matchFeatures(const Truth& truth, const std::vector<Feature>& features,
                                 const Tolerances& tolerances);

/// Matches and computes the figures. Throws ScoringError when the truth lacks the
/// isotope counts that `evaluability` asks for.
Scores score(const Truth& truth, const std::vector<Feature>& features, const Tolerances& tolerances,
             const Evaluability& evaluability);

/// The same from the two files.
Scores scoreFiles(const std::string& featuresPath, const std::string& truthPath, const Tolerances& tolerances,
                  const Evaluability& evaluability);

/// The figures as lines "truth: N" ... "p95 abs mass error ppm: Q" (recall and
/// precision with 4 decimals, mass errors with 3, "nan" for NaN).
std::string formatText(const Scores& scores);
/// The unmatched evaluable rows: "unmatched: U", a header line and one
/// tab-separated line per row (row, mz, charge, rt, [mobility,] intensity[, isotopes]).
std::string formatUnmatched(const Scores& scores, const Truth& truth);
/// The figures (and with `withUnmatched` the unmatched rows) as one JSON object;
/// NaN is null.
std::string formatJson(const Scores& scores, const Truth& truth, bool withUnmatched);

}  // namespace vexo::scoring
