// The ion-mobility calibration stage end to end: a generated acquisition whose stored calibrations
// are 5 ppm (mass, with drifting frame temperatures) and 2 % (mobility) off gains one calibration
// state that puts its calibrants where they belong; the keep path writes nothing; a store that
// cannot be opened cancels the run and changes nothing; two acquisitions in flight stay apart. The
// framework's TRACE records show the wiring: every item is followed from node to node by its id.

#include "vexo/nupf/calibration-workflows/tims_calibration_handling_workflow.hpp"

#include "timsgen/generator.hpp"
#include "vexo/io/calibration/calibration_reader_sqlite.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vexo::nupf_calibration::tims {
namespace {

const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}, {"Top"}});

using In = nupf::TypeList<io::MsInputInfo>;
using Out = nupf::TypeList<io::MsInputInfo, CalibrationResult, io::nupf::ScanMetaDataMap>;

struct Outcome {
    std::vector<nupf::typelist::item_t<Out>> items;
    std::vector<nupf::CoreEvent> events;
    std::vector<std::string> children;  ///< the names of the graph's nodes, in the order they were added
};

/// Runs the graph on the acquisitions, all sent at once, with the calibrants of `d`.
Outcome run(const std::vector<io::MsInputInfo>& infos, const timsgen::Dataset& d, bool enable) {
    std::vector<double> all, masses, ccs;
    for (const auto& c : d.calibrants) {
        all.push_back(c.mz);
        if (c.ccs > 0.0) {
            masses.push_back(c.mz);
            ccs.push_back(c.ccs);
        }
    }
    vexo::testing::TestTopLevel top("Top");
    std::vector<nupf::typelist::item_t<In>> items;
    for (const auto& info : infos) {
        items.push_back(
            nupf::testkit::makeItem<nupf::typelist::item_t<In>>({}, std::make_shared<io::MsInputInfo>(info)));
    }
    auto& source = top.addChild(std::make_unique<nupf::testkit::ItemListSource<In>>(top, "Source", items));
    auto& calibration = top.addChild(std::make_unique<TimsCalibrationHandlingWorkflow>(top, "Calibration"));
    auto& sink = top.addChild(std::make_unique<nupf::testkit::ItemCollector<Out>>(top, "Out"));
    nupf::makeEdge<0, 0>(&source, &calibration);
    nupf::makeEdge<0, 0>(&calibration, &sink);
    top.configureAndRun([&](nupf::ParameterSet& set) {
        set.setParameterValue("Calibration.DecideCalibrationPath.enableRecalibration", enable);
        set.setParameterValue("Calibration.ReadTimsCalibrants.rawMassTolerance", 300.0);
        set.setParameterValue("Calibration.ReadTimsCalibrants.rawMassToleranceUnit", std::string("ppm"));
        set.setParameterValue("Calibration.ReadTimsCalibrants.resolution", 20000.0);
        set.setParameterValue("Calibration.ReadTimsCalibrants.referenceMassLists",
                              std::vector<std::vector<double>>{all});
        set.setParameterValue("Calibration.ReadTimsCalibrants.enableMobilityCalibration", true);
        set.setParameterValue("Calibration.ReadTimsCalibrants.referenceMobilityMassList", masses);
        set.setParameterValue("Calibration.ReadTimsCalibrants.referenceMobilityCCSList", ccs);
        set.setParameterValue("Calibration.ReadTimsCalibrants.referenceMobilityChargeList", std::vector<int>{1});
        set.setParameterValue("Calibration.MassRecalibration.Calibration.rawMassTolerance", 20.0);
        set.setParameterValue("Calibration.MassRecalibration.Calibration.rawMassToleranceUnit", std::string("ppm"));
        set.setParameterValue("Calibration.MassRecalibration.Calibration.refMZ", std::vector<std::vector<double>>{all});
        set.setParameterValue("Calibration.MassRecalibration.LockMassSwitch.enable", false);
        set.setParameterValue("Calibration.MassRecalibration.LockMassCalibration.mz", 622.0);
    });
    std::vector<std::string> children;
    for (const auto& child : calibration.children()) children.push_back(child->getName());
    return {sink.items(), top.drainEvents(), children};
}

