/*
 * Builds the text describing a numeric range or a list of allowed values once, at construction,
 * and checks values against the list.
 */
#include "vexo/zarn/tclaps/constraint.hpp"

#include "vexo/zarn/tclaps/value_syntax.hpp"

#include <algorithm>
#include <sstream>

namespace TCLAPS {

template <class T>
RangeConstraint<T>::RangeConstraint(T lower, T upper)
    : lower_(lower), upper_(upper), description_("in [" + numberText(lower) + "," + numberText(upper) + "]") {}

template <class T>
ValuesConstraint<T>::ValuesConstraint(std::vector<T> allowed) : allowed_(std::move(allowed)) {
    for (std::size_t i = 0; i < allowed_.size(); ++i) {
        std::ostringstream os;
        os << allowed_[i];
        // No bar before the first value: "a", "b" gives "a|b".
        if (i != 0) typeText_ += "|";
        typeText_ += os.str();
    }
}

template <class T>
bool ValuesConstraint<T>::check(const T& value) const {
    // Exact, case-sensitive match; an empty list rejects everything.
    return std::find(allowed_.begin(), allowed_.end(), value) != allowed_.end();
}

// These member bodies are visible only here, so another value type needs its own line or fails to
// link.
template class RangeConstraint<int>;
template class RangeConstraint<double>;
template class ValuesConstraint<std::string>;

}  // namespace TCLAPS
