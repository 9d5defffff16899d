// The input description source, the frame reading body and the precursor
// source, called directly on generated acquisitions.
#include "body_fixtures.hpp"

#include "vexo/io/calibration/testing/store_builder.hpp"
#include "vexo/io/data_format_detection.hpp"
#include "vexo/io/nupf/input_info_source.hpp"
#include "vexo/io/nupf/read_tims_data.hpp"
#include "vexo/io/nupf/tims_precursor_info_source.hpp"
#include "vexo/io/tims/sequential_frame_reader_wmx.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include <boost/optional/optional_io.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>

namespace {

using namespace reading_test;

// The records of every "vexo" logger go into the log capture.
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}});
using vexo::algorithm::TimsFrameTable;
using vexo::io::nupf::InputInfoSource;
using vexo::io::nupf::MsInputInfo;
using vexo::io::nupf::ReadTimsData;
using vexo::io::nupf::TimsPrecursorInfoSource;
namespace tags = vexo::algorithm::tags;
using timsgen::MsMsKind;

// std::count_if returns a signed difference, so the cast gives an unsigned count that can be
// compared with container sizes. A type no frame has gives 0, which is what the MS1-only dataset
// yields for MS/MS frames.
std::size_t countFrames(const timsgen::Dataset& d, int msmsType) {
    return static_cast<std::size_t>(
        std::count_if(d.frames.begin(), d.frames.end(), [&](const auto& f) { return f.msmsType == msmsType; }));
}

// One configured InputInfoSource together with the places it writes to. The body keeps a pointer
// to the callback member of the same object, so a Source has to stay where it was constructed; a
// copy or move would leave the pointer on the old object.
struct Source {
    explicit Source(const std::string& file, const std::string& state = "off", const std::string& parameter = "") {
        // Setting the parameters does not look at the file: tests construct a Source for a path
        // that does not exist and see the failure only from produce(). The checks that do fire
        // here concern the parameter texts, such as an unsupported data format.
        body.setParameters(parametersOf<InputInfoSource>({{"filename", boost::any(file)},
                                                          {"dataFormat", boost::any(std::string("wmx"))},
                                                          {"calibrationState", boost::any(state)},
                                                          {"calibrationStateParameter", boost::any(parameter)}}));
        body.callback = &callback;
    }
    // Writes into the members info and meta, so a test can still read what was filled in when the
    // call ends in an exception. AnalysisNameFromFileName depends on that.
    bool produce() { return body.produce(info, meta); }
    InputInfoSource body;
    RecordingCallback callback;
    MsInputInfo info;
    vexo::nupf::DummyMetaData meta;
};

// ---------------------------------------------------------------------------------------------------------------
// InputInfoSource

TEST(InputInfoSource, MsmsKindsAndCounts) {
    struct Case {
        const char* name;
        MsMsKind kind;
        int msmsType;
    };
    // The last column is the MsMsType number the description has to show for the acquisition as a
    // whole: 8 for DORIX, 2 for AutoMsms, and 0 when there are MS1 frames only.
    const Case cases[] = {{"dorix", MsMsKind::Dorix, 8}, {"auto", MsMsKind::AutoMsms, 2}, {"ms1", MsMsKind::None, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& d = dataset(c.name, c.kind);
        Source s(wmxFile(d));
        ASSERT_TRUE(s.produce());
        // The source gives one item and then reports its end. The checks below read s.info after
        // this second call, so they also require that the call at the end leaves the item
        // untouched.
        EXPECT_FALSE(s.produce());
        const auto& i = s.info;
        EXPECT_EQ(i.msmsType, c.msmsType);
        EXPECT_EQ(i.numberMsSpectra, countFrames(d, 0));
        EXPECT_EQ(i.dataFormat, vexo::io::DataFormat::wmx);
        EXPECT_EQ(i.polarity, "positive");
        EXPECT_EQ(i.instrumentFamily, 9);
        EXPECT_EQ(i.instrumentType, "oTOF");
        EXPECT_FALSE(i.denoised);
        EXPECT_EQ(i.sampleName, c.name);
        EXPECT_EQ(i.analysisName, std::string(c.name) + ".d");
        // The state defaults to "off" in Source, which has to give an empty selector and not one
        // with some neutral mode.
        EXPECT_FALSE(i.calibrationStateSelector);
        ASSERT_EQ(i.calibrationSegments.size(), 1u);
        EXPECT_EQ(i.calibrationSegments[0].id, 1);
        // The single segment spans the whole acquisition, so its times are those of the first and
        // last frame of any type, not of the first and last MS1 frame.
        EXPECT_DOUBLE_EQ(i.calibrationSegments[0].firstTime, d.frames.front().time);
        EXPECT_DOUBLE_EQ(i.calibrationSegments[0].lastTime, d.frames.back().time);
        EXPECT_FALSE(i.calibrationSegments[0].isCalibrationSegment);
        // A missing value turns into 0.0 and fails the comparison, where reading an empty optional
        // directly would be undefined or abort the test program.
        EXPECT_EQ(i.lowestMz.value_or(0.0), 100.0);  // the generator's acquired range starts at 100
        switch (c.kind) {
            case MsMsKind::Dorix:
                // For DORIX the two numbers have different origins: spectra are counted as frames
                // of type 8, precursors as entries of the generated precursor list. They need not
                // be equal.
                EXPECT_EQ(i.numberMsmsSpectra, countFrames(d, 8));
                EXPECT_EQ(i.numberPrecursors, d.precursors.size());
                break;
            case MsMsKind::AutoMsms:
                EXPECT_EQ(i.numberMsmsSpectra, countFrames(d, 2));
                // For AutoMsms the expected number of precursors is the number of MS/MS frames,
                // not the length of the generated precursor list. Code that sizes something by
                // numberPrecursors has to keep this difference from the DORIX case in mind.
                EXPECT_EQ(i.numberPrecursors, i.numberMsmsSpectra);
                break;
            case MsMsKind::None:
                EXPECT_EQ(i.numberMsmsSpectra, 0u);
                EXPECT_EQ(i.numberPrecursors, 0u);
                break;
        }
        EXPECT_TRUE(s.callback.events().empty());
    }
}

TEST(InputInfoSource, ReadsWhatFormatDetectionFinds) {
    // The caller detects the format of the acquisition directory and hands its
    // main file and the format's text to the source.
    const auto& d = dataset("ms1", MsMsKind::None);
    // Detection gets the directory, while the source below gets the path of the main file found in
    // it. The format makes the trip as text through toString, so that text has to be one the
    // source's parameter accepts.
    const auto found = vexo::io::detectDataFormat(d.directory);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->format, vexo::io::DataFormat::wmx);
    InputInfoSource body;
    // No calibration state is given here, so this also shows that the source works with the
    // defaults of the parameters left out.
    body.setParameters(parametersOf<InputInfoSource>(
        {{"filename", boost::any(found->path.string())},
         {"dataFormat", boost::any(std::string(vexo::io::DataFormat::toString(found->format)))}}));
    MsInputInfo info;
    vexo::nupf::DummyMetaData meta;
    ASSERT_TRUE(body.produce(info, meta));
    EXPECT_EQ(info.dataFormat, found->format);
    EXPECT_EQ(info.analysisName, "ms1.d");
}

