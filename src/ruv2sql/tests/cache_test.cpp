// The SQLite cache generated from synthetic acquisitions: schema, rows, variables
// and the failures of generation.

#include "ruv_test_support.hpp"

#include "../cache_generator.hpp"

#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/ruv2sql.hpp>

#include <vexo/sqlite/cppsqlite3.hpp>
#include <vexo/testing/sqlite_rows.hpp>

#include <cmath>

using namespace vexo::io;
using namespace ruvtest;
namespace r2s = vexo::io::ruv2sql;
using vexo::testing::rows;

namespace {

// The members are destroyed in reverse order: the database handle first, then the reader, and last
// the set, which removes the directory holding the cache file. Keep `set` as the first member.
struct Opened {
    std::unique_ptr<GeneratedSet> set;
    std::unique_ptr<Ruv2Sql> ruv;
    std::shared_ptr<CppSQLite3DB> db;
};

// Constructing the reader generates the cache, so a fault in the scenario throws from here, and a
// test that wants the log must create its LogCapture before calling this. The default `prefs`
// request no variables.
Opened openSet(const ruvsynth::Scenario& s, Ruv2Sql::VariablesPrefs prefs = {}) {
    Opened o;
    o.set = std::make_unique<GeneratedSet>(s);
    o.ruv = std::make_unique<Ruv2Sql>(o.set->dir, Ruv2Sql::CalibrationPrefs{}, prefs);
    o.db = o.ruv->getDatabase();
    return o;
}

// Joins the columns of the first row with '|'. A NULL adds nothing between its separators, so it
// looks the same as an empty text; tests that must tell them apart use another helper.
std::string joinedRow(CppSQLite3DB& db, const std::string& sql) {
    auto q = db.execQuery(sql);
    std::string s;
    for (int i = 0; i < q.numFields(); ++i) {
        if (i) s.push_back('|');
        if (!q.fieldIsNull(i)) s.append(q.getStringField(i));
    }
    return s;
}

class CacheTest : public testing::Test {};

}  // namespace

TEST_F(CacheTest, SchemaInfoAndProperties) {
    auto o = openSet(smallScenario());
    auto& db = *o.db;
    // The rowid order of sqlite_master is the order of creation here, so the test fixes the
    // sequence of the tables as well as their names.
    EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid"),
              (std::vector<std::string>{"Properties", "Spectra", "Steps", "Transformators", "ReferenceTransformators",
                                        "AcquisitionKeys", "PerSpectrumVariables", "PerSegAcqKeyVariables",
                                        "PerSegmentVariables", "SupportedVariables", "RequestedVariables", "Info"}));
    EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE type='view'"), std::vector<std::string>{"Variables"});
    // Indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY constraints have a NULL sql
    // column and are left out.
    EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE type='index' AND sql NOT NULL ORDER BY rowid"),
              (std::vector<std::string>{"PropertyDefinitionsIndex", "TrafoLineMzHelper", "TrafoProfileMzHelper"}));

    // The cache records the byte sizes of the three source files, so the expected row is built
    // from the files on disk.
    const auto sizeOf = [&](const char* name) { return std::to_string(fs::file_size(o.set->dir / name)); };
    EXPECT_EQ(joinedRow(db, "SELECT * FROM Info"), "1.6.2c|" + o.set->manifest.compressorGuid + "|" +
                                                       sizeOf("analysis.ruv") + "|" + sizeOf("analysis.ruv_idx") + "|" +
                                                       sizeOf("analysis.ruv_xtr") + "|0");
    EXPECT_EQ(rows(db, "SELECT Key FROM Properties ORDER BY rowid"),
              (std::vector<std::string>{"SchemaType", "AcquisitionSoftware", "AcquisitionSoftwareVendor",
                                        "AcquisitionSoftwareVersion", "InstrumentVendor", "InstrumentFamily",
                                        "InstrumentName", "InstrumentRevision", "InstrumentSourceType", "OperatorName",
                                        "Description", "SampleName", "AcquisitionMethod", "AcquisitionDateTime",
                                        "InstrumentSerialNumber"}));
    EXPECT_EQ(scalarText(db, "SELECT Value FROM Properties WHERE Key='InstrumentSerialNumber'"), "AB.123");
    EXPECT_EQ(scalarText(db, "SELECT typeof(Value) FROM Properties WHERE Key='InstrumentFamily'"), "text");
    // Run as the reader tools run it, double-quoted key included.
    EXPECT_EQ(db.execScalar("SELECT Value from Properties where Key = \"InstrumentFamily\""), 9);
}

