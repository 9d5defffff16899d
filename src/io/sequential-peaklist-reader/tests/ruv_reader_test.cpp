// The sequential peak-list reader over generated older-format acquisitions.

#include "generated_sets.hpp"

#include <vexo/io/sequential-peaklist-reader/ruv.hpp>

#include <vexo/io/calibration/testing/ovu_builder.hpp>
#include <vexo/io/calibration/testing/store_builder.hpp>

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/testing/CalibrationBlobBuilder.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>

#include <limits>
#include <map>

using namespace vexo::io;
using namespace peaklist_test;
namespace tags = vexo::algorithm::tags;
using vexo::algorithm::Attribute;
using vexo::algorithm::TableC;

namespace {

using Ms1Peaks = TableC<Attribute<tags::MZ, double>, Attribute<tags::Index, double>, Attribute<tags::Intensity, float>>;
using MsmsPeaks =
    TableC<Attribute<tags::MZ, double>, Attribute<tags::Intensity, float>, Attribute<tags::FWHM<tags::MZ>, double>>;
using WidthPeaks =
    TableC<Attribute<tags::MZ, double>, Attribute<tags::Intensity, float>, Attribute<tags::FWHM<tags::MZ>, double>>;

// The tests differ in the peak table they pass: its columns are what getCurrentPeaklist has to
// fill, so a table with an FWHM column also exercises the peak widths and one with an Index column
// the line indices.
template <class Table>
using Reader = SequentialPeaklistReaderRUV<Table>;

// Holds no state. Each test generates its own data set, so a test may damage its cache without
// affecting another.
class ReaderTest : public testing::Test {};

// Edits the tables of an existing cache, so the set must have been opened once before. The
// connection closes on return, and a reader opened afterwards reuses the edited cache instead of
// building a new one.
void execOnCache(const GeneratedSet& set, const std::string& sql) {
    CppSQLite3DB db;
    db.open(set.cache().string());
    db.execDML(sql);
}

/// Opens the set once, by default with the variables the MS/MS reader asks for (those of the MS1
/// reader and more), so that the cache exists and is reused.
void openOnce(const GeneratedSet& set,
              Ruv2Sql::VariablesPrefs prefs = ftmsReaderVariables({"MSMS_FragmentationMode_Act"})) {
    // Only the construction matters: it leaves the cache on disk, and the object is gone on
    // return, before a test edits the file.
    Ruv2Sql r(set.dir, {}, std::move(prefs));
}

}  // namespace

// The swapped retention times of spectra 1 and 2 tell an order by time from an order by id, which
// would look the same in an ordinary set. Values are compared with the manifest by spectrum id, so
// a peak list delivered under the wrong id fails as well.
TEST_F(ReaderTest, Ms1SpectraInRetentionTimeOrder) {
    auto s = smallScenario();
    s.idsOutOfRtOrder = true;
    s.msmsTopN = 0;
    GeneratedSet set(s);
    Reader<Ms1Peaks> reader(set.dir, {}, 0, 0);
    EXPECT_EQ(reader.getNumberOfSpectra(), s.ms1Spectra);
    std::map<std::int64_t, const ruvsynth::SpectrumManifest*> byId;
    // The map points into the manifest's own list, so it is valid only while the set lives and
    // that list is unchanged.
    for (const auto& m : set.manifest.spectra) byId[m.id] = &m;
    double lastRt = -1;
    std::vector<std::int64_t> ids;
    for (; !reader.eof(); reader.next()) {
        const double rt = reader.getRetentionTime();
        EXPECT_GE(rt, lastRt);
        lastRt = rt;
        ids.push_back(reader.getSpectrumId());
        Ms1Peaks peaks;
        reader.getCurrentPeaklist(peaks);
        const auto& m = *byId.at(reader.getSpectrumId());
        ASSERT_EQ(peaks.size(), m.mz.size());
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            // The tolerance is relative, one part in a million: 0.0005 at m/z 500. Intensities are
            // compared as float, because that is the type of the table's column.
            EXPECT_NEAR(peaks.getColumn<tags::MZ>()[i], m.mz[i], 1e-6 * m.mz[i]);
            EXPECT_FLOAT_EQ(peaks.getColumn<tags::Intensity>()[i], static_cast<float>(m.intensities[i]));
        }
        // Compares the pointers: two calls at the same spectrum must hand out the same object.
        EXPECT_EQ(reader.getRawTransformator().get(), reader.getRawTransformator().get());
        EXPECT_TRUE(reader.getReferenceTransformator());
    }
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0], 2);  // spectra 1 and 2 swapped their retention times
    EXPECT_EQ(ids[1], 1);
    // The loop has left the reader at its end. Reading peaks, advancing and asking for a precursor
    // must all fail there with the same message, so running past the end is an error and not a
    // silent no-op.
    Ms1Peaks peaks;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { reader.getCurrentPeaklist(peaks); }),
              "EOF. There is no 'current spectrum'.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { reader.next(); }), "EOF. There is no 'current spectrum'.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { reader.getPrecursorInfo(); }),
              "EOF. There is no 'current spectrum'.");
}