TEST(InputInfoSource, MetadataVariants) {
    // The statements below change the metadata on disk, so this test works on an acquisition of
    // its own and not on the "auto" one that other tests read.
    const auto d = freshDataset("variants", MsMsKind::AutoMsms);
    struct Case {
        const char* what;
        std::string statement;
        bool denoised;
        std::size_t noInfoLines;
    };
    // The order matters because the cases edit the same database one after another. The DELETE has
    // to come last: once the row is gone, an UPDATE would match nothing and the case would test
    // the missing key instead. Of the values tried, '1' alone means denoised; '2' means not
    // denoised without a log line, and only a missing row is logged.
    const Case cases[] = {
        {"DenoisingEnabled 1", "UPDATE GlobalMetadata SET Value = '1' WHERE Key = 'DenoisingEnabled'", true, 0},
        {"DenoisingEnabled 2", "UPDATE GlobalMetadata SET Value = '2' WHERE Key = 'DenoisingEnabled'", false, 0},
        {"no DenoisingEnabled", "DELETE FROM GlobalMetadata WHERE Key = 'DenoisingEnabled'", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sql(d.directory, c.statement);
        // Opened anew for each case, so that the count covers this case's records and not the line
        // of an earlier one.
        LogCapture log;
        Source s(wmxFile(d));
        ASSERT_TRUE(s.produce());
        EXPECT_EQ(s.info.denoised, c.denoised);
        EXPECT_EQ(log.count("No information about denoising found, assuming that data has not yet been denoised."),
                  c.noInfoLines);
    }
    // Sample name NULL, two segments of which one calibrates.
    sql(d.directory, "UPDATE GlobalMetadata SET Value = NULL WHERE Key = 'SampleName'");
    // The new segment has id 2, covers frames 2 to 3 and has its calibration flag set to 1. Frame
    // ids start at 1 and the generated list at 0, so the expected times below come from frames[1]
    // and frames[2].
    sql(d.directory, "INSERT INTO Segments VALUES (2, 2, 3, 1)");
    // The source reads the metadata when it produces its item, so a new one is needed after each
    // change to the database.
    Source s(wmxFile(d));
    ASSERT_TRUE(s.produce());
    EXPECT_EQ(s.info.sampleName, "");
    ASSERT_EQ(s.info.calibrationSegments.size(), 2u);
    EXPECT_EQ(s.info.calibrationSegments[1].id, 2);
    EXPECT_DOUBLE_EQ(s.info.calibrationSegments[1].firstTime, d.frames[1].time);
    EXPECT_DOUBLE_EQ(s.info.calibrationSegments[1].lastTime, d.frames[2].time);
    EXPECT_TRUE(s.info.calibrationSegments[1].isCalibrationSegment);
    // Without a recorded acquired m/z range the lowest m/z stays unknown; nothing else changes.
    sql(d.directory, "DELETE FROM GlobalMetadata WHERE Key = 'MzAcqRangeLower'");
    // The deleted row has to show as an empty optional. A substitute such as 0 would look like a
    // real lower bound to whoever reads the description.
    Source without(wmxFile(d));
    ASSERT_TRUE(without.produce());
    EXPECT_FALSE(without.info.lowestMz);
    EXPECT_TRUE(without.callback.events().empty());
}

TEST(InputInfoSource, UnsuitableData) {
    {
        const auto d = freshDataset("polarities", MsMsKind::None);
        // One negative frame among positive ones is enough to make the polarity non-constant. The
        // description keeps "positive", and the deviation goes out as an event and a log line
        // instead of an exception.
        sql(d.directory, "UPDATE Frames SET Polarity = '-' WHERE Id = 3");
        LogCapture log;
        Source s(wmxFile(d));
        ASSERT_TRUE(s.produce());  // reported, the item still comes
        EXPECT_EQ(s.info.polarity, "positive");
        ASSERT_EQ(s.callback.events().size(), 1u);
        // The event's detail is the path of the main file exactly as it was given, not the
        // directory.
        EXPECT_EQ(s.callback.events()[0], (RecordedEvent{"UnsuitableData:Polarity", wmxFile(d)}));
        EXPECT_EQ(log.count("Non-constant polarity."), 1u);
        // Outside the graph (no callback) the item still comes.
        InputInfoSource outside;
        outside.setParameters(parametersOf<InputInfoSource>(
            {{"filename", boost::any(wmxFile(d))}, {"dataFormat", boost::any(std::string("wmx"))}}));
        MsInputInfo info;
        vexo::nupf::DummyMetaData meta;
        // Without a callback the polarity event has nowhere to go and must not turn into an
        // exception here. ReadTimsData behaves differently: there a missing callback makes the
        // event an exception, as TooFewFrames shows.
        EXPECT_TRUE(outside.produce(info, meta));
    }
    {
        const auto d = freshDataset("family8", MsMsKind::AutoMsms);
        // The generated acquisitions have family 9. Another family ends produce() with an
        // exception, unlike the mixed polarity above, which lets the item through.
        sql(d.directory, "UPDATE GlobalMetadata SET Value = '8' WHERE Key = 'InstrumentFamily'");
        Source s(wmxFile(d));
        EXPECT_EQ(eventOf([&] { s.produce(); }), std::make_pair(std::string("UnsuitableData:Instrument"), wmxFile(d)));
    }
    {
        const auto d = freshDataset("noms1", MsMsKind::AutoMsms);
        // Turning the type 0 frames into type 2 leaves frames in the acquisition but no MS1 frame
        // among them, so the failure comes from the missing kind and not from an empty table.
        sql(d.directory, "UPDATE Frames SET MsMsType = 2 WHERE MsMsType = 0");
        LogCapture log;
        Source s(wmxFile(d));
        EXPECT_EQ(eventOf([&] { s.produce(); }), std::make_pair(std::string("DataCorrupt"), wmxFile(d)));
        EXPECT_EQ(log.count("No MS1 frames in wmx file '" + wmxFile(d) + "'"), 1u);
    }
}

TEST(InputInfoSource, OpeningAndParameterErrors) {
    LogCapture log;
    const std::string missing = (tempRoot() / "missing.d" / "analysis.wmx").string();
    // Construction succeeds although the path does not exist; the error belongs to produce().
    Source s(missing);
    EXPECT_EQ(eventOf([&] { s.produce(); }), std::make_pair(std::string("FileDoesntExist"), missing));
    EXPECT_EQ(log.count("File does not exist: '" + missing + "'."), 1u);

    // A directory without the frame file cannot be opened.
    const auto d = freshDataset("nobin", MsMsKind::None);
    // The main file stays in place, so the check for its existence passes and the failure arises
    // when the reader opens the analysis. That is why the event is FileCannotOpen here and
    // FileDoesntExist above.
    fs::remove(d.directory + "/analysis.wmx_bin");
    Source broken(wmxFile(d));
    EXPECT_EQ(eventOf([&] { broken.produce(); }), std::make_pair(std::string("FileCannotOpen"), wmxFile(d)));
    // Only the fixed beginning of the message is compared, since the reader's own explanation
    // follows the colon.
    EXPECT_EQ(log.count("Could not open analysis '" + d.directory + "' in WmxReader: "), 1u);

    InputInfoSource body;
    // The format text is compared with regard to case: "wmx" is accepted, "WMX" is not. It is
    // refused while the parameters are being set, as a plain runtime_error and not as a processing
    // event.
    EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] {
                  body.setParameters(parametersOf<InputInfoSource>(
                      {{"filename", boost::any(missing)}, {"dataFormat", boost::any(std::string("WMX"))}}));
              }),
              "Unsupported data format string: WMX");
    // Mode "uuid" needs the uuid as its parameter, so an empty one is refused, and so is a word
    // that names no mode. "off" is valid and gives no selector at all, which callers must tell
    // apart from an error.
    EXPECT_EQ(eventOf([&] { InputInfoSource::makeCalibrationStateSelector("uuid", ""); }).first, "InvalidParameters");
    EXPECT_EQ(eventOf([&] { InputInfoSource::makeCalibrationStateSelector("sometimes", ""); }).first,
              "InvalidParameters");
    EXPECT_FALSE(InputInfoSource::makeCalibrationStateSelector("off", ""));
}

