// ruv-synth's measuring options: a mass error written into every stored calibration,
// replayed peak lists, the truth column isotopes. Read back through the cache library.
#include <ruv_synth/ruv_synth.hpp>

#include <vexo/calibration/interfaces/transformator.hpp>
#include <vexo/io/ruv2sql/ruv2sql.hpp>
#include <vexo/sqlite/cppsqlite3.hpp>
#include <vexo/testing/file_contents.hpp>
#include <vexo/testing/scratch_directory.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ruvsynth::Scenario;
using vexo::testing::readFile;

// The function-local static is built on the first call and then lives until the process ends, so
// the tests that call path() share one directory. File names must therefore differ between tests
// unless a file is meant to be replaced.
const vexo::testing::ScratchDirectory& root() {
    static const vexo::testing::ScratchDirectory directory("ruvsynth-options");
    return directory;
}

std::filesystem::path path(const std::string& name) { return std::filesystem::path(root().file(name)); }

// Replaces a file that already exists, which lets a loop write the same name again. The stream is
// a temporary destroyed at the end of its statement, so the text is flushed and closed before the
// path goes to a reader.
std::filesystem::path writeText(const std::string& name, const std::string& text) {
    std::ofstream(path(name)) << text;
    return path(name);
}

/// m/z of index 5000 under every transformator of the set's cache, in Transformators order.
std::vector<double> storedMasses(const std::filesystem::path& dir) {
    vexo::io::Ruv2Sql ruv(dir.string(), {}, {1, {}});
    auto q = ruv.getDatabase()->execQuery("SELECT Id FROM Transformators ORDER BY Id");
    std::vector<std::uint64_t> ids;
    for (; !q.eof(); q.nextRow()) ids.push_back(static_cast<std::uint64_t>(q.getInt64Field(0, 0)));
    // The ids are collected and the statement is finalized first, so the query is no longer open
    // when the transformators are fetched through the same ruv object.
    q.finalize();
    std::vector<double> masses;
    // Both sets are asked for the same index, so the ratio of two results shows the difference
    // between their calibrations alone.
    for (auto id : ids) masses.push_back(ruv.getRawTransformator(id)->DIndexToMass(5000.0));
    return masses;
}

TEST(RuvSynthOptions, MassErrorShiftsEveryStoredCalibrationButNoLine) {
    Scenario s;
    s.msmsTopN = 2;
    auto shifted = s;
    shifted.massErrorPpm = 5.0;
    const auto a = ruvsynth::generate(s, path("true.d"));
    const auto b = ruvsynth::generate(shifted, path("shifted.d"));
    // Fatal on purpose: the loop below indexes b by a's sizes.
    ASSERT_EQ(a.spectra.size(), b.spectra.size());
    for (std::size_t i = 0; i < a.spectra.size(); ++i) {
        EXPECT_EQ(a.spectra[i].lineIndices, b.spectra[i].lineIndices);
        for (std::size_t k = 0; k < a.spectra[i].mz.size(); ++k)
            EXPECT_NEAR(b.spectra[i].mz[k] / a.spectra[i].mz[k] - 1.0, 5e-6, 1e-10);
    }
    const auto trueMasses = storedMasses(path("true.d")), shiftedMasses = storedMasses(path("shifted.d"));
    ASSERT_EQ(trueMasses.size(), shiftedMasses.size());
    ASSERT_GT(trueMasses.size(), a.spectra.size());  // the spectra's and the used references' calibrations
    for (std::size_t i = 0; i < trueMasses.size(); ++i)
        EXPECT_NEAR(shiftedMasses[i] / trueMasses[i] - 1.0, 5e-6, 1e-10) << "transformator " << i;
    // The truth keeps the true m/z.
    EXPECT_EQ(a.compounds.size(), b.compounds.size());
    // Compared as whole files, so a changed digit anywhere in the truth fails, not just a changed
    // row count.
    EXPECT_EQ(readFile(path("true.truth.tsv")), readFile(path("shifted.truth.tsv")));
}

