#pragma once
// One declared parameter: name, help text, typed value, optional constraint and flags,
// and the exceptions of the parameter system.

#include "vexo/nupf/parameters/constraints.hpp"

#include <boost/any.hpp>
#include <boost/exception/error_info.hpp>

#include <exception>
#include <memory>
#include <string>

namespace vexo::nupf {

/// A rejected value (or, as SpecificationException, a forbidden declaration).
class ParameterException : public std::exception {
public:
    ParameterException(std::string message, std::string parameterText, std::string kind);
    const char* what() const noexcept override { return what_.c_str(); }

    const std::string& message() const { return message_; }
    const std::string& parameterText() const { return parameterText_; }
    const std::string& kind() const { return kind_; }

private:
    std::string message_;
    std::string parameterText_;
    std::string kind_;
    std::string what_;
};

/// A parameter declared in a way the naming rules forbid.
class SpecificationException : public ParameterException {
public:
    SpecificationException(std::string message, std::string parameterText);
};

/// Attached to a failed cast or conversion: the key concerned.
using errinfo_parameter_key = boost::error_info<struct errinfo_parameter_key_tag, std::string>;
/// Attached to a failed cast or conversion: the text of the parameter set concerned.
using errinfo_parameterset_info = boost::error_info<struct errinfo_parameterset_info_tag, std::string>;

class Parameter {
public:
    Parameter(std::string name, std::string description, boost::any defaultValue, bool required,
              std::shared_ptr<IConstraint> constraint);

    /// Stores a value of the parameter's type that meets its constraint; unchanged on failure.
    void setValue(const boost::any& value);

    const std::string& getName() const { return name_; }
    const std::string& getDescription() const { return description_; }
    const boost::any& getValue() const { return value_; }
    const std::shared_ptr<IConstraint>& getConstraint() const { return constraint_; }
    bool isRequired() const { return required_; }
    bool isHidden() const { return hidden_; }
    bool isSet() const { return isSet_; }
    void setHidden() { hidden_ = true; }

    /// One-line description: {"name":… , "desc":… , … , "value":…}.
    std::string toString() const;
    /// The same with a "dependent constraints" item when the text is not empty.
    std::string toString(const std::string& dependentConstraints) const;

    /// Text of a value as it appears in descriptions and constraint errors.
    static std::string valueText(const boost::any& value);

private:
    void checkName() const;
    void checkConstraint(const boost::any& value) const;

    std::string name_;
    std::string description_;
    boost::any value_;
    std::shared_ptr<IConstraint> constraint_;
    bool required_;
    bool hidden_ = false;
    bool isSet_ = false;
};

}  // namespace vexo::nupf
