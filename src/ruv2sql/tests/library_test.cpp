// The access library over generated acquisitions: opening, arrays by id,
// transformators and the calibration choice, and the cache query tools.

#include "ruv_test_support.hpp"

#include <vexo/io/ruv2sql/error_context.hpp>
#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/ruv2sql.hpp>
#include <vexo/io/ruv2sql/ruv2sql_tools.hpp>

#include <vexo/calibration/interfaces/transformator.hpp>
#include <vexo/sqlite/cppsqlite3.hpp>
#include <vexo/testing/child_process.hpp>

#include <sys/wait.h>

#include <cmath>

using namespace vexo::io;
using namespace ruvtest;

namespace {

// Runs the access library against acquisitions that ruvsynth generates. A GeneratedSet writes a
// scenario to a directory, opening Ruv2Sql on it builds an SQLite cache, and what the reader
// returns is compared with the set's manifest or with the formula in ruvsynth::Calibration. Tests
// of damaged caches need a fixed order: open once so that the cache exists, close, edit it through
// SQL, then open again. Each test makes its own set, so such edits never reach another test; the
// fixture itself holds no state.
class LibraryTest : public testing::Test {};

// Returns a reference into the manifest, so the GeneratedSet must outlive it. Spectra with a line
// block offset of 0 or with no intensities are passed over, and finding none throws, which fails
// the test instead of letting it pass on empty data.
const ruvsynth::SpectrumManifest& firstWithLines(const ruvsynth::Manifest& m, int msLevel = 0) {
    for (const auto& s : m.spectra)
        if (s.key.msLevel == msLevel && s.lineBlockOffset != 0 && !s.intensities.empty()) return s;
    throw std::runtime_error("no spectrum with lines");
}

}  // namespace

TEST_F(LibraryTest, CompressorIdOfTheCache) {
    GeneratedSet set(smallScenario());
    { Ruv2Sql r(set.dir, {}, {}); }
    // The scoped open above has already built the cache and let go of it, so these edits change an
    // existing file that the next open picks up.
    CppSQLite3DB db;
    db.open(set.cache().string());
    db.execDML("UPDATE Info SET Compressor = NULL");
    db.close();
    EXPECT_EQ(messageOf<Ruv2SqlCacheError>([&] { Ruv2Sql r(set.dir, {}, {}); }),
              "Compressor ID not in SQLite cache. (the cache is damaged: remove it to have it built again from the "
              "data set)");
    // The cache still holds NULL here, so a failed open must neither repair nor replace the
    // damaged file: the second attempt fails in the same way.
    EXPECT_THROW(Ruv2Sql(set.dir, {}, {}), Ruv2SqlCacheError);
    db.open(set.cache().string());
    db.execDML("UPDATE Info SET Compressor = 'not a uuid'");
    db.close();
    EXPECT_THROW(Ruv2Sql(set.dir, {}, {}), std::runtime_error);
    db.open(set.cache().string());
    db.execDML("UPDATE Info SET Compressor = ''");
    db.close();
    EXPECT_NO_THROW(Ruv2Sql(set.dir, {}, {}));
}

TEST_F(LibraryTest, CheckIdRefusesTruncatedIds) {
    GeneratedSet set(smallScenario());
    Ruv2Sql r(set.dir, {}, {});
    // 4096 is 0x1000, which fits in the low bits and leaves the top byte of the 64-bit id zero.
    // That is how an id looks after being cut to 32 bits, hence the hint in the message.
    EXPECT_EQ(messageOf<Ruv2SqlCacheError>([&] { r.getNativeStorageFormat(4096); }),
              "Requested array with non-existing Id 4096 (0x1000) - upper 8 bits of the 64-bit Id shouldn't be zero; "
              "could be a type-conversion error in user's code (accidental truncation to 32 bits).");
    std::vector<float> v;
    EXPECT_THROW(r.readNativeArrayData(4096, v), Ruv2SqlCacheError);
    // This id does carry a field value, 0x20, so it is not the truncated case, yet it must be
    // refused as well.
    EXPECT_THROW(r.getNativeStorageFormat(ArrayId(16, 0x20)), std::runtime_error);
}

