// The host-suite sinks in their nodes against a real naming service and the test servant.

#include "vexo/zarn/vantor/announce_result_output.hpp"
#include "vexo/zarn/vantor/calibration_result_output.hpp"
#include "vexo/zarn/vantor/vantor_features_output.hpp"
#include "vexo/zarn/vantor/vantor_msms_output.hpp"

#include "calibration_results.hpp"
#include "feature_maps.hpp"
#include "msms_compounds.hpp"
#include "sink_runner.hpp"

#include <vexo/corba/call_timeout.hpp>

#include <vexo/corba/corba_orb.hpp>
#include <vexo/nupf/nodes/sink_node.hpp>
#include <vexo/nupf/testkit/flow_helpers.hpp>
#include <vexo/testing/result_service_harness.hpp>
#include <vexo/testing/test_top_level.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace vexo;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// One naming service per test process: the ORB reads its "NameService" reference once.
struct Services {
    // Must stay declared before the servant, which is constructed with it. Members are destroyed
    // in reverse order, so the servant also goes first at the end.
    vexo::testing::NamingServiceProcess naming;
    vexo::testing::ServantProcess servant{naming, 20};
};
// Set only between SetUp and TearDown of the environment; the helpers below dereference it without
// a check, so they can't be used during static initialization.
Services* services = nullptr;

// Starts both processes before the first test and ends them after the last. All tests share one
// servant and therefore one list of records, which is why the run helpers and the announce test
// clear it before a run.
class HarnessEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        services = new Services;
        // The client ORB needs the naming service's address, so the services have to exist first.
        // The ORB that was installed before is returned and released when this variable goes out
        // of scope.
        CORBA::ORB_var previous = corba::exchangeOrb(vexo::testing::initClientOrb(services->naming.corbaloc()));
    }
    void TearDown() override {
        delete services;
        services = nullptr;
    }
};
// Registration has to happen before the tests are run, hence the static initializer. GoogleTest
// takes ownership of the environment, so it must not be deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new HarnessEnvironment);

using InputList = nupf::testkit::ItemListSource<nupf::TypeList<io::MsInputInfo>>;
using InputItem = InputList::Item;

// Runs the announce sink in a workflow of its own, with one item per input and a different file
// name for each: two inputs give /data/run0.d and /data/run1.d. Returns the events left after the
// run; an empty list means that nothing was reported.
std::vector<nupf::CoreEvent> runAnnounce(const std::string& taskId, std::size_t inputs) {
    vexo::testing::TestTopLevel top("Top");
    std::vector<InputItem> items;
    for (std::size_t i = 0; i < inputs; ++i) {
        auto info = std::make_shared<io::MsInputInfo>();
        info->fileName = "/data/run" + std::to_string(i) + ".d/analysis.wmx";
        items.emplace_back(std::make_tuple(info));
    }
    auto* source = &top.addChild(std::make_unique<InputList>(top, "Inputs", items));
    auto* sink =
        &top.addChild(std::make_unique<nupf::SinkNode<zarn::AnnounceResultOutput, 1>>(top, "AnnounceVantorOutput"));
    // With this policy an error event stops the workflow; the failure test below checks the
    // resulting abort flag.
    sink->setEventPolicy("AnnounceResultError", nupf::EventPolicy::AbortWorkflow);
    nupf::makeEdge<0, 0>(source, sink);
    // The prefix has to match the name given to the sink node above.
    top.configureAndRun([&](nupf::ParameterSet& set) { set.setParameterValue("AnnounceVantorOutput.taskId", taskId); });
    return top.drainEvents();
}

// The task id contains a two-byte UTF-8 character, which must reach the service unchanged. Both
// records are equal although the file names differ, because a record shows only the task id.
TEST(AnnounceResultOutputService, OneAnnouncementPerInput) {
    services->servant.clearRecords();
    EXPECT_TRUE(runAnnounce("T-\xc3\xbc", 2).empty());
    EXPECT_THAT(services->servant.records(),
                ElementsAre("announceResult \"T-\xc3\xbc\"", "announceResult \"T-\xc3\xbc\""));
}