Outcome run(const io::MsInputInfo& info, const timsgen::Dataset& d, bool enable) {
    return run(std::vector<io::MsInputInfo>{info}, d, enable);
}

/// Every entry below `directory` with its size (-1 for a directory) and, for files, contents.
std::map<std::string, std::pair<std::int64_t, std::string>> listing(const std::string& directory) {
    std::map<std::string, std::pair<std::int64_t, std::string>> entries;
    for (const auto& entry : boost::filesystem::recursive_directory_iterator(directory)) {
        if (boost::filesystem::is_directory(entry.path())) {
            entries[entry.path().string()] = {-1, ""};
            continue;
        }
        std::string content = vexo::testing::readFile(entry.path());
        entries[entry.path().string()] = {static_cast<std::int64_t>(content.size()), std::move(content)};
    }
    return entries;
}

/// One TRACE record of the top-level logger that names items: `phase` "begin", "end" or "" for
/// the records written once; `ids` in the order the record names them (input first).
struct TraceRecord {
    std::string kind;  // "router", "algorithm", "numbering", "recorder", "recorder-output", "split", "join"
    std::string phase;
    std::string node;
    std::vector<std::string> ids;
    std::string port;
};

std::vector<std::string> idsIn(const std::string& text) {
    static const std::regex id("0x[0-9a-f]+\\.[0-9]+");
    std::vector<std::string> ids;
    for (std::sregex_iterator it(text.begin(), text.end(), id), end; it != end; ++it) ids.push_back(it->str());
    return ids;
}

/// The item records among the captured lines. Lines of the top-level logger that name items in
/// another form fail the test, so that a changed record text cannot silently drop out of the counts.
std::vector<TraceRecord> parseTrace(const std::vector<std::string>& lines) {
    const std::string anyId = "0x[0-9a-f]+\\.[0-9]+";
    const std::string id = "(" + anyId + ")";
    const std::string scope = "^(begin|  end): ";
    const std::string address = "(?:0x[0-9a-f]+|[0-9A-F]{16})";
    const std::regex message("\\[TRACE\\] Top: (.*)$");
    const std::regex router(scope + "RouterNode '([^']+)', Input Item " + id + ", Output Item " + id +
                            " routing to port ([0-9]+)$");
    const std::regex algorithm(scope + "Node '([^']+)', Input Item " + id + ", Item addr=" + address +
                               ", Output Item " + id + ", Algorithm addr=" + address + "$");
    const std::regex numbering(scope + "Node '([^']+)', Input Item = Output Item = " + id + "$");
    const std::regex recorder(scope + "Node '([^']+)', Input Item " + id + "$");
    const std::regex recorderOutput("^       Node (.+), Output Item = " + id + "$");
    const std::regex split("^SplitNode '([^']+)': input item = " + id + "((?:, output item #[0-9] = " + anyId +
                           ")+)\\.$");
    const std::regex join("^JoinNode '([^']+)': ((?:input item #[0-9] = " + anyId + ", )+)output item = " + id +
                          "\\.$");
    const std::regex source("^(begin|  end): Node 'Source', Item " + id + "$");
    std::vector<TraceRecord> records;
    for (const std::string& line : lines) {
        std::smatch m;
        if (!std::regex_search(line, m, message)) continue;
        const std::string text = m[1];
        const auto phase = [&] { return m[1] == "begin" ? std::string("begin") : std::string("end"); };
        if (std::regex_match(text, m, router)) {
            records.push_back({"router", phase(), m[2], {m[3], m[4]}, m[5]});
        } else if (std::regex_match(text, m, algorithm)) {
            records.push_back({"algorithm", phase(), m[2], {m[3], m[4]}, ""});
        } else if (std::regex_match(text, m, numbering)) {
            records.push_back({"numbering", phase(), m[2], {m[3]}, ""});
        } else if (std::regex_match(text, m, recorder)) {
            records.push_back({"recorder", phase(), m[2], {m[3]}, ""});
        } else if (std::regex_match(text, m, recorderOutput)) {
            records.push_back({"recorder-output", "", m[1], {m[2]}, ""});
        } else if (std::regex_match(text, m, split)) {
            std::vector<std::string> ids{m[2]};
            for (const auto& output : idsIn(m[3])) ids.push_back(output);
            records.push_back({"split", "", m[1], ids, ""});
        } else if (std::regex_match(text, m, join)) {
            std::vector<std::string> ids = idsIn(m[2]);
            ids.push_back(m[3]);
            records.push_back({"join", "", m[1], ids, ""});
        } else if (!std::regex_match(text, source) && text.find("Item") != std::string::npos) {
            ADD_FAILURE() << "item record of unknown form: " << text;
        }
    }
    return records;
}