TEST_F(CacheTest, SerialNumberForms) {
    // With instrument information a third part without a dot is put behind a prefix, while one
    // that already contains a dot stands alone. Without that information the number is made up of
    // other fields.
    struct Case {
        bool info;
        std::string part3;
        std::string expected;
    } cases[] = {{true, "123", "AB.123"}, {true, "1.2", "1.2"}, {false, "123", "-1.4711"}};
    for (const auto& c : cases) {
        auto s = smallScenario();
        s.instrumentInfo = c.info;
        s.serialPart3 = c.part3;
        auto o = openSet(s);
        EXPECT_EQ(scalarText(*o.db, "SELECT Value FROM Properties WHERE Key='InstrumentSerialNumber'"), c.expected);
    }
}

TEST(CacheTimeText, LocalTimeWithOffset) {
    // The offset is in minutes and is added to the UTC time: 23:30 less 90 minutes is 22:00, and
    // the suffix must show -01:30, with hours and minutes both taken from the absolute value.
    EXPECT_EQ(r2s::utcToLocalTimeIso8601(2019, 6, 6, 23, 30, 0, 0, -90), "2019-06-06T22:00:00.000-01:30");
    EXPECT_EQ(r2s::utcToLocalTimeIso8601(2019, 6, 6, 12, 30, 5, 250, 120), "2019-06-06T14:30:05.250+02:00");
    // 1440 minutes are 24:00, the first value beyond the limit of 23:59.
    EXPECT_EQ(messageOf<std::out_of_range>([] { r2s::utcToLocalTimeIso8601(2019, 6, 6, 0, 0, 0, 0, 1440); }),
              "Time-zone offset > 23:59.");
    // Month 13 must be refused; the exact exception type is left open.
    EXPECT_THROW(r2s::utcToLocalTimeIso8601(2019, 13, 6, 0, 0, 0, 0, 0), std::exception);
}

TEST(CacheText, Windows1252) {
    EXPECT_EQ(r2s::windows1252ToUtf8("abc"), "abc");
    // Byte 0x80 is the euro sign, U+20AC, which needs three bytes in UTF-8. Bytes from 0xA0 up,
    // such as 0xB5 below, keep their number as code point and take two.
    EXPECT_EQ(r2s::windows1252ToUtf8("\x80"), "\xE2\x82\xAC");
    EXPECT_EQ(r2s::windows1252ToUtf8("\xB5m"), "\xC2\xB5m");
    // The five bytes without a character keep their number.
    EXPECT_EQ(r2s::windows1252ToUtf8("\x81\x8D\x8F\x90\x9D"), "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D");
}

TEST(CacheKeys, IdsInOrderOfFirstAppearance) {
    r2s::AcquisitionKeyMap m;
    EXPECT_EQ(m.getId({0, 0, 2, 0}), 1);
    EXPECT_EQ(m.getId({0, 2, 2, 1}), 2);
    // A key seen before gets its old id again, whereas find() below only looks and answers -1 for
    // an unknown key without adding it.
    EXPECT_EQ(m.getId({0, 0, 2, 0}), 1);
    EXPECT_EQ(m.find({1, 0, 2, 0}), -1);
    EXPECT_EQ(r2s::toString({1, 2, 3, 4}), "[ pol=1, scanmode=2, acqmode=3, mslevel=4 ]");
}

