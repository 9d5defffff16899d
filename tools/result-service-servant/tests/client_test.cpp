// The result service client against a real naming service and the test servant.

#include "vexo/testing/result_service_harness.hpp"

#include <vexo/corba/corba_orb.hpp>
#include <vexo/corba/corba_services.hpp>
#include <vexo/vantor/processing/corvane/zarn/impl/zarn_lcms_result_service_client_impl.hpp>
#include <vexo/vantor/processing/corvane/zarn/zarn_lcms_result_service_if.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace vexo::vantor::processing::corvane;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace features = common::features;
namespace calibration = common::calibration;

// Same path as the servant binds: context "sablo", then the object's name, both with an empty
// kind.
constexpr const char* kServiceName = "sablo/ZarnLcmsResultService";

// One naming service per test process: the ORB reads its "NameService" reference once.
struct Services {
    // Must stay declared before the servant: the servant is started with this naming service, and
    // members are destroyed in reverse order, so the servant goes first.
    vexo::testing::NamingServiceProcess naming;
    // Calls that hang last 20 seconds, well beyond the 2-second call timeout in
    // HangingServiceTimesOut.
    vexo::testing::ServantProcess servant{naming, 20};
};
Services* services = nullptr;

class HarnessEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        services = new Services;
        // Has to run before a test creates a client, because the clients use the process's shared
        // ORB. The ORB that was installed before comes back from the exchange and is released by
        // the _var.
        CORBA::ORB_var previous = vexo::corba::exchangeOrb(vexo::testing::initClientOrb(services->naming.corbaloc()));
    }
    void TearDown() override {
        delete services;
        services = nullptr;
    }
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the environment and deletes it; this pointer must not be deleted.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new HarnessEnvironment);

class ResultServiceClient : public ::testing::Test {
protected:
    // All tests share one servant process, so lines left by an earlier test would otherwise show
    // up in this one's expectations.
    void SetUp() override { services->servant.clearRecords(); }
    std::vector<std::string> records() const { return services->servant.records(); }
};

// Returns the text of a std::runtime_error, or a marker that no expected message equals, so a call
// that wrongly succeeds fails the comparison. Exceptions of other types pass through and fail the
// test in GoogleTest.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no failure>";
}

// Sets both enumerations, since a feature without a type is refused before sending (see
// InvalidValueIsRefusedBeforeSending). Charge, area, ranges and annotation stay unset and appear
// as null in the records. 61.5 is exact in a float, so it is recorded without rounding digits.
features::Feature peak(double mz, std::int32_t id) {
    features::Feature f;
    f.id = id;
    f.mz = mz;
    f.rt = 61.5f;
    f.intensity = 1000;
    f.featureType = features::FeatureType::basicPeak();
    f.intensityType = features::IntensityType::maxIntensity();
    return f;
}

TEST_F(ResultServiceClient, TaskIdArrivesUnchanged) {
    auto client = zarn::createZarnLcmsResultServiceClient();
    client->announceResult(L"T-\u00fc-\xd83d\xde00");  // U+1F600 as a surrogate pair
    EXPECT_THAT(records(), ElementsAre("announceResult \"T-\xc3\xbc-\xf0\x9f\x98\x80\""));
}

