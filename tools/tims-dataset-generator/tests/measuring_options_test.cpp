// The generator's measuring options, checked through the ion-mobility reader: peak
// shapes, calibration errors written into the stored calibration, calibrants,
// precursor and truth files, frame ids.
#include "timsgen/generator.hpp"

#include "vexo/io/tims/sequential_frame_reader_wmx.hpp"
#include "vexo/io/tims/wmx_reader.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vexo::io::tims::NormalizationType;
using vexo::io::tims::WmxReader;

const std::string& root() {
    static const vexo::testing::ScratchDirectory directory("timsgen-options");
    return directory.path().string();
}

// With 100 scans per frame and half a minute of acquisition the sets stay small. The tests below
// switch noise off or set a resolution where the measured value needs it.
timsgen::Options small(const std::string& name) {
    timsgen::Options o;
    o.outBase = root() + "/" + name;
    o.compounds = 30;
    o.minutes = 0.5;
    o.numScans = 100;
    return o;
}

/// Tab-separated file as rows of fields; the header is row 0.
std::vector<std::vector<std::string>> readTsv(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream s(line);
        for (std::string f; std::getline(s, f, '\t');) fields.push_back(f);
        // getline gives no field after a final tab, so "a\tb\t" would yield two fields. The empty
        // third one is added here to keep the column count right.
        if (!line.empty() && line.back() == '\t') fields.emplace_back();
        rows.push_back(fields);
    }
    return rows;
}

/// The bins of one m/z window summed over a scan range of a frame, by index, with the
/// reader's m/z of each index.
struct Window {
    std::map<int, double> intensity;
    std::map<int, double> mz;
    int scansWithPeaks = 0;

    double total() const {
        // An empty window sums to 0, and centroid then divides 0 by 0. The resulting NaN fails
        // EXPECT_NEAR, so a missing peak does not pass unnoticed.
        double t = 0;
        for (const auto& [i, v] : intensity) t += v;
        return t;
    }
    double centroid() const {
        double s = 0;
        for (const auto& [i, v] : intensity) s += v * mz.at(i);
        return s / total();
    }
    /// FWHM of a Gaussian fitted to ln(intensity) over m/z (least squares weighted by intensity).
    double fittedFwhm(double around) const {
        // The logarithm of a Gaussian is a parabola, so three coefficients are enough and at least
        // three different bins are needed; with fewer, a pivot becomes 0. All intensities have to
        // be above 0 for the logarithm.
        double m[3][4] = {};
        for (const auto& [i, v] : intensity) {
            // x is taken relative to `around`, which keeps it near 0. With raw m/z values in the
            // hundreds, the sums of x^4 and of 1 would differ so much that the solution would lose
            // digits. The weight keeps the faint flanks, whose logarithm suffers most from
            // rounding, from steering the fit.
            const double x = mz.at(i) - around, y = std::log(v), w = v;
            const double p[3] = {1.0, x, x * x};
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) m[r][c] += w * p[r] * p[c];
                m[r][3] += w * p[r] * y;
            }
        }
        for (int k = 0; k < 3; ++k)  // Gauss-Jordan on the 3x3 normal equations
            for (int r = 0; r < 3; ++r) {
                // The pivot row is left unscaled, so each solution is the last column divided by
                // the diagonal. Columns before k are already 0 in row k, which is why c can start
                // there.
                if (r == k) continue;
                const double f = m[r][k] / m[k][k];
                for (int c = k; c < 4; ++c) m[r][c] -= f * m[k][c];
            }
        const double a = m[2][3] / m[2][2];  // coefficient of x^2 = -1 / (2 sigma^2)
        // FWHM is 2 sqrt(2 ln 2), about 2.355, times sigma. The coefficient has to be negative;
        // bins that do not form a peak give NaN or infinity here and fail the caller's check.
        return 2.0 * std::sqrt(2.0 * std::log(2.0)) * std::sqrt(-1.0 / (2.0 * a));
    }
};