TEST(InputInfoSource, AnalysisNameFromFileName) {
    struct Case {
        std::string file, analysisName;
    };
    // The expected name is that of the directory holding the file, after the path has been
    // resolved. In "/data/other.d/../run.d/analysis.wmx" the ".." cancels "other.d" and leaves
    // "run.d". Backslashes separate directories as well, and a bare "analysis.wmx", having no
    // directory part, falls back to the file's own name.
    const Case cases[] = {
        {"C:/data/run.d/analysis.wmx", "run.d"},
        {"run.d/analysis.wmx", "run.d"},
        {"C:\\data\\run.d\\analysis.wmx", "run.d"},
        {"analysis.wmx", "analysis.wmx"},
        // However the directory is spelt, the file name stays as given.
        {"run.d/./analysis.wmx", "run.d"},
        {"run.d//analysis.wmx", "run.d"},
        {"./run.d/analysis.wmx", "run.d"},
        {"run.d/../run.d/analysis.wmx", "run.d"},
        {"/data/run.d/.//analysis.wmx", "run.d"},
        {"/data/other.d/../run.d/analysis.wmx", "run.d"},
        {"../run.d/analysis.wmx", "run.d"},
    };
    for (const auto& c : cases) {
        Source s(c.file);
        // None of these files exists, so produce() fails, yet the names are expected in the item.
        // The source therefore has to fill in fileName and analysisName before it checks that the
        // file is there.
        EXPECT_EQ(eventOf([&] { s.produce(); }).first, "FileDoesntExist");
        EXPECT_EQ(s.info.analysisName, c.analysisName) << c.file;
        EXPECT_EQ(s.info.fileName, c.file);
    }
    // The root directory has no name to name the outputs after.
    for (const std::string file : {"/analysis.wmx", "//./analysis.wmx", "/data/../analysis.wmx", "/../analysis.wmx"}) {
        Source s(file);
        const auto [name, detail] = eventOf([&] { s.produce(); });
        EXPECT_EQ(name, "InvalidParameters") << file;
        EXPECT_EQ(detail, file +
                              ": an acquisition in the root directory '/' has no name to name its outputs after; "
                              "move it into a directory of its own (such as 'run.d')");
    }
}

TEST(InputInfoSource, CalibrationStatePinning) {
    // Without a store: the reader falls back to the instrument calibration.
    {
        const auto& d = dataset("auto", MsMsKind::AutoMsms);
        LogCapture log;
        Source s(wmxFile(d), "last");
        ASSERT_TRUE(s.produce());
        // The longer message checked next ends in this same sentence, so both counts find the same
        // record. Expecting exactly 1 here also shows that the fallback is announced once and not
        // by a second record.
        EXPECT_EQ(log.count("Fallback to instrument calibration from wmx."), 1u) << log.text();
        EXPECT_EQ(log.count("Requested recalibration file \"" + d.directory +
                            "/calibration.sqlite\" does not exists. Fallback to instrument calibration from wmx."),
                  1u)
            << log.text();
        EXPECT_EQ(log.count("first/last calibration state selected, unknown uuid."), 1u) << log.text();
        // The description says so, and later openings of the run read without a state.
        EXPECT_TRUE(s.info.noStoredCalibrationState);
        // The selector keeps the request as it was made, with mode "last", because there was no
        // state whose uuid could replace it. selectorForReading looks past it and returns nothing,
        // so that later readers do not search for a state again and report the fallback a second
        // time.
        ASSERT_TRUE(s.info.calibrationStateSelector);
        EXPECT_EQ(s.info.calibrationStateSelector->getSelection().mode,
                  vexo::io::calibration::CalibrationStateMode::last);
        EXPECT_FALSE(vexo::io::nupf::selectorForReading(s.info));
    }
    // A store without a usable state: the fallback is reported, never silent.
    {
        // The builder in the next line lives in braces of its own, so it is destroyed and the
        // store it made is finished before the source opens the directory. The store then exists
        // but holds no state.
        const auto d = freshDataset("unusable", MsMsKind::AutoMsms);
        { vexo::io::calibration::testing::CalibrationStoreBuilder store(d.directory); }
        LogCapture log;
        Source s(wmxFile(d), "last");
        ASSERT_TRUE(s.produce());
        // The reason stands in parentheses in the middle of the message, so the fixed text before
        // and after it is checked separately.
        EXPECT_EQ(log.count("Requested calibration state not usable ("), 1u) << log.text();
        EXPECT_EQ(log.count("). Fallback to instrument calibration from wmx."), 1u) << log.text();
        // This message belongs to the case without a store file. Its absence shows that the two
        // causes of a fallback are told apart in the log.
        EXPECT_EQ(log.count("Requested recalibration file"), 0u) << log.text();
        EXPECT_TRUE(s.info.noStoredCalibrationState);
    }
    // With a store: "last" becomes the uuid of the state the reader uses.
    const auto d = freshDataset("pinned", MsMsKind::AutoMsms);
    {
        namespace ct = vexo::io::calibration::testing;
        // Both calibrations below are mapped to the frames from 1 to this id. A frame outside the
        // mapped range would have no calibration in the stored state.
        const auto last = d.frames.back().id;
        ct::CalibrationStoreBuilder store(d.directory);
        ct::StateRow state;
        state.key = "uuid-pinned";
        state.hasFrameCalibrators = true;
        const auto id = store.addState(state);
        // The stored constants are the ones the dataset was generated with, so the state is
        // complete and fits the acquisition. What this test examines is which state is chosen, not
        // a change in m/z values.
        store.setDigitizerConstants(id, d.mz.timeBase, d.mz.delay);
        store.addFrameMzRow(id, 1, 1, {d.mz.c0, d.mz.c1, d.mz.c2, 0.0, 0.0});
        store.mapFrameMzRange(id, 1, last, 1);
        const auto& m = d.mobility;
        store.addTimsRow(id, 1, 2,
                         {std::int64_t{m.ndelay}, std::int64_t{m.ncycles}, m.vstart, m.vend, m.transitTime,
                          std::int64_t{1}, m.c0, m.c1, m.vmin, m.vmax});
        store.mapTimsRange(id, 1, last, 1);
        // The store is closed before the source opens it, so that the reader finds the finished
        // state.
        store.close();
    }
    Source s(wmxFile(d), "last");
    ASSERT_TRUE(s.produce());
    ASSERT_TRUE(s.info.calibrationStateSelector);
    const auto selection = s.info.calibrationStateSelector->getSelection();
    // The request "last" has been replaced by a fixed uuid. Bodies that open the run later then
    // use the same state even if another one is added to the store in the meantime, which would
    // change the meaning of "last".
    EXPECT_EQ(selection.mode, vexo::io::calibration::CalibrationStateMode::uuid);
    EXPECT_EQ(selection.uuid, boost::optional<std::string>("uuid-pinned"));
    EXPECT_FALSE(s.info.noStoredCalibrationState);
    // With a stored state in use, the selector handed to later readers carries the same uuid, in
    // contrast to the fallback case above where there is none.
    ASSERT_TRUE(vexo::io::nupf::selectorForReading(s.info));
    EXPECT_EQ(vexo::io::nupf::selectorForReading(s.info)->getSelection().uuid, selection.uuid);
}

