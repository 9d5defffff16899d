// The ORB holder, the call timeout setting and the lookup's argument checks, without a
// naming service.

#include "vexo/corba/call_timeout.hpp"
#include "vexo/corba/corba_orb.hpp"
#include "vexo/corba/corba_services.hpp"
#include "vexo/corba/module_lifetime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace vexo::corba;
using ::testing::HasSubstr;

// Passes a minimal command line, with the null entry after the last argument that argv customarily
// ends in. The caller owns the returned reference.
CORBA::ORB_ptr initOrb() {
    int argc = 1;
    char program[] = "corbautils_tests";
    char* argv[] = {program, nullptr};
    return CORBA::ORB_init(argc, argv);
}

// Turns the outcome of a call into text that can be compared. A call that does not throw yields
// "<no failure>", which matches no expected message; exceptions not derived from
// std::runtime_error pass through and fail the test.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no failure>";
}

TEST(OrbHolder, EmptyUntilAnOrbIsStoredAndDestroyedOnRequest) {
    CORBA::ORB_var none = getOrb();
    EXPECT_TRUE(CORBA::is_nil(none));
    // With nothing stored there is nothing to destroy, which the call reports as false; the same
    // call returns true further down, once an ORB is held.
    EXPECT_FALSE(details::doDestroyOrb());

    CORBA::ORB_var previous = exchangeOrb(initOrb());
    EXPECT_TRUE(CORBA::is_nil(previous));
    CORBA::ORB_var held = getOrb();
    EXPECT_FALSE(CORBA::is_nil(held));

    EXPECT_TRUE(details::doDestroyOrb());
    CORBA::ORB_var after = getOrb();
    EXPECT_TRUE(CORBA::is_nil(after));
}

TEST(OrbHolder, ProcessThatStoredAnOrbExitsCleanly) {
    // The "threadsafe" style runs the child by starting the test program afresh instead of
    // continuing from a plain fork, so ORB state and threads of this process do not leak into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit runs the destructors of static objects while the ORB is still stored, so a crash
    // during that teardown would show up as a different exit status.
    EXPECT_EXIT(
        {
            CORBA::ORB_var previous = exchangeOrb(initOrb());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OrbHolder, ModuleOfTheExecutableIsNotPinned) { EXPECT_EQ(details::aquire_handle(), nullptr); }

TEST(CallTimeout, DefaultsToOneMinuteAndRefusesNegativeValues) {
    EXPECT_EQ(getCallTimeout(), std::chrono::seconds(60));
    // A negative value is stored as zero: -5 ms reads back as 0 ms.
    setCallTimeout(std::chrono::milliseconds(-5));
    EXPECT_EQ(getCallTimeout(), std::chrono::milliseconds(0));
    setCallTimeout(std::chrono::seconds(2));
    EXPECT_EQ(getCallTimeout(), std::chrono::seconds(2));
    applyCallTimeout(CORBA::Object::_nil());  // a nil reference is left alone
    // The setting outlives this test, so the one-minute default that the first check expects is
    // put back.
    setCallTimeout(std::chrono::seconds(60));
}

// The ORB is checked before the name: a nil ORB with an empty name reports the missing ORB. Empty
// and null names give the same message.
TEST(ObjectReference, ArgumentsAreCheckedBeforeAnyRemoteCall) {
    EXPECT_EQ(failureOf([] { CORBA::Object_var o = details::doGetObjectReference(CORBA::ORB::_nil(), ""); }),
              "No ORB provided");
    EXPECT_EQ(failureOf([] { CORBA::Object_var o = details::doGetObjectReference(CORBA::ORB::_nil(), "a/b"); }),
              "No ORB provided");
    CORBA::ORB_var orb = initOrb();
    EXPECT_EQ(failureOf([&] { CORBA::Object_var o = details::doGetObjectReference(orb, ""); }),
              "No service name provided");
    EXPECT_EQ(failureOf([&] { CORBA::Object_var o = details::doGetObjectReference(orb, nullptr); }),
              "No service name provided");
    // No "NameService" initial reference configured: omniORB reports it as NO_RESOURCES.
    EXPECT_THAT(failureOf([&] { CORBA::Object_var o = details::doGetObjectReference(orb, "a/b"); }),
                HasSubstr("NO_RESOURCES_InitialRefNotFound, CORBA::COMPLETED_NO)] (Completed: No, Minor code: 0x33, "
                          "Vendor code: 0x41540000) while locating 'NameService'"));
    // The variable only releases its reference when it goes out of scope; shutting the ORB down
    // needs this explicit call.
    orb->destroy();
}

TEST(ObjectReference, FailuresCarryTheThrowLocation) {
    try {
        CORBA::Object_var o = details::doGetObjectReference(CORBA::ORB::_nil(), "a");
        // Reached only when nothing was thrown; it records the failure and leaves the test.
        FAIL();
    } catch (const boost::exception& e) {
        EXPECT_NE(vexo::diag::getStackTrace(e), nullptr);
        EXPECT_NE(boost::get_error_info<boost::throw_function>(e), nullptr);
    }
}

}  // namespace