/// `compensated`: the frame's m/z transformator adapted to its temperatures; otherwise the
/// reference transformator, the same calibration without the adaptation.
Window window(WmxReader& reader, std::int64_t frameId, unsigned numScans, int scanBegin, int scanEnd, double lo,
              double hi, bool compensated = true) {
    vexo::algorithm::DataFrame<int, int> frame;
    vexo::io::tims::ScanSink sink;
    // The whole frame is decoded, and the scan range is cut out in the loop below.
    reader.decodeScanRange(frameId, 0, numScans, sink, frame, NormalizationType::Raw);
    const auto trafo = compensated ? reader.getMzTrafo(frameId, true) : reader.getReferenceMzTrafo(false);
    Window w;
    // Both scan limits are inclusive and are clamped to the frame, so callers may pass a range
    // that sticks out: a centre at scan 5 with 15 on either side is read as 0 to 20.
    for (int s = std::max(0, scanBegin); s <= std::min<int>(scanEnd, static_cast<int>(frame.numScans()) - 1); ++s) {
        const auto [idx, val] = frame.scan(static_cast<std::size_t>(s));
        bool any = false;
        for (std::size_t k = 0; k < idx.size(); ++k) {
            // Bins are chosen by the reader's m/z and not by the true one. A calibration error
            // therefore moves the peak inside the window, and the caller has to leave room for it.
            const double m = trafo->DIndexToMass(idx[k]);
            if (m < lo || m > hi) continue;
            // A new bin starts at 0 in the map, so intensities add up over the scans, while the
            // m/z of an index is the same in each scan and is simply written again.
            w.intensity[idx[k]] += val[k];
            w.mz[idx[k]] = m;
            any = true;
        }
        // A scan counts once, however many of its bins fall into the window.
        w.scansWithPeaks += any ? 1 : 0;
    }
    return w;
}

/// The MS1 frame closest to time t.
const timsgen::FrameRecord& frameAt(const timsgen::Dataset& ds, double t) {
    // Needs at least one frame with msmsType 0, since the result is dereferenced without a check.
    // When two frames are equally close the earlier one in the list wins.
    const timsgen::FrameRecord* best = nullptr;
    for (const auto& f : ds.frames)
        if (f.msmsType == 0 && (!best || std::fabs(f.time - t) < std::fabs(best->time - t))) best = &f;
    return *best;
}

/// Signed ppm error of the reader's centroid of a compound's monoisotopic peak at its apex.
double compoundErrorPpm(WmxReader& reader, const timsgen::Dataset& ds, const timsgen::CompoundRecord& c,
                        double resolution, bool compensated = true) {
    // The frame nearest the compound's apex in time carries its strongest signal. At a resolution
    // of 40000 the half width is 3 / 40000 of the m/z, or 75 ppm, which is wide against the shifts
    // of a few ppm to be measured and narrow against the distance to the next isotope.
    const auto& f = frameAt(ds, c.rtApex);
    const double halfWidth = 3.0 * c.mz / resolution;  // a little over ±3 sigma, with room for the error
    const auto w =
        window(reader, f.id, f.numScans, static_cast<int>(c.scanApex - 2 * c.scanSigma),
               static_cast<int>(c.scanApex + 2 * c.scanSigma), c.mz - halfWidth, c.mz + halfWidth, compensated);
    return (w.centroid() - c.mz) / c.mz * 1e6;
}

std::vector<timsgen::CompoundRecord> mostIntense(const timsgen::Dataset& ds, std::size_t n) {
    // Sorts a copy, so the order of ds.compounds, which other checks use as an index, stays as it
    // is. Strong peaks are preferred because rounding of intensities moves their centroid least.
    // Asking for more than there are returns all of them.
    auto c = ds.compounds;
    std::sort(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.apexIntensity > b.apexIntensity; });
    c.resize(std::min(n, c.size()));
    return c;
}

TEST(MeasuringOptions, ResolutionGivesGaussianPeaksOfTheAskedWidth) {
    // Two time bases show that the width follows the resolution and not the bin size: 0.25 ns
    // gives 400000 samples and 0.05 ns gives 2000000.
    for (double timeBase : {0.25, 0.05}) {
        auto o = small("resolution" + std::to_string(timeBase));
        // One compound without noise leaves no other signal that could fall into the window and
        // widen the fit.
        o.compounds = 1;
        o.noisePerScan = 0;
        o.resolution = 40000;
        o.timeBase = timeBase;
        const auto ds = timsgen::generate(o);
        EXPECT_EQ(ds.digitizerNumSamples, static_cast<std::uint32_t>(std::llround(400000 * 0.25 / timeBase)));
        // The m/z range stays: the last bin lies at the same m/z for every time base.
        EXPECT_NEAR(ds.mz.indexToMz(ds.numBins - 1.0), timsgen::MzModel{}.indexToMz(399999.0), 0.01);
        WmxReader reader(ds.directory, boost::none);
        const auto& c = ds.compounds.front();
        const auto& f = frameAt(ds, c.rtApex);
        const double fwhm = c.mz / o.resolution;
        const auto w =
            window(reader, f.id, f.numScans, 0, static_cast<int>(o.numScans) - 1, c.mz - 2 * fwhm, c.mz + 2 * fwhm);
        // The fit has three unknowns, so fewer bins would leave its equations without a solution.
        ASSERT_GE(w.intensity.size(), 3u) << timeBase;
        EXPECT_NEAR(w.fittedFwhm(c.mz), fwhm, 0.05 * fwhm) << "time base " << timeBase;
        EXPECT_NEAR(w.centroid(), c.mz, 1e-6 * c.mz) << "time base " << timeBase;
    }
}