/// Follows items through the parsed records: each step finds the one record that took a known
/// item and returns the id of what it sent on ("" after a failure).
class TraceChain {
public:
    explicit TraceChain(std::vector<TraceRecord> records) : records_(std::move(records)) {}

    /// The output of a node traced by a begin/end pair (router, algorithm node) that took `input`.
    std::string scoped(const std::string& kind, const std::string& node, const std::string& input,
                       const std::string& port = "") const {
        std::vector<const TraceRecord*> found;
        for (const auto& r : records_) {
            if (r.kind == kind && r.node == node && r.ids.front() == input) found.push_back(&r);
        }
        if (found.size() != 2 || found[0]->phase != "begin" || found[1]->phase != "end" ||
            found[0]->ids != found[1]->ids) {
            ADD_FAILURE() << node << ": no single begin/end pair for input " << input << " (" << found.size()
                          << " records)";
            return "";
        }
        EXPECT_EQ(found[0]->port, port) << node;
        EXPECT_EQ(found[1]->port, port) << node;
        return found[0]->ids.back();
    }

    /// The outputs of the one split record that took `input`; its node name checked.
    std::vector<std::string> split(const std::string& input, std::size_t outputs, const std::string& name) const {
        const TraceRecord* r = single("split", {input});
        if (r == nullptr || r->ids.size() != outputs + 1) {
            ADD_FAILURE() << name << ": no split of " << input << " into " << outputs;
            return std::vector<std::string>(outputs);
        }
        EXPECT_EQ(r->node, name);
        return {r->ids.begin() + 1, r->ids.end()};
    }

    /// The output of the one join record whose inputs are `inputs`, in port order; its node name checked.
    std::string join(const std::vector<std::string>& inputs, const std::string& name) const {
        const TraceRecord* r = single("join", inputs);
        if (r == nullptr || r->ids.size() != inputs.size() + 1) {
            ADD_FAILURE() << name << ": no join of exactly these inputs";
            return "";
        }
        EXPECT_EQ(r->node, name);
        return r->ids.back();
    }

    /// The first id of the first record of `kind` for `node`.
    std::string firstInput(const std::string& kind, const std::string& node) const {
        for (const auto& r : records_) {
            if (r.kind == kind && r.node == node) return r.ids.front();
        }
        ADD_FAILURE() << "no record of " << node;
        return "";
    }

    /// The input of the one split into `outputs` items that did not take `except`.
    std::string otherSplitInput(const std::string& except, std::size_t outputs) const {
        std::vector<std::string> inputs;
        for (const auto& r : records_) {
            if (r.kind == "split" && r.ids.size() == outputs + 1 && r.ids.front() != except)
                inputs.push_back(r.ids.front());
        }
        if (inputs.size() != 1) {
            ADD_FAILURE() << inputs.size() << " other splits into " << outputs;
            return "";
        }
        return inputs.front();
    }

    /// Whether a record of `kind` for `node` names `id` first (a recorder's input or output).
    bool has(const std::string& kind, const std::string& node, const std::string& id) const {
        return std::any_of(records_.begin(), records_.end(), [&](const TraceRecord& r) {
            return r.kind == kind && r.node == node && r.ids.front() == id;
        });
    }

