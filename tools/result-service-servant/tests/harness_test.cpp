// The harness's own process handling.

#include "vexo/testing/result_service_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(ChildProcess, AProcessThatEndedIsReapedAndItsPidForgotten) {
    vexo::testing::ChildProcess child({"/bin/sh", "-c", "exit 3"}, false);
    EXPECT_GT(child.pid(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard
    while (child.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(child.running());
    // Its pid may already belong to another process: stop() must have nothing left to kill.
    EXPECT_EQ(child.pid(), -1);
    child.stop();
}

TEST(ChildProcess, ARunningProcessIsStoppedByItsPid) {
    vexo::testing::ChildProcess child({"/bin/sleep", "30"}, false);
    EXPECT_TRUE(child.running());
    child.stop();
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.pid(), -1);
}

}  // namespace