TEST(MeasuringOptions, MassErrorIsInTheStoredCalibrationOnly) {
    // Both signs are tried, so an error applied in the wrong direction would be off by twice its
    // size and miss the 0.5 ppm tolerance. ds.compounds holds the true m/z; the offset shows up
    // when the reader applies the stored calibration to the peaks.
    for (double ppm : {5.0, -3.0}) {
        auto o = small("masserror" + std::to_string(ppm));
        o.noisePerScan = 0;
        o.resolution = 40000;
        o.massErrorPpm = ppm;
        const auto ds = timsgen::generate(o);
        WmxReader reader(ds.directory, boost::none);
        for (const auto& c : mostIntense(ds, 5))
            EXPECT_NEAR(compoundErrorPpm(reader, ds, c, o.resolution), ppm, 0.5) << "m/z " << c.mz;
    }
}

TEST(MeasuringOptions, TemperatureDriftIsRecoveredByTheCompensation) {
    auto o = small("drift");
    o.noisePerScan = 0;
    o.resolution = 40000;
    o.temperatureDrift = true;
    const auto ds = timsgen::generate(o);
    WmxReader reader(ds.directory, boost::none);
    // The same peaks are read twice. With the frame's temperatures taken into account the error
    // has to vanish; with the reference calibration it has to exceed 10 ppm. The second check
    // proves that there is a drift at all, as without one the first would pass for nothing.
    for (const auto& c : mostIntense(ds, 5)) {
        EXPECT_NEAR(compoundErrorPpm(reader, ds, c, o.resolution, true), 0.0, 1.0) << "m/z " << c.mz;
        EXPECT_GT(std::fabs(compoundErrorPpm(reader, ds, c, o.resolution, false)), 10.0) << "m/z " << c.mz;
    }
}

TEST(MeasuringOptions, MobilityErrorScalesTheReadersOneOverK0) {
    // The run without an error is the control and gets the far tighter tolerance of 1e-9. With
    // 0.01 the reader has to give about 1.01 times the true value.
    for (double error : {0.0, 0.01, -0.02}) {
        auto o = small("mobility" + std::to_string(error));
        o.compounds = 3;
        o.mobilityError = error;
        const auto ds = timsgen::generate(o);
        WmxReader reader(ds.directory, boost::none);
        const auto mob = reader.getMobTrafo(ds.frames.front().id);
        ASSERT_TRUE(mob);
        for (double scan : {10.0, 37.5, 50.0, 90.0}) {
            // ds.mobility is the generator's true axis, while mob comes from the calibration
            // stored in the data set. Scan 37.5 checks that positions between scans follow the
            // same curve.
            const double truth = ds.mobility.scanToOneOverK0(scan);
            EXPECT_NEAR(mob->scanNumberToOneOverK0(scan) / truth - 1.0, error, error == 0.0 ? 1e-9 : 1e-3)
                << "scan " << scan;
        }
    }
}

