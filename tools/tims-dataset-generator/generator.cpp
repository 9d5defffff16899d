/*
 * Writes a synthetic ion-mobility acquisition: a directory with a binary frame file and an SQLite
 * database, and tab-separated tables of what was put into it. The options are checked and the axes
 * derived first, then the compounds are drawn, and each frame is rendered, encoded and appended to
 * the frame file in time order. The records gathered on the way in the shared Dataset fill the
 * database and the tables at the end, so the frames must be complete before either is written.
 * Random numbers come from streams seeded by the options' seed, so the order of the calls shapes
 * the data.
 */
#include "timsgen/generator.hpp"

#include <lzf.h>
#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace timsgen {
namespace {

namespace fs = std::filesystem;

// Mass added per charge, in Da: an ion's m/z is (mass + charge * kProton) / charge.
constexpr double kProton = 1.007276466812;
// Mass step between neighbouring isotopes in Da. On the m/z axis it is divided by the charge, so
// charge 2 gives a spacing of about 0.5017.
constexpr double kIsotopeSpacing = 1.0033548378;

// ---------------------------------------------------------------- SQLite ----

class Db {
public:
    /// Opens an existing database, or creates it when `create` is set.
    Db(const std::string& path, bool create) {
        // Without the create flag a missing file is an error; SQLite does not leave an empty
        // database behind.
        const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            // A failed open usually still yields a handle, which owns the message and has to be
            // closed. The text is therefore copied before the close, and the close is done here
            // because the destructor does not run when a constructor throws.
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw std::runtime_error("cannot open " + path + ": " + msg);
        }
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Runs one or more statements separated by semicolons and stops at the first that fails.
    // SQLite allocates the error text, so it is copied into the exception's message and then
    // freed.
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error("SQL failed: " + msg + " in: " + sql);
        }
    }
    sqlite3* handle() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// A prepared statement reused for many rows: bind the parameters, counted from 1, then call run,
