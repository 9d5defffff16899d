/*
 * Validates calibration reference lists held in a boost::any: each list needs enough values, all
 * of them positive. Both constraint classes hand their lists to one shared loop, and the m/z
 * variant removes repeats first. An empty outer list passes check and fails only in checkNonEmpty.
 * A separate helper compares the shape of the id lists with that of the m/z lists.
 */
#include "vexo/algorithm/lcms-calibration/reference_list_constraints.hpp"

#include <boost/core/demangle.hpp>

#include <algorithm>
#include <typeinfo>

namespace vexo::algorithm {
namespace {

template <class T>
std::string describe(std::uint64_t minimalCount) {
    return "be a " + boost::core::demangle(typeid(T).name()) + " with at least one list of at least " +
           std::to_string(minimalCount) + " positive values";
}

template <class List>
bool allListsLongAndPositive(const List& lists, std::uint64_t minimalCount) {
    for (const auto& list : lists) {
        if (list.size() < minimalCount) return false;
        for (const auto v : list) {
            // The negated form makes NaN fail too; testing v <= 0 would let it through.
            if (!(v > 0)) return false;
        }
    }
    return true;
}

}  // namespace

template <class T>
RefMZConstraint<T>::RefMZConstraint(std::uint64_t minimalCount)
    : description_(describe<T>(minimalCount)), minimalCount_(minimalCount) {}

template <class T>
bool RefMZConstraint<T>::check(const boost::any& value) const {
    // A copy is needed because sorting and dropping repeats must not touch the caller's value.
    // With a minimum of 3, {500, 500, 700} shrinks to two values and fails. A boost::any holding
    // another type makes any_cast throw.
    T lists = boost::any_cast<const T&>(value);
    for (auto& list : lists) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return allListsLongAndPositive(lists, minimalCount_);
}

template <class T>
bool RefMZConstraint<T>::checkNonEmpty(const boost::any& value) const {
    return !boost::any_cast<const T&>(value).empty() && check(value);
}

template <class T>
RefRtConstraint<T>::RefRtConstraint(std::uint64_t minimalCount)
    : description_(describe<T>(minimalCount)), minimalCount_(minimalCount) {}

template <class T>
bool RefRtConstraint<T>::check(const boost::any& value) const {
    return allListsLongAndPositive(boost::any_cast<const T&>(value), minimalCount_);
}

template <class T>
bool RefRtConstraint<T>::checkNonEmpty(const boost::any& value) const {
    return !boost::any_cast<const T&>(value).empty() && check(value);
}

bool groupIdsMatch(const std::vector<std::vector<double>>& refMZ, const std::vector<std::vector<std::int32_t>>& ids) {
    if (ids.size() != refMZ.size()) return false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i].size() != refMZ[i].size()) return false;
    }
    return true;
}

// The member templates are defined in this source file, so other sources link against these
// instantiations.
template class RefMZConstraint<std::vector<std::vector<double>>>;
template class RefRtConstraint<std::vector<std::vector<float>>>;

}  // namespace vexo::algorithm