// The hash orders the reference calibrations as the cache stores them, so its values stay:
// the FNV-1a of each integer's little-endian bytes, the MS level's weighted by the prime cubed.
TEST(CacheKeys, HashValuesAreFixed) {
    // The last key has negative fields and one that does not fit in 16 bits, so a hash that
    // dropped upper bytes or the sign would show. A changed value would reorder the stored
    // reference calibrations.
    const struct {
        r2s::AcquisitionKey key;
        std::uint64_t hash;
    } cases[] = {
        {{0, 0, 2, 0}, 0x748b320f23a3c8f6ULL},
        {{1, 2, 3, 4}, 0xf4a081edcaccd6b2ULL},
        {{-1, -2, 70000, 255}, 0x411b584a6a4c84deULL},
    };
    for (const auto& c : cases) EXPECT_EQ(r2s::AcquisitionKeyHash{}(c.key), c.hash) << r2s::toString(c.key);
}

TEST_F(CacheTest, SpectraRowsMatchTheManifest) {
    auto s = smallScenario();
    s.profiles = true;
    s.codec = ruvsynth::Codec::Vlc;
    auto o = openSet(s);
    auto& db = *o.db;
    const auto& spectra = o.set->manifest.spectra;
    ASSERT_EQ(db.execScalar("SELECT COUNT(*) FROM Spectra"), static_cast<int>(spectra.size()));
    for (const auto& m : spectra) {
        // The spectrum row holds only the id of its acquisition key; the join brings back the four
        // fields to compare with the manifest.
        auto q = db.execQuery(
            "SELECT Rt, Parent, LineIndexId, LineIntensityId, LineIndexWidthId, LinePeakAreaId, LineSnrId, LineMzId, "
            "ProfileIntensityId, ProfileMzId, ak.Polarity, ak.ScanMode, ak.AcquisitionMode, ak.MsLevel, Segment "
            "FROM Spectra JOIN AcquisitionKeys ak ON ak.Id = AcquisitionKey WHERE Spectra.Id = " +
            std::to_string(m.id));
        ASSERT_FALSE(q.eof()) << m.id;
        EXPECT_NEAR(q.getFloatField(0), m.rt, 1e-4) << m.id;
        if (m.parentId) EXPECT_EQ(q.getInt64Field(1, -1), *m.parentId) << m.id;
        else EXPECT_TRUE(q.fieldIsNull(1)) << m.id;
        ASSERT_EQ(m.lineArrayIds.size(), 6u);
        // Columns 2 to 7 are selected in the order in which the manifest lists the six line
        // arrays. SQLite integers are signed, so the ids are cast back to unsigned before
        // comparing.
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(static_cast<std::uint64_t>(q.getInt64Field(2 + i)), m.lineArrayIds[i]) << m.id << " " << i;
        EXPECT_EQ(static_cast<std::uint64_t>(q.getInt64Field(8)), m.profileIntensityId);
        EXPECT_EQ(static_cast<std::uint64_t>(q.getInt64Field(9)), m.profileMzId);
        EXPECT_EQ(q.getIntField(10), m.key.polarity);
        EXPECT_EQ(q.getIntField(11), m.key.scanMode);
        EXPECT_EQ(q.getIntField(12), m.key.acquisitionMode);
        EXPECT_EQ(q.getIntField(13), m.key.msLevel);
        EXPECT_EQ(q.getIntField(14), static_cast<int>(m.segment));
    }
    // One Steps row per precursor mass of the MS/MS spectra.
    int steps = 0;
    for (const auto& m : spectra) steps += static_cast<int>(m.precursorMz.size());
    // A spectrum can have several precursor masses, so the rows are counted per mass and not per
    // spectrum.
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM Steps WHERE IsolationType = 1 AND MsLevel = Number + 1"), steps);
    // Both reference calibrations were used, each stored after the spectrum blobs.
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM ReferenceTransformators"), 2);
    EXPECT_EQ(db.execScalar("SELECT MIN(TransformatorId) FROM ReferenceTransformators"),
              static_cast<int>(spectra.size()) + 1);
}

