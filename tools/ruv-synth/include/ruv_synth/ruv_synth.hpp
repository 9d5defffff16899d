#pragma once
// Synthetic acquisitions of the older analysis format ("analysis.ruv",
// "analysis.ruv_idx", "analysis.ruv_xtr") for tests: compounds with isotope
// patterns over retention time, MS/MS spectra, calibrations, variables and a set
// of deliberate faults. Written from the file layouts alone; it shares no code with
// the readers it is meant to test.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ruvsynth {

struct Compound {
    double mass = 0;  // monoisotopic, Da
    int charge = 1;
    double rtApex = 0;     // s
    double rtWidth = 5;    // Gaussian sigma, s
    double intensity = 0;  // height of the most abundant isotope at the apex
};

/// polarity, acquisition mode, MS level, scan mode
struct AcqKey {
    std::uint8_t polarity = 0;
    std::uint8_t acquisitionMode = 2;
    std::uint8_t msLevel = 0;
    std::uint8_t scanMode = 0;
    bool operator==(const AcqKey&) const = default;
};

/// A reference calibration of the analysis header.
struct Reference {
    AcqKey key;
    bool type1WithoutMode = false;  // content type 1: no measurement-mode bytes
};

enum class Codec { None, Vlc, Vli2, Zlib, PlainUnsupported };

/// One MS1 spectrum of a replayed peak list.
struct ReplaySpectrum {
    double rt = 0;           // s
    std::vector<double> mz;  // centroids
    std::vector<double> intensity;
};

/// Optional variable descriptions of every kind.
struct VariableSpec {
    std::string name;
    std::uint16_t index = 0;
    std::uint8_t typeByte = 5;  // 5 int, 10 double, 11 string, anything else unsupported
    bool isVector = false;
};

struct Scenario {
    std::uint64_t seed = 1;
    std::vector<Compound> compounds;  // empty: drawn from the seed
    int drawnCompounds = 8;
    std::optional<double> fixedWidth;  // drawn compounds: this retention-time sigma
    std::optional<int> fixedCharge;    // drawn compounds: this charge
    int ms1Spectra = 40;
    double rtStart = 10.0;
    double rtStep = 1.0;
    std::uint32_t timeBaseMicroseconds = 100;
    int lineKind = 1;  // 1 float/float, 2 double/double, 3 double/float
    bool profiles = false;
    Codec codec = Codec::None;
    int msmsTopN = 0;
    bool noise = true;
    std::uint16_t family = 9;
    std::uint8_t revision = 1;
    bool bothPolarities = false;          // MS1 spectra alternate polarity
    std::uint8_t ms1AcquisitionMode = 2;  // MS/MS spectra use 2 (see msmsSecondAcquisitionMode)
    // Set: every second MS/MS spectrum (the 2nd, 4th, ... in id order) is acquired in this mode
    // instead of 2, and where the references hold the MS/MS key of mode 2 they also hold one of
    // this mode.
    std::optional<std::uint8_t> msmsSecondAcquisitionMode;
    bool wrapInContainers = false;       // wrap main-file blocks in container resources
    double massErrorPpm = 0;             // every stored calibration gives m/z this many ppm off; line indices stay true
    std::vector<ReplaySpectrum> replay;  // not empty: these MS1 spectra instead of drawn compounds and noise
    std::optional<std::filesystem::path> replayTruth;  // replay: copied beside the set as its truth file

    // Realistic noise. Each left at its default keeps the files as without it; their random
    // draws come from streams of their own, so that one of them changes nothing else.
    int backgroundIons = 0;   // persistent ions (charge 1, isotopes): fixed m/z, 60-100 % of the run, not in the truth
    double countingGain = 0;  // > 0: a line carries gain x Poisson(intensity / gain) (0 counts: no line)
    double mzScatterPpm = 0;  // > 0: each line's m/z off by a normal draw of this sigma, ppm
    double isotopeRtOffset = 0;  // > 0: each isotope after the first elutes off its monoisotope by up to this, s

    // Instrument information.
    bool instrumentInfo = true;
    std::string serialPart1 = "AB";
    std::string serialPart3 = "123";
    float numericSerial = 4711.0f;

    // Compression information.
    bool compressionEntry = true;
    bool secondCompressionEntry = false;

    // Analysis header.
    bool analysisHeader = true;
    bool analysisDescription = true;  // the header's pool holds the analysis description
    std::int16_t timeZoneOffset = 60;
    std::vector<Reference> references = {{{0, 2, 0, 0}, false}, {{0, 2, 1, 2}, false}};

    // Segments and conditions.
    std::vector<std::uint32_t> segmentNumbers = {1};
    bool spectrumConditionBeforeSegment = false;
    bool conditionsBeforeHeader = false;
    bool extendedSegmentTables = false;  // one for the MS1 key, one for an unknown key
    bool plainSegmentValueTable = false;