TEST_F(ResultServiceClient, FeatureEncoding) {
    features::Feature feature = peak(500.5, 0);
    feature.featureType = features::FeatureType::averageRtPeak();
    // An id and a charge of 0 are real values and must arrive as 0, whereas the nested features
    // leave the charge unset and must arrive with null.
    feature.charge = 0;
    feature.area = 12.5;
    // Two of the four ranges are given, so the record shows how missing ranges look inside a
    // present set.
    feature.ranges = features::FeatureRanges{features::DoublePair{500.4, 500.6}, features::DoublePair{60, 63},
                                             std::nullopt, std::nullopt};
    features::Feature cluster = peak(500.5, 7);
    cluster.annotation = L"M";
    cluster.subFeatures = {peak(500.5, 70)};
    // Nests three levels, ids 0, 7 and 70, so the encoding of sub-features is checked beyond the
    // first level.
    feature.subFeatures = {cluster};
    zarn::FeaturesChunk chunk;
    chunk.chunkNumber = 1;
    chunk.features = {feature};
    zarn::FeaturesChunk empty;
    empty.chunkNumber = 2;

    auto client = zarn::createZarnLcmsResultServiceClient();
    client->addFeaturesChunk(L"T", chunk);
    client->addFeaturesChunk(L"T", empty);
    const auto lines = records();
    ASSERT_EQ(lines.size(), 2u);
    // When a feature has no ranges at all, only the outer structure is marked isNull=T; the four
    // inner ranges keep isNull=F with zeros. In the outer feature of lines[0] it is the other way
    // round: the set is present and each missing range carries its own isNull=T.
    const std::string innermost =
        "Feature{isNull=F,id=70,mz=500.5,reservedDouble=null,rt=61.5,intensity=1000,mobility=null,"
        "featureType=\"BasicPeak\",reservedFloat=null,area=null,reservedDouble2=null,charge=null,"
        "intensityType=\"maxIntensity\",subFeatures=[],annotation={isNull=T,value=\"\"},"
        "reservedPair={isNull=T,first=null,second=null},ranges={isNull=T,mzRange={isNull=F,first=0,second=0},"
        "rtRange={isNull=F,first=0,second=0},reservedRange={isNull=F,first=0,second=0},"
        "mobilityRange={isNull=F,first=0,second=0}}}";
    EXPECT_EQ(lines[0],
              "addFeaturesChunk \"T\" FeaturesChunk{isNull=F,chunkNumber=1,features=[Feature{isNull=F,id=0,mz=500.5,"
              "reservedDouble=null,rt=61.5,intensity=1000,mobility=null,featureType=\"AverageRTPeak\","
              "reservedFloat=null,area=12.5,reservedDouble2=null,charge=0,intensityType=\"maxIntensity\","
              "subFeatures=[Feature{isNull=F,id=7,mz=500.5,reservedDouble=null,rt=61.5,intensity=1000,"
              "mobility=null,featureType=\"BasicPeak\",reservedFloat=null,area=null,reservedDouble2=null,"
              "charge=null,intensityType=\"maxIntensity\",subFeatures=[" +
                  innermost +
                  "],annotation={isNull=F,value=\"M\"},reservedPair={isNull=T,first=null,second=null},"
                  "ranges={isNull=T,mzRange={isNull=F,first=0,second=0},rtRange={isNull=F,first=0,second=0},"
                  "reservedRange={isNull=F,first=0,second=0},mobilityRange={isNull=F,first=0,second=0}}}],"
                  "annotation={isNull=T,value=\"\"},reservedPair={isNull=T,first=null,second=null},"
                  "ranges={isNull=F,mzRange={isNull=F,first=500.4,second=500.6},rtRange={isNull=F,first=60,"
                  "second=63},reservedRange={isNull=T,first=0,second=0},mobilityRange={isNull=T,first=0,"
                  "second=0}}}]}");
    // A chunk without features is still sent, as a non-null chunk with an empty list.
    EXPECT_EQ(lines[1], "addFeaturesChunk \"T\" FeaturesChunk{isNull=F,chunkNumber=2,features=[]}");
}

