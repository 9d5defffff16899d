/*
 * Tests a generator of synthetic data sets together with its helpers. The generator tests fill a
 * Scenario, pass generate() a .d path in a fresh scratch directory, and check the files on disk,
 * the returned model or the exception. The truth table is read from beside the data directory
 * under the same stem, so x.d goes with x.truth.tsv. The other tests call the compound reader, the
 * encoders and the calibration directly.
 */
#include <ruv_synth/ruv_synth.hpp>

#include <vexo/testing/file_contents.hpp>
#include <vexo/testing/scratch_directory.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace ruvsynth;

namespace {

using vexo::testing::readBytes;

/// A scratch directory as the std::filesystem path the generator takes.
struct TempDir {
    // Must stay declared before path: members are initialised in declaration order, and path is
    // built from it.
    vexo::testing::ScratchDirectory directory{"ruv-synth-test"};
    fs::path path{directory.path().string()};
};

}  // namespace

TEST(RuvSynth, SameScenarioAndSeedGiveIdenticalFiles) {
    TempDir dir;
    Scenario s;
    s.seed = 3;
    s.msmsTopN = 2;
    s.codec = Codec::Vli2;
    s.profiles = true;
    generate(s, dir.path / "a.d");
    generate(s, dir.path / "b.d");
    // Only the seed changes between b.d and c.d, so a difference in the files can come from
    // nothing else.
    s.seed = 4;
    generate(s, dir.path / "c.d");
    // The seed has to show in each of the three files, not just in one of them.
    for (const char* f : {"analysis.ruv", "analysis.ruv_idx", "analysis.ruv_xtr"}) {
        EXPECT_EQ(readBytes(dir.path / "a.d" / f), readBytes(dir.path / "b.d" / f)) << f;
        EXPECT_NE(readBytes(dir.path / "a.d" / f), readBytes(dir.path / "c.d" / f)) << f;
    }
    EXPECT_EQ(readBytes(dir.path / "a.truth.tsv"), readBytes(dir.path / "b.truth.tsv"));
}

TEST(RuvSynth, TruthListsEveryCompoundWithItsTotalIntensity) {
    TempDir dir;
    Scenario s;
    s.noise = false;
    // The intensities are 1e5 and 2e4, so the lines should add up to about 1.2e5, and the
    // tolerance below comes to about 120.
    s.compounds = {{1000.0, 2, 20.0, 3.0, 1e5}, {500.0, 1, 30.0, 3.0, 2e4}};
    const auto m = generate(s, dir.path / "x.d");
    std::ifstream in(dir.path / "x.truth.tsv");
    std::string line;
    // Takes the header off the stream, so that the loop below counts compound rows only.
    std::getline(in, line);
    EXPECT_EQ(line, "mz\tcharge\tmass\trt\tintensity\tisotopes");
    int rows = 0;
    while (std::getline(in, line)) ++rows;
    EXPECT_EQ(rows, 2);
    ASSERT_EQ(m.truthIntensity.size(), 2u);
    // Without noise the truth equals what the lines carry (up to float storage).
    double written = 0;
    for (const auto& sp : m.spectra)
        for (double v : sp.intensities) written += v;
    EXPECT_NEAR(written, m.truthIntensity[0] + m.truthIntensity[1], 1e-3 * written);
}

TEST(RuvSynth, RejectsScenariosThatCannotBeGenerated) {
    TempDir dir;
    // Each entry departs from the default Scenario in a single setting, so a missing exception
    // points at the check for that setting.
    std::vector<Scenario> bad(5);
    bad[0].ms1Spectra = 0;
    bad[1].fixedWidth = 0.0;
    bad[2].compounds = {{500.0, 0, 10.0, 2.0, 1e4}};
    bad[3].compounds = {{500.0, 1, 10.0, -1.0, 1e4}};
    bad[4].lineKind = 4;
    for (const auto& s : bad) EXPECT_THROW(generate(s, dir.path / "x.d"), std::invalid_argument);
    // One look after the loop covers all five scenarios, since they share the path: a rejected
    // scenario must not leave a directory behind.
    EXPECT_FALSE(fs::exists(dir.path / "x.d"));
}

