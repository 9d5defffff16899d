#pragma once
// Records whose parameters are described once: one row per key (key, member, default,
// description, constraint, required flag, groups) from which declaring the keys, reading a
// record from a parameter set, its text form and its comparison all follow.
//
//   struct Settings { double tolerance = 0.01; int rounds = 3; };
//   const nupf::ParameterTable<Settings> table{{
//       nupf::row("tolerance", &Settings::tolerance, "m/z tolerance").require(),  // default 0.01
//       nupf::row("rounds", &Settings::rounds, 5, "number of rounds"),  // the key's own default
//   }};
//   table.declare(set);              // addParameter per row, in row order
//   Settings s;
//   table.read(s, set);              // getParameterValue per row, in row order
//   table.write(os, s);              // "tolerance: 0.01, rounds: 3"
//
// A key's default is its member's value in a default-made record; a row gives a default of its
// own only where the key's default is meant to differ from the record's (say why beside it).
// A member is declared under the value type the parameter sets know: float as double and the
// other integers as int (read back with static_cast); a float default is declared as the
// shortest decimal that reads back to it (0.8f as 0.8, not as 0.800000011920929). Members of
// another kind (an enumeration kept as text) take a row with conversions (`convertedRow`).
// Tables are built once and only read afterwards: all their functions are const and thread-safe.

#include "vexo/nupf/parameters/constraints.hpp"
#include "vexo/nupf/parameters/i_parameterset.hpp"
#include "vexo/nupf/parameters/parameter.hpp"

#include <boost/any.hpp>

#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexo::nupf {

/// The value type under which a member of type M is declared.
template <class M>
struct DeclaredTypeOf {
    using type = M;
};
template <>
struct DeclaredTypeOf<float> {
    using type = double;
};
template <>
struct DeclaredTypeOf<std::uint64_t> {
    using type = int;
};
template <>
struct DeclaredTypeOf<std::uint32_t> {
    using type = int;
};
template <class M>
using DeclaredType = typename DeclaredTypeOf<M>::type;

/// Groups a row belongs to; a table declares and reads the rows of the groups it is asked for.
inline constexpr unsigned kEveryGroup = ~0u;
/// The groups of records whose keys differ between the LC-MS (3d) and ion-mobility (4d) runs.
inline constexpr unsigned kGroup3d = 1u;
inline constexpr unsigned kGroup4d = 2u;

/// One key of a record. Built by `row` or `convertedRow`, then refined by the chained setters.
template <class Record>
struct ParameterRow {
    std::string key;
    std::string description;
    boost::any defaultValue;  ///< empty: the member's value in a default-made record
    bool required = false;
    std::shared_ptr<IConstraint> constraint;
    unsigned groups = kEveryGroup;
    /// Name in the text form; empty: the key.
    std::string textName;
    bool printed = true;
    /// Key of the row after which this one is printed; empty: in row order.
    std::string printedAfter;
    /// Only read when this holds for the record read so far; empty: always read.
    std::function<bool(const Record&)> readCondition;

    /// Stores a value of the declared type into the record.
    std::function<void(Record&, const boost::any&)> assign;
    /// Reads the value under the given key, the row's key with the table's prefix (typed, so
    /// a wrong type throws as getParameterValue does).
    std::function<void(Record&, const IParameterSet&, const std::string&)> read;
    /// The member's value as the text form shows it.
    std::function<void(std::ostream&, const Record&)> write;
    std::function<bool(const Record&, const Record&)> equal;
    /// The member's value in the declared type (the default of a row without one).
    std::function<boost::any(const Record&)> value;

    ParameterRow& require() {
        required = true;
        return *this;
    }
    ParameterRow& constrain(std::shared_ptr<IConstraint> c) {
        constraint = std::move(c);
        return *this;
    }
    ParameterRow& only(unsigned groupBits) {
        groups = groupBits;
        return *this;
    }
    ParameterRow& named(std::string name) {
        textName = std::move(name);
        return *this;
    }
    ParameterRow& unprinted() {
        printed = false;
        return *this;
    }
    ParameterRow& after(std::string otherKey) {
        printedAfter = std::move(otherKey);
        return *this;
    }
    ParameterRow& readWhen(std::function<bool(const Record&)> condition) {
        readCondition = std::move(condition);
        return *this;
    }
    /// Replaces the printed value (the name and separators stay the table's).
    template <class F>
    ParameterRow& printedAs(F writer) {
        write = std::move(writer);
        return *this;
    }
};