// The test servant answers this task id with an exception. The event must carry the service's own
// message, including its non-ASCII character.
TEST(AnnounceResultOutputService, FailureReportedByTheServiceAbortsTheRun) {
    const auto events = runAnnounce("vantor-exception", 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].name, EndsWith("AnnounceResultError"));
    EXPECT_EQ(events[0].detail, "Task refused: \xc3\xbc");
    EXPECT_TRUE(events[0].abortFlag);
}

// Counts matches that don't overlap, continuing behind each one. The part must not be empty, since
// the search would then stay at the same position.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The chunk number and the number of features of each addFeaturesChunk record.
std::vector<std::pair<int, std::size_t>> featureChunks(const std::vector<std::string>& records) {
    std::vector<std::pair<int, std::size_t>> chunks;
    for (const auto& line : records) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test that skips the other calls.
        if (line.rfind("addFeaturesChunk ", 0) != 0) continue;
        // 12 is the length of "chunkNumber=", so the position is that of the first digit; stoi
        // stops at the comma behind the number.
        const auto at = line.find("chunkNumber=") + 12;
        // Clusters are sent with the type AverageRTPeak, so counting ChargeState gives the
        // features without their clusters.
        chunks.emplace_back(std::stoi(line.substr(at)), occurrences(line, "featureType=\"ChargeState\""));
    }
    return chunks;
}

// The cluster table can't be deduced from the arguments and must be named by the caller; the map
// type follows from the maps. Records are cleared before the run, so afterwards they hold this
// run's calls only.
template <class ClusterTable, class Map>
std::vector<nupf::CoreEvent> runFeatures(const std::string& taskId, std::vector<std::shared_ptr<Map>> maps,
                                         int chunkSize = 100) {
    services->servant.clearRecords();
    return zarn::testing::runSink<zarn::VantorFeaturesOutput<ClusterTable>, 0>(
        "FeaturesVantorOutput", "OutputFeaturesError", maps, [&](nupf::ParameterSet& set) {
            set.setParameterValue("FeaturesVantorOutput.taskId", taskId);
            set.setParameterValue("FeaturesVantorOutput.chunkSize", chunkSize);
        });
}

using algorithm::LcmsClusterTable;
using algorithm::TimsClusterTable;
using zarn::testing::makeFeatureMap;
using zarn::testing::TestMap3d;
using zarn::testing::TestMap4d;

