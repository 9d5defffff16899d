// A once whose callable throws runs it again on the next call, where std::call_once over a
// pthread_once that is not reset on unwinding waits for ever; concurrent calls run it once.
#include "vexo/diag/once.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(Once, AThrowingCallIsTriedAgainAndASucceedingOneIsNot) {
    vexo::diag::Once once;
    int runs = 0;
    EXPECT_THROW(once.call([&] {
        ++runs;
        throw std::runtime_error("load failed");
    }),
                 std::runtime_error);
    once.call([&] { ++runs; });
    once.call([&] { ++runs; });
    EXPECT_EQ(runs, 2);
}

TEST(Once, ConcurrentCallsRunItOnceAndSeeItsResult) {
    vexo::diag::Once once;
    std::atomic<int> runs{0};
    int value = 0;
    std::atomic<int> seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            once.call([&] {
                ++runs;
                value = 42;
            });
            if (value == 42) ++seen;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(seen.load(), 8);
}

}  // namespace