TEST(RuvSynthOptions, PeakListReplaysItsSpectra) {
    // Twelve rows make three spectra of four peaks, the rows of one spectrum sharing scan and rt.
    // The m/z values rise within each spectrum.
    const auto list =
        writeText("peaks.tsv",
                  "scan\trt\tmz\tintensity\n"
                  "1\t12.5\t300.125\t1000\n1\t12.5\t450.5\t2000.5\n1\t12.5\t800.25\t50\n1\t12.5\t1200.75\t7\n"
                  "2\t13.5\t310\t10\n2\t13.5\t311\t20\n2\t13.5\t312\t30\n2\t13.5\t1500\t40\n"
                  "3\t14.5\t200.001\t1\n3\t14.5\t999.999\t2\n3\t14.5\t1000\t3\n3\t14.5\t1000.001\t4\n");
    Scenario s;
    s.replay = ruvsynth::readPeakList(list);
    ASSERT_EQ(s.replay.size(), 3u);
    s.ms1Spectra = 3;
    s.lineKind = 3;
    // The second row holds words where numbers would be expected, so the file can only come out
    // equal below if it is copied as text and not rebuilt from the scenario.
    s.replayTruth = writeText("given.truth.tsv", "mz\tcharge\nany\ttext\n");
    const auto m = ruvsynth::generate(s, path("replay.d"));
    ASSERT_EQ(m.spectra.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(m.spectra[i].rt, s.replay[i].rt, 1e-9);
        ASSERT_EQ(m.spectra[i].mz.size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) {
            // The tolerance is relative, about 3e-7 at m/z 300.125, because m/z goes through a
            // calibration and back. Intensities have to return exactly.
            EXPECT_NEAR(m.spectra[i].mz[k], s.replay[i].mz[k], 1e-9 * s.replay[i].mz[k]);
            EXPECT_EQ(m.spectra[i].intensities[k], s.replay[i].intensity[k]);
        }
    }
    EXPECT_EQ(readFile(path("replay.truth.tsv")), "mz\tcharge\nany\ttext\n");
    s.replayTruth.reset();  // without a truth file to copy, none is left beside the set
    // Writes to the same path as before, so the truth file copied by the first run is still there
    // and this run has to remove it.
    ruvsynth::generate(s, path("replay.d"));
    EXPECT_FALSE(std::filesystem::exists(path("replay.truth.tsv")));
    // Replaces the 1500 that ends the second spectrum. Being the last peak, it leaves the m/z
    // values in rising order, so the range is the one rule broken.
    s.replay[1].mz[3] = 1e9;  // spectra made in code are held to the acquisition's m/z range too
    EXPECT_THROW(ruvsynth::generate(s, path("replay-outside.d")), std::invalid_argument);
}

// The truth file for stem.d is stem.truth.tsv, and here the given truth is that very file. A copy
// that opened its destination for writing first would empty its own source, so the text must
// survive generate().
TEST(RuvSynthOptions, AGivenTruthThatIsTheTruthBesideTheSetIsLeftAsItIs) {
    const std::string text = "mz\tcharge\n500\t1\n";
    // Needed by two cases: it holds the link, and "elsewhere/../spelt.truth.tsv" resolves only if
    // the directory exists.
    std::filesystem::create_directories(path("elsewhere"));
    // The link is made before its target exists. The third pass of the loop writes
    // linked.truth.tsv before generate() follows the link.
    std::filesystem::create_symlink(path("linked.truth.tsv"), path("elsewhere/link.tsv"));
    // The target itself, spelt another way, and a link to it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"same", "same.truth.tsv"}, {"spelt", "elsewhere/../spelt.truth.tsv"}, {"linked", "elsewhere/link.tsv"}};
    for (const auto& [stem, given] : cases) {
        writeText(stem + ".truth.tsv", text);
        Scenario s;
        // This list has no scan column, so rt alone is enough to form a spectrum here.
        s.replay = ruvsynth::readPeakList(writeText("one.tsv", "rt\tmz\tintensity\n1\t500\t5\n"));
        s.ms1Spectra = 1;
        s.lineKind = 3;
        s.replayTruth = path(given);
        EXPECT_NO_THROW(ruvsynth::generate(s, path(stem + ".d"))) << given;
        EXPECT_EQ(readFile(path(stem + ".truth.tsv")), text) << given;
    }
}