// A last chunk is sent even when nothing is left for it: 200 features in chunks of 100 give 100,
// 100 and 0, while 250 give 100, 100 and 50. The number of chunks is thus features / chunkSize +
// 1.
TEST(VantorFeaturesOutputService, AssignmentsFirstThenChunksOfTheConfiguredSize) {
    const struct {
        std::size_t features;
        std::vector<std::pair<int, std::size_t>> chunks;
    } cases[] = {
        {250, {{1, 100}, {2, 100}, {3, 50}}},
        {200, {{1, 100}, {2, 100}, {3, 0}}},
        {5, {{1, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.features);
        EXPECT_TRUE(runFeatures<LcmsClusterTable>("T", std::vector{makeFeatureMap<TestMap3d>(c.features)}).empty());
        const auto records = services->servant.records();
        ASSERT_FALSE(records.empty());
        // The assignments come before any chunk, and are sent even when there are none.
        EXPECT_EQ(records[0], "addAssignments \"T\" LcmsAssignments{isNull=F,assignments=[]}");
        EXPECT_EQ(featureChunks(records), c.chunks);
        // The extra record is the assignments call; no other call may have been made.
        EXPECT_EQ(records.size(), c.chunks.size() + 1);
    }
}

TEST(VantorFeaturesOutputService, LcmsFeaturesWithTheirClusters) {
    auto map = makeFeatureMap<TestMap3d>(2);
    // Spectrum 4 belongs to feature 1, spectrum 9 to features 1 and 0. Inverted for the service,
    // this gives feature 0 with [9] and feature 1 with [4,9], as expected below.
    map->precursorAssignments = {{4, {1}}, {9, {1, 0}}};
    EXPECT_TRUE(runFeatures<LcmsClusterTable>("T", std::vector{map}).empty());
    const auto records = services->servant.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0],
              "addAssignments \"T\" LcmsAssignments{isNull=F,assignments=["
              "FeatureAssignment{isNull=F,featureId=0,msmsSpectra=[9]},"
              "FeatureAssignment{isNull=F,featureId=1,msmsSpectra=[4,9]}]}");
    const auto& chunk = records[1];
    // Position 0 means that the record starts with this text; it ends inside the second cluster so
    // that the rest can be checked piece by piece.
    EXPECT_EQ(chunk.find("addFeaturesChunk \"T\" FeaturesChunk{isNull=F,chunkNumber=1,features=[Feature{isNull=F,id=0,"
                         "mz=400,reservedDouble=null,rt=60,intensity=1000,mobility=null,featureType=\"ChargeState\","
                         "reservedFloat=null,area=null,reservedDouble2=null,charge=2,intensityType=\"maxIntensity\","
                         "subFeatures=[Feature{isNull=F,id=100,mz=400,reservedDouble=null,rt=60,intensity=500,"
                         "mobility=null,featureType=\"AverageRTPeak\",reservedFloat=null,area=null,"
                         "reservedDouble2=null,charge=null,intensityType=\"maxIntensity\",subFeatures=[],"
                         "annotation={isNull=T,value=\"\"},reservedPair={isNull=T,first=null,second=null},"
                         "ranges={isNull=F,mzRange={isNull=F,first=399.99,second=400.01},rtRange={isNull=F,first=59,"
                         "second=61},reservedRange={isNull=T,first=0,second=0},mobilityRange={isNull=T,first=0,"
                         "second=0}}},Feature{isNull=F,id=101,mz=400.5,"),
              0u)
        << chunk;
    // The main cluster of each feature, and only it, is marked; the feature itself has no mark.
    EXPECT_EQ(occurrences(chunk, "annotation={isNull=F,value=\"M\"}"), 2u);
    // For feature 0 the main cluster is the second one, id 101. The first one, id 100, has a null
    // annotation in the text above.
    EXPECT_EQ(occurrences(chunk,
                          "id=101,mz=400.5,reservedDouble=null,rt=60,intensity=500,mobility=null,"
                          "featureType=\"AverageRTPeak\",reservedFloat=null,area=null,reservedDouble2=null,"
                          "charge=null,intensityType=\"maxIntensity\",subFeatures=[],annotation={isNull=F,"
                          "value=\"M\"}"),
              1u);
    // Two features with two clusters each make 2 + 4 = 6 encoded entries, and each of them has
    // this field.
    EXPECT_EQ(occurrences(chunk, "reservedRange={isNull=T,first=0,second=0}"), 6u);
    EXPECT_EQ(occurrences(chunk, "mobility=null"), 6u);
    // Feature 0 and its clusters were seen with area=null, so the one area comes from the entries
    // of feature 1.
    EXPECT_EQ(occurrences(chunk, "area=5000"), 1u);
}