// ---------------------------------------------------------------------------------------------------------------
// ReadTimsData

struct Reader {
    // A ReadTimsData body with denoising off unless a test asks for it. With withCallback false
    // the body has no callback, which changes how it reports events. As in Source, the body points
    // into this object, so a Reader must not be moved once built.
    explicit Reader(std::map<std::string, boost::any> values = {}, bool withCallback = true) {
        // emplace leaves an existing key alone, so a test that passes enableDenoising keeps its
        // own value and the false applies only when the key is missing.
        values.emplace("enableDenoising", boost::any(false));
        body.setParameters(parametersOf<ReadTimsData>(values));
        if (withCallback) body.callback = &callback;
    }
    // The empty second argument is the metadata map, so the body obtains the calibrations from the
    // analysis itself. The result goes into a new table on each call.
    TimsFrameTable run(const timsgen::Dataset& d) {
        TimsFrameTable out;
        body.process(inputOf(d), {}, out);
        return out;
    }
    ReadTimsData body;
    RecordingCallback callback;
};

TEST(ReadTimsData, FramesAsGenerated) {
    const auto& d = dataset("ms1", MsMsKind::None);
    LogCapture log;
    Reader r;
    const auto table = r.run(d);
    EXPECT_EQ(log.count("(with denoising disabled)"), 1u);

    // Pointers into d.frames, which stay valid because the dataset outlives the test body. The
    // position in this list is what the reader has to give as IndexRT: it counts MS1 frames and
    // leaves out the MS/MS frames between them.
    std::vector<const timsgen::FrameRecord*> ms1;
    for (const auto& f : d.frames) {
        if (f.msmsType == 0) ms1.push_back(&f);
    }
    // The first and last MS1 frames lie on the exclusive default bounds only when at
    // time 0; the generated frames all lie inside.
    ASSERT_EQ(table.size(), ms1.size());
    const auto& rt = table.getColumn<tags::RT>();
    const auto& indexRt = table.getColumn<tags::IndexRT>();
    const auto& frames = table.getColumn<tags::Frame>();
    for (std::size_t k = 0; k < ms1.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(indexRt[k], k);
        EXPECT_FLOAT_EQ(rt[k], static_cast<float>(ms1[k]->time));
        const auto& scans = ms1[k]->scans;
        // Scans without peaks give no row, so the row number and the scan number drift apart. If
        // scan 0 is empty and scan 1 is not, row 0 holds scan 1: kept is then 0 while s is 1, and
        // the mobility has to be computed from s.
        std::size_t kept = 0;
        for (std::size_t s = 0; s < scans.size(); ++s) {
            if (scans[s].empty()) continue;
            const auto& mob = frames[k].getColumn<tags::Mobility>();
            const auto& peaks = frames[k].getColumn<tags::Peaklist>();
            // An ASSERT and not an EXPECT, because the next lines index the row; going on with too
            // few rows would read past the columns.
            ASSERT_LT(kept, frames[k].size());
            EXPECT_NEAR(mob[kept], d.mobility.scanToOneOverK0(static_cast<double>(s)), 1e-5);
            const auto& mz = peaks[kept].getColumn<tags::MZ>();
            ASSERT_EQ(mz.size(), scans[s].size());
            for (std::size_t p = 0; p < mz.size(); ++p) {
                // The tolerance is relative, one millionth of the m/z: at m/z 500 it allows a
                // deviation of 0.0005.
                EXPECT_NEAR(mz[p], d.mz.indexToMz(scans[s][p].first), 1e-6 * mz[p]);
            }
            EXPECT_TRUE(std::is_sorted(mz.begin(), mz.end()));
            ++kept;
        }
        // Together with the check inside the loop this makes the match exact: no scan with peaks
        // is missing and no extra row follows the last one.
        EXPECT_EQ(kept, frames[k].size());
    }
    ASSERT_FALSE(r.callback.progress().empty());
    EXPECT_EQ(r.callback.progress().back(), 1.0);
    EXPECT_TRUE(r.callback.events().empty());
}

TEST(ReadTimsData, MzBoundsAreInclusive) {
    const auto& d = dataset("ms1", MsMsKind::None);
    const auto all = Reader().run(d);
    ASSERT_FALSE(all.empty());
    // The bound is taken from the reader's own output and not computed from the generator, so it
    // equals a peak's m/z bit for bit. A value that was off by rounding would select nothing.
    const double x = all.getColumn<tags::Frame>()[0].getColumn<tags::Peaklist>()[0].getColumn<tags::MZ>()[0];
    // With both bounds on the same value, an exclusive comparison on either side would remove the
    // peak itself. The peak came from the first frame, so that frame has to be the first row, with
    // IndexRT 0.
    Reader r({{"mzLower", boost::any(x)}, {"mzUpper", boost::any(x)}});
    const auto one = r.run(d);
    ASSERT_GE(one.size(), 1u);
    EXPECT_EQ(one.getColumn<tags::IndexRT>()[0], 0u);
    for (const auto& frame : one.getColumn<tags::Frame>()) {
        for (const auto& peaks : frame.getColumn<tags::Peaklist>()) {
            for (double mz : peaks.getColumn<tags::MZ>()) EXPECT_EQ(mz, x);
        }
    }
}