// A selection without spectra is not an opening error: the reader opens, counts 0 and is at its
// end at once. The MS1 reader does have a current spectrum, so its failure comes from the lack of
// precursor rows and carries a different message from the one at the end.
TEST_F(ReaderTest, EmptySelectionAndMs1ReaderHasNoPrecursors) {
    auto s = smallScenario();
    s.family = 3;  // MS/MS spectra of this family have no parent
    GeneratedSet set(s);
    Reader<MsmsPeaks> msms(set.dir, {}, 2, 1);
    EXPECT_EQ(msms.getNumberOfSpectra(), 0);
    EXPECT_TRUE(msms.eof());
    Reader<Ms1Peaks> ms1(set.dir, {}, 0, 0);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { ms1.getPrecursorInfo(); }),
              "Unexpected error: EOF in precursor info table. Number of precursor info line != number of spectra.");
}

// The table is dropped only after the cache exists, so the next opening reuses the damaged cache
// and fails on it. The failure must appear in the log once and still reach the caller as the
// original SQLite exception type.
TEST_F(ReaderTest, OpeningFailureIsLoggedAndPassedOn) {
    GeneratedSet set(smallScenario());
    openOnce(set);
    execOnCache(set, "DROP TABLE Properties");
    LogCapture log;
    EXPECT_THROW((Reader<Ms1Peaks>(set.dir, {}, 0, 0)), CppSQLite3Exception);
    EXPECT_EQ(countOf(log.text(), "Could not construct sequential reader: "), 1);
}

// Covers both sources of the m/z width: stored index widths where the spectrum has them, and an
// estimate that depends on the instrument family where LineIndexWidthId is NULL.
TEST_F(ReaderTest, WidthsFromIndexWidthsAndEstimates) {
    // Index widths present: the MS/MS spectra store width 0, giving m/z width 0.
    {
        GeneratedSet set(smallScenario());
        Reader<MsmsPeaks> reader(set.dir, {}, 2, 1);
        ASSERT_FALSE(reader.eof());
        MsmsPeaks peaks;
        reader.getCurrentPeaklist(peaks);
        ASSERT_GT(peaks.size(), 0u);
        for (double w : peaks.getColumn<tags::FWHM<tags::MZ>>()) EXPECT_NEAR(w, 0.0, 1e-9);
    }
    // Expected widths as a function of m/z. For the unknown family, m/z 500 gives 500 / 50000 =
    // 0.01. For broadband FTMS the factor is about 3.255e-8, so m/z 1000 gives about 0.0326 and
    // m/z 2000 four times that, as the width grows with the square of m/z. Narrowband expects 0.
    struct Case {
        const char* name;
        std::uint16_t family;
        std::function<void(ruvsynth::Scenario&)> set;
        std::function<double(double)> expected;  // empty: finite and positive
    } cases[] = {
        {"unknown family, R = 50000", 77, [](auto&) {}, [](double m) { return m / 50000.0; }},
        {"broadband FTMS", 512, [](auto&) {}, [](double m) { return 1024.0 / (100.0 * 300.0 * 1048576.0) * m * m; }},
        {"FTMS without MW_low and TD",
         512,
         [](auto& s) {
             // With both variables absent the test fixes no formula, so the expectation stays
             // empty and the check only asks for finite, positive widths. A division by a missing
             // value would show up here as inf or NaN.
             s.ftmsMwLow = false;
             s.ftmsTd = false;
         },
         {}},
        {"narrowband FTMS", 512, [](auto& s) { s.detectionMethod = 0; }, [](double) { return 0.0; }},
    };
    for (const auto& c : cases) {
        auto s = smallScenario();
        s.family = c.family;
        s.msmsTopN = 0;
        c.set(s);
        GeneratedSet set(s);
        // This opening and the one after the update ask for the same variables, so the edited
        // cache already holds what the second needs. The order matters: the update needs the
        // cache's tables, and a cache rebuilt after it would bring the stored widths back.
        openOnce(set, Ruv2Sql::VariablesPrefs{1, {"DM", "MW_low", "TD"}});
        execOnCache(set, "UPDATE Spectra SET LineIndexWidthId = NULL");
        Ruv2Sql ruv(set.dir, {}, Ruv2Sql::VariablesPrefs{1, {"DM", "MW_low", "TD"}});
        Reader<WidthPeaks> reader(std::move(ruv), 0, 0);
        ASSERT_FALSE(reader.eof()) << c.name;
        WidthPeaks peaks;
        reader.getCurrentPeaklist(peaks);
        ASSERT_GT(peaks.size(), 0u) << c.name;
        const auto& mz = peaks.getColumn<tags::MZ>();
        const auto& w = peaks.getColumn<tags::FWHM<tags::MZ>>();
        for (std::size_t i = 0; i < mz.size(); ++i) {
            // The absolute part of the tolerance serves the narrowband case, where the expected
            // width is 0 and a purely relative tolerance would be 0 too. Elsewhere the relative
            // part dominates: 1e-11 for a width of 0.01.
            if (c.expected) EXPECT_NEAR(w[i], c.expected(mz[i]), 1e-12 + 1e-9 * std::fabs(c.expected(mz[i]))) << c.name;
            else EXPECT_TRUE(std::isfinite(w[i]) && w[i] > 0) << c.name << " " << w[i];
        }
    }
}