TEST(VantorFeaturesOutputService, MobilityFeaturesWithTheirClusters) {
    EXPECT_TRUE(runFeatures<TimsClusterTable>("T", std::vector{makeFeatureMap<TestMap4d>(2)}).empty());
    const auto records = services->servant.records();
    ASSERT_EQ(records.size(), 2u);
    const auto& chunk = records[1];
    // The comma keeps longer numbers that begin with 0.9 from being counted. All six entries,
    // features and clusters alike, carry the mobility.
    EXPECT_EQ(occurrences(chunk, "mobility=0.9,"), 6u);
    EXPECT_EQ(occurrences(chunk, "mobility=null"), 0u);
    // Feature 0 has mobility bounds, feature 1 none; clusters never carry them.
    EXPECT_EQ(occurrences(chunk, "mobilityRange={isNull=F,first=0.875,second=0.9375}"), 1u);
    // The other five of the six entries: feature 1 and the four clusters.
    EXPECT_EQ(occurrences(chunk, "mobilityRange={isNull=T,first=0,second=0}"), 5u);
}

// With a chunk size of 2, the item of three features gives chunks of 2 and 1, the item of two
// features gives 2 and an empty one. Both items count from 1.
TEST(VantorFeaturesOutputService, ChunksRestartForEachItem) {
    EXPECT_TRUE(
        runFeatures<LcmsClusterTable>("T", std::vector{makeFeatureMap<TestMap3d>(3), makeFeatureMap<TestMap3d>(2)}, 2)
            .empty());
    const auto chunks = featureChunks(services->servant.records());
    // Two items may run concurrently: compare as multisets.
    EXPECT_THAT(chunks, ::testing::UnorderedElementsAre(std::pair{1, 2u}, std::pair{2, 1u}, std::pair{1, 2u},
                                                        std::pair{2, 0u}));
}

TEST(VantorFeaturesOutputService, NumberBeyond32BitsEndsTheItem) {
    auto map = makeFeatureMap<TestMap3d>(1);
    // The spectrum number is 2^32, which would become 0 if it were simply cut to 32 bits.
    map->precursorAssignments = {{4294967296u, {0}}};
    const auto events = runFeatures<LcmsClusterTable>("T", std::vector{map});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].name, EndsWith("OutputFeaturesError"));
    EXPECT_EQ(events[0].detail, "MS/MS spectrum number 4294967296 does not fit the result service's 32-bit field");
    // Not even the assignments were sent: the numbers are checked before the first call of the
    // item.
    EXPECT_TRUE(services->servant.records().empty());
}

TEST(VantorFeaturesOutputService, HangingServiceTimesOut) {
    // The sink's references carry the short timeout; only the hanging call is held to it, the
    // lookup and the assignments get as long as a loaded machine needs.
    std::vector<nupf::CoreEvent> events;
    {
        const vexo::testing::OnlyThisCallTimesOut onlyTheHangingCall("addFeaturesChunk", std::chrono::seconds(2));
        // This setting outlives the run, so it is set back below, before later tests make their
        // calls.
        corba::setCallTimeout(std::chrono::seconds(2));
        // The task id tells the test servant which call to leave unanswered.
        events = runFeatures<LcmsClusterTable>("hang:addFeaturesChunk", std::vector{makeFeatureMap<TestMap3d>(3)});
        corba::setCallTimeout(std::chrono::seconds(60));
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].name, EndsWith("OutputFeaturesError"));
    // After a timeout on its own side the client can't tell whether the service carried out the
    // call, hence COMPLETED_MAYBE.
    EXPECT_EQ(events[0].detail,
              "CORBA::TIMEOUT(TIMEOUT_CallTimedOutOnClient, CORBA::COMPLETED_MAYBE) while calling addFeaturesChunk");
    EXPECT_TRUE(events[0].abortFlag);
    // The assignments (again, the same, when a slow answer had them sent twice), then the chunk
    // that hung.
    const auto records = services->servant.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.front().rfind("addAssignments ", 0), 0u);
    // Everything between the first and the last record must be a repetition of the assignments.
    // With exactly two records the loop has nothing to check.
    for (std::size_t i = 1; i + 1 < records.size(); ++i) EXPECT_EQ(records[i], records.front()) << i;
    EXPECT_EQ(records.back().rfind("addFeaturesChunk ", 0), 0u);
}

