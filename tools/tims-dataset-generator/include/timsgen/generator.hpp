#pragma once
// Synthetic ion-mobility acquisitions: a "<name>.d" directory with
// "analysis.wmx" (metadata, frames, MS/MS tables, instrument calibration) and
// "analysis.wmx_bin" (one block per frame), and "<name>.truth.tsv" beside it.
//
//   timsgen::Options o;
//   o.outBase = "/tmp/ex";          // writes /tmp/ex.d and /tmp/ex.truth.tsv
//   timsgen::Dataset d = timsgen::generate(o);
//
// The generator has its own models of the m/z axis (time of flight) and of the
// mobility axis (linear voltage ramp); `model.hpp` exposes them for tests.
//
// Files beside the set, tab-separated with a header:
//   <name>.truth.tsv       mz, charge, mass, rt, mobility, intensity, isotopes (one row per compound)
//   <name>.calibrants.tsv  name, mz, charge, ccs, mobility, scan, rt_start, rt_end (with calibrants)
//   <name>.precursors.tsv  precursor_id, frame, scan_begin, scan_end, isolation_mz, isolation_width,
//                          charge, compound (truth row, 0-based), mz (with MS/MS)
// Calibration errors (mass, mobility) are written into the stored calibration only: the
// peaks and the truth keep the physical m/z and 1/K0.

#include "timsgen/model.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace timsgen {

enum class MsMsKind { None, AutoMsms, Dorix };

/// Faulty variants. Each damages one frame (`Options::corruptFrame`, an MS1
/// frame id) or the whole data set.
enum class Corruption {
    None,
    TruncatedFrameFile,      ///< analysis.wmx_bin ends inside the block of the frame
    Type1TooManyScans,       ///< type 1: N = 131,073
    Type1DecreasingOffsets,  ///< type 1: o[1] > o[2]
    Type1OffsetsPastFile,    ///< type 1: last offset far behind the end of the file
    Type2SizeBelow8,         ///< type 2: S = 4
    Type2SizePastFile,       ///< type 2: S larger than what is left of the file
    Type2HugeContentSize,    ///< type 2: Zstandard frame declaring 2^31 bytes
    Type2ScanIndexPastData,  ///< type 2: scan index running past the decompressed words
    Type2OddWordCount,       ///< type 2: scans 0 and 1 with an odd number of words
    CorruptLzf,              ///< type 1: one scan replaced by an invalid LZF stream
    CorruptZstd,             ///< type 2: compressed payload overwritten
    NullTimsId,              ///< the frame's TimsId is NULL
    IndexPastBins,           ///< one peak of scan 0 at the number of bins (type 1 and 2)
    MissingFramesTable,      ///< no Frames table
    MissingMetadataKey,      ///< no "DigitizerNumSamples" row
    MissingCalibrationRows,  ///< MzCalibration and TimsCalibration rows deleted
};

struct Options {
    std::string outBase = "tims-synth";  ///< path without ".d"
    unsigned compounds = 200;
    double minutes = 2.0;
    std::uint64_t seed = 1;
    int compression = 2;  ///< 1 scan-compressed (LZF), 2 frame-compressed (Zstandard)
    int schemaMajor = 3;  ///< 1, 2 or 3
    int schemaMinor = 5;
    MsMsKind msms = MsMsKind::None;
    char polarity = '+';
    double accumulationTime = 100.0;  ///< ms
    double rampTime = 90.0;           ///< ms
    double framePeriod = 1.0;         ///< s between MS1 frames
    unsigned numScans = 200;
    unsigned digitizerNumSamples = 400000;
    int indexScaleFactor = 1;
    bool iccProperty = true;               ///< PropertyDefinitions holds "IMSICC_Active"
    bool autoMsmsPrecursorsTable = false;  ///< AutoMsms sets also get an (unused) Precursors table
    double noisePerScan = 2.0;             ///< mean number of noise peaks per scan
    bool keepPairs = true;                 ///< keep every frame's pairs in the result
    Corruption corruption = Corruption::None;
    std::int64_t corruptFrame = 5;

    // Options for measuring: each left at its default keeps the files as without it.
    double timeBase = 0.25;         ///< digitizer time base, ns; the number of samples scales to keep the m/z range
    double resolution = 0.0;        ///< > 0: Gaussian isotope peaks of FWHM m/z / resolution over ±3 sigma
    bool calibrants = false;        ///< twelve calibrant ions (three with a CCS) and "<outBase>.calibrants.tsv"
    double massErrorPpm = 0.0;      ///< stored m/z calibration off the true one by this many ppm
    bool temperatureDrift = false;  ///< frame temperatures drift; stored dC1/dC2 and the peaks follow them
    double mobilityError = 0.0;     ///< stored mobility calibration gives 1/K0 off by this fraction
    std::int64_t frameIdGap = 1;    ///< frame ids jump by this once in the middle of the run

    // Realistic noise: each left at its default keeps the files as without it; the draws come
    // from streams of their own, so that one option changes nothing the others make.
    unsigned backgroundIons = 0;   ///< persistent ions (charge 1, isotopes, fixed m/z and mobility, 60-100 % of
                                   ///< the run, frame-to-frame variation and counting noise); not in the truth
    double countingGain = 0.0;     ///< > 0: a compound's peak in a scan is gain x Poisson(height / gain)
    double mzScatterPpm = 0.0;     ///< > 0: each peak's m/z off by a normal draw of this sigma, ppm
    double isotopeRtOffset = 0.0;  ///< > 0: each isotope after the first elutes up to this many s off its monoisotope
};