// then start over with the next row. It must be destroyed before its Db, because sqlite3_close
// refuses to close a connection that still has open statements.
class Stmt {
public:
    Stmt(Db& db, const std::string& sql) : db_(db.handle()) {
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(db_) + " in: " + sql);
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Stmt& bind(int i, int v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Stmt& bind(int i, unsigned v) {
        // Widened to 64 bits, so values above 2^31 - 1 stay positive.
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Stmt& bind(int i, double v) {
        sqlite3_bind_double(st_, i, v);
        return *this;
    }
    Stmt& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite take its own copy at once. Callers bind temporaries, such
        // as the one-letter polarity in writeFramesTable, that are gone before run is called.
        sqlite3_bind_text(st_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bindNull(int i) {
        sqlite3_bind_null(st_, i);
        return *this;
    }
    void run() {
        // Anything but SQLITE_DONE throws, including a returned row, so this suits statements
        // without results only.
        if (sqlite3_step(st_) != SQLITE_DONE)
            throw std::runtime_error(std::string("insert failed: ") + sqlite3_errmsg(db_));
        // The reset must come before the next bind, which SQLite rejects on a statement that has
        // been stepped. Clearing the bindings makes a parameter that is forgotten for the next row
        // NULL instead of repeating the old value.
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

// ------------------------------------------------------------- encoding ----

void putU32(std::vector<unsigned char>& out, std::uint32_t v) {
    // Least significant byte first, whatever the host's byte order: 0x01020304 is appended as 04
    // 03 02 01.
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<unsigned char>(v >> (8 * b)));
}

// Overwrites four bytes that must already exist, in the same byte order as putU32. The encoders
// use it to fill in or alter header fields once the data behind them is in place.
void setU32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out[at + b] = static_cast<unsigned char>(v >> (8 * b));
}

std::vector<unsigned char> lzfCompress(const std::vector<std::int32_t>& words) {
    const auto inLen = static_cast<unsigned>(words.size() * 4);
    // Data that does not compress grows a little, and lzf_compress returns 0 when the result does
    // not fit. The slack covers that even for tiny inputs: 16 bytes of words get a buffer of 16 +
    // 1 + 64 + 16 = 97.
    std::vector<unsigned char> out(inLen + inLen / 16 + 64 + 16);
    const unsigned n = lzf_compress(words.data(), inLen, out.data(), static_cast<unsigned>(out.size()));
    if (n == 0) throw std::runtime_error("lzf_compress failed");
    out.resize(n);
    return out;
}

/// Type 1 scan words: a negative word skips bins, a non-negative word is the
/// intensity of the current bin.
std::vector<std::int32_t> rleWords(const std::vector<Pair>& scan) {
    std::vector<std::int32_t> w;
    std::int64_t cur = 0;
    for (const auto& [idx, val] : scan) {
        // The pairs must be sorted by bin without repeats, which addNoise provides. Peaks (3, 50),
        // (4, 7), (9, 2) become -3, 50, 7, -4, 2: after each peak the current bin has already
        // moved on by one, so neighbouring bins need no skip word.
        const std::int64_t gap = static_cast<std::int64_t>(idx) - cur;
        if (gap > 0) w.push_back(static_cast<std::int32_t>(-gap));
        w.push_back(static_cast<std::int32_t>(val));
        cur = static_cast<std::int64_t>(idx) + 1;
    }
    return w;
}

// Block layout: a first word, the scan count, n + 1 offsets counted from the start of the block,
// then one LZF stream per scan that has peaks. Scan s lies between offsets s and s + 1. With 4
// scans the table takes 20 bytes after the 8-byte header, so the first stream starts at 28.
std::vector<unsigned char> encodeType1(const std::vector<std::vector<Pair>>& scans, Corruption corruption) {
    const auto n = static_cast<std::uint32_t>(scans.size());
    std::vector<unsigned char> block;
    putU32(block, 0x31534D54u);  // first word: not interpreted by readers
    putU32(block, corruption == Corruption::Type1TooManyScans ? 131073u : n);
    const std::size_t table = block.size();
    // Placeholders: the offsets are known only after the streams have been compressed, and are
    // written over these zeros at the end.
    for (std::uint32_t i = 0; i <= n; ++i) putU32(block, 0);
    std::vector<std::uint32_t> offsets(n + 1);
    for (std::uint32_t s = 0; s < n; ++s) {
        // Recorded before the check for an empty scan, so a scan without peaks gets the same
        // offset as the one after it, which means a length of zero.
        offsets[s] = static_cast<std::uint32_t>(block.size());
        if (scans[s].empty()) continue;
        std::vector<unsigned char> bytes = lzfCompress(rleWords(scans[s]));
        if (corruption == Corruption::CorruptLzf && s == 0) {
            // A back reference before the start of the output.
            std::fill(bytes.begin(), bytes.end(), static_cast<unsigned char>(0xE0));
        }
        block.insert(block.end(), bytes.begin(), bytes.end());
    }
    // The extra entry marks the end of the last scan.
    offsets[n] = static_cast<std::uint32_t>(block.size());
    if (corruption == Corruption::Type1DecreasingOffsets && n >= 3) {
        // Scan 1 now starts 8 bytes behind the point where it ends.
        offsets[1] = offsets[2] + 8;
    }
    // Only the end of the last scan moves; the block itself keeps its length.
    if (corruption == Corruption::Type1OffsetsPastFile) offsets[n] = offsets[n] + 50000000u;
    for (std::uint32_t i = 0; i <= n; ++i) setU32(block, table + 4 * i, offsets[i]);
    return block;
}

// Block layout: its size in bytes, the scan count, then one zstd frame holding all words split
// into byte planes. The words are a header of n entries followed by two words per peak, scan after
// scan.
std::vector<unsigned char> encodeType2(const std::vector<std::vector<Pair>>& scans, Corruption corruption) {
    const auto n = static_cast<std::uint32_t>(scans.size());
    std::vector<std::uint32_t> words(n, 0);
    std::size_t total = n;
    for (const auto& s : scans) total += 2 * s.size();
    words.reserve(total + 1);
    for (std::uint32_t s = 0; s < n; ++s) {
        // Word 0 holds the scan count and word s the number of words of scan s - 1, so the last
        // scan's length is not stored and follows from the total. Scans with 2, 0 and 1 peaks give
        // 3, 4, 0 among 9 words, which leaves 9 - 3 - 4 - 0 = 2 for the last.
        words[s] = s == 0 ? n : static_cast<std::uint32_t>(2 * scans[s - 1].size());
    }
    for (const auto& scan : scans) {
        std::uint32_t pos = 0;
        for (const auto& [idx, val] : scan) {
            // The step counts from one past the previous peak and is at least 1 for sorted,
            // distinct bins. Peaks at bins 3, 4 and 9 give steps 4, 1 and 5.
            words.push_back(idx + 1 - pos);
            words.push_back(val);
            pos = idx + 1;
        }
    }
    // Word 1 is the length of scan 0, which now reaches far beyond the words present.
    if (corruption == Corruption::Type2ScanIndexPastData && n >= 2) words[1] += 1000000u;
    if (corruption == Corruption::Type2OddWordCount && n >= 2) {
        // Scan 0 gets one word of scan 1: both have an odd number of words.
        words[1] += 1;
    }
    bool allEmpty = total == n;
    std::vector<unsigned char> block;
    // A frame without peaks is just the 8-byte header, with no zstd frame behind it. When a
    // corruption is asked for, the full block is built even so.
    if (allEmpty && corruption == Corruption::None) {
        putU32(block, 8);
        putU32(block, n);
        return block;
    }
    const std::size_t w = words.size();
    std::vector<unsigned char> planes(4 * w);
    // Byte k of word j goes to k * w + j, so all lowest bytes come first and all highest bytes
    // last. With 9 words, byte 1 of word 2 lands at 11. The upper planes are mostly zeros for
    // small values, which compresses well.
    for (std::size_t j = 0; j < w; ++j)
        for (int k = 0; k < 4; ++k) planes[k * w + j] = static_cast<unsigned char>(words[j] >> (8 * k));
    std::vector<unsigned char> z(ZSTD_compressBound(planes.size()));
    const std::size_t zn = ZSTD_compress(z.data(), z.size(), planes.data(), planes.size(), 1);
    if (ZSTD_isError(zn)) throw std::runtime_error(std::string("ZSTD_compress: ") + ZSTD_getErrorName(zn));
    z.resize(zn);
    if (corruption == Corruption::Type2HugeContentSize) {
        // Frame header: magic, single segment with an 8-byte content size of
        // 2^31, then one empty last raw block.
        z = {0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0x01, 0x00, 0x00};
    }
    if (corruption == Corruption::CorruptZstd) {
        // The first 8 bytes stay, so the frame still begins with zstd's magic number and the
        // damage lies behind it.
        for (std::size_t i = std::min<std::size_t>(zn, 8); i < zn; ++i) z[i] = 0xFF;
    }
    // The stored size includes the 8 header bytes themselves.
    putU32(block, static_cast<std::uint32_t>(8 + z.size()));
    putU32(block, n);
    block.insert(block.end(), z.begin(), z.end());
    // The two size corruptions change the finished header only; the bytes written to the file stay
    // as they are.
    if (corruption == Corruption::Type2SizeBelow8) setU32(block, 0, 4);
    if (corruption == Corruption::Type2SizePastFile)
        setU32(block, 0, static_cast<std::uint32_t>(8 + z.size() + 100000000u));
    return block;
}

// ------------------------------------------------------------- the model ----

struct Fragment {
    double mz;
    // Factor on half the precursor's height, see msmsFrame.
    double rel;
};

// The three iso vectors run in parallel: index k is the same isotope in each. Index 0 is the
// monoisotope, because even at the largest mass, 4000, it keeps about 0.405 of the strongest
// isotope's abundance and so passes the 0.05 cut.
struct Compound {
    CompoundRecord rec;
    std::vector<double> isoMz;
    std::vector<double> isoAbundance;  // relative to the most abundant
    std::vector<Fragment> fragments;
    std::vector<double> isoRtOffset;  // per isotope: its apex off the compound's, s
};

// Scaled to height 1 at mu, not to area 1, so it can be multiplied directly onto an apex
// intensity. At 2 sigma it is about 0.135 and at 4 sigma about 0.0003, where callers cut it off.
// sigma must not be 0.
double gauss(double x, double mu, double sigma) {
    const double d = (x - mu) / sigma;
    return std::exp(-0.5 * d * d);
}

// The centre bin gets the full intensity and each neighbour 35 % on top, so a peak sums to about
// 1.7 times its nominal intensity.
const double kBinWeights[3] = {0.35, 1.0, 0.35};

// Draws the compounds and renders the scans of a frame for a given time. makeCompounds comes
// first; afterwards the order of compounds_ must not change, since FrameWriter and the precursor
// records refer to compounds by index. Rendering also draws noise and adds to the compounds'
// totals, so each frame is to be rendered once and in order. The options and the dataset are held
// by reference and must outlive the object.
class Builder {
public:
    Builder(const Options& o, Dataset& ds) : o_(o), ds_(ds), rnd_(o.seed), placement_(ds.mz) {}

    void makeCompounds() {
        const double duration = o_.minutes * 60.0;
        const double mzLow = 150.0, mzHigh = 1600.0;
        for (unsigned i = 0; i < o_.compounds; ++i) {
            Compound c;
            auto& r = c.rec;
            r.charge = 1 + static_cast<int>(rnd_.below(4));
            // Only the mass is drawn again, the charge stays. Charge 1 thus ends up with masses to
            // about 1599, and charge 4 with masses from about 596.
            do {
                r.mass = rnd_.uniform(300.0, 4000.0);
                r.mz = (r.mass + r.charge * kProton) / r.charge;
            } while (r.mz < mzLow || r.mz > mzHigh);
            r.rtSigma = rnd_.uniform(2.0, 5.0);
            r.rtApex = rnd_.uniform(0.05 * duration, 0.95 * duration);
            r.scanSigma = rnd_.uniform(1.5, 3.5);
            r.scanApex = rnd_.uniform(0.1 * o_.numScans, 0.9 * o_.numScans);
            r.oneOverK0 = ds_.mobility.scanToOneOverK0(r.scanApex);
            // Uniform in the logarithm, so an apex between 200 and 2000 is as likely as one
            // between 2000 and 20000.
            r.apexIntensity = std::exp(rnd_.uniform(std::log(200.0), std::log(20000.0)));
            // Averagine-like isotopes: Poisson with a mean growing with the mass.
            const double lambda = r.mass / 1800.0;
            std::vector<double> p;
            // Each term follows from the one before: p(k + 1) = p(k) * lambda / (k + 1). At mass
            // 1800 lambda is 1, and relative to the largest the terms are 1, 1, 0.5, 0.167 and
            // 0.042; the first four pass the 5 % cut.
            double pk = std::exp(-lambda);
            for (int k = 0; k < 8; ++k) {
                p.push_back(pk);
                pk *= lambda / (k + 1);
            }
            const double pmax = *std::max_element(p.begin(), p.end());
            for (int k = 0; k < 8; ++k) {
                if (p[k] / pmax < 0.05) {
                    // Once the terms fall, no later one can reach the cut again, so the loop ends
                    // there.
                    if (k > 0 && p[k] < p[k - 1]) break;
                    continue;
                }
                c.isoMz.push_back(r.mz + k * kIsotopeSpacing / r.charge);
                c.isoAbundance.push_back(p[k] / pmax);
            }
            // Counts the isotopes that stand out from the noise at the apex. With a noise floor of
            // 10.5 the limit is 105, so a compound of apex 200 counts isotopes from a relative
            // abundance of 0.525 on.
            r.isotopes = static_cast<int>(std::count_if(c.isoAbundance.begin(), c.isoAbundance.end(), [&](double a) {
                return r.apexIntensity * a >= 10.0 * noiseFloor();
            }));
            // Three to six fragments, each below the precursor's own m/z.
            const int nf = 3 + static_cast<int>(rnd_.below(4));
            for (int f = 0; f < nf; ++f) c.fragments.push_back({rnd_.uniform(110.0, r.mz), rnd_.uniform(0.1, 1.0)});
            compounds_.push_back(std::move(c));
        }
        // activeAt does a binary search on the apex time and depends on this order. From here on
        // an index into compounds_ identifies a compound.
        std::stable_sort(compounds_.begin(), compounds_.end(),
                         [](const Compound& a, const Compound& b) { return a.rec.rtApex < b.rec.rtApex; });
        for (auto& c : compounds_) {
            maxRtSigma_ = std::max(maxRtSigma_, c.rec.rtSigma);
            c.isoRtOffset.assign(c.isoMz.size(), 0.0);
            // These draws come from isotopeRnd_, so switching the option on leaves the draws of
            // rnd_ unchanged. The loop starts at 1: the monoisotope keeps its compound's apex.
            if (o_.isotopeRtOffset > 0.0)
                for (std::size_t k = 1; k < c.isoMz.size(); ++k)
                    c.isoRtOffset[k] = isotopeRnd_.uniform(-o_.isotopeRtOffset, o_.isotopeRtOffset);
        }
        // An isotope elutes at most this far from its compound's window.
        maxRtSigma_ += o_.isotopeRtOffset / 4.0;
        makeBackgroundIons();
    }

    /// Background ions: a fixed m/z and mobility over most of the run at a steady level that
    /// varies from frame to frame (about 30 %) and by counting noise; not compounds, so the truth
    /// leaves them out and no precursor picks them.
    void makeBackgroundIons() {
        const double duration = o_.minutes * 60.0;
        for (unsigned i = 0; i < o_.backgroundIons; ++i) {
            Background b;
            b.mz = backgroundRnd_.uniform(150.0, 1200.0);
            // The ion is present for 60 to 100 % of the run, and its start is drawn so that it
            // ends within the run. In a run of 600 s a factor of 0.7 gives 420 s, starting
            // somewhere between 0 and 180 s.
            const double span = backgroundRnd_.uniform(0.6, 1.0) * duration;
            b.rtBegin = backgroundRnd_.uniform(0.0, duration - span);
            b.rtEnd = b.rtBegin + span;
            b.scanApex = backgroundRnd_.uniform(0.1 * o_.numScans, 0.9 * o_.numScans);
            b.scanSigma = backgroundRnd_.uniform(1.5, 3.5);
            b.level = std::exp(backgroundRnd_.uniform(std::log(300.0), std::log(3000.0)));
            const double lambda = (b.mz - kProton) / 1800.0;
            double pk = std::exp(-lambda), pmax = 0.0;
            std::vector<double> p;
            for (int k = 0; k < 4; ++k) {
                p.push_back(pk);
                pmax = std::max(pmax, pk);
                pk *= lambda / (k + 1);
            }
            // With m/z at most 1200 lambda stays below 0.67, so the terms fall from the first one
            // on and the cut removes only the tail. The index in abundance therefore remains the
            // isotope number, which addBackground uses to place the peak.
            for (double x : p)
                if (x / pmax >= 0.05) b.abundance.push_back(x / pmax);
            background_.push_back(std::move(b));
        }
    }

    void addBackground(std::vector<std::vector<Pair>>& scans, double t) {
        for (const auto& b : background_) {
            if (t < b.rtBegin || t > b.rtEnd) continue;
            // One factor per ion and frame, shared by its scans and isotopes, so the whole ion
            // goes up and down together. One standard deviation is a factor of about 1.35 up or
            // 0.74 down.
            const double level = b.level * std::exp(0.3 * countingRnd_.normal());
            const int s0 = std::max(0, static_cast<int>(std::floor(b.scanApex - 4 * b.scanSigma)));
            const int s1 =
                std::min(static_cast<int>(o_.numScans) - 1, static_cast<int>(std::ceil(b.scanApex + 4 * b.scanSigma)));
            // Background ions have charge 1, hence the undivided isotope spacing. They get
            // counting noise with a gain of 1 even when the option is off, and pass no total,
            // because they belong to no compound.
            for (int s = s0; s <= s1; ++s)
                for (std::size_t k = 0; k < b.abundance.size(); ++k)
                    addNoisyPeak(scans, static_cast<unsigned>(s), b.mz + k * kIsotopeSpacing,
                                 level * b.abundance[k] * gauss(s, b.scanApex, b.scanSigma), nullptr,
                                 o_.countingGain > 0.0 ? o_.countingGain : 1.0);
        }
    }

    /// A Poisson count of mean `mean` (Knuth's product of uniforms for small means, a rounded
    /// normal above 30), so that the counts are the same on every platform.
    std::uint64_t poisson(double mean) {
        // Written as a negation so that NaN gives 0 as well.
        if (!(mean > 0.0)) return 0;
        // The normal value is rounded to the nearest integer and cut at 0, because a count cannot
        // be negative.
        if (mean > 30.0)
            return static_cast<std::uint64_t>(
                std::max(0.0, std::floor(mean + std::sqrt(mean) * countingRnd_.normal() + 0.5)));
        const double limit = std::exp(-mean);
        std::uint64_t k = 0;
        // Counts the uniforms that can be multiplied before the product falls to exp(-mean). For a
        // mean of 1 the limit is 0.368; draws of 0.8, 0.6 and 0.5 give products 0.8, 0.48 and
        // 0.24, so the count is 2.
        for (double prod = countingRnd_.uniform(); prod > limit; prod *= countingRnd_.uniform()) ++k;
        return k;
    }

    /// addPeak with the m/z scatter and, for gain > 0, the counting noise asked for.
    void addNoisyPeak(std::vector<std::vector<Pair>>& scans, unsigned scan, double mz, double height,
                      std::uint64_t* total, double gain) {
        // The scatter is drawn anew for each call, so the same isotope lands at a slightly
        // different m/z in every scan.
        if (o_.mzScatterPpm > 0.0) mz *= 1.0 + o_.mzScatterPpm * 1e-6 * countingRnd_.normal();
        // height / gain is the expected number of ions, and the count drawn is scaled back by the
        // gain. A height of 50 at gain 10 has a mean of 5 ions and comes out as a multiple of 10.
        // A count of 0 drops the peak.
        if (gain > 0.0) height = gain * static_cast<double>(poisson(height / gain));
        if (height > 0.0) addPeak(scans, scan, mz, height, total);
    }

    /// The mean intensity of a noise peak, 1 + (0 .. 19) (1 when no noise peak can be drawn).
    double noiseFloor() const { return static_cast<unsigned>(2.0 * o_.noisePerScan) > 0 ? 10.5 : 1.0; }

    /// The twelve calibrant ions: sodium formate clusters Na(HCOONa)n+ for even n from
    /// 2 to 24, flat over a window of twelve MS1 frames; clusters 6, 12 and 18 carry a CCS.
    void makeCalibrants(std::int64_t numMs1) {
        constexpr double kNa = 22.9897692820, kH = 1.00782503223, kC = 12.0, kO = 15.99491461957;
        constexpr double kElectron = 0.000548579909;
        const std::map<int, double> ccs = {{6, 155.0}, {12, 193.4}, {18, 226.8}};
        if (numMs1 < 12) throw std::invalid_argument("calibrants need at least 12 MS1 frames");
        const std::int64_t first = numMs1 / 10;
        // Frame i is taken at (i + 0.5) periods, so the window from first + 0.25 to first + 11.75
        // encloses exactly the times of frames first to first + 11, with a quarter period to spare
        // at either end. With 100 MS1 frames these are frames 10 to 21, counted from 0.
        const double rtStart = (static_cast<double>(first) + 0.25) * o_.framePeriod;
        const double rtEnd = (static_cast<double>(first + 11) + 0.75) * o_.framePeriod;
        for (int i = 0; i < 12; ++i) {
            const int n = 2 + 2 * i;
            CalibrantRecord c;
            c.name = "sodium_formate_" + std::to_string(n);
            // n formate units plus one more sodium, less the electron that is missing from the
            // positive ion. For n = 2 this is about 158.964.
            c.mz = n * (kNa + kC + kH + 2 * kO) + kNa - kElectron;
            c.rtStart = rtStart;
            c.rtEnd = rtEnd;
            // Each cluster is 1.3 times as strong as the one before, from 2000 to about 35800.
            c.intensity = 2000.0 * std::pow(1.3, i);
            c.scanSigma = 3.0;
            const auto withCcs = ccs.find(n);
            if (withCcs != ccs.end()) {
                // With a known cross section the mobility follows from it and the scan from the
                // mobility. The other clusters go the opposite way below, from a chosen scan to
                // its mobility.
                c.ccs = withCcs->second;
                c.oneOverK0 = oneOverK0FromCcs(c.ccs, c.mz, c.charge);
                c.scan = ds_.mobility.oneOverK0ToScan(c.oneOverK0, o_.numScans);
                if (!std::isfinite(c.scan)) throw std::invalid_argument("a calibrant's 1/K0 lies outside the scans");
            } else {
                // Spreads the scan positions evenly over the ramp, from 15 % of the scans for i =
                // 0 to 85 % for i = 11.
                c.scan = o_.numScans * (0.15 + 0.7 * i / 11.0);
                c.oneOverK0 = ds_.mobility.scanToOneOverK0(c.scan);
            }
            ds_.calibrants.push_back(c);
        }
    }

    void addCalibrants(std::vector<std::vector<Pair>>& scans, double t) {
        for (const auto& c : ds_.calibrants) {
            // Inside the window the height does not depend on t: a calibrant has no elution
            // profile, only a mobility profile.
            if (t < c.rtStart || t > c.rtEnd) continue;
            const int s0 = std::max(0, static_cast<int>(std::floor(c.scan - 4 * c.scanSigma)));
            const int s1 =
                std::min(static_cast<int>(o_.numScans) - 1, static_cast<int>(std::ceil(c.scan + 4 * c.scanSigma)));
            for (int s = s0; s <= s1; ++s)
                addPeak(scans, static_cast<unsigned>(s), c.mz, c.intensity * gauss(s, c.scan, c.scanSigma), nullptr);
        }
    }

    /// The m/z axis peaks of the next frame are placed on (the true axis at its temperatures).
    void setPlacement(const MzModel& model) { placement_ = model; }

    /// Indices of the compounds eluting at time t.
    std::vector<std::size_t> activeAt(double t) const {
        std::vector<std::size_t> out;
        // The widest elution in the set bounds the search, then each candidate is tested against
        // its own width. At t = 100 with a largest sigma of 5, apexes from 80 to 120 are looked
        // at, but a compound with sigma 2 is kept only if its apex lies within 8 s. The indices
        // come back in order of apex time.
        const double lo = t - 4.0 * maxRtSigma_;
        auto it = std::lower_bound(compounds_.begin(), compounds_.end(), lo,
                                   [](const Compound& c, double v) { return c.rec.rtApex < v; });
        for (; it != compounds_.end() && it->rec.rtApex <= t + 4.0 * maxRtSigma_; ++it) {
            if (std::fabs(it->rec.rtApex - t) <= 4.0 * it->rec.rtSigma)
                out.push_back(static_cast<std::size_t>(it - compounds_.begin()));
        }
        return out;
    }

    void addPeak(std::vector<std::vector<Pair>>& scans, unsigned scan, double mz, double intensity,
                 std::uint64_t* total) {
        // With a resolution set, the peak gets a real m/z profile; without one it is three bins
        // wide whatever its m/z.
        if (o_.resolution > 0.0) {
            addGaussianPeak(scans[scan], mz, intensity, total);
            return;
        }
        const double center = placement_.mzToIndex(mz);
        const auto c = static_cast<std::int64_t>(std::llround(center));
        for (int b = -1; b <= 1; ++b) {
            const std::int64_t idx = c + b;
            if (idx < 0 || idx >= static_cast<std::int64_t>(ds_.numBins)) continue;
            // Rounds to the nearest integer and drops what rounds to 0. An intensity of 100 gives
            // 35, 100 and 35, while an intensity of 1 leaves the centre bin only.
            const double v = std::floor(intensity * kBinWeights[b + 1] + 0.5);
            if (v < 1.0) continue;
            // The cap keeps a single value inside a positive 32-bit signed integer, which the type
            // 1 encoding needs because a negative word means a skip.
            const auto iv = static_cast<std::uint32_t>(std::min(v, 1.0e9));
            // Appended without regard to order or to a peak already in the same bin; addNoise
            // sorts and merges at the end.
            scans[scan].emplace_back(static_cast<std::uint32_t>(idx), iv);
            if (total) *total += iv;
        }
    }

    /// A Gaussian over m/z of FWHM mz / resolution and height `height`, sampled at every
    /// bin within ±3 sigma; bins below intensity 1 are left out.
    void addGaussianPeak(std::vector<Pair>& scan, double mz, double height, std::uint64_t* total) {
        // The full width at half maximum of a Gaussian is about 2.355 sigma. At m/z 1000 and
        // resolution 50000 the width is 0.02 and sigma about 0.0085.
        const double sigma = mz / o_.resolution / (2.0 * std::sqrt(2.0 * std::log(2.0)));
        // Rounded inwards, so only bins inside the interval are sampled. If the interval falls
        // between two bins, lo exceeds hi and the peak leaves no trace.
        const auto lo =
            std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(placement_.mzToIndex(mz - 3 * sigma))));
        const auto hi =
            std::min<std::int64_t>(static_cast<std::int64_t>(ds_.numBins) - 1,
                                   static_cast<std::int64_t>(std::floor(placement_.mzToIndex(mz + 3 * sigma))));
        for (std::int64_t idx = lo; idx <= hi; ++idx) {
            const double v =
                std::floor(height * gauss(placement_.indexToMz(static_cast<double>(idx)), mz, sigma) + 0.5);
            if (v < 1.0) continue;
            const auto iv = static_cast<std::uint32_t>(std::min(v, 1.0e9));
            scan.emplace_back(static_cast<std::uint32_t>(idx), iv);
            if (total) *total += iv;
        }
    }

    // Each compound's isotopes are scaled by its elution profile at t and its mobility profile at
    // the scan. What is placed is also added to the compound's totalIntensity, so rendering a
    // frame twice would count it twice in the truth table.
    std::vector<std::vector<Pair>> ms1Frame(double t) {
        std::vector<std::vector<Pair>> scans(o_.numScans);
        for (std::size_t ci : activeAt(t)) {
            Compound& c = compounds_[ci];
            const double grt = gauss(t, c.rec.rtApex, c.rec.rtSigma);
            const int s0 = std::max(0, static_cast<int>(std::floor(c.rec.scanApex - 4 * c.rec.scanSigma)));
            const int s1 = std::min(static_cast<int>(o_.numScans) - 1,
                                    static_cast<int>(std::ceil(c.rec.scanApex + 4 * c.rec.scanSigma)));
            // Without these options the peaks go straight to addPeak, with neither scatter nor
            // counting noise.
            const bool realistic = o_.countingGain > 0.0 || o_.mzScatterPpm > 0.0 || o_.isotopeRtOffset > 0.0;
            for (int s = s0; s <= s1; ++s) {
                const double g = grt * gauss(s, c.rec.scanApex, c.rec.scanSigma) * c.rec.apexIntensity;
                for (std::size_t k = 0; k < c.isoMz.size(); ++k) {
                    if (!realistic) {
                        addPeak(scans, static_cast<unsigned>(s), c.isoMz[k], g * c.isoAbundance[k],
                                &c.rec.totalIntensity);
                        continue;
                    }
                    // An isotope with a shifted apex needs its own elution factor; one without a
                    // shift reuses the height already computed.
                    const double gk = c.isoRtOffset[k] == 0.0
                                          ? g
                                          : gauss(t, c.rec.rtApex + c.isoRtOffset[k], c.rec.rtSigma) *
                                                gauss(s, c.rec.scanApex, c.rec.scanSigma) * c.rec.apexIntensity;
                    addNoisyPeak(scans, static_cast<unsigned>(s), c.isoMz[k], gk * c.isoAbundance[k],
                                 &c.rec.totalIntensity, o_.countingGain);
                }
            }
        }
        // The order matters: addNoise comes last because it sorts and merges every scan, including
        // what the two calls before it added. None of the three adds to the compounds' totals.
        addBackground(scans, t);
        addCalibrants(scans, t);
        addNoise(scans);
        return scans;
    }

    std::vector<std::vector<Pair>> msmsFrame(
        double t, const std::vector<std::pair<std::size_t, std::pair<unsigned, unsigned>>>& targets) {
        std::vector<std::vector<Pair>> scans(o_.numScans);
        for (const auto& [ci, band] : targets) {
            // Fragments keep the precursor's elution and mobility profile at half its height,
            // times their own factor. They appear only within the isolated band, whose end is
            // exclusive, and do not count towards the compound's total.
            const Compound& c = compounds_[ci];
            const double grt = gauss(t, c.rec.rtApex, c.rec.rtSigma);
            for (unsigned s = band.first; s < band.second && s < o_.numScans; ++s) {
                const double g = grt * gauss(s, c.rec.scanApex, c.rec.scanSigma) * c.rec.apexIntensity * 0.5;
                for (const auto& f : c.fragments) addPeak(scans, s, f.mz, g * f.rel, nullptr);
            }
        }
        addNoise(scans);
        return scans;
    }

    void addNoise(std::vector<std::vector<Pair>>& scans) {
        for (auto& scan : scans) {
            // Uniform from 0 to twice the option, so the option is roughly the mean: 3 gives 0 to
            // 6 peaks.
            const unsigned count = rnd_.below(static_cast<unsigned>(2.0 * o_.noisePerScan) + 1);
            for (unsigned i = 0; i < count; ++i) scan.emplace_back(rnd_.below(ds_.numBins), 1 + rnd_.below(20));
            // Both encoders need the bins in ascending order and without repeats, so this runs
            // even when no noise peak was drawn. Equal bins are adjacent after the sort and their
            // intensities are added: (5, 3) and (5, 10) become (5, 13).
            std::sort(scan.begin(), scan.end());
            std::vector<Pair> merged;
            merged.reserve(scan.size());
            for (const auto& p : scan) {
                if (!merged.empty() && merged.back().first == p.first) {
                    merged.back().second += p.second;
                } else {
                    merged.push_back(p);
                }
            }
            scan.swap(merged);
        }
    }

    struct Background {
        double mz = 0.0;  ///< monoisotope, charge 1
        double rtBegin = 0.0, rtEnd = 0.0;
        double scanApex = 0.0, scanSigma = 0.0;
        double level = 0.0;  ///< mean apex height of the most abundant isotope
        // Relative to the strongest isotope; the index is the number of isotope steps above the
        // monoisotope.
        std::vector<double> abundance;
    };

    const Options& o_;
    Dataset& ds_;
    Random rnd_;
    // The realistic-noise options draw from streams of their own (see Options).
    Random backgroundRnd_{o_.seed ^ 0xB4C6A0E1D2F30517ull};
    // Serves the background level, the counting noise and the m/z scatter alike. Adding background
    // ions therefore changes which counting noise the compounds of later frames get, but not the
    // compounds themselves.
    Random countingRnd_{o_.seed ^ 0x6C8E9CF570932BD5ull};
    Random isotopeRnd_{o_.seed ^ 0x2545F4914F6CDD1Dull};
    std::vector<Background> background_;
    std::vector<Compound> compounds_;
    // Bounds the search in activeAt; a value below some compound's rtSigma would lose that
    // compound at the edges of its elution.
    double maxRtSigma_ = 0.0;
    // Starts as the true axis and is replaced for each frame when the temperatures drift.
    MzModel placement_;
};

// f must hold exactly one conversion for a double. Text beyond 63 characters is cut off.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

}  // namespace