TEST(RuvSynth, ReadsCompoundTables) {
    TempDir dir;
    const fs::path good = dir.path / "good.tsv", bad = dir.path / "bad.tsv";
    // The stream is a temporary that closes at the end of the statement, so the table is on disk
    // before readCompounds opens it.
    std::ofstream(good) << "mass\tcharge\trt\twidth\tintensity\n1000.5\t2\t30\t4\t1e5\n";
    // Differs from the good table only in its charge of 0.
    std::ofstream(bad) << "mass\tcharge\trt\twidth\tintensity\n1000.5\t0\t30\t4\t1e5\n";
    const auto c = readCompounds(good);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].charge, 2);
    EXPECT_DOUBLE_EQ(c[0].rtWidth, 4.0);
    EXPECT_THROW(readCompounds(bad), std::invalid_argument);
}

TEST(RuvSynth, OwnEncodersWriteTheDocumentedExamples) {
    const std::vector<std::uint32_t> v = {5, 6, 6, 20};
    EXPECT_EQ(encodeVlc(v, true), (std::vector<unsigned char>{0xA3, 0xBC, 0, 0, 4, 0, 0, 0, 0x01, 0, 0, 0, 0x05, 0x8A,
                                                              0x0F, 0x00, 0x00, 0x40}));
    const auto vli2 = encodeVli2(v);
    // Has to stop the test on a wrong size, because the next check steps 38 bytes into the vector;
    // it compares the nine bytes from there to the end.
    ASSERT_EQ(vli2.size(), 47u);
    EXPECT_EQ(std::vector<unsigned char>(vli2.begin() + 38, vli2.end()),
              (std::vector<unsigned char>{0x50, 0x82, 0xE8, 0x00, 0x04, 0x00, 0, 0, 0}));
}

TEST(RuvSynth, CalibrationRoundTripsIndexAndMass) {
    const Calibration c;
    // The tolerance is relative: at 500.0 the round trip may be off by 5e-7.
    for (double mz : {60.0, 500.0, 1999.0}) EXPECT_NEAR(c.massAt(c.indexOf(mz)), mz, 1e-9 * mz);
}

TEST(RuvSynth, SecondMsmsAcquisitionModeTakesEverySecondMsmsSpectrum) {
    struct Case {
        std::optional<std::uint8_t> second;
        std::vector<int> msmsModes;  // in id order
    };
    const Case cases[] = {
        {std::nullopt, {2, 2, 2, 2, 2, 2}},
        {std::uint8_t{3}, {2, 3, 2, 3, 2, 3}},
        {std::uint8_t{0}, {2, 0, 2, 0, 2, 0}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Scenario s;
        // Three MS1 spectra with two MS/MS spectra each give the six modes listed in every case.
        s.ms1Spectra = 3;
        s.msmsTopN = 2;
        s.msmsSecondAcquisitionMode = c.second;
        const auto m = generate(s, dir.path / "modes.d");
        std::vector<int> msmsModes;
        for (const auto& spectrum : m.spectra) {
            if (spectrum.key.msLevel == 0) {
                EXPECT_EQ(spectrum.key.acquisitionMode, 2);  // MS1 spectra keep their own mode
            } else {
                // Collected in the order of m.spectra, so the comparison below checks the
                // alternation and not only how often each mode occurs.
                msmsModes.push_back(spectrum.key.acquisitionMode);
                EXPECT_EQ(spectrum.key.scanMode, 2);
            }
        }
        EXPECT_EQ(msmsModes, c.msmsModes) << (c.second ? static_cast<int>(*c.second) : -1);
    }
}