    std::size_t count(const std::string& kind, const std::string& node = "") const {
        return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const TraceRecord& r) {
            return r.kind == kind && (node.empty() || r.node == node);
        }));
    }

private:
    const TraceRecord* single(const std::string& kind, const std::vector<std::string>& leading) const {
        const TraceRecord* found = nullptr;
        for (const auto& r : records_) {
            if (r.kind != kind || r.ids.size() < leading.size() ||
                !std::equal(leading.begin(), leading.end(), r.ids.begin())) {
                continue;
            }
            if (found != nullptr) return nullptr;
            found = &r;
        }
        return found;
    }

    std::vector<TraceRecord> records_;
};

// The graph's children in the order they are added; the unnamed splits and joins get generated
// names, so they are known by their position.
enum Child : std::size_t {
    kCalibrantSplit = 5,
    kRecalibrationSplit = 7,
    kMergeJoin = 8,
    kWriteJoin = 10,
    kResultJoin = 12,
    kRecalibrationExitJoin = 14,
    kNoRecalibrationExitJoin = 17,
    kChildren = 18
};

void expectChildOrder(const std::vector<std::string>& children) {
    const std::vector<std::string> named{"EntryTimeRecorder",
                                         "ExitTimeRecorder",
                                         "[NumberingNode]",
                                         "DecideCalibrationPath",
                                         "ReadTimsCalibrants",
                                         "",
                                         "MassRecalibration",
                                         "",
                                         "",
                                         "MergeCalibrationData",
                                         "",
                                         "WriteCalibration",
                                         "",
                                         "MakeReCalibrationResult",
                                         "",
                                         "NoRecalibrationResult",
                                         "DummyMetadataNode",
                                         ""};
    ASSERT_EQ(children.size(), std::size_t{kChildren});
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (named[i].empty()) {
            EXPECT_EQ(children[i].rfind("<class vexo::nupf::Node#", 0), 0u) << children[i];
        } else {
            EXPECT_EQ(children[i], named[i]);
        }
    }
}

/// The router's single routing of the acquisition to `port`: its input (numbered without a new
/// id, as the entry recorder sent it on) and its output.
std::pair<std::string, std::string> traceEntry(const TraceChain& chain, const std::string& port) {
    EXPECT_EQ(chain.count("router", "DecideCalibrationPath"), 2u);
    const std::string numbered = chain.firstInput("router", "DecideCalibrationPath");
    EXPECT_TRUE(chain.has("recorder-output", "EntryTimeRecorder", numbered));
    EXPECT_EQ(chain.scoped("numbering", "[NumberingNode]", numbered), numbered);
    return {numbered, chain.scoped("router", "DecideCalibrationPath", numbered, port)};
}

/// One acquisition on the recalibration path, lock mass off: each node of the graph took what
/// its edges carry, the joins paired the branches of this acquisition only, and the records are
/// as many as the graph's nodes write (the nested "MassRecalibration" adds one split and one join).
void expectRecalibrationTrace(const std::vector<std::string>& lines, const std::vector<std::string>& children) {
    const TraceChain chain(parseTrace(lines));
    const auto [numbered, routed] = traceEntry(chain, "0");
    const std::string read = chain.scoped("algorithm", "ReadTimsCalibrants", routed);
    const auto calibrants =
        chain.split(read, 3, children[kCalibrantSplit]);  // (spectra, reference), (frame list), (mobility)
    EXPECT_TRUE(chain.has("recorder", "EntryTimeRecorder", calibrants[0])) << "MassRecalibration's input";
    const std::string recalibrated = chain.otherSplitInput(read, 3);
    EXPECT_TRUE(chain.has("recorder-output", "ExitTimeRecorder", recalibrated)) << "MassRecalibration's output";
    const auto pieces =
        chain.split(recalibrated, 3, children[kRecalibrationSplit]);  // (spectra), (diagnostics), (trafos by rt)
    const std::string merged = chain.join({pieces[2], calibrants[1]}, children[kMergeJoin]);
    const std::string metadata = chain.scoped("algorithm", "MergeCalibrationData", merged);
    const std::string toWrite = chain.join({numbered, metadata, pieces[1], calibrants[2]}, children[kWriteJoin]);
    const std::string written = chain.scoped("algorithm", "WriteCalibration", toWrite);
    const std::string toResult = chain.join({written, pieces[1], calibrants[2]}, children[kResultJoin]);
    const std::string result = chain.scoped("algorithm", "MakeReCalibrationResult", toResult);
    const std::string out = chain.join({written, result, metadata}, children[kRecalibrationExitJoin]);
    EXPECT_TRUE(chain.has("recorder", "ExitTimeRecorder", out));

    EXPECT_EQ(chain.count("split"), 3u);
    EXPECT_EQ(chain.count("join"), 5u);
    for (const char* node :
         {"ReadTimsCalibrants", "MergeCalibrationData", "WriteCalibration", "MakeReCalibrationResult"}) {
        EXPECT_EQ(chain.count("algorithm", node), 2u) << node;
    }
    for (const char* node : {"NoRecalibrationResult", "DummyMetadataNode"})
        EXPECT_EQ(chain.count("algorithm", node), 0u);
}