// Reads several spectra in each of two openings: a warning per spectrum would count 3, and a
// warning given once per process would count 0 in the second opening.
TEST_F(ReaderTest, FtmsWithoutLowMassWarnsOncePerOpening) {
    auto s = smallScenario();
    s.family = 512;
    s.msmsTopN = 0;
    s.ftmsMwLow = false;
    s.ftmsTd = false;
    GeneratedSet set(s);
    const Ruv2Sql::VariablesPrefs prefs{1, {"DM", "MW_low", "TD"}};
    openOnce(set, prefs);
    execOnCache(set, "UPDATE Spectra SET LineIndexWidthId = NULL");
    for (int opening = 0; opening < 2; ++opening) {
        // Created anew for each opening, so the count below covers this opening alone.
        LogCapture log;
        Reader<WidthPeaks> reader(Ruv2Sql(set.dir, {}, prefs), 0, 0);
        int read = 0;
        for (; !reader.eof() && read < 3; reader.next(), ++read) {
            WidthPeaks peaks;
            reader.getCurrentPeaklist(peaks);
        }
        // Without three spectra read, a single warning would not show that repeats are suppressed.
        ASSERT_EQ(read, 3);
        EXPECT_EQ(countOf(log.text(), "FTMS low mass (MW_low) or acquisition size (TD) is 0"), 1) << opening;
    }
}

// Several MS/MS spectra share a retention time here, in both polarities, so time alone cannot pair
// a precursor with its spectrum. Each precursor is therefore checked by id against the manifest
// and the cache.
TEST_F(ReaderTest, PrecursorsStayWithTheirSpectra) {
    auto s = smallScenario();
    s.bothPolarities = true;
    s.equalRtMsms = true;
    s.msmsTopN = 3;
    GeneratedSet set(s);
    openOnce(set);
    // One collision energy made negative.
    execOnCache(set,
                "UPDATE PerSpectrumVariables SET Value = -35.0 WHERE Variable = 5 AND Spectrum = "
                "(SELECT MIN(Spectrum) FROM PerSpectrumVariables WHERE Variable = 5)");
    std::map<std::int64_t, const ruvsynth::SpectrumManifest*> byId;
    for (const auto& m : set.manifest.spectra) byId[m.id] = &m;
    CppSQLite3DB db;
    db.openReadOnly(set.cache().string());
    // Must select the same spectrum as the update above: the lowest id that has a value for
    // variable 5. The update changes the value and not the row's key, so the query still finds it.
    const int negativeId = db.execScalar("SELECT MIN(Spectrum) FROM PerSpectrumVariables WHERE Variable = 5");

    LogCapture log;
    Reader<MsmsPeaks> reader(set.dir, {}, 2, 1);
    int n = 0;
    for (; !reader.eof(); reader.next(), ++n) {
        const auto id = reader.getSpectrumId();
        const auto info = reader.getPrecursorInfo();
        // A second call at the same spectrum must return the same precursor and not move on to the
        // next one.
        const auto again = reader.getPrecursorInfo();
        EXPECT_EQ(again.isolationMz, info.isolationMz);
        const auto& m = *byId.at(id);
        EXPECT_EQ(info.precursorId, static_cast<std::uint64_t>(id));
        ASSERT_EQ(m.precursorMz.size(), 1u);
        EXPECT_NEAR(info.isolationMz, m.precursorMz[0], 1e-9);
        // No calibration is chosen, so the stored isolation m/z comes back unchanged and also
        // serves as the monoisotopic one. The window extends half the isolation width to each
        // side: an m/z of 500 with width 2 gives 499 to 501.
        EXPECT_EQ(info.monoisotopicMz, info.isolationMz);
        EXPECT_NEAR(info.isolationWindow.first, m.precursorMz[0] - 1.0, 1e-9);
        EXPECT_NEAR(info.isolationWindow.second, m.precursorMz[0] + 1.0, 1e-9);
        EXPECT_NEAR(info.isolationIndex, ruvsynth::Calibration{}.indexOf(m.precursorMz[0]), 1e-6);
        const int stored = db.execScalar("SELECT Value FROM PerSpectrumVariables WHERE Variable = 6 AND Spectrum = " +
                                         std::to_string(id));
        // Polarity 1 is negative. It turns a positive stored charge negative, so 2 becomes -2,
        // while a charge that is already negative or is 0 stays as stored.
        EXPECT_EQ(info.charge, m.key.polarity == 1 && stored > 0 ? -stored : stored);
        EXPECT_GT(info.collisionEnergy, 0.0);
        if (id == negativeId) {
            // The reader delivers the magnitude of the collision energy: the -35 written above
            // comes back as 35.
            EXPECT_EQ(info.collisionEnergy, 35.0);
        }
        EXPECT_EQ(info.fragmentationMode, 2);  // stored 1: ETD
        EXPECT_NEAR(info.retentionTime, m.rt, 1e-4);
    }
    // The count is asked for at the end of the walk, so it must be the size of the whole selection
    // and not the number of spectra left.
    EXPECT_EQ(n, reader.getNumberOfSpectra());
    EXPECT_GT(n, 3);
    // The MS/MS reader asks for the fragmentation mode: no precursor's is unknown.
    EXPECT_EQ(countOf(log.text(), ": unknown fragmentation mode."), 0);
}