TEST(ReadTimsData, TooFewFrames) {
    const auto& d = dataset("ms1", MsMsKind::None);
    const double t = d.frames[2].time;
    {
        LogCapture log;
        // The window is 0.02 s wide around one frame, too narrow for the two MS1 frames the body
        // asks for. The result is an empty table and an event, not an exception, since a callback
        // is set.
        Reader r({{"rtMinInSeconds", boost::any(t - 0.01)}, {"rtMaxInSeconds", boost::any(t + 0.01)}});
        const auto table = r.run(d);
        EXPECT_TRUE(table.empty());
        EXPECT_EQ(r.callback.eventNames(), std::vector<std::string>{"FrameDataMissing"});
        // The detail of this event is the directory of the acquisition, whereas other events in
        // these tests name the main file.
        EXPECT_EQ(r.callback.events()[0].detail, d.directory);
        // Progress has to reach 1.0 even when nothing could be read, so that whoever displays it
        // sees the step end.
        EXPECT_EQ(r.callback.progress().back(), 1.0);
        EXPECT_EQ(log.count("WMX must contain at least two frames with MsMsType = 0 within rt = ["), 1u);
    }
    {
        // An empty range by choice is no error.
        Reader r({{"rtMinInSeconds", boost::any(t)}, {"rtMaxInSeconds", boost::any(t)}});
        // Equal bounds count as a deliberate choice of nothing and stay silent. Reversed bounds,
        // tested under Parameters, are reported as FrameDataMissing instead.
        EXPECT_TRUE(r.run(d).empty());
        EXPECT_TRUE(r.callback.events().empty());
    }
    {
        // Without a callback the event is thrown rather than lost.
        Reader r({{"rtMinInSeconds", boost::any(t - 0.01)}, {"rtMaxInSeconds", boost::any(t + 0.01)}}, false);
        EXPECT_EQ(eventOf([&] { r.run(d); }).first, "FrameDataMissing");
    }
    {
        Reader r;
        MsInputInfo info;
        info.fileName = (tempRoot() / "nothing.d" / "analysis.wmx").string();
        TimsFrameTable out;
        // With a callback the failed opening is reported as an event and process() returns
        // normally, leaving the table empty. A caller therefore cannot rely on an exception to
        // notice it.
        r.body.process(info, {}, out);
        EXPECT_EQ(r.callback.eventNames(), std::vector<std::string>{"FileCannotOpen"});
        EXPECT_TRUE(out.empty());
    }
}

TEST(ReadTimsData, Denoising) {
    const auto& d = dataset("ms1", MsMsKind::None);
    // Counts peaks over the frames and scans of a table, because the number of rows alone would
    // not show what the denoiser removed inside them.
    auto peaksOf = [](const TimsFrameTable& t) {
        std::size_t n = 0;
        for (const auto& f : t.getColumn<tags::Frame>()) {
            for (const auto& p : f.getColumn<tags::Peaklist>()) n += p.size();
        }
        return n;
    };
    const auto raw = Reader().run(d);
    LogCapture log;
    Reader denoised({{"enableDenoising", boost::any(true)},
                     {"denoisingMode", boost::any(std::string("custom"))},
                     {"customDenoisingMinimalFrequency", boost::any(3)}});
    const auto table = denoised.run(d);
    EXPECT_EQ(log.count("(with denoising custom)"), 1u);
    // The denoiser takes out peaks, not frames: here each frame keeps at least one peak, so the
    // row count matches the raw reading while the peak count drops. A frame losing its last peak
    // would lose its row as well.
    EXPECT_EQ(table.size(), raw.size());
    EXPECT_LT(peaksOf(table), peaksOf(raw));
    EXPECT_GT(peaksOf(table), 0u);
    // Progress: 0 while the denoiser holds the first frames back, 1.0 at the end.
    ASSERT_GE(denoised.callback.progress().size(), 2u);
    EXPECT_EQ(denoised.callback.progress().front(), 0.0);
    EXPECT_EQ(denoised.callback.progress().back(), 1.0);

    // Cancelled after a few frames: the frames read so far still come out.
    Reader cancelled({{"enableDenoising", boost::any(true)}});
    cancelled.callback.cancelAfterPolls(7);  // the check after the fourth frame
    const auto part = cancelled.run(d);
    // No mode was given for this reader, so the line also shows that "original" is the default.
    EXPECT_EQ(log.count("(with denoising original)"), 1u);
    EXPECT_EQ(log.count("Stopped reading because workflow was canceled."), 1u);
    // The result lies strictly between nothing and the full reading. That requires the body to
    // flush the frames the denoiser still holds back when it stops, and not to throw them away.
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), raw.size());
}

