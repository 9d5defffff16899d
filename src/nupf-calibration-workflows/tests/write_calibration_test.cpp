// The calibration-state writer: what a new state holds when read back, the gap before the first
// frame and after the last one, and the failures that leave no state and no selector.

#include "vexo/nupf/calibration-workflows/write_calibration.hpp"

#include "timsgen/generator.hpp"
#include "vexo/algorithm/lcms-calibration/testing/map_builder.hpp"
#include "vexo/algorithm/lcms-calibration/testing/summed_frame.hpp"
#include "vexo/io/calibration/calibration_reader_sqlite.hpp"
#include "vexo/io/calibration/calibration_state_selector.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <map>

namespace vexo::nupf_calibration {
namespace {

using algorithm::CalibrationModel;

// Holds one acquisition in which frames 5 to 8 have calibrations while the input reports 10 MS
// spectra. A run therefore meets both gaps: ids 1 to 4 before the first frame, and 9 and 10 after
// the last. Tests change the public fields between construction and run().
struct Fixture {
    explicit Fixture(const std::string& name, io::DataFormat::type format = io::DataFormat::wmx)
        : directory(scratch.path() / name) {
        boost::filesystem::create_directories(directory);
        input.fileName = (directory / "analysis.wmx").string();
        input.analysisName = name;
        input.dataFormat = format;
        input.numberMsSpectra = 10;
        input.polarity = "positive";
        diagnostics.characteristics.successfulCalibration = true;
        diagnostics.characteristics.calibrationModel = CalibrationModel::EnhancedQuadratic;
        diagnostics.characteristics.referenceListMz = {622.0289, 922.0098};
        // The id goes into both transformators, as the ppm shift of the mass one and as 120 + id
        // in the mobility one. Frame 6 gets 6 ppm and 126, so a value read back tells which frame
        // its calibration came from.
        for (std::uint64_t id = 5; id <= 8; ++id) {
            io::nupf::ScanMetaData m;
            m.frameId = id;
            m.retentionTime = static_cast<float>(id);
            m.mzTransformator = algorithm::testing::makePlainTof2Transformator(
                algorithm::testing::shiftedByPpm({}, static_cast<double>(id)));
            // The writer refuses a wmx frame without a mobility transformator but accepts a ruv
            // frame with the mass one alone, so the format decides what a valid frame is here.
            if (format == io::DataFormat::wmx)
                m.mobilityTransformator = algorithm::testing::makeMobilityTransformator(0.0, 120.0 + id);
            metadata.emplace(id, m);
        }
    }

    // Each call uses a new writer on the fixture's current fields, so a test can run twice against
    // one store. Failures show up in the callback and the returned selector, not as exceptions.
    io::MsInputInfo run() {
        WriteCalibration writer;
        writer.callback = &callback;
        io::MsInputInfo output;
        writer.process(input, metadata, diagnostics, mobility, output);
        return output;
    }

