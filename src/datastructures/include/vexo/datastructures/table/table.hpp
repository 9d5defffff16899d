/*
 * Keeps typed records in memory either column by column or record by record, and lets both be read
 * by tag instead of by position. Each tag is turned into a tuple index at compile time, so a
 * lookup costs nothing at run time and an unknown tag does not compile. Views and iterators of the
 * column-wise table hold only a table pointer and a row number, so they own nothing and the table
 * must outlive them. Row handles instead share ownership of their table. The column-wise table
 * keeps its row count apart from its vectors, and its methods rely on both staying in step.
 */
#pragma once
// Column-wise (TableC) and row-wise (TableR) tables whose columns are typed
// attributes named by tag types, row views and iterators of TableC, shared row
// handles, and the closed-interval subset predicate.
//
//   using Peaks = TableC<Attribute<tags::MZ, double>, Attribute<tags::Intensity, float>>;
//   Peaks p(std::move(mz), std::move(intensity));
//   for (auto row : p) total += get<tags::Intensity>(row);

#include "vexo/diag/stack_trace.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexo::algorithm {

/// One column descriptor: Tag names the column, T is the type of its values.
template <class Tag, class T>
struct Attribute {
    using tag = Tag;
    using value_type = T;
};

/// [lower, upper], both ends included.
template <class T>
struct ClosedInterval {
    // A default interval has both ends at T{}, so for numbers it contains just 0, not everything.
    // An interval with lower above upper contains nothing.
    T lower{};
    T upper{};

    template <class V>
    bool contains(const V& v) const {
        // Only <= is used, so a floating-point NaN as value or bound gives false.
        return lower <= v && v <= upper;
    }
    friend bool operator==(const ClosedInterval&, const ClosedInterval&) = default;
};

namespace detail {

// Counts how often Tag occurs among the attributes: 0 means absent, 1 is the regular case, and
// more is what uniqueTags rejects.
template <class Tag, class... Attrs>
consteval std::size_t tagCount() {
    return (std::size_t{0} + ... + (std::is_same_v<Tag, typename Attrs::tag> ? 1u : 0u));
}

template <class Tag, class... Attrs>
consteval std::size_t tagIndex() {
    std::size_t i = 0;
    // The attribute count serves as "not found yet", since real indices stop one below it. For the
    // second of three tags, i goes 0, 1, found becomes 1, and the third step only advances i. An
    // absent tag returns 3, which std::get and std::tuple_element reject at compile time.
    std::size_t found = sizeof...(Attrs);
    ((found == sizeof...(Attrs) && std::is_same_v<Tag, typename Attrs::tag> ? (found = i, ++i) : ++i), ...);
    return found;
}

template <class... Attrs>
consteval bool uniqueTags() {
    // Each tag is counted against the whole list including itself, so a count of exactly 1 means
    // no duplicate.
    return ((tagCount<typename Attrs::tag, Attrs...>() == 1) && ...);
}

}  // namespace detail

/// Reads one tag of a row view, a TableRow or a row handle.
template <class Tag, class Row>
decltype(auto) get(Row&& row) {
    // The decltype(auto) return passes a reference on as a reference. For a RowView it refers into
    // the table's column and outlives the view; for a TableRow it refers into the record, which
    // must therefore stay alive.
    return std::forward<Row>(row).template get<Tag>();
}

/// One record holding one value per attribute.
template <class... Attrs>
class TableRow {
    static_assert(sizeof...(Attrs) > 0, "a row needs at least one attribute");
    static_assert(detail::uniqueTags<Attrs...>(), "a tag may occur only once per row");

public:
    using attributes = std::tuple<Attrs...>;
    using values_type = std::tuple<typename Attrs::value_type...>;

    template <class Tag>
    static constexpr bool hasTag = detail::tagCount<Tag, Attrs...>() == 1;

    // The tuple value-initialises its elements, so numbers start at 0 and pointers at null.
    TableRow() = default;
    // Values are given in attribute order. The constructor is explicit so that a bare value does
    // not silently turn into a one-attribute row.
    explicit TableRow(typename Attrs::value_type... values) : values_(std::move(values)...) {}

    template <class Tag>
    auto& get() {
        static_assert(hasTag<Tag>, "tag is not an attribute of this row");
        return std::get<detail::tagIndex<Tag, Attrs...>()>(values_);
    }
    template <class Tag>
    const auto& get() const {
        static_assert(hasTag<Tag>, "tag is not an attribute of this row");
        return std::get<detail::tagIndex<Tag, Attrs...>()>(values_);
    }

    values_type& values() { return values_; }
    const values_type& values() const { return values_; }

