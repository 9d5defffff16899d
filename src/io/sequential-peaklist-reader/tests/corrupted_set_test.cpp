// Damaged acquisitions: whatever bytes the three files hold, opening a data set and
// reading it through the sequential reader ends in an error or in data, never in a
// crash or a hang.

#include "generated_sets.hpp"

#include <vexo/io/sequential-peaklist-reader/ruv.hpp>

#include <fstream>
#include <iterator>
#include <random>

using namespace vexo::io;
using namespace peaklist_test;
namespace tags = vexo::algorithm::tags;

namespace {

using Peaks = vexo::algorithm::TableC<vexo::algorithm::Attribute<tags::MZ, double>,
                                      vexo::algorithm::Attribute<tags::Intensity, float>,
                                      vexo::algorithm::Attribute<tags::FWHM<tags::MZ>, double>>;

std::vector<char> readFile(const fs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& p, const std::vector<char>& bytes) {
    std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Reads every MS1 and MS/MS spectrum with its precursor, and every profile array.
void readEverything(const fs::path& dir) {
    for (int msms = 0; msms < 2; ++msms) {
        SequentialPeaklistReaderRUV<Peaks> reader(dir, {}, msms ? 2 : 0, msms ? 1 : 0);
        for (; !reader.eof(); reader.next()) {
            Peaks peaks;
            reader.getCurrentPeaklist(peaks);
            if (msms) reader.getPrecursorInfo();
        }
    }
    Ruv2Sql ruv(dir, {}, {});
    auto q = ruv.getDatabase()->execQuery(
        "SELECT ProfileIntensityId, ProfileMzId FROM Spectra WHERE ProfileIntensityId NOT NULL");
    for (; !q.eof(); q.nextRow()) {
        std::vector<float> intensities;
        std::vector<double> mz;
        ruv.readArrayData(static_cast<std::uint64_t>(q.getInt64Field(0)), intensities);
        ruv.readArrayData(static_cast<std::uint64_t>(q.getInt64Field(1)), mz);
    }
}

}  // namespace

TEST(CorruptedSetTest, DamagedFilesGiveErrorsNotCrashes) {
    for (auto codec : {ruvsynth::Codec::Vlc, ruvsynth::Codec::Vli2, ruvsynth::Codec::Zlib}) {
        auto s = smallScenario();
        s.ms1Spectra = 6;
        s.msmsTopN = 1;
        s.profiles = true;
        s.codec = codec;
        GeneratedSet set(s);
        ASSERT_NO_THROW(readEverything(set.dir));
        const char* names[] = {"analysis.ruv", "analysis.ruv_idx", "analysis.ruv_xtr"};
        std::vector<std::vector<char>> original;
        for (const char* name : names) original.push_back(readFile(set.dir / name));
        std::mt19937 rng(static_cast<unsigned>(codec) + 7);
        int failures = 0;
        for (int round = 0; round < 15; ++round) {
            for (int k = 0; k < 3; ++k) writeFile(set.dir / names[k], original[k]);
            fs::remove(set.cache());
            const std::size_t file = rng() % 3;
            auto bytes = original[file];
            for (int m = 1 + static_cast<int>(rng() % 4); m > 0 && !bytes.empty(); --m) {
                const std::size_t at = rng() % bytes.size();
                switch (rng() % 3) {
                    case 0: bytes[at] = static_cast<char>(rng()); break;
                    case 1:
                        for (std::size_t i = at; i < at + 4 && i < bytes.size(); ++i) bytes[i] = '\xff';
                        break;
                    default: bytes.resize(at);
                }
            }
            writeFile(set.dir / names[file], bytes);
            SCOPED_TRACE("round " + std::to_string(round) + ", file " + names[file]);
            try {
                readEverything(set.dir);
            } catch (const std::exception& e) {
                ++failures;
                EXPECT_STRNE(e.what(), "");
            }
        }
        EXPECT_GT(failures, 0);
    }
}