/// One peak of a scan: time-of-flight bin and raw intensity.
using Pair = std::pair<std::uint32_t, std::uint32_t>;

struct FrameRecord {
    std::int64_t id = 0;
    double time = 0.0;
    int msmsType = 0;
    char polarity = '+';
    unsigned numScans = 0;
    double t1 = 0.0, t2 = 0.0;  ///< frame temperatures
    double accumulationTime = 0.0;
    double rampTime = 0.0;
    std::int64_t timsId = 0;  ///< -1 when written as NULL
    int iccActive = 0;
    std::int64_t parent = 0;  ///< MS1 frame before an MS/MS frame
    std::uint64_t numPeaks = 0;
    std::uint64_t summedIntensity = 0;
    std::uint32_t maxIntensity = 0;
    std::vector<std::vector<Pair>> scans;  ///< when Options::keepPairs
};

/// An AutoMsms precursor (one per MS/MS frame) or a DORIX precursor.
struct PrecursorRecord {
    std::int64_t id = 0;      ///< frame id (AutoMsms) or precursor id (DORIX)
    std::int64_t parent = 0;  ///< MS1 frame the precursor was picked from
    double time = 0.0;        ///< time of the (first) MS/MS frame
    int charge = 0;
    double monoMz = 0.0;
    double isolationMz = 0.0;
    double isolationWidth = 0.0;
    double collisionEnergy = 0.0;
    double scanNumber = 0.0;              ///< DORIX: apex scan
    unsigned scanBegin = 0, scanEnd = 0;  ///< DORIX band
    std::vector<std::int64_t> frames;     ///< MS/MS frames
    std::size_t compound = 0;             ///< row of the truth file (0-based)
};

struct CompoundRecord {
    double mass = 0.0;
    int charge = 1;
    double mz = 0.0;
    double rtApex = 0.0, rtSigma = 0.0;
    double scanApex = 0.0, scanSigma = 0.0;
    double oneOverK0 = 0.0;
    double apexIntensity = 0.0;
    std::uint64_t totalIntensity = 0;  ///< sum of everything it contributed, before noise
    int isotopes = 0;                  ///< isotope peaks whose apex height reaches 10 times the noise floor
};

/// A calibrant ion (present with a flat profile over its retention-time window).
struct CalibrantRecord {
    std::string name;
    double mz = 0.0;
    int charge = 1;
    double ccs = 0.0;        ///< Å²; 0 for a calibrant of m/z only
    double oneOverK0 = 0.0;  ///< true 1/K0, V·s/cm²
    double scan = 0.0;       ///< true (fractional) scan position of its mobility apex
    double scanSigma = 0.0;
    double rtStart = 0.0, rtEnd = 0.0;  ///< s
    double intensity = 0.0;             ///< apex height of its peak
};

struct Dataset {
    std::string directory;       ///< "<outBase>.d"
    std::string truthFile;       ///< "<outBase>.truth.tsv"
    std::string calibrantsFile;  ///< "<outBase>.calibrants.tsv" (with calibrants)
    std::string precursorsFile;  ///< "<outBase>.precursors.tsv" (with MS/MS)
    std::uint32_t digitizerNumSamples = 0;
    std::uint32_t numBins = 0;
    MzModel mz;                    ///< the true m/z axis at the reference temperatures
    MzModel storedMz;              ///< as written to MzCalibration (mass error applied)
    MobilityModel mobility;        ///< the true mobility axis
    MobilityModel storedMobility;  ///< as written to TimsCalibration (mobility error applied)
    double dC1 = 0.0, dC2 = 0.0;   ///< temperature coefficients written to MzCalibration
    std::vector<FrameRecord> frames;
    std::vector<PrecursorRecord> precursors;
    std::vector<CompoundRecord> compounds;
    std::vector<CalibrantRecord> calibrants;
    std::uint64_t totalPairs = 0;
};

/// 1/K0 (V·s/cm²) of an ion of collision cross section `ccs` (Å²) in a buffer gas of
/// molar mass `gasMass` (Da) at `temperature` (K), by the Mason–Schamp equation with
/// the physical constants (CODATA), the reduced mass taken from M = |z| × m/z.
double oneOverK0FromCcs(double ccs, double mz, int charge, double temperature = 305.0, double gasMass = 28.0134);

/// The finest time base, ns, these options allow: a finer one takes more digitizer samples for
/// the same m/z range, and the bins (samples × index scale factor) are 32-bit indices.
double finestTimeBase(const Options& options);

/// Writes the data set (replacing files of an earlier run) and returns what it wrote.
/// Throws std::invalid_argument for options out of range, std::runtime_error on I/O or
/// SQLite failures.
Dataset generate(const Options& options);

/// Runs SQL statements on "<directory>/analysis.wmx" of a generated set (tests make
/// variants that only change rows or keys this way). Throws std::runtime_error.
void execSql(const std::string& directory, const std::string& statements);

/// Name of a corruption as the command line spells it, and back (throws
/// std::invalid_argument for an unknown name).
std::string corruptionName(Corruption c);
Corruption corruptionFromName(const std::string& name);
std::vector<std::string> corruptionNames();

}  // namespace timsgen
