/*
 * Bundles a tuple of shared pointers with an identity and the tags from Taggable. The base class
 * holds what does not depend on the payload types, and the specialization adds the payloads.
 * Copies share the payload objects and keep the id, whereas construction from payloads and setData
 * draw a new one.
 */
#pragma once
// Work items: payloads held through shared pointers, an identity and tags.

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/core/taggable.hpp"
#include "vexo/nupf/core/workflow_item_id.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"

#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <tuple>

namespace vexo::nupf {

class WorkflowItemBase : public Taggable {
public:
    WorkflowItemBase() = default;
    WorkflowItemBase(const WorkflowItemBase&) = default;
    WorkflowItemBase& operator=(const WorkflowItemBase&) = default;
    ~WorkflowItemBase() override = default;

    bool hasId() const { return id.has_value(); }
    const WorkflowItemId& getId() const {
        if (!id) VEXO_THROW(std::runtime_error("Item was not initialized"));
        return *id;
    }
    /// Gives the item a new identity.
    void drawNewId() { id = WorkflowItemId(); }

protected:
    boost::optional<WorkflowItemId> id;
};

// Defined only for tuples of shared pointers; an item of another type does not compile.
template <class Tuple>
class WorkflowItem;

template <class... T>
class WorkflowItem<std::tuple<std::shared_ptr<T>...>> : public WorkflowItemBase {
public:
    using DataType = std::tuple<std::shared_ptr<T>...>;

    WorkflowItem() = default;
    explicit WorkflowItem(const DataType& payloads) : data(payloads) { drawNewId(); }
    WorkflowItem(const DataType& payloads, const Taggable& tagSource) : WorkflowItemBase(), data(payloads) {
        // Assigning through the Taggable base copies just the tags. If the source is itself an
        // item, its id and payloads stay behind.
        static_cast<Taggable&>(*this) = tagSource;
        drawNewId();
    }
    WorkflowItem(const WorkflowItem&) = default;
    WorkflowItem& operator=(const WorkflowItem&) = default;
    ~WorkflowItem() override { data.reset(); }

    /// New identity, then the payloads.
    void setData(const std::shared_ptr<T>&... payloads) {
        drawNewId();
        data = DataType(payloads...);
    }
    void setData(const DataType& payloads) {
        drawNewId();
        data = payloads;
    }

    const DataType& getData() const {
        // A default-constructed item lacks both payload and id; this check comes first, so the
        // missing payload is what gets reported.
        if (!data) VEXO_THROW(std::logic_error("Item carries no payload."));
        if (!id) VEXO_THROW(std::runtime_error("Item was not initialized"));
        return *data;
    }
    bool hasData() const { return data.has_value(); }

    // Public, so it can be filled without drawing an id; getData then throws until drawNewId has
    // run.
    boost::optional<DataType> data;
};

/// The value of the chunk tag on items made in chunks.
struct ChunkInformation {
    std::uint64_t chunkOriginId = 0;
    std::uint64_t chunkNumber = 0;
    bool isLastChunk = false;
};

}  // namespace vexo::nupf