TEST(MeasuringOptions, CalibrantsAreFoundAtTheirMzInEveryFrameOfTheirWindow) {
    auto o = small("calibrants");
    o.calibrants = true;
    o.resolution = 40000;
    const auto ds = timsgen::generate(o);
    const auto rows = readTsv(ds.calibrantsFile);
    // One header row and twelve calibrants.
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"name", "mz", "charge", "ccs", "mobility", "scan", "rt_start", "rt_end"}));
    int withCcs = 0;
    double lowest = 1e300, highest = 0;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), 8u) << r;
        EXPECT_EQ(rows[r][2], "1");
        // The collision cross section is optional and its field stays empty when there is none.
        // The count after the loop makes sure the rows that have one were really checked.
        if (rows[r][3].empty()) continue;
        ++withCcs;
        // The 1/K0 of a CCS by the mobility calibration's constant (z = 1, N2 at 305 K).
        const double mz = std::stod(rows[r][1]), ccs = std::stod(rows[r][3]), mu = 28.0134 * mz / (28.0134 + mz);
        EXPECT_NEAR(std::stod(rows[r][4]), ccs * std::sqrt(mu * 305.0) / 18509.863216340458, 2e-6);
    }
    EXPECT_EQ(withCcs, 3);
    // The calibrants have to span the m/z range, from below 200 to above 1500, and their
    // intensities may differ by a factor of 20 at most.
    for (const auto& c : ds.calibrants) {
        lowest = std::min(lowest, c.mz);
        highest = std::max(highest, c.mz);
    }
    EXPECT_LT(lowest, 200.0);
    EXPECT_GT(highest, 1500.0);
    const auto [minI, maxI] =
        std::minmax_element(ds.calibrants.begin(), ds.calibrants.end(),
                            [](const auto& a, const auto& b) { return a.intensity < b.intensity; });
    EXPECT_LE(maxI->intensity / minI->intensity, 20.0);

    WmxReader reader(ds.directory, boost::none);
    int frames = 0;
    for (const auto& f : ds.frames) {
        // The time window of the first calibrant stands for all twelve, so this check relies on
        // their sharing it. MS/MS frames are passed over.
        if (f.msmsType != 0 || f.time < ds.calibrants.front().rtStart || f.time > ds.calibrants.front().rtEnd) continue;
        ++frames;
        for (const auto& c : ds.calibrants) {
            const double half = 3.0 * c.mz / o.resolution;
            // Covers 31 scans centred on the calibrant's scan position, and 3 FWHM on either side
            // of its m/z.
            const auto w = window(reader, f.id, f.numScans, static_cast<int>(c.scan) - 15,
                                  static_cast<int>(c.scan) + 15, c.mz - half, c.mz + half);
            // Stops at an empty window, for which the centroid below would be NaN.
            ASSERT_GT(w.total(), 0.0) << c.name << " frame " << f.id;
            EXPECT_NEAR(w.centroid(), c.mz, 1e-6 * c.mz) << c.name << " frame " << f.id;
            // Calibrants with a known cross section have to be visible in at least 11 of the 31
            // scans, so that their mobility can be measured and not just their m/z.
            if (c.ccs > 0) {
                EXPECT_GE(w.scansWithPeaks, 11) << c.name;
            }
            EXPECT_NEAR(reader.getMobTrafo(f.id)->scanNumberToOneOverK0(c.scan), c.oneOverK0, 1e-9) << c.name;
        }
    }
    // Keeps the test from passing when the time window matches few or no frames and the loop above
    // checks nothing.
    EXPECT_GE(frames, 10);
}