/// One acquisition on the keep path: the router's pair, the two bodies and the exit join, nothing else.
void expectKeepTrace(const std::vector<std::string>& lines, const std::vector<std::string>& children) {
    const TraceChain chain(parseTrace(lines));
    const auto [numbered, routed] = traceEntry(chain, "1");
    const std::string result = chain.scoped("algorithm", "NoRecalibrationResult", routed);
    const std::string metadata = chain.scoped("algorithm", "DummyMetadataNode", routed);
    const std::string out = chain.join({routed, result, metadata}, children[kNoRecalibrationExitJoin]);
    EXPECT_TRUE(chain.has("recorder", "ExitTimeRecorder", out));
    EXPECT_EQ(chain.count("algorithm"), 4u);
    EXPECT_EQ(chain.count("join"), 1u);
    EXPECT_EQ(chain.count("split"), 0u);
}

TEST(TimsCalibrationWorkflowEndToEnd, RecalibratesMassAndMobilityIntoOneNewState) {
    const vexo::testing::ScratchDirectory scratch("tims-calibration-e2e");
    timsgen::Options o;
    o.outBase = (scratch.path() / "run").string();
    o.compounds = 20;
    o.minutes = 1.0;
    o.numScans = 300;
    o.resolution = 20000.0;
    o.calibrants = true;
    o.massErrorPpm = 5.0;
    o.temperatureDrift = true;
    o.mobilityError = 0.02;
    o.keepPairs = false;
    const timsgen::Dataset d = timsgen::generate(o);
    io::MsInputInfo info;
    info.fileName = d.directory + "/analysis.wmx";
    info.analysisName = "run.d";
    info.dataFormat = io::DataFormat::wmx;
    info.numberMsSpectra = d.frames.size();

    // Keep path: nothing read, nothing written.
    {
        vexo::testing::LogCapture log;
        const Outcome kept = run(info, d, false);
        ASSERT_EQ(kept.items.size(), 1u);
        expectChildOrder(kept.children);
        expectKeepTrace(log.lines(), kept.children);
        const auto& [out, result, metadata] = kept.items[0].getData();
        EXPECT_TRUE(metadata->empty());
        EXPECT_FALSE(result->recalibrationRequested);
        EXPECT_TRUE(log.has("INFO", "Recalibration not enabled for run.d, using instrument calibration."));
        EXPECT_FALSE(boost::filesystem::exists(boost::filesystem::path(d.directory) / "calibration.sqlite"));
        for (const auto& e : kept.events) EXPECT_FALSE(e.abortFlag) << e.name;
    }

    vexo::testing::LogCapture log;
    const Outcome o2 = run(info, d, true);
    for (const auto& e : o2.events) {
        EXPECT_FALSE(e.abortFlag) << e.name;
        EXPECT_EQ(e.name.find("UnfinishedItems"), std::string::npos) << e.name;
    }
    ASSERT_EQ(o2.items.size(), 1u) << log.text();
    expectRecalibrationTrace(log.lines(), o2.children);
    const auto& [out, result, metadata] = o2.items[0].getData();
    ASSERT_TRUE(result->lcmsDiagnostics.has_value());
    EXPECT_TRUE(result->lcmsDiagnostics->characteristics.successfulCalibration) << result->toString();
    ASSERT_TRUE(result->mobilityCharacteristics.has_value());
    EXPECT_TRUE(result->mobilityCharacteristics->successfulCalibration) << result->toString();
    EXPECT_EQ(metadata->size(), d.frames.size());
    ASSERT_TRUE(out->calibrationStateSelector.has_value());
    EXPECT_EQ(result->calibrationStateUuid(), out->calibrationStateSelector->getSelection().uuid.value());
    {
        CppSQLite3DB db;
        db.open((d.directory + "/calibration.sqlite").c_str());
        EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM CalibrationState"), 1);
    }

    // Read back: the calibrants where the instrument recorded them, mass within 1 ppm (in and far
    // from the calibrant block), mobility within 0.1 %.
    const io::calibration::CalibrationReaderSqlite stored(boost::filesystem::path(d.directory),
                                                          *out->calibrationStateSelector);
    for (std::size_t row : {std::size_t{0}, d.frames.size() / 5, d.frames.size() - 1}) {
        const timsgen::FrameRecord& frame = d.frames[row];
        const auto model = d.mz.compensated(frame.t1, frame.t2, d.dC1, d.dC2);
        const auto mz = stored.getCompensatedMzTrafo(frame.id, false, frame.t1, frame.t2, true);
        ASSERT_TRUE(mz);
        for (const auto& c : d.calibrants) {
            EXPECT_NEAR(mz->DIndexToMass(model.mzToIndex(c.mz)), c.mz, c.mz * 1e-6)
                << "frame " << frame.id << " " << c.name;
        }
        const auto mobility = stored.getMobTrafo(frame.id);
        ASSERT_TRUE(mobility);
        for (const auto& c : d.calibrants) {
            if (c.ccs > 0.0) {
                EXPECT_NEAR(mobility->scanNumberToOneOverK0(c.scan), c.oneOverK0, c.oneOverK0 * 1e-3) << c.name;
            }
        }
    }

    // A store that cannot be opened: the run is cancelled, nothing leaves, the directory stays as it was.
    const auto store = boost::filesystem::path(d.directory) / "calibration.sqlite";
    const std::vector<std::pair<const char*, std::function<void()>>> blockers{
        {"a directory", [&] { boost::filesystem::create_directory(store); }},
        {"no SQLite file", [&] { std::ofstream(store.string(), std::ios::binary) << "acquisition notes\n"; }},
    };
    for (const auto& [name, block] : blockers) {
        SCOPED_TRACE(name);
        boost::filesystem::remove_all(store);
        block();
        const auto before = listing(d.directory);
        const Outcome blocked = run(info, d, true);
        EXPECT_TRUE(blocked.items.empty());
        bool aborted = false;
        for (const auto& e : blocked.events) {
            aborted |= e.abortFlag && e.name.find("WriteCalibration.WriteCalibrationIoError") != std::string::npos;
        }
        EXPECT_TRUE(aborted);
        EXPECT_EQ(listing(d.directory), before);
    }
}