// Runs the reader over spectra whose ids fall while the time grows, so precursors sorted by id
// would end up with the wrong spectra. The fixed isolation values make the expected m/z and window
// the same for each of them.
TEST_F(ReaderTest, PrecursorValuesAndChargeSigns) {
    auto s = smallScenario();
    s.msmsTopN = 3;
    GeneratedSet set(s);
    openOnce(set);
    // Retention times of the MS/MS spectra reversed, so that their ids fall as the
    // retention time grows; every precursor isolated at 500 with width 2.
    execOnCache(set, "UPDATE Spectra SET Rt = 100000.0 - Rt WHERE Parent IS NOT NULL");
    execOnCache(set, "UPDATE PerSpectrumVariables SET Value = 500.0 WHERE Variable = 7");
    execOnCache(set, "UPDATE PerSpectrumVariables SET Value = 2.0 WHERE Variable = 8");
    // A stored 2 becomes -2 under negative polarity and stays 2 under positive. A stored -2 is not
    // flipped back to 2, and 0 stays 0 under both polarities.
    struct Case {
        int stored;
        int polarity;
        int expected;
    } cases[] = {{2, 1, -2}, {2, 0, 2}, {-2, 1, -2}, {0, 1, 0}, {0, 0, 0}};
    for (const auto& c : cases) {
        execOnCache(set, "UPDATE PerSpectrumVariables SET Value = " + std::to_string(c.stored) + " WHERE Variable = 6");
        execOnCache(set, "UPDATE AcquisitionKeys SET Polarity = " + std::to_string(c.polarity) + " WHERE MsLevel = 1");
        // Opened anew in each case, after the updates, so that it reads the values just written.
        Reader<MsmsPeaks> reader(set.dir, {}, 2, 1);
        ASSERT_GT(reader.getNumberOfSpectra(), 2);
        // Starts at the largest id so that the first comparison passes for whatever spectrum comes
        // first.
        std::int64_t lastId = std::numeric_limits<std::int64_t>::max();
        for (; !reader.eof(); reader.next()) {
            const auto id = reader.getSpectrumId();
            EXPECT_LT(id, lastId);
            lastId = id;
            const auto info = reader.getPrecursorInfo();
            EXPECT_EQ(info.precursorId, static_cast<std::uint64_t>(id));
            EXPECT_DOUBLE_EQ(info.retentionTime, reader.getRetentionTime());
            EXPECT_EQ(info.charge, c.expected) << c.stored << " " << c.polarity;
            EXPECT_NEAR(info.isolationMz, 500.0, 1e-9);
            EXPECT_NEAR(info.monoisotopicMz, 500.0, 1e-9);
            EXPECT_NEAR(info.isolationWindow.first, 499.0, 1e-9);
            EXPECT_NEAR(info.isolationWindow.second, 501.0, 1e-9);
        }
    }
}

// Hands the reader a data set that is already open, so the variables are those chosen here and not
// the ones the path constructor would ask for. The mode must arrive this way too.
TEST_F(ReaderTest, FragmentationModeWhenRequested) {
    GeneratedSet set(smallScenario());
    Ruv2Sql ruv(set.dir, {}, Ruv2Sql::VariablesPrefs{1, {"MSMS_FragmentationMode_Act"}});
    Reader<MsmsPeaks> reader(std::move(ruv), 2, 1);
    ASSERT_FALSE(reader.eof());
    EXPECT_EQ(reader.getPrecursorInfo().fragmentationMode, 2);  // stored 1: ETD
}