    friend bool operator==(const TableRow&, const TableRow&) = default;

private:
    values_type values_;
};

namespace detail {

/// A view of row i of a column-wise table; reading a tag reads that column's element.
template <class Table>
class RowView {
public:
    using table_type = Table;
    using row_type = typename std::remove_const_t<Table>::row_type;

    // The index is not checked. Because the view stores a position and not element addresses, it
    // still works after the table's columns reallocate, whereas references obtained through get()
    // do not.
    RowView(Table* table, std::size_t i) : table_(table), i_(i) {}

    template <class Tag>
    decltype(auto) get() const {
        // Whether the element can be written depends on Table being const, not on the view: a
        // const view of a mutable table still gives a mutable reference.
        return table_->template value<Tag>(i_);
    }
    std::size_t index() const { return i_; }

    /// A copy of the row as a record.
    row_type toRow() const { return table_->rowValues(i_); }
    // The implicit conversion copies every column's value, nested tables included, so it can be
    // costly in a loop.
    operator row_type() const { return toRow(); }

    /// Overwrites every column of this row (mutable views only).
    const RowView& operator=(const row_type& row) const requires(!std::is_const_v<Table>) {
        // Assigning a record writes through to the table. Assigning another view of the same type
        // uses the implicit copy assignment instead, which only repoints this view and leaves the
        // table unchanged.
        table_->setRow(i_, row);
        return *this;
    }

private:
    Table* table_;
    std::size_t i_;
};

/// Random-access iterator over the rows of a TableC; dereferencing gives a RowView.
template <class Table>
class RowIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = typename std::remove_const_t<Table>::row_type;
    using difference_type = std::ptrdiff_t;
    using reference = RowView<Table>;
    using pointer = void;

    RowIterator() = default;
    RowIterator(Table* table, std::size_t i) : table_(table), i_(i) {}

    // The view is returned by value, so a loop must use auto, const auto& or auto&&; a plain auto&
    // cannot bind to it. Writes through the view still reach the table.
    reference operator*() const { return reference(table_, i_); }
    // A negative n works through unsigned wrap-around: i_ = 5 and n = -2 give row 3. The result
    // must still lie within the table.
    reference operator[](difference_type n) const { return reference(table_, i_ + n); }
    RowIterator& operator++() {
        ++i_;
        return *this;
    }
    RowIterator operator++(int) {
        auto t = *this;
        ++i_;
        return t;
    }
    RowIterator& operator--() {
        --i_;
        return *this;
    }
    RowIterator operator--(int) {
        auto t = *this;
        --i_;
        return t;
    }
    RowIterator& operator+=(difference_type n) {
        i_ += n;
        return *this;
    }
    RowIterator& operator-=(difference_type n) {
        i_ -= n;
        return *this;
    }
    friend RowIterator operator+(RowIterator it, difference_type n) { return it += n; }
    friend RowIterator operator+(difference_type n, RowIterator it) { return it += n; }
    friend RowIterator operator-(RowIterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const RowIterator& a, const RowIterator& b) {
        // Both indices are made signed before subtracting so that a backward distance comes out
        // negative: 2 - 5 gives -3.
        return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const RowIterator& a, const RowIterator& b) { return a.table_ == b.table_ && a.i_ == b.i_; }
    // Ordering looks at the index alone, while equality also compares the table, so iterators
    // should be ordered only within one table.
    friend auto operator<=>(const RowIterator& a, const RowIterator& b) { return a.i_ <=> b.i_; }

    std::size_t index() const { return i_; }

private:
    Table* table_ = nullptr;
    std::size_t i_ = 0;
};

}  // namespace detail

/// Column-wise table: one std::vector per attribute, all of the row count.
template <class... Attrs>
class TableC {
    static_assert(sizeof...(Attrs) > 0, "a table needs at least one attribute");
    static_assert(detail::uniqueTags<Attrs...>(), "a tag may occur only once per table");

public:
    using attributes = std::tuple<Attrs...>;
    using row_type = TableRow<Attrs...>;
    using columns_type = std::tuple<std::vector<typename Attrs::value_type>...>;
    using iterator = detail::RowIterator<TableC>;
    using const_iterator = detail::RowIterator<const TableC>;
    static constexpr std::size_t columnCount = sizeof...(Attrs);

    template <class Tag>
    static constexpr bool hasTag = detail::tagCount<Tag, Attrs...>() == 1;
    template <class Tag>
    using value_type_of = typename std::tuple_element_t<detail::tagIndex<Tag, Attrs...>(), attributes>::value_type;

    TableC() = default;

