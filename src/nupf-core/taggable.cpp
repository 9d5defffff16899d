/*
 * Implements tags, item ids and numberers. They meet in the tag map, where a numberer's name is
 * the key of the number it gave an item. Ids are counted separately for each thread, while a
 * numberer shares one atomic counter among its callers.
 */
#include "vexo/nupf/core/taggable.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/core/item_numberer.hpp"
#include "vexo/nupf/core/workflow_item_id.hpp"
#include "vexo/sys/system.hpp"

#include <boost/lexical_cast.hpp>

#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

namespace vexo::nupf {

void Taggable::setTagAny(const std::string& key, const boost::any& value) { tagMap[key] = value; }

const boost::any& Taggable::getTagAny(const std::string& key) const {
    auto it = tagMap.find(key);
    if (it == tagMap.end()) VEXO_THROW(std::out_of_range("requested non-existing tag \"" + key + "\"."));
    return it->second;
}

void Taggable::inheritTags(const Taggable& other) {
    // Insert leaves existing keys alone: {a: 1} inheriting {a: 2, b: 3} ends as {a: 1, b: 3}.
    for (const auto& entry : other.tagMap) tagMap.insert(entry);
}

const boost::any& DummyMetaData::getTagAny(const std::string&) const {
    static const boost::any empty;
    return empty;
}

namespace {

// One counter per operating-system thread id for the whole process run: a thread
// that receives a reused id continues that id's count. The lookup happens once per
// thread; afterwards drawing an id touches only the calling thread's counter.
std::uint64_t& threadCounter(std::uint32_t threadId) {
    static std::mutex mutex;
    // Never deleted, so threads still running at process exit can draw ids. Map entries keep their
    // address when others are added, so the returned reference stays valid after the lock is
    // released.
    static std::map<std::uint32_t, std::uint64_t>* counters = new std::map<std::uint32_t, std::uint64_t>();
    std::lock_guard lock(mutex);
    return (*counters)[threadId];
}

struct ThreadSlot {
    std::uint32_t threadId = sys::currentThreadId();
    // Must stay declared after threadId, because members are initialized in declaration order and
    // this one reads it.
    std::uint64_t* counter = &threadCounter(threadId);
};

}  // namespace

WorkflowItemId::WorkflowItemId() {
    thread_local ThreadSlot slot;
    threadId = slot.threadId;
    sequence = (*slot.counter)++;
}

std::string WorkflowItemId::toString() const {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%x.", threadId);
    return buffer + std::to_string(sequence);
}

// The object's address keeps the names of living numberers distinct, so their tags do not collide
// on one item.
ItemNumberer::ItemNumberer()
    : name_("ItemNumberer #" + boost::lexical_cast<std::string>(static_cast<const void*>(this))) {}

std::uint64_t ItemNumberer::getNextFreeNumber() {
    const std::uint64_t number = counter_.fetch_add(1);
    if (number == UINT64_MAX) VEXO_THROW(std::runtime_error("ItemNumberer: close to overflow."));
    return number;
}

std::function<std::uint64_t(const Taggable&)> ItemNumberer::numberFunction() const {
    const ItemNumberer* self = this;
    // The cast needs the exact type: a number stored as int throws boost::bad_any_cast.
    return [self](const Taggable& item) { return boost::any_cast<std::uint64_t>(item.getTagAny(self->name_)); };
}

}  // namespace vexo::nupf