// Spectrum 1 is an MS/MS spectrum acquired before any MS1 spectrum, so it has no parent. The
// reader must leave it out of both its count and its walk.
TEST_F(ReaderTest, MsmsWithoutParentIsExcluded) {
    auto s = smallScenario();
    s.msmsBeforeMs1 = true;
    GeneratedSet set(s);
    Reader<MsmsPeaks> reader(set.dir, {}, 2, 1);
    int withParent = 0;
    // The && binds before the conditional, so this adds 1 only for a spectrum that is MS/MS and
    // has a parent.
    for (const auto& m : set.manifest.spectra) withParent += m.key.msLevel == 1 && m.parentId ? 1 : 0;
    EXPECT_EQ(reader.getNumberOfSpectra(), withParent);
    for (; !reader.eof(); reader.next()) EXPECT_NE(reader.getSpectrumId(), 1);
}

// Checks the whole chain against the generator's known truth: the intensity of each compound,
// summed over its isotope peaks and over the run, and the time of its strongest spectrum. Noise is
// off, so the sums can be held to 0.1 percent.
TEST_F(ReaderTest, EndToEndIntensitiesAndApexes) {
    ruvsynth::Scenario s;
    s.noise = false;
    s.ms1Spectra = 60;
    s.compounds = {{499.0, 1, 25.0, 3.0, 5e4}, {1200.0, 2, 40.0, 4.0, 8e4}, {850.0, 1, 55.0, 2.5, 2e4}};
    GeneratedSet set(s);
    Reader<Ms1Peaks> reader(set.dir, {}, 0, 0);
    const std::size_t nc = s.compounds.size();
    // best starts below 0 so that the first spectrum sets an apex time even if the compound has no
    // intensity there.
    std::vector<double> total(nc, 0.0), best(nc, -1.0), apexRt(nc, 0.0);
    for (; !reader.eof(); reader.next()) {
        Ms1Peaks peaks;
        reader.getCurrentPeaklist(peaks);
        const auto& mz = peaks.getColumn<tags::MZ>();
        const auto& in = peaks.getColumn<tags::Intensity>();
        for (std::size_t c = 0; c < nc; ++c) {
            const auto& comp = s.compounds[c];
            // The m/z of the lightest isotope peak. Mass 1200 with charge 2 gives (1200 + 2 *
            // 1.00728) / 2, about 601.0073.
            const double mono = (comp.mass + comp.charge * 1.00727646688) / std::abs(comp.charge);
            double here = 0;
            for (int k = 0; k < 8; ++k) {
                // Isotope peaks lie closer together at higher charge: about 1.0034 apart at charge
                // 1 and 0.5017 at charge 2. A peak counts when it is within 10 ppm of the target,
                // about 0.006 at m/z 601.
                const double target = mono + k * 1.0033548378 / std::abs(comp.charge);
                for (std::size_t i = 0; i < mz.size(); ++i)
                    if (std::fabs(mz[i] - target) <= 10e-6 * target) here += in[i];
            }
            total[c] += here;
            if (here > best[c]) {
                best[c] = here;
                apexRt[c] = reader.getRetentionTime();
            }
        }
    }
    for (std::size_t c = 0; c < nc; ++c) {
        EXPECT_NEAR(total[c], set.manifest.truthIntensity[c], 1e-3 * set.manifest.truthIntensity[c]) << c;
        // Spectra are taken at discrete times, so the strongest one can miss the true apex. One
        // step between spectra is the deviation allowed.
        EXPECT_LE(std::fabs(apexRt[c] - s.compounds[c].rtApex), s.rtStep) << c;
    }
}