double oneOverK0FromCcs(double ccs, double mz, int charge, double temperature, double gasMass) {
    // Mason–Schamp: K = 3 z e / (16 N) × sqrt(2 pi / (mu k T)) / Omega, reduced to the gas
    // density N0 of standard conditions; 1/K0 in V·s/cm².
    constexpr double kElementaryCharge = 1.602176634e-19;  // C
    constexpr double kBoltzmann = 1.380649e-23;            // J/K
    constexpr double kDalton = 1.66053906660e-27;          // kg
    constexpr double kLoschmidt = 2.686780111e25;          // m^-3 at 273.15 K and 101.325 kPa
    constexpr double kPi = 3.14159265358979323846;
    // Only the size of the charge counts, so negative ions give the same positive value. A charge
    // of 0 has no meaningful result.
    const int z = std::abs(charge);
    const double ionMass = z * mz;
    // Reduced mass of ion and gas molecule, converted from Da to kg.
    const double mu = gasMass * ionMass / (gasMass + ionMass) * kDalton;
    // The cross section comes in square ångströms, and 1 Å² is 1e-20 m².
    const double omega = ccs * 1e-20;  // m²
    // This is the formula above solved for 1/K, which puts the cross section in the numerator: a
    // larger ion has a larger 1/K0 and a lower mobility.
    const double inverseK = 16.0 * kLoschmidt * omega * std::sqrt(mu * kBoltzmann * temperature / (2.0 * kPi)) /
                            (3.0 * z * kElementaryCharge);  // V·s/m²
    // One m² is 1e4 cm², so V·s/m² becomes V·s/cm² by a factor of 1e-4.
    return inverseK * 1e-4;
}