TEST_F(ResultServiceClient, SpectraAssignmentsAndCalibration) {
    zarn::MsNSpectrum spectrum;
    features::Feature chargeState;
    chargeState.mz = 622.5;
    chargeState.intensity = 50;
    chargeState.charge = 2;
    chargeState.featureType = features::FeatureType::chargeState();
    chargeState.intensityType = features::IntensityType::sumIntensity();
    // The peak list is optional. This spectrum has one and the bare spectrum below has none, which
    // must arrive as isNull=T and not just as an empty list.
    spectrum.peaks = std::vector<features::Feature>{chargeState};
    spectrum.isolation = {622.5, 1.5};
    spectrum.collisionEnergy = 35;
    spectrum.fragmentationType = features::FragmentationType::etd();
    spectrum.spectrumNumber = 9;
    // Only the fragmentation type is set, which leaves the other fields at their defaults for the
    // second half of the checks.
    zarn::MsNSpectrum bare;
    bare.fragmentationType = features::FragmentationType::cid();
    zarn::MsNChunk chunk{3, {spectrum, bare}};

    zarn::LcmsAssignments assignments;
    // Feature 2 is assigned to spectra 4 and 9; feature 5 has no spectra and must still arrive,
    // with an empty list.
    assignments.assignments = {{2, {4, 9}}, {5, {}}};

    calibration::CalibrationResult result;
    result.recalibrationRequested = true;
    result.calibrationStateUuid = L"0b7c";
    // One lock mass with a single time and a NaN deviation. Because the comparison is on text, the
    // NaN can be checked as "nan", although it would never compare equal as a number.
    result.lockMassCalibrations = {{25, 922.0098, calibration::LockmassDeviations{{10.5f}, {NAN}}}};

    auto client = zarn::createZarnLcmsResultServiceClient();
    client->addMsNChunk(L"T", chunk);
    client->addAssignments(L"T", assignments);
    client->addCalibrationInformation(L"T", result);
    const auto lines = records();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], StartsWith("addMsNChunk \"T\" MsNChunk{isNull=F,chunkNumber=3,spectra=[MsNSpectrum{isNull=F,"
                                     "peaks={isNull=F,features=[Feature{isNull=F,id=null,mz=622.5,"));
    // Matched in pieces because the peak's full text is already covered by FeatureEncoding; this
    // part holds the fields that belong to the spectrum itself.
    EXPECT_THAT(lines[0], HasSubstr("reservedPair={isNull=T,first=null,second=null},isolation={isNull=F,first=622.5,"
                                    "second=1.5},reservedFloat=null,collisionEnergy=35,fragmentationType=\"ETD\","
                                    "charge=0,spectrumNumber=9}"));
    EXPECT_THAT(lines[0], HasSubstr("MsNSpectrum{isNull=F,peaks={isNull=T,features=[]}"));
    // The closing "}]}" ends the spectrum, the list and the chunk, so this must be the last
    // spectrum. The unset charge arrives as 0 but the unset spectrum number as null.
    EXPECT_THAT(lines[0], HasSubstr("fragmentationType=\"CID\",charge=0,spectrumNumber=null}]}"));
    EXPECT_EQ(lines[1],
              "addAssignments \"T\" LcmsAssignments{isNull=F,assignments=[FeatureAssignment{isNull=F,"
              "featureId=2,msmsSpectra=[4,9]},FeatureAssignment{isNull=F,featureId=5,msmsSpectra=[]}]}");
    // The calibrations that were not set arrive as structures marked isNull=T whose fields hold
    // empty or zero values, while the lock mass list holds the one entry given.
    EXPECT_EQ(lines[2],
              "addCalibrationInformation \"T\" CalibrationResult{isNull=F,reservedFlag=F,usedInstrumentCalibration=F,"
              "recalibrationRequested=T,usedExistingCalibrationState=F,calibrationStateUuid=\"0b7c\","
              "recalibrationSuccessful=F,lcmsCalibration=LcmsCalibrationResult{isNull=T,reservedText=\"\","
              "failureReasons=\"\",standardDeviationPpm=0,standardDeviationDa=0,calibrantRtRange={isNull=F,first=0,"
              "second=0},bestReferenceListIndex=0,calibrationModel=\"\",successfulCalibration=F,"
              "calibrationFunction=[],calibrants=[]},mobilityCalibration=MobilityCalibrationResult{isNull=T,"
              "reservedText=\"\",failureReasons=\"\",standardDeviation=0,calibrantRtRange={isNull=F,first=0,"
              "second=0},bestReferenceListIndex=0,calibrationModel=\"\",successfulCalibration=F,calibrants=[]},"
              "lockMassCalibrations=[LockmassCalibrationResult{isNull=F,percentFound=25,lockMass=922.0098,"
              "deviations={isNull=F,retentionTimesInSeconds=[10.5],massDeviationsInDa=[nan]}}]}");
}