TEST(ReadTimsData, DenoisedFramesAsTheStreamingDenoiserGivesThem) {
    // The body judges frames on several threads; the same frames through the
    // streaming denoiser, one at a time, give the reference. "sensitive" holds more
    // frames back than the acquisition has.
    const auto& d = dataset("ms1", MsMsKind::None);
    std::vector<const timsgen::FrameRecord*> ms1;
    for (const auto& f : d.frames) {
        if (f.msmsType == 0) ms1.push_back(&f);
    }
    for (const char* mode : {"original", "niceClustering", "external", "sensitive"}) {
        SCOPED_TRACE(mode);
        Reader r({{"enableDenoising", boost::any(true)}, {"denoisingMode", boost::any(std::string(mode))}});
        std::list<vexo::algorithm::DataFrame<int, int>> expected;
        std::list<vexo::io::nupf::ScanMetaData> metaData;
        // The parameters come from the body itself, so reference and body work with the same
        // numbers for the mode. Finished frames and their metadata are appended to the two lists,
        // which therefore have to outlive this object.
        vexo::algorithm::TIMSOnlineDenoising reference(r.body.denoisingParameters(), expected, metaData);
        for (std::size_t k = 0; k < ms1.size(); ++k) {
            vexo::algorithm::DataFrame<int, int> frame;
            // Empty scans are written too, with length 0. Leaving them out would shift the numbers
            // of the scans after them, and the denoiser compares neighbouring scans by number.
            for (const auto& scan : ms1[k]->scans) {
                // Writing a scan takes two steps: startWriteScan gives room for indices and
                // intensities, finishWriteScan states how many entries were really used. Here the
                // two numbers are equal.
                auto [wi, wv] = frame.startWriteScan(scan.size());
                for (std::size_t p = 0; p < scan.size(); ++p) {
                    wi[p] = static_cast<int>(scan[p].first);
                    wv[p] = static_cast<int>(scan[p].second);
                }
                frame.finishWriteScan(scan.size());
            }
            vexo::io::nupf::ScanMetaData m;
            m.frameIndex = k;
            reference.submit(frame, m);
        }
        // Frames near the end wait for successors that never come; this call releases them.
        // Without it the size check below would fail, most clearly for "sensitive", where the
        // whole acquisition is still held back at this point.
        reference.finalProcessing();
        ASSERT_EQ(expected.size(), ms1.size());

        const auto table = r.run(d);
        const auto& indexRt = table.getColumn<tags::IndexRT>();
        const auto& frames = table.getColumn<tags::Frame>();
        std::size_t row = 0, removed = 0;
        auto e = expected.begin();
        for (std::size_t k = 0; k < ms1.size(); ++k, ++e) {
            // A frame whose peaks were all removed gives no row, but k moves on. If frame 0 were
            // emptied, row 0 would have IndexRT 1, so row and k have to be counted separately.
            if (e->numEntries() == 0) continue;
            ASSERT_LT(row, table.size());
            EXPECT_EQ(indexRt[row], k);
            const auto& mobility = frames[row].getColumn<tags::Mobility>();
            const auto& peaks = frames[row].getColumn<tags::Peaklist>();
            std::size_t kept = 0;
            for (std::size_t s = 0; s < e->numScans(); ++s) {
                const auto idx = e->scan(s).first;
                // Counted before empty scans are skipped, so that scans losing all their peaks are
                // included. The unsigned subtraction relies on the denoiser only removing peaks
                // from a scan, never adding any.
                removed += ms1[k]->scans[s].size() - idx.size();
                if (idx.empty()) continue;
                ASSERT_LT(kept, frames[row].size());
                EXPECT_NEAR(mobility[kept], d.mobility.scanToOneOverK0(static_cast<double>(s)), 1e-5);
                const auto& mz = peaks[kept].getColumn<tags::MZ>();
                ASSERT_EQ(mz.size(), idx.size()) << "frame " << k << " scan " << s;
                for (std::size_t p = 0; p < mz.size(); ++p) EXPECT_NEAR(mz[p], d.mz.indexToMz(idx[p]), 1e-6 * mz[p]);
                ++kept;
            }
            EXPECT_EQ(kept, frames[row].size());
            ++row;
        }
        // No row may be left over after the last reference frame; the loop alone would not notice
        // additional ones.
        EXPECT_EQ(row, table.size());
        EXPECT_GT(removed, 0u);  // the comparison covers removed peaks
    }
}

