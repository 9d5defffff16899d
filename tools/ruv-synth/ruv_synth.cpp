// Synthetic older-format acquisitions: model, block layouts and the three files.

#include <ruv_synth/ruv_synth.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace ruvsynth {

namespace {

// Second half of the type-and-version pair in the eight-byte resource headers; append() can
// overwrite it in a chosen block.
constexpr std::uint16_t kVersion = 0xBFA0;
// Added once per charge to turn a neutral mass into an m/z, and subtracted to go back; a negative
// charge therefore takes protons away.
constexpr double kProton = 1.00727646688;
// Mass step from one isotope peak to the next; on the m/z axis it is divided by the absolute
// charge, so charge 2 gives a step of about 0.50168.
constexpr double kIsotopeSpacing = 1.0033548378;
// Length of the index raster. It sizes the stored profiles and also fixes the upper end of the m/z
// range, through the mass at index 19999.
constexpr int kProfilePoints = 20000;

/// Little-endian byte buffer with patchable fields.
struct Buf {
    std::vector<unsigned char> b;
    // Copies the value's bytes in host order, so the output is little-endian on a little-endian
    // host. T has to be trivially copyable, and its size decides the field width in the file.
    template <class T>
    Buf& put(T v) {
        unsigned char tmp[sizeof(T)];
        std::memcpy(tmp, &v, sizeof(T));
        b.insert(b.end(), tmp, tmp + sizeof(T));
        return *this;
    }
    // The named writers pin the field width at the call: u16(24) appends two bytes although the
    // literal is an int, while a bare put(24) would append the size of an int.
    Buf& u8(std::uint8_t v) { return put(v); }
    Buf& u16(std::uint16_t v) { return put(v); }
    Buf& u32(std::uint32_t v) { return put(v); }
    Buf& u64(std::uint64_t v) { return put(v); }
    Buf& f32(float v) { return put(v); }
    Buf& f64(double v) { return put(v); }
    Buf& zeros(std::size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Buf& str(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Buf& add(const Buf& o) {
        b.insert(b.end(), o.b.begin(), o.b.end());
        return *this;
    }
    Buf& add(const std::vector<unsigned char>& o) {
        b.insert(b.end(), o.begin(), o.end());
        return *this;
    }
    // Starts a resource with its eight-byte header: size, type, version. The size stays 0 until
    // close() patches it, so a block built with res() has to end in close().
    Buf& res(std::uint16_t type) { return u32(0).u16(type).u16(kVersion); }
    // Overwrites bytes that were already appended and does not grow the buffer; pos + sizeof(T)
    // must lie within the current size.
    template <class T>
    void at(std::size_t pos, T v) {
        std::memcpy(b.data() + pos, &v, sizeof(T));
    }
    /// Size field of the resource starting at 0 := whole length.
    Buf& close() {
        // Writes at offset 0, so the resource must own its buffer from the first byte. Nested
        // blocks are closed in their own Buf before they are added to a parent.
        at<std::uint32_t>(0, static_cast<std::uint32_t>(b.size()));
        return *this;
    }
    std::size_t size() const { return b.size(); }
};

/// Windows layout of a GUID given as text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
std::vector<unsigned char> guidBytes(const std::string& text) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    std::vector<unsigned char> u;
    // Reads 32 hex digits as 16 bytes in text order. A shorter text makes substr or stoul throw,
    // so the empty text of Codec::None must not get here; compressionInfo() writes no entry for
    // it.
    for (std::size_t i = 0; i < 32; i += 2)
        u.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    // The first three groups are little-endian integers and are reversed, the last two keep their
    // order: 4F1EA0CB-5A6A-43ED-9562-... becomes CB A0 1E 4F 6A 5A ED 43 95 62 and so on.
    return {u[3], u[2], u[1], u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]};
}

std::string lower(std::string s) {
    // The inner cast matters because std::tolower is undefined for negative values other than EOF,
    // which a plain char may hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Zlib and PlainUnsupported share one identifier; the two differ in the profile block, where
// profileBlock() writes another type byte and leaves the data uncompressed.
const char* guidText(Codec c) {
    switch (c) {
        case Codec::Vlc: return "4F1EA0CB-5A6A-43ED-9562-D6D873034577";
        case Codec::Vli2: return "7F88E97F-2038-40ba-8F3A-FCA9A9719569";
        case Codec::Zlib:
        case Codec::PlainUnsupported: return "6BB2E64A-27A0-4575-A66A-4E312C8B9AD7";
        case Codec::None: break;
    }
    return "";
}

/// Legacy calibration blob: content header, TOF part, optional measurement mode.
std::vector<unsigned char> calibrationBlob(const Calibration& c, std::uint16_t type, const AcqKey* mode) {
    Buf b;
    // Two 16-bit words and five doubles make 44 bytes. quickInfoRecord() splits the blob after the
    // first four bytes, so the two words have to stay in front.
    b.u16(type).u16(0).f64(c.timeDelay).f64(c.timeBase).f64(c.c0).f64(c.storedC1).f64(0.0);
    // The key adds four bytes, for 48 in all; without a mode the blob simply ends after the
    // doubles.
    if (mode) b.u8(mode->polarity).u8(mode->acquisitionMode).u8(mode->msLevel).u8(mode->scanMode);
    return b.b;
}

Buf calibrationBlock(const std::vector<unsigned char>& blob) {
    Buf b;
    // Header, four zero bytes and the blob: 56 bytes for a blob without a mode, 60 with one.
    b.res(0x0006).zeros(4).add(blob).close();
    return b;
}

/// Strings addressed by an offset list: offsets (relative to the block start) of
/// nonempty strings; the data appended after `fixedSize` bytes.
template <class Off>
std::vector<Off> layOutStrings(const std::vector<std::string>& strings, std::size_t fixedSize, Buf& tail) {
    std::vector<Off> offsets;
    for (const auto& s : strings) {
        if (s.empty()) {
            // Offset 0 stands for an absent string. It cannot clash with a real one, since strings
            // start behind the fixed part.
            offsets.push_back(0);
        } else {
            // The offset is taken before the text is appended. With a fixed part of 64 bytes, a
            // first string of 13 characters sits at 64 and the next at 77. No length or terminator
            // is written, and the result must fit Off, which is 16 bits wide for variable entries.
            offsets.push_back(static_cast<Off>(fixedSize + tail.size()));
            tail.str(s);
        }
    }
    return offsets;
}

// One entry of a value table; isDouble selects which of d and i is written, and the other is
// ignored.
struct ValueSetting {
    std::uint16_t index;
    bool isDouble;
    double d;
    std::int32_t i;
};

Buf valueTable(std::uint16_t type, const std::vector<ValueSetting>& values, const AcqKey* key) {
    Buf b;
    // Offset of the first entry: header 8, this offset 4, count 4, and 4 more for the key when the
    // table is bound to one. It has to match the bytes written below.
    const std::uint32_t head = key ? 20 : 16;
    b.res(type).u32(head).u32(static_cast<std::uint32_t>(values.size()));
    if (key) b.u8(key->polarity).u8(key->acquisitionMode).u8(key->msLevel).u8(key->scanMode);
    for (const auto& v : values) {
        b.u16(v.index);
        // Both kinds fill eight bytes, the integer being padded with four zeros, so entries have a
        // constant stride of 10 bytes. A keyed table with two entries is 20 + 20 = 40 bytes long.
        if (v.isDouble) b.f64(v.d);
        else b.put<std::int32_t>(v.i).zeros(4);
    }
    return b.close();
}

// Unlike the value table, entries vary in length, so each starts with its own size. That size and
// the padded text length are 16-bit fields, which bounds the text that can be stored.
Buf stringTable(std::uint16_t type, const std::vector<std::pair<std::uint16_t, std::string>>& values,
                const AcqKey* key) {
    Buf b;
    const std::uint32_t head = key ? 20 : 16;
    b.res(type).u32(head).u32(static_cast<std::uint32_t>(values.size()));
    if (key) b.u8(key->polarity).u8(key->acquisitionMode).u8(key->msLevel).u8(key->scanMode);
    for (const auto& [index, text] : values) {
        // Leaves one or two zero bytes: 12 characters give 14 & ~1 = 14, 3 characters give 5 & ~1
        // = 4. The entry for 12 characters is then 8 + 14 = 22 bytes.
        const std::size_t padded = (text.size() + 2) & ~std::size_t(1);  // a zero byte, even size
        b.u16(static_cast<std::uint16_t>(8 + padded)).u16(index).u16(static_cast<std::uint16_t>(padded)).u16(0);
        b.str(text).zeros(padded - text.size());
    }
    return b.close();
}

// Table of vectors of int, double or string. The third word of an entry is the number of elements,
// not of bytes as in stringTable(), and no padding follows the payload.
template <class T>
Buf typedTable(std::uint16_t type, const std::vector<std::pair<std::uint16_t, std::vector<T>>>& values,
               const AcqKey* key) {
    Buf b;
    const std::uint32_t head = key ? 20 : 16;
    b.res(type).u32(head).u32(static_cast<std::uint32_t>(values.size()));
    if (key) b.u8(key->polarity).u8(key->acquisitionMode).u8(key->msLevel).u8(key->scanMode);
    for (const auto& [index, vec] : values) {
        // The payload is built apart because its byte size goes in front of it. Three ints give 12
        // bytes and an entry size of 20; the strings a, b and c, each with its terminating zero,
        // give 6 and 14.
        Buf payload;
        for (const auto& v : vec) {
            if constexpr (std::is_same_v<T, std::string>) payload.str(v).u8(0);
            else payload.put<T>(v);
        }
        b.u16(static_cast<std::uint16_t>(8 + payload.size()))
            .u16(index)
            .u16(static_cast<std::uint16_t>(vec.size()))
            .u16(0);
        b.add(payload);
    }
    return b.close();
}

/// A block with a child pool: fixed part, then the children back to back.
Buf withPool(Buf fixed, std::size_t poolOffsetField, const std::vector<Buf>& children) {
    // With no child the pool offset keeps the 0 that the caller wrote. The block arrives by value,
    // so patching it does not touch the caller's buffer.
    if (!children.empty()) {
        // The pool starts where the fixed part ends, so the offset must be taken before the first
        // child is added.
        fixed.at<std::uint32_t>(poolOffsetField, static_cast<std::uint32_t>(fixed.size()));
        for (const auto& c : children) fixed.add(c);
    }
    return fixed.close();
}

// Returns isotope heights relative to the tallest one, element k being k mass steps above the
// monoisotope. At most eight terms are computed.
std::vector<double> isotopePattern(double mass) {
    // Poisson approximation of an averagine distribution.
    const double lambda = mass / 1800.0;
    std::vector<double> p;
    double term = std::exp(-lambda);
    for (int k = 0; k < 8; ++k) {
        // Builds the Poisson term from the one before it, which avoids factorials and powers.
        if (k > 0) term *= lambda / k;
        p.push_back(term);
    }
    const double top = *std::max_element(p.begin(), p.end());
    std::vector<double> out;
    for (double x : p) {
        // A small term ends the pattern once something has been kept. A small first term is kept,
        // so that position 0 still means the monoisotope to callers that multiply k by the isotope
        // spacing.
        if (x / top < 0.01) {
            if (!out.empty()) break;
        }
        out.push_back(x / top);
    }
    while (!out.empty() && out.back() < 0.01) out.pop_back();
    return out;
}

// A centroid on the raster: index and width are in raster points, not in m/z. The compound field
// is a position in the manifest's compound list and stays -1 for noise, background, fragment and
// replayed lines.
struct Line {
    double index;
    double intensity;
    double width;
    bool compoundMono = false;
    int compound = -1;
};

// What one spectrum will contain, settled before any byte is laid out. An msLevel of 0 in the key
// means MS1; MS/MS plans have a higher level and one precursor.
struct SpectrumPlan {
    std::uint32_t id;
    double rt;
    AcqKey key;
    std::uint32_t segment;
    std::vector<Line> lines;
    std::vector<double> precursors;
    int precursorCharge = 0;
    std::optional<std::uint32_t> parent;
};

// Replaces an existing file. It throws when the file cannot be opened and when the stream reports
// a failed write.
void writeFile(const std::filesystem::path& p, const std::vector<unsigned char>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + p.string());
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

// The root of m/z is linear in time: t is the flight time less c0, and m/z is t squared over k.
// The sign of t is kept so that the mapping stays monotonic below zero and indexOf() can undo it.
double Calibration::massAt(double index) const {
    const double t = index * timeBase + timeDelay - c0;
    const double k = 1e12 / storedC1;
    return (t < 0 ? -t * t : t * t) / k;
}

// Inverse of massAt() for the same calibration. Converting with one calibration and back with
// another gives the deliberate mass error between lines and files.
double Calibration::indexOf(double mz) const {
    const double k = 1e12 / storedC1;
    const double root = mz < 0 ? -std::sqrt(-mz * k) : std::sqrt(mz * k);
    return (root + c0 - timeDelay) / timeBase;
}

namespace {

/// The m/z range of the acquisition, one Da inside the profile axis of the true calibration;
/// drawn lines outside it are left out, replayed ones refused.
const std::pair<double, double>& acquisitionMzRange() {
    // Computed once, on first use, from a default-constructed Calibration, the same one the
    // generator uses to place its lines.
    static const std::pair<double, double> range = [] {
        const Calibration axis;
        return std::pair(axis.massAt(0.0) + 1.0, axis.massAt(kProfilePoints - 1) - 1.0);
    }();
    return range;
}

std::string outsideRangeText(double mz) {
    const auto [low, high] = acquisitionMzRange();
    std::ostringstream text;
    text << "m/z " << mz << " lies outside the acquisition's m/z range " << low << " to " << high;
    return text.str();
}

bool insideAcquisitionRange(double mz) {
    const auto [low, high] = acquisitionMzRange();
    // Both ends count as inside.
    return mz >= low && mz <= high;
}

}  // namespace

// Runs before a Generator exists, so the planning code can divide by these values and index with
// them unchecked. Conditions written as a negated comparison also reject NaN, for which any
// ordered comparison is false.
void validate(const Scenario& s) {
    if (s.ms1Spectra <= 0) throw std::invalid_argument("the number of spectra must be positive");
    if (s.rtStep <= 0) throw std::invalid_argument("the retention-time step must be positive");
    // quickInfoRecord() divides retention times by the time base.
    if (s.timeBaseMicroseconds == 0) throw std::invalid_argument("the time base must be positive");
    if (s.lineKind < 1 || s.lineKind > 3) throw std::invalid_argument("the line kind must be 1, 2 or 3");
    if (s.msmsTopN < 0) throw std::invalid_argument("the MS/MS count must not be negative");
    // The width is the divisor in the elution Gaussian, so zero would leave no defined shape.
    if (s.fixedWidth && !(*s.fixedWidth > 0)) throw std::invalid_argument("the retention-time width must be positive");
    if (s.fixedCharge && *s.fixedCharge == 0) throw std::invalid_argument("the charge must not be 0");
    // segmentOf() takes the last element as its upper bound, which an empty list does not have.
    if (s.segmentNumbers.empty()) throw std::invalid_argument("at least one segment is needed");
    if (!(std::fabs(s.massErrorPpm) <= 1000.0)) throw std::invalid_argument("the mass error must be within ±1000 ppm");
    if (s.backgroundIons < 0 || s.backgroundIons > 100000)
        throw std::invalid_argument("the number of background ions must be 0 to 100000");
    // Zero is allowed and switches counting noise off; a positive gain becomes a divisor in
    // counted().
    if (!(s.countingGain >= 0 && std::isfinite(s.countingGain)))
        throw std::invalid_argument("the counting gain must not be negative");
    if (!(s.mzScatterPpm >= 0 && s.mzScatterPpm <= 1000))
        throw std::invalid_argument("the m/z scatter must be 0 to 1000 ppm");
    if (!(s.isotopeRtOffset >= 0 && std::isfinite(s.isotopeRtOffset)))
        throw std::invalid_argument("the isotope elution offset must not be negative");
    // The segment shares are worked out from ms1Spectra, so a differing count would spread the
    // replayed spectra wrongly over the segments.
    if (!s.replay.empty() && static_cast<std::size_t>(s.ms1Spectra) != s.replay.size())
        throw std::invalid_argument("the number of spectra must be that of the replayed spectra");
    // Replayed peaks are refused rather than dropped, because losing some silently would make the
    // files differ from the list they are meant to reproduce.
    for (const auto& spectrum : s.replay) {
        for (const double mz : spectrum.mz) {
            if (!insideAcquisitionRange(mz))
                throw std::invalid_argument("replayed spectrum at rt " + std::to_string(spectrum.rt) + ": " +
                                            outsideRangeText(mz));
        }
    }
    // Compounds can come from a caller as well as from a file. readCompounds() checks charge and
    // width with a row number; mass and intensity are first checked here.
    for (const auto& c : s.compounds) {
        if (c.charge == 0) throw std::invalid_argument("a compound has charge 0");
        if (!(c.rtWidth > 0)) throw std::invalid_argument("a compound has a retention-time width that is not positive");
        if (!(c.mass > 0)) throw std::invalid_argument("a compound has a mass that is not positive");
        if (!(c.intensity > 0)) throw std::invalid_argument("a compound has an intensity that is not positive");
    }
}

std::vector<Compound> readCompounds(const std::filesystem::path& tsv) {
    std::ifstream in(tsv);
    if (!in) throw std::invalid_argument("cannot read compound file " + tsv.string());
    std::string line;
    if (!std::getline(in, line)) throw std::invalid_argument("compound file " + tsv.string() + " is empty");
    std::vector<std::string> cols;
    {
        std::stringstream h(line);
        std::string c;
        while (std::getline(h, c, '\t')) cols.push_back(c);
    }
    const std::vector<std::string> expected = {"mass", "charge", "rt", "width", "intensity"};
    // Names and order must match exactly, since the rows below are read by position.
    if (cols != expected)
        throw std::invalid_argument("compound file header must be: mass, charge, rt, width, intensity (tab-separated)");
    std::vector<Compound> out;
    // The header is row 1, so the numbers in messages agree with those of a text editor. Blank
    // lines are skipped but still counted.
    int row = 1;
    while (std::getline(in, line)) {
        ++row;
        if (line.empty()) continue;
        std::stringstream r(line);
        std::string f[5];
        // A row with fewer than five fields is refused; fields after the fifth are not read.
        for (auto& x : f)
            if (!std::getline(r, x, '\t'))
                throw std::invalid_argument("row " + std::to_string(row) + ": five fields needed");
        Compound c;
        // std::stod and std::stoi throw both for text that is no number and for values out of
        // range; either ends in the one message that names the row.
        try {
            c.mass = std::stod(f[0]);
            c.charge = std::stoi(f[1]);
            c.rtApex = std::stod(f[2]);
            c.rtWidth = std::stod(f[3]);
            c.intensity = std::stod(f[4]);
        } catch (const std::exception&) {
            throw std::invalid_argument("row " + std::to_string(row) + ": not a number");
        }
        if (c.charge == 0) throw std::invalid_argument("row " + std::to_string(row) + ": charge 0");
        if (!(c.rtWidth > 0)) throw std::invalid_argument("row " + std::to_string(row) + ": width must be positive");
        out.push_back(c);
    }
    return out;
}

namespace {

// A variable announced in the main file. As used here, type 5 goes with integers, 10 with doubles
// and 11 with strings; vec marks a list of them.
struct VariableDesc {
    std::string name;
    std::uint16_t index;
    std::uint8_t type;
    bool vec;
};

// Where a block of the main file starts. The number is the zero-based spectrum position for
// spectrum conditions and 0 for the other blocks that get an entry.
struct IndexEntry {
    std::uint16_t type;
    std::uint32_t number;
    std::uint64_t position;
};

/// One generation: plans the spectra, then lays out the main, index and extra files.
class Generator {
public:
    // Keeps a reference to the scenario, which must outlive the generator. Members are initialised
    // in declaration order, so sc_ has to stay first for the seeds of the extra random streams.
    // rtEnd_ is the time of the last MS1 spectrum: start 10, step 2 and 5 spectra give 18.
    Generator(const Scenario& sc, const std::filesystem::path& dir)
        : sc_(sc),
          dir_(dir),
          rng_(sc.seed),
          cal_(storedCalibration(sc.massErrorPpm)),
          mzLow_(acquisitionMzRange().first),
          mzHigh_(acquisitionMzRange().second),
          rtEnd_(sc.rtStart + sc.rtStep * (sc.ms1Spectra - 1)),
          ftms_(sc.family == 512 || sc.family == 513) {}

    // Meant to be called once. Plans are completed and altered before any layout, so the files and
    // the manifest describe the same spectra. The main file must come next: it records the block
    // positions for the index and the stored intensities from which the extra file takes its
    // maxima and sums. The manifest is moved out last, after the truth file has used it.
    Manifest run() {
        if (sc_.replay.empty()) {
            drawCompounds();
            planSpectra();
        } else {
            manifest_.truthIntensity.clear();
            planReplay();
        }
        applyOddities();
        describeVariables();
        layOutMainFile();
        const Buf idx = indexFile();
        const Buf xtr = extraFile();
        writeFiles(idx, xtr);
        if (sc_.replay.empty()) writeTruth();
        else copyReplayTruth();
        manifest_.spectra = std::move(spectra_);
        return std::move(manifest_);
    }

private:
    /// The calibration written to the files: m/z off the truth by `ppm` (m' = m (1 + ppm / 1e6),
    /// through k' = k / (1 + ppm / 1e6)), so that a recalibration can bring it back.
    static Calibration storedCalibration(double ppm) {
        Calibration c;
        // A larger storedC1 means a smaller k and thus larger masses: with 5 ppm, a line placed at
        // m/z 1000 is read back as 1000.005.
        c.storedC1 *= 1.0 + ppm * 1e-6;
        return c;
    }

    // --- the model ----------------------------------------------------------------

    void drawCompounds() {
        // Given compounds replace drawn ones entirely; the two are not mixed.
        manifest_.compounds = sc_.compounds;
        if (manifest_.compounds.empty()) {
            for (int i = 0; i < sc_.drawnCompounds; ++i) {
                Compound c;
                // Draws charge 1, 2 or 3. The argument of value_or is evaluated even when the
                // charge is fixed, so the random stream advances equally and the other drawn
                // properties do not change.
                c.charge = sc_.fixedCharge.value_or(1 + static_cast<int>(rng_() % 3));
                const double mz = 300.0 + uni_(rng_) * 1200.0;
                // Solves the m/z formula of planMs1() for the neutral mass: m/z 500 at charge 2
                // gives 1000 - 2.0146 = 997.985.
                c.mass = mz * c.charge - c.charge * kProton;
                c.rtApex = sc_.rtStart + uni_(rng_) * (rtEnd_ - sc_.rtStart);
                c.rtWidth = 2.0 + uni_(rng_) * 4.0;
                // Overrides the width only after it was drawn, so that fixing it does not shift
                // later draws.
                if (sc_.fixedWidth) c.rtWidth = *sc_.fixedWidth;
                c.intensity = 1e4 + uni_(rng_) * 1e5;
                manifest_.compounds.push_back(c);
            }
        }
        // Needs the final compound list: planMs1() adds to these sums by compound position.
        manifest_.truthIntensity.assign(manifest_.compounds.size(), 0.0);
        if (sc_.isotopeRtOffset > 0) {
            for (const Compound& comp : manifest_.compounds) {
                // The monoisotope keeps the compound's apex; the other isotopes are moved by up to
                // the given offset either way. There is one offset per pattern element, so
                // planMs1() can index both with the same k.
                std::vector<double> offsets{0.0};
                for (std::size_t k = 1; k < isotopePattern(comp.mass).size(); ++k)
                    offsets.push_back((2.0 * uni_(isotopeRng_) - 1.0) * sc_.isotopeRtOffset);
                isotopeOffsets_.push_back(std::move(offsets));
            }
        }
        drawBackgroundIons();
    }

    /// Background ions (solvent clusters, contaminants): a fixed m/z over most of the run at a
    /// steady level that varies from spectrum to spectrum (about 30 %) and by counting noise. They are not compounds:
    /// the truth file leaves them out and no MS/MS spectrum picks them.
    void drawBackgroundIons() {
        for (int i = 0; i < sc_.backgroundIons; ++i) {
            Background b;
            b.mz = 150.0 + uni_(backgroundRng_) * 1050.0;
            // An ion lasts 60 to 100 percent of the run. The start is then drawn from what
            // remains: in a run of 100 s, a span of 80 s begins within the first 20 s.
            const double span = (0.6 + 0.4 * uni_(backgroundRng_)) * (rtEnd_ - sc_.rtStart);
            b.rtBegin = sc_.rtStart + uni_(backgroundRng_) * (rtEnd_ - sc_.rtStart - span);
            b.rtEnd = b.rtBegin + span;
            b.level = 2e3 + uni_(backgroundRng_) * 2e4;
            background_.push_back(b);
        }
    }

    /// Counting noise: `gain` x a Poisson count of mean intensity / gain.
    double counted(double intensity, double gain) {
        // The mean stays that of the input while the result moves in steps of the gain. Intensity
        // 500 with gain 50 is a mean of 10 counts, so it scatters by about 3.2 counts or 158
        // units. Both arguments must be positive.
        std::poisson_distribution<long long> counts(intensity / gain);
        return gain * static_cast<double>(counts(countingRng_));
    }

    /// A line of one isotope at its m/z, with the m/z scatter and counting noise asked for;
    /// nothing when its count is 0.
    void addLine(SpectrumPlan& p, double mz, double intensity, bool mono, int compound, double gain) {
        // The scatter is relative, so in absolute terms it grows with m/z. It is applied before
        // the index is computed, and the line really sits at the shifted place.
        if (sc_.mzScatterPpm > 0) mz *= 1.0 + sc_.mzScatterPpm * 1e-6 * gauss_(countingRng_);
        if (gain > 0) intensity = counted(intensity, gain);
        if (!(intensity > 0)) return;
        // The full width at half height is one 20000th of the m/z, 0.05 at m/z 1000. It is
        // converted to raster points as the distance between the indices of its two edges, since
        // the axis is not linear in m/z.
        const double width = mz / 20000.0;
        const double wIdx = true_.indexOf(mz + width / 2) - true_.indexOf(mz - width / 2);
        p.lines.push_back({true_.indexOf(mz), intensity, wIdx, mono, compound});
    }

    // Splits the MS1 spectra into contiguous, nearly equal shares. With 10 spectra and 3 segments,
    // ordinals 0 to 3 fall to the first, 4 to 6 to the second and 7 to 9 to the third. The result
    // is the segment's number as given in the scenario, not its position, and conditions() relies
    // on the runs being contiguous.
    std::uint32_t segmentOf(int ms1Ordinal) const {
        const std::size_t nSegments = sc_.segmentNumbers.size();
        const std::size_t share =
            static_cast<std::size_t>(ms1Ordinal) * nSegments / static_cast<std::size_t>(sc_.ms1Spectra);
        return sc_.segmentNumbers[std::min<std::size_t>(nSegments - 1, share)];
    }

    SpectrumPlan makeMsms(double rt, double precursorMz, int charge, std::uint32_t parent, std::uint32_t segment,
                          std::uint8_t polarity) {
        SpectrumPlan p;
        p.id = nextId_++;
        p.rt = rt;
        // Alternates the modes, starting with mode 2. The counter advances only when a second mode
        // is set, because the left operand is tested first.
        const bool second = sc_.msmsSecondAcquisitionMode && msmsWritten_++ % 2 == 1;
        p.key = {polarity, second ? *sc_.msmsSecondAcquisitionMode : std::uint8_t{2}, 1, 2};
        p.segment = segment;
        p.precursors = {precursorMz};
        p.precursorCharge = charge;
        p.parent = parent;
        // Four to eight fragments.
        const int nFrag = 4 + static_cast<int>(rng_() % 5);
        for (int f = 0; f < nFrag; ++f) {
            // Fragments lie between the low end of the range and the precursor. The lower bound of
            // 1 keeps the interval open when the precursor is at or below that end.
            const double mz = mzLow_ + uni_(rng_) * std::max(1.0, precursorMz - mzLow_);
            // Width 0 is enough here, since MS/MS spectra get no profile block; their stored
            // widths and areas are 0 as well.
            p.lines.push_back({true_.indexOf(mz), 500.0 + uni_(rng_) * 5000.0, 0, false, -1});
        }
        return p;
    }

    void planSpectra() {
        // This spectrum takes id 1 and lies half a step before the first MS1 spectrum. There is
        // nothing it could descend from, so the placeholder parent 0 is removed at once.
        if (sc_.msmsBeforeMs1) {
            plans_.push_back(makeMsms(sc_.rtStart - sc_.rtStep * 0.5, 500.0, 2, 0, segmentOf(0), 0));
            plans_.back().parent.reset();
        }
        for (int i = 0; i < sc_.ms1Spectra; ++i) {
            SpectrumPlan p = planMs1(i);
            // Copied because the plan is moved into plans_ before its MS/MS spectra are made.
            const std::uint32_t ms1Id = p.id;
            const std::uint8_t pol = p.key.polarity;
            const double rt = p.rt;
            const std::uint32_t seg = p.segment;
            // Only monoisotopic compound lines can be selected, which gives at most one candidate
            // per compound and keeps noise and background out.
            std::vector<Line> candidates;
            for (const auto& l : p.lines)
                if (l.compoundMono) candidates.push_back(l);
            std::sort(candidates.begin(), candidates.end(),
                      [](const Line& a, const Line& b) { return a.intensity > b.intensity; });
            plans_.push_back(std::move(p));
            for (int k = 0; k < sc_.msmsTopN && k < static_cast<int>(candidates.size()); ++k) {
                const Compound& comp = manifest_.compounds[static_cast<std::size_t>(candidates[k].compound)];
                // The precursor is the compound's exact m/z, not the position of the possibly
                // scattered line.
                const double mono = (comp.mass + comp.charge * kProton) / std::abs(comp.charge);
                // Spreads the MS/MS spectra evenly up to the next MS1 spectrum: three of them at a
                // step of 1 s come 0.25, 0.5 and 0.75 s after it.
                plans_.push_back(
                    makeMsms(rt + sc_.rtStep * (k + 1) / (sc_.msmsTopN + 1.0), mono, comp.charge, ms1Id, seg, pol));
            }
        }
    }

    /// The i-th MS1 spectrum: every eluting compound's isotope lines, then noise lines.
    SpectrumPlan planMs1(int i) {
        SpectrumPlan p;
        p.id = nextId_++;
        p.rt = sc_.rtStart + sc_.rtStep * i;
        // With both polarities, even ordinals get 0 and odd ones 1; the same compounds are drawn
        // in either.
        p.key = {static_cast<std::uint8_t>(sc_.bothPolarities ? (i % 2) : 0), sc_.ms1AcquisitionMode, 0, 0};
        p.segment = segmentOf(i);
        // Any one of these options sends the compound lines through addLine(), which may scatter
        // them, count them or drop them.
        const bool realistic = sc_.countingGain > 0 || sc_.mzScatterPpm > 0 || sc_.isotopeRtOffset > 0;
        for (std::size_t c = 0; c < manifest_.compounds.size(); ++c) {
            const Compound& comp = manifest_.compounds[c];
            const double g = std::exp(-0.5 * std::pow((p.rt - comp.rtApex) / comp.rtWidth, 2));
            // Skips compounds below a thousandth of their apex, about 3.7 widths away. With
            // isotope offsets the test has to wait, because a shifted isotope may still elute when
            // the monoisotope does not.
            if (g < 1e-3 && sc_.isotopeRtOffset == 0) continue;
            const double mono = (comp.mass + comp.charge * kProton) / std::abs(comp.charge);
            const auto pattern = isotopePattern(comp.mass);
            for (std::size_t k = 0; k < pattern.size(); ++k) {
                const double mz = mono + k * kIsotopeSpacing / std::abs(comp.charge);
                // Tested per isotope, so a compound near the edge of the range can lose part of
                // its pattern.
                if (mz < mzLow_ || mz > mzHigh_) continue;
                double gk = g;
                if (sc_.isotopeRtOffset > 0) {
                    const double apex = comp.rtApex + isotopeOffsets_[c][k];
                    gk = std::exp(-0.5 * std::pow((p.rt - apex) / comp.rtWidth, 2));
                    if (gk < 1e-3) continue;
                }
                const double exact = comp.intensity * pattern[k] * gk;
                // The truth is the sum over the MS1 spectra and the isotopes in range, taken
                // before jitter and counting, so it does not depend on the noise drawn.
                manifest_.truthIntensity[c] += exact;
                // Five percent relative jitter, held at half the intensity or more so that a rare
                // large draw cannot bring it to zero or below.
                const double jitter = sc_.noise ? std::max(0.5, 1.0 + 0.05 * gauss_(rng_)) : 1.0;
                if (realistic) {
                    addLine(p, mz, exact * jitter, k == 0, static_cast<int>(c), sc_.countingGain);
                    continue;
                }
                // Same width rule as in addLine(): m/z over 20000, expressed in raster points.
                const double width = mz / 20000.0;
                const double idx = true_.indexOf(mz);
                const double wIdx = true_.indexOf(mz + width / 2) - true_.indexOf(mz - width / 2);
                p.lines.push_back({idx, exact * jitter, wIdx, k == 0, static_cast<int>(c)});
            }
        }
        for (const Background& b : background_) {
            if (p.rt < b.rtBegin || p.rt > b.rtEnd) continue;
            // A steady ion's spectrum-to-spectrum variation (spray, transmission): about 30 %.
            const double level = b.level * std::exp(0.3 * gauss_(countingRng_));
            // Background ions carry charge 1, so the neutral mass is one proton below the m/z and
            // the isotopes are a full spacing apart. The pattern is scaled to its tallest peak,
            // which makes the level the height of that peak.
            const auto pattern = isotopePattern(b.mz - kProton);
            for (std::size_t k = 0; k < pattern.size(); ++k)
                addLine(p, b.mz + k * kIsotopeSpacing, level * pattern[k], false, -1,
                        sc_.countingGain > 0 ? sc_.countingGain : kBackgroundGain);
        }
        if (sc_.noise) {
            // Ten to nineteen lines at random positions, with heights of 50 to 250. isotopes()
            // takes their mean of 150 as its noise floor, so the two have to change together.
            const int nNoise = 10 + static_cast<int>(rng_() % 10);
            for (int n = 0; n < nNoise; ++n) {
                const double mz = mzLow_ + uni_(rng_) * (mzHigh_ - mzLow_);
                p.lines.push_back({true_.indexOf(mz), 50.0 + uni_(rng_) * 200.0,
                                   true_.indexOf(mz * 1.00005) - true_.indexOf(mz), false, -1});
            }
        }
        // Compounds, background and noise were appended one group after another; sorting restores
        // ascending order along the axis.
        std::sort(p.lines.begin(), p.lines.end(), [](const Line& a, const Line& b) { return a.index < b.index; });
        return p;
    }

    /// The replayed spectra as MS1 plans: one line per peak at its true index.
    void planReplay() {
        for (std::size_t i = 0; i < sc_.replay.size(); ++i) {
            const ReplaySpectrum& r = sc_.replay[i];
            SpectrumPlan p;
            p.id = nextId_++;
            p.rt = r.rt;
            // Replayed spectra are written as polarity 0 and MS1, with consecutive ids from 1.
            p.key = {0, sc_.ms1AcquisitionMode, 0, 0};
            p.segment = segmentOf(static_cast<int>(i));
            p.lines.reserve(r.mz.size());
            for (std::size_t k = 0; k < r.mz.size(); ++k) {
                const double mz = r.mz[k], width = mz / 20000.0;
                p.lines.push_back({true_.indexOf(mz), r.intensity[k],
                                   true_.indexOf(mz + width / 2) - true_.indexOf(mz - width / 2), false, -1});
            }
            // The peak list may give the peaks of a spectrum in any order.
            std::sort(p.lines.begin(), p.lines.end(), [](const Line& a, const Line& b) { return a.index < b.index; });
            plans_.push_back(std::move(p));
        }
    }

    void applyOddities() {
        // Swaps only the times of the first two plans; ids, contents and the order in the file
        // remain.
        if (sc_.idsOutOfRtOrder && plans_.size() >= 2) std::swap(plans_[0].rt, plans_[1].rt);
        if (sc_.equalRtMsms) {
            SpectrumPlan* first = nullptr;
            // Finds the first two MS/MS plans and gives the second the time of the first; with
            // fewer than two nothing changes.
            for (auto& p : plans_) {
                if (p.key.msLevel == 0) continue;
                if (!first) {
                    first = &p;
                } else {
                    p.rt = first->rt;
                    break;
                }
            }
        }
        // Parents: only interpretable families give MS/MS spectra a parent.
        const bool interpretable = sc_.family == 1 || sc_.family == 2 || (sc_.family >= 6 && sc_.family <= 9);
        // Runs over all plans, so for other families the manifest does not promise a parent
        // either.
        if (!interpretable)
            for (auto& p : plans_) p.parent.reset();
    }

    void describeVariables() {
        // Indices come from the scenario, and spectrumCondition() stores its values under the same
        // ones. Changing an index in only one of the two places would leave values without a
        // description.
        descs_ = {{"Collision_Energy_Act", sc_.collisionEnergyIndex, 10, false},
                  {"MSMS_PreCursorChargeState", sc_.chargeStateIndex, 5, false},
                  {"MSMS_IsolationMass_Act", sc_.isolationMassIndex, 10, false},
                  {"Quadrupole_IsolationResolution_Act", sc_.isolationWidthIndex, 10, false},
                  {"MSMS_FragmentationMode_Act", sc_.fragmentationModeIndex, 5, false}};
        if (ftms_) {
            descs_.push_back({"DM", sc_.dmIndex, 5, false});
            descs_.push_back({"MW_low", sc_.mwLowIndex, 10, false});
            descs_.push_back({"TD", sc_.tdIndex, 5, false});
        }
        if (sc_.everyVariableType) {
            // Indices 50 to 55 are fixed and must agree with the tables written in
            // segmentCondition() and spectrumCondition().
            descs_.push_back({"Synth_IntVector", 50, 5, true});
            descs_.push_back({"Synth_DoubleVector", 51, 10, true});
            descs_.push_back({"Synth_String", 52, 11, false});
            descs_.push_back({"Synth_StringVector", 53, 11, true});
            descs_.push_back({"Synth_Unsupported", 54, 7, false});
            descs_.push_back({"Synth_Double", 55, 10, false});
        }
        for (const auto& v : sc_.extraVariables) descs_.push_back({v.name, v.index, v.typeByte, v.isVector});
    }

    // --- main file ----------------------------------------------------------------

    std::uint64_t append(Buf block) {
        // Takes the type back from bytes 4 and 5 of the finished block, so the argument must begin
        // with a resource header.
        const std::uint16_t type = static_cast<std::uint16_t>(block.b[4] | (block.b[5] << 8));
        // Spoils the version word at offset 6 in the first block of the chosen type only; the map
        // remembers that it has been done.
        if (sc_.badVersionType && *sc_.badVersionType == type && !versionSpoiled_[type]) {
            versionSpoiled_[type] = true;
            block.at<std::uint16_t>(6, 0xBFA1);
        }
        if (sc_.wrapInContainers) {
            // The returned position is that of the block itself, past the 12 bytes of container
            // head. Index entries and array ids therefore look the same with and without
            // containers.
            const std::uint64_t inner = mainFile_.size() + 12;
            // The container's length counts 12 bytes of head, the block and 12 bytes of trailing
            // zeros, hence 24 + block size.
            mainFile_.u32(24).u16(0x5001).u16(kVersion).u32(static_cast<std::uint32_t>(24 + block.size()));
            mainFile_.add(block).zeros(12);
            return inner;
        }
        const std::uint64_t pos = mainFile_.size();
        mainFile_.add(block);
        return pos;
    }

    Buf instrumentInfo() const {
        Buf b;
        b.res(0x0024).zeros(8);
        Buf tail;
        // The fixed part is 40 bytes: header 8, zeros 8, four offsets and four 16-bit numbers.
        // With an empty first part, the nine characters of the second start at 40 and a third part
        // at 49.
        const std::uint32_t o1 = sc_.serialPart1.empty() ? 0 : static_cast<std::uint32_t>(40 + tail.size());
        tail.str(sc_.serialPart1);
        const std::string part2 = "synthetic";
        const std::uint32_t o2 = static_cast<std::uint32_t>(40 + tail.size());
        tail.str(part2);
        const std::uint32_t o3 = sc_.serialPart3.empty() ? 0 : static_cast<std::uint32_t>(40 + tail.size());
        tail.str(sc_.serialPart3);
        const std::uint32_t entries = static_cast<std::uint32_t>(40 + tail.size());
        // The single entry of the list that the fourth offset points to: 24 bytes, of which the
        // first two give that size. The 1 written below is the number of entries.
        tail.u16(24).zeros(22);
        b.u32(o1).u32(o2).u32(o3).u32(entries);
        b.u16(static_cast<std::uint16_t>(sc_.serialPart1.size())).u16(static_cast<std::uint16_t>(part2.size()));
        b.u16(static_cast<std::uint16_t>(sc_.serialPart3.size())).u16(1);
        return b.add(tail).close();
    }

    Buf analysisDescription() const {
        Buf d, tail;
        d.res(0x3003);
        const std::vector<std::string> strings = {"",
                                                  "Synthetic TOF",
                                                  "ruv-synth",
                                                  "ruv-synth",
                                                  "1.0",
                                                  "method.m",
                                                  "",
                                                  "",
                                                  "sample " + std::to_string(sc_.seed),
                                                  "generated test data"};
        // 64 is the size of the fixed part: header 8, ten offsets of 4 bytes and the 16 bytes
        // written after them. Adding or removing a string changes it.
        const auto offs = layOutStrings<std::uint32_t>(strings, 64, tail);
        for (auto o : offs) d.u32(o);
        d.zeros(2).u8(1).zeros(1).u16(sc_.family).zeros(2).f32(sc_.numericSerial).u8(sc_.revision).zeros(3);
        return d.add(tail).close();
    }

    Buf variableDescriptions() const {
        Buf v;
        // Twelve is the offset of the first entry, right behind the header and these two words.
        v.res(0x3002).u16(12).u16(static_cast<std::uint16_t>(descs_.size()));
        for (const auto& d : descs_) {
            Buf e, tail;
            // Variables of type 10 get a unit made of the single byte B0 and the letter C. The
            // literal is split in two because C is a hex digit and would otherwise be read as part
            // of the escape.
            const std::vector<std::string> strings = {d.name,
                                                      "Synthetic",
                                                      d.name + " (display)",
                                                      "",
                                                      "%g",
                                                      d.type == 10 ? "\xb0"
                                                                     "C"
                                                                   : ""};
            // Twenty bytes of fixed part: eight of fields and six 16-bit offsets. The offsets
            // count from the start of the entry, not of the block.
            const auto offs = layOutStrings<std::uint16_t>(strings, 20, tail);
            e.u16(0).u16(d.index).u8(d.type).u8(0).u8(d.vec ? 1 : 0).u8(0);
            for (auto o : offs) e.u16(o);
            e.add(tail);
            // The entry's size is known only after its strings were added, so it is patched over
            // the leading zero.
            e.at<std::uint16_t>(0, static_cast<std::uint16_t>(e.size()));
            v.add(e);
        }
        return v.close();
    }

    /// The scenario's references; with a second MS/MS mode, each MS/MS one of mode 2 is followed
    /// by its twin of that mode.
    std::vector<Reference> references() const {
        std::vector<Reference> out;
        for (const auto& r : sc_.references) {
            out.push_back(r);
            // The twin lets spectra of the second mode find a reference with their own key.
            // References without a mode have no key to vary.
            if (sc_.msmsSecondAcquisitionMode && !r.type1WithoutMode && r.key.msLevel > 0 &&
                r.key.acquisitionMode == 2) {
                Reference twin = r;
                twin.key.acquisitionMode = *sc_.msmsSecondAcquisitionMode;
                // No twin is added when the second mode is itself 2, which would list the same
                // reference twice.
                if (!(twin.key == r.key)) out.push_back(twin);
            }
        }
        return out;
    }

    Buf analysisHeader() const {
        Buf fixed;
        const std::string text = "synthetic acquisition";
        // The two zero words land at offsets 12 and 16. The first is patched below with the
        // position of the text, the second by withPool() with that of the children.
        fixed.res(0x3001).zeros(4).u32(0).u32(0).zeros(4).u16(static_cast<std::uint16_t>(text.size())).zeros(6);
        fixed.u32(sc_.timeBaseMicroseconds).zeros(12);
        fixed.u8(17).u8(12).u16(2026).put<std::int16_t>(sc_.timeZoneOffset).u16(250).u8(30).u8(45).u8(9).zeros(1);
        // The fixed part ends here at 60 bytes, so the 21 characters of text start at 60 and the
        // pool at 81.
        fixed.at<std::uint32_t>(12, static_cast<std::uint32_t>(fixed.size()));
        fixed.str(text);
        std::vector<Buf> pool;
        if (sc_.analysisDescription) pool.push_back(analysisDescription());
        pool.push_back(variableDescriptions());
        for (const auto& r : references()) {
            const AcqKey* mode = r.type1WithoutMode ? nullptr : &r.key;
            // The blob's type word is 1 without a key and 4 with one. Both hold the stored
            // calibration, mass error included.
            pool.push_back(calibrationBlock(calibrationBlob(cal_, r.type1WithoutMode ? 1 : 4, mode)));
        }
        return withPool(fixed, 16, pool);
    }

    Buf compressionInfo() {
        Buf b;
        const int entries =
            !sc_.compressionEntry || sc_.codec == Codec::None ? 0 : (sc_.secondCompressionEntry ? 2 : 1);
        b.res(0x4003).u16(12).u8(static_cast<std::uint8_t>(entries)).u8(0);
        for (int e = 0; e < entries; ++e) {
            const std::string name = "synthetic codec";
            // An entry is 24 bytes plus the name: two lengths, four zeros and the 16-byte
            // identifier, 39 in all for this name.
            b.u16(static_cast<std::uint16_t>(24 + name.size())).u16(static_cast<std::uint16_t>(name.size())).zeros(4);
            b.add(guidBytes(guidText(sc_.codec))).str(name);
        }
        // The manifest names a compressor only when the file does. Profiles are still encoded with
        // the scenario's codec when the entry is left out.
        if (entries > 0) manifest_.compressorGuid = lower(guidText(sc_.codec));
        return b.close();
    }

    Buf segmentCondition(std::uint32_t number) const {
        Buf fixed;
        // The first zero word, at offset 8, receives the pool offset from withPool().
        fixed.res(0x2001).u32(0).u32(0).u32(number);
        std::vector<Buf> pool;
        if (sc_.plainSegmentValueTable) pool.push_back(valueTable(0x0001, {{9, true, 25.5, 0}}, nullptr));
        if (sc_.extendedSegmentTables) {
            // Two keys for the tables below, so that the same variable 9 has one value under the
            // first and another under the second.
            const AcqKey known{0, 2, 0, 0}, unknown{1, 7, 3, 9};
            pool.push_back(valueTable(0x000D, {{9, true, 24.5, 0}, {10, true, 26.0, 0}}, &known));
            pool.push_back(valueTable(0x000D, {{9, true, 99.0, 0}}, &unknown));
            pool.push_back(stringTable(0x000E, {{52, "segment text"}}, &known));
            pool.push_back(typedTable<int>(0x0021, {{50, {1, 2, 3}}}, &known));
        }
        return withPool(fixed, 8, pool);
    }

    /// The spectrum condition with its variables.
    Buf spectrumCondition(const SpectrumPlan& p) const {
        Buf fixed;
        fixed.res(0x2002).u32(0).u32(p.segment).u32(p.id).zeros(20);
        std::vector<Buf> pool;
        std::vector<ValueSetting> values;
        std::vector<std::pair<std::uint16_t, std::string>> strings;
        if (p.key.msLevel > 0) {
            // Energy rises with charge: 30 for charge 2, 35 for charge 3.
            values.push_back({sc_.collisionEnergyIndex, true, 20.0 + 5.0 * p.precursorCharge, 0});
            // Adds a second entry with the same index to the same table; the order of the two is
            // kept in the file.
            if (sc_.valueSetTwice) values.push_back({sc_.collisionEnergyIndex, true, 99.0, 0});
            values.push_back({sc_.chargeStateIndex, false, 0, p.precursorCharge});
            values.push_back({sc_.isolationMassIndex, true, p.precursors[0], 0});
            values.push_back({sc_.isolationWidthIndex, true, 2.0, 0});
            values.push_back({sc_.fragmentationModeIndex, false, 0, 1});
        }
        if (ftms_) {
            const int dm = sc_.detectionMethod.value_or(1);
            if (sc_.ftmsDm) values.push_back({sc_.dmIndex, false, 0, dm});
            if (sc_.ftmsMwLow) values.push_back({sc_.mwLowIndex, true, sc_.ftmsLowMass, 0});
            if (sc_.ftmsTd) values.push_back({sc_.tdIndex, false, 0, sc_.ftmsAcquisitionSize});
        }
        if (sc_.everyVariableType) {
            values.push_back({55, true, 1.25, 0});
            strings.push_back({52, "text of spectrum " + std::to_string(p.id)});
        }
        // Stores text under the index described as a double, in the string table, next to the real
        // value that MS/MS spectra have.
        if (sc_.wrongTableType) strings.push_back({sc_.isolationWidthIndex, "not a double"});
        // Tables without entries are left out instead of being written empty.
        if (!values.empty()) pool.push_back(valueTable(0x0001, values, nullptr));
        if (!strings.empty()) pool.push_back(stringTable(0x0002, strings, nullptr));
        pool.push_back(calibrationBlock(calibrationBlob(cal_, 1, nullptr)));
        if (p.key.msLevel > 0) {
            Buf ms;
            // Sixteen is the offset of the precursor m/z: header 8, this word 4, the count byte
            // and three zeros.
            ms.res(0x0005).u32(16).u8(1).zeros(3).f32(static_cast<float>(p.precursors[0]));
            pool.push_back(ms.close());
        }
        if (sc_.everyVariableType) {
            pool.push_back(typedTable<int>(0x0011, {{50, {1, -2, 3}}}, nullptr));
            pool.push_back(typedTable<double>(0x0012, {{51, {0.5, 1.5}}}, nullptr));
            pool.push_back(typedTable<std::string>(0x0013, {{53, {"a", "b", "c"}}}, nullptr));
        }
        return withPool(fixed, 8, pool);
    }

    /// The line block of a spectrum; fills the manifest's stored values.
    Buf lineBlock(const SpectrumPlan& p, SpectrumManifest& m) const {
        const std::uint32_t n = static_cast<std::uint32_t>(p.lines.size());
        const int kind = sc_.lineKind;
        // Offsets in this block count from byte 52, where the zero word in front of the offset
        // list stands. From there to the first array are 4 + 24 + 8 bytes plus one closing float
        // or double: 40 or 44.
        const std::size_t ext = kind == 2 ? 44 : 40;
        // Element sizes per kind: kind 1 stores floats throughout, kind 2 doubles throughout, kind
        // 3 has double indices and floats for the rest.
        const std::size_t s16 = kind == 1 ? 4 : 8, sOther = kind == 2 ? 8 : 4;
        Buf line;
        line.res(0x1002).zeros(12).u32(static_cast<std::uint32_t>(kind));
        // For spectrum 1 the option claims far more lines than are written; the offsets and arrays
        // below still follow the real number.
        line.u32(sc_.countsBeyondFile && p.id == 1 ? 0x10000000u : n).zeros(24);
        std::uint32_t off = static_cast<std::uint32_t>(ext);
        std::uint32_t offsets[6];
        for (int f = 0; f < 6; ++f) {
            if (f == 5) {
                offsets[f] = 0;
                break;
            }
            offsets[f] = off;
            // The index array may have wider elements than the others. Ten lines of kind 3 give
            // the offsets 40, 120, 160, 200 and 240, and the sixth stays 0 because no such array
            // is written.
            off += n * static_cast<std::uint32_t>(f == 0 ? s16 : sOther);
        }
        line.u32(0);
        for (auto o : offsets) line.u32(o);
        line.zeros(8);
        if (kind == 2) line.f64(0);
        else line.f32(0);
        auto putValue = [&](double v, std::size_t size) {
            if (size == 8) line.f64(v);
            else line.f32(static_cast<float>(v));
        };
        const double noiseLevel = 40.0;
        // The arrays follow one another whole, in the order the offsets were computed: index,
        // intensity, width, area, signal to noise. Reordering these loops would break the offsets.
        for (const auto& l : p.lines) {
            putValue(l.index, s16);
            // The manifest keeps what a reader gets back, so for 4-byte storage the value is
            // rounded to float first. The intensities are treated the same way.
            m.lineIndices.push_back(s16 == 8 ? l.index : static_cast<double>(static_cast<float>(l.index)));
        }
        for (const auto& l : p.lines) {
            putValue(l.intensity, sOther);
            m.intensities.push_back(sOther == 8 ? l.intensity : static_cast<double>(static_cast<float>(l.intensity)));
        }
        for (const auto& l : p.lines) putValue(l.width, sOther);
        for (const auto& l : p.lines) putValue(l.intensity * l.width, sOther);
        for (const auto& l : p.lines) putValue(l.intensity / noiseLevel, sOther);
        // Uses the written calibration and the rounded indices, so these m/z values carry the mass
        // error and the rounding that a reader of the files will see.
        for (double idx : m.lineIndices) m.mz.push_back(cal_.massAt(idx));
        return line.close();
    }

    /// The profile (scan) block of an MS1 spectrum: Gaussian lines summed on the index raster.
    Buf profileBlock(const SpectrumPlan& p, SpectrumManifest& m) const {
        std::vector<double> prof(kProfilePoints, 0.0);
        for (const auto& l : p.lines) {
            // Converts full width at half height to sigma. The floor of half a raster point keeps
            // very narrow lines from falling between two points.
            const double sigma = std::max(0.5, l.width / 2.3548);
            // Four sigma either side are enough, clipped to the raster: index 100 with sigma 2
            // covers points 92 to 109. Overlapping lines add up.
            const int lo = std::max(0, static_cast<int>(l.index - 4 * sigma));
            const int hi = std::min(kProfilePoints - 1, static_cast<int>(l.index + 4 * sigma) + 1);
            for (int x = lo; x <= hi; ++x) prof[x] += l.intensity * std::exp(-0.5 * std::pow((x - l.index) / sigma, 2));
        }
        std::vector<std::uint32_t> values32(kProfilePoints);
        for (int x = 0; x < kProfilePoints; ++x) values32[x] = static_cast<std::uint32_t>(std::lround(prof[x]));
        Buf scan;
        std::vector<unsigned char> data;
        // Type byte of the data; it is 0 for PlainUnsupported and 6 for the other codecs.
        std::uint8_t t22 = 6;
        std::uint32_t count = 0;
        switch (sc_.codec) {
            case Codec::Vlc: data = encodeVlc(values32, false); break;
            case Codec::Vli2: data = encodeVli2(values32); break;
            case Codec::Zlib: data = encodeZlib(values32); break;
            case Codec::None:
            case Codec::PlainUnsupported: t22 = sc_.codec == Codec::PlainUnsupported ? 0 : 6; break;
        }
        // The two codecs without an encoder leave the data empty and arrive here. The count field
        // then holds the number of values, 20000 for 80000 bytes, while encoded data gives its
        // length in bytes.
        if (data.empty()) {
            Buf plain;
            for (auto v : values32) plain.u32(v);
            data = std::move(plain.b);
            count = static_cast<std::uint32_t>(values32.size());
        } else {
            count = static_cast<std::uint32_t>(data.size());
        }
        scan.res(0x1001).zeros(12).u8(6).u8(0).u8(t22).u8(0).u32(count).zeros(16).add(data);
        // The manifest holds the rounded values before encoding, which is what decoding has to
        // yield.
        m.profile = values32;
        return scan.close();
    }

    void spectrumBlocks(std::size_t i) {
        const SpectrumPlan& p = plans_[i];
        SpectrumManifest& m = spectra_[i];
        // The condition is written before the data blocks. For a spectrum chosen to have no data
        // the function stops after it, and the zero positions tell indexSpectrum() to leave the
        // rest out.
        conditionPos_[i] = append(spectrumCondition(p));
        m.conditionOffset = conditionPos_[i];

        const bool withData = !(sc_.spectrumWithoutData && *sc_.spectrumWithoutData == p.id);
        if (!withData) return;
        linePos_[i] = append(lineBlock(p, m));
        m.lineBlockOffset = linePos_[i];
        // An array id has the array's type in the top byte and the block position in the lower 56
        // bits: type 0x10 at position 0x1000 is 0x1000000000001000.
        for (std::uint64_t t : {0x10u, 0x11u, 0x12u, 0x13u, 0x14u, 0x16u})
            m.lineArrayIds.push_back((t << 56) | linePos_[i]);

        if (!sc_.profiles || p.key.msLevel > 0) return;
        scanPos_[i] = append(profileBlock(p, m));
        m.scanBlockOffset = scanPos_[i];
        // Both profile ids point at the same block and differ in the type byte; no separate m/z
        // array is written.
        m.profileIntensityId = (std::uint64_t(0x42) << 56) | scanPos_[i];
        m.profileMzId = (std::uint64_t(0x43) << 56) | scanPos_[i];
    }

    void header() {
        // The block is appended while its index entry is built, since the entry needs the position
        // that append() returns. The compression block gets no entry.
        if (sc_.instrumentInfo) index_.push_back({0x0024, 0, append(instrumentInfo())});
        if (sc_.analysisHeader) index_.push_back({0x3001, 0, append(analysisHeader())});
        append(compressionInfo());
        // Written straight into the file, bypassing append(): a header with size 0 and 16 zero
        // bytes, not wrapped and not indexed.
        if (sc_.zeroSizeResource) mainFile_.u32(0).u16(0x0024).u16(kVersion).zeros(16);
    }

    /// Index entries of spectrum i's condition and data blocks.
    void indexSpectrum(std::size_t i) {
        index_.push_back({0x2002, plans_[i].id - 1, conditionPos_[i]});
        // Position 0 can mean "not written" because a spectrum's condition precedes its data
        // blocks, so neither of them can start the file.
        if (linePos_[i]) index_.push_back({0x1002, 0, linePos_[i]});
        if (scanPos_[i]) index_.push_back({0x1001, 0, scanPos_[i]});
    }

    void conditions() {
        std::size_t next = 0;
        if (sc_.spectrumConditionBeforeSegment && !plans_.empty()) {
            spectrumBlocks(0);
            indexSpectrum(0);
            next = 1;
        }
        // Plans are consumed in order with one running position. Each segment takes the following
        // plans that carry its number, which works because segmentOf() hands numbers out in list
        // order. A segment without spectra still gets its condition block.
        for (std::uint32_t number : sc_.segmentNumbers) {
            index_.push_back({0x2001, 0, append(segmentCondition(number))});
            for (; next < plans_.size() && plans_[next].segment == number; ++next) {
                spectrumBlocks(next);
                indexSpectrum(next);
                if (sc_.indexType9999 && next == 0) index_.push_back({0x9999, 7, 0});
            }
        }
    }

    void layOutMainFile() {
        // All four lists run parallel to plans_ and must have their size before conditions() fills
        // them by position.
        conditionPos_.assign(plans_.size(), 0);
        linePos_.assign(plans_.size(), 0);
        scanPos_.assign(plans_.size(), 0);
        spectra_.assign(plans_.size(), SpectrumManifest{});
        if (sc_.conditionsBeforeHeader) {
            conditions();
            header();
        } else {
            header();
            conditions();
        }
        // An eight-byte resource of this type closes the main file, as it does the index and the
        // extra file.
        mainFile_.u32(8).u16(0x5003).u16(kVersion);
    }

    // --- index and extra files -------------------------------------------------------

    Buf indexFile() const {
        Buf idx;
        idx.u32(8).u16(0x4001).u16(kVersion);
        idx.u32(8).u16(0x7001).u16(kVersion);
        idx.u32(8).u16(0x7002).u16(kVersion);
        for (const auto& e : index_) {
            // One record is 48 bytes: 12 of container head and 36 of entry, namely type 2, zeros
            // 10, number 4, position 8 and zeros 12.
            idx.u32(24).u16(0x5001).u16(kVersion).u32(48);
            idx.u16(e.type).zeros(10).u32(e.number).u64(e.position).zeros(12);
        }
        idx.u32(8).u16(0x5003).u16(kVersion);
        return idx;
    }

    /// Fills spectrum i's manifest from its plan; false when it gets no quick-information record.
    bool completeManifest(std::size_t i) {
        const SpectrumPlan& p = plans_[i];
        SpectrumManifest& m = spectra_[i];
        m.id = p.id;
        m.rt = p.rt;
        m.key = p.key;
        m.segment = p.segment;
        m.precursorMz = p.precursors;
        m.parentId = p.parent;
        double maxI = 0, sumI = 0;
        // Works on the intensities as lineBlock() stored them. A spectrum without data has none,
        // and its maximum and sum stay 0.
        for (double v : m.intensities) {
            maxI = std::max(maxI, v);
            sumI += v;
        }
        m.maxIntensity = static_cast<float>(maxI);
        m.sumIntensity = static_cast<float>(sumI);
        // The range is given in raster indices, not in m/z, and converted with the true
        // calibration that places the lines.
        m.acqRangeLower = static_cast<float>(true_.indexOf(mzLow_));
        m.acqRangeUpper = static_cast<float>(true_.indexOf(mzHigh_));
        // These two options alter spectrum 1 alone. When both are set, the equal range wins
        // because it is assigned last.
        if (sc_.unroundableRange && p.id == 1) m.acqRangeUpper = 1e9f;
        if (sc_.equalAcqRange && p.id == 1)
            m.acqRangeLower = m.acqRangeUpper = static_cast<float>(true_.indexOf(500.0));
        return !(sc_.spectrumWithoutQuickInfo && *sc_.spectrumWithoutQuickInfo == p.id);
    }

    void quickInfoRecord(Buf& xtr, const SpectrumPlan& p, const SpectrumManifest& m) const {
        const double tickSeconds = sc_.timeBaseMicroseconds * 1e-6;
        const std::uint8_t msLevel = p.key.msLevel;
        const std::uint16_t massOffset = msLevel ? 60 : 0;
        // The precursors take 4 bytes each from offset 60 on, so the calibration doubles start at
        // 60 for MS1 and at 64 for MS/MS. This equates the level with the number of precursors,
        // which holds for the plans made here.
        const std::uint16_t calOffset = static_cast<std::uint16_t>(60 + 4 * msLevel);
        const auto blob = calibrationBlob(cal_, 1, nullptr);
        // The first four bytes of the 44-byte blob stand in front of offset 60 and are taken off
        // again: 60 + 40 = 100 bytes for MS1, 104 for MS/MS.
        const std::uint16_t bodySize = static_cast<std::uint16_t>(calOffset + blob.size() - 4);
        Buf body;
        body.u16(bodySize).u16(massOffset).u16(calOffset).zeros(2);
        // Time is stored in whole ticks of the time base: at 100 microseconds, 2.5 s becomes
        // 25000. The manifest keeps the unrounded time.
        body.u64(static_cast<std::uint64_t>(std::llround(p.rt / tickSeconds))).zeros(4).u32(p.id).zeros(4);
        body.f32(m.acqRangeLower).f32(m.acqRangeUpper).zeros(4).f32(m.maxIntensity).f32(m.sumIntensity);
        body.u8(p.key.polarity).u8(p.key.acquisitionMode).u8(msLevel).u8(p.key.scanMode).zeros(4);
        body.b.insert(body.b.end(), blob.begin(), blob.begin() + 4);  // the two calibration words
        for (double mz : p.precursors) body.f32(static_cast<float>(mz));
        body.b.insert(body.b.end(), blob.begin() + 4, blob.end());
        // Container head 12, the 12 bytes before the body and 12 trailing zeros: 136 in all for an
        // MS1 record.
        const std::uint32_t total = static_cast<std::uint32_t>(24 + 12 + body.size());
        xtr.u32(24).u16(0x5001).u16(kVersion).u32(total);
        xtr.zeros(4).u16(12).zeros(6).add(body).zeros(12);
    }

    Buf extraFile() {
        Buf xtr;
        xtr.u32(8).u16(0x7003).u16(kVersion);
        xtr.u32(8).u16(0x7004).u16(kVersion);
        for (std::size_t i = 0; i < plans_.size(); ++i)
            if (completeManifest(i)) quickInfoRecord(xtr, plans_[i], spectra_[i]);
        xtr.u32(8).u16(0x5003).u16(kVersion);
        return xtr;
    }

    // --- writing ------------------------------------------------------------------

    void writeFiles(Buf idx, Buf xtr) {
        std::filesystem::create_directories(dir_);
        std::vector<unsigned char>* files[3] = {&mainFile_.b, &idx.b, &xtr.b};
        if (sc_.truncate) {
            // File numbers outside 0 to 2 are clamped to the nearest one, and cutting more bytes
            // than there are leaves an empty file.
            auto& f = *files[std::clamp(sc_.truncate->file, 0, 2)];
            f.resize(f.size() > sc_.truncate->bytes ? f.size() - sc_.truncate->bytes : 0);
        }
        writeFile(dir_ / "analysis.ruv", mainFile_.b);
        writeFile(dir_ / "analysis.ruv_idx", idx.b);
        writeFile(dir_ / "analysis.ruv_xtr", xtr.b);
    }

    std::filesystem::path truthPath() const {
        std::string stem = dir_.filename().string();
        // A directory given with a trailing separator has an empty filename, so the name is taken
        // from its parent path.
        if (stem.empty()) stem = dir_.parent_path().filename().string();
        // Drops the extension, so that out/run.d yields out/run.truth.tsv. A name that is nothing
        // but the extension is kept.
        if (stem.size() > 2 && stem.substr(stem.size() - 2) == ".d") stem.resize(stem.size() - 2);
        return dir_.parent_path() / (stem + ".truth.tsv");
    }

    /// Isotope peaks whose height at the compound's apex reaches 10 times the noise floor
    /// (the mean noise-line intensity, 150; 1 without noise).
    int isotopes(const Compound& comp) const {
        const double floor = sc_.noise ? 150.0 : 1.0;
        const double mono = (comp.mass + comp.charge * kProton) / std::abs(comp.charge);
        const auto pattern = isotopePattern(comp.mass);
        int n = 0;
        for (std::size_t k = 0; k < pattern.size(); ++k) {
            const double mz = mono + k * kIsotopeSpacing / std::abs(comp.charge);
            // With noise the threshold is 1500. A compound of mass 1800 and intensity 10000 has
            // peaks of 10000, 10000, 5000, 1667 and 417, so four are counted.
            if (mz >= mzLow_ && mz <= mzHigh_ && comp.intensity * pattern[k] >= 10.0 * floor) ++n;
        }
        return n;
    }

    /// A given truth that already is the truth file beside the set (however spelt) is the user's
    /// input: it is left as it is, never removed or written over.
    void copyReplayTruth() const {
        const auto truth = truthPath();
        // The error-code overload yields false instead of throwing when one of the paths does not
        // exist, as on a first run.
        std::error_code notComparable;
        if (sc_.replayTruth && std::filesystem::equivalent(*sc_.replayTruth, truth, notComparable)) return;
        // Removes the truth of an earlier run, which would not belong to the new files. It is also
        // needed for the copy, since copy_file without options fails on an existing target.
        std::filesystem::remove(truth);
        if (sc_.replayTruth) std::filesystem::copy_file(*sc_.replayTruth, truth);
    }

    void writeTruth() const {
        const auto truth = truthPath();
        std::ostringstream t;
        // Ten digits keep an m/z exact well below the ppm level. The intensity column is the
        // summed truth over the run, not the height at the apex.
        t << "mz\tcharge\tmass\trt\tintensity\tisotopes\n" << std::setprecision(10);
        for (std::size_t c = 0; c < manifest_.compounds.size(); ++c) {
            const Compound& comp = manifest_.compounds[c];
            t << (comp.mass + comp.charge * kProton) / std::abs(comp.charge) << '\t' << comp.charge << '\t' << comp.mass
              << '\t' << comp.rtApex << '\t' << manifest_.truthIntensity[c] << '\t' << isotopes(comp) << '\n';
        }
        const std::string text = t.str();
        writeFile(truth, std::vector<unsigned char>(text.begin(), text.end()));
    }

    const Scenario& sc_;
    std::filesystem::path dir_;
    // Main random stream. The same seed gives the same files only while the order of draws stays
    // the same, so an added draw changes everything after it.
    std::mt19937_64 rng_;
    std::uniform_real_distribution<double> uni_{0.0, 1.0};
    std::normal_distribution<double> gauss_{0.0, 1.0};
    // The realistic-noise options draw from streams of their own: the main stream, and so the
    // files without them, stay as they are.
    std::mt19937_64 backgroundRng_{sc_.seed ^ 0xB4C6A0E1D2F30517ull};
    std::mt19937_64 countingRng_{sc_.seed ^ 0x6C8E9CF570932BD5ull};
    std::mt19937_64 isotopeRng_{sc_.seed ^ 0x2545F4914F6CDD1Dull};
    const Calibration true_;  // places the lines
    const Calibration cal_;   // is written to the files
    const double mzLow_, mzHigh_;
    const double rtEnd_;
    const bool ftms_;

    struct Background {
        double mz = 0;  // of the monoisotope, charge 1
        double rtBegin = 0, rtEnd = 0;
        double level = 0;  // mean height of the most abundant isotope
    };
    // Without --counting-noise, background ions still vary as counts of this many intensity
    // units each (20 to 400 counts: a steady ion's spectrum-to-spectrum variation).
    static constexpr double kBackgroundGain = 50.0;

    Manifest manifest_;
    std::vector<Background> background_;
    std::vector<std::vector<double>> isotopeOffsets_;  // per compound and isotope, s
    std::vector<SpectrumPlan> plans_;
    // Ids are consecutive from 1 in planning order. The index stores id - 1, and several options
    // pick the first planned spectrum by id 1.
    std::uint32_t nextId_ = 1;
    std::uint64_t msmsWritten_ = 0;
    std::vector<VariableDesc> descs_;
    Buf mainFile_;
    // Filled as blocks are appended, so entries keep that order.
    std::vector<IndexEntry> index_;
    std::map<std::uint16_t, bool> versionSpoiled_;
    std::vector<std::uint64_t> conditionPos_, linePos_, scanPos_;
    // Parallel to plans_: the layout fills in positions and stored arrays, and completeManifest()
    // adds the rest.
    std::vector<SpectrumManifest> spectra_;
};

}  // namespace

namespace {

/// The fields of one tab-separated line (views into `line`).
void splitTabs(std::string_view line, std::vector<std::string_view>& fields) {
    // Yields at least one field, and empty ones between adjacent tabs. The views become invalid
    // once the line is changed, so callers have to finish with them before reading the next one.
    fields.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
}

bool toDouble(std::string_view text, double& value) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars does not accept a leading plus sign.
    if (first != last && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, value);
    // The whole field must be consumed, so "12abc" is refused, as are empty fields, infinities and
    // NaN. Parsing does not depend on the locale.
    return ec == std::errc() && end == last && first != last && std::isfinite(value);
}

}  // namespace

std::vector<ReplaySpectrum> readPeakList(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::invalid_argument("cannot read peak list " + file.string());
    std::string line;
    if (!std::getline(in, line)) throw std::invalid_argument("peak list " + file.string() + " is empty");
    // Lets files with CR LF line ends pass; otherwise the last column name would not match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string_view> fields;
    splitTabs(line, fields);
    std::size_t column[3];
    const char* names[3] = {"rt", "mz", "intensity"};
    // Columns are found by name, so they may stand in any order with others among them.
    for (int c = 0; c < 3; ++c) {
        const auto it = std::find(fields.begin(), fields.end(), names[c]);
        if (it == fields.end())
            throw std::invalid_argument("peak list " + file.string() + ": no column \"" + names[c] +
                                        "\" in its header");
        column[c] = static_cast<std::size_t>(it - fields.begin());
    }
    // A row must reach the rightmost wanted column: positions 0, 2 and 5 need six fields.
    const std::size_t needed = *std::max_element(column, column + 3) + 1;
    std::vector<ReplaySpectrum> spectra;
    std::uint64_t lineNumber = 1;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        splitTabs(line, fields);
        double v[3];
        for (int c = 0; c < 3; ++c) {
            if (fields.size() < needed || !toDouble(fields[column[c]], v[c]))
                throw std::invalid_argument("peak list " + file.string() + " line " + std::to_string(lineNumber) +
                                            ": " + (fields.size() < needed ? "missing" : "non-numeric") + " field \"" +
                                            names[c] + "\"");
        }
        // Neighbouring rows with exactly equal times form one spectrum. A smaller time is an
        // error, so a spectrum cannot be split over the file.
        if (spectra.empty() || v[0] != spectra.back().rt) {
            if (!spectra.empty() && v[0] < spectra.back().rt)
                throw std::invalid_argument("peak list " + file.string() + " line " + std::to_string(lineNumber) +
                                            ": retention times must ascend");
            spectra.push_back({v[0], {}, {}});
        }
        // Zero intensity is accepted, zero m/z is not.
        if (!(v[1] > 0) || v[2] < 0)
            throw std::invalid_argument("peak list " + file.string() + " line " + std::to_string(lineNumber) +
                                        ": m/z must be positive and intensity not negative");
        // Same test as in validate(), made here as well so that the message can name the line.
        if (!insideAcquisitionRange(v[1]))
            throw std::invalid_argument("peak list " + file.string() + " line " + std::to_string(lineNumber) + ": " +
                                        outsideRangeText(v[1]));
        spectra.back().mz.push_back(v[1]);
        spectra.back().intensity.push_back(v[2]);
    }
    if (spectra.empty()) throw std::invalid_argument("peak list " + file.string() + " holds no peak");
    return spectra;
}

Manifest generate(const Scenario& sc, const std::filesystem::path& dir) {
    // Comes first, so a refused scenario leaves the disk untouched.
    validate(sc);
    return Generator(sc, dir).run();
}

}  // namespace ruvsynth