using zarn::testing::SpectrumBuilder;
using zarn::testing::TestCompound;

// The chunk number and the number of spectra of each addMsNChunk record.
std::vector<std::pair<int, std::size_t>> msnChunks(const std::vector<std::string>& records) {
    std::vector<std::pair<int, std::size_t>> chunks;
    for (const auto& line : records) {
        if (line.rfind("addMsNChunk ", 0) != 0) continue;
        const auto at = line.find("chunkNumber=") + 12;
        // The brace ties the count to encoded spectra, so the chunk's own type name and the
        // spectrumNumber fields are not counted.
        chunks.emplace_back(std::stoi(line.substr(at)), occurrences(line, "MsNSpectrum{"));
    }
    return chunks;
}

// The sink still holds an incomplete chunk when the run ends and sends it on destruction. The
// callback therefore sees the records without that chunk, while records read after this function
// returns include it.
std::vector<nupf::CoreEvent> runMsms(const std::string& taskId, const std::vector<std::shared_ptr<TestCompound>>& items,
                                     int chunkSize = 100, const std::function<void()>& whileAlive = {}) {
    services->servant.clearRecords();
    return zarn::testing::runSink<zarn::VantorMsmsOutput<TestCompound>, 1>(
        "MsmsVantorOutput", "OutputMsmsError", items,
        [&](nupf::ParameterSet& set) {
            // This sink has a switch of its own, which the helpers for the other sinks don't set.
            set.setParameterValue("MsmsVantorOutput.enable", true);
            set.setParameterValue("MsmsVantorOutput.taskId", taskId);
            set.setParameterValue("MsmsVantorOutput.chunkSize", chunkSize);
        },
        whileAlive);
}

// Precursor numbers run from 1 to count, one small spectrum each.
std::vector<std::shared_ptr<TestCompound>> spectra(std::size_t count) {
    std::vector<std::shared_ptr<TestCompound>> items;
    for (std::size_t i = 1; i <= count; ++i) items.push_back(zarn::testing::simpleSpectrum(i));
    return items;
}

