#pragma once
// Clustering of a generated acquisition, checked against its truth: the MS1 frames (or, for
// the older analysis format, the LC-MS map) as the reading node delivers them, and whether
// each evaluable compound's monoisotopic peak ended up in a cluster of about its m/z.
//
//   #include "vexo/cluster-dump/cluster_evaluation.hpp"  // target: cluster-evaluation
//
//   const auto frames = vexo::clusterdump::readMs1Frames("ex.d");
//   TimsClusterTable out;  body.process(frames, out);
//   const auto check = vexo::clusterdump::checkMonoisotopicPeaks(readTruth("ex.truth.tsv", true), frames, out);
//
// A compound is evaluable when its intensity is at least 1% of the largest compound's and
// at least three of its isotopes stand above the noise floor (truth column "isotopes").
// Its monoisotopic peak is the most intense input peak within 0.01 of the truth m/z in the
// MS1 frame nearest the retention-time apex and the scan nearest the 1/K0 apex; it is found
// when the output row holding that peak has an MZ within 0.02 of the truth m/z.

#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/feature-scoring/feature_scoring.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace vexo::clusterdump {

/// The MS1 frames of the acquisition in `directory` (a ".d" directory), read without
/// denoising. Throws std::runtime_error naming the event the reader raised.
algorithm::TimsFrameTable readMs1Frames(const std::string& directory);

struct CheckSettings {
    double peakTolerance = 0.01;  ///< m/z window of the monoisotopic input peak
    double rowTolerance = 0.02;   ///< largest |row MZ - truth m/z| of a found compound
    double minRelIntensity = 0.01;
    int minIsotopes = 3;
};

struct MonoisotopicCheck {
    std::size_t evaluable = 0;
    std::size_t found = 0;
    double fraction = 0.0;            ///< found / evaluable (0 without evaluable compounds)
    std::vector<std::size_t> missed;  ///< truth rows not found
    std::vector<std::size_t> noPeak;  ///< truth rows without an input peak where expected
};

/// Throws std::runtime_error when the truth has no "isotopes" or "mobility" column.
MonoisotopicCheck checkMonoisotopicPeaks(const scoring::Truth& truth, const algorithm::TimsFrameTable& frames,
                                         const algorithm::TimsClusterTable& clusters, const CheckSettings& s = {});

/// Whether `directory` holds an acquisition of the older analysis format ("analysis.ruv").
bool isOlderFormat(const std::string& directory);

/// The LC-MS map of the older-format acquisition in `directory`, read without denoising.
/// Throws std::runtime_error naming the event the reader raised.
algorithm::LCMSMap readLcmsMap(const std::string& directory);

struct LcmsCheckSettings {
    double ppm = 10;  ///< largest |row MZ - truth m/z| of a found compound, in ppm of the truth m/z
    double minRelIntensity = 0.01;
    int minIsotopes = 3;
};

/// A compound of the evaluable subset is found when a row has an MZ within `ppm` of its
/// monoisotopic m/z and its peaks include the spectrum nearest the compound's apex.
/// Throws std::runtime_error when the truth has no "isotopes" column.
MonoisotopicCheck checkLcmsClusters(const scoring::Truth& truth, const algorithm::LCMSMap& map,
                                    const algorithm::LcmsClusterTable& clusters, const LcmsCheckSettings& s = {});

/// Rows of the raw-peak dump that hold the same (Rt, K0, Mz) more than once: 0 when no
/// input peak went into two rows. Throws CppSQLite3Exception for an unreadable file.
std::size_t duplicatedDumpPeaks(const std::string& dumpFile);

}  // namespace vexo::clusterdump