TEST_F(LibraryTest, LineArraysAndComputedMz) {
    for (int kind : {1, 2, 3}) {
        auto s = smallScenario();
        s.lineKind = kind;
        GeneratedSet set(s);
        Ruv2Sql r(set.dir, {}, {});
        const auto& m = firstWithLines(set.manifest);
        const std::uint64_t offset = m.lineBlockOffset;
        // Kind 1 keeps its line indices in single precision, the other kinds in double. The index
        // tolerance in the loop below follows from this.
        EXPECT_EQ(r.getNativeStorageFormat(ArrayId(offset, kLineIndex)),
                  kind == 1 ? ruv2sql_detail::Float32 : ruv2sql_detail::Float64);
        EXPECT_EQ(r.getNativeStorageFormat(ArrayId(offset, kLineMz)), ruv2sql_detail::Float64);
        std::vector<double> mz, index;
        std::vector<float> intensity;
        ASSERT_TRUE(r.readArrayData(ArrayId(offset, kLineMz), mz));
        ASSERT_TRUE(r.readArrayData(ArrayId(offset, kLineIndex), index));
        ASSERT_TRUE(r.readArrayData(ArrayId(offset, kLineIntensity), intensity));
        // A size mismatch has to end the test here, because the loop indexes the manifest's
        // vectors by the positions of the arrays read.
        ASSERT_EQ(mz.size(), m.mz.size());
        ASSERT_EQ(index.size(), m.lineIndices.size());
        for (std::size_t i = 0; i < mz.size(); ++i) {
            // The tolerance is relative, one part in a million: at m/z 500 the values may differ
            // by 0.0005.
            EXPECT_NEAR(mz[i], m.mz[i], 1e-6 * m.mz[i]) << kind << " " << i;
            // A float between 8192 and 16384 has steps of 2^-10, about 0.001, so kind 1 indices
            // can only be held to 1e-2, while the double ones must agree to 1e-9.
            EXPECT_NEAR(index[i], m.lineIndices[i], kind == 1 ? 1e-2 : 1e-9);
            EXPECT_FLOAT_EQ(intensity[i], static_cast<float>(m.intensities[i]));
        }
        // The same id again, read into doubles.
        std::vector<double> again;
        ASSERT_TRUE(r.readArrayData(ArrayId(offset, kLineMz), again));
        // Compared without tolerance: reading an id a second time must give exactly the same
        // doubles.
        EXPECT_EQ(again, mz);
    }
}

TEST_F(LibraryTest, ProfileArrays) {
    for (auto codec : {ruvsynth::Codec::None, ruvsynth::Codec::Vlc, ruvsynth::Codec::Vli2, ruvsynth::Codec::Zlib}) {
        auto s = smallScenario();
        s.profiles = true;
        s.codec = codec;
        GeneratedSet set(s);
        Ruv2Sql r(set.dir, {}, {});
        const auto& m = firstWithLines(set.manifest);
        // An offset of 0 would mean that the spectrum has no scan block, and the profile ids below
        // would have nothing to refer to.
        ASSERT_NE(m.scanBlockOffset, 0u);
        std::vector<float> profile;
        std::vector<double> mz;
        ASSERT_TRUE(r.readArrayData(m.profileIntensityId, profile));
        ASSERT_TRUE(r.readArrayData(m.profileMzId, mz));
        ASSERT_EQ(profile.size(), m.profile.size());
        ASSERT_EQ(mz.size(), m.profile.size());
        // Samples every 997th point (0, 997, 1994 and so on) to keep the loop short. Equality is
        // exact, so a codec that altered a sampled intensity would fail.
        for (std::size_t i = 0; i < profile.size(); i += 997) EXPECT_EQ(profile[i], static_cast<float>(m.profile[i]));
        const ruvsynth::Calibration cal;
        // Profile m/z values come from the point's position, counted from zero: the first is
        // massAt(0) and the last of n points is massAt(n - 1). Checking both ends reveals a shift
        // by one.
        EXPECT_NEAR(mz.front(), cal.massAt(0), 1e-6);
        EXPECT_NEAR(mz.back(), cal.massAt(double(mz.size() - 1)), 1e-6);
    }
}