namespace table_detail {

template <class M, class K>
M fromDeclared(const K& value) {
    if constexpr (std::is_same_v<M, K>) {
        return value;
    } else {
        return static_cast<M>(value);
    }
}

/// A member's value as its key's value: a float as the shortest decimal that reads back to it,
/// so that a default written 0.8f is declared as the double 0.8.
template <class K, class M>
K toDeclared(const M& value) {
    if constexpr (std::is_same_v<M, float> && std::is_same_v<K, double>) {
        char text[32];
        const auto written = std::to_chars(text, text + sizeof text, value);
        double widened = value;
        std::from_chars(text, written.ptr, widened);
        return widened;
    } else {
        return static_cast<K>(value);
    }
}

template <class V>
concept Streamable = requires(std::ostream& os, const V& v) {
    os << v;
};

/// `Direct`: the text form prints the member itself, else its key value (lists as the
/// parameter system writes them).
template <class Record, class K, bool Direct = true, class Access, class From, class To>
ParameterRow<Record> makeRow(std::string key, boost::any defaultValue, std::string description, Access access,
                             From from, To to) {
    ParameterRow<Record> r;
    r.key = key;
    r.description = std::move(description);
    r.defaultValue = std::move(defaultValue);
    r.assign = [access, from](Record& record, const boost::any& v) { access(record) = from(boost::any_cast<K>(v)); };
    r.read = [access, from](Record& record, const IParameterSet& set, const std::string& fullKey) {
        access(record) = from(set.getParameterValue<K>(fullKey));
    };
    r.write = [access, to](std::ostream& os, const Record& record) {
        if constexpr (Direct && Streamable<std::remove_cvref_t<decltype(access(record))>>) {
            os << access(record);
        } else if constexpr (Streamable<K>) {
            os << to(access(record));
        } else {
            os << Parameter::valueText(boost::any(K(to(access(record)))));
        }
    };
    r.equal = [access](const Record& a, const Record& b) { return access(a) == access(b); };
    r.value = [access, to](const Record& record) { return boost::any(K(to(access(record)))); };
    return r;
}

template <class Class, class M>
auto memberAccess(M Class::*member) {
    return [member](auto& r) -> auto& { return r.*member; };
}

template <class Class, class Part, class M>
auto nestedAccess(Part Class::*part, M Part::*member) {
    return [ part, member ](auto& r) -> auto& { return (r.*part).*member; };
}

/// The record a row describes: `Record` when given, else the class of the member.
template <class Record, class Class>
using RecordOf = std::conditional_t<std::is_void_v<Record>, Class, Record>;

}  // namespace table_detail

/// A member declared under its declared type with the given default. `Record` is named when the
/// member belongs to a base of the record (`row<Derived>("key", &Derived::baseMember, ...)`).
template <class Record = void, class Class, class M>
ParameterRow<table_detail::RecordOf<Record, Class>> row(std::string key, M Class::*member,
                                                        std::type_identity_t<DeclaredType<M>> defaultValue,
                                                        std::string description) {
    using K = DeclaredType<M>;
    return table_detail::makeRow<table_detail::RecordOf<Record, Class>, K>(
        std::move(key), boost::any(defaultValue), std::move(description), table_detail::memberAccess(member),
        [](const K& v) { return table_detail::fromDeclared<M>(v); },
        [](const M& v) { return table_detail::toDeclared<K>(v); });
}

/// A member whose default is its value in a default-made record.
template <class Record = void, class Class, class M>
ParameterRow<table_detail::RecordOf<Record, Class>> row(std::string key, M Class::*member,
                                                        std::string description = {}) {
    using K = DeclaredType<M>;
    return table_detail::makeRow<table_detail::RecordOf<Record, Class>, K>(
        std::move(key), boost::any(), std::move(description), table_detail::memberAccess(member),
        [](const K& v) { return table_detail::fromDeclared<M>(v); },
        [](const M& v) { return table_detail::toDeclared<K>(v); });
}

/// A member of a nested part of the record (`&Record::part`, `&Part::member`).
template <class Record = void, class Class, class Part, class M>
ParameterRow<table_detail::RecordOf<Record, Class>> row(std::string key, Part Class::*part, M Part::*member,
                                                        std::type_identity_t<DeclaredType<M>> defaultValue,
                                                        std::string description) {
    using K = DeclaredType<M>;
    return table_detail::makeRow<table_detail::RecordOf<Record, Class>, K>(
        std::move(key), boost::any(defaultValue), std::string(std::move(description)),
        table_detail::nestedAccess(part, member), [](const K& v) { return table_detail::fromDeclared<M>(v); },
        [](const M& v) { return table_detail::toDeclared<K>(v); });
}

/// A member of a nested part whose default is its value in a default-made record.
template <class Record = void, class Class, class Part, class M>
ParameterRow<table_detail::RecordOf<Record, Class>> row(std::string key, Part Class::*part, M Part::*member,
                                                        std::string description) {
    using K = DeclaredType<M>;
    return table_detail::makeRow<table_detail::RecordOf<Record, Class>, K>(
        std::move(key), boost::any(), std::move(description), table_detail::nestedAccess(part, member),
        [](const K& v) { return table_detail::fromDeclared<M>(v); },
        [](const M& v) { return table_detail::toDeclared<K>(v); });
}