TEST_F(CacheTest, ParentsAndStepsByFamily) {
    auto s = smallScenario();
    // Two compounds in every MS1 spectrum: two MS/MS spectra follow each MS1 spectrum.
    s.compounds = {{600.0, 1, 14.0, 3.0, 1e5}, {800.0, 1, 14.0, 3.0, 1e5}};
    s.ms1Spectra = 3;
    s.msmsTopN = 2;
    s.noise = false;
    for (int family : {1, 3}) {
        s.family = static_cast<std::uint16_t>(family);
        auto o = openSet(s);
        // MsLevel in the keys counts from 0, so 1 selects the MS/MS spectra.
        const auto parents = rows(*o.db,
                                  "SELECT Parent FROM Spectra s JOIN AcquisitionKeys ak ON ak.Id = "
                                  "s.AcquisitionKey WHERE ak.MsLevel = 1 ORDER BY s.Id");
        ASSERT_EQ(parents.size(), 6u);
        // Family 1 links each MS/MS spectrum to the MS1 spectrum before it. Family 3 gets no
        // parent, and its steps carry -1 for isolation, reaction and level.
        if (family == 1) {
            EXPECT_EQ(parents, (std::vector<std::string>{"1", "1", "4", "4", "7", "7"}));
        } else {
            EXPECT_EQ(parents, std::vector<std::string>(6, "NULL"));
            EXPECT_EQ(o.db->execScalar("SELECT COUNT(*) FROM Steps WHERE IsolationType = -1 AND ReactionType = -1 AND "
                                       "MsLevel = -1"),
                      6);
        }
    }
}

TEST_F(CacheTest, MsmsBeforeAnyMs1WarnsOnce) {
    auto s = smallScenario();
    s.msmsBeforeMs1 = true;
    // Must exist before openSet(), because the warnings come while the cache is being generated.
    LogCapture log;
    auto o = openSet(s);
    const auto text = log.text();
    EXPECT_EQ(countOf(text, "Encountered MS^n (n>1) spectrum without preceding MS^1 spectrum."), 1) << text;
    EXPECT_EQ(scalarText(*o.db, "SELECT Parent FROM Spectra WHERE Id = 1"), "<NULL>");
}

TEST_F(CacheTest, ReferenceFallbackAndUnusedReferences) {
    auto s = smallScenario();
    s.msmsTopN = 1;
    // No reference of the MS/MS key: those spectra fall back to the MS1 reference.
    s.references = {{{0, 2, 0, 0}, false}, {{0, 5, 0, 0}, false}, {{0, 2, 0, 0}, true}};
    LogCapture log;
    auto o = openSet(s);
    const auto text = log.text();
    // Of the three references one row remains, under the key of the first spectrum. A reference
    // that no spectrum uses leaves no row behind.
    EXPECT_EQ(rows(*o.db, "SELECT AcquisitionKey FROM ReferenceTransformators"), std::vector<std::string>{"1"});
    // The reference used is stored after the spectra's own transformators and therefore has the
    // highest id.
    EXPECT_EQ(o.db->execScalar("SELECT TransformatorId FROM ReferenceTransformators"),
              o.db->execScalar("SELECT MAX(Id) FROM Transformators"));
    // Each spectrum got a range, which also shows that the fallback served the MS/MS spectra.
    EXPECT_EQ(o.db->execScalar("SELECT COUNT(*) FROM Spectra WHERE MzAcqRangeLower IS NULL"), 0);
    // The reference without measurement mode is passed over with a warning.
    EXPECT_EQ(countOf(text, "Reference calibration without measurement-mode information; skipping it."), 1) << text;
}

TEST_F(CacheTest, SpectraWithoutDataOrRecordAndOddRanges) {
    auto s = smallScenario();
    s.spectrumWithoutData = 3;
    s.equalAcqRange = true;
    s.indexType9999 = true;
    LogCapture log;
    auto o = openSet(s);
    const auto text = log.text();
    EXPECT_NE(text.find("Skipping unexpected data in FILE_CONTAINER_INDEX_ENTRY with: Type = 0x9999"),
              std::string::npos)
        << text;
    // The five leading columns are NULL: no arrays, range or intensities. The row itself stays,
    // with its time, key and transformator, so the spectrum ids have no gap.
    EXPECT_EQ(joinedRow(*o.db,
                        "SELECT LineIndexId, ProfileMzId, MzAcqRangeLower, SumIntensity, MaxIntensity, "
                        "Rt IS NOT NULL, AcquisitionKey IS NOT NULL, TransformatorId IS NOT NULL "
                        "FROM Spectra WHERE Id = 3"),
              "|||||1|1|1");
    // Equal limits do not end up as an empty range: the upper one is stored one above the lower.
    EXPECT_EQ(joinedRow(*o.db, "SELECT MzAcqRangeLower, MzAcqRangeUpper FROM Spectra WHERE Id = 1"), "500|501");
}

