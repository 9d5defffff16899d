// LC-MS map reading and the precursor list of the older analysis format, on
// generated acquisitions.
#include "body_fixtures.hpp"

#include "ruv_synth/ruv_synth.hpp"
#include "vexo/io/nupf/input_info_source.hpp"
#include "vexo/io/nupf/read_ms_data.hpp"
#include "vexo/io/ruv2sql/ruv2sql.hpp"
#include "vexo/io/ruv2sql/ruv2sql_tools.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

using namespace reading_test;

// The records of every "vexo" logger go into the log capture.
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}});
using vexo::algorithm::LCMSMap;
using vexo::io::nupf::ConstTransformatorPtr;
using vexo::io::nupf::MsInputInfo;
using ReadMsData = vexo::io::nupf::ReadMsData<LCMSMap>;
using vexo::zarn::PrecursorInfoSource;
namespace tags = vexo::algorithm::tags;

// Generates small acquisitions of the older format and checks the LC-MS map, the precursor list
// and the input description read from them. RuvSet writes the data and keeps the generator's
// manifest, which supplies the expected ids, times and peak counts. MapRun and Describe each hold
// a body wired to a recording callback, so a test can look at reported events, while eventOf turns
// a failing call into an event name and its detail. Tests that need odd data adjust the scenario
// before generation, change the SQLite cache through onCache, or replace files on disk before a
// body runs.
struct RuvSet {
    // The name becomes the directory name, so it has to be unique among the tests: two sets with
    // the same name would write into the same directory.
    RuvSet(const std::string& name, const std::function<void(ruvsynth::Scenario&)>& adjust = {}) {
        ruvsynth::Scenario s;
        s.ms1Spectra = 12;
        s.drawnCompounds = 3;
        s.msmsTopN = 2;
        // The adjustment comes after the small defaults and can therefore override them. The check
        // is needed because calling an empty std::function throws.
        if (adjust) adjust(s);
        dir = tempRoot() / (name + ".d");
        fs::create_directories(dir);
        manifest = ruvsynth::generate(s, std::filesystem::path(dir.string()));
        file = (dir / "analysis.ruv").string();
    }
    // Level 0 selects the MS1 spectra and level 1 the MS/MS spectra. The returned pointers refer
    // to the manifest, so they are valid only while this RuvSet lives.
    std::vector<const ruvsynth::SpectrumManifest*> spectra(int msLevel) const {
        std::vector<const ruvsynth::SpectrumManifest*> out;
        for (const auto& s : manifest.spectra) {
            if (s.key.msLevel == msLevel) out.push_back(&s);
        }
        // The tests compare by position with rows in order of retention time. The stable sort
        // keeps spectra of equal time in the order of the manifest.
        std::stable_sort(out.begin(), out.end(), [](auto a, auto b) { return a->rt < b->rt; });
        return out;
    }
    /// Opens the data set once as the readers open it, so that its cache exists and is not made
    /// anew afterwards, then runs SQL on the cache.
    void onCache(const std::string& statement) const {
        { vexo::io::Ruv2Sql open(file, {}, vexo::io::ftmsReaderVariables()); }
        // The reader opened above has already been destroyed at the end of its block, so it no
        // longer holds the cache when the statement runs.
        CppSQLite3DB db;
        db.open((dir / "analysis.sqlite").string().c_str());
        db.execDML(statement.c_str());
    }
    // Only the name and the format are filled in. The spectrum counts keep their defaults, so a
    // test that depends on them has to set them itself.
    MsInputInfo input() const {
        MsInputInfo info;
        info.fileName = file;
        info.dataFormat = vexo::io::DataFormat::ruv;
        return info;
    }
    fs::path dir;
    std::string file;
    ruvsynth::Manifest manifest;
};

// One run of the map reader with its results. The body keeps a pointer to the callback member, so
// an instance must stay where it was constructed; a copy would still report to the callback of the
// original.
struct MapRun {
    explicit MapRun(bool denoise) {
        body.setParameters(parametersOf<ReadMsData>({{"enableDenoising", boost::any(denoise)}}));
        body.callback = &callback;
    }
    void run(const MsInputInfo& info) { body.process(info, map, reference); }
    ReadMsData body;
    RecordingCallback callback;
    LCMSMap map;
    ConstTransformatorPtr reference;
};

