#pragma once
// Parameter constraints on the reference lists of the mass recalibration: lists of reference m/z
// and of retention-time boundaries that must hold at least N positive values each, and group ids
// that match the reference lists.

#include "vexo/nupf/parameters/constraints.hpp"

#include <boost/any.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::algorithm {

/// A list of reference m/z lists: every inner list must hold at least N distinct values, all
/// greater than 0 (checked on a copy; the value is not changed). No inner list is accepted.
/// Immutable after construction; thread-safe.
template <class T>
class RefMZConstraint : public nupf::IConstraint {
public:
    explicit RefMZConstraint(std::uint64_t minimalCount);
    std::string description() const override { return description_; }
    bool check(const boost::any& value) const override;
    /// As check, but an empty outer list is refused.
    virtual bool checkNonEmpty(const boost::any& value) const;

private:
    std::string description_;
    std::uint64_t minimalCount_;
};

/// A list of retention-time boundary lists: every inner list must hold at least N values
/// (repeats count), all greater than 0. No inner list is accepted. Immutable; thread-safe.
template <class T>
class RefRtConstraint : public nupf::IConstraint {
public:
    explicit RefRtConstraint(std::uint64_t minimalCount);
    std::string description() const override { return description_; }
    bool check(const boost::any& value) const override;
    /// As check, but an empty outer list is refused.
    virtual bool checkNonEmpty(const boost::any& value) const;

private:
    std::string description_;
    std::uint64_t minimalCount_;
};

/// Whether group ids `ids` name one group per reference m/z of `refMZ`: as many lists, each as
/// long as its reference list. Thread-safe.
bool groupIdsMatch(const std::vector<std::vector<double>>& refMZ, const std::vector<std::vector<std::int32_t>>& ids);

extern template class RefMZConstraint<std::vector<std::vector<double>>>;
extern template class RefRtConstraint<std::vector<std::vector<float>>>;

}  // namespace vexo::algorithm
