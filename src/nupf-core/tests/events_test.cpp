/*
 * Pins down the exact texts of events and policies, and how an event gets its time stamp and
 * dotted path. The printed date depends on the time zone, so the test that compares it runs in a
 * fixture that sets UTC. The others need no such setup.
 */
#include "vexo/nupf/core/events.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

using namespace vexo::nupf;

namespace {
template <class T>
std::string text(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

class UtcZone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        hadTz = tz != nullptr;
        // Copied into a string because the setenv below may invalidate the pointer from getenv.
        if (hadTz) oldTz = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz) {
            setenv("TZ", oldTz.c_str(), 1);
        } else {
            // An unset TZ differs from an empty one, so it is removed again instead of being set
            // to an empty text.
            unsetenv("TZ");
        }
        tzset();
    }
    bool hadTz = false;
    std::string oldTz;
};
}  // namespace

TEST(ProcessingEvent, WhatTextWithAndWithoutDetail) {
    ProcessingEvent plain("FileDoesntExist", "");
    EXPECT_STREQ(plain.what(), "A NuPF-compatible algorithm produced an unhandled event 'FileDoesntExist'.");
    ProcessingEvent detailed("DataCorrupt", "frame 7");
    EXPECT_STREQ(detailed.what(), "A NuPF-compatible algorithm produced an unhandled event 'DataCorrupt'(frame 7).");
    EXPECT_EQ(detailed.name, "DataCorrupt");
    EXPECT_EQ(detailed.detail, "frame 7");
}

TEST_F(UtcZone, CoreEventText) {
    CoreEvent uninitialized;
    EXPECT_EQ(text(uninitialized), "[@Thu Jan  1 00:00:00 1970] <Uninitialized CoreEvent>");
    EXPECT_FALSE(uninitialized.abortFlag);
    CoreEvent event("W.N.E", "");
    // Ten million ticks make a second, so this is 1,500,000,000 s after 1970 plus one tick less
    // than a full second, and the printed second must not move up.
    event.time = 15'000'000'000'000'000LL + 9'999'999;  // rounds toward zero
    EXPECT_EQ(text(event), "[@Fri Jul 14 02:40:00 2017] W.N.E");
    event.detail = "why";
    EXPECT_EQ(text(event), "[@Fri Jul 14 02:40:00 2017] W.N.E (why)");
}

TEST(CoreEvent, StampedNowAndPathPrefixes) {
    // Two clock readings bracket the construction, so no fixed time is needed.
    const auto before = currentTicks();
    CoreEvent event("", "d");
    EXPECT_GE(event.time, before);
    EXPECT_LE(event.time, currentTicks());
    // The first prefix meets an empty name and must add no dot; later ones do, giving "W.N" and
    // then "Top.W.N".
    event.prependPath("N");
    EXPECT_EQ(event.name, "N");
    event.prependPath("W");
    event.prependPath("Top");
    EXPECT_EQ(event.name, "Top.W.N");
    event.setName("alias");
    EXPECT_EQ(event.name, "alias");
}

TEST(EventPolicy, TextForms) {
    EXPECT_EQ(text(EventPolicy::Continue), "Continue");
    EXPECT_EQ(text(EventPolicy::AbortWorkflow), "AbortWorkflow");
    EXPECT_EQ(text(EventPolicy::SuppressOutput), "SuppressOutput");
    // Neither value is a policy, so printing must throw; ADD_FAILURE is reached only when it does
    // not, and names the value.
    for (int bad : {0, 4}) {
        try {
            text(static_cast<EventPolicy>(bad));
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unknown policy.");
        }
    }
}