// A stored isolation m/z belongs to the raw calibration. When another calibration is in use, the
// reader must keep the index and move the m/z: stored m/z to index by the raw transformator, then
// index to m/z by the one in use.
TEST_F(ReaderTest, RecalibratedSpectraMoveTheIsolationMz) {
    using namespace vexo::io::calibration;
    GeneratedSet set(smallScenario());
    {
        vexo::io::calibration::testing::CalibrationStoreBuilder store(set.dir);
        vexo::io::calibration::testing::StateRow row;
        row.key = "uuid-1";
        row.hasFrameCalibrators = true;
        const auto state = store.addState(row);
        store.setDigitizerConstants(state, 0.2, 150.0);
        store.addFrameMzRow(state, 1, 1, {2.5e2, 1.6e7, 0.0, 0.0, 0.0});
        // The range runs from 1 to the number of spectra, so the MS/MS spectrum read below is
        // recalibrated whatever its id.
        store.mapFrameMzRange(state, 1, static_cast<std::int64_t>(set.manifest.spectra.size()), 1);
        store.close();
    }
    Ruv2Sql ruv(set.dir, Ruv2Sql::CalibrationPrefs{CalibrationStateSelector::byUuid("uuid-1"), false}, {});
    EXPECT_EQ(ruv.getCalibrationStateUuid().value_or(""), "uuid-1");
    Reader<MsmsPeaks> reader(std::move(ruv), 2, 1);
    ASSERT_FALSE(reader.eof());
    const auto raw = reader.getRawTransformator();
    const auto used = reader.getTransformator(false);
    // If both transformators were equal, the checks below would pass without any conversion taking
    // place.
    ASSERT_FALSE(raw->IsEqual(used));
    CppSQLite3DB db;
    db.openReadOnly(set.cache().string());
    auto q = db.execQuery("SELECT Value FROM PerSpectrumVariables WHERE Variable = 7 AND Spectrum = " +
                          std::to_string(reader.getSpectrumId()));
    ASSERT_FALSE(q.eof());
    const double stored = q.getFloatField(0);
    const auto info = reader.getPrecursorInfo();
    const double index = raw->MassToDIndex(stored);
    EXPECT_NEAR(info.isolationIndex, index, 1e-9);
    EXPECT_NEAR(info.isolationMz, used->DIndexToMass(index), 1e-9);
    EXPECT_GT(std::fabs(info.isolationMz - stored), 1e-6);
    // The isolation width stays 2 and the window is centred on the moved m/z. Only the centre goes
    // through the index conversion, not the two edges.
    EXPECT_NEAR(info.isolationWindow.second - info.isolationWindow.first, 2.0, 1e-9);
    EXPECT_NEAR(0.5 * (info.isolationWindow.first + info.isolationWindow.second), info.isolationMz, 1e-9);
}

// Entries of the calibrator file are matched by position: entry i, counted from 0, belongs to
// spectrum i + 1. Only entry 2 holds a calibration, so an error of one in the matching would
// recalibrate spectrum 2 or 4 instead of 3.
TEST_F(ReaderTest, CalibratorFileEntryOfSpectrumIdMinusOne) {
    namespace cal = vexo::calibration;
    using vexo::io::calibration::testing::OvuStream;
    auto s = smallScenario();
    s.msmsTopN = 0;
    GeneratedSet set(s);
    // A lock-mass calibration for calibrator entry 2 only, which belongs to spectrum 3.
    const auto lockMass = cal::makeTransformatorTOFQuadratic(cal::makeConstantsFunctionalTOF1(90.0, 2.5e7, 1e-6),
                                                             cal::makeConstantsPhysicalTOF(150.0, 0.25));
    std::vector<OvuStream> entries;
    for (std::size_t i = 0; i < set.manifest.spectra.size(); ++i)
        entries.push_back(i == 2 ? OvuStream().lockMassEntry(3, cal::testing::CalibrationBlobBuilder::build(*lockMass))
                                 : OvuStream().lockMassEntry(3, {}));
    const auto organizer = OvuStream().organizer(1, 2, {}, OvuStream().lockMassMgr(0, entries), true);
    vexo::io::calibration::testing::writeOvuFile(set.dir / "Calibrator.ovu",
                                                 vexo::io::calibration::testing::ovuFile(organizer));
    // No stored state is selected here, so the recalibration of spectrum 3 has to come from the
    // calibrator file written above.
    Reader<Ms1Peaks> reader(set.dir, Ruv2Sql::CalibrationPrefs{boost::none, true}, 0, 0);
    int seen = 0;
    for (; !reader.eof(); reader.next()) {
        const auto used = reader.getTransformator(false);
        const auto raw = reader.getRawTransformator();
        if (reader.getSpectrumId() == 3) {
            ++seen;
            EXPECT_DOUBLE_EQ(used->MassToRaw(500.0), lockMass->MassToRaw(500.0));
            // Shows that the lock-mass calibration really differs from the raw one at m/z 500.
            // Otherwise the equality above would prove nothing.
            EXPECT_NE(used->MassToRaw(500.0), raw->MassToRaw(500.0));
        } else {
            EXPECT_DOUBLE_EQ(used->MassToRaw(500.0), raw->MassToRaw(500.0)) << reader.getSpectrumId();
        }
    }
    // The special branch must have run once; without this the test would pass if spectrum 3 were
    // never delivered.
    EXPECT_EQ(seen, 1);
}

