// Damaged acquisitions: whatever bytes the three files hold, opening a data set and
// reading it through the sequential reader ends in an error or in data, never in a
// crash or a hang.

#include "generated_sets.hpp"

#include <vexo/io/ruv2sql/error_context.hpp>
#include <vexo/io/sequential-peaklist-reader/ruv.hpp>
#include <vexo/testing/file_contents.hpp>

#include <fstream>
#include <random>
#include <string>

using namespace vexo::io;
using namespace peaklist_test;
namespace tags = vexo::algorithm::tags;

namespace {

using Peaks = vexo::algorithm::TableC<vexo::algorithm::Attribute<tags::MZ, double>,
                                      vexo::algorithm::Attribute<tags::Intensity, float>,
                                      vexo::algorithm::Attribute<tags::FWHM<tags::MZ>, double>>;

using vexo::testing::readFile;

void writeFile(const fs::path& p, const std::string& bytes) {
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
        std::vector<std::string> original;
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

namespace {

/// The first MS1 spectrum the reader delivers, and another spectrum with a different number of peaks.
struct Spectra {
    std::uint32_t first = 0, otherLength = 0;
};

Spectra pickSpectra(const ruvsynth::Manifest& manifest) {
    Spectra s;
    double firstRt = 0;
    for (const auto& m : manifest.spectra) {
        if (m.key.msLevel == 0 && m.lineBlockOffset != 0 && (s.first == 0 || m.rt < firstRt)) {
            s.first = m.id;
            firstRt = m.rt;
        }
    }
    for (const auto& m : manifest.spectra) {
        if (m.lineBlockOffset != 0 && m.lineIndices.size() != manifest.spectra.at(s.first - 1).lineIndices.size())
            s.otherLength = m.id;
    }
    return s;
}

/// The description of the error that opening the set and reading its first MS1 spectrum ends in,
/// as the reading nodes give it: the main file unless the error names another.
std::string firstReadError(const fs::path& dir) {
    try {
        SequentialPeaklistReaderRUV<Peaks> reader(dir, {}, 0, 0);
        Peaks peaks;
        reader.getCurrentPeaklist(peaks);
    } catch (const Ruv2SqlFileFormatError& e) {
        return describeDataSetError(e, (dir / "analysis.ruv").string());
    }
    return "(no error)";
}

}  // namespace

// A damaged cache is read as it is (it is reused while the data set's files keep their sizes):
// the error names the damaged file, the spectrum and what was found, never the reading step
// ("Shouldn't happen.", the calibration reader's byte count, the table's length check, the
// number and UUID parsers); the step's own text stays in the debug log.
TEST(CorruptedSetTest, DamagedCacheNamesFileSpectrumAndFault) {
    auto scenario = smallScenario();
    scenario.ms1Spectra = 6;
    GeneratedSet set(scenario);
    const Spectra spectra = pickSpectra(set.manifest);
    ASSERT_NE(spectra.first, 0u);
    ASSERT_NE(spectra.otherLength, 0u);
    ASSERT_EQ(firstReadError(set.dir), "(no error)");
    const std::string cache = set.cache().string();
    const std::string main = (set.dir / "analysis.ruv").string();
    const std::string first = std::to_string(spectra.first);
    std::string transformator;
    {
        CppSQLite3DB db;
        db.open(cache);
        transformator = std::to_string(db.execScalar("SELECT TransformatorId FROM Spectra WHERE Id=" + first, 0));
    }
    const fs::path pristine = set.tmp / "pristine.sqlite";
    fs::copy_file(set.cache(), pristine);

    struct Case {
        std::string damage, description, debugRecord;
    };
    const std::vector<Case> cases = {
        {"UPDATE Info SET Compressor='xyz'", cache + ": The compressor id 'xyz' in table Info is no UUID.", ""},
        {"UPDATE Spectra SET LineIntensityId='abc' WHERE Id=" + first,
         cache + ": spectrum " + first + ": Spectra.LineIntensityId 'abc' is no id.", ""},
        {"UPDATE Spectra SET LineIntensityId=(LineIntensityId & 72057594037927935) | (48 << 56) WHERE Id=" + first,
         cache + ": spectrum " + first + ": Array id ", "Shouldn't happen."},
        {"UPDATE Transformators SET Blob=substr(Blob,1,10)",
         cache + ": spectrum " + first + ": Transformator " + transformator +
             ": its calibration blob of 10 bytes is cut short.",
         "CQELBaseException::READ_NUMBER_OF_BYTES"},
        {"DELETE FROM Transformators WHERE Id=" + transformator,
         cache + ": spectrum " + first + ": Spectra.TransformatorId " + transformator +
             " names no row of Transformators.",
         ""},
        {"UPDATE Spectra SET LineIntensityId=(SELECT LineIntensityId FROM Spectra WHERE Id=" +
             std::to_string(spectra.otherLength) + ") WHERE Id=" + first,
         main + ": spectrum " + first + ": Its peak arrays differ in length: m/z ",
         "TableC move from vectors: columns all need to have the same length!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        fs::copy_file(pristine, set.cache(), fs::copy_options::overwrite_existing);
        {
            CppSQLite3DB db;
            db.open(cache);
            db.execDML(c.damage);
        }
        LogCapture log;
        const std::string description = firstReadError(set.dir);
        EXPECT_EQ(description.substr(0, c.description.size()), c.description) << description;
        if (!c.debugRecord.empty()) {
            EXPECT_EQ(description.find(c.debugRecord), std::string::npos) << description;
            EXPECT_TRUE(log.has("DEBUG", c.debugRecord)) << log.text();
        }
    }
}