/// A member kept in another form than the key's value of type K: `fromKey` turns the key's
/// value into the member (and may throw), `toKey` the member back into the key's value (which
/// the text form prints).
template <class K, class Record = void, class Class, class M, class FromKey, class ToKey>
ParameterRow<table_detail::RecordOf<Record, Class>> convertedRow(std::string key, M Class::*member,
                                                                 std::type_identity_t<K> defaultValue,
                                                                 std::string description, FromKey fromKey,
                                                                 ToKey toKey) {
    return table_detail::makeRow<table_detail::RecordOf<Record, Class>, K, false>(
        std::move(key), boost::any(std::move(defaultValue)), std::move(description), table_detail::memberAccess(member),
        std::move(fromKey), std::move(toKey));
}

/// A converted member whose key's default is `toKey` of its value in a default-made record.
template <class K, class Record = void, class Class, class M, class FromKey, class ToKey>
ParameterRow<table_detail::RecordOf<Record, Class>> convertedRow(std::string key, M Class::*member,
                                                                 std::string description, FromKey fromKey,
                                                                 ToKey toKey) {
    return table_detail::makeRow<table_detail::RecordOf<Record, Class>, K, false>(
        std::move(key), boost::any(), std::move(description), table_detail::memberAccess(member), std::move(fromKey),
        std::move(toKey));
}

/// A key declared with the record's keys that the record does not hold (read by its owner
/// apart from the table, or declared for compatibility only): never read, printed or compared.
template <class Record, class K>
ParameterRow<Record> declaredRow(std::string key, K defaultValue, std::string description) {
    ParameterRow<Record> r;
    r.key = std::move(key);
    r.description = std::move(description);
    r.defaultValue = boost::any(defaultValue);
    r.printed = false;
    r.assign = [](Record&, const boost::any&) {};
    r.read = [](Record&, const IParameterSet&, const std::string&) {};
    r.write = [](std::ostream&, const Record&) {};
    r.equal = [](const Record&, const Record&) { return true; };
    r.value = [defaultValue](const Record&) { return boost::any(defaultValue); };
    return r;
}

/// The text form's layout: "<name><between><value>" joined by `separator`.
struct TextLayout {
    const char* between = ": ";
    const char* separator = ", ";
};

/// The rows of one record, in declaration order.
template <class Record>
class ParameterTable {
public:
    using Row = ParameterRow<Record>;

    ParameterTable(std::vector<Row> rows) : rows_(std::move(rows)) {}

    const std::vector<Row>& rows() const { return rows_; }

    /// The row of `key`, or nullptr.
    const Row* find(const std::string& key) const {
        for (const Row& r : rows_) {
            if (r.key == key) return &r;
        }
        return nullptr;
    }

    /// Declares the rows of `groups` in order, each key as `prefix` + key.
    void declare(IParameterSet& set, unsigned groups = kEveryGroup, const std::string& prefix = {}) const {
        const Record defaults{};
        for (const Row& r : rows_) {
            if ((r.groups & groups) == 0) continue;
            const boost::any initial = r.defaultValue.empty() ? r.value(defaults) : r.defaultValue;
            set.addParameter(prefix + r.key, r.description, initial, r.required, r.constraint);
        }
    }

    /// Reads the rows of `groups` in order, each from `prefix` + key; a failed read leaves the
    /// rows read before it read.
    void read(Record& record, const IParameterSet& set, unsigned groups = kEveryGroup,
              const std::string& prefix = {}) const {
        for (const Row& r : rows_) {
            if ((r.groups & groups) == 0) continue;
            if (r.readCondition && !r.readCondition(record)) continue;
            r.read(record, set, prefix + r.key);
        }
    }

    /// The printed rows as "<name><between><value>", joined by the layout's separator.
    void write(std::ostream& os, const Record& record, const TextLayout& layout = {}) const {
        bool first = true;
        for (const Row* r : printOrder()) {
            if (!first) os << layout.separator;
            first = false;
            os << (r->textName.empty() ? r->key : r->textName) << layout.between;
            r->write(os, record);
        }
    }

    /// Whether every row's member is equal.
    bool equal(const Record& a, const Record& b) const {
        for (const Row& r : rows_) {
            if (!r.equal(a, b)) return false;
        }
        return true;
    }

    /// The keys of the rows whose members differ, in row order.
    std::vector<std::string> differences(const Record& a, const Record& b) const {
        std::vector<std::string> keys;
        for (const Row& r : rows_) {
            if (!r.equal(a, b)) keys.push_back(r.key);
        }
        return keys;
    }

    /// The printed rows in printing order: row order, a row with `printedAfter` right after
    /// the row it names (and its own followers after it).
    std::vector<const Row*> printOrder() const {
        std::vector<const Row*> order;
        for (const Row& r : rows_) {
            if (r.printedAfter.empty()) appendWithFollowers(order, r);
        }
        return order;
    }

private:
    void appendWithFollowers(std::vector<const Row*>& order, const Row& r) const {
        if (r.printed) order.push_back(&r);
        for (const Row& follower : rows_) {
            if (follower.printedAfter == r.key) appendWithFollowers(order, follower);
        }
    }

    std::vector<Row> rows_;
};

}  // namespace vexo::nupf