TEST(TimsCalibrationWorkflowEndToEnd, WithoutReferenceCalibrationTheRunCompletes) {
    const vexo::testing::ScratchDirectory scratch("tims-calibration-e2e-noref");
    timsgen::Options o;
    o.outBase = (scratch.path() / "run").string();
    o.compounds = 10;
    o.minutes = 1.0;
    o.numScans = 300;
    o.resolution = 20000.0;
    o.calibrants = true;
    o.massErrorPpm = 5.0;
    o.mobilityError = 0.02;
    o.keepPairs = false;
    const timsgen::Dataset d = timsgen::generate(o);
    {
        // Some frames point at a copy of the m/z calibration: the polarity has two, and no reference.
        CppSQLite3DB db;
        db.open((d.directory + "/analysis.wmx").c_str());
        db.execDML("CREATE TEMP TABLE copy AS SELECT * FROM MzCalibration WHERE Id = 1");
        db.execDML("UPDATE copy SET Id = 2");
        db.execDML("INSERT INTO MzCalibration SELECT * FROM copy");
        db.execDML("UPDATE Frames SET MzCalibration = 2 WHERE Id > 50");
    }
    io::MsInputInfo info;
    info.fileName = d.directory + "/analysis.wmx";
    info.analysisName = "run.d";
    info.dataFormat = io::DataFormat::wmx;
    info.numberMsSpectra = d.frames.size();
    vexo::testing::LogCapture log;
    const Outcome o2 = run(info, d, true);
    EXPECT_TRUE(log.has("WARN", "No reference trafo found in " + d.directory)) << log.text();
    ASSERT_EQ(o2.items.size(), 1u);
    bool reported = false;
    for (const auto& e : o2.events) {
        EXPECT_FALSE(e.abortFlag) << e.name;
        reported |= e.name.find("ReferenceTransformatorMissing") != std::string::npos;
    }
    EXPECT_TRUE(reported);
    const auto& result = std::get<1>(o2.items[0].getData());
    ASSERT_TRUE(result->lcmsDiagnostics.has_value());
    EXPECT_TRUE(result->lcmsDiagnostics->characteristics.successfulCalibration) << result->toString();
}

