#pragma once
// Named counters whose numbers travel as tags under the counter's name.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace vexo::nupf {

class Taggable;

class ItemNumberer {
public:
    ItemNumberer();
    ItemNumberer(const ItemNumberer&) = delete;
    ItemNumberer& operator=(const ItemNumberer&) = delete;
    virtual ~ItemNumberer() = default;

    /// 0, 1, 2, ... unique across threads.
    std::uint64_t getNextFreeNumber();
    std::string getTagName() const { return name_; }
    /// Reads an item's number; the numberer must outlive the function.
    std::function<std::uint64_t(const Taggable&)> numberFunction() const;

private:
    std::string name_;
    std::atomic<std::uint64_t> counter_{0};
};

}  // namespace vexo::nupf