void execSql(const std::string& directory, const std::string& statements) {
    // Opens the database without the create flag, so the dataset must have been generated before.
    Db db(directory + "/analysis.wmx", false);
    db.exec(statements);
}

std::vector<std::string> corruptionNames() {
    // The position in this list is the numeric value of the enumerator: both conversions below
    // cast between the two. A new corruption must take the same place here as in the enum.
    return {"none",
            "truncated-file",
            "type1-too-many-scans",
            "type1-decreasing-offsets",
            "type1-offsets-past-file",
            "type2-size-below-8",
            "type2-size-past-file",
            "type2-huge-content-size",
            "type2-scan-index-past-data",
            "type2-odd-word-count",
            "corrupt-lzf",
            "corrupt-zstd",
            "null-timsid",
            "index-past-bins",
            "missing-frames-table",
            "missing-metadata-key",
            "missing-calibration-rows"};
}

// A value beyond the list makes at() throw std::out_of_range.
std::string corruptionName(Corruption c) { return corruptionNames().at(static_cast<std::size_t>(c)); }

Corruption corruptionFromName(const std::string& name) {
    const auto names = corruptionNames();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<Corruption>(i);
    throw std::invalid_argument("unknown corruption '" + name + "'");
}

double finestTimeBase(const Options& o) {
    // One sample of slack for the rounding of the scaled sample count.
    return static_cast<double>(o.digitizerNumSamples) * 0.25 * o.indexScaleFactor /
           (static_cast<double>(std::numeric_limits<std::uint32_t>::max()) - 1.0);
}

