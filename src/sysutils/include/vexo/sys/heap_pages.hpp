#pragma once
// Handing freed heap pages back to the system while a stage frees its input piece by piece.
//
// The allocator keeps a freed block for the threads that allocate from the same arena as the
// thread that made it. When one stage's input was made on some threads and its output grows on
// others, the freed input is not reused for the output and stays resident beside it: the run
// holds both. Giving the freed pages back every few hundred megabytes bounds that to one step.
//
//   vexo::sys::FreedHeapPages freed;
//   for (auto& piece : input) { consume(piece); freed.add(bytesOf(piece)); piece = {}; }

#include <cstddef>

namespace vexo::sys {

/// Hands the free pages of every malloc arena back to the system (nothing where the C library
/// cannot). Returns whether it could.
bool returnFreedHeapPages();

/// Counts the bytes a stage freed and hands the free pages back each time `every` more were
/// freed. Not thread safe: one thread frees and counts.
class FreedHeapPages {
public:
    static constexpr std::size_t kDefaultStep = std::size_t{256} << 20;

    explicit FreedHeapPages(std::size_t every = kDefaultStep) : every_(every) {}

    /// Adds `bytes` freed since the last call; returns whether the pages were handed back now.
    bool add(std::size_t bytes) {
        pending_ += bytes;
        if (pending_ < every_) return false;
        pending_ = 0;
        ++returns_;
        return returnFreedHeapPages();
    }

    /// How often the pages were handed back so far.
    std::size_t returns() const { return returns_; }

private:
    std::size_t every_;
    std::size_t pending_ = 0;
    std::size_t returns_ = 0;
};

}  // namespace vexo::sys