    // Variables.
    std::uint16_t collisionEnergyIndex = 5;
    std::uint16_t chargeStateIndex = 6;
    std::uint16_t isolationMassIndex = 7;
    std::uint16_t isolationWidthIndex = 8;
    std::uint16_t fragmentationModeIndex = 30;
    std::optional<int> detectionMethod;  // FTMS: DM of each spectrum (family 512 sets 1 by default)
    bool ftmsDm = true, ftmsMwLow = true, ftmsTd = true;
    double ftmsLowMass = 100.0;
    int ftmsAcquisitionSize = 1048576;
    std::uint16_t dmIndex = 40, mwLowIndex = 41, tdIndex = 42;
    std::vector<VariableSpec> extraVariables;  // descriptions only
    bool everyVariableType = false;            // vectors, strings, string vector "a","b","c", type byte 7
    bool valueSetTwice = false;                // collision energy twice in one MS/MS condition
    bool wrongTableType = false;               // a double variable set in a string table

    // Faults and oddities.
    std::optional<std::uint16_t> badVersionType;  // first block of this type gets version 0xBFA1
    bool zeroSizeResource = false;                // a size-0 resource after the compression information
    bool indexType9999 = false;
    bool msmsBeforeMs1 = false;
    bool idsOutOfRtOrder = false;   // spectra 1 and 2 swap retention times
    bool equalRtMsms = false;       // the first two MS/MS spectra share a retention time
    bool unroundableRange = false;  // spectrum 1's acquisition range cannot be rounded to 32 bits
    bool equalAcqRange = false;     // spectrum 1's acquisition range is 500/500
    std::optional<std::uint32_t> spectrumWithoutQuickInfo;
    std::optional<std::uint32_t> spectrumWithoutData;
    bool countsBeyondFile = false;  // spectrum 1's line block claims far more peaks than it holds
    struct Truncation {
        int file = 0;             // 0 main, 1 index, 2 extra
        std::uint64_t bytes = 0;  // bytes removed from the end
    };
    std::optional<Truncation> truncate;
};

/// One spectrum as written.
struct SpectrumManifest {
    std::uint32_t id = 0;  // cache id, counted from 1
    double rt = 0;         // s
    AcqKey key;
    std::uint32_t segment = 0;
    std::uint64_t conditionOffset = 0;
    std::uint64_t lineBlockOffset = 0;        // 0: none
    std::uint64_t scanBlockOffset = 0;        // 0: none
    std::vector<std::uint64_t> lineArrayIds;  // 0x10..0x14 and 0x16
    std::uint64_t profileIntensityId = 0, profileMzId = 0;
    std::vector<double> lineIndices;             // as stored (field 16)
    std::vector<double> mz;                      // from the stored indices through the calibration
    std::vector<double> intensities;             // as stored (field 17)
    std::vector<std::uint32_t> profile;          // profile intensities, indices 0..n-1
    std::vector<double> precursorMz;             // MS/MS: one per step
    std::optional<std::uint32_t> parentId;       // MS/MS: the MS1 spectrum it came from
    float acqRangeLower = 0, acqRangeUpper = 0;  // fractional indices
    float maxIntensity = 0, sumIntensity = 0;
};

struct Manifest {
    std::vector<SpectrumManifest> spectra;
    std::vector<Compound> compounds;
    std::vector<double> truthIntensity;  // per compound, before noise
    std::string compressorGuid;          // lower-case text, empty without entry
};

/// The linear time-of-flight calibration the generator writes everywhere.
struct Calibration {
    double timeDelay = 3856.0;
    double timeBase = 1.0;
    double c0 = 100.0;
    double storedC1 = 1e12 / 282150.0;  // k = 1e12 / storedC1
    double massAt(double index) const;
    double indexOf(double mz) const;
};

/// Writes <dir>/analysis.ruv, .ruv_idx, .ruv_xtr and <dir-without-.d>.truth.tsv (a replay
/// writes the truth file only as a copy of Scenario::replayTruth).
Manifest generate(const Scenario& scenario, const std::filesystem::path& directory);

/// Compounds of a TSV file with the header mass, charge, rt, width, intensity.
/// Throws std::invalid_argument on bad rows (charge 0, width ≤ 0, ...).
std::vector<Compound> readCompounds(const std::filesystem::path& tsv);

/// A centroided peak list: tab-separated, a header naming at least "rt" (s), "mz" and
/// "intensity" (other columns ignored); the peaks of one rt form one spectrum, spectra in
/// ascending rt. Throws std::invalid_argument naming the line of a missing or
/// non-numeric field or of an m/z outside the acquisition's m/z range (about 51 to 1999),
/// for a missing column, descending rt, or a list without a peak.
std::vector<ReplaySpectrum> readPeakList(const std::filesystem::path& file);

/// Throws std::invalid_argument when the scenario cannot be generated.
void validate(const Scenario& scenario);

/// The generator's own encoders of the two bit formats and of zlib.
std::vector<unsigned char> encodeVlc(const std::vector<std::uint32_t>& values, bool signedData);
std::vector<unsigned char> encodeVli2(const std::vector<std::uint32_t>& values);
std::vector<unsigned char> encodeZlib(const std::vector<std::uint32_t>& values);

}  // namespace ruvsynth