namespace {

void validate(const Options& o) {
    if (o.compression != 1 && o.compression != 2) throw std::invalid_argument("compression must be 1 or 2");
    if (o.schemaMajor < 1 || o.schemaMajor > 3) throw std::invalid_argument("schema major must be 1, 2 or 3");
    if (o.polarity != '+' && o.polarity != '-') throw std::invalid_argument("polarity must be + or -");
    if (o.numScans < 4) throw std::invalid_argument("at least 4 scans per frame");
    // This and the other floating-point checks state what is allowed and negate it. Every
    // comparison with NaN is false, so NaN is refused too, which the plain opposite test would let
    // pass.
    if (!(o.minutes > 0.0 && o.framePeriod > 0.0 && o.minutes * 60.0 / o.framePeriod <= 1e8))
        throw std::invalid_argument("minutes and frame period must be positive, with at most 1e8 MS1 frames");
    if (!(o.noisePerScan >= 0.0 && o.noisePerScan <= 1000.0))
        throw std::invalid_argument("noise peaks per scan must be 0 to 1000");
    if (!(o.timeBase > 0.0 && o.timeBase <= 10.0))
        throw std::invalid_argument("time base must be above 0 and at most 10 ns");
    // generate casts the scaled sample count to 32 bits and multiplies it by the scale factor, so
    // this has to hold before it starts.
    if (!(o.timeBase >= finestTimeBase(o)))
        throw std::invalid_argument("time base too fine: the bins would not fit 32-bit indices");
    if (!(o.resolution >= 0.0 && std::isfinite(o.resolution)))
        throw std::invalid_argument("resolution must be positive");
    if (!(std::fabs(o.massErrorPpm) <= 1000.0)) throw std::invalid_argument("mass error must be within ±1000 ppm");
    if (!(std::fabs(o.mobilityError) <= 0.5)) throw std::invalid_argument("mobility error must be within ±0.5");
    if (o.frameIdGap < 1) throw std::invalid_argument("frame-id gap must be at least 1");
    if (o.backgroundIons > 100000) throw std::invalid_argument("at most 100000 background ions");
    if (!(o.countingGain >= 0.0 && std::isfinite(o.countingGain)))
        throw std::invalid_argument("counting gain must not be negative");
    if (!(o.mzScatterPpm >= 0.0 && o.mzScatterPpm <= 1000.0))
        throw std::invalid_argument("m/z scatter must be 0 to 1000 ppm");
    if (!(o.isotopeRtOffset >= 0.0 && std::isfinite(o.isotopeRtOffset)))
        throw std::invalid_argument("isotope elution offset must not be negative");
}

std::int64_t ms1FrameCount(const Options& o) {
    // A last period that does not fit is dropped: one minute at 0.7 s per frame gives 85 frames,
    // not 86. The calibrants' window and the frame loop must use the same count.
    return static_cast<std::int64_t>(std::floor(o.minutes * 60.0 / o.framePeriod));
}

/// Writes the frame blocks to analysis.wmx_bin and records frames and precursors.
class FrameWriter {
public:
    // The compounds must have been drawn already, since triggered_ gets one flag for each. An
    // existing frame file is emptied.
    FrameWriter(const Options& o, Dataset& ds, Builder& b, const std::string& bin)
        : o_(o),
          ds_(ds),
          b_(b),
          bin_(bin),
          out_(bin, std::ios::binary | std::ios::trunc),
          triggered_(b.compounds_.size(), false),
          temperatures_(o.seed ^ 0x5A5A5A5Aull) {
        if (!out_) throw std::runtime_error("cannot write " + bin);
    }

    void run() {
        const auto numMs1 = ms1FrameCount(o_);
        for (std::int64_t i = 0; i < numMs1; ++i) {
            // Each frame's time is the middle of its period.
            const double t = (static_cast<double>(i) + 0.5) * o_.framePeriod;
            // Jumps the frame ids once, halfway through the run: a gap of 1 changes nothing, a gap
            // of 5 leaves four ids unused. The test for i > 0 keeps a run of one frame starting at
            // the first id.
            if (i == numMs1 / 2 && i > 0) nextId_ += o_.frameIdGap - 1;
            // Must come before ms1Frame, because baseFrame may set the m/z axis on which the
            // frame's peaks are placed.
            FrameRecord ms1 = baseFrame(t, 0, 0);
            // Kept aside because the record is moved away by the next call, while the MS/MS frames
            // still need their parent's id.
            const std::int64_t parentId = ms1.id;
            emit(std::move(ms1), b_.ms1Frame(t));

            if (o_.msms == MsMsKind::None) continue;
            std::vector<std::size_t> active = b_.activeAt(t);
            // A precursor is picked only while its MS1 signal is strong (within two RT sigmas of
            // its apex, at least 13.5 % of its height), not on the faint front of its elution
            // where neither its feature nor its fragments have any signal yet.
            std::erase_if(active, [&](std::size_t c) {
                const auto& r = b_.compounds_[c].rec;
                return std::fabs(t - r.rtApex) > 2.0 * r.rtSigma;
            });
            // Strongest first, which is the order in which both MS/MS modes pick. The sort is
            // stable, so equal intensities stay in order of apex time.
            std::stable_sort(active.begin(), active.end(), [&](std::size_t x, std::size_t y) {
                return b_.compounds_[x].rec.apexIntensity > b_.compounds_[y].rec.apexIntensity;
            });
            if (o_.msms == MsMsKind::AutoMsms) autoMsms(t, parentId, active);
            else dorix(t, parentId, active);
        }
        // Closed here so that buffered data is flushed before the check. The single writes are not
        // checked, so a failure such as a full disk is reported at this point.
        out_.close();
        if (!out_) throw std::runtime_error("cannot write " + bin_);
    }

private:
    using Targets = std::vector<std::pair<std::size_t, std::pair<unsigned, unsigned>>>;