    /// Takes the column vectors over; all must have the length of the first.
    explicit TableC(std::vector<typename Attrs::value_type>&&... columns) {
        // All lengths are compared before anything is moved. With lengths 3, 3 and 2 the
        // constructor throws and the caller's vectors keep their contents.
        const std::size_t n = firstSize(columns...);
        if (!((columns.size() == n) && ...)) {
            VEXO_THROW(std::runtime_error("TableC move from vectors: columns all need to have the same length!"));
        }
        columns_ = columns_type(std::move(columns)...);
        size_ = n;
    }

    TableC(const TableC&) = default;
    TableC& operator=(const TableC&) = default;
    // The source is cleared explicitly because moving its size_ would only copy the number,
    // leaving a row count without rows. After the move it is an empty table that can be filled
    // again.
    TableC(TableC&& other) noexcept : columns_(std::move(other.columns_)), size_(other.size_) { other.clearColumns(); }
    TableC& operator=(TableC&& other) noexcept {
        // Without this test a self-move would end in clearColumns() and lose the table's own rows.
        if (this != &other) {
            columns_ = std::move(other.columns_);
            size_ = other.size_;
            other.clearColumns();
        }
        return *this;
    }
    ~TableC() = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void resize(std::size_t n) {
        // Added rows hold value-initialised elements, such as 0 for numbers; shrinking drops rows
        // from the end.
        std::apply([n](auto&... c) { (c.resize(n), ...); }, columns_);
        size_ = n;
    }
    void reserve(std::size_t n) {
        // Changes capacity only; size_ and the visible rows stay as they are.
        std::apply([n](auto&... c) { (c.reserve(n), ...); }, columns_);
    }
    // Going through resize keeps the columns' capacity, so a table that is refilled repeatedly
    // need not allocate again.
    void clear() { resize(0); }

    /// Appends one row, one value per attribute in attribute order.
    void push_back(typename Attrs::value_type... values) {
        // The index sequence pairs the k-th value with the k-th column. The row is counted only
        // once every column has received its element.
        pushImpl(std::index_sequence_for<Attrs...>{}, std::move(values)...);
        ++size_;
    }
    void push_back(const row_type& row) {
        // Unpacks the record into the overload above, which takes copies and moves those into the
        // columns.
        std::apply([this](const auto&... v) { push_back(v...); }, row.values());
    }

    /// Overwrites every column of row i.
    void setRow(std::size_t i, typename Attrs::value_type... values) {
        // Replaces an existing row and never grows the table; i is not checked and must be below
        // size().
        setImpl(std::index_sequence_for<Attrs...>{}, i, std::move(values)...);
    }
    void setRow(std::size_t i, const row_type& row) {
        std::apply([this, i](const auto&... v) { setRow(i, v...); }, row.values());
    }

    template <class Tag>
    std::vector<value_type_of<Tag>>& getColumn() {
        // The caller may change elements but must not change the vector's length, because size_
        // and the other columns would not follow.
        return std::get<detail::tagIndex<Tag, Attrs...>()>(columns_);
    }
    template <class Tag>
    const std::vector<value_type_of<Tag>>& getColumn() const {
        return std::get<detail::tagIndex<Tag, Attrs...>()>(columns_);
    }

    /// Copies a range of exactly size() values into column Tag.
    template <class Tag, class Iter>
    void setColumnRange(Iter first, Iter last) {
        // The range is walked twice, once to count and once to copy, so single-pass input
        // iterators are not suitable.
        const auto n = static_cast<std::size_t>(std::distance(first, last));
        checkRangeSize(n);
        std::copy(first, last, getColumn<Tag>().begin());
    }
    template <class Tag, class Range>
    void setColumnRange(const Range& range) {
        // A named vector lands here and is copied; a temporary or moved vector of the column's
        // exact type takes the overload below and is not copied.
        setColumnRange<Tag>(std::begin(range), std::end(range));
    }
    /// Moves a vector of exactly size() values in as column Tag.
    template <class Tag>
    void setColumnRange(std::vector<value_type_of<Tag>>&& column) {
        // Checked before the move, so on a mismatch the caller's vector is left intact. On success
        // the column takes over a new buffer, and references to its old elements become invalid.
        checkRangeSize(column.size());
        getColumn<Tag>() = std::move(column);
    }

    /// Element i of column Tag (a reference; for a bool column, std::vector<bool>'s element).
    template <class Tag>
    decltype(auto) value(std::size_t i) {
        return getColumn<Tag>()[i];
    }
    template <class Tag>
    decltype(auto) value(std::size_t i) const {
        return getColumn<Tag>()[i];
    }