TEST(ReadTimsData, FirstDamagedFrameInReadingOrderDecidesTheError) {
    // Two damaged frames: one whose data cannot be decoded and one without m/z
    // calibration. Frames are decoded ahead on several threads, yet the error is
    // always the one of the frame read first.
    struct Case {
        const char* name;
        std::size_t undecodable, uncalibrated;
    };
    // The numbers are positions in the list of MS1 frames, counted from 0. The damage swaps places
    // between the cases, so the earlier frame once fails in decoding and once for lack of
    // calibration, and neither kind of error can win by its nature.
    const Case cases[] = {{"damage-decode-first", 3, 9}, {"damage-calibration-first", 9, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reference = dataset("ms1", MsMsKind::None);
        std::vector<std::int64_t> ids;
        for (const auto& f : reference.frames) {
            if (f.msmsType == 0) ids.push_back(f.id);
        }
        ASSERT_GT(ids.size(), 9u);
        // The ids are collected from the "ms1" dataset before this one is generated, because the
        // frame to corrupt has to be chosen by id during generation. Both use the same kind, so
        // the ids name MS1 frames here as well.
        const auto d = freshDataset(c.name, MsMsKind::None, [&](timsgen::Options& o) {
            o.corruption = timsgen::Corruption::CorruptZstd;
            o.corruptFrame = ids[c.undecodable];
        });
        // 999 refers to a calibration that does not exist, so this frame has readable data but
        // nothing to convert its indices to m/z with.
        sql(d.directory, "UPDATE Frames SET MzCalibration = 999 WHERE Id = " + std::to_string(ids[c.uncalibrated]));
        const std::size_t first = std::min(c.undecodable, c.uncalibrated);
        const std::size_t second = std::max(c.undecodable, c.uncalibrated);
        for (const bool denoise : {false, true}) {
            // Which thread finishes first differs from run to run. Repeating the read gives a
            // wrong choice of error more chances to show.
            for (int run = 0; run < 3; ++run) {
                LogCapture log;
                Reader r({{"enableDenoising", boost::any(denoise)}});
                TimsFrameTable out;
                const auto info = inputOf(d);
                // The detail is the file, then the first damaged frame and what was wrong with it.
                const auto e = eventOf([&] { r.body.process(info, {}, out); });
                EXPECT_EQ(e.first, "DataCorrupt");
                // rfind with start position 0 can only match at the beginning, so this tests that
                // the detail starts with the file name.
                EXPECT_EQ(e.second.rfind(info.fileName + ": ", 0), 0u) << e.second;
                // The colon ends the number; without it, a search for frame 1 would also match
                // frame 12.
                EXPECT_NE(e.second.find("FrameId=" + std::to_string(ids[first]) + ":"), std::string::npos) << e.second;
                EXPECT_TRUE(out.empty());
                // The later frame may well have been decoded and found damaged by the time the
                // first error is raised. Its failure must not reach the log, where it would
                // suggest another cause.
                EXPECT_EQ(log.count("FrameId=" + std::to_string(ids[first]) + ":"), 1u) << log.text();
                EXPECT_EQ(log.count("FrameId=" + std::to_string(ids[second]) + ":"), 0u);
            }
        }
    }
}

/// Fails at the n-th cancellation poll or progress report (0: never), so that the walk's and
/// the store's own steps throw while frames are in flight; or, given the run's task group,
/// cancels that group at the n-th poll instead, as a graph cancels the nodes of a cancelled run.
class FailingCallback final : public vexo::nupf::IAlgorithmCallback {
public:
    // The counters are decremented before they are compared, so a value n acts on the n-th call. A
    // start value of 0 goes to -1 on the first call and moves away from zero from then on, which
    // is how "never" works.
    FailingCallback(int failingPoll, int failingReport, tbb::task_group_context* run)
        : pollsLeft_(failingPoll), reportsLeft_(failingReport), run_(run) {}
    bool isCancelled() const override {
        if (--pollsLeft_ != 0) return false;
        if (run_ == nullptr) throw std::runtime_error("poll refused");
        // The poll itself still answers false, so the body learns of the cancellation only through
        // its task group and not through the callback.
        run_->cancel_group_execution();
        return false;
    }
    void reportProgress(double) const override {
        if (--reportsLeft_ == 0) throw std::runtime_error("report refused");
    }
    void reportEvent(const vexo::nupf::ProcessingEvent&) const override {}

private:
    // Mutable because the interface's methods are const, and atomic so that the count stays exact
    // when calls come from different threads.
    mutable std::atomic<int> pollsLeft_, reportsLeft_;
    tbb::task_group_context* run_;
};

TEST(ReadTimsData, AFailedOrCancelledReadLetsGoOfEveryFrameInFlight) {
    // Every frame read holds the transformators of the metadata it was given; once a read has
    // failed, wherever in the reading its failure arose, or its run was cancelled, none of them
    // may still be held.
    const auto& reference = dataset("ms1", MsMsKind::None);
    std::vector<std::int64_t> ids;
    for (const auto& f : reference.frames) {
        if (f.msmsType == 0) ids.push_back(f.id);
    }
    ASSERT_GT(ids.size(), 6u);
    const auto damaged = freshDataset("damage-decode-held", MsMsKind::None, [&](timsgen::Options& o) {
        o.corruption = timsgen::Corruption::CorruptZstd;
        o.corruptFrame = ids[3];
    });
    // This reader is opened only to obtain real transformators to share. Their reference counts
    // are what the test observes.
    vexo::io::tims::SequentialFrameReaderWMX calibration(vexo::io::nupf::widePath(reference.directory), boost::none, 0,
                                                         boost::none);
    const vexo::io::nupf::ScanMetaData shared{0, 0, 0.0f, calibration.getMzTransformator(false),
                                              calibration.getMobilityTransformator()};
    vexo::io::nupf::ScanMetaDataMap metaData;
    // Each entry is a copy that shares ownership of the same two transformators, so a frame still
    // in flight anywhere shows as a higher use count.
    for (const auto id : ids) metaData[static_cast<std::uint64_t>(id)] = shared;
    const auto held = [&] { return shared.mzTransformator.use_count() + shared.mobilityTransformator.use_count(); };
    // Taken after the map is filled, so the references held by the map, by shared and by the
    // calibration reader are part of the baseline and only those added by reading can make a
    // difference.
    const auto before = held();
    struct Case {
        const char* where;
        const timsgen::Dataset* data;
        bool denoise;
        int failingPoll, failingReport;
        bool cancelsRun;
        std::string event, detail;  // no event: the frames before the cancellation come out
    };
    const std::string frame = "FrameId=" + std::to_string(ids[3]) + ":";
    // The cases place the failure in different stages: decoding the fourth MS1 frame, the fifth
    // cancellation poll, the second progress report, and a cancelled task group. The exceptions
    // raised by the callback have to come out as ReaderException, with their own text in the
    // detail.
    const Case cases[] = {
        {"decoding", &damaged, false, 0, 0, false, "DataCorrupt", frame},
        {"decoding, denoised", &damaged, true, 0, 0, false, "DataCorrupt", frame},
        {"walk", &reference, false, 5, 0, false, "ReaderException", "poll refused"},
        {"store", &reference, true, 0, 2, false, "ReaderException", "report refused"},
        {"run cancelled", &reference, false, 5, 0, true, "<none>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        for (int attempt = 0; attempt < 3; ++attempt) {
            ReadTimsData body;
            body.setParameters(parametersOf<ReadTimsData>({{"enableDenoising", boost::any(c.denoise)}}));
            tbb::task_group_context run;
            FailingCallback callback(c.failingPoll, c.failingReport, c.cancelsRun ? &run : nullptr);
            body.callback = &callback;
            TimsFrameTable out;
            const auto info = inputOf(*c.data);
            std::pair<std::string, std::string> e;
            // A loop of one iteration, used only to run the body inside the context run; TBB
            // passes a cancellation on to the nested work bound to that context. eventOf catches
            // inside the lambda, because an exception leaving it would itself cancel the context
            // and blur the case being tested.
            tbb::parallel_for(
                0, 1, [&](int) { e = eventOf([&] { body.process(info, metaData, out); }); }, run);
            EXPECT_EQ(e.first, c.event);
            if (c.cancelsRun) {
                // The fifth poll cancels the group, and the four frames whose polls came before it
                // are kept. The read ends without an exception and the table holds those four
                // rows.
                EXPECT_EQ(out.size(), 4u);  // the polls before frames 1 to 4 went on
            } else {
                EXPECT_EQ(e.second.rfind(info.fileName + ": ", 0), 0u) << e.second;
                EXPECT_NE(e.second.find(c.detail), std::string::npos) << e.second;
                EXPECT_TRUE(out.empty());
            }
            // Checked while out and body still exist, so neither the finished table nor the idle
            // body may keep a transformator. The sum returns to the baseline only when process()
            // has ended its tasks before returning, also on the way out of an exception.
            EXPECT_EQ(held(), before);
        }
    }
}

TEST(ReadTimsData, Parameters) {
    ReadTimsData body;
    EXPECT_EQ(
        vexo::testing::messageOf<std::runtime_error>([&] { vexo::io::nupf::DenoisingMode::fromString("Custom"); }),
        "Invalid denoising mode: Custom");
    // The wrong word is already refused while the parameter set is built, before a body sees it.
    // As with the data format, case matters.
    EXPECT_ANY_THROW(parametersOf<ReadTimsData>({{"denoisingMode", boost::any(std::string("Custom"))}}));
    struct Mode {
        std::string word;
        vexo::algorithm::TimsDenoisingParameters p;
    };
    // The numbers are x tolerance, scan tolerance, frame tolerance and minimal frequency, in that
    // order; the "custom" row shows it, since the four values set below are 1, 2, 3 and 4.
    const Mode modes[] = {{"original", {3, 20, 2, 20}},
                          {"external", {4, 30, 0, 20}},
                          {"niceClustering", {2, 20, 1, 20}},
                          {"sensitive", {4, 20, 10, 20}},
                          {"custom", {1, 2, 3, 4}}};
    for (const auto& m : modes) {
        // The custom values are passed with every mode on purpose. Only "custom" may use them:
        // "original" still has to give 3, 20, 2 and 20 although 1 to 4 were supplied.
        body.setParameters(parametersOf<ReadTimsData>({{"denoisingMode", boost::any(m.word)},
                                                       {"customDenoisingXTolerance", boost::any(1)},
                                                       {"customDenoisingScanNrTolerance", boost::any(2)},
                                                       {"customDenoisingFrameNrTolerance", boost::any(3)},
                                                       {"customDenoisingMinimalFrequency", boost::any(4)}}));
        const auto& p = body.denoisingParameters();
        EXPECT_EQ(std::vector<int>({p.xTolerance, p.scanNrTolerance, p.frameNrTolerance, p.minimalFrequency}),
                  std::vector<int>({m.p.xTolerance, m.p.scanNrTolerance, m.p.frameNrTolerance, m.p.minimalFrequency}))
            << m.word;
    }
    // A frame tolerance of -1 is refused when the parameters are set, so the denoiser never starts
    // with a negative window.
    EXPECT_EQ(eventOf([&] {
                  body.setParameters(parametersOf<ReadTimsData>({{"denoisingMode", boost::any(std::string("custom"))},
                                                                 {"customDenoisingFrameNrTolerance", boost::any(-1)}}));
              }).first,
              "InvalidParameters");
    // Reversed m/z bounds are an error, while equal ones are accepted, as MzBoundsAreInclusive
    // uses them to pick out a single value.
    EXPECT_EQ(eventOf([&] {
                  body.setParameters(
                      parametersOf<ReadTimsData>({{"mzLower", boost::any(500.0)}, {"mzUpper", boost::any(400.0)}}));
              }).first,
              "InvalidParameters");
    // A reversed retention-time range is accepted; the item then has no frames.
    body.setParameters(parametersOf<ReadTimsData>({{"enableDenoising", boost::any(false)},
                                                   {"rtMinInSeconds", boost::any(50.0)},
                                                   {"rtMaxInSeconds", boost::any(10.0)}}));
    RecordingCallback callback;
    body.callback = &callback;
    TimsFrameTable out;
    // The same body is used again after two refused settings, so a failed setParameters must not
    // prevent a later valid one from taking effect.
    body.process(inputOf(dataset("ms1", MsMsKind::None)), {}, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(callback.eventNames(), std::vector<std::string>{"FrameDataMissing"});
}

TEST(ReadTimsData, MissingCalibrationIsCorruptData) {
    const auto d = freshDataset("nocal", MsMsKind::None, [](timsgen::Options& o) {
        o.corruption = timsgen::Corruption::MissingCalibrationRows;
    });
    Reader r;
    MsInputInfo info = inputOf(d);
    TimsFrameTable out;
    const auto e = eventOf([&] { r.body.process(info, {}, out); });
    // Either the reader refuses the analysis when opening, or a frame without
    // calibration is corrupt data; no frame is converted without a transformator.
    if (e.first == "<none>") {
        EXPECT_EQ(r.callback.eventNames(), std::vector<std::string>{"FileCannotOpen"});
    } else {
        EXPECT_EQ(e.first, "DataCorrupt");
        EXPECT_EQ(e.second.rfind(info.fileName + ": ", 0), 0u) << e.second;
    }
    EXPECT_TRUE(out.empty());
}

// ---------------------------------------------------------------------------------------------------------------
// TimsPrecursorInfoSource

TEST(TimsPrecursorInfoSource, PrecursorsOfEachKind) {
    struct Case {
        const char* name;
        MsMsKind kind;
    };
    for (const auto& c :
         {Case{"dorix", MsMsKind::Dorix}, Case{"auto", MsMsKind::AutoMsms}, Case{"ms1", MsMsKind::None}}) {
        SCOPED_TRACE(c.name);
        const auto& d = dataset(c.name, c.kind);
        LogCapture log;
        TimsPrecursorInfoSource body;
        body.setParameters(parametersOf<TimsPrecursorInfoSource>({}));
        RecordingCallback callback;
        body.callback = &callback;
        std::vector<vexo::algorithm::PrecursorInfo> list;
        // The default parameters set no retention-time limits that would drop a generated
        // precursor, so the list is compared with the complete generated one.
        body.process(inputOf(d), list);
        EXPECT_TRUE(callback.events().empty());
        EXPECT_EQ(list.size(), d.precursors.size());
        // The size check above does not stop the test when it fails, so the loop runs to the
        // shorter length and stays inside both lists.
        for (std::size_t k = 0; k < std::min(list.size(), d.precursors.size()); ++k) {
            EXPECT_EQ(list[k].precursorId, static_cast<std::uint64_t>(d.precursors[k].id));
            // dorixInfo is present for DORIX precursors and absent for AutoMsms ones, so code
            // reading it has to check first.
            EXPECT_EQ(list[k].dorixInfo.has_value(), c.kind == MsMsKind::Dorix);
            EXPECT_NEAR(list[k].isolationMz, d.precursors[k].isolationMz, 1e-6);
        }
        if (c.kind == MsMsKind::None) {
            // An acquisition without MS/MS is no error: the list stays empty, no event is sent,
            // and the log says for each kind that it was not found. The "Extracted" line is left
            // out instead of reporting 0 precursors.
            EXPECT_EQ(log.count("does not have any DORIX (MsmsType = 8) frames."), 1u);
            EXPECT_EQ(log.count("does not have any AutoMsms"), 1u);
            EXPECT_EQ(log.count("Extracted "), 0u);
        } else {
            EXPECT_EQ(log.count("Extracted " + std::to_string(list.size()) + " precursors (PrecursorInfos) for '" +
                                c.name + ".d'"),
                      1u);
        }
    }
}

TEST(TimsPrecursorInfoSource, AnalysisThatCannotBeOpenedIsADeclaredEvent) {
    // The graph warns about an event its body did not declare: the opening failure is one of them.
    std::set<std::string> declared;
    // declareEvents needs no configured body and adds its names to the set passed in. The last
    // check compares this set with the event really sent, so the two cannot drift apart unnoticed.
    TimsPrecursorInfoSource::declareEvents(declared);
    TimsPrecursorInfoSource body;
    body.setParameters(parametersOf<TimsPrecursorInfoSource>({}));
    RecordingCallback callback;
    body.callback = &callback;
    MsInputInfo info;
    info.fileName = (tempRoot() / "nothing.d" / "analysis.wmx").string();
    std::vector<vexo::algorithm::PrecursorInfo> list;
    // The failed opening goes to the callback and the call returns normally with an empty list,
    // the same behaviour as in ReadTimsData.
    body.process(info, list);
    EXPECT_TRUE(list.empty());
    ASSERT_EQ(callback.eventNames(), std::vector<std::string>{"FileCannotOpen"});
    EXPECT_EQ(declared.count("FileCannotOpen"), 1u);
}

TEST(TimsPrecursorInfoSource, RetentionTimeRangeChecked) {
    TimsPrecursorInfoSource body;
    // Equal limits are refused here as soon as the parameters are set, whereas ReadTimsData
    // accepts them and returns an empty table. A range shared by both bodies therefore has to
    // satisfy the stricter rule of this one.
    const auto e = eventOf([&] {
        body.setParameters(parametersOf<TimsPrecursorInfoSource>(
            {{"rtMinInSeconds", boost::any(5.0)}, {"rtMaxInSeconds", boost::any(5.0)}}));
    });
    EXPECT_EQ(e.first, "InvalidParameters");
    EXPECT_EQ(
        e.second,
        "rtMinInSeconds must be smaller than rtMaxInSeconds. rtMinInSeconds = 5.000000, rtMaxInSeconds = 5.000000");
}

}  // namespace