    void emit(FrameRecord fr, std::vector<std::vector<Pair>>&& scans) {
        const Corruption corr = fr.id == o_.corruptFrame ? o_.corruption : Corruption::None;
        // numBins is the first index past the axis. Appended at the end, it keeps the scan sorted,
        // as the encoders require.
        if (corr == Corruption::IndexPastBins && !scans.empty()) scans[0].emplace_back(ds_.numBins, 77u);
        std::vector<unsigned char> block = o_.compression == 1 ? encodeType1(scans, corr) : encodeType2(scans, corr);
        // The frame's id in the file is the byte offset of its block, so it is taken before
        // fileSize_ grows by this block.
        fr.timsId = static_cast<std::int64_t>(fileSize_);
        out_.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        fileSize_ += block.size();
        // The statistics come from the merged scans, with noise and any added corrupt peak
        // included. They have to be computed before the scans are moved into the record below.
        for (const auto& s : scans) {
            fr.numPeaks += s.size();
            for (const auto& pr : s) {
                fr.summedIntensity += pr.second;
                fr.maxIntensity = std::max(fr.maxIntensity, pr.second);
            }
        }
        ds_.totalPairs += fr.numPeaks;
        if (o_.keepPairs) fr.scans = std::move(scans);
        ds_.frames.push_back(std::move(fr));
    }

    FrameRecord baseFrame(double t, int msmsType, std::int64_t parent) {
        FrameRecord fr;
        // Each call uses up an id, so it is to be called once per frame, in the order in which the
        // frames are written.
        fr.id = nextId_++;
        fr.time = t;
        fr.msmsType = msmsType;
        fr.polarity = o_.polarity;
        fr.numScans = o_.numScans;
        fr.accumulationTime = o_.accumulationTime;
        fr.rampTime = o_.rampTime;
        fr.parent = parent;
        // Every third MS/MS frame of the run is marked: the counter is at 2, 5, 8 and so on.
        if (msmsType != 0) fr.iccActive = (msmsCounter_++ % 3 == 2) ? 1 : 0;
        fr.t1 = 25.0 + temperatures_.uniform(-0.2, 0.2);
        fr.t2 = 28.0 + temperatures_.uniform(-0.2, 0.2);
        if (o_.temperatureDrift) {
            // The instrument warms up over the run: both temperatures rise.
            const double f = t / (o_.minutes * 60.0);
            // Apart from the random ±0.2, the first temperature goes from 27 to 31 and the second
            // from 29 to 31 over the run.
            fr.t1 += 2.0 + 4.0 * f;
            fr.t2 += 1.0 + 2.0 * f;
            // The peaks of the frame follow the axis at its own temperatures. This stays in force
            // until the next call, so a frame must be rendered before the next record is made.
            b_.setPlacement(ds_.mz.compensated(fr.t1, fr.t2, ds_.dC1, ds_.dC2));
        }
        return fr;
    }

    /// The scan band a precursor of the compound is isolated in.
    std::pair<unsigned, unsigned> band(const Compound& c) const {
        // Three sigmas to either side, cut to the scans that exist; the end is exclusive. An apex
        // at 100 with sigma 2 gives 94 to 106, so scan 105 is the last one inside.
        const unsigned sb = static_cast<unsigned>(std::max(0.0, std::floor(c.rec.scanApex - 3 * c.rec.scanSigma)));
        const unsigned se =
            std::min(o_.numScans, static_cast<unsigned>(std::ceil(c.rec.scanApex + 3 * c.rec.scanSigma)));
        return {sb, se};
    }

    /// One MS/MS frame for the most intense compound not yet picked.
    void autoMsms(double t, std::int64_t parentId, const std::vector<std::size_t>& active) {
        // The list is sorted by intensity, so the first compound not yet triggered is the
        // strongest. The flag is never cleared, which gives each compound at most one precursor in
        // the whole run.
        auto pick = std::find_if(active.begin(), active.end(), [&](std::size_t c) { return !triggered_[c]; });
        if (pick == active.end()) return;
        triggered_[*pick] = true;
        const Compound& c = b_.compounds_[*pick];
        const double tm = t + 0.5 * o_.framePeriod;
        FrameRecord fr = baseFrame(tm, 2, parentId);
        PrecursorRecord p;
        // In this mode a precursor has exactly one frame, and its id serves as the key of
        // FrameMsMsInfo.
        p.id = fr.id;
        p.parent = parentId;
        p.time = tm;
        p.charge = c.rec.charge;
        p.monoMz = p.isolationMz = c.rec.mz;
        p.isolationWidth = c.rec.charge == 1 ? 3.0 : 2.0;
        p.collisionEnergy = 20.0 + 5.0 * c.rec.charge;
        p.frames = {fr.id};
        p.compound = *pick;
        const auto [sb, se] = band(c);
        p.scanNumber = c.rec.scanApex;
        p.scanBegin = sb;
        p.scanEnd = se;
        ds_.precursors.push_back(p);
        emit(std::move(fr), b_.msmsFrame(tm, {{*pick, {sb, se}}}));
    }

    /// DORIX: up to three precursors with disjoint scan bands, each spread over two MS/MS frames.
    void dorix(double t, std::int64_t parentId, const std::vector<std::size_t>& active) {
        Targets targets;
        std::vector<std::size_t> precIdx;
        for (std::size_t ci : active) {
            // At most three bands fit in a frame. Compounds left over here or by the overlap test
            // stay untriggered and can be picked after a later MS1 frame.
            if (targets.size() == 3) break;
            if (triggered_[ci]) continue;
            const Compound& c = b_.compounds_[ci];
            const auto [sb, se] = band(c);
            bool overlaps = false;
            for (const auto& tg : targets)
                if (sb < tg.second.second && tg.second.first < se) overlaps = true;
            if (overlaps) continue;
            triggered_[ci] = true;
            targets.push_back({ci, {sb, se}});
            PrecursorRecord p;
            p.id = nextPrecursor_++;
            p.parent = parentId;
            p.charge = c.rec.charge;
            p.monoMz = c.rec.mz;
            p.isolationMz = c.isoMz[0];
            // Isolates the stronger of the first two isotopes. Their ratio is mass / 1800, so
            // above mass 1800 the second one is taken, while monoMz still names the first.
            if (c.isoAbundance.size() > 1 && c.isoAbundance[1] > c.isoAbundance[0]) p.isolationMz = c.isoMz[1];
            p.isolationWidth = c.rec.charge == 1 ? 3.0 : 2.0;
            p.collisionEnergy = 20.0 + 5.0 * c.rec.charge;
            p.scanNumber = c.rec.scanApex;
            p.scanBegin = sb;
            p.scanEnd = se;
            p.compound = ci;
            // Positions are stored instead of pointers, because ds_.precursors may move in memory
            // as it grows.
            precIdx.push_back(ds_.precursors.size());
            ds_.precursors.push_back(p);
        }
        if (targets.empty()) return;
        for (int rep = 1; rep <= 2; ++rep) {
            // The two frames lie at one and two thirds of the period, between this MS1 frame and
            // the next.
            const double tm = t + rep * o_.framePeriod / 3.0;
            FrameRecord fr = baseFrame(tm, 8, parentId);
            for (std::size_t pi : precIdx) {
                // The precursor's time is that of its first frame; its frame list receives both
                // ids.
                if (rep == 1) ds_.precursors[pi].time = tm;
                ds_.precursors[pi].frames.push_back(fr.id);
            }
            emit(std::move(fr), b_.msmsFrame(tm, targets));
        }
    }

