// The result service client when the naming service accepts connections but never answers.

#include "vexo/testing/result_service_harness.hpp"

#include <vexo/corba/call_timeout.hpp>
#include <vexo/corba/corba_orb.hpp>
#include <vexo/corba/corba_services.hpp>
#include <vexo/vantor/processing/corvane/zarn/zarn_lcms_result_service_if.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// A listener that never replies makes the lookup run into the client's call timeout, set here to
// one second. The direct lookup must report that timeout and end well before the default limit,
// and the client factory must then reduce it to its own short message. The listener lives for the
// whole test, so both attempts meet silence and not a refused connection.
TEST(NamingServiceSilent, LookupTimesOut) {
    vexo::testing::SilentListener listener;
    CORBA::ORB_var previous = vexo::corba::exchangeOrb(
        vexo::testing::initClientOrb("corbaloc::127.0.0.1:" + std::to_string(listener.port()) + "/NameService"));
    vexo::corba::setCallTimeout(std::chrono::seconds(1));
    CORBA::ORB_var orb = vexo::corba::getOrb();
    const auto started = std::chrono::steady_clock::now();
    try {
        CORBA::Object_var o = vexo::corba::details::doGetObjectReference(orb, "sablo/ZarnLcmsResultService");
        // FAIL() records the failure and returns from the test without throwing, so the handler
        // below cannot swallow it.
        FAIL();
    } catch (const std::runtime_error& e) {
        // COMPLETED_MAYBE belongs to this case: after a timeout the client cannot know whether the
        // request was carried out.
        EXPECT_THAT(e.what(), ::testing::HasSubstr("CORBA::TIMEOUT [CORBA::TIMEOUT(TIMEOUT_CallTimedOutOnClient, "
                                                   "CORBA::COMPLETED_MAYBE)]"));
    }
    // A hang guard that still tells the 1 s timeout from the default of 60 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    try {
        vexo::vantor::processing::corvane::zarn::createZarnLcmsResultServiceClient();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error during service retrieval: sablo/ZarnLcmsResultService");
    }
}

}  // namespace