// Each case pairs a file's contents with a piece of text the error message must contain. Lines
// count from 1 with the header and blank lines included: in the third case the header is 1, the
// good row 2, the blank 3 and "5x" is reported at 4. That case also shows that trailing characters
// after a number are refused.
TEST(RuvSynthOptions, BadPeakListsAreRefusedWithTheirLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rt\tmz\tintensity\n1\t100\t5\n1\t101\n", "line 3"},
        {"rt\tmz\tintensity\n1\t100\t5\n1\tabc\t5\n", "line 3"},
        {"rt\tmz\tintensity\n1\t100\t5\n\n2\t100\t5x\n", "line 4"},
        {"rt\tmz\tintensity\n2\t100\t5\n1\t100\t5\n", "line 3"},
        {"rt\tmz\tintensity\n1\tnan\t5\n", "line 2"},
        // Outside the acquisition's m/z range (an m/z of 1e9 would make the set corrupt).
        {"rt\tmz\tintensity\n1\t500\t5\n2\t1e9\t5\n", "line 3"},
        {"rt\tmz\tintensity\n1\t10\t5\n", "line 2"},
        {"rt\tmz\tintensity\n", "no peak"},
        {"rt\tmass\tintensity\n1\t100\t5\n", "\"mz\""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto file = writeText("bad" + std::to_string(i) + ".tsv", cases[i].first);
        // EXPECT_THROW would check the type alone; the catch gives access to the message.
        // ADD_FAILURE is not fatal, so the remaining cases still run.
        try {
            ruvsynth::readPeakList(file);
            ADD_FAILURE() << "accepted case " << i;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(cases[i].second), std::string::npos) << e.what();
        }
    }
}

TEST(RuvSynthOptions, TruthCountsTheIsotopesAboveTenTimesTheNoiseFloor) {
    Scenario s;
    // The nearest calls at threshold 1500: 1e5 * 0.029 = 2900 and 5e4 * 0.064 = 3200 count, while
    // 5e4 * 0.018 = 900 and the weak compound's top of 1000 do not.
    s.compounds = {{1000.0, 1, 20.0, 3.0, 1e5}, {1000.0, 1, 30.0, 3.0, 1000.0}, {3000.0, 2, 30.0, 3.0, 5e4}};
    ruvsynth::generate(s, path("iso.d"));
    s.noise = false;
    ruvsynth::generate(s, path("iso-clean.d"));
    auto lastColumn = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        std::vector<std::string> values;
        // The header is kept as the first value, which is why the expected lists start with
        // "isotopes". For a line without a tab, rfind gives npos, npos + 1 wraps to 0, and the
        // whole line is returned.
        for (std::string line; std::getline(in, line);) values.push_back(line.substr(line.rfind('\t') + 1));
        return values;
    };
    // Poisson isotopes, mass 1000 (mean 0.556): 1, 0.556, 0.154, 0.029 of the top; mass 3000
    // (mean 1.667): 0.6, 1, 0.833, 0.463, 0.193, 0.064, 0.018. With noise the floor is 150, the
    // threshold 1500: 1e5 keeps all 4, 1000 none, 5e4 six of 7. Without noise the threshold is 10.
    EXPECT_EQ(lastColumn(path("iso.truth.tsv")), (std::vector<std::string>{"isotopes", "4", "0", "6"}));
    // At threshold 10 even the smallest isotopes count: 1000 * 0.029 = 29 and 5e4 * 0.018 = 900.
    EXPECT_EQ(lastColumn(path("iso-clean.truth.tsv")), (std::vector<std::string>{"isotopes", "4", "4", "7"}));
}

