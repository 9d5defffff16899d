// Block pool with an allocation window of the three newest blocks.

#include "vexo/algorithm/cluster-deisotoping/memory_pool.hpp"

#include "vexo/algorithm/cluster-deisotoping/deisotoping_events.hpp"
#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/diag/resource_shortage.hpp"

#include <algorithm>
#include <new>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace events = deisotoping_events;

/// Lives in the first bytes of its own heap block.
struct MemoryPool::MemBlock {
    // Points kHeaderSize bytes past the start of the heap block, so the header and the payload
    // share one allocation.
    std::byte* data;
    // End of the last allocation, counted from data. Freeing a pointer does not lower it; space
    // comes back when the whole block is released.
    std::uint64_t used;
    std::uint64_t capacity;
    // Allocations not yet freed. When free brings it to 0, the block goes back to the heap.
    std::uint64_t live;
};
// The header must fit in front of data, or the first allocation would overwrite it.
static_assert(sizeof(void*) + 3 * sizeof(std::uint64_t) <= MemoryPool::kHeaderSize);

namespace {

// The mask works only while kAlignment is a power of two. With an alignment of 64, 1 becomes 64
// and 64 stays 64.
std::uint64_t alignUp(std::uint64_t v) { return (v + MemoryPool::kAlignment - 1) & ~(MemoryPool::kAlignment - 1); }

}  // namespace

MemoryPool::MemoryPool(std::uint64_t initialBlockSize, std::uint64_t maxBlockSize)
    : blockSize_(initialBlockSize), maxBlockSize_(maxBlockSize) {}

MemoryPool::~MemoryPool() {
    // Blocks are released whatever their live count, so pointers still held by callers dangle
    // afterwards.
    for (const auto& [address, block] : blocks_) {
        block->~MemBlock();
        ::operator delete (static_cast<void*>(block), std::align_val_t{kAlignment});
    }
}

MemoryPool::MemBlock* MemoryPool::newBlock(std::uint64_t n) {
    // The request is added on top of the block size, so it fits at offset 0 of the new block: 1000
    // plus a request of 300 gives 1300.
    const std::uint64_t capacity = blockSize_ + n;
    // The first test catches a wrapped sum, the second keeps the header addition below from
    // wrapping.
    if (capacity < n || capacity > ~std::uint64_t{0} - kHeaderSize) throwProcessingEvent(events::kOutOfMemory, "");
    void* raw =
        ::operator new (static_cast<std::size_t>(capacity + kHeaderSize), std::align_val_t{kAlignment}, std::nothrow);
    if (raw == nullptr) {
        diag::noteShortage(diag::Shortage::Memory);
        throwProcessingEvent(events::kOutOfMemory, "");
    }
    auto* block = new (raw) MemBlock{static_cast<std::byte*>(raw) + kHeaderSize, 0, capacity, 0};
    // Keyed by start address, which lets findBlock search by pointer and releaseBlock erase by
    // block address.
    blocks_.emplace(reinterpret_cast<std::uintptr_t>(raw), block);
    // Shifts the window by one. The former oldest block takes no more allocations but stays in
    // blocks_ until its last pointer is freed.
    oldest_ = previous_;
    previous_ = current_;
    current_ = block;
    blockSize_ = std::min(maxBlockSize_, 2 * blockSize_);
    return block;
}

MemoryPool::MemBlock* MemoryPool::chooseBlock(std::uint64_t n) {
    // Older blocks are tried first, which fills their remaining space before newer ones are used.
    for (MemBlock* b : {oldest_, previous_, current_}) {
        if (b == nullptr) continue;
        const std::uint64_t start = alignUp(b->used);
        // Aligning can push start past capacity, and the unsigned subtraction would then wrap, so
        // that is tested first.
        if (start <= b->capacity && b->capacity - start >= n) return b;
    }
    return newBlock(n);
}

void* MemoryPool::alloc(std::uint64_t size) {
    if (size == 0) return nullptr;
    std::lock_guard lock(mutex_);
    MemBlock* b = chooseBlock(size);
    const std::uint64_t start = alignUp(b->used);
    b->used = start + size;
    ++b->live;
    return b->data + start;
}

void* MemoryPool::writeRecord(const std::function<std::uint64_t()>& size,
                              const std::function<std::uint64_t(void*)>& write) {
    std::lock_guard lock(mutex_);
    const std::uint64_t n = size();
    if (n == 0) return nullptr;
    MemBlock* b = chooseBlock(n);
    const std::uint64_t start = alignUp(b->used);
    std::byte* at = b->data + start;
    // Counted before write runs and taken back if it throws. used is still unchanged then, so the
    // next request gets the same space.
    ++b->live;
    std::uint64_t written = 0;
    try {
        written = write(at);
    } catch (...) {
        --b->live;
        throw;
    }
    // A record shorter than announced returns its tail: with n = 100 and 60 written, used grows to
    // start + 60. The cap keeps used within the capacity.
    b->used = start + std::min(written, n);
    return at;
}

MemoryPool::MemBlock* MemoryPool::findBlock(const void* p) const {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    // Finds the first block that starts after p; its predecessor is the sole candidate. The result
    // may still not contain p, so callers test the range.
    auto it = blocks_.upper_bound(address);
    if (it == blocks_.begin()) return nullptr;
    return std::prev(it)->second;
}

void MemoryPool::free(void* p) {
    if (p == nullptr) return;
    std::lock_guard lock(mutex_);
    MemBlock* b = findBlock(p);
    if (b == nullptr) throwLogic("in MemoryPool::free: pointer not from pool (too small)");
    const auto* q = static_cast<const std::byte*>(p);
    if (q < b->data || q >= b->data + b->capacity) throwLogic("MemBlock::free: not from this block");
    // live is a plain count, so each pointer must be freed exactly once.
    if (--b->live == 0) releaseBlock(b);
}

void MemoryPool::releaseBlock(MemBlock* block) {
    // Closes the gap so that newer blocks keep their slots. A block outside the window matches no
    // branch and is just erased.
    if (block == oldest_) {
        oldest_ = nullptr;
    } else if (block == previous_) {
        previous_ = oldest_;
        oldest_ = nullptr;
    } else if (block == current_) {
        current_ = previous_;
        previous_ = oldest_;
        oldest_ = nullptr;
    }
    blocks_.erase(reinterpret_cast<std::uintptr_t>(block));
    block->~MemBlock();
    ::operator delete (static_cast<void*>(block), std::align_val_t{kAlignment});
}

std::optional<MemoryPool::BlockInfo> MemoryPool::blockOf(const void* p) const {
    std::lock_guard lock(mutex_);
    const MemBlock* b = findBlock(p);
    if (b == nullptr) return std::nullopt;
    const auto* q = static_cast<const std::byte*>(p);
    if (q < b->data || q >= b->data + b->capacity) return std::nullopt;
    return BlockInfo{b->capacity, b->used, b->live, b == current_ || b == previous_ || b == oldest_};
}

std::size_t MemoryPool::blockCount() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

std::uint64_t MemoryPool::blockSize() const {
    std::lock_guard lock(mutex_);
    return blockSize_;
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