TEST_F(ResultServiceClient, FailuresReportedByTheService) {
    auto client = zarn::createZarnLcmsResultServiceClient();
    try {
        client->announceResult(L"vantor-exception");
        // Reached only if the call returned normally.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Task refused: \xc3\xbc");
        // A cross-cast: the thrown object derives from both std::runtime_error and
        // boost::exception, and the details sent by the service hang on the latter.
        const auto* boostError = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(boostError, nullptr);
        const auto* message = boost::get_error_info<vexo::sys::VantorMessageInfo>(*boostError);
        const auto* source = boost::get_error_info<vexo::sys::VantorSourceInfo>(*boostError);
        const auto* trace = boost::get_error_info<vexo::sys::VantorStackTraceInfo>(*boostError);
        // Stops the test here if a detail is missing, since the lines below dereference all three
        // pointers.
        ASSERT_TRUE(message && source && trace);
        EXPECT_EQ(*message, L"Task refused: \u00fc");
        EXPECT_EQ(*source, L"result-service-servant");
        EXPECT_EQ(*trace, L"");
    }
    // The minor code and the completion status are left open in the pattern; only the exception's
    // kind and the operation's name are fixed.
    EXPECT_THAT(failureOf([&] { client->addAssignments(L"undeclared", {}); }),
                ::testing::MatchesRegex("CORBA::UNKNOWN\\([A-Za-z_0-9]+, CORBA::COMPLETED_[A-Z]+\\) while calling "
                                        "addAssignments"));
    // Minor code 2 and COMPLETED_NO are the values the servant throws; the client prints the minor
    // code in hexadecimal.
    EXPECT_EQ(failureOf([&] { client->addMsNChunk(L"transient", {}); }),
              "CORBA::TRANSIENT(0x2, CORBA::COMPLETED_NO) while calling addMsNChunk");
    // The client stays usable after each failure.
    client->announceResult(L"T");
    // The servant records failing calls too, so the list holds earlier lines and only the last one
    // belongs to this call.
    EXPECT_EQ(records().back(), "announceResult \"T\"");
}

TEST_F(ResultServiceClient, HangingServiceTimesOut) {
    // The client's references carry the short timeout; only the hanging call is held to it, the
    // lookup and the call that answers get as long as a loaded machine needs.
    const vexo::testing::OnlyThisCallTimesOut onlyTheHangingCall("addFeaturesChunk", std::chrono::seconds(2));
    // The client must be created between the two setCallTimeout calls: it keeps the 2 seconds in
    // force at its creation, and the later 60 seconds do not change that.
    vexo::corba::setCallTimeout(std::chrono::seconds(2));
    auto client = zarn::createZarnLcmsResultServiceClient();
    vexo::corba::setCallTimeout(std::chrono::seconds(60));
    // The task id names addFeaturesChunk, so the servant answers addAssignments at once. This
    // shows that the client works before the call that hangs.
    client->addAssignments(L"hang:addFeaturesChunk", {});
    // The servant sleeps 20 seconds, the client gives up after 2 and cannot know whether the call
    // was carried out, hence COMPLETED_MAYBE. The servant wrote its line before sleeping, so its
    // late wake-up adds nothing to the records of a later test.
    EXPECT_EQ(failureOf([&] { client->addFeaturesChunk(L"hang:addFeaturesChunk", {}); }),
              "CORBA::TIMEOUT(TIMEOUT_CallTimedOutOnClient, CORBA::COMPLETED_MAYBE) while calling addFeaturesChunk");
}