/// Lines of the MS1 spectra within 0.05 Da of `mz`: (spectrum rt, m/z, intensity).
struct LineAt {
    double rt, mz, intensity;
};
// The window is far narrower than the 1 Da between isotopes and far wider than a few ppm of
// scatter (3 ppm is 0.003 Da at m/z 1001), so it isolates one isotope. Results keep spectrum
// order, which lets two sets be compared by position.
std::vector<LineAt> linesNear(const ruvsynth::Manifest& m, double mz) {
    std::vector<LineAt> out;
    for (const auto& sp : m.spectra) {
        if (sp.key.msLevel != 0) continue;
        for (std::size_t k = 0; k < sp.mz.size(); ++k)
            if (std::fabs(sp.mz[k] - mz) < 0.05) out.push_back({sp.rt, sp.mz[k], sp.intensities[k]});
    }
    return out;
}

// The apex is the intensity-weighted mean rt, not the brightest spectrum, so it can show shifts
// smaller than the spacing of spectra. Intensities 1 and 3 at 10 s and 12 s give 46 / 4 = 11.5 s.
// An empty list gives 0 / 0, a NaN, which fails the comparisons made on it.
double apexRt(const std::vector<LineAt>& lines) {
    double sum = 0, weighted = 0;
    for (const auto& l : lines) {
        sum += l.intensity;
        weighted += l.intensity * l.rt;
    }
    return weighted / sum;
}

// The realistic-noise options, each on one compound of mass 1000 (monoisotope 1001.0073,
// isotopes 1 Da apart) at 30 s over 60 spectra: background ions add lines but no truth row;
// counting noise makes intensities whole counts of the gain; the m/z scatter moves every line
// by a few ppm; the isotope offset moves the isotopes' apexes and not the monoisotope's.
TEST(RuvSynthOptions, RealisticNoiseOptions) {
    Scenario s;
    s.compounds = {{1000.0, 1, 30.0, 3.0, 1e5}};
    s.ms1Spectra = 60;
    // Noise is off in the base scenario and each option is set on its own copy, so a difference
    // from the plain set comes from that option.
    s.noise = false;
    const auto plain = ruvsynth::generate(s, path("plain.d"));
    const double mono = 1000.0 + 1.00727646688;
    const auto plainMono = linesNear(plain, mono);
    ASSERT_GT(plainMono.size(), 10u);

    auto background = s;
    background.backgroundIons = 4;
    const auto b = ruvsynth::generate(background, path("background.d"));
    EXPECT_EQ(readFile(path("background.truth.tsv").string()), readFile(path("plain.truth.tsv").string()));
    std::size_t plainLines = 0, backgroundLines = 0;
    for (const auto& sp : plain.spectra) plainLines += sp.mz.size();
    for (const auto& sp : b.spectra) backgroundLines += sp.mz.size();
    EXPECT_GT(backgroundLines, plainLines + 4 * 36) << "four ions over at least 60 % of 60 spectra";

    auto counting = s;
    counting.countingGain = 100;
    const auto counted = linesNear(ruvsynth::generate(counting, path("counting.d")), mono);
    // With no lines the loop below would check nothing.
    ASSERT_FALSE(counted.empty());
    // Becomes true once a counted line has no plain line of equal rt and intensity, which shows
    // that the option changed the values and that they were not multiples of 100 already.
    bool differs = false;
    for (const auto& l : counted) {
        EXPECT_NEAR(std::fmod(l.intensity, 100.0), 0.0, 1e-3) << l.intensity;
        differs = differs || std::none_of(plainMono.begin(), plainMono.end(),
                                          [&](const LineAt& p) { return p.rt == l.rt && p.intensity == l.intensity; });
    }
    EXPECT_TRUE(differs);

    auto scatter = s;
    scatter.mzScatterPpm = 3;
    const auto scattered = linesNear(ruvsynth::generate(scatter, path("scatter.d")), mono);
    // Lines are paired by index below, so scatter may neither add nor drop one.
    ASSERT_EQ(scattered.size(), plainMono.size());
    double squares = 0, largest = 0;
    for (std::size_t i = 0; i < scattered.size(); ++i) {
        // For example, 1001.0103 against 1001.0073 is about 3 ppm.
        const double ppm = (scattered[i].mz / plainMono[i].mz - 1.0) * 1e6;
        squares += ppm * ppm;
        largest = std::max(largest, std::fabs(ppm));
    }
    // Root mean square about zero, not about the mean, so a shift common to all lines would count
    // too. The bounds are half and one and a half times the 3 ppm asked for, and five times it for
    // a single line.
    const double sigma = std::sqrt(squares / static_cast<double>(scattered.size()));
    EXPECT_GT(sigma, 1.5);
    EXPECT_LT(sigma, 4.5);
    EXPECT_LT(largest, 15.0);

    auto offset = s;
    offset.isotopeRtOffset = 2;
    const auto o = ruvsynth::generate(offset, path("offset.d"));
    EXPECT_NEAR(apexRt(linesNear(o, mono)), apexRt(plainMono), 1e-6);
    double moved = 0;
    for (int k = 1; k <= 2; ++k) {
        const double shift =
            apexRt(linesNear(o, mono + k * 1.0033548378)) - apexRt(linesNear(plain, mono + k * 1.0033548378));
        EXPECT_LE(std::fabs(shift), 2.0 + 0.1);
        // Only the larger of the two shifts has to exceed 0.05 s, so one isotope with an offset
        // close to zero does not fail the test.
        moved = std::max(moved, std::fabs(shift));
    }
    EXPECT_GT(moved, 0.05);

    // Each function spoils one option on a fresh copy of the valid scenario, so the exception can
    // be traced to that option. Scatter has an upper limit as well: 3 ppm is accepted above and
    // 2000 refused.
    for (auto change : std::vector<void (*)(Scenario&)>{
             [](Scenario& x) { x.backgroundIons = -1; }, [](Scenario& x) { x.countingGain = -1; },
             [](Scenario& x) { x.mzScatterPpm = 2000; }, [](Scenario& x) { x.isotopeRtOffset = -1; }}) {
        auto bad = s;
        change(bad);
        EXPECT_THROW(ruvsynth::validate(bad), std::invalid_argument);
    }
}

