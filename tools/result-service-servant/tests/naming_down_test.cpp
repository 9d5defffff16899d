// The result service client when nothing listens where the naming service should be.

#include "vexo/testing/result_service_harness.hpp"

#include <vexo/corba/corba_orb.hpp>
#include <vexo/corba/corba_services.hpp>
#include <vexo/vantor/processing/corvane/zarn/zarn_lcms_result_service_if.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// Both checks run against a loopback port without a listener and compare error text at two levels:
// the direct lookup must carry the CORBA detail or the naming hint, the client factory only the
// service name. failureOf turns the exception into a string and returns a marker when nothing is
// thrown, so an unexpected success fails the comparison.
std::string failureOf(const std::function<void()>& call) {
    try {
        // Only std::runtime_error is turned into text; an exception of another type leaves the
        // test body and gtest reports it as a failure.
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no failure>";
}

TEST(NamingServiceDown, LookupFailsWithTransient) {
    const int port = vexo::testing::freeLoopbackPort();
    // This has to come first: the factory called at the end takes no ORB argument, so it can meet
    // the dead port only through the exchanged ORB.
    CORBA::ORB_var previous = vexo::corba::exchangeOrb(
        vexo::testing::initClientOrb("corbaloc::127.0.0.1:" + std::to_string(port) + "/NameService"));
    CORBA::ORB_var orb = vexo::corba::getOrb();
    const auto text = failureOf(
        [&] { CORBA::Object_var o = vexo::corba::details::doGetObjectReference(orb, "sablo/ZarnLcmsResultService"); });
    // The first remote step is narrowing the root context, or the resolution when the ORB
    // trusts the reference's type.
    EXPECT_THAT(
        text, ::testing::AnyOf(::testing::MatchesRegex("CORBA::TRANSIENT \\[CORBA::TRANSIENT\\(TRANSIENT_[A-Za-z]+, "
                                                       "CORBA::COMPLETED_NO\\)\\] \\(Completed: No.*\\) while locating "
                                                       "'NameService'"),
                               ::testing::HasSubstr(" Unable to contact the naming service for service "
                                                    "'sablo/ZarnLcmsResultService'.\nMake sure the naming server is "
                                                    "running and that the ORB is configured correctly")));
    // The comparison is exact, so lower-level CORBA detail in the factory's message would fail it.
    EXPECT_EQ(failureOf([] { vexo::vantor::processing::corvane::zarn::createZarnLcmsResultServiceClient(); }),
              "Error during service retrieval: sablo/ZarnLcmsResultService");
}

}  // namespace
