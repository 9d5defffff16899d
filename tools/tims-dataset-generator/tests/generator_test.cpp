// Checks of the synthetic data sets against the generator's own record,
// reading the files with SQLite, Zstandard and LZF directly.
#include "timsgen/generator.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <lzf.h>
#include <sqlite3.h>
#include <zstd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

/// One directory per test process, removed when the process ends.
std::string tempBase(const std::string& name) {
    // The directory is made on the first call and shared by all tests of the process, so each test
    // has to pick names of its own.
    static const vexo::testing::ScratchDirectory root("timsgen-test");
    return root.file(name);
}

// Reads four bytes, lowest first. The top byte is widened to unsigned before the shift, as
// shifting it as an int could reach the sign bit. There is no range check: at + 3 has to lie
// inside b.
std::uint32_t u32(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A set small enough to generate several times per test. The count of 30 compounds is relied on by
// TablesAndTruthFile, which expects 30 truth rows.
timsgen::Options small(const std::string& name) {
    timsgen::Options o;
    o.outBase = tempBase(name);
    o.compounds = 30;
    o.minutes = 0.5;
    o.numScans = 40;
    return o;
}

TEST(TimsDatasetGenerator, ModelsRoundTrip) {
    timsgen::MzModel m;
    for (double mz : {150.0, 622.0289, 1600.0}) EXPECT_NEAR(m.indexToMz(m.mzToIndex(mz)), mz, 1e-9 * mz);
    timsgen::MobilityModel mob;
    // 1/K0 falls with the scan number on a decreasing positive ramp.
    EXPECT_GT(mob.scanToOneOverK0(10), mob.scanToOneOverK0(100));
    // With both ends of the ramp negated the voltages change only their sign, and the axis works
    // on their magnitude, so the 1/K0 values must agree.
    mob.vstart = -220;
    mob.vend = -40;
    EXPECT_DOUBLE_EQ(timsgen::MobilityModel{}.scanToOneOverK0(10), mob.scanToOneOverK0(10));
}

// Decodes the written blocks independently and compares with the record.
TEST(TimsDatasetGenerator, BlocksHoldTheRecordedPairs) {
    for (int compression : {1, 2}) {
        auto o = small("blocks" + std::to_string(compression));
        o.compression = compression;
        o.msms = timsgen::MsMsKind::Dorix;
        const auto ds = timsgen::generate(o);
        const auto bin = vexo::testing::readBytes(ds.directory + "/analysis.wmx_bin");
        ASSERT_FALSE(ds.frames.empty());
        for (const auto& fr : ds.frames) {
            // timsId is the byte offset of the frame's block in the binary file. A block opens
            // with two 32-bit words, and the second is the number of scans in both compressions.
            const auto at = static_cast<std::size_t>(fr.timsId);
            std::vector<std::vector<timsgen::Pair>> scans(fr.numScans);
            if (compression == 2) {
                // s is the size of the whole block including these 8 bytes, so s - 8 bytes are
                // compressed data and s = 8 means there is nothing to decompress.
                const std::uint32_t s = u32(bin, at), n = u32(bin, at + 4);
                ASSERT_EQ(n, fr.numScans);
                if (s == 8) continue;
                const auto size = ZSTD_getFrameContentSize(&bin[at + 8], s - 8);
                std::vector<unsigned char> d(size);
                ASSERT_EQ(ZSTD_decompress(d.data(), d.size(), &bin[at + 8], s - 8), size);
                const std::size_t w = size / 4;
                // The decompressed bytes are stored in four planes, first the lowest byte of every
                // word, then the second and so on. With w = 3 words, word 1 is put together from
                // bytes 1, 4, 7 and 10.
                auto word = [&](std::size_t j) {
                    return d[j] | (d[w + j] << 8) | (d[2 * w + j] << 16) |
                           (static_cast<std::uint32_t>(d[3 * w + j]) << 24);
                };
                std::size_t pos = 0;
                std::vector<std::size_t> starts(n + 1);
                // word(0) is the position where scan 0 begins, and each later word(i) is the
                // length of scan i - 1, so the running sum gives the starts. The length of the
                // last scan is not stored; it runs to the end of the data.
                for (std::uint32_t i = 0; i < n; ++i) starts[i] = (pos += word(i));
                starts[n] = w;
                for (std::uint32_t i = 0; i < n; ++i) {
                    // Each peak is a pair of words, an index step and an intensity. The sum starts
                    // one below the first bin, hence the - 1: steps 1 and 4 give the indices 0 and
                    // 4.
                    std::uint32_t idx = 0;
                    for (std::size_t j = starts[i]; j < starts[i + 1]; j += 2) {
                        idx += word(j);
                        scans[i].emplace_back(idx - 1, word(j + 1));
                    }
                }
            } else {
                const std::uint32_t n = u32(bin, at + 4);
                ASSERT_EQ(n, fr.numScans);
                for (std::uint32_t i = 0; i < n; ++i) {
                    // The header is followed by n + 1 offsets counted from the start of the block,
                    // and scan i lies between offsets i and i + 1. Equal offsets are an empty
                    // scan, which has no LZF data to decompress.
                    const std::uint32_t b = u32(bin, at + 8 + 4 * i), e = u32(bin, at + 12 + 4 * i);
                    if (b == e) continue;
                    std::vector<std::int32_t> words(100000);
                    // lzf_decompress returns 0 when the output does not fit, so a scan of more
                    // than 100000 words fails the next check instead of being cut short.
                    const unsigned got = lzf_decompress(&bin[at + b], e - b, words.data(), words.size() * 4);
                    ASSERT_GT(got, 0u);
                    std::int64_t idx = 0;
                    for (unsigned j = 0; j < got / 4; ++j) {
                        // A negative word skips that many bins; any other word is the intensity of
                        // the current bin and moves on by one. The words -5, 7, 9 give intensity 7
                        // at index 5 and 9 at index 6.
                        if (words[j] < 0) {
                            idx -= words[j];
                        } else {
                            scans[i].emplace_back(static_cast<std::uint32_t>(idx), words[j]);
                            ++idx;
                        }
                    }
                }
            }
            ASSERT_EQ(scans, fr.scans) << "frame " << fr.id;
        }
    }
}

TEST(TimsDatasetGenerator, TablesAndTruthFile) {
    auto o = small("tables");
    o.msms = timsgen::MsMsKind::AutoMsms;
    // Schema 1 is asked for because its tables have fewer columns; the column checks below hold
    // for this version.
    o.schemaMajor = 1;
    const auto ds = timsgen::generate(o);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((ds.directory + "/analysis.wmx").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Runs a query that gives one number. EXPECT is used because GoogleTest's ASSERT macros return
    // without a value and cannot stand in a lambda that returns one.
    auto count = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
        EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
        const auto v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM Frames"), static_cast<std::int64_t>(ds.frames.size()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM FrameMsMsInfo"), static_cast<std::int64_t>(ds.precursors.size()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM GlobalMetadata WHERE Key='SchemaVersionMajor' AND Value='1'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('Frames') WHERE name='AccumulationTime'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('MzCalibration')"), 13);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('TimsCalibration')"), 12);
    sqlite3_close(db);

    std::ifstream truth(ds.truthFile);
    std::string header;
    std::getline(truth, header);
    EXPECT_EQ(header, "mz\tcharge\tmass\trt\tmobility\tintensity\tisotopes");
    std::size_t rows = 0;
    for (std::string line; std::getline(truth, line);) {
        std::istringstream is(line);
        double mz, mass, rt, mob;
        int z;
        std::uint64_t inten;
        ASSERT_TRUE(is >> mz >> z >> mass >> rt >> mob >> inten) << line;
        // The mass column is that of the neutral compound, and each charge adds 1.007276466812:
        // mass 1000 with charge 2 gives (1000 + 2.014553) / 2 = 501.007276.
        EXPECT_NEAR(mz, (mass + z * 1.007276466812) / z, 1e-6);
        ++rows;
    }
    EXPECT_EQ(rows, 30u);
}