TEST(TimsCalibrationWorkflowEndToEnd, TwoAcquisitionsInFlightStayApart) {
    const vexo::testing::ScratchDirectory scratch("tims-calibration-e2e-two");
    std::vector<timsgen::Dataset> sets;
    std::vector<io::MsInputInfo> infos;
    for (double minutes : {1.0, 1.5}) {
        timsgen::Options o;
        o.outBase = (scratch.path() / ("run" + std::to_string(sets.size()))).string();
        o.compounds = 10;
        o.minutes = minutes;
        o.numScans = 300;
        o.resolution = 20000.0;
        o.calibrants = true;
        o.massErrorPpm = 5.0;
        o.mobilityError = 0.02;
        o.keepPairs = false;
        sets.push_back(timsgen::generate(o));
        io::MsInputInfo info;
        info.fileName = sets.back().directory + "/analysis.wmx";
        info.analysisName = "run" + std::to_string(infos.size()) + ".d";
        info.dataFormat = io::DataFormat::wmx;
        info.numberMsSpectra = sets.back().frames.size();
        infos.push_back(info);
    }
    ASSERT_NE(sets[0].frames.size(), sets[1].frames.size());
    const Outcome o = run(infos, sets[0], true);
    for (const auto& e : o.events) EXPECT_FALSE(e.abortFlag) << e.name;
    ASSERT_EQ(o.items.size(), 2u);
    std::set<std::string> seen;
    for (const auto& item : o.items) {
        const auto& [out, result, metadata] = item.getData();
        const std::size_t i = out->fileName == infos[0].fileName ? 0 : 1;
        SCOPED_TRACE(out->fileName);
        seen.insert(out->fileName);
        // Frames, state and result all of this acquisition.
        EXPECT_EQ(metadata->size(), sets[i].frames.size());
        EXPECT_EQ(metadata->rbegin()->first, static_cast<std::uint64_t>(sets[i].frames.back().id));
        ASSERT_TRUE(out->calibrationStateSelector.has_value());
        EXPECT_EQ(result->calibrationStateUuid(), out->calibrationStateSelector->getSelection().uuid.value());
        const io::calibration::CalibrationReaderSqlite stored(boost::filesystem::path(sets[i].directory),
                                                              *out->calibrationStateSelector);
        EXPECT_TRUE(stored.getMobTrafo(sets[i].frames.back().id));
    }
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace vexo::nupf_calibration::tims