TEST_F(CacheTest, VariablesAndTheirIds) {
    auto s = smallScenario();
    // The data set describes the collision energy under 17, but the cache must list it under its
    // built-in id 5.
    s.collisionEnergyIndex = 17;
    s.everyVariableType = true;
    s.extraVariables = {{"DM", 5, 5, false}};
    LogCapture log;
    // With 1 as the first value the named variables are requested; with 2 and an empty list, as in
    // later tests, all of them are.
    auto o = openSet(s, Ruv2Sql::VariablesPrefs{1, {"DM", "Synth_StringVector", "Synth_Double"}});
    const auto text = log.text();
    auto& db = *o.db;
    EXPECT_EQ(scalarText(db, "SELECT Variable FROM SupportedVariables WHERE PermanentName='Collision_Energy_Act'"),
              "5");
    // A built-in variable is listed with its id even here, where its type is 255 and both names
    // are empty.
    EXPECT_EQ(joinedRow(db,
                        "SELECT Variable, Type, DisplayGroupName, DisplayName FROM SupportedVariables WHERE "
                        "PermanentName='TOF_DeviceReferenceTemp2'"),
              "16|255||");
    // DM described under index 5 (a built-in id) gets the id one above every index and
    // built-in id: the largest index is 55.
    EXPECT_EQ(scalarText(db, "SELECT Variable FROM SupportedVariables WHERE PermanentName='DM'"), "56");
    auto q = db.execQuery(
        "SELECT Value FROM PerSpectrumVariables psv JOIN SupportedVariables sv ON sv.Variable = "
        "psv.Variable WHERE sv.PermanentName = 'Synth_StringVector' LIMIT 1");
    ASSERT_FALSE(q.eof());
    int length = 0;
    const unsigned char* p = q.getBlobField(0, length);
    // The strings of the vector are separated by zero bytes. The text must be built with its
    // length, 5, as it would otherwise end after the first letter.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length)),
              std::string("a\0b\0c", 5));
    EXPECT_EQ(rows(db, "SELECT RequestedVariable FROM RequestedVariables ORDER BY 1"),
              (std::vector<std::string>{"DM", "Synth_Double", "Synth_StringVector"}));
    EXPECT_EQ(countOf(text, "Variable Synth_Unsupported has unsupported type 7; skipping"), 1) << text;
    // Built-in values stored: collision energy of each MS/MS spectrum.
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM PerSpectrumVariables WHERE Variable = 5"),
              db.execScalar("SELECT COUNT(*) FROM Spectra s JOIN AcquisitionKeys ak ON ak.Id = s.AcquisitionKey "
                            "WHERE ak.MsLevel = 1"));
    // Every spectrum meets every supported variable in the view.
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM Variables"),
              db.execScalar("SELECT COUNT(*) FROM Spectra") * db.execScalar("SELECT COUNT(*) FROM SupportedVariables"));
}

