// Block growth, the allocation window, aligned bump allocation, records and freeing.

#include "vexo/algorithm/cluster-deisotoping/memory_pool.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

using vexo::algorithm::lcms_cluster_deisotoping::MemoryPool;

// Drives the block pool through alloc, write and free and reads the effect from the block behind a
// pointer: its capacity, used bytes, live allocations and window flag. Writers reserve an upper
// bound first and keep just what they wrote. Memory goes back by whole blocks once their last
// allocation is freed, so many tests watch the block count. The expected distances and sizes
// follow from the order of the calls, so inserting an allocation shifts the later numbers.
constexpr std::uint64_t kInitial = 1'000'000;
constexpr std::uint64_t kMax = 100'000'000;

/// Reserves `reserve` bytes and writes `written` of them, or throws.
struct TestWriter {
    // written must not exceed reserve, or memset would run past the reserved bytes.
    std::uint64_t reserve;
    std::uint64_t written;
    bool fail = false;
    // Mutable because write is const; it lets a test see whether the pool called the writer at
    // all.
    mutable int calls = 0;
    std::uint64_t size() const { return reserve; }
    std::uint64_t write(void* at) const {
        ++calls;
        if (fail) throw std::runtime_error("writer failed");
        std::memset(at, 0xab, static_cast<std::size_t>(written));
        return written;
    }
};

std::ptrdiff_t distance(const void* a, const void* b) {
    // Subtracting char pointers gives bytes, which has a meaning just for two addresses in the
    // same block.
    return static_cast<const char*>(b) - static_cast<const char*>(a);
}

TEST(MemoryPool, BlocksDoubleUpToTheMaximumPlusTheRequest) {
    MemoryPool pool(kInitial, kMax);
    const std::uint64_t expectedData[] = {1'000'000,  2'000'000,  4'000'000,   8'000'000,  16'000'000,
                                          32'000'000, 64'000'000, 100'000'000, 100'000'000};
    for (std::uint64_t data : expectedData) {
        // With every block released the window is empty, so each request makes a block.
        void* p = pool.alloc(100);
        // The request is added on top of the block size, so a new block holds it however large it
        // is.
        ASSERT_EQ(pool.blockOf(p)->capacity, data + 100);
        // Already the size for the next block: after 64,000,000 doubling would give 128,000,000,
        // and the maximum cuts it to 100,000,000.
        EXPECT_EQ(pool.blockSize(), std::min(kMax, 2 * data));
        pool.free(p);
        EXPECT_EQ(pool.blockCount(), 0u);
    }
    EXPECT_EQ(pool.blockSize(), kMax);
}

TEST(MemoryPool, EmptyRequestsGiveNullAndNoBlock) {
    MemoryPool pool(kInitial, kMax);
    EXPECT_EQ(pool.alloc(0), nullptr);
    TestWriter empty{0, 0};
    EXPECT_EQ(pool.write(empty), nullptr);
    // A reserved size of 0 ends the call before the writer runs.
    EXPECT_EQ(empty.calls, 0);
    EXPECT_EQ(pool.blockCount(), 0u);
    pool.free(nullptr);
}

TEST(MemoryPool, AllocationsStartAlignedEvenAfterShortWrites) {
    MemoryPool pool(kInitial, kMax);
    void* a = pool.alloc(10);
    void* b = pool.alloc(10);
    // 10 bytes end at offset 10 and the next start is rounded up to 16, which presumes a
    // max_align_t alignment of 16.
    EXPECT_EQ(distance(a, b), 16);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % alignof(std::max_align_t), 0u);
    TestWriter shortWriter{100, 30};
    void* r = pool.write(shortWriter);
    EXPECT_EQ(distance(b, r), 16);
    void* c = pool.alloc(8);
    EXPECT_EQ(distance(r, c), 32);  // 30 bytes kept, the next start rounded up
    // Padding is counted when the next allocation starts, so the last 8 bytes stand unrounded: 16
    // + 16 + 32 + 8 = 72.
    EXPECT_EQ(pool.blockOf(c)->used, 16u + 16u + 32u + 8u);
    EXPECT_EQ(pool.blockOf(c)->live, 4u);
}

