#pragma once
// A buffer pool that keeps released buffers for later requests of equal or
// smaller size. Not synchronised: one pool per thread.

#include "vexo/algorithm/cluster-deisotoping/memory_pool.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

class CustomPool final : public MemoryAllocator {
public:
    CustomPool() = default;
    CustomPool(const CustomPool&) = delete;
    CustomPool& operator=(const CustomPool&) = delete;
    ~CustomPool() override = default;

    /// A held free buffer of at least `size` bytes, else a new one (which releases one
    /// smaller free buffer). Never null. Warns on standard output above 100 buffers.
    void* alloc(std::uint64_t size) override;
    /// Throws std::logic_error "CustomPool::free: data freed multiple times?" or
    /// "CustomPool::free: data not from pool".
    void free(void* p) override;

    /// (size, free) of every chunk in pool order.
    std::vector<std::pair<std::size_t, bool>> chunks() const;

private:
    struct Chunk {
        std::unique_ptr<std::byte[]> data;
        std::size_t size;
        bool free;
    };
    std::vector<Chunk> chunks_;
};

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