TEST_F(CacheTest, DuplicatesMismatchesAndSegmentTables) {
    auto s = smallScenario();
    s.valueSetTwice = true;
    s.wrongTableType = true;
    s.extendedSegmentTables = true;
    s.plainSegmentValueTable = true;
    s.extraVariables = {{"TOF_DeviceTempCurrentValue1", 9, 10, false}, {"TOF_DeviceTempCurrentValue2", 10, 10, false}};
    LogCapture log;
    auto o = openSet(s, Ruv2Sql::VariablesPrefs{2, {}});
    const auto text = log.text();
    EXPECT_EQ(countOf(text,
                      "RUV contains multiply defined variable Collision_Energy_Act. Ignoring this and all other "
                      "duplicates."),
              1)
        << text;
    // The value read first stays.
    EXPECT_EQ(o.db->execScalar("SELECT COUNT(*) FROM PerSpectrumVariables WHERE Variable = 5 AND Value = 99.0"), 0);
    EXPECT_GE(countOf(text, "copySegmentVariables(): unexpected setting of "), 1) << text;
    // Values given for a whole segment without a key are reported and not stored, so this table
    // stays empty.
    EXPECT_EQ(o.db->execScalar("SELECT COUNT(*) FROM PerSegmentVariables"), 0);
    // The extended table of the MS1 key gives two rows per segment; that of a key no
    // spectrum has gives none.
    EXPECT_EQ(o.db->execScalar("SELECT COUNT(*) FROM PerSegAcqKeyVariables WHERE AcquisitionKey = 1"), 2);
    EXPECT_EQ(o.db->execScalar("SELECT COUNT(*) FROM PerSegAcqKeyVariables WHERE AcquisitionKey <> 1"), 0);
    // The view hands a value stored per segment and key to each spectrum with that key: 24.5 must
    // appear once for each MS1 spectrum.
    EXPECT_EQ(o.db->execScalar("SELECT COUNT(*) FROM Variables WHERE Variable = 9 AND Value = 24.5"),
              o.db->execScalar("SELECT COUNT(*) FROM Spectra WHERE AcquisitionKey = 1"));
    EXPECT_LE(countOf(text, "Variable type mismatch (declaration<->setting) for"), 1) << text;
}

TEST_F(CacheTest, ConditionsBeforeTheHeaderKeepTheirValues) {
    auto s = smallScenario();
    s.conditionsBeforeHeader = true;
    auto o = openSet(s);
    // Rows under 5, the built-in id of the collision energy, show that values read before the
    // header were still assigned to their variable.
    EXPECT_GT(o.db->execScalar("SELECT COUNT(*) FROM PerSpectrumVariables WHERE Variable = 5"), 0);
}

TEST_F(CacheTest, GenerationFaultsLeaveNoCache) {
    // Each case damages a fresh scenario through `spoil`. `message` holds only the beginning of
    // the expected text, as some errors go on with a number.
    struct Case {
        const char* name;
        std::function<void(ruvsynth::Scenario&)> spoil;
        std::string message;
    } cases[] = {
        {"segments 1 2 4",
         [](auto& s) {
             s.segmentNumbers = {1, 2, 4};
         },
         "Expected consecutive numbering of segments starting at one."},
        {"condition before segment", [](auto& s) { s.spectrumConditionBeforeSegment = true; },
         "Error parsing RUV SPECTRUM_CONDITION #"},
        {"offset 1440", [](auto& s) { s.timeZoneOffset = 1440; }, "Time-zone offset > 23:59."},
        {"unroundable range", [](auto& s) { s.unroundableRange = true; },
         "Spectrum #1: acquisition range cannot be converted to m/z."},
        {"two compression entries",
         [](auto& s) {
             s.codec = ruvsynth::Codec::Vlc;
             s.secondCompressionEntry = true;
         },
         "Don't know how to handle more than one COMPRESSION INFO ENTRY."},
        {"no header", [](auto& s) { s.analysisHeader = false; }, "Important blocks missing from main RUV file."},
    };
    for (const auto& c : cases) {
        auto s = smallScenario();
        c.spoil(s);
        GeneratedSet set(s);
        // Generation gets a temporary directory of its own, so that a file it leaves there can be
        // found. The data set is created before the switch and keeps its scratch directory
        // elsewhere.
        TempDir tmp;
        // Copied at once, since the pointer from getenv() may no longer be valid after setenv().
        // An empty value is treated like an unset one when the variable is restored.
        const std::string old = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        setenv("TMPDIR", tmp.path().c_str(), 1);
        std::string message;
        try {
            Ruv2Sql r(set.dir, {}, {});
            message = "<opened>";
        } catch (const Ruv2SqlFileFormatError& e) {
            message = e.what();
        } catch (const std::exception& e) {
            // The prefix makes the comparison below fail, so the error type is tested too. For the
            // offset of 1440 the std::out_of_range of the time function must therefore arrive as a
            // format error.
            message = std::string("other error: ") + e.what();
        }
        // Restored before any check; both catch blocks are there so that an exception cannot skip
        // this.
        if (old.empty()) unsetenv("TMPDIR");
        else setenv("TMPDIR", old.c_str(), 1);
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(set.dir))
            if (e.path().filename().string().find("sqlite") != std::string::npos) left.push_back(e.path().string());
        // The data set's directory also holds the source files, hence the name filter above; in
        // the temporary directory anything left counts.
        for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().string());
        EXPECT_TRUE(left.empty()) << c.name << ": " << (left.empty() ? "" : left.front());
    }
}

