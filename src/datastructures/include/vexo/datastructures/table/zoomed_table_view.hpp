#pragma once
// A read-only view over the items of a nested-table column: every nested row of
// every outer row, in order (for the LC-MS map: every peak of every spectrum).

#include "vexo/datastructures/table/table.hpp"

#include <functional>
#include <iterator>
#include <stdexcept>
#include <type_traits>

namespace vexo::algorithm {

namespace zoom {

/// One nested row together with its outer row. Reading a tag reads the nested
/// row when the nested table has it, else the outer row.
template <class Table, class NestedTag>
class Item {
public:
    using nested_table = typename Table::template value_type_of<NestedTag>;
    using outer_row = detail::RowView<const Table>;
    using inner_row = detail::RowView<const nested_table>;

    Item(outer_row outer, inner_row inner) : outer_(outer), inner_(inner) {}

    const outer_row& outer() const { return outer_; }
    const inner_row& inner() const { return inner_; }

    template <class Tag>
    decltype(auto) get() const {
        if constexpr (nested_table::template hasTag<Tag>) return inner_.template get<Tag>();
        else return outer_.template get<Tag>();
    }

private:
    outer_row outer_;
    inner_row inner_;
};

/// The box test of a view; a default-constructed one holds no box.
template <class ItemT>
class isItemInsideBox {
public:
    isItemInsideBox() = default;
    explicit isItemInsideBox(std::function<bool(const ItemT&)> box) : box_(std::move(box)) {}

    bool valid() const { return static_cast<bool>(box_); }
    bool operator()(const ItemT& item) const {
        if (!box_) {
            VEXO_THROW(std::runtime_error("Trying to call operator() default-constructed isItemInsideBox."));
        }
        return box_(item);
    }

private:
    std::function<bool(const ItemT&)> box_;
};

template <class Table, class NestedTag>
class Iterator {
public:
    using item_type = Item<Table, NestedTag>;
    using iterator_category = std::forward_iterator_tag;
    using value_type = item_type;
    using difference_type = std::ptrdiff_t;
    using reference = item_type;
    using pointer = void;

    Iterator() = default;
    Iterator(const Table* table, std::size_t outer, isItemInsideBox<item_type> box)
        : table_(table), outer_(outer), box_(std::move(box)) {
        skipEmpty();
    }

    item_type operator*() const {
        const auto& nested = table_->template value<NestedTag>(outer_);
        return item_type((*table_)[outer_], nested[inner_]);
    }

    Iterator& operator++() {
        ++inner_;
        if (inner_ >= table_->template value<NestedTag>(outer_).size()) {
            ++outer_;
            inner_ = 0;
        }
        skipEmpty();
        return *this;
    }
    Iterator operator++(int) {
        auto t = *this;
        ++*this;
        return t;
    }

    /// Whether the current item lies in the view's box.
    bool isInsideQuery() const { return box_(**this); }

    friend bool operator==(const Iterator& a, const Iterator& b) {
        return a.table_ == b.table_ && a.outer_ == b.outer_ && a.inner_ == b.inner_;
    }

    std::size_t outerIndex() const { return outer_; }
    std::size_t innerIndex() const { return inner_; }

private:
    void skipEmpty() {
        if (!table_) return;
        while (outer_ < table_->size() && table_->template value<NestedTag>(outer_).empty()) ++outer_;
        if (outer_ < table_->size() && !box_.valid()) {
            VEXO_THROW(std::runtime_error("Trying to call operator() default-constructed isItemInsideBox."));
        }
    }

    const Table* table_ = nullptr;
    std::size_t outer_ = 0;
    std::size_t inner_ = 0;
    isItemInsideBox<item_type> box_;
};

}  // namespace zoom

/// View over the nested rows of column NestedTag of a table it does not own.
template <class Table, class NestedTag>
class ZoomedTableView {
public:
    using item_type = zoom::Item<Table, NestedTag>;
    using iterator = zoom::Iterator<Table, NestedTag>;
    using Box = std::function<bool(const item_type&)>;

    /// A view whose box holds every item.
    explicit ZoomedTableView(const Table& table) : table_(&table), box_([](const item_type&) { return true; }) {}
    ZoomedTableView(const Table& table, Box box) : table_(&table), box_(std::move(box)) {}

    iterator begin() const { return iterator(table_, 0, box_); }
    iterator end() const { return iterator(table_, table_->size(), box_); }

    const Table& table() const { return *table_; }

private:
    const Table* table_;
    zoom::isItemInsideBox<item_type> box_;
};

}  // namespace vexo::algorithm
