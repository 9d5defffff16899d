#pragma once
// Value constraints of the option parser: closed ranges of numbers and lists of allowed texts.
// Their description names the allowed values in error messages and in the usage text.

#include <memory>
#include <string>
#include <vector>

namespace TCLAPS {

/// Restricts the values of one value option. Immutable after construction; const
/// operations are thread-safe.
template <class T>
class Constraint {
public:
    /// The text shown in error messages ("in [0,100]", "3d|4d").
    virtual std::string description() const = 0;
    /// The text shown as the option's value label in the usage.
    virtual std::string shortID() const = 0;
    virtual bool check(const T& value) const = 0;
    virtual ~Constraint() = default;
};

/// lower <= value <= upper (both ends included; a NaN is refused). The description is
/// "in [lower,upper]" with the bounds as the list texts write numbers (17 significant
/// digits for doubles: "in [0,1.7976931348623157e+308]").
template <class T>
class RangeConstraint : public Constraint<T> {
public:
    RangeConstraint(T lower, T upper);
    std::string description() const override { return description_; }
    std::string shortID() const override { return description_; }
    bool check(const T& value) const override { return lower_ <= value && value <= upper_; }

private:
    T lower_;
    T upper_;
    std::string description_;
};

/// One of a list of values, compared exactly (same length and bytes). The type text is the
/// values joined by "|" in list order ("3d|4d"); an empty list allows nothing.
template <class T>
class ValuesConstraint : public Constraint<T> {
public:
    explicit ValuesConstraint(std::vector<T> allowed);
    std::string description() const override { return typeText_; }
    std::string shortID() const override { return typeText_; }
    bool check(const T& value) const override;

private:
    std::vector<T> allowed_;
    std::string typeText_;
};

extern template class RangeConstraint<int>;
extern template class RangeConstraint<double>;
extern template class ValuesConstraint<std::string>;

}  // namespace TCLAPS