// Asking for the last calibration state must mean the last one that suits the acquisition's
// polarity. The positive state is added later, so a choice by order alone would return
// "positive-only".
TEST_F(ReaderTest, NegativeOnlyAcquisitionChoosesANegativeState) {
    using namespace vexo::io::calibration;
    GeneratedSet set(smallScenario());
    openOnce(set);
    // Makes the whole acquisition negative. It has to happen before the data set is opened below,
    // which is when the state is chosen.
    execOnCache(set, "UPDATE AcquisitionKeys SET Polarity = 1");
    {
        vexo::io::calibration::testing::CalibrationStoreBuilder store(set.dir);
        vexo::io::calibration::testing::StateRow negative;
        negative.key = "negative-only";
        negative.negativeReferenceCalibratorId = 1;
        const auto a = store.addState(negative);
        store.setDigitizerConstants(a, 0.2, 150.0);
        store.addRefMzRow(a, 1, 1, 0.0, 0.0, 0.0, 0.0, {2.5e2, 1.6e7, 0.0, 0.0, 0.0});
        // The later state serves positive acquisitions only.
        vexo::io::calibration::testing::StateRow positive;
        positive.key = "positive-only";
        positive.positiveReferenceCalibratorId = 2;
        const auto b = store.addState(positive);
        store.setDigitizerConstants(b, 0.2, 150.0);
        store.addRefMzRow(b, 2, 1, 0.0, 0.0, 0.0, 0.0, {2.5e2, 1.6e7, 0.0, 0.0, 0.0});
        store.close();
    }
    Ruv2Sql ruv(set.dir, Ruv2Sql::CalibrationPrefs{CalibrationStateSelector::last(boost::none), false}, {});
    EXPECT_EQ(ruv.getCalibrationStateUuid().value_or("<none>"), "negative-only");
}

// Without references the query for the reference transformator returns no row, which is reported
// as an error and not as an empty pointer. The spectrum itself stays usable: getTransformator
// still returns one.
TEST_F(ReaderTest, SpectrumWithoutReferenceTransformator) {
    auto s = smallScenario();
    s.references = {};
    GeneratedSet set(s);
    Reader<Ms1Peaks> reader(set.dir, {}, 0, 0);
    ASSERT_FALSE(reader.eof());
    EXPECT_EQ(messageOf<std::runtime_error>([&] { reader.getReferenceTransformator(); }),
              "getReferenceTransformator(): no matching reference transformator found.");
    EXPECT_TRUE(reader.getTransformator(true));
}

TEST_F(ReaderTest, StoredCalibrationWithoutTransformatorFailsClearly) {
    GeneratedSet set(smallScenario());
    openOnce(set);
    // The stored calibration of the first MS1 and the first selected MS/MS spectrum
    // becomes type 65535, which holds no transformator.
    for (const char* selected : {"ak.MsLevel = 0", "ak.MsLevel = 1 AND s.Parent IS NOT NULL"})
        execOnCache(set, std::string("UPDATE Transformators SET Blob = x'FFFF0000' WHERE Id = (SELECT "
                                     "MIN(TransformatorId) FROM Spectra s JOIN AcquisitionKeys ak ON ak.Id = "
                                     "s.AcquisitionKey WHERE ") +
                             selected + ")");
    CppSQLite3DB db;
    db.openReadOnly(set.cache().string());
    // Recognises a damaged spectrum by the length of its stored calibration: the blob x'FFFF0000'
    // written above has 4 bytes.
    auto broken = [&](std::int64_t spectrum) {
        return db.execScalar(
                   "SELECT length(Blob) FROM Transformators t JOIN Spectra s ON s.TransformatorId = t.Id "
                   "WHERE s.Id = " +
                   std::to_string(spectrum)) == 4;
    };
    // The text must be the same whichever method needed the transformator, and must name the cache
    // and the spectrum.
    auto expectFailure = [&set](std::int64_t spectrum, const std::function<void()>& f) {
        EXPECT_EQ(messageOf<std::runtime_error>(f),
                  set.cache().string() + ": spectrum " + std::to_string(spectrum) +
                      ": no usable transformator: its stored calibration (from analysis.ruv_xtr) is empty or of a "
                      "type this program cannot read");
    };
    int ms1Broken = 0, msmsBroken = 0;
    // Reads the whole run to show that the damage stays with its own spectrum: the others still
    // deliver their peaks, and the reader can advance past the failing one.
    for (Reader<Ms1Peaks> reader(set.dir, {}, 0, 0); !reader.eof(); reader.next()) {
        Ms1Peaks peaks;
        if (!broken(reader.getSpectrumId())) {
            reader.getCurrentPeaklist(peaks);
            continue;
        }
        ++ms1Broken;
        expectFailure(reader.getSpectrumId(), [&] { reader.getCurrentPeaklist(peaks); });
        expectFailure(reader.getSpectrumId(), [&] { reader.getTransformator(false); });
    }
    for (Reader<MsmsPeaks> reader(set.dir, {}, 2, 1); !reader.eof(); reader.next()) {
        if (!broken(reader.getSpectrumId())) {
            reader.getPrecursorInfo();
            continue;
        }
        ++msmsBroken;
        // The precursor needs the transformator as well, to turn the isolation m/z into an index,
        // so it fails in the same way as the peaks.
        expectFailure(reader.getSpectrumId(), [&] { reader.getPrecursorInfo(); });
    }
    // One failure at each level also shows that the damaged calibration is not shared with other
    // spectra of the selection.
    EXPECT_EQ(ms1Broken, 1);
    EXPECT_EQ(msmsBroken, 1);
}