    row_type rowValues(std::size_t i) const {
        // Picks element i from each column and copies it into a new record; i is not checked.
        return std::apply([i](const auto&... c) { return row_type(c[i]...); }, columns_);
    }

    detail::RowView<TableC> operator[](std::size_t i) { return {this, i}; }
    detail::RowView<const TableC> operator[](std::size_t i) const { return {this, i}; }

    iterator begin() { return iterator(this, 0); }
    // The end position is fixed when it is taken, so rows appended during a loop are not visited
    // by that loop.
    iterator end() { return iterator(this, size_); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size_); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    const columns_type& columns() const { return columns_; }

    friend bool operator==(const TableC& a, const TableC& b) { return a.size_ == b.size_ && a.columns_ == b.columns_; }

private:
    template <class First, class... Rest>
    static std::size_t firstSize(const First& first, const Rest&...) {
        // Any column would do as the reference length; the first one always exists because a table
        // needs at least one attribute.
        return first.size();
    }

    template <std::size_t... I>
    void pushImpl(std::index_sequence<I...>, typename Attrs::value_type&&... values) {
        (std::get<I>(columns_).push_back(std::move(values)), ...);
    }
    template <std::size_t... I>
    void setImpl(std::index_sequence<I...>, std::size_t i, typename Attrs::value_type&&... values) {
        ((std::get<I>(columns_)[i] = std::move(values)), ...);
    }

    void checkRangeSize(std::size_t n) const {
        // The match must be exact, so a column cannot be set on a table without rows: call
        // resize(3) before setting a range of 3 values.
        if (n != size_) {
            VEXO_THROW(std::invalid_argument("Range size does not match TableC size: range.size() = " +
                                             std::to_string(n) + " and table size = " + std::to_string(size_)));
        }
    }

    void clearColumns() noexcept {
        std::apply([](auto&... c) { (c.clear(), ...); }, columns_);
        size_ = 0;
    }

    // Invariant: each vector holds exactly size_ elements, and index i across all of them forms
    // row i.
    columns_type columns_;
    std::size_t size_ = 0;
};

template <class... Attrs>
using TableRowConstReference = detail::RowView<const TableC<Attrs...>>;
template <class... Attrs>
using TableRowReference = detail::RowView<TableC<Attrs...>>;

/// Row-wise table: a vector of whole records in row order.
template <class... Attrs>
class TableR {
public:
    using attributes = std::tuple<Attrs...>;
    using row_type = TableRow<Attrs...>;
    using iterator = typename std::vector<row_type>::iterator;
    using const_iterator = typename std::vector<row_type>::const_iterator;

    template <class Tag>
    static constexpr bool hasTag = row_type::template hasTag<Tag>;
    template <class Tag>
    using value_type_of = typename std::tuple_element_t<detail::tagIndex<Tag, Attrs...>(), attributes>::value_type;

    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    void reserve(std::size_t n) { rows_.reserve(n); }
    void clear() { rows_.clear(); }

    void push_back(const row_type& row) { rows_.push_back(row); }
    void push_back(row_type&& row) { rows_.push_back(std::move(row)); }
    /// Appends a row built from one value per attribute.
    template <class... Values>
    requires(sizeof...(Values) == sizeof...(Attrs) && sizeof...(Values) > 1) void push_back(Values&&... values) {
        // The constraint demands more than one value so that, in a one-attribute table, this
        // forwarding overload cannot capture a whole row meant for the overloads above. Such a
        // table therefore accepts only complete records.
        rows_.emplace_back(std::forward<Values>(values)...);
    }

    row_type& operator[](std::size_t i) { return rows_[i]; }
    const row_type& operator[](std::size_t i) const { return rows_[i]; }

    template <class Tag>
    value_type_of<Tag>& value(std::size_t i) {
        return rows_[i].template get<Tag>();
    }
    template <class Tag>
    const value_type_of<Tag>& value(std::size_t i) const {
        return rows_[i].template get<Tag>();
    }

    iterator begin() { return rows_.begin(); }
    iterator end() { return rows_.end(); }
    const_iterator begin() const { return rows_.begin(); }
    const_iterator end() const { return rows_.end(); }

    // The vector may be sorted, grown or shrunk freely, since size() is read from it and no
    // separate count is kept.
    std::vector<row_type>& rows() { return rows_; }
    const std::vector<row_type>& rows() const { return rows_; }

    friend bool operator==(const TableR&, const TableR&) = default;

private:
    std::vector<row_type> rows_;
};

/// A reference to one row of a table shared by several owners.
template <class Table>
class TableRowHandle {
public:
    TableRowHandle() = default;
    TableRowHandle(std::shared_ptr<Table> table, std::uint64_t index) : table_(std::move(table)), index_(index) {}