TEST(MemoryPool, AFailingWriterLeavesNothingBehind) {
    MemoryPool pool(kInitial, kMax);
    void* a = pool.alloc(16);
    TestWriter failing{200, 0, true};
    EXPECT_THROW(pool.write(failing), std::runtime_error);
    // The 200 reserved bytes and the allocation count are both taken back, so the next allocation
    // starts directly behind the first at 16.
    EXPECT_EQ(pool.blockOf(a)->live, 1u);
    EXPECT_EQ(pool.blockOf(a)->used, 16u);
    void* b = pool.alloc(16);
    EXPECT_EQ(distance(a, b), 16);
}

TEST(MemoryPool, ReleasingTheNewestBlockMakesThePreviousCurrent) {
    MemoryPool pool(kInitial, kMax);
    void* small = pool.alloc(10);
    void* big = pool.alloc(1'500'000);  // does not fit the first block: a second one
    EXPECT_EQ(pool.blockCount(), 2u);
    pool.free(big);
    EXPECT_EQ(pool.blockCount(), 1u);
    void* next = pool.alloc(10);
    // The first block still had room, and after the newest block is gone the pool continues there,
    // right behind the small allocation.
    EXPECT_EQ(distance(small, next), 16);
    void* again = pool.alloc(1'500'000);
    EXPECT_EQ(pool.blockCount(), 2u);
    EXPECT_EQ(pool.blockOf(again)->capacity, 4'000'000u + 1'500'000u);  // blockSize kept doubling
}

TEST(MemoryPool, ABlockOutsideTheWindowIsReleasedWhenItsLastAllocationGoes) {
    MemoryPool pool(10'000, kMax);
    void* first = pool.alloc(10'000);
    void* second = pool.alloc(20'000);
    void* third = pool.alloc(40'000);
    // Blocks hold 20,000, 40,000, 80,000 and 160,000 bytes. What remains in one is too little for
    // the next request, 10,000 against 20,000 for instance, so all four calls open a block and the
    // window keeps the newest three.
    void* fourth = pool.alloc(80'000);  // `first`'s block leaves the window
    EXPECT_FALSE(pool.blockOf(first)->inWindow);
    EXPECT_TRUE(pool.blockOf(second)->inWindow);
    pool.free(first);
    EXPECT_EQ(pool.blockCount(), 3u);
    EXPECT_TRUE(pool.blockOf(second)->inWindow && pool.blockOf(third)->inWindow && pool.blockOf(fourth)->inWindow);
}

TEST(MemoryPool, ForeignPointersAreRefused) {
    MemoryPool pool(kInitial, kMax);
    auto* p = static_cast<char*>(pool.alloc(64));
    // Two different checks: an address just before a real allocation is refused by the block,
    // while the tiny address 16 is refused by the pool itself.
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { pool.free(p - 24); }),
              "MemBlock::free: not from this block");
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { pool.free(reinterpret_cast<void*>(16)); }),
              "in MemoryPool::free: pointer not from pool (too small)");
    EXPECT_EQ(pool.blockOf(p)->live, 1u);
}

TEST(MemoryPool, ARequestTheHeapCannotHoldIsOutOfMemory) {
    MemoryPool pool(kInitial, kMax);
    try {
        // So close to the 64-bit limit that adding the block size would wrap around to a small
        // number; the request must still end as outOfMemory.
        pool.alloc(std::numeric_limits<std::uint64_t>::max() - 10);
        FAIL();
    } catch (const vexo::nupf::ProcessingEvent& e) {
        EXPECT_EQ(e.name, "outOfMemory");
        EXPECT_EQ(e.detail, "");
    }
    // The failed attempt leaves no block entry behind.
    EXPECT_EQ(pool.blockCount(), 0u);
}

}  // namespace