    const Options& o_;
    Dataset& ds_;
    Builder& b_;
    std::string bin_;
    std::ofstream out_;
    std::uint64_t fileSize_ = 0;
    std::int64_t nextId_ = 1;
    std::int64_t nextPrecursor_ = 1;
    int msmsCounter_ = 0;
    // Indexed like Builder's compounds_; set once a compound has been taken as a precursor.
    std::vector<bool> triggered_;
    Random temperatures_;
};

void truncateFrameFile(const Options& o, const Dataset& ds, const std::string& bin) {
    if (o.corruption != Corruption::TruncatedFrameFile) return;
    for (const auto& fr : ds.frames) {
        if (fr.id == o.corruptFrame) {
            // The file's new length is 20 bytes past the start of the chosen frame's block, so the
            // blocks of later frames are gone while their rows in the database remain. An id that
            // matches no frame leaves the file alone.
            fs::resize_file(bin, static_cast<std::uintmax_t>(fr.timsId + 20));
            break;
        }
    }
}

void writeGlobalMetadata(Db& db, const Options& o, const Dataset& ds) {
    db.exec("CREATE TABLE GlobalMetadata (Key TEXT PRIMARY KEY, Value TEXT)");
    Stmt st(db, "INSERT INTO GlobalMetadata (Key, Value) VALUES (?, ?)");
    // The sample count is taken from the dataset, not from the options, because generate rescales
    // it for the time base. All values are stored as text.
    const std::vector<std::pair<std::string, std::string>> meta = {
        {"SchemaType", "WMX"},
        {"SchemaVersionMajor", std::to_string(o.schemaMajor)},
        {"SchemaVersionMinor", std::to_string(o.schemaMinor)},
        {"TimsCompressionType", std::to_string(o.compression)},
        {"PeakListIndexScaleFactor", std::to_string(o.indexScaleFactor)},
        {"DigitizerNumSamples", std::to_string(ds.digitizerNumSamples)},
        {"InstrumentFamily", "9"},
        {"InstrumentRevision", "3"},
        {"DenoisingEnabled", "0"},
        {"SampleName", fs::path(o.outBase).filename().string()},
        {"Description", "Synthetic ion-mobility acquisition"},
        {"MzAcqRangeLower", "100"},
        {"MzAcqRangeUpper", "1700"},
    };
    for (const auto& [k, v] : meta) {
        if (o.corruption == Corruption::MissingMetadataKey && k == "DigitizerNumSamples") continue;
        st.bind(1, k).bind(2, v).run();
    }
}

void writeFramesTable(Db& db, const Options& o, Dataset& ds) {
    // From schema 2 on the table has two more columns. The column list, the placeholders (15 or
    // 17) and the last bind below all hang on this flag and must change together.
    const bool times = o.schemaMajor >= 2;
    db.exec(std::string("CREATE TABLE Frames (Id INTEGER PRIMARY KEY, Time REAL NOT NULL, Polarity TEXT, "
                        "ScanMode INTEGER, MsMsType INTEGER, TimsId INTEGER, MaxIntensity INTEGER, "
                        "SummedIntensities INTEGER, NumScans INTEGER, NumPeaks INTEGER, MzCalibration INTEGER, "
                        "T1 REAL, T2 REAL, TimsCalibration INTEGER, PropertyGroup INTEGER") +
            (times ? ", AccumulationTime REAL, RampTime REAL)" : ")"));
    Stmt st(db, std::string("INSERT INTO Frames (Id, Time, Polarity, ScanMode, MsMsType, TimsId, MaxIntensity, "
                            "SummedIntensities, NumScans, NumPeaks, MzCalibration, T1, T2, TimsCalibration, "
                            "PropertyGroup") +
                    (times ? ", AccumulationTime, RampTime) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"
                           : ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    for (auto& fr : ds.frames) {
        const std::uint64_t maxI = fr.maxIntensity, sum = fr.summedIntensity, peaks = fr.numPeaks;
        // MS1 frames get scan mode 0, MS/MS type 2 gets 8 and type 8 gets 9.
        const int scanMode = fr.msmsType == 0 ? 0 : (fr.msmsType == 2 ? 8 : 9);
        // Group 1 is MS1, 2 is MS/MS and 3 is MS/MS with iccActive set. The numbers must match the
        // rows that writeSegmentsAndProperties puts into GroupProperties.
        const int group = fr.msmsType == 0 ? 1 : (fr.iccActive ? 3 : 2);
        st.bind(1, fr.id).bind(2, fr.time).bind(3, std::string(1, fr.polarity)).bind(4, scanMode);
        st.bind(5, fr.msmsType);
        if (o.corruption == Corruption::NullTimsId && fr.id == o.corruptFrame) {
            st.bindNull(6);
            // The returned dataset is changed along with the row, so both show that this frame has
            // no block offset.
            fr.timsId = -1;
        } else {
            st.bind(6, fr.timsId);
        }
        st.bind(7, static_cast<std::int64_t>(maxI)).bind(8, static_cast<std::int64_t>(sum));
        st.bind(9, fr.numScans).bind(10, static_cast<std::int64_t>(peaks)).bind(11, 1);
        st.bind(12, fr.t1).bind(13, fr.t2);
        st.bind(14, 1).bind(15, group);
        if (times) st.bind(16, fr.accumulationTime).bind(17, fr.rampTime);
        st.run();
    }
}

void writeSegmentsAndProperties(Db& db, const Options& o, const Dataset& ds) {
    db.exec(
        "CREATE TABLE Segments (Id INTEGER PRIMARY KEY, FirstFrame INTEGER, LastFrame INTEGER, "
        "IsCalibrationSegment BOOLEAN)");
    // Without frames there is no first or last id, and the table stays empty.
    if (!ds.frames.empty()) {
        Stmt st(db, "INSERT INTO Segments VALUES (1, ?, ?, 0)");
        st.bind(1, ds.frames.front().id).bind(2, ds.frames.back().id).run();
    }
    db.exec("CREATE TABLE PropertyDefinitions (Id INTEGER PRIMARY KEY, PermanentName TEXT, Type INTEGER)");
    db.exec("CREATE TABLE GroupProperties (PropertyGroup INTEGER, Property INTEGER, Value)");
    // The second property has the value 1 for group 3 only. Without the option its definition is
    // missing altogether, although frames may still be assigned to group 3.
    if (o.iccProperty) {
        db.exec("INSERT INTO PropertyDefinitions VALUES (1, 'Mode_ScanMode', 0), (2, 'IMSICC_Active', 0)");
        db.exec(
            "INSERT INTO GroupProperties VALUES (1, 1, 0), (2, 1, 8), (3, 1, 8), "
            "(1, 2, 0), (2, 2, 0), (3, 2, 1)");
    } else {
        db.exec("INSERT INTO PropertyDefinitions VALUES (1, 'Mode_ScanMode', 0)");
        db.exec("INSERT INTO GroupProperties VALUES (1, 1, 0), (2, 1, 8), (3, 1, 8)");
    }
}

void writeMsMsTables(Db& db, const Options& o, const Dataset& ds) {
    // Every acquisition has the table; only AutoMsms fills it.
    db.exec(
        "CREATE TABLE FrameMsMsInfo (Frame INTEGER PRIMARY KEY, Parent INTEGER, TriggerMass REAL, "
        "IsolationWidth REAL, PrecursorCharge INTEGER, CollisionEnergy REAL)");
    if (o.msms == MsMsKind::AutoMsms) {
        Stmt st(db, "INSERT INTO FrameMsMsInfo VALUES (?, ?, ?, ?, ?, ?)");
        for (const auto& p : ds.precursors) {
            st.bind(1, p.id).bind(2, p.parent).bind(3, p.isolationMz).bind(4, p.isolationWidth);
            st.bind(5, p.charge).bind(6, p.collisionEnergy).run();
        }
    }
    // An AutoMsms run can ask for the other mode's tables as well. They are then created but stay
    // empty, because the function returns before the inserts.
    if (o.msms != MsMsKind::Dorix && !(o.msms == MsMsKind::AutoMsms && o.autoMsmsPrecursorsTable)) return;
    db.exec(
        "CREATE TABLE Precursors (Id INTEGER PRIMARY KEY, LargestPeakMz REAL, AverageMz REAL, "
        "MonoisotopicMz REAL, Charge INTEGER, ScanNumber REAL, Intensity REAL, Parent INTEGER)");
    db.exec(
        "CREATE TABLE DorixFrameMsMsInfo (Frame INTEGER, ScanNumBegin INTEGER, ScanNumEnd INTEGER, "
        "IsolationMz REAL, IsolationWidth REAL, CollisionEnergy REAL, Precursor INTEGER, "
        "PRIMARY KEY (Frame, ScanNumBegin))");
    if (o.msms != MsMsKind::Dorix) return;
    Stmt sp(db, "INSERT INTO Precursors VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    Stmt sm(db, "INSERT INTO DorixFrameMsMsInfo VALUES (?, ?, ?, ?, ?, ?, ?)");
    // Each precursor gives one row in the first table and one row per isolating frame in the
    // second, linked by its id.
    for (const auto& p : ds.precursors) {
        sp.bind(1, p.id).bind(2, p.isolationMz).bind(3, p.isolationMz).bind(4, p.monoMz).bind(5, p.charge);
        sp.bind(6, p.scanNumber).bind(7, 1000.0).bind(8, p.parent).run();
        for (std::int64_t f : p.frames) {
            sm.bind(1, f).bind(2, p.scanBegin).bind(3, p.scanEnd).bind(4, p.isolationMz);
            sm.bind(5, p.isolationWidth).bind(6, p.collisionEnergy).bind(7, p.id).run();
        }
    }
}

void writeCalibration(Db& db, const Options& o, const Dataset& ds) {
    // The database gets the stored calibration, which carries the requested errors. The peaks were
    // placed with the true one, so a reader's values are off by just that error.
    const auto& mz = ds.storedMz;
    const auto& mob = ds.storedMobility;
    db.exec(
        "CREATE TABLE MzCalibration (Id INTEGER PRIMARY KEY, ModelType INTEGER, DigitizerTimebase REAL, "
        "DigitizerDelay REAL, T1 REAL, T2 REAL, dC1 REAL, dC2 REAL, C0, C1, C2, C3, C4)");
    db.exec(
        "CREATE TABLE TimsCalibration (Id INTEGER PRIMARY KEY, ModelType INTEGER, "
        "C0, C1, C2, C3, C4, C5, C6, C7, C8, C9)");
    // With this corruption the tables exist but have no rows.
    if (o.corruption != Corruption::MissingCalibrationRows) {
        Stmt sm(db, "INSERT INTO MzCalibration VALUES (1, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0.0, 0.0)");
        sm.bind(1, mz.timeBase).bind(2, mz.delay).bind(3, mz.t1).bind(4, mz.t2).bind(5, ds.dC1).bind(6, ds.dC2);
        sm.bind(7, mz.c0).bind(8, mz.c1).bind(9, mz.c2).run();
        // C5 is the constant 1, so the parameters bound after it shift: c0 and c1 of the model go
        // to columns C6 and C7, and the voltage limits to C8 and C9.
        Stmt st(db, "INSERT INTO TimsCalibration VALUES (1, 2, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)");
        st.bind(1, mob.ndelay).bind(2, mob.ncycles).bind(3, mob.vstart).bind(4, mob.vend);
        st.bind(5, mob.transitTime).bind(6, mob.c0).bind(7, mob.c1).bind(8, mob.vmin).bind(9, mob.vmax).run();
    }
    db.exec(
        "CREATE TABLE CalibrationInfo (KeyPolarity CHAR, KeyName TEXT, Value BLOB, "
        "PRIMARY KEY (KeyPolarity, KeyName))");
    Stmt st(db, "INSERT INTO CalibrationInfo VALUES (?, ?, ?)");
    const std::string pol(1, o.polarity);
    st.bind(1, pol).bind(2, std::string("MzCalibrationMode")).bind(3, std::string("4")).run();
    st.bind(1, pol).bind(2, std::string("CalibrationUser")).bind(3, std::string("synthetic")).run();
}

void writeAnalysis(const Options& o, Dataset& ds, const std::string& wmx) {
    Db db(wmx, true);
    // One transaction around all tables spares SQLite a sync per row. If something throws before
    // the commit, closing the connection rolls everything back. In DELETE mode the journal file is
    // gone once the commit is done.
    db.exec("PRAGMA journal_mode=DELETE; BEGIN;");
    writeGlobalMetadata(db, o, ds);
    writeFramesTable(db, o, ds);
    writeSegmentsAndProperties(db, o, ds);
    writeMsMsTables(db, o, ds);
    writeCalibration(db, o, ds);
    // Dropped only after the other tables have been written, so the rest of the database is the
    // same as in an intact run.
    if (o.corruption == Corruption::MissingFramesTable) db.exec("DROP TABLE Frames");
    db.exec("COMMIT");
}

// Must run after all frames have been rendered, because totalIntensity builds up during ms1Frame.
// The records are copied in the order of compounds_, so a precursor's compound number is also its
// row in this table, counted from 0.
void writeTruth(Dataset& ds, const Builder& b) {
    std::ofstream truth(ds.truthFile, std::ios::trunc);
    truth << "mz\tcharge\tmass\trt\tmobility\tintensity\tisotopes\n";
    for (const auto& c : b.compounds_) {
        ds.compounds.push_back(c.rec);
        truth << fmt("%.8f", c.rec.mz) << '\t' << c.rec.charge << '\t' << fmt("%.8f", c.rec.mass) << '\t'
              << fmt("%.4f", c.rec.rtApex) << '\t' << fmt("%.6f", c.rec.oneOverK0) << '\t' << c.rec.totalIntensity
              << '\t' << c.rec.isotopes << '\n';
    }
    if (!truth) throw std::runtime_error("cannot write " + ds.truthFile);
}

void writeCalibrants(const Dataset& ds) {
    std::ofstream out(ds.calibrantsFile, std::ios::trunc);
    out << "name\tmz\tcharge\tccs\tmobility\tscan\trt_start\trt_end\n";
    for (const auto& c : ds.calibrants) {
        // The cross section stays blank for calibrants that have none.
        out << c.name << '\t' << fmt("%.6f", c.mz) << '\t' << c.charge << '\t' << (c.ccs > 0 ? fmt("%.2f", c.ccs) : "")
            << '\t' << fmt("%.6f", c.oneOverK0) << '\t' << fmt("%.4f", c.scan) << '\t' << fmt("%.4f", c.rtStart) << '\t'
            << fmt("%.4f", c.rtEnd) << '\n';
    }
    if (!out) throw std::runtime_error("cannot write " + ds.calibrantsFile);
}

/// One line per precursor and MS/MS frame it was isolated in (a DORIX precursor has two).
void writePrecursors(const Dataset& ds) {
    std::ofstream out(ds.precursorsFile, std::ios::trunc);
    out << "precursor_id\tframe\tscan_begin\tscan_end\tisolation_mz\tisolation_width\tcharge\tcompound\tmz\n";
    for (const auto& p : ds.precursors) {
        for (std::int64_t frame : p.frames) {
            out << p.id << '\t' << frame << '\t' << p.scanBegin << '\t' << p.scanEnd << '\t'
                << fmt("%.8f", p.isolationMz) << '\t' << fmt("%.4f", p.isolationWidth) << '\t' << p.charge << '\t'
                << p.compound << '\t' << fmt("%.8f", p.monoMz) << '\n';
        }
    }
    if (!out) throw std::runtime_error("cannot write " + ds.precursorsFile);
}

}  // namespace

Dataset generate(const Options& o) {
    validate(o);

    Dataset ds;
    ds.directory = o.outBase + ".d";
    ds.truthFile = o.outBase + ".truth.tsv";
    ds.calibrantsFile = o.calibrants ? o.outBase + ".calibrants.tsv" : "";
    ds.precursorsFile = o.msms != MsMsKind::None ? o.outBase + ".precursors.tsv" : "";
    // A finer time base takes more samples for the same flight-time range.
    ds.digitizerNumSamples = o.timeBase == 0.25
                                 ? o.digitizerNumSamples
                                 : static_cast<std::uint32_t>(std::llround(o.digitizerNumSamples * 0.25 / o.timeBase));
    // The product fits 32 bits because validate has refused any finer time base.
    ds.numBins = ds.digitizerNumSamples * static_cast<std::uint32_t>(o.indexScaleFactor);
    ds.mz.timeBase = o.timeBase;
    ds.mobility.ncycles = static_cast<int>(o.numScans);
    if (o.polarity == '-') {
        ds.mobility.vstart = -ds.mobility.vstart;
        ds.mobility.vend = -ds.mobility.vend;
    }
    // Calibration errors go into the stored calibration only; the peaks follow the truth.
    ds.storedMz = ds.mz.withMassError(o.massErrorPpm);
    ds.storedMobility = ds.mobility;
    // An error of 0.25 stores 0.8 of each coefficient. validate limits the error to ±0.5, so the
    // divisor is at least 0.5.
    ds.storedMobility.c0 = ds.mobility.c0 / (1.0 + o.mobilityError);
    ds.storedMobility.c1 = ds.mobility.c1 / (1.0 + o.mobilityError);
    // These must be set before the frames are rendered: baseFrame uses them to shift the axis, and
    // writeCalibration stores them so that a reader can undo the shift.
    if (o.temperatureDrift) {
        ds.dC1 = 6.0;
        ds.dC2 = 4.0;
    }

    fs::create_directories(ds.directory);
    const std::string wmx = ds.directory + "/analysis.wmx";
    const std::string bin = ds.directory + "/analysis.wmx_bin";
    // Left in place, an old database would make CREATE TABLE fail, and SQLite could replay an old
    // journal into the new file.
    for (const auto& f : {wmx, bin, wmx + "-journal", ds.truthFile}) fs::remove(f);
    for (const auto& f : {ds.calibrantsFile, ds.precursorsFile})
        if (!f.empty()) fs::remove(f);

    // The axes, the bin count and the mobility range must be final here: the constructor copies
    // the m/z model, and makeCompounds turns scans into mobilities.
    Builder b(o, ds);
    b.makeCompounds();
    if (o.calibrants) b.makeCalibrants(ms1FrameCount(o));
    // The writer is a temporary, so its file is closed and released before the next line may cut
    // it short.
    FrameWriter(o, ds, b, bin).run();
    truncateFrameFile(o, ds, bin);
    writeAnalysis(o, ds, wmx);
    writeTruth(ds, b);
    if (o.calibrants) writeCalibrants(ds);
    if (o.msms != MsMsKind::None) writePrecursors(ds);
    return ds;
}

}  // namespace timsgen