TEST_F(LibraryTest, AbsentFieldLeavesTheVectorUntouched) {
    GeneratedSet set(smallScenario());
    Ruv2Sql r(set.dir, {}, {});
    const auto& m = firstWithLines(set.manifest);
    // Kind 1 blocks have no field 21.
    const std::uint64_t id = ArrayId(m.lineBlockOffset, kLineLastField);
    const auto nt = r.getNativeStorageFormat(id);
    // The test only makes sense when the block lacks the field, so it is skipped, not failed, if
    // the generator did write it.
    if (nt != ruv2sql_detail::NotAvailable) GTEST_SKIP() << "generator writes the last field";
    // Filled beforehand so that clearing, resizing or overwriting the vector would show. An absent
    // field is reported by the false return, not by an exception.
    std::vector<double> v{1.0, 2.0};
    EXPECT_FALSE(r.readArrayData(id, v));
    EXPECT_EQ(v, (std::vector<double>{1.0, 2.0}));
}

TEST_F(LibraryTest, TransformatorsWithoutRecalibration) {
    GeneratedSet set(smallScenario());
    // Must exist before the reader is opened, or messages logged during opening would be missed by
    // the check at the end.
    LogCapture log;
    Ruv2Sql r(set.dir, {}, {});
    const auto a = r.getTransformatorForSpectrum(1, false);
    const auto b = r.getTransformatorForSpectrum(1, true);
    ASSERT_TRUE(a && b);
    // The plain and the recalibrated request give two separate objects, even though no
    // recalibration exists here.
    EXPECT_NE(a.get(), b.get());
    EXPECT_NEAR(a->DIndexToMass(1000.0), ruvsynth::Calibration{}.massAt(1000.0), 1e-9);
    EXPECT_FALSE(r.getCalibrationStateUuid());
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r.getTransformatorForSpectrum(99999, false); }),
              "getTransformatorForSpectrum( s.Id = 99999 ) failed");
    // The number is a transformator id here and a spectrum id in the call before. An unknown one
    // is a wrong argument, so the exception type differs.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { r.getRawTransformator(99999); }),
              "Couldn't get transformator blob.");
    // The notice belongs to opening with calibration preferences. Without them, as here, nothing
    // was asked for and nothing should be logged.
    EXPECT_EQ(log.text().find("no re-calibration found"), std::string::npos);
}

TEST_F(LibraryTest, SpectrumRowsWithoutTransformatorOrArrayId) {
    GeneratedSet set(smallScenario());
    const auto& m = firstWithLines(set.manifest);
    const std::uint64_t mzId = ArrayId(m.lineBlockOffset, kLineMz);
    { Ruv2Sql r(set.dir, {}, {}); }
    {
        CppSQLite3DB db;
        db.open(set.cache().string());
        // An m/z array is computed with the transformator of its spectrum, which is looked up
        // through LineMzId. With the column emptied no row matches the id, although the line block
        // itself is untouched.
        db.execDML("UPDATE Spectra SET LineMzId = NULL WHERE Id = " + std::to_string(m.id));
        db.execDML("UPDATE Spectra SET TransformatorId = NULL WHERE Id = 1");
    }
    Ruv2Sql r(set.dir, {}, {});
    std::vector<double> mz;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r.readArrayData(mzId, mz); }),
              "getTransformatorForSpectrum( LineMzId = " + std::to_string(mzId) + " ) failed");
    // The spectrum row is found this time but its reference is NULL, so the message names the
    // cache, the spectrum and the column.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r.getTransformatorForSpectrum(1, false); }),
              set.cache().string() + ": spectrum 1: no stored transformator (Spectra.TransformatorId is empty)");
}