TEST(ReadMsData, MapOfMs1Spectra) {
    const RuvSet set("map");
    const auto ms1 = set.spectra(0);
    for (const bool denoise : {false, true}) {
        SCOPED_TRACE(denoise ? "denoised" : "raw");
        MapRun r(denoise);
        r.run(set.input());
        EXPECT_TRUE(r.callback.events().empty());
        EXPECT_TRUE(r.reference);
        // An assertion rather than an expectation, because the loop below indexes the map's
        // columns by the positions of ms1.
        ASSERT_EQ(r.map.size(), ms1.size());
        std::size_t rawPeaks = 0, peaks = 0;
        for (std::size_t k = 0; k < ms1.size(); ++k) {
            // Rows are numbered from 0 without gaps in order of retention time, whatever their
            // spectrum ids are.
            EXPECT_EQ(r.map.getColumn<tags::IndexRT>()[k], k);
            EXPECT_EQ(r.map.getColumn<tags::SpectrumId>()[k], ms1[k]->id);
            // The manifest's time is narrowed to float first, so that both sides are compared at
            // the same precision.
            EXPECT_FLOAT_EQ(r.map.getColumn<tags::RT>()[k], static_cast<float>(ms1[k]->rt));
            EXPECT_TRUE(r.map.getColumn<tags::Trafo>()[k]);
            rawPeaks += ms1[k]->lineIndices.size();
            peaks += r.map.getColumn<tags::Peaklist>()[k].size();
        }
        if (denoise) {
            // Denoising may only take peaks away, so only an upper bound is checked. The raw map
            // must hold exactly as many peaks as were generated.
            EXPECT_LE(peaks, rawPeaks);
        } else {
            EXPECT_EQ(peaks, rawPeaks);
        }
        // The last progress value must be exactly 1.0, in both modes.
        EXPECT_EQ(r.callback.progress().back(), 1.0);
    }
}

TEST(ReadMsData, UnsuitableCaches) {
    {
        // One MS1 spectrum is just below the two that the reader asks for.
        const RuvSet one("one", [](ruvsynth::Scenario& s) {
            s.ms1Spectra = 1;
            s.msmsTopN = 0;
        });
        MapRun r(false);
        EXPECT_EQ(
            eventOf([&] { r.run(one.input()); }),
            std::make_pair(std::string("LineSpectraMissing"),
                           "RUV must contain at least two MS^1 line spectra with ScanMode=0. ('" + one.file + "')"));
    }
    {
        const RuvSet both("both", [](ruvsynth::Scenario& s) { s.bothPolarities = true; });
        MapRun r(false);
        EXPECT_EQ(eventOf([&] { r.run(both.input()); }),
                  std::make_pair(std::string("UnsuitableData"), "Non-constant polarity. ('" + both.file + "')"));
    }
    {
        MapRun r(false);
        MsInputInfo info;
        // This directory is never created. Unlike the two events above, the detail here is the
        // bare file name without a sentence around it.
        info.fileName = (tempRoot() / "absent.d" / "analysis.ruv").string();
        const auto e = eventOf([&] { r.run(info); });
        // Either name is accepted, so the test does not depend on whether the check for existence
        // or the opening fails first.
        EXPECT_TRUE(e.first == "FileDoesntExist" || e.first == "FileCannotOpen") << e.first;
        EXPECT_EQ(e.second, info.fileName);
    }
}