// The two sets differ only in their output name, so equal bytes also show that the name does not
// enter the frames or the truth file.
TEST(TimsDatasetGenerator, SameSeedSameFiles) {
    auto a = small("seedA");
    auto b = small("seedB");
    a.msms = b.msms = timsgen::MsMsKind::Dorix;
    const auto da = timsgen::generate(a);
    const auto db = timsgen::generate(b);
    EXPECT_EQ(vexo::testing::readBytes(da.directory + "/analysis.wmx_bin"),
              vexo::testing::readBytes(db.directory + "/analysis.wmx_bin"));
    EXPECT_EQ(vexo::testing::readBytes(da.truthFile), vexo::testing::readBytes(db.truthFile));
    // The third set is written to the path of the second, so the comparisons with db have to come
    // before this.
    b.seed = 2;
    const auto dc = timsgen::generate(b);
    EXPECT_NE(vexo::testing::readBytes(da.directory + "/analysis.wmx_bin"),
              vexo::testing::readBytes(dc.directory + "/analysis.wmx_bin"));
}

TEST(TimsDatasetGenerator, CorruptionNamesRoundTrip) {
    // Walks the library's own list, so a name added there is checked without a change here. The
    // invalid_argument for an unknown name is what readOptions in main.cpp catches to report a
    // usage error.
    for (const auto& n : timsgen::corruptionNames())
        EXPECT_EQ(timsgen::corruptionName(timsgen::corruptionFromName(n)), n);
    EXPECT_THROW(timsgen::corruptionFromName("bogus"), std::invalid_argument);
}

}  // namespace
