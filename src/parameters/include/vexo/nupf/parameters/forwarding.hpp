#pragma once
// Keys a workflow declares for itself and forwards to keys of its nodes: one row per key
// (key, default, description, targets), declared and mapped in row order.
//
//   nupf::declareAndForward(set, {
//       {"rtMinInSeconds", "Lower RT value for read range", 0.0,
//        {"Ms.ReadTimsData.rtMinInSeconds", "Msms.MsmsSource.rtMinInSeconds"}},
//   });

#include "vexo/nupf/parameters/parameterset.hpp"

#include <boost/any.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vexo::nupf {

/// A key that receives a forwarded value, optionally converted.
struct ForwardTarget {
    ForwardTarget(std::string target) : key(std::move(target)) {}
    ForwardTarget(const char* target) : key(target) {}
    ForwardTarget(std::string target, ParameterSet::Conversion convert)
        : key(std::move(target)), conversion(std::move(convert)) {}

    std::string key;
    /// Empty: the value is forwarded unchanged.
    ParameterSet::Conversion conversion;
};

/// A workflow-level key and the inner keys it is forwarded to.
struct ForwardedParameter {
    ForwardedParameter(std::string key_, std::string description_, boost::any defaultValue_,
                       std::vector<ForwardTarget> targets_, bool required_ = false,
                       std::shared_ptr<IConstraint> constraint_ = nullptr)
        : key(std::move(key_)),
          description(std::move(description_)),
          defaultValue(std::move(defaultValue_)),
          targets(std::move(targets_)),
          required(required_),
          constraint(std::move(constraint_)) {}

    std::string key;
    std::string description;
    boost::any defaultValue;
    std::vector<ForwardTarget> targets;
    bool required = false;
    std::shared_ptr<IConstraint> constraint;
};

/// Declares each row's key, then maps it to its targets in order, row by row.
/// Throws std::runtime_error when a target key is not declared in `set`.
void declareAndForward(ParameterSet& set, const std::vector<ForwardedParameter>& rows);

/// Maps each row's key (declared already) to its targets in order.
void forward(ParameterSet& set, const std::vector<ForwardedParameter>& rows);

/// Declares every row first, then maps every row: for keys whose forwarding must see all of
/// them declared.
void declareAllThenForward(ParameterSet& set, const std::vector<ForwardedParameter>& rows);

}  // namespace vexo::nupf
