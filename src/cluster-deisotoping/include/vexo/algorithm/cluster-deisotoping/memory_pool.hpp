#pragma once
// Block pool for the many small long-lived records of the ion-mobility input:
// geometrically growing heap blocks, bump allocation inside a window of the three
// newest blocks, a block returned to the heap when its last allocation is freed.
//
//   MemoryPool pool(1'000'000, 100'000'000);
//   void* p = pool.alloc(n);            // aligned to alignof(std::max_align_t)
//   void* r = pool.write(writer);       // writer.size() reserved, writer.write(r) bytes kept
//   pool.free(p);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace vexo::algorithm::lcms_cluster_deisotoping {

/// Where raster images and cluster objects take their memory from.
class MemoryAllocator {
public:
    /// A block of `size` bytes, aligned for any scalar type; null for size 0.
    virtual void* alloc(std::uint64_t size) = 0;
    /// Gives a block back; null is ignored.
    virtual void free(void* p) = 0;
    virtual ~MemoryAllocator() = default;
};

/// Thread-safe pool: `alloc`, `write` and `free` take the pool's mutex. Every start of
/// an allocation or record is rounded up to alignof(std::max_align_t), so records that
/// hold doubles or objects may be read in place; the bytes inside a record stay packed.
/// The destructor returns all blocks and must run when no other thread uses the pool.
class MemoryPool final : public MemoryAllocator {
public:
    static constexpr std::uint64_t kAlignment = alignof(std::max_align_t);
    /// Bytes in front of a block's data area.
    static constexpr std::uint64_t kHeaderSize = 32;

    MemoryPool(std::uint64_t initialBlockSize, std::uint64_t maxBlockSize);
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;
    ~MemoryPool() override;

    /// Throws the event "outOfMemory" when the heap cannot supply a new block.
    void* alloc(std::uint64_t size) override;
    /// Throws std::logic_error "in MemoryPool::free: pointer not from pool (too small)" or
    /// "MemBlock::free: not from this block" for a pointer the pool did not hand out.
    void free(void* p) override;

    /// Reserves writer.size() bytes, lets writer.write(address) fill them and keeps the
    /// number of bytes it reports (at most the size). Null when the size is 0. The writer
    /// runs under the pool's mutex and must not use the pool; when it throws, nothing of
    /// the reservation is kept.
    template <class Writer>
    void* write(Writer& writer) {
        return writeRecord([&writer] { return static_cast<std::uint64_t>(writer.size()); },
                           [&writer](void* at) { return static_cast<std::uint64_t>(writer.write(at)); });
    }

    /// What the pool knows of the block holding `p`.
    struct BlockInfo {
        std::uint64_t capacity = 0;
        std::uint64_t used = 0;
        std::uint64_t live = 0;
        bool inWindow = false;
    };
    std::optional<BlockInfo> blockOf(const void* p) const;
    std::size_t blockCount() const;
    /// Data size added to the request of the next new block.
    std::uint64_t blockSize() const;

private:
    struct MemBlock;

    void* writeRecord(const std::function<std::uint64_t()>& size, const std::function<std::uint64_t(void*)>& write);
    MemBlock* chooseBlock(std::uint64_t n);
    MemBlock* newBlock(std::uint64_t n);
    void releaseBlock(MemBlock* block);
    MemBlock* findBlock(const void* p) const;

    mutable std::mutex mutex_;
    std::map<std::uintptr_t, MemBlock*> blocks_;
    MemBlock* current_ = nullptr;
    MemBlock* previous_ = nullptr;
    MemBlock* oldest_ = nullptr;
    std::uint64_t blockSize_;
    std::uint64_t maxBlockSize_;
};

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