TEST(ReadMsData, MassRangeWarningAndMissingReference) {
    struct Case {
        const char* name;
        const char* otherLowerEnd;
        const char* difference;
    };
    // The other spectra start at 100, so 102 gives a difference of 2 and 101.5 one of 1.5, both
    // logged with six decimals.
    const Case cases[] = {{"range-2", "102", "2.000000"}, {"range", "101.5", "1.500000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RuvSet set(c.name, [](ruvsynth::Scenario& s) { s.references.clear(); });
        // First all rows get the same lower end, then a single row is moved. That leaves just two
        // values in the column, so the difference between maximum and minimum does not depend on
        // what the generator wrote.
        set.onCache("UPDATE Spectra SET MzAcqRangeLower = 100");
        set.onCache(std::string("UPDATE Spectra SET MzAcqRangeLower = ") + c.otherLowerEnd +
                    " WHERE Id = (SELECT MIN(Id) FROM Spectra)");
        // The capture starts after the cache has been changed, because onCache opens the data set
        // too and only messages from the run itself should be counted.
        LogCapture log;
        MapRun r(false);
        r.run(set.input());
        EXPECT_EQ(log.count(std::string("max(MzAcqRangeLower)-min(MzAcqRangeLower) = ") + c.difference), 1u)
            << log.text();
        // Only the first event is checked in this loop; the full sequence, with the events for the
        // absent reference, follows below.
        EXPECT_EQ(r.callback.eventNames().front(), "MassAcquisitionRangeVaries");
    }
    const RuvSet set("range-reference", [](ruvsynth::Scenario& s) { s.references.clear(); });
    set.onCache("UPDATE Spectra SET MzAcqRangeLower = 100");
    set.onCache("UPDATE Spectra SET MzAcqRangeLower = 101.5 WHERE Id = (SELECT MIN(Id) FROM Spectra)");
    LogCapture log;
    MapRun r(false);
    r.run(set.input());
    // The order and the repetition are both part of the expectation: the varying range is reported
    // first, then the absent reference twice, while the log message about it appears only once.
    EXPECT_EQ(r.callback.eventNames(),
              (std::vector<std::string>{"MassAcquisitionRangeVaries", "ReferenceTransformatorMissing",
                                        "ReferenceTransformatorMissing"}));
    EXPECT_EQ(log.count("No reference transformator could be read. Using getTransformator instead..."), 1u);
    // The fallback still has to deliver a transformator, and no row of the map may be lost because
    // of it.
    ASSERT_TRUE(r.reference);
    EXPECT_EQ(r.map.size(), set.spectra(0).size());
}

TEST(ReadMsData, Cancelled) {
    const RuvSet set("cancel");
    for (const bool denoise : {false, true}) {
        SCOPED_TRACE(denoise ? "denoised" : "raw");
        MapRun r(denoise);
        // Four polls are fewer than the 12 MS1 spectra of the scenario, so the cancellation falls
        // in the middle of reading. The raw run keeps one row for each of them.
        r.callback.cancelAfterPolls(4);
        r.run(set.input());
        // The event comes in both modes, even when rows remain in the map, so its name alone does
        // not tell whether the map has any.
        EXPECT_EQ(r.callback.eventNames(), std::vector<std::string>{"EmptyLcmsMap"});
        // Without denoising the rows read stay; denoised rows would lack their peaks.
        EXPECT_EQ(r.map.size(), denoise ? 0u : 4u);
    }
}

// The number of MS/MS spectra in the description decides whether the body opens the file at all.
// The test therefore passes through three states: count zero, count set, and count set with a file
// that does not exist.
TEST(PrecursorInfoSource, MsmsSpectraOfTheCache) {
    const RuvSet set("precursors");
    const auto msms = set.spectra(1);
    ASSERT_FALSE(msms.empty());
    PrecursorInfoSource body;
    RecordingCallback callback;
    body.setCallback(&callback);
    std::vector<vexo::algorithm::PrecursorInfo> list;
    MsInputInfo info = set.input();
    {
        LogCapture log;
        body.process(info, list);  // numberMsmsSpectra 0: nothing is opened
        EXPECT_TRUE(list.empty());
        // An empty log backs this up: opening the data set would be expected to leave a trace in
        // the captured loggers.
        EXPECT_EQ(log.text(), "");
    }
    info.numberMsmsSpectra = msms.size();
    body.process(info, list);
    ASSERT_EQ(list.size(), msms.size());
    for (std::size_t k = 0; k < msms.size(); ++k) {
        EXPECT_EQ(list[k].precursorId, msms[k]->id);
        // The Dorix details stay unset for precursors of this format.
        EXPECT_FALSE(list[k].dorixInfo.has_value());
    }
    EXPECT_TRUE(callback.events().empty());

    std::vector<vexo::algorithm::PrecursorInfo> none;
    // The spectrum count is still the one set above. With zero the body would return early and the
    // absent file would go unnoticed.
    info.fileName = (tempRoot() / "absent.d" / "analysis.ruv").string();
    body.process(info, none);
    // The failure arrives through the callback and process returns normally, whereas the map
    // reader's failures are caught with eventOf.
    EXPECT_EQ(callback.eventNames(), std::vector<std::string>{"FileCannotOpen"});
    EXPECT_TRUE(none.empty());
}

// The input description body with its own callback and output. As in MapRun, the body points to a
// member, so an instance must not be copied or moved.
struct Describe {
    explicit Describe(const std::string& file) {
        body.setParameters(parametersOf<vexo::io::nupf::InputInfoSource>(
            {{"filename", boost::any(file)}, {"dataFormat", boost::any(std::string("ruv"))}}));
        body.callback = &callback;
    }
    bool produce() { return body.produce(info, meta); }
    vexo::io::nupf::InputInfoSource body;
    RecordingCallback callback;
    MsInputInfo info;
    vexo::nupf::DummyMetaData meta;
};

// Mixed polarity is reported but does not stop the source: the description is still produced, with
// an empty polarity string in place of a wrong one.
TEST(InputInfoSourceOlderFormat, Description) {
    struct Case {
        const char* name;
        std::function<void(ruvsynth::Scenario&)> adjust;
        int msmsType;
        std::string polarity;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"describe-msms", {}, 2, "positive", {}},
        {"describe-ms1", [](ruvsynth::Scenario& s) { s.msmsTopN = 0; }, 0, "positive", {}},
        {"describe-both", [](ruvsynth::Scenario& s) { s.bothPolarities = true; }, 2, "", {"UnsuitableData:Polarity"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RuvSet set(c.name, c.adjust);
        Describe d(set.file);
        ASSERT_TRUE(d.produce());
        // A file gives one description, so the second call must report the end. The events are
        // compared after it, which would also reveal an event reported twice.
        EXPECT_FALSE(d.produce());
        EXPECT_EQ(d.callback.eventNames(), c.events);
        const auto& i = d.info;
        EXPECT_EQ(i.dataFormat, vexo::io::DataFormat::ruv);
        EXPECT_EQ(i.numberMsSpectra, set.spectra(0).size());
        EXPECT_EQ(i.numberMsmsSpectra, set.spectra(1).size());
        EXPECT_EQ(i.msmsType, c.msmsType);
        EXPECT_EQ(i.polarity, c.polarity);
        EXPECT_EQ(i.instrumentFamily, 9);
        EXPECT_EQ(i.instrumentType, "oTOF");
        EXPECT_FALSE(i.denoised);
        EXPECT_EQ(i.analysisName, c.name + std::string(".d"));
        // An unset value turns into 0.0 and fails the comparison instead of throwing.
        EXPECT_EQ(i.lowestMz.value_or(0.0), 51.0);  // the generator's acquired range, rounded
    }
}

TEST(InputInfoSourceOlderFormat, FileInPlaceOfTheIndexOrExtraFileIsNamed) {
    // The event names the file that is not what it should be and what it is, not the main file;
    // the reading node says the same.
    struct Case {
        const char* file;
        const char* kind;
        std::function<void(const fs::path&)> replace;
    };
    // The symbolic link is expected to be judged by its target, hence "a character device". The
    // FIFO case also shows that the kind is checked before opening: a plain blocking open for
    // reading would wait for a writer and hang the test.
    const Case cases[] = {
        {"analysis.ruv_idx", "a directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"analysis.ruv_xtr", "a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"analysis.ruv_xtr", "a character device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
    };
    // The extra file occurs in two cases, so the directories are numbered and not named after the
    // file.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " as " + c.kind);
        const RuvSet set("replaced-" + std::to_string(n++));
        const fs::path replaced = set.dir / c.file;
        // The generator has already written a regular file here. It must go first, since neither a
        // directory, a FIFO nor a link can be created over an existing file.
        fs::remove(replaced);
        c.replace(replaced);
        const std::string detail = "'" + replaced.string() + "' is not a regular file but " + c.kind + ".";
        Describe d(set.file);
        // The return value is not looked at; the single event checked below is what counts.
        d.produce();
        ASSERT_EQ(d.callback.eventNames(), std::vector<std::string>{"FileDoesntExist"});
        EXPECT_EQ(d.callback.events()[0].detail, detail);
        MapRun r(false);
        // The same text has to come from the map reader, here as a failure caught by eventOf and
        // not as a recorded event.
        EXPECT_EQ(eventOf([&] { r.run(set.input()); }), std::make_pair(std::string("FileDoesntExist"), detail));
    }
}

TEST(InputInfoSourceOlderFormat, FtmsPeakWidth) {
    {
        const RuvSet set("ftms", [](ruvsynth::Scenario& s) {
            s.family = 512;
            s.ftmsLowMass = 100.0;
            s.ftmsAcquisitionSize = 1024;
        });
        Describe d(set.file);
        ASSERT_TRUE(d.produce());
        EXPECT_EQ(d.info.instrumentType, "FTMS");
        EXPECT_EQ(d.info.peakWidthEstimation.behavior, vexo::algorithm::PeakWidthBehavior::ftmw);
        // With the low mass of 100 set above this is 1024 / 30720000 = 1 / 30000, about 3.33e-5.
        EXPECT_DOUBLE_EQ(d.info.peakWidthEstimation.parameter, 1024.0 / (100.0 * 300.0 * 1024.0));
    }
    {
        // Without TD the width model has no scale: the instrument's default, with a warning.
        const RuvSet set("ftms-no-td", [](ruvsynth::Scenario& s) {
            s.family = 512;
            s.ftmsTd = false;
        });
        LogCapture log;
        Describe d(set.file);
        ASSERT_TRUE(d.produce());
        EXPECT_EQ(d.info.instrumentType, "FTMS");
        // The default width itself is not fixed here. It only has to be usable, that is finite and
        // above zero at m/z 500.
        EXPECT_TRUE(std::isfinite(d.info.peakWidthEstimation.getPeakWidth(500.0)));
        EXPECT_GT(d.info.peakWidthEstimation.getPeakWidth(500.0), 0.0);
        EXPECT_EQ(log.count("No usable FTMS variables"), 1u);
    }
}

}  // namespace
