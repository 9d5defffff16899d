#pragma once
// Port type lists: boost::mpl::vector (padded with mpl::na) or TypeList<T...> (from the
// algorithm vocabulary), turned into plain packs, with size, index access, concatenation
// and item types.

#include "vexo/nupf/datatypes/workflow_item.hpp"
#include "vexo/nupf/vocabulary/type_list.hpp"

#include <boost/mpl/at.hpp>
#include <boost/mpl/size.hpp>
#include <boost/mpl/vector.hpp>

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vexo::nupf {

namespace typelist {

namespace detail {
template <class Seq, class Indices>
struct FromMpl;
template <class Seq, std::size_t... I>
struct FromMpl<Seq, std::index_sequence<I...>> {
    using type = TypeList<typename boost::mpl::at_c<Seq, I>::type...>;
};
}  // namespace detail

/// The list as TypeList<T...>; an mpl sequence loses its mpl::na padding.
template <class List>
struct ToPack {
    using type = typename detail::FromMpl<List, std::make_index_sequence<boost::mpl::size<List>::value>>::type;
};
template <class... T>
struct ToPack<TypeList<T...>> {
    using type = TypeList<T...>;
};
template <class List>
using pack_t = typename ToPack<List>::type;

template <class List>
inline constexpr std::size_t size_v = pack_t<List>::size;

namespace detail {
template <std::size_t I, class Pack>
struct At;
template <std::size_t I, class... T>
struct At<I, TypeList<T...>> {
    static_assert(I < sizeof...(T), "type list index out of range");
    using type = std::tuple_element_t<I, std::tuple<T...>>;
};

template <class... Packs>
struct Concat;
template <>
struct Concat<> {
    using type = TypeList<>;
};
template <class... T>
struct Concat<TypeList<T...>> {
    using type = TypeList<T...>;
};
template <class... T, class... U, class... Rest>
struct Concat<TypeList<T...>, TypeList<U...>, Rest...> {
    using type = typename Concat<TypeList<T..., U...>, Rest...>::type;
};

template <class Pack>
struct Item;
template <class... T>
struct Item<TypeList<T...>> {
    using payloads = std::tuple<std::shared_ptr<T>...>;
    using type = WorkflowItem<payloads>;
};
}  // namespace detail

template <std::size_t I, class List>
using at_t = typename detail::At<I, pack_t<List>>::type;

/// One list holding the types of all given lists, in order.
template <class... Lists>
using concat_t = typename detail::Concat<pack_t<Lists>...>::type;

/// The payload tuple of a port: std::tuple<std::shared_ptr<T>...>.
template <class List>
using payload_tuple_t = typename detail::Item<pack_t<List>>::payloads;

/// The item type of a port: WorkflowItem<std::tuple<std::shared_ptr<T>...>>.
template <class List>
using item_t = typename detail::Item<pack_t<List>>::type;

namespace detail {
template <class T, std::size_t... I>
auto repeatTuple(std::index_sequence<I...>) -> std::tuple<std::enable_if_t<(I >= 0), T>...>;
}  // namespace detail

/// std::tuple of N times T.
template <class T, std::size_t N>
using repeat_tuple_t = decltype(detail::repeatTuple<T>(std::make_index_sequence<N>()));

}  // namespace typelist
}  // namespace vexo::nupf
