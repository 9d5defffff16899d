// Freed heap blocks that another thread made leave the resident set once a stage has counted
// enough of them.
#include "vexo/sys/heap_pages.hpp"

#include "vexo/testing/child_process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

long residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE) / (1L << 20);
}

TEST(FreedHeapPages, BlocksOfAnotherThreadGoBackStepByStep) {
    if (vexo::testing::kAddressSanitizer) GTEST_SKIP() << "the address sanitizer replaces glibc's allocator";
    if (vexo::testing::kThreadSanitizer) GTEST_SKIP() << "the thread sanitizer replaces glibc's allocator";
    constexpr std::size_t kBlock = 4096;
    constexpr std::size_t kBlocks = 48000;  // about 190 MB
    constexpr std::size_t kStep = std::size_t{16} << 20;
    const auto result = vexo::testing::runInChild(
        [&](std::string& text) {
            std::vector<char*> blocks(kBlocks);
            // made on a thread of their own: they lie in that thread's arena, not in this one's
            std::thread([&] {
                for (auto& b : blocks) {
                    b = static_cast<char*>(std::malloc(kBlock));
                    std::memset(b, 1, kBlock);
                }
            }).join();
            const long before = residentMegabytes();
            vexo::sys::FreedHeapPages freed(kStep);
            std::size_t counted = 0;
            long lowest = before;
            for (std::size_t i = 0; i < kBlocks; ++i) {
                // one block kept per megabyte: the arena cannot simply shrink from its end
                if (i % 256 == 255) continue;
                std::free(blocks[i]);
                counted += kBlock;
                if (freed.add(kBlock) && counted >= kBlocks * kBlock / 2 && lowest == before) {
                    lowest = residentMegabytes();  // half-way: what was handed back so far
                }
            }
            const long after = residentMegabytes();
            text = std::to_string(before) + " " + std::to_string(lowest) + " " + std::to_string(after) + " " +
                   std::to_string(freed.returns());
            return 0;
        },
        {});
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.status, 0) << result.text;
    long before = 0, half = 0, after = 0;
    std::size_t returns = 0;
    std::istringstream(result.text) >> before >> half >> after >> returns;
    // 187 MB freed in 16 MB steps: 11 returns, the last whole step's pages are gone
    EXPECT_EQ(returns, (kBlocks - kBlocks / 256) * kBlock / kStep) << result.text;
    EXPECT_GE(before - half, 60) << "resident MB before, half-way, after, returns: " << result.text;
    EXPECT_GE(before - after, 150) << "resident MB before, half-way, after, returns: " << result.text;
}

}  // namespace
