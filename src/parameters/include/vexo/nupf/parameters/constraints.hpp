#pragma once
// Constraints that restrict the values of a parameter and describe the allowed values.

#include <boost/any.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace vexo::nupf {

/// Readable, stable name of a type: demangled, with std::string spelled "std::string".
std::string typeName(const std::type_info& type);

namespace constraint_detail {

/// "[a,b,c] (<type>)" of a non-empty list of allowed values; empty for none.
template <class T>
std::string listed(const std::vector<T>& values, const std::type_info& type) {
    if (values.empty()) return {};
    std::ostringstream os;
    os << "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) os << ",";
        os << values[i];
    }
    os << "] (" << typeName(type) << ")";
    return os.str();
}

/// Whether `value` is one of `values`, compared exactly.
template <class T>
bool isOneOf(const T& value, const std::vector<T>& values) {
    for (const T& allowed : values) {
        if (allowed == value) return true;
    }
    return false;
}

}  // namespace constraint_detail

class IConstraint {
public:
    virtual std::string description() const = 0;
    virtual bool check(const boost::any& value) const = 0;
    virtual ~IConstraint() = default;
};

/// Closed interval [min, max].
template <class T>
class RangeConstraint : public IConstraint {
public:
    RangeConstraint(T min, T max) : min_(min), max_(max) {
        std::ostringstream os;
        os << "in [" << min_ << "," << max_ << "] (" << typeName(typeid(T)) << ")";
        description_ = os.str();
    }
    std::string description() const override { return description_; }
    bool check(const boost::any& value) const override {
        const T& v = boost::any_cast<const T&>(value);
        return v >= min_ && v <= max_;
    }
    T min() const { return min_; }
    T max() const { return max_; }

private:
    T min_;
    T max_;
    std::string description_;
};

/// A list of allowed values, compared exactly.
template <class T>
class ValuesConstraint : public IConstraint {
public:
    explicit ValuesConstraint(const std::vector<T>& values)
        : values_(values), description_(constraint_detail::listed(values_, typeid(T))) {}
    std::string description() const override { return description_; }
    bool check(const boost::any& value) const override {
        return constraint_detail::isOneOf(boost::any_cast<const T&>(value), values_);
    }
    const std::vector<T>& values() const { return values_; }

private:
    std::vector<T> values_;
    std::string description_;
};

/// A list value whose every element is one of the allowed values (compared exactly); an empty
/// list is accepted, and with no allowed values every non-empty list is refused.
template <class T>
class VectorOfValuesConstraint : public IConstraint {
public:
    explicit VectorOfValuesConstraint(const std::vector<T>& values)
        : values_(values), description_(constraint_detail::listed(values_, typeid(std::vector<T>))) {}
    std::string description() const override { return description_; }
    bool check(const boost::any& value) const override {
        for (const T& element : boost::any_cast<const std::vector<T>&>(value)) {
            if (!constraint_detail::isOneOf(element, values_)) return false;
        }
        return true;
    }
    const std::vector<T>& values() const { return values_; }

private:
    std::vector<T> values_;
    std::string description_;
};

extern template class RangeConstraint<int>;
extern template class RangeConstraint<double>;
extern template class ValuesConstraint<std::string>;
extern template class VectorOfValuesConstraint<std::string>;

}  // namespace vexo::nupf