    // Static, so the fixtures share one scratch directory and are kept apart by name alone. A test
    // that leaves a store needs a name of its own, or a later one would find its states.
    static inline const vexo::testing::ScratchDirectory scratch{"write-calibration"};
    boost::filesystem::path directory;
    io::MsInputInfo input;
    io::nupf::ScanMetaDataMap metadata;
    LcmsCalibrationDiagnostics diagnostics;
    boost::optional<algorithm::CalibrationCharacteristicsMobility> mobility;
    nupf::testkit::RecordingCallback callback;
};

// Stands for a whole mass calibration by its value at one fixed index. A shift of one ppm moves a
// mass of some hundred Da by about 1e-4 Da, far more than the 1e-9 the comparisons allow.
double massAt(const calibration::ICalibrationTransformator& t) { return t.DIndexToMass(150000.0); }

TEST(WriteCalibrationTest, StateReadBackWithGapsFilledAndCloned) {
    Fixture f("complete");
    vexo::testing::LogCapture log;
    const io::MsInputInfo out = f.run();
    ASSERT_TRUE(out.calibrationStateSelector.has_value()) << log.text();
    EXPECT_TRUE(f.callback.eventNames().empty());
    const std::string uuid = out.calibrationStateSelector->getSelection().uuid.value();
    EXPECT_TRUE(log.has("WARN", "No trafo or metadata for frames #1-4, substituting with first available trafo."));
    EXPECT_TRUE(log.has("INFO", "CalibrationWriter done for 'complete', CalibrationStateId = '" + uuid + "'"));

    const io::calibration::CalibrationReaderSqlite reader(f.directory, *out.calibrationStateSelector);
    EXPECT_EQ(reader.getCalibrationStateUuid(), uuid);
    // Frames 1..5 carry frame 5's calibration, 9 and 10 frame 8's.
    for (std::int64_t frame = 1; frame <= 10; ++frame) {
        // Frame 3 maps to 5, frame 6 to itself and frame 10 to 8. The frames inside 5 to 8 check
        // that the gap filling leaves real calibrations alone.
        const std::uint64_t source = frame <= 5 ? 5 : frame >= 8 ? 8 : static_cast<std::uint64_t>(frame);
        SCOPED_TRACE(frame);
        const auto mz = reader.getMzTrafo(frame);
        ASSERT_TRUE(mz);
        EXPECT_NEAR(massAt(*mz), massAt(*f.metadata.at(source).mzTransformator), 1e-9);
        const auto mobility = reader.getMobTrafo(frame);
        ASSERT_TRUE(mobility);
        EXPECT_NEAR(mobility->scanNumberToOneOverK0(100.0),
                    f.metadata.at(source).mobilityTransformator->scanNumberToOneOverK0(100.0), 1e-12);
    }
    EXPECT_EQ(reader.getCalibrationInfoString(false, "CalibrationUser").value_or(""), "nupf");
    EXPECT_EQ(reader.getCalibrationInfoString(false, "CalibrationSoftware").value_or(""), "nupf-calibration-workflows");
    EXPECT_EQ(reader.getCalibrationInfoString(false, "CalibrationSoftwareVersion").value_or(""), "2.6.4.1");
    EXPECT_EQ(reader.getCalibrationInfoString(false, "ReferenceMassList").value_or(""), "622.0289,922.0098");
}

/// Rows of every table of a store, by table name.
std::map<std::string, int> rowCounts(const boost::filesystem::path& store) {
    CppSQLite3DB db;
    db.open(store.string().c_str());
    std::vector<std::string> tables;
    CppSQLite3Query query = db.execQuery("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    for (; !query.eof(); query.nextRow()) tables.emplace_back(query.getStringField(0));
    query.finalize();
    std::map<std::string, int> counts;
    for (const auto& table : tables) counts[table] = db.execScalar(("SELECT COUNT(*) FROM " + table).c_str());
    return counts;
}

/// Whether a reader finds any state in the acquisition's store, complete or not.
bool readable(const boost::filesystem::path& directory) {
    // A null reader is the answer for a missing store, a directory or a foreign file as well as
    // for a store without states; the failure cases below rely on that.
    return io::calibration::createCalibrationReaderSqlite(
               directory, io::calibration::CalibrationStateSelector::lastIncomplete(boost::none)) != nullptr;
}

// Runs the writer once per way of ending without a state and checks four traces of it: the
// selector, the reported event, the files left on disk and whether a reader finds a state.
TEST(WriteCalibrationTest, NothingWrittenAndNoSelector) {
    // What a run leaves at "calibration.sqlite".
    enum class Store { Absent, SchemaOnly, EmptyDirectory, ForeignFile };
    const std::string foreign = "not a calibration store\n";
    struct Case {
        const char* name;
        std::function<void(Fixture&)> adjust;
        bool event;
        // True just for empty metadata: the writer returns right after copying the input to the
        // output, before it would reset the selector.
        bool keepsSelector;
        Store store;
    };
    // The two cases with an Absent store end before the SQLite writer is constructed. With frame 7
    // or 6 broken, the store is open and at least frames 1 and 5 are already added when the
    // exception comes, so the tables exist but the uncommitted rows must vanish.
    const std::vector<Case> cases{
        {"no recalibration succeeded", [](Fixture& f) { f.diagnostics.characteristics.successfulCalibration = false; },
         false, false, Store::Absent},
        {"empty metadata", [](Fixture& f) { f.metadata.clear(); }, false, true, Store::Absent},
        {"frame without mobility transformator", [](Fixture& f) { f.metadata.at(7).mobilityTransformator.reset(); },
         true, false, Store::SchemaOnly},
        {"frame without mass transformator", [](Fixture& f) { f.metadata.at(6).mzTransformator.reset(); }, true, false,
         Store::SchemaOnly},
        {"store blocked by a directory",
         [](Fixture& f) { boost::filesystem::create_directories(f.directory / "calibration.sqlite"); }, true, false,
         Store::EmptyDirectory},
        {"store is no SQLite file",
         [&](Fixture& f) { std::ofstream((f.directory / "calibration.sqlite").string(), std::ios::binary) << foreign; },
         true, false, Store::ForeignFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The offset of c in the vector is its index, giving failing-0 to failing-5; c has to stay
        // a reference for this. Separate directories keep one case's store out of the next.
        Fixture f(std::string("failing-") + std::to_string(&c - cases.data()));
        // A selector is set beforehand, so that a reset by the writer can be told from one that
        // was never there.
        f.input.calibrationStateSelector = io::calibration::CalibrationStateSelector::byUuid("old");
        c.adjust(f);
        const io::MsInputInfo out = f.run();
        EXPECT_EQ(out.calibrationStateSelector.has_value(), c.keepsSelector);
        const auto names = f.callback.eventNames();
        EXPECT_EQ(names, c.event ? std::vector<std::string>{"WriteCalibrationIoError"} : std::vector<std::string>{});
        const auto store = f.directory / "calibration.sqlite";
        // The writer leaves nothing beside the store (no journal).
        for (const auto& entry : boost::filesystem::directory_iterator(f.directory)) EXPECT_EQ(entry.path(), store);
        switch (c.store) {
            case Store::Absent: EXPECT_FALSE(boost::filesystem::exists(store)); break;
            case Store::SchemaOnly: {
                // The writer made the file and its tables; the failed state was rolled back.
                ASSERT_TRUE(boost::filesystem::is_regular_file(store));
                // Finding CalibrationState in the counts shows that the schema was made, so the
                // zero counts aren't merely the result of missing tables.
                const auto counts = rowCounts(store);
                EXPECT_EQ(counts.count("CalibrationState"), 1u);
                for (const auto& [table, rows] : counts) {
                    if (table != "GlobalMetadata") {
                        EXPECT_EQ(rows, 0) << table;
                    }
                }
                break;
            }
            case Store::EmptyDirectory: EXPECT_TRUE(boost::filesystem::is_empty(store)); break;
            case Store::ForeignFile: EXPECT_EQ(vexo::testing::readFile(store), foreign); break;
        }
        EXPECT_FALSE(readable(f.directory));
    }
}

// The first run commits a state, the second fails in the same store. Counts taken between them
// must be unchanged after it, and the newest state found must still be the first one.
TEST(WriteCalibrationTest, AFailedWriteKeepsTheEarlierStates) {
    Fixture f("earlier-state");
    const io::MsInputInfo first = f.run();
    ASSERT_TRUE(first.calibrationStateSelector.has_value());
    const auto store = f.directory / "calibration.sqlite";
    const auto before = rowCounts(store);
    f.metadata.at(8).mobilityTransformator.reset();  // the last frame: everything before it is written first
    const io::MsInputInfo second = f.run();
    EXPECT_FALSE(second.calibrationStateSelector.has_value());
    EXPECT_EQ(f.callback.eventNames(), std::vector<std::string>{"WriteCalibrationIoError"});
    // Compares table names and counts together. Frames 1 and 5 to 7 of the second state were added
    // before frame 8 failed, and none of their rows may remain.
    EXPECT_EQ(rowCounts(store), before);
    const auto reader = io::calibration::createCalibrationReaderSqlite(
        f.directory, io::calibration::CalibrationStateSelector::lastIncomplete(boost::none));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->getCalibrationStateUuid(), first.calibrationStateSelector->getSelection().uuid.value());
}

// Covers a format whose frames have no mobility calibration, which makes the writer use its calls
// for mass transformators alone.
TEST(WriteCalibrationTest, OlderFormatWritesMassTransformatorsOnly) {
    Fixture f("older", io::DataFormat::ruv);
    f.input.numberMsSpectra = 8;
    const io::MsInputInfo out = f.run();
    ASSERT_TRUE(out.calibrationStateSelector.has_value());
    const io::calibration::CalibrationReaderSqlite reader(f.directory, *out.calibrationStateSelector);
    EXPECT_TRUE(reader.getMzTrafo(8));
    EXPECT_NEAR(massAt(*reader.getMzTrafo(1)), massAt(*f.metadata.at(5).mzTransformator), 1e-9);
}

// Generates an acquisition whose frame ids jump, so that the number of frames is smaller than the
// largest id. The writer then has to take the upper bound from the Frames table in analysis.wmx;
// the spectrum count would leave the last ids without a calibration.
TEST(WriteCalibrationTest, FramesUpToTheLargestIdOfAnAcquisitionWithAGap) {
    Fixture f("gap");
    timsgen::Options o;
    o.outBase = (f.directory / "run").string();
    o.minutes = 0.25;
    o.compounds = 3;
    o.numScans = 50;
    o.frameIdGap = 10;
    o.keepPairs = false;
    const timsgen::Dataset d = timsgen::generate(o);
    f.directory = d.directory;
    f.input.fileName = d.directory + "/analysis.wmx";
    f.input.numberMsSpectra = d.frames.size();
    const auto largest = static_cast<std::int64_t>(d.frames.back().id);
    // Guards the test's premise: with ids as dense as the count, it would pass without the table
    // lookup.
    ASSERT_GT(largest, static_cast<std::int64_t>(d.frames.size()));
    const io::MsInputInfo out = f.run();
    ASSERT_TRUE(out.calibrationStateSelector.has_value());
    const io::calibration::CalibrationReaderSqlite reader(f.directory, *out.calibrationStateSelector);
    // Frame 9 is the first cloned id and the largest is the last one; both copy frame 8, the last
    // with metadata.
    for (std::int64_t frame : {std::int64_t{9}, largest}) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(reader.getMzTrafo(frame));
        EXPECT_NEAR(massAt(*reader.getMzTrafo(frame)), massAt(*f.metadata.at(8).mzTransformator), 1e-9);
        EXPECT_TRUE(reader.getMobTrafo(frame));
    }
}

TEST(WriteCalibrationTest, OnlyTheLockMassSucceeded) {
    Fixture f("lock-mass-only");
    f.diagnostics.characteristics.successfulCalibration = false;
    algorithm::LockMassDiagnostics lock;
    lock.setLockMass(0, 622.0289);
    // One measured spectrum, 0.0011 Da above the lock mass, and one without a match, so the
    // written diagnostic has to cope with both.
    lock.addMeasurement(10.0, 622.0300);
    lock.addMissingMeasurement(11.0);
    lock.setSuccessful(true);
    f.diagnostics.lockMassDiagnostics = lock;
    const io::MsInputInfo out = f.run();
    ASSERT_TRUE(out.calibrationStateSelector.has_value());
    const io::calibration::CalibrationReaderSqlite reader(f.directory, *out.calibrationStateSelector);
    // The common fields are written, the mass fields keep their defaults.
    EXPECT_EQ(reader.getCalibrationInfoString(false, "CalibrationUser").value_or(""), "nupf");
    EXPECT_EQ(reader.getCalibrationInfoString(false, "ReferenceMassList").value_or(""), "<unknown>");
    CppSQLite3DB db;
    db.open((f.directory / "calibration.sqlite").string().c_str());
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM LcMsLockMassCalibrationDiagnostic"), 1);
}

// Each case starts from a failed mass recalibration without events or reference list, changes what
// failed, and expects the exact reasons in one warning, or none if nothing was asked for. No store
// and no event may result.
TEST(WriteCalibrationTest, ARecalibrationThatStoresNothingIsWarnedWithItsReasons) {
    using algorithm::LcmsCalibrationError;
    using algorithm::MobilityCalibrationErrorCode;
    // The leading "lcms" is the analysis name the fixture gets below; changing one means changing
    // the other.
    const std::string start =
        "lcms: the recalibration asked for stored no calibration state; the run goes on with "
        "the instrument calibration: ";
    struct Case {
        const char* name;
        std::function<void(Fixture&)> adjust;
        std::string warning;
    };
    const std::vector<Case> cases{
        {"no calibrants", [](Fixture&) {}, start + "mass recalibration: no calibrants found."},
        {"too few calibrants",
         [](Fixture& f) {
             f.diagnostics.characteristics.refPeakMz = {622.0289};
             f.diagnostics.characteristics.processingEvents = {LcmsCalibrationError::NotEnoughCalibrants};
         },
         start + "mass recalibration: NotEnoughCalibrants (1 calibrants found)."},
        {"inverted calibrant region",
         [](Fixture& f) {
             f.diagnostics.characteristics.processingEvents = {LcmsCalibrationError::CalibrantSpectraRTWindowInvalid};
         },
         start + "mass recalibration: CalibrantSpectraRTWindowInvalid (0 calibrants found)."},
        {"lock mass not found",
         [](Fixture& f) {
             algorithm::LockMassDiagnostics lock;
             lock.setLockMass(0, 622.0289);
             lock.addMissingMeasurement(10.0);
             lock.addMissingMeasurement(11.0);
             f.diagnostics.lockMassDiagnostics = lock;
         },
         start + "mass recalibration: no calibrants found; lock mass 622.0289: found in 0 of 2 spectra."},
        {"mobility region empty",
         [](Fixture& f) {
             // An engaged but unsuccessful result means that the mobility recalibration ran and
             // failed, which adds its own reason after the mass one.
             f.mobility.emplace();
             f.mobility->processingEvents = {MobilityCalibrationErrorCode::CalibrantRegionTooSmall};
         },
         start + "mass recalibration: no calibrants found; mobility recalibration: CalibrantRegionTooSmall."},
        // The LC-MS workflow's default mode without reference masses: nothing was asked for.
        {"no reference lists",
         [](Fixture& f) {
             f.diagnostics.characteristics.processingEvents = {LcmsCalibrationError::NoReferenceMZLists};
         },
         ""},
        {"no reference lists, lock mass not found",
         [](Fixture& f) {
             // The mass event alone would silence the warning, as in the case before. The lock
             // mass turns the run into one that asked for a recalibration, and then the mass
             // failure is listed too.
             f.diagnostics.characteristics.processingEvents = {LcmsCalibrationError::NoReferenceMZLists};
             algorithm::LockMassDiagnostics lock;
             lock.setLockMass(0, 622.0289);
             lock.addMissingMeasurement(10.0);
             f.diagnostics.lockMassDiagnostics = lock;
         },
         start + "mass recalibration: NoReferenceMZLists (0 calibrants found); lock mass 622.0289: found in 0 of 1 "
                 "spectra."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases can share a name and directory because none of them writes a store.
        Fixture f("lcms");
        f.diagnostics.characteristics.successfulCalibration = false;
        f.diagnostics.characteristics.referenceListMz.clear();
        c.adjust(f);
        vexo::testing::LogCapture log;
        const io::MsInputInfo out = f.run();
        EXPECT_FALSE(out.calibrationStateSelector.has_value());
        EXPECT_TRUE(log.has("INFO",
                            "Not writing calibration state because no recalibration was done successfully "
                            "(mass, lock mass, mobility recalibration)."))
            << log.text();
        EXPECT_EQ(log.count("[WARN ]"), c.warning.empty() ? 0u : 1u) << log.text();
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.has("WARN", c.warning)) << log.text();
        }
        EXPECT_TRUE(f.callback.eventNames().empty());
        EXPECT_FALSE(boost::filesystem::exists(f.directory / "calibration.sqlite"));
    }
}

// The codes are stored in calibration files, so a changed number would alter the meaning of new
// states for readers. Degrees 6 and 10 stand for the ends of the range that shares code 7, and -1
// for a value outside the enumeration, which gives 0.
TEST(WriteCalibrationTest, StoredModeCodes) {
    const std::vector<std::pair<CalibrationModel, int>> codes{
        {CalibrationModel::LinearMinimalPeaks, 1},
        {CalibrationModel::Linear, 1},
        {CalibrationModel::QuadraticMinimalPeaks, 3},
        {CalibrationModel::Quadratic, 3},
        {CalibrationModel::EnhancedQuadraticMinimalPeaks, 4},
        {CalibrationModel::EnhancedQuadratic, 4},
        {CalibrationModel::EnhancedCubic, 6},
        {CalibrationModel::HPCPolynomialDegree6, 7},
        {CalibrationModel::HPCPolynomialDegree10, 7},
        {CalibrationModel(std::int32_t{-1}), 0},
    };
    for (const auto& [model, code] : codes) EXPECT_EQ(storedCalibrationModeCode(model), code) << model.value();
}

}  // namespace
}  // namespace vexo::nupf_calibration