// Chunks are filled across items, one spectrum per item, so 250 spectra leave 50 for destruction.
// Unlike the features sink, this one sends no empty last chunk: 200 spectra give exactly two
// chunks.
TEST(VantorMsmsOutputService, FullChunksWhileRunningTheRestAtDestruction) {
    const struct {
        std::size_t spectra;
        std::vector<std::pair<int, std::size_t>> whileRunning;
        std::vector<std::pair<int, std::size_t>> atTheEnd;
    } cases[] = {
        {250, {{1, 100}, {2, 100}}, {{1, 100}, {2, 100}, {3, 50}}},
        {200, {{1, 100}, {2, 100}}, {{1, 100}, {2, 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spectra);
        std::vector<std::pair<int, std::size_t>> whileRunning;
        // The callback copies the records while the sink is alive; the same query after the return
        // shows what destruction added.
        const auto events =
            runMsms("T", spectra(c.spectra), 100, [&] { whileRunning = msnChunks(services->servant.records()); });
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(whileRunning, c.whileRunning);
        EXPECT_EQ(msnChunks(services->servant.records()), c.atTheEnd);
    }
}

TEST(VantorMsmsOutputService, SpectrumEncoding) {
    SpectrumBuilder b;
    const auto main = b.peak(500.25, 100.0f);
    const auto second = b.peak(500.75, 50.0f);
    // Belongs to no component, so it must be sent as a separate basic peak next to the charge
    // state.
    b.peak(510.0, 30.0f);
    b.component(2, {main, second}, 0, 150.0f, true);
    // The second item has neither peaks nor components and is left out of the chunk without an
    // event.
    std::vector items{b.build(9, 2), SpectrumBuilder().build(0), zarn::testing::simpleSpectrum(4)};
    // An unlisted fragmentation mode, which must arrive as CID in the last check below.
    items[2]->precursorInfo.fragmentationMode = 5;
    // The default chunk size of 100 is not reached, so both spectra go out together at
    // destruction, as chunk number 1.
    EXPECT_TRUE(runMsms("T-\xc3\xbc", items).empty());
    const auto records = services->servant.records();
    ASSERT_EQ(records.size(), 1u);
    // The empty spectrum of precursor 0 is not sent; the other two are, in order.
    EXPECT_EQ(occurrences(records[0], "MsNSpectrum{"), 2u);
    EXPECT_EQ(
        records[0].find(
            "addMsNChunk \"T-\xc3\xbc\" MsNChunk{isNull=F,chunkNumber=1,spectra=[MsNSpectrum{isNull=F,peaks={isNull=F,"
            "features=[Feature{isNull=F,id=null,mz=500.25,reservedDouble=null,rt=0,intensity=150,mobility=null,"
            "featureType=\"ChargeState\",reservedFloat=null,area=null,reservedDouble2=null,charge=2,"
            "intensityType=\"sumIntensity\",subFeatures=[Feature{isNull=F,id=null,mz=500.25,reservedDouble=null,"
            "rt=0,intensity=100,mobility=null,featureType=\"BasicPeak\",reservedFloat=null,area=null,"
            "reservedDouble2=null,charge=null,intensityType=\"heightIntensity\",subFeatures=[],"
            "annotation={isNull=F,value=\"monoisotopic\"},"),
        0u)
        << records[0];
    // The following field is part of the search text, to match the annotation at its place within
    // the feature.
    EXPECT_EQ(occurrences(records[0], "annotation={isNull=F,value=\"deamidation\"},reservedPair={isNull=T"), 1u);
    EXPECT_EQ(occurrences(records[0],
                          "mz=510,reservedDouble=null,rt=0,intensity=30,mobility=null,"
                          "featureType=\"BasicPeak\""),
              1u);
    EXPECT_EQ(occurrences(records[0],
                          "isolation={isNull=F,first=500.25,second=1.5},reservedFloat=null,"
                          "collisionEnergy=35,fragmentationType=\"ETD\",charge=2,spectrumNumber=9}"),
              1u);
    EXPECT_EQ(occurrences(records[0], "fragmentationType=\"CID\",charge=2,spectrumNumber=4}"), 1u);
}

// The servant records a call and then fails it, so the records show the attempts, not the
// successes. With a chunk size of 1 the first spectrum already triggers a send. If the run stops
// there, the attempts are chunk 1 during the run and chunk 2 at destruction, the latter with the
// spectrum that was kept.
TEST(VantorMsmsOutputService, FailedSendKeepsTheChunkForTheNextNumber) {
    std::vector<std::string> whileRunning;
    const auto events =
        runMsms("transient:addMsNChunk", spectra(2), 1, [&] { whileRunning = services->servant.records(); });
    // Not an exact count, because the second spectrum may still be processed before the abort
    // takes effect and fail in the same way.
    ASSERT_GE(events.size(), 1u);
    EXPECT_THAT(events[0].name, EndsWith("OutputMsmsError"));
    EXPECT_EQ(events[0].detail, "CORBA::TRANSIENT(0x2, CORBA::COMPLETED_NO) while calling addMsNChunk");
    EXPECT_TRUE(events[0].abortFlag);
    ASSERT_FALSE(whileRunning.empty());
    EXPECT_EQ(msnChunks(whileRunning).front(), (std::pair{1, std::size_t{1}}));
    // Destruction tries once more with what is left, under the next number, and only logs the failure.
    const auto all = msnChunks(services->servant.records());
    // The last number equals the number of attempts, so a failed attempt uses up its number too
    // and none is given out twice.
    EXPECT_EQ(all.back().first, static_cast<int>(all.size()));
    // At least the spectrum of a failed send is still there; a second one may have joined it.
    EXPECT_GE(all.back().second, 1u);
}

// The records are read after the sink is gone, so the empty list also shows that the failed
// spectrum was not kept for the last chunk.
TEST(VantorMsmsOutputService, MissingMainPeakEndsTheItem) {
    SpectrumBuilder b;
    b.component(2, {b.peak(400.0, 10.0f)}, -1, 10.0f);
    const auto events = runMsms("T", {b.build(3)});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].detail, ::testing::StartsWith("Can't get main peak because it has not been designated."));
    EXPECT_TRUE(msnChunks(services->servant.records()).empty());
}

