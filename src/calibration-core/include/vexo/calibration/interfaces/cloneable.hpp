#pragma once
// Deep copies of calibration objects through their interfaces.

#include <vexo/diag/stack_trace.hpp>

#include <boost/core/demangle.hpp>
#include <boost/shared_ptr.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace vexo::calibration {

/// Every calibration object (constants, transformators, polynomials, mode information,
/// compensators) can hand out a deep copy of itself.
class ICloneable {
public:
    virtual ~ICloneable() = default;
    /// A new deep copy of the complete object, owned by the caller.
    virtual std::unique_ptr<ICloneable> Clone() const = 0;
};

namespace detail {
[[noreturn]] inline void throwWrongCloneType(const std::type_info& expected) {
    throw std::runtime_error("Clone() did not return an object of type " + boost::core::demangle(expected.name()) +
                             "; this means there's an error in the object's Clone() implementation.");
}
}  // namespace detail

/// Clones `object` and returns the copy as T; a copy of another type is an implementation error.
template <class T>
std::unique_ptr<T> cloneAs(const ICloneable& object) {
    std::unique_ptr<ICloneable> copy = object.Clone();
    T* typed = dynamic_cast<T*>(copy.get());
    if (typed == nullptr) {
        detail::throwWrongCloneType(typeid(T));
    }
    copy.release();
    return std::unique_ptr<T>(typed);
}

/// A deep copy of `object` as T.
template <class T>
std::unique_ptr<T> clone(const T& object) {
    return cloneAs<T>(static_cast<const ICloneable&>(object));
}

/// A deep copy of the object behind `p` as T; `p` must not be empty.
template <class T>
std::unique_ptr<T> clone(const boost::shared_ptr<T>& p) {
    if (!p) {
        VEXO_THROW(std::invalid_argument("clone(boost::shared_ptr<T>) expects a non-null pointer"));
    }
    return cloneAs<T>(static_cast<const ICloneable&>(*p));
}

/// Shared-pointer form of `clone` (empty in, exception out).
template <class T>
boost::shared_ptr<T> cloneShared(const boost::shared_ptr<T>& p) {
    return boost::shared_ptr<T>(clone(p).release());
}

}  // namespace vexo::calibration
