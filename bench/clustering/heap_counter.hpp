#pragma once
// Heap use of a whole benchmark program: current bytes and the high-water mark since the
// last reset, counted by replacing the global allocation functions. Include in exactly one
// source file of a program.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace heapcount {
inline std::atomic<std::int64_t> now{0};
inline std::atomic<std::int64_t> peak{0};

inline void* allocate(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    const auto current = now.fetch_add(size) + size;
    auto high = peak.load();
    while (current > high && !peak.compare_exchange_weak(high, current)) {
    }
    return p;
}
inline void release(void* p) noexcept {
    if (p == nullptr) return;
    now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
/// Starts a new high-water mark at the current use; returns the current use.
inline std::int64_t reset() {
    const auto current = now.load();
    peak.store(current);
    return current;
}
}  // namespace heapcount

void* operator new(std::size_t n) { return heapcount::allocate(n); }
void* operator new[](std::size_t n) { return heapcount::allocate(n); }
void operator delete(void* p) noexcept { heapcount::release(p); }
void operator delete[](void* p) noexcept { heapcount::release(p); }
void operator delete(void* p, std::size_t) noexcept { heapcount::release(p); }
void operator delete[](void* p, std::size_t) noexcept { heapcount::release(p); }