    template <class Tag>
    decltype(auto) get() const {
        // Neither the table pointer nor the index is checked, so a default-constructed handle must
        // not be read. A const handle still gives write access when Table is not const.
        return table_->template value<Tag>(static_cast<std::size_t>(index_));
    }

    const std::shared_ptr<Table>& table() const { return table_; }
    std::uint64_t index() const { return index_; }

    // Compares table address and index, not row contents: equal rows in two copies of a table have
    // different handles.
    friend bool operator==(const TableRowHandle&, const TableRowHandle&) = default;

private:
    std::shared_ptr<Table> table_;
    std::uint64_t index_ = 0;
};

/// An ordered list of row handles that all point into the same table.
template <class Table>
class RowwiseHandleTable {
public:
    using handle_type = TableRowHandle<Table>;
    using iterator = typename std::vector<handle_type>::iterator;
    using const_iterator = typename std::vector<handle_type>::const_iterator;

    void push_back(const handle_type& h) {
        checkTable(h);
        rows_.push_back(h);
    }
    void push_back(handle_type&& h) {
        // The check has to come before the move, which takes the table pointer out of h.
        checkTable(h);
        rows_.push_back(std::move(h));
    }

    handle_type& getRow(std::size_t i) {
        // Throws for i equal to size() or more. The returned handle is mutable, so a caller who
        // replaces it must keep to the same table; checkTable runs only on push_back.
        checkIndex(i);
        return rows_[i];
    }
    const handle_type& getRow(std::size_t i) const {
        checkIndex(i);
        return rows_[i];
    }

    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    void reserve(std::size_t n) { rows_.reserve(n); }
    iterator begin() { return rows_.begin(); }
    iterator end() { return rows_.end(); }
    const_iterator begin() const { return rows_.begin(); }
    const_iterator end() const { return rows_.end(); }

    /// The table the handles point into (empty while there is no handle).
    std::shared_ptr<Table> table() const { return rows_.empty() ? nullptr : rows_.front().table(); }

private:
    void checkTable(const handle_type& h) const {
        // The first handle fixes the table and every later one is compared with it by pointer. An
        // empty list accepts any handle.
        if (!rows_.empty() && rows_.front().table() != h.table()) {
            VEXO_THROW(
                std::runtime_error("Cannot use row handles with different table pointers in the same rowwise table "
                                   "(RowwiseHandleTable)."));
        }
    }
    void checkIndex(std::size_t i) const {
        if (i >= rows_.size()) {
            VEXO_THROW(std::out_of_range("RowwiseHandleTable<T>::getRow: i >= rows->size()"));
        }
    }

    std::vector<handle_type> rows_;
};

namespace subset {

/// Policy of itemInside: every criterion interval must contain the row's value.
struct SubsetContains {};

/// Predicate over rows: true when, for every attribute of the criterion row (each
/// a ClosedInterval), the row's value of the same tag lies inside the interval.
template <class CriterionRow, class Policy = SubsetContains>
class itemInside {
public:
    itemInside() = default;
    // Only the address is kept, so the criterion row must outlive the predicate and must not be a
    // temporary. Later changes to the criterion take effect in the next call.
    explicit itemInside(const CriterionRow& criterion) : criterion_(&criterion) {}

    template <class Row>
    bool operator()(const Row& row) const {
        if (!criterion_) {
            VEXO_THROW(std::runtime_error("Trying to call operator() default-constructed itemInside."));
        }
        return allInside(row, std::make_index_sequence<std::tuple_size_v<typename CriterionRow::attributes>>{});
    }

private:
    template <class Row, std::size_t... I>
    bool allInside(const Row& row, std::index_sequence<I...>) const {
        // Stops at the first interval that fails. With MZ [500, 501] and RT [10, 20], a row at
        // 500.4 and 25 passes MZ, fails RT and gives false.
        return (insideOne<std::tuple_element_t<I, typename CriterionRow::attributes>>(row) && ...);
    }
    template <class Attr, class Row>
    bool insideOne(const Row& row) const {
        using Tag = typename Attr::tag;
        // The row may be any type with a get<Tag>() member, such as a RowView, TableRow or handle.
        // It must have every tag of the criterion; its additional columns are ignored.
        return criterion_->template get<Tag>().contains(row.template get<Tag>());
    }

    // Null marks a default-constructed predicate, which may be assigned later but throws when
    // called before that.
    const CriterionRow* criterion_ = nullptr;
};

}  // namespace subset

}  // namespace vexo::algorithm