TEST_F(CacheTest, FallbackReferenceOfAKeyNoSpectrumHas) {
    auto s = smallScenario();
    s.msmsTopN = 1;
    s.ms1AcquisitionMode = 3;  // MS1 key (0, 0, 3, 0); the MS/MS fallback key (0, 0, 2, 0) belongs to no spectrum
    s.references = {{{0, 2, 0, 0}, false}};
    LogCapture log;
    auto o = openSet(s);
    const auto text = log.text();
    // The reference was used by the MS/MS spectra, so it is stored, but its key has no id. It gets
    // -1, the value that AcquisitionKeyMap::find() gives for an unknown key.
    EXPECT_EQ(rows(*o.db, "SELECT AcquisitionKey FROM ReferenceTransformators"), std::vector<std::string>{"-1"});
    // The MS1 spectra have no reference and use their own calibration, said once.
    EXPECT_EQ(countOf(text,
                      "Can't find reference transformator for [ pol=0, scanmode=0, acqmode=3, mslevel=0 ]. "
                      "Using spectrum transformator."),
              1)
        << text;
    // With their own calibration the MS1 spectra still get a range.
    EXPECT_EQ(o.db->execScalar("SELECT COUNT(*) FROM Spectra WHERE MzAcqRangeLower IS NULL"), 0);
}

TEST_F(CacheTest, HeaderWithoutAnalysisDescription) {
    auto s = smallScenario();
    s.analysisDescription = false;
    LogCapture log;
    auto o = openSet(s);
    EXPECT_EQ(countOf(log.text(), "Analysis header without analysis description; its texts stay empty."), 1);
    EXPECT_EQ(scalarText(*o.db, "SELECT Value FROM Properties WHERE Key='InstrumentFamily'"), "0");
    // The name is an empty text and not NULL, which scalarText() would show as "<NULL>". The
    // numeric family falls back to 0.
    EXPECT_EQ(scalarText(*o.db, "SELECT Value FROM Properties WHERE Key='InstrumentName'"), "");
}

TEST_F(CacheTest, ListedVariablesFollowTheRequest) {
    {
        auto o = openSet(smallScenario());
        // Only the built-in variables; the fragmentation mode described by the data set is not asked for.
        EXPECT_EQ(o.db->execScalar("SELECT COUNT(*) FROM SupportedVariables"), 16);
        EXPECT_EQ(o.db->execScalar("SELECT COUNT(*) FROM RequestedVariables"), 0);
    }
    {
        // The names are recorded as requested although the data set offers neither: the supported
        // list keeps its 16 built-in entries.
        auto o = openSet(smallScenario(), Ruv2Sql::VariablesPrefs{1, {"DM", "TD"}});
        EXPECT_EQ(rows(*o.db, "SELECT RequestedVariable FROM RequestedVariables ORDER BY 1"),
                  (std::vector<std::string>{"DM", "TD"}));
        EXPECT_EQ(o.db->execScalar("SELECT COUNT(*) FROM SupportedVariables"), 16);
    }
    {
        // Requesting everything sets the flag in Info and adds the fragmentation mode, which the
        // first block left out, with the type given by the data set.
        auto o = openSet(smallScenario(), Ruv2Sql::VariablesPrefs{2, {}});
        EXPECT_EQ(o.db->execScalar("SELECT AllVariables FROM Info"), 1);
        EXPECT_EQ(scalarText(*o.db,
                             "SELECT Type FROM SupportedVariables WHERE PermanentName = "
                             "'MSMS_FragmentationMode_Act'"),
                  "0");
    }
}