TEST(MeasuringOptions, PrecursorFileNamesFramesOfTheRightType) {
    for (auto kind : {timsgen::MsMsKind::AutoMsms, timsgen::MsMsKind::Dorix}) {
        // Each kind gets a directory of its own, as both are written in the same process.
        auto o = small(kind == timsgen::MsMsKind::Dorix ? "precursors-dorix" : "precursors-auto");
        o.msms = kind;
        const auto ds = timsgen::generate(o);
        const auto lines = readTsv(ds.precursorsFile);
        const auto truth = readTsv(ds.truthFile);
        // The header and at least three precursors, so the loop below has something to check.
        ASSERT_GT(lines.size(), 3u);
        EXPECT_EQ(lines[0], (std::vector<std::string>{"precursor_id", "frame", "scan_begin", "scan_end", "isolation_mz",
                                                      "isolation_width", "charge", "compound", "mz"}));
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((ds.directory + "/analysis.wmx").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        auto count = [&](const std::string& sql) {
            sqlite3_stmt* st = nullptr;
            EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
            EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
            const auto v = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
            return v;
        };
        // The MsMsType that the Frames table has to carry for the frames of each kind.
        const int type = kind == timsgen::MsMsKind::Dorix ? 8 : 2;
        for (std::size_t r = 1; r < lines.size(); ++r) {
            const auto& l = lines[r];
            ASSERT_EQ(l.size(), 9u);
            EXPECT_EQ(
                count("SELECT COUNT(*) FROM Frames WHERE Id = " + l[1] + " AND MsMsType = " + std::to_string(type)), 1)
                << "frame " << l[1];
            // The compound column counts from 0, while row 0 of the truth file is its header, so
            // compound 0 is found in row 1. The bound is asserted before the row is used.
            const std::size_t compound = std::stoul(l[7]);
            ASSERT_LT(compound + 1, truth.size());
            const double mz = std::stod(truth[compound + 1][0]);
            EXPECT_NEAR(std::stod(l[8]), mz, 1e-6);
            EXPECT_EQ(l[6], truth[compound + 1][1]);
            // The isolation width is the full width, so the compound may lie at most half of it
            // from the centre: a width of 3 allows 1.5 either way.
            EXPECT_LE(std::fabs(mz - std::stod(l[4])), std::stod(l[5]) / 2) << "line " << r;
            // A Dorix row is looked up by frame, scan range and precursor together, which has to
            // single out one entry. An AutoMsms frame has one row in FrameMsMsInfo, so the frame
            // id is enough.
            if (kind == timsgen::MsMsKind::Dorix) {
                EXPECT_EQ(
                    count("SELECT COUNT(*) FROM DorixFrameMsMsInfo WHERE Frame = " + l[1] +
                          " AND ScanNumBegin = " + l[2] + " AND ScanNumEnd = " + l[3] + " AND Precursor = " + l[0]),
                    1);
            } else {
                EXPECT_EQ(count("SELECT COUNT(*) FROM FrameMsMsInfo WHERE Frame = " + l[1]), 1);
            }
        }
        sqlite3_close(db);
    }
}

TEST(MeasuringOptions, FrameIdsJumpOnceAndTheReaderWalksEveryFrame) {
    auto o = small("gap");
    // Any value above 1 tells the jump from the normal step of 1, which the loop at the end
    // depends on.
    o.frameIdGap = 7;
    const auto ds = timsgen::generate(o);
    vexo::io::tims::SequentialFrameReaderWMX reader(std::wstring(ds.directory.begin(), ds.directory.end()), boost::none,
                                                    0, boost::none);
    std::vector<std::uint64_t> ids;
    vexo::algorithm::DataFrame<int, int> frame;
    // The reader moves only on next(), so id and contents taken within one pass belong to the same
    // frame.
    for (; !reader.isEof(); reader.next()) {
        ids.push_back(reader.getCurrentFrameId());
        reader.getCurrentFrame(frame);
        EXPECT_EQ(frame.numScans(), o.numScans);
    }
    // A reader that stopped at the gap, or counted the absent ids as frames, would give a
    // different number here.
    ASSERT_EQ(ids.size(), ds.frames.size());
    int jumps = 0;
    for (std::size_t i = 1; i < ids.size(); ++i) {
        // The ids are unsigned, so one that goes backwards wraps to a huge difference and fails
        // the check for 1.
        if (ids[i] - ids[i - 1] == 7) {
            ++jumps;
        } else {
            EXPECT_EQ(ids[i] - ids[i - 1], 1u) << i;
        }
    }
    EXPECT_EQ(jumps, 1);
}

TEST(MeasuringOptions, NoNoiseLeavesOnlyCompoundPeaksAndLowersTheIsotopeThreshold) {
    auto quiet = small("quiet");
    // With neither compounds nor noise not a single pair may be written, which shows that no other
    // source adds peaks by default.
    quiet.compounds = 0;
    quiet.noisePerScan = 0;
    EXPECT_EQ(timsgen::generate(quiet).totalPairs, 0u);

    // Both sets use the same seed and differ only in noise, so compound i of one can be compared
    // with compound i of the other.
    auto noisy = small("isotopes-noise");
    auto clean = small("isotopes-clean");
    clean.noisePerScan = 0;
    const auto a = timsgen::generate(noisy), b = timsgen::generate(clean);
    ASSERT_EQ(a.compounds.size(), b.compounds.size());
    int lower = 0;
    for (std::size_t i = 0; i < a.compounds.size(); ++i) {
        EXPECT_GE(b.compounds[i].isotopes, a.compounds[i].isotopes);
        EXPECT_GE(b.compounds[i].isotopes, 1);
        lower += b.compounds[i].isotopes > a.compounds[i].isotopes ? 1 : 0;
    }
    // At least one compound has to gain an isotope; otherwise the comparisons above would also
    // hold if noise had no effect on the threshold.
    EXPECT_GT(lower, 0);
    const auto truth = readTsv(a.truthFile);
    ASSERT_EQ(truth[0].back(), "isotopes");
    // Row 0 is the header, so row r belongs to compound r - 1.
    for (std::size_t r = 1; r < truth.size(); ++r) EXPECT_EQ(std::stoi(truth[r].back()), a.compounds[r - 1].isotopes);
}

std::string fileText(const std::string& path) {
    // Binary mode keeps line ends and other bytes untouched, so two texts are equal only if the
    // files are.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The realistic-noise options: background ions add peaks but no truth row; every option
// changes the frames and leaves the compounds (m/z, retention time, mobility) as they are.
TEST(MeasuringOptions, RealisticNoiseOptionsChangeThePeaksButNotTheCompounds) {
    auto base = small("noise-base");
    // The baseline has no noise, so a difference in the frames comes from the one option that a
    // case sets.
    base.noisePerScan = 0;
    const auto plain = timsgen::generate(base);
    const auto plainTruth = readTsv(plain.truthFile);
    const std::string plainFrames = fileText(plain.directory + "/analysis.wmx_bin");

    auto background = base;
    background.outBase = root() + "/noise-background";
    // The extra pairs are checked against a low bound of 5 * 18 * 10 = 900: five ions, 18 frames
    // (60 % of 30) and 10 scans, half of the about 20 that an ion covers.
    background.backgroundIons = 5;
    const auto withBackground = timsgen::generate(background);
    EXPECT_EQ(fileText(withBackground.truthFile), fileText(plain.truthFile));
    // Five ions over at least 60 % of the 30 frames, in about 20 scans of each.
    EXPECT_GT(withBackground.totalPairs, plain.totalPairs + 5 * 18 * 10);

    // A lambda without captures converts to a plain function pointer, so another option can be
    // covered by adding one row. The name also becomes part of the output path and has to be
    // unique.
    const struct {
        const char* name;
        void (*set)(timsgen::Options&);
    } cases[] = {
        {"counting", [](timsgen::Options& o) { o.countingGain = 4; }},
        {"scatter", [](timsgen::Options& o) { o.mzScatterPpm = 5; }},
        {"isotope-offset", [](timsgen::Options& o) { o.isotopeRtOffset = 2; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the baseline again, so the options do not add up.
        auto o = base;
        o.outBase = root() + "/noise-" + c.name;
        c.set(o);
        const auto ds = timsgen::generate(o);
        EXPECT_NE(fileText(ds.directory + "/analysis.wmx_bin"), plainFrames);
        const auto truth = readTsv(ds.truthFile);
        ASSERT_EQ(truth.size(), plainTruth.size());
        // Only the first five columns, m/z, charge, mass, retention time and mobility, have to
        // stay. Intensity and isotope count come after them and may change with the option.
        for (std::size_t r = 0; r < truth.size(); ++r)
            for (std::size_t f = 0; f < 5; ++f)
                EXPECT_EQ(truth[r][f], plainTruth[r][f]) << "row " << r << " field " << f;
    }
}

TEST(MeasuringOptions, OptionsOutOfRangeAreRefused) {
    auto o = small("refused");
    // The limits are enforced by generate itself, so they also hold for callers that do not go
    // through the command line. Several values lie just past the bounds in main.cpp, such as 1001
    // ppm against 1000 and 100001 ions against 100000.
    for (auto change : std::vector<void (*)(timsgen::Options&)>{
             [](timsgen::Options& x) { x.resolution = -1; }, [](timsgen::Options& x) { x.timeBase = 0; },
             [](timsgen::Options& x) { x.massErrorPpm = 1001; }, [](timsgen::Options& x) { x.mobilityError = -0.6; },
             [](timsgen::Options& x) { x.frameIdGap = 0; }, [](timsgen::Options& x) { x.countingGain = -1; },
             [](timsgen::Options& x) { x.mzScatterPpm = 1001; }, [](timsgen::Options& x) { x.isotopeRtOffset = -1; },
             [](timsgen::Options& x) { x.backgroundIons = 100001; },
             // 1e10 samples: the bins of the upper m/z range would wrap past 32-bit indices.
             [](timsgen::Options& x) { x.timeBase = 1e-5; }}) {
        // A fresh copy each time, so a single value is out of range and the exception can be put
        // down to it.
        auto bad = o;
        change(bad);
        EXPECT_THROW(timsgen::generate(bad), std::invalid_argument);
    }
}

}  // namespace