TEST_F(ResultServiceClient, InvalidValueIsRefusedBeforeSending) {
    auto client = zarn::createZarnLcmsResultServiceClient();
    zarn::FeaturesChunk chunk;
    // The second feature is default-constructed and has no feature type; the valid one before it
    // must not be sent on its own.
    chunk.features = {peak(100, 1), features::Feature{}};
    EXPECT_EQ(failureOf([&] { client->addFeaturesChunk(L"T", chunk); }),
              " is out of bounds for enumeration vexo::vantor::processing::corvane::common::features::FeatureType");
    EXPECT_TRUE(records().empty());
    // With the invalid feature removed, the same chunk goes through the same client, so the
    // refusal left neither of them unusable.
    chunk.features.pop_back();
    client->addFeaturesChunk(L"T", chunk);
    EXPECT_EQ(records().size(), 1u);
}

// Rebinds the service name for one test and restores the servant's binding afterwards.
class NamingBindings : public ResultServiceClient {
protected:
    // Keeps the servant's reference before a test changes the binding, since TearDown can restore
    // it only from here. The base SetUp has to be called by hand because this one overrides it.
    void SetUp() override {
        ResultServiceClient::SetUp();
        orb_ = vexo::corba::getOrb();
        root_ = vexo::corba::details::doGetNamingContext(orb_);
        name_ = root_->to_name(kServiceName);
        service_ = root_->resolve(name_);
    }
    // rebind works whether the test replaced the binding or removed it. Without this step the
    // later tests would not find the servant.
    void TearDown() override { root_->rebind(name_, service_); }

    // Looks the service up directly to see the precise reason. Creating the client reports the
    // same general message for each of the three causes tested below. A reference obtained without
    // failure belongs to the caller and is released.
    std::string lookupFailure() {
        return failureOf([&] {
            auto ref = vexo::corba::getService<zarn::corba::ZarnLcmsResultService>(orb_, kServiceName);
            CORBA::release(ref);
        });
    }

    CORBA::ORB_var orb_;
    CosNaming::NamingContextExt_var root_;
    CosNaming::Name_var name_;
    CORBA::Object_var service_;
};

TEST_F(NamingBindings, NameBoundToNil) {
    // The name exists here but holds a nil reference, so the lookup itself succeeds and the client
    // has to notice the nil.
    root_->rebind(name_, CORBA::Object::_nil());
    EXPECT_EQ(lookupFailure(), "sablo/ZarnLcmsResultService not found");
    EXPECT_EQ(failureOf([] { zarn::createZarnLcmsResultServiceClient(); }),
              "Error during service retrieval: sablo/ZarnLcmsResultService");
}

TEST_F(NamingBindings, NameBoundToAnotherInterface) {
    // Binds the root context as an ordinary object, with rebind and not rebind_context. It is a
    // live object of another interface, so narrowing fails, and TearDown's rebind can still
    // replace it, which it could not do with a binding of context type.
    root_->rebind(name_, root_.in());
    EXPECT_EQ(lookupFailure(),
              "'sablo/ZarnLcmsResultService' is not of expected type "
              "vexo::vantor::processing::corvane::zarn::corba::ZarnLcmsResultService");
    EXPECT_EQ(failureOf([] { zarn::createZarnLcmsResultServiceClient(); }),
              "Error during service retrieval: sablo/ZarnLcmsResultService");
}

TEST_F(NamingBindings, NameNotBound) {
    // Removes only the last part of the name; the "sablo" context stays, so TearDown can bind the
    // service in it again.
    root_->unbind(name_);
    EXPECT_EQ(lookupFailure(),
              "CORBA::NotFound [User exception: IDL:omg.org/CosNaming/NamingContext/NotFound:1.0]: "
              "NamingContext not found for service 'sablo/ZarnLcmsResultService'");
    EXPECT_EQ(failureOf([] { zarn::createZarnLcmsResultServiceClient(); }),
              "Error during service retrieval: sablo/ZarnLcmsResultService");
}

}  // namespace