TEST_F(LibraryTest, SpectrumWhoseTransformatorRowIsMissing) {
    // A cache row that a spectrum refers to is missing: damaged data naming the cache, the
    // spectrum and the id, not the wrong-argument error of asking for an unknown id.
    GeneratedSet set(smallScenario());
    { Ruv2Sql r(set.dir, {}, {}); }
    std::int64_t transformator = 0;
    {
        CppSQLite3DB db;
        db.open(set.cache().string());
        // Read before the delete, since the id is needed both to remove the row and to build the
        // expected messages afterwards.
        transformator = db.execQuery("SELECT TransformatorId FROM Spectra WHERE Id = 2").getInt64Field(0);
        db.execDML("DELETE FROM Transformators WHERE Id = " + std::to_string(transformator));
    }
    // Opening succeeds in spite of the dangling reference; the error appears only once the
    // transformator is asked for.
    Ruv2Sql r(set.dir, {}, {});
    try {
        r.getTransformatorForSpectrum(2, false);
        ADD_FAILURE() << "no error";
    } catch (const Ruv2SqlFileFormatError& e) {
        // The cache path is added by describeDataSetError from what the exception carries, which
        // is why this case uses try and catch instead of messageOf. The fallback text "unused"
        // must not turn up.
        EXPECT_EQ(vexo::io::describeDataSetError(e, "unused"), set.cache().string() + ": Spectra.TransformatorId " +
                                                                   std::to_string(transformator) +
                                                                   " names no row of Transformators.");
    }
    EXPECT_EQ(messageOf<Ruv2SqlFileFormatError>(
                  [&] { r.getReferencedTransformator(static_cast<std::uint64_t>(transformator), "Some.Column"); }),
              "Some.Column " + std::to_string(transformator) + " names no row of Transformators.");
    EXPECT_EQ(
        messageOf<std::invalid_argument>([&] { r.getRawTransformator(static_cast<std::uint64_t>(transformator)); }),
        "Couldn't get transformator blob.");
}

TEST_F(LibraryTest, CalibrationChoiceWithoutAStore) {
    using vexo::io::calibration::CalibrationStateSelector;
    GeneratedSet set(smallScenario());
    {
        LogCapture log;
        // Asking for the last state is a soft request: finding none is logged once per message and
        // the calibration from the acquisition is used, also for the recalibrated transformator.
        Ruv2Sql r(set.dir, Ruv2Sql::CalibrationPrefs{CalibrationStateSelector::last(boost::none), false}, {});
        const auto text = log.text();
        EXPECT_EQ(countOf(text, "no state found in CalibrationReaderSqlite"), 1) << text;
        EXPECT_EQ(countOf(text, "no re-calibration found; using calibration state from RUV"), 1) << text;
        EXPECT_FALSE(r.getCalibrationStateUuid());
        EXPECT_NEAR(r.getTransformatorForSpectrum(1, true)->DIndexToMass(1000.0),
                    ruvsynth::Calibration{}.massAt(1000.0), 1e-6);
    }
    // Naming a uuid is a firm request, so a missing one is an error and not a fall back to the
    // stored calibration.
    EXPECT_EQ(
        messageOf<Ruv2SqlCalibrationStateError>([&] {
            Ruv2Sql r(set.dir, Ruv2Sql::CalibrationPrefs{CalibrationStateSelector::byUuid("0badf00d"), false}, {});
        }),
        "Requested uuid 0badf00d not found in calibration.sqlite");
    EXPECT_THROW(Ruv2Sql(set.dir, Ruv2Sql::CalibrationPrefs{CalibrationStateSelector::byUuid("0badf00d"), false}, {}),
                 Ruv2SqlCalibrationStateError);
    // No calibrator file: the stored calibrations.
    {
        LogCapture log;
        Ruv2Sql r(set.dir, Ruv2Sql::CalibrationPrefs{boost::none, true}, {});
        const auto text = log.text();
        EXPECT_EQ(countOf(text, "no state found in Calibrator.ovu"), 1) << text;
        EXPECT_EQ(countOf(text, "no re-calibration found; using calibration state from RUV"), 1) << text;
    }
    // A calibrator file that is none.
    std::ofstream((set.dir / "Calibrator.ovu").string()) << "not a calibrator file";
    // The temporary stream above is destroyed at the end of its statement, so the text is in the
    // file by now. An absent calibrator file falls back to the stored calibrations, but one that
    // is present and unreadable must stop the opening.
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  Ruv2Sql r(set.dir, Ruv2Sql::CalibrationPrefs{boost::none, true}, {});
              }),
              "Couldn't open OVU file " + (set.dir / "Calibrator.ovu").string());
}

