// Reusable buffer pool.

#include "vexo/algorithm/cluster-deisotoping/custom_pool.hpp"

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"

#include <algorithm>
#include <iostream>

namespace vexo::algorithm::lcms_cluster_deisotoping {

// Hands out byte buffers and takes them back for reuse, keeping the chunks sorted by size. A
// request takes the first free chunk at least as large as asked; if there is none, a new one goes
// in at its sorted place and the nearest smaller free chunk is dropped. With free chunks of 10 and
// 20, a request for 30 adds 30 and drops 20.
void* CustomPool::alloc(std::uint64_t size) {
    const auto n = static_cast<std::size_t>(size);
    auto found =
        std::lower_bound(chunks_.begin(), chunks_.end(), n, [](const Chunk& c, std::size_t s) { return c.size < s; });
    for (auto it = found; it != chunks_.end(); ++it) {
        if (it->free) {
            it->free = false;
            return it->data.get();
        }
    }
    // A request for 0 still gets one real byte, so its pointer is distinct, while the recorded
    // size stays 0.
    auto inserted = chunks_.insert(found, Chunk{std::make_unique<std::byte[]>(std::max<std::size_t>(n, 1)), n, false});
    void* result = inserted->data.get();
    for (auto it = inserted; it != chunks_.begin();) {
        --it;
        if (it->free) {
            chunks_.erase(it);
            break;
        }
    }
    if (chunks_.size() > 100) std::cout << "CustomPool::alloc: " << chunks_.size() << " chunks!" << std::endl;
    return result;
}

void CustomPool::free(void* p) {
    for (auto& c : chunks_) {
        if (c.data.get() != p) continue;
        if (c.free) throwLogic("CustomPool::free: data freed multiple times?");
        c.free = true;
        return;
    }
    throwLogic("CustomPool::free: data not from pool");
}

std::vector<std::pair<std::size_t, bool>> CustomPool::chunks() const {
    std::vector<std::pair<std::size_t, bool>> out;
    for (const auto& c : chunks_) out.emplace_back(c.size, c.free);
    return out;
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