TEST(RuvSynthOptions, SecondMsmsAcquisitionModeReadBackWithItsReference) {
    Scenario s;
    s.ms1Spectra = 4;
    s.msmsTopN = 2;
    // Four MS1 spectra with two MS/MS spectra each give eight, and the modes alternate within each
    // pair: "2 3" four times over. MS1 spectra stay in mode 2.
    s.msmsSecondAcquisitionMode = 3;
    ruvsynth::generate(s, path("two-modes.d"));
    vexo::io::Ruv2Sql ruv(path("two-modes.d").string(), {}, {1, {}});
    // Joins the first column of the result with spaces, so row order and row count are both
    // checked by one string comparison.
    const auto column = [&](const std::string& sql) {
        auto q = ruv.getDatabase()->execQuery(sql.c_str());
        std::string values;
        for (; !q.eof(); q.nextRow()) values += std::string(values.empty() ? "" : " ") + q.getStringField(0, "");
        return values;
    };
    // MS level 1 is the cache's code for MS/MS.
    EXPECT_EQ(column("SELECT AcquisitionMode FROM Spectra JOIN AcquisitionKeys ON AcquisitionKey = "
                     "AcquisitionKeys.Id WHERE MsLevel = 1 ORDER BY Spectra.Id"),
              "2 3 2 3 2 3 2 3");
    EXPECT_EQ(column("SELECT DISTINCT AcquisitionMode FROM Spectra JOIN AcquisitionKeys ON AcquisitionKey = "
                     "AcquisitionKeys.Id WHERE MsLevel = 0"),
              "2");
    // Each MS/MS key has a reference calibration of its own.
    EXPECT_EQ(column("SELECT AcquisitionMode FROM ReferenceTransformators JOIN AcquisitionKeys ON AcquisitionKey = "
                     "AcquisitionKeys.Id WHERE MsLevel = 1 ORDER BY AcquisitionMode"),
              "2 3");
}

}  // namespace