TEST_F(LibraryTest, QueryTools) {
    auto s = smallScenario();
    s.bothPolarities = true;
    GeneratedSet set(s);
    Ruv2Sql r(set.dir, {}, {});
    auto db = r.getDatabase();
    EXPECT_EQ(readPolarityFromSqliteCache(*db), VEXO::Mixed);
    int ms1 = 0, msms = 0;
    for (const auto& m : set.manifest.spectra) (m.key.msLevel == 0 ? ms1 : msms)++;
    EXPECT_EQ(countSpectraFromSqliteCache(*db, 0, 0), ms1);
    // All spectra with a nonzero msLevel are expected under (2, 1), and the swapped pair (1, 2)
    // must match none, so exchanged arguments would be noticed.
    EXPECT_EQ(countSpectraFromSqliteCache(*db, 2, 1), msms);
    EXPECT_EQ(countSpectraFromSqliteCache(*db, 1, 2), 0);
    EXPECT_EQ(readInstrumentFamilyFromSqliteCache(*db), 9);
}

TEST_F(LibraryTest, FtmsVariables) {
    // Each case changes the default scenario through set, then lists the values and the one
    // message expected. Without DM, detection 1 is assumed and the mass and size are still read;
    // if TD is missing too, the size is 0 but the low mass stays 100. Detection 0 or 3 leaves both
    // at 0.
    struct Case {
        const char* name;
        std::function<void(ruvsynth::Scenario&)> set;
        int dm;
        double lowMass;
        int size;
        std::string message;
    } cases[] = {
        {"broadband", [](auto&) {}, 1, 100.0, 1048576, "Broadband FTMS data (DM = 1) with lower mass (MW_low) = 100"},
        {"DM absent", [](auto& s) { s.ftmsDm = false; }, 1, 100.0, 1048576,
         "Could not read detection method (DM) for FTMS dataset, assuming broadband detection."},
        {"DM absent, TD absent",
         [](auto& s) {
             s.ftmsDm = false;
             s.ftmsTd = false;
         },
         1, 100.0, 0, "Could not read broadband low mass or acquisition data size of FMTS data."},
        {"narrowband", [](auto& s) { s.detectionMethod = 0; }, 0, 0.0, 0,
         "MW_low and TD not available for narrowband detection."},
        {"unknown", [](auto& s) { s.detectionMethod = 3; }, 3, 0.0, 0, "Unknown FTMS detection method (DM = 3."},
    };
    for (const auto& c : cases) {
        auto s = smallScenario();
        s.family = 512;
        c.set(s);
        GeneratedSet set(s);
        Ruv2Sql r(set.dir, {}, Ruv2Sql::VariablesPrefs{1, {"DM", "MW_low", "TD"}});
        // Created after the reader, so that only messages from readFtmsVariables are counted and
        // not those from opening.
        LogCapture log;
        const auto v = readFtmsVariables(*r.getDatabase());
        const auto text = log.text();
        EXPECT_EQ(v.detectionMethod, c.dm) << c.name;
        EXPECT_DOUBLE_EQ(v.lowMass, c.lowMass) << c.name;
        EXPECT_EQ(v.acquisitionSize, c.size) << c.name;
        EXPECT_EQ(countOf(text, c.message), 1) << c.name << "\n" << text;
    }
}