// Damages one stored value at a time and expects a file format error that names the spectrum, the
// quantity, the value found and the cache. The ids are those the readers deliver first, taken
// before the damage.
TEST_F(ReaderTest, ImpossibleSpectrumValuesAreCorruptData) {
    GeneratedSet set(smallScenario());
    openOnce(set);
    std::int64_t first = 0;
    std::int64_t firstMs1 = 0;
    {
        Reader<MsmsPeaks> msms(set.dir, {}, 2, 1);
        ASSERT_FALSE(msms.eof());
        first = msms.getSpectrumId();
        Reader<Ms1Peaks> ms1(set.dir, {}, 0, 0);
        firstMs1 = ms1.getSpectrumId();
    }
    const std::string spectrum = "Spectrum #" + std::to_string(first) + ": ";
    const std::string in = " in '" + set.cache().string() + "' ";
    const std::string of = " WHERE Spectrum = " + std::to_string(first);
    // The stored calibration of the spectrum with its time base (bytes 12 to 19) zero.
    std::string zeroBase;
    {
        CppSQLite3DB db;
        db.openReadOnly(set.cache().string());
        auto q = db.execQuery(
            "SELECT hex(Blob) FROM Transformators t JOIN Spectra s ON s.TransformatorId = t.Id "
            "WHERE s.Id = " +
            std::to_string(first));
        ASSERT_FALSE(q.eof());
        std::string hex = q.getStringField(0);
        ASSERT_GE(hex.size(), 40u);
        // Each byte is two hex digits, so bytes 12 to 19 are the 16 digits from position 24. The
        // length check above, 40 digits or 20 bytes, makes sure that they exist.
        hex.replace(24, 16, 16, '0');
        zeroBase = "UPDATE Transformators SET Blob = X'" + hex +
                   "' WHERE Id = (SELECT TransformatorId FROM Spectra WHERE Id = " + std::to_string(first) + ")";
    }
    // The literal -9e999 is beyond the range of a double, so SQLite stores minus infinity. The
    // first case damages all the variables of the spectrum and so also fixes that the isolation
    // m/z is the first one reported.
    struct Case {
        int msLevel;
        std::string damage;
        std::string message;  // its start
        // Needed where the text between start and end holds a value not fixed here, as in the time
        // base case. The empty default matches any message.
        std::string end = "";
    } cases[] = {
        {1, "UPDATE PerSpectrumVariables SET Value = 'x'" + of,
         spectrum + "isolation m/z 'x'" + in + "is not a finite number."},
        {1, "UPDATE PerSpectrumVariables SET Value = 0" + of + " AND Variable = 7",
         spectrum + "isolation m/z 0" + in + "is not a plausible m/z (above 0, at most 100000)."},
        {1, "UPDATE PerSpectrumVariables SET Value = x'00'" + of + " AND Variable = 8",
         spectrum + "isolation width (a blob of 1 bytes)" + in + "is not a finite number."},
        {1, "UPDATE PerSpectrumVariables SET Value = -9e999" + of + " AND Variable = 5",
         spectrum + "collision energy -inf" + in + "is not a finite number."},
        {1, "UPDATE PerSpectrumVariables SET Value = 'two'" + of + " AND Variable = 6",
         spectrum + "charge state 'two'" + in + "is not a finite number."},
        {1, "UPDATE Spectra SET Rt = -9e999 WHERE Id = " + std::to_string(first),
         spectrum + "retention time -inf" + in + "is not a finite number."},
        {0, "UPDATE Spectra SET Rt = 'early' WHERE Id = " + std::to_string(firstMs1),
         "Spectrum #" + std::to_string(firstMs1) + ": retention time 'early'" + in + "is not a finite number."},
        // A calibration without time base turns the isolation m/z into no index.
        {1, zeroBase, spectrum + "isolation m/z ", in + "has the index inf under the spectrum's stored transformator."},
    };
    const fs::path saved = set.cache().string() + ".saved";
    fs::copy_file(set.cache(), saved);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        // Each case starts from the undamaged copy, so that damage from one case cannot cause the
        // error expected in the next.
        fs::copy_file(saved, set.cache(), fs::copy_options::overwrite_existing);
        execOnCache(set, c.damage);
        // Opening and reading both happen inside the call, so the error may come from either, but
        // it must be a Ruv2SqlFileFormatError.
        const std::string message = messageOf<Ruv2SqlFileFormatError>([&] {
            if (c.msLevel == 0) {
                for (Reader<Ms1Peaks> reader(set.dir, {}, 0, 0); !reader.eof(); reader.next())
                    reader.getRetentionTime();
                return;
            }
            for (Reader<MsmsPeaks> reader(set.dir, {}, 2, 1); !reader.eof(); reader.next()) {
                reader.getRetentionTime();
                reader.getPrecursorInfo();
            }
        });
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        EXPECT_TRUE(message.ends_with(c.end)) << message;
    }
}