using zarn::testing::TestCalibrationResult;

// This sink takes two payloads per item, the acquisition and its calibration result, so they are
// passed as one tuple.
std::vector<nupf::CoreEvent> runCalibration(const std::string& taskId, std::shared_ptr<TestCalibrationResult> result) {
    services->servant.clearRecords();
    auto input = std::make_shared<io::MsInputInfo>();
    input->fileName = "/data/run.d/analysis.wmx";
    return zarn::testing::runSinkTuples<zarn::CalibrationResultOutput<TestCalibrationResult>, 0>(
        "CalibrationVantorOutput", "CalibrationResultError", std::vector{std::make_tuple(input, result)},
        [&](nupf::ParameterSet& set) { set.setParameterValue("CalibrationVantorOutput.taskId", taskId); });
}

TEST(CalibrationResultOutputService, OneCallPerAcquisition) {
    auto result = std::make_shared<TestCalibrationResult>();
    result->usedExistingCalibrationState = true;
    result->uuid = "0b7c-11";
    algorithm::CalibrationCharacteristicsLCMS failed;
    // With this error the LCMS part must be sent as null, while the lock mass part of the same
    // diagnostics is still filled in.
    failed.processingEvents = {algorithm::LcmsCalibrationError::NoReferenceMZLists};
    algorithm::LockMassDiagnostics lock;
    lock.setLockMass(0, 922.0098);
    // Measured at 12.5 seconds and 0.001 above the lock mass set before; the time comes back in
    // retentionTimesInSeconds.
    lock.addMeasurement(12.5, 922.0108);
    lock.setSuccessful(true);
    result->lcms = nupf_calibration::LcmsCalibrationDiagnostics{failed, lock};
    EXPECT_TRUE(runCalibration("T", result).empty());
    const auto records = services->servant.records();
    ASSERT_EQ(records.size(), 1u);
    // The overall result counts as successful here although the LCMS part carries an error.
    EXPECT_EQ(records[0].rfind("addCalibrationInformation \"T\" CalibrationResult{isNull=F,reservedFlag=F,"
                               "usedInstrumentCalibration=F,recalibrationRequested=F,usedExistingCalibrationState=T,"
                               "calibrationStateUuid=\"0b7c-11\",recalibrationSuccessful=T,"
                               "lcmsCalibration=LcmsCalibrationResult{isNull=T,",
                               0),
              0u)
        << records[0];
    EXPECT_EQ(occurrences(records[0],
                          "lockMassCalibrations=[LockmassCalibrationResult{isNull=F,percentFound=100,"
                          "lockMass=922.0098,deviations={isNull=F,retentionTimesInSeconds=[12.5],"),
              1u);
}

// The servant fails the call for this task id with an exception that reaches the client as
// CORBA::UNKNOWN. The text in the parentheses is left open, but the expression has to match the
// whole detail, including the name of the call.
TEST(CalibrationResultOutputService, FailedCallIsReported) {
    const auto events = runCalibration("undeclared", std::make_shared<TestCalibrationResult>());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].name, EndsWith("CalibrationResultError"));
    EXPECT_THAT(events[0].detail,
                ::testing::MatchesRegex("CORBA::UNKNOWN\\(.*\\) while calling addCalibrationInformation"));
}

}  // namespace