TEST(LibraryBlobs, CalibrationLibraryReadsTheGeneratorsBlobs) {
    GeneratedSet set(smallScenario());
    Ruv2Sql r(set.dir, {}, {});
    const auto t = r.getTransformatorForSpectrum(1, false);
    ASSERT_TRUE(t);
    const ruvsynth::Calibration cal;
    for (double index : {0.0, 1000.0, 15000.0})
        EXPECT_NEAR(t->DIndexToMass(index), cal.massAt(index), 1e-6 * cal.massAt(index));
    EXPECT_EQ(r.getDatabase()->execScalar("SELECT COUNT(*) FROM ReferenceTransformators"), 2);
}

TEST_F(LibraryTest, LineCountBeyondTheFileIsAFormatError) {
    auto s = smallScenario();
    s.countsBeyondFile = true;
    GeneratedSet set(s);
    // Opening must succeed despite the impossible line count; the error is due only when the array
    // is read.
    Ruv2Sql r(set.dir, {}, {});
    std::vector<float> intensities;
    EXPECT_THROW(
        {
            const std::uint64_t id = set.manifest.spectra.front().lineArrayIds.at(1);
            r.readArrayData(id, intensities);
        },
        Ruv2SqlFileFormatError);
    // The failed read must not leave partial data in the caller's vector.
    EXPECT_TRUE(intensities.empty());
}

namespace {

TEST(CacheWrite, ARefusedWriteNamesTheCacheAndWhatToDo) {
    // A child whose files cannot grow past 16 KiB stands for a disk that refuses the writes (a
    // full one gives SQLITE_FULL and "free space on its disk"): the cache cannot be written, and
    // the error names it and says what to do.
    GeneratedSet set(smallScenario());
    // The limit applies to the child alone. The acquisition was generated before, in the parent,
    // so only the writing of the cache runs into it.
    vexo::testing::ChildLimits limits;
    limits.fileSize = 16 * 1024;
    // The child reports through its exit status and text: 0 only for the cache error, 1 if the
    // write succeeded or something else was thrown. The cache error has to be caught first, or the
    // general handler would take it.
    const auto child = vexo::testing::runInChild(
        [&set](std::string& text) {
            try {
                Ruv2Sql r(set.dir, {}, {});
                text = "the cache was written";
                return 1;
            } catch (const Ruv2SqlCacheError& e) {
                text = e.what();
                return 0;
            } catch (const std::exception& e) {
                text = std::string("another error: ") + e.what();
                return 1;
            }
        },
        limits);
    ASSERT_TRUE(child.finished);
    // The exit status means something only if the child ended by itself and was not killed by a
    // signal, so this is asserted before WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(child.status)) << child.text;
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.text;
    // rfind from position 0 yields 0 only if the text begins with this prefix. The prefix stops
    // after the directory, leaving the cache's file name open, and the ending is searched for
    // separately.
    EXPECT_EQ(child.text.rfind("Caught unexpected CppSQLite3Exception: SQLITE_IOERR[10]: disk I/O error (writing the "
                               "SQLite cache '" +
                                   set.dir.string() + "/",
                               0),
              0u)
        << child.text;
    EXPECT_NE(child.text.find("': its disk refused the write; check its free space and that it can be written, then "
                              "run again)"),
              std::string::npos)
        << child.text;
}

}  // namespace
